// The transfers' speed limits: the gate the transfers of one direction share,
// and what each transfer tells libcurl. Time is given, never measured.
#include "api/http_transfer.h"

#include <QTest>

using namespace velmora::http;
using namespace std::chrono;
using Clock = RateGate::Clock;

class TstSpeedLimits : public QObject {
    Q_OBJECT
private slots:
    // Pieces asked for by `transfers` taking turns, each of `piece` bytes,
    // each moving as soon as the gate lets it: what they move together in
    // `span` stays at the rate (plus the short burst an idle gate allows),
    // however many share it.
    void gateHoldsTheSum_data() {
        QTest::addColumn<int>("transfers");
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<qint64>("piece");
        QTest::newRow("one upload at 1 MiB/s") << 1 << qint64(1 << 20) << RateGate::piece(1 << 20);
        QTest::newRow("six uploads at 1 MiB/s") << 6 << qint64(1 << 20) << RateGate::piece(1 << 20);
        QTest::newRow("three downloads at 50 KB/s")
            << 3 << qint64(50 << 10) << RateGate::piece(50 << 10);
        QTest::newRow("large pieces at 10 KB/s") << 4 << qint64(10 << 10) << qint64(64 << 10);
    }
    void gateHoldsTheSum() {
        QFETCH(int, transfers);
        QFETCH(qint64, rate);
        QFETCH(qint64, piece);
        RateGate gate;
        const Clock::time_point t0{};
        std::vector<Clock::time_point> ready(size_t(transfers), t0);
        const auto span = seconds(20);
        qint64 moved = 0;
        for (;;) {
            // The transfer whose turn comes first asks next.
            auto next = std::min_element(ready.begin(), ready.end());
            if (*next >= t0 + span) break;
            const Clock::duration wait = gate.reserve(piece, rate, *next);
            *next += wait;
            if (*next >= t0 + span) break;
            moved += piece;
        }
        const double allowed = double(rate) * (20.0 + 0.2) + double(piece) * transfers;
        QVERIFY2(double(moved) <= allowed, qPrintable(QString::number(moved)));
        QVERIFY2(double(moved) >= double(rate) * 20.0 * 0.95, qPrintable(QString::number(moved)));
    }

    // A limit lowered while transfers run holds for their next bytes; taken
    // away, nothing waits any more (and no debt is left for later).
    void gateFollowsTheLimit() {
        RateGate gate;
        Clock::time_point now{};
        for (int i = 0; i < 50; ++i)
            now += gate.reserve(200 << 10, 1 << 20, now); // 1 MiB/s: 0.2 s a piece
        const Clock::time_point before = now;
        for (int i = 0; i < 10; ++i)
            now += gate.reserve(10 << 10, 10 << 10, now); // 10 KB/s: 1 s a piece
        QVERIFY(now - before >= seconds(9));
        QCOMPARE(gate.reserve(1 << 20, 0, now), Clock::duration::zero());
        // Turned on again: an idle gate starts afresh.
        QCOMPARE(gate.reserve(1 << 10, 10 << 10, now), Clock::duration::zero());
    }

    // What a transfer sets on its handle: the limits as they are, buffers
    // that keep the pace even, and a minimum speed that a limit below it
    // cannot trip.
    void options_data() {
        QTest::addColumn<qint64>("upload");
        QTest::addColumn<qint64>("download");
        QTest::addColumn<qint64>("minSpeed");
        QTest::addColumn<qint64>("uploadBuffer");
        QTest::addColumn<qint64>("downloadBuffer");
        QTest::addColumn<qint64>("effectiveMinSpeed");
        QTest::newRow("no limits") << 0LL << 0LL << 1024LL << (2LL << 20) << (1LL << 20) << 1024LL;
        QTest::newRow("1 MiB/s up")
            << (1LL << 20) << 0LL << 1024LL << (1LL << 20) / 5 << (1LL << 20) << 1024LL;
        QTest::newRow("8 KB/s down")
            << 0LL << (8LL << 10) << 1024LL << (2LL << 20) << (8LL << 10) / 5 << 1024LL;
        QTest::newRow("1 KB/s down, below the minimum speed")
            << 0LL << 1024LL << 1024LL << (2LL << 20) << 1024LL << 256LL;
        QTest::newRow("2 KB/s up: libcurl's smallest upload buffer")
            << 2048LL << 0LL << 0LL << (16LL << 10) << (1LL << 20) << 0LL;
    }
    void options() {
        QFETCH(qint64, upload);
        QFETCH(qint64, download);
        QFETCH(qint64, minSpeed);
        const SpeedOptions o = speedOptions({upload, download}, minSpeed);
        QCOMPARE(o.maxSend, upload);
        QCOMPARE(o.maxReceive, download);
        QTEST(o.uploadBuffer, "uploadBuffer");
        QTEST(o.downloadBuffer, "downloadBuffer");
        QTEST(o.minSpeed, "effectiveMinSpeed");
    }

    void processLimits() {
        setSpeedLimits({300 << 10, -5});
        QCOMPARE(speedLimits(), (SpeedLimits{300 << 10, 0}));
        setSpeedLimits({});
        QCOMPARE(speedLimits(), SpeedLimits{});
    }
};

QTEST_GUILESS_MAIN(TstSpeedLimits)
#include "tst_speed_limits.moc"
