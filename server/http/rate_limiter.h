#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <mutex>

namespace velmora::server::http {

// Requests counted per key in fixed windows: a key's window opens with its
// first counted request and lasts `window`; within it `limit` requests pass
// and the rest are refused until it ends. Safe to call from any thread.
// Only keys whose window is still open are kept.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Verdict {
        bool allowed = true;
        int limit = 0;
        // Requests left in the window once this one is counted.
        int remaining = 0;
        // Until the window ends, in whole seconds rounded up (at least 1).
        std::chrono::seconds resetIn{0};
    };

    RateLimiter(int limit, std::chrono::seconds window = std::chrono::seconds(60));

    // Counts a request for `key` when it is allowed; a refused one is not
    // counted (it does not push the window's end further).
    Verdict hit(const QString& key, Clock::time_point now = Clock::now());
    // Keys held now (for tests of the table's bound).
    qsizetype keysHeld() const;

private:
    struct Window {
        Clock::time_point ends;
        int count = 0;
    };
    void _forgetEnded(Clock::time_point now);

    const int _limit;
    const std::chrono::seconds _window;
    mutable std::mutex _lock;
    QHash<QString, Window> _windows;
    // The table is swept of ended windows when it grows past this.
    qsizetype _sweepAt;
};

} // namespace velmora::server::http
