#include "ui/single_instance.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>

using namespace velmora;

class TstSingleInstance : public QObject {
    Q_OBJECT
private slots:
    // A second start on the same data directory reaches the first and asks
    // for its window; another installation's start reaches nobody.
    void secondStartReachesTheFirst() {
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        SingleInstance first(data);
        QVERIFY(first.listen());
        QSignalSpy shown(&first, &SingleInstance::activationRequested);

        bool answered = false;
        QTimer::singleShot(0, this, [&] {
            SingleInstance second(data);
            answered = second.activateRunning(1000);
        });
        QTRY_COMPARE(shown.size(), 1);
        QTRY_VERIFY(answered);

        SingleInstance elsewhere(dir.filePath("other"));
        QVERIFY(!elsewhere.activateRunning(500));
    }

    void namesDependOnTheDirectoryOnly() {
        QCOMPARE(SingleInstance::serverName("/a"), SingleInstance::serverName("/a"));
        QVERIFY(SingleInstance::serverName("/a") != SingleInstance::serverName("/b"));
        QVERIFY(SingleInstance::serverName(QString(500, 'x')).size() < 40);
    }

    // A socket left by an instance that crashed does not stop the next one.
    void staleSocketIsReplaced() {
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        // The socket file a crashed instance leaves behind.
        QFile stale(QDir::tempPath() + u'/' + SingleInstance::serverName(data));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        SingleInstance next(data);
        QVERIFY(next.listen());
    }
};

QTEST_GUILESS_MAIN(TstSingleInstance)
#include "tst_single_instance.moc"
