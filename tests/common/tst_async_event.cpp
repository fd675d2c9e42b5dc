// Waiting for an event with a time-out: whichever comes first wins, once.
#include "async_test.h"
#include "common/async_event.h"

#include <QTest>
#include <QThread>
#include <QTimer>

using namespace velmora;
using namespace std::chrono_literals;

class TstAsyncEvent : public QObject {
    Q_OBJECT
private slots:
    void firstComesWins_data() {
        QTest::addColumn<int>("setAfterMs"); // -1: set before the wait; -2: never
        QTest::addColumn<bool>("result");
        QTest::newRow("set before") << -1 << true;
        QTest::newRow("set while waiting") << 10 << true;
        QTest::newRow("never set") << -2 << false;
    }
    void firstComesWins() {
        QFETCH(int, setAfterMs);
        QFETCH(bool, result);
        auto event = std::make_shared<AsyncEvent>();
        if (setAfterMs == -1) event->set();
        if (setAfterMs >= 0) QTimer::singleShot(setAfterMs, event.get(), [&] { event->set(); });
        auto waited = velmora::test::settle(waitFor(event, 200ms));
        QVERIFY(waited->done && !waited->error);
        QCOMPARE(*waited->value, result);
    }

    // The time-out is due and the event is set in the same turn of the event
    // loop: the wait ends once, and the late event reaches nothing.
    void eventAndTimeOutInOneTurn() {
        for (int round = 0; round < 20; ++round) {
            auto event = std::make_shared<AsyncEvent>();
            bool done = false;
            auto waiting = [&]() -> QCoro::Task<void> {
                co_await waitFor(event, 1ms);
                done = true;
            };
            QCoro::Task<void> wait = waiting();
            QThread::msleep(5); // the time-out is overdue
            event->set();
            QTRY_VERIFY(done);
            QTest::qWait(5);
        }
    }

    void signalWait() {
        QTimer source;
        source.setSingleShot(true);
        source.start(5);
        auto fired = velmora::test::settle(waitForSignal(&source, &QTimer::timeout, 1000ms));
        QVERIFY(*fired->value);
        auto silent = velmora::test::settle(waitForSignal(&source, &QTimer::timeout, 20ms));
        QVERIFY(!*silent->value);
    }
};

QTEST_GUILESS_MAIN(TstAsyncEvent)
#include "tst_async_event.moc"
