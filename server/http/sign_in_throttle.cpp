#include "http/sign_in_throttle.h"

namespace velmora::server::http {

QString SignInThrottle::_key(const QString& email, const QString& peer) {
    return email.trimmed().toLower() + u'|' + peer;
}

void SignInThrottle::_forgetOld(std::deque<Clock::time_point>& failures,
                                Clock::time_point now) const {
    while (!failures.empty() && now - failures.front() >= _window)
        failures.pop_front();
}

std::optional<std::chrono::seconds> SignInThrottle::wait(const QString& email, const QString& peer,
                                                         Clock::time_point now) {
    if (_attempts <= 0) return std::nullopt;
    const std::lock_guard lock(_lock);
    const auto it = _failures.find(_key(email, peer));
    if (it == _failures.end()) return std::nullopt;
    _forgetOld(*it, now);
    if (it->empty()) {
        _failures.erase(it);
        return std::nullopt;
    }
    if (qsizetype(it->size()) < _attempts) return std::nullopt;
    const auto left = it->front() + _window - now;
    // Whole seconds, rounded up: a client that waits that long gets in.
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
}

void SignInThrottle::failed(const QString& email, const QString& peer, Clock::time_point now) {
    if (_attempts <= 0) return;
    const std::lock_guard lock(_lock);
    // Entries whose failures all aged out go first, so the table only holds
    // what happened within the window.
    if (_failures.size() > 10000) {
        for (auto it = _failures.begin(); it != _failures.end();) {
            _forgetOld(*it, now);
            it = it->empty() ? _failures.erase(it) : std::next(it);
        }
    }
    auto& failures = _failures[_key(email, peer)];
    _forgetOld(failures, now);
    failures.push_back(now);
    // More than the limit is never needed to tell when the next try may come.
    while (qsizetype(failures.size()) > _attempts)
        failures.pop_front();
}

void SignInThrottle::succeeded(const QString& email, const QString& peer) {
    const std::lock_guard lock(_lock);
    _failures.remove(_key(email, peer));
}

} // namespace velmora::server::http
