// One sync per installation: a lock held by a live process refuses a second
// one; what a killed process leaves behind does not block the next run.
#include "app/instance_lock.h"

#include <QDateTime>
#include <QFile>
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
