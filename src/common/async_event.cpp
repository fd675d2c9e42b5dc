#include "common/async_event.h"

#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace velmora {

void AsyncEvent::set() {
    if (_set) return;
    _set = true;
    emit fired();
}

QCoro::Task<bool> waitFor(std::shared_ptr<AsyncEvent> event, std::chrono::milliseconds timeout) {
    if (event->isSet()) co_return true;
    if (timeout.count() < 0) {
        // The event is kept alive by this frame, so the wait ends.
        co_await qCoro(event.get(), &AsyncEvent::fired);
        co_return true;
    }
    // The event and the timer both wake one event of this frame, awaited
    // without a time-out of its own: a signal's wait with a time-out can be
    // resumed by the time-out while the signal's call is already queued,
    // which then lands on a finished wait.
    auto woken = std::make_shared<AsyncEvent>();
    QObject* wake = woken.get();
    QObject::connect(event.get(), &AsyncEvent::fired, wake, [w = woken.get()] { w->set(); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, wake, [w = woken.get()] { w->set(); });
    timer.start(timeout);
    co_await qCoro(woken.get(), &AsyncEvent::fired);
    co_return event->isSet();
}

} // namespace velmora
