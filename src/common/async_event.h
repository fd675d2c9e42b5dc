#pragma once

#include <QObject>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

namespace velmora {

// A one-shot completion that any number of coroutines can wait for. Waiters
// hold it by shared_ptr, so it cannot die under a suspended coroutine (unlike
// waiting on a signal of an object that someone else may delete).
class AsyncEvent : public QObject {
    Q_OBJECT
public:
    bool isSet() const { return _set; }
    // Completes the event; waiters resume from the event loop.
    void set();

    // Sets the event when it goes out of scope, however the scope is left.
    class SetOnExit {
    public:
        explicit SetOnExit(std::shared_ptr<AsyncEvent> e)
            : _e(std::move(e)) {}
        ~SetOnExit() {
            if (_e) _e->set();
        }
        SetOnExit(const SetOnExit&) = delete;
        SetOnExit& operator=(const SetOnExit&) = delete;

    private:
        std::shared_ptr<AsyncEvent> _e;
    };

signals:
    void fired();

private:
    bool _set = false;
};

// True once the event is set; false when `timeout` (negative: none) ran out first.
QCoro::Task<bool> waitFor(std::shared_ptr<AsyncEvent> event,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// The next emission of a signal without arguments, or the time-out: true for
// the signal. (Use it rather than a signal's own wait with a time-out, which
// can be resumed twice when both come in one turn of the event loop.)
template <class T, class Signal>
QCoro::Task<bool> waitForSignal(T* sender, Signal signal, std::chrono::milliseconds timeout) {
    auto fired = std::make_shared<AsyncEvent>();
    QObject::connect(sender, signal, fired.get(), [e = fired.get()] { e->set(); });
    const bool got = co_await waitFor(fired, timeout);
    co_return got;
}

} // namespace velmora
