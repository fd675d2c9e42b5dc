#pragma once

#include <QString>
#include <chrono>

namespace velmora {

// The process-wide activity log: velmora-cloud.log in the directory the
// program names (logDirectory() of the platform), one line per event,
// appended and never truncated.
class AppLog {
public:
    // Creates the log directory; any failure (or no directory) switches
    // logging off until the next init.
    static void init(const QString& dir);
    // Appends one line; does nothing while logging is off, ignores write errors.
    static void log(const QString& message);

    // The file written to, or empty while logging is off.
    static QString path();
    // Local time as 2024-05-01T10:15:30.123 (with three more digits when the
    // microseconds are not zero).
    static QString timestamp(std::chrono::system_clock::time_point t);
};

} // namespace velmora
