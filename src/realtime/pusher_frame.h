#pragma once

#include "common/json.h"

#include <QString>
#include <chrono>
#include <optional>

namespace velmora {

// One text message of the Pusher channel protocol as the client reads it:
// `event` and `channel` when they are strings, and `data` as a map (see
// decodePusherData).
struct PusherFrame {
    std::optional<QString> event;
    std::optional<QString> channel;
    boost::json::object data;
};

// The frame a text message holds; none when the text is not JSON or not a
// JSON object. Never fails otherwise.
std::optional<PusherFrame> parsePusherFrame(const QString& text);

// Any JSON value as a string-keyed map: an object as it is, a string holding
// JSON text of an object parsed, anything else (absent, null, invalid) an
// empty map. Never fails.
boost::json::object decodePusherData(const boost::json::value* value);

// The activity time-out the `data` of pusher:connection_established announces
// (`activity_timeout`, in seconds), at most what a QTimer can wait; none when
// it announces no positive one.
std::optional<std::chrono::milliseconds> announcedActivityTimeout(const boost::json::object& data);

// Who an editing event of a file's presence channel is about: the `user`
// member of its data, read leniently (an id that is not a number, a name that
// is not text, count as not given).
struct EditingEventUser {
    std::optional<qint64> id;
    std::optional<QString> name;

    static EditingEventUser fromData(const boost::json::object& data);
};

} // namespace velmora
