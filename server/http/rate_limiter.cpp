#include "http/rate_limiter.h"

#include <algorithm>

namespace velmora::server::http {

namespace {
constexpr qsizetype kFirstSweep = 1024;
}

RateLimiter::RateLimiter(int limit, std::chrono::seconds window)
    : _limit(std::max(1, limit))
    , _window(std::max(std::chrono::seconds(1), window))
    , _sweepAt(kFirstSweep) {}

RateLimiter::Verdict RateLimiter::hit(const QString& key, Clock::time_point now) {
    const std::lock_guard lock(_lock);
    if (_windows.size() >= _sweepAt) _forgetEnded(now);
    auto it = _windows.find(key);
    if (it == _windows.end() || it->ends <= now)
        it = _windows.insert(key, Window{now + _window, 0});
    Verdict v;
    v.limit = _limit;
    // Whole seconds, rounded up: a client that waits that long is let in.
    v.resetIn =
        std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(it->ends - now));
    if (it->count >= _limit) {
        v.allowed = false;
        v.remaining = 0;
        return v;
    }
    ++it->count;
    v.remaining = _limit - it->count;
    return v;
}

qsizetype RateLimiter::keysHeld() const {
    const std::lock_guard lock(_lock);
    return _windows.size();
}

void RateLimiter::_forgetEnded(Clock::time_point now) {
    _windows.removeIf([now](const auto& entry) { return entry.value().ends <= now; });
    // The next sweep comes when the table has doubled, so that a table full
    // of open windows is not swept on every request.
    _sweepAt = std::max(kFirstSweep, 2 * _windows.size());
}

} // namespace velmora::server::http
