/*
 * Reads incoming message text leniently: malformed input ends in an empty optional or an empty map
 * instead of an exception. A frame's data goes through decodePusherData(), and the other two
 * functions read from such a map.
 */
#include "realtime/pusher_frame.h"

#include <algorithm>
#include <exception>
#include <limits>

namespace velmora {

namespace bj = boost::json;

std::optional<PusherFrame> parsePusherFrame(const QString& text) {
    bj::value parsed;
    try {
        parsed = json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed.is_object()) return std::nullopt;
    const bj::object& msg = parsed.get_object();
    return PusherFrame{json::stringIf(msg, "event"), json::stringIf(msg, "channel"),
                       decodePusherData(json::find(msg, "data"))};
}

bj::object decodePusherData(const bj::value* value) {
    if (!value || value->is_null()) return {};
    if (value->is_object()) return value->get_object();
    if (value->is_string()) {
        try {
            // Unwraps one level only: a string holding {"id":5} gives that object, while one
            // holding an array or another string falls through to the empty map.
            bj::value inner = json::parse(json::toQString(value->get_string()));
            if (inner.is_object()) return std::move(inner.get_object());
        } catch (const std::exception&) {
        }
    }
    return {};
}

std::optional<std::chrono::milliseconds> announcedActivityTimeout(const bj::object& data) {
    const std::optional<qint64> seconds = json::intIf(data, "activity_timeout");
    if (!seconds || *seconds <= 0) return std::nullopt;
    // A QTimer waits at most INT_MAX milliseconds (some 24 days).
    constexpr qint64 kLongest = std::numeric_limits<int>::max() / 1000;
    // Capped in seconds, before the conversion to milliseconds: 3000000 becomes 2147483, or
    // 2147483000 ms, which still fits an int.
    return std::chrono::seconds(std::min(*seconds, kLongest));
}

EditingEventUser EditingEventUser::fromData(const boost::json::object& data) {
    const boost::json::object* user = json::objectIf(data, "user");
    if (!user) return {};
    return EditingEventUser{json::intIf(*user, "id"), json::stringIf(*user, "name")};
}

} // namespace velmora
