// The development server's own parts, without a process around them: the
// sign-in throttle and the gate that freezes an upload while it completes.
#include "http/sign_in_throttle.h"
#include "store/api_error.h"
#include "store/store.h"

#include <QTest>
#include <atomic>
#include <thread>

using namespace velmora::server;
using std::chrono::seconds;

class TestServerParts : public QObject {
    Q_OBJECT

private slots:
    void throttle_data() {
        QTest::addColumn<QList<int>>("failuresAt"); // seconds from the start
        QTest::addColumn<int>("askAt");
        QTest::addColumn<int>("wait"); // 0: allowed
        QTest::newRow("four failures") << QList<int>{0, 1, 2, 3} << 4 << 0;
        QTest::newRow("five failures") << QList<int>{0, 1, 2, 3, 4} << 5 << 55;
        QTest::newRow("five, the first about to age out") << QList<int>{0, 1, 2, 3, 4} << 59 << 1;
        QTest::newRow("five, the first aged out") << QList<int>{0, 1, 2, 3, 4} << 60 << 0;
        QTest::newRow("five spread over two minutes") << QList<int>{0, 30, 61, 62, 63} << 64 << 0;
        QTest::newRow("eight: the newest five count")
            << QList<int>{0, 1, 2, 10, 11, 12, 13, 14} << 61 << 9;
    }
    void throttle() {
        QFETCH(QList<int>, failuresAt);
        QFETCH(int, askAt);
        QFETCH(int, wait);
        http::SignInThrottle t;
        const auto start = http::SignInThrottle::Clock::now();
        for (int at : failuresAt)
            t.failed(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"),
                     start + seconds(at));
        const auto got = t.wait(QStringLiteral(" ANA@example.test"), QStringLiteral("10.0.0.1"),
                                start + seconds(askAt));
        QCOMPARE(got ? int(got->count()) : 0, wait);
    }

    // The key is the e-mail and the address together; a success forgets.
    void throttleKeys() {
        http::SignInThrottle t;
        for (int i = 0; i < 5; ++i)
            t.failed(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"));
        QVERIFY(t.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1")));
        QVERIFY(!t.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.2")));
        QVERIFY(!t.wait(QStringLiteral("ben@example.test"), QStringLiteral("10.0.0.1")));
        t.succeeded(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"));
        QVERIFY(!t.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1")));
        http::SignInThrottle off(0);
        for (int i = 0; i < 50; ++i)
            off.failed(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"));
        QVERIFY(!off.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1")));
    }

    // A completion freezes its upload: later writes and a second completion
    // are refused with 409 until it ends; it waits for writes under way.
    void uploadGate() {
        UploadGate gate;
        const QString up = QStringLiteral("u1");
        gate.enterWrite(up);
        std::atomic<bool> frozen = false;
        std::thread completion([&] {
            gate.freeze(up);
            frozen = true;
        });
        QTest::qWait(50);
        QVERIFY(!frozen); // the write under way is waited for
        gate.leaveWrite(up);
        completion.join();
        QVERIFY(frozen);
        const auto status = [&](auto&& f) {
            try {
                f();
            } catch (const ApiError& e) {
                return e.status();
            }
            return 0;
        };
        QCOMPARE(status([&] { gate.enterWrite(up); }), 409);
        QCOMPARE(status([&] { gate.freeze(up); }), 409);
        QCOMPARE(status([&] { gate.enterWrite(QStringLiteral("u2")); }), 0);
        gate.leaveWrite(QStringLiteral("u2"));
        gate.thaw(up); // a completion that failed: the client may send again
        QCOMPARE(status([&] { gate.enterWrite(up); }), 0);
        gate.leaveWrite(up);
    }
};

QTEST_GUILESS_MAIN(TestServerParts)
#include "tst_server_parts.moc"
