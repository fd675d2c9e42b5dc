#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

namespace velmora::server::http {

// Failed sign-ins counted per e-mail address and client address together:
// past `attempts` failures within `window`, more tries wait until the oldest
// failure leaves the window. A success forgets the failures.
class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit SignInThrottle(int attempts = 5,
                            std::chrono::seconds window = std::chrono::seconds(60))
        : _attempts(attempts)
        , _window(window) {}

    // How long to wait before trying again; none when a try is allowed.
    std::optional<std::chrono::seconds> wait(const QString& email, const QString& peer,
                                             Clock::time_point now = Clock::now());
    void failed(const QString& email, const QString& peer, Clock::time_point now = Clock::now());
    void succeeded(const QString& email, const QString& peer);

private:
    static QString _key(const QString& email, const QString& peer);
    void _forgetOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const;

    int _attempts;
    std::chrono::seconds _window;
    std::mutex _lock;
    QHash<QString, std::deque<Clock::time_point>> _failures;
};

} // namespace velmora::server::http
