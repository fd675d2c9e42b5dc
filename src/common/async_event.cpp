#include "common/async_event.h"

#include <qcoro/qcorosignal.h>

namespace velmora {

void AsyncEvent::set() {
    if (_set) return;
    _set = true;
    emit fired();
}

QCoro::Task<bool> waitFor(std::shared_ptr<AsyncEvent> event, std::chrono::milliseconds timeout) {
    if (event->isSet()) co_return true;
    // The event is kept alive by this frame, so the wait ends by the signal or
    // by the time-out, never not at all.
    co_await qCoro(event.get(), &AsyncEvent::fired, timeout);
    co_return event->isSet();
}

} // namespace velmora
