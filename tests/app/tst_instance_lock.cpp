// One sync per installation: a lock held by a live process refuses a second
// one; what a killed process leaves behind does not block the next run.
#include "app/instance_lock.h"

#include <QDateTime>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

class TstInstanceLock : public QObject {
    Q_OBJECT

private slots:
    void heldAndLeftBehind_data() {
        QTest::addColumn<QByteArray>("content"); // what the lock file holds; "held" = a live holder
        QTest::addColumn<int>("ageMs");
        QTest::addColumn<bool>("taken");
        QTest::newRow("held by a live process") << QByteArray("held") << 10000 << false;
        QTest::newRow("empty, left by a killed run") << QByteArray() << 10000 << true;
        QTest::newRow("empty, just being written") << QByteArray() << 0 << false;
        // A run that died without removing it, whose process number now
        // belongs to a live run of ours (this test) that does not hold it.
        QTest::newRow("naming a live process that does not hold it")
            << QByteArray("reused") << 0 << true;
    }
    void heldAndLeftBehind() {
        QFETCH(QByteArray, content);
        QFETCH(int, ageMs);
        QFETCH(bool, taken);
        QTemporaryDir dir;
        std::unique_ptr<InstanceLock> holder;
        if (content == "held") {
            holder = std::make_unique<InstanceLock>(dir.path());
            QVERIFY(holder->tryLock());
        } else if (content == "reused") {
            // What a live lock of this process writes, copied without its hold.
            QLockFile other(dir.filePath("other.lock"));
            QVERIFY(other.tryLock(0));
            QFile written(dir.filePath("other.lock"));
            QVERIFY(written.open(QIODevice::ReadOnly));
            QFile f(dir.filePath("velmora-cloud.lock"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(written.readAll());
        } else {
            QFile f(dir.filePath("velmora-cloud.lock"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
            f.setFileTime(QDateTime::currentDateTime().addMSecs(-ageMs),
                          QFileDevice::FileModificationTime);
        }
        InstanceLock second(dir.path());
        QCOMPARE(second.tryLock(), taken);
    }
};

QTEST_GUILESS_MAIN(TstInstanceLock)
#include "tst_instance_lock.moc"
