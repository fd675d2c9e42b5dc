#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace velmora::bench {

// Runs the event loop until `done` holds; false after `ms`. (Not
// QTest::qWaitFor, which sleeps between its turns and slows the work being
// measured down by as much.)
template <class F> bool waitUntil(F done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline double msSince(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace velmora::bench
