// libFuzzer target: the reader of the realtime server's text messages. No
// message makes it fail (it runs in a socket's slot); a message's `data` reads
// the same whether it came as an object or as JSON text of one (servers send
// either); an announced activity time-out is one a QTimer can run.
#include "realtime/pusher_frame.h"
#include "realtime/reverb_client.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace velmora;
namespace bj = boost::json;

namespace {

[[noreturn]] void fault(const char* what, const QString& text) {
    std::fprintf(stderr, "fuzz_pusher_frame: %s\n%s\n", what, text.toUtf8().constData());
    std::abort();
}

bool isNaN(const bj::value& v) {
    return v.is_double() && std::isnan(v.get_double());
}

// Equal JSON, but for the last digits of floating numbers: Boost.JSON 1.81
// does not always read back exactly the double it wrote ("2.9233720368547758E20"),
// and reads "0e400" as NaN, which json::dump() writes as null.
bool sameJson(const bj::value& a, const bj::value& b) {
    if (isNaN(a) || isNaN(b)) return (isNaN(a) || a.is_null()) && (isNaN(b) || b.is_null());
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double(), y = b.get_double();
        return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.is_object() && b.is_object()) {
        const bj::object &x = a.get_object(), &y = b.get_object();
        return x.size() == y.size() &&
               std::equal(x.begin(), x.end(), y.begin(), [](auto& m, auto& n) {
                   return m.key() == n.key() && sameJson(m.value(), n.value());
               });
    }
    if (a.is_array() && b.is_array()) {
        const bj::array &x = a.get_array(), &y = b.get_array();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), sameJson);
    }
    return a == b;
}

// What the client reads from the data of the handshake and of channel events.
void readData(const bj::object& data, const QString& text) {
    json::stringIf(data, "socket_id");
    if (const auto timeout = announcedActivityTimeout(data);
        timeout && (timeout->count() <= 0 || timeout->count() > INT_MAX))
        fault("an activity time-out no timer can run", text);
    for (const char* key : {"locked", "owned_by_me"})
        json::find(data, key);
    json::stringIf(data, "locked_by");
    if (const bj::object* user = json::objectIf(data, "user")) {
        json::intIf(*user, "id");
        json::stringIf(*user, "name");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const std::optional<PusherFrame> frame = parsePusherFrame(text);
    if (!frame) return 0;
    readData(frame->data, text);

    // The same data sent as JSON text.
    const bj::value asText = json::toJson(json::dumpText(frame->data));
    if (!sameJson(decodePusherData(&asText), frame->data))
        fault("data as text reads otherwise than data as an object", text);

    // Every member of the message as `data`.
    const bj::object message = json::asObject(json::parse(text), "message");
    for (const auto& member : message)
        readData(decodePusherData(&member.value()), text);
    return 0;
}
