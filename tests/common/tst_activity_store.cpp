/*
 * Checks that an ActivityStore keeps a bounded, newest-first list of entries and carries it safely
 * through a JSON file. Tests feed the store with add(), then force a write with flush(), wait for
 * the delayed one or destroy the store, and look at the result through a second store,
 * ActivityStore::parse() or the raw bytes. setFile() comes before add() because it both names the
 * file and loads what is there. Files live in a QTemporaryDir declared before the store, so the
 * folder outlives the store's last write.
 */
#include "common/activity_store.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using Kind = ActivityEntry::Kind;

namespace {

// The detail lands in one field only: entry(Kind::Moved, "nuevo.txt", "viejo.txt") sets oldPath
// and leaves reason empty, while for Kind::Failed the same argument becomes the reason. Entries
// share one fixed time, so the order the tests expect can come only from the order of add().
ActivityEntry entry(Kind kind, const QString& path, const QString& detail = {}, bool local = true) {
    ActivityEntry e;
    e.time = QDateTime::fromMSecsSinceEpoch(1798794000123); // ms kept through the file
    e.kind = kind;
    e.path = path;
    (kind == Kind::Moved ? e.oldPath : e.reason) = detail;
    e.local = local;
    return e;
}

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison shows
// which of the two happened.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// QVERIFY returns from this helper only, so the calling test runs on after a failed open. The
// bytes are flushed when f closes on return, before the caller hands the path to a store.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class TstActivityStore : public QObject {
    Q_OBJECT

private slots:
    void keepsTheNewestTwoHundredNewestFirst() {
        QTemporaryDir dir;
        ActivityStore store;
        store.setFile(dir.filePath("activity.json"));
        QSignalSpy added(&store, &ActivityStore::added);
        // Adds f0 to f204. The first 200 fill the list and the last five push out f0 to f4, which
        // leaves f204 first and f5 last.
        for (int i = 0; i < ActivityStore::kMaxEntries + 5; ++i)
            store.add(entry(Kind::Uploaded, QStringLiteral("f%1.txt").arg(i)));
        QCOMPARE(store.entries().size(), ActivityStore::kMaxEntries);
        QCOMPARE(store.entries().first().path, QStringLiteral("f204.txt"));
        QCOMPARE(store.entries().last().path, QStringLiteral("f5.txt"));
        // The views are told which additions pushed the oldest one out.
        QCOMPARE(added.size(), 205);
        // Index 199 is the 200th addition, which just fills the list; index 200 is the first that
        // has to drop an entry.
        QCOMPARE(added.at(199).at(1).toBool(), false);
        QCOMPARE(added.at(200).at(1).toBool(), true);
    }

    void everyKindAndFieldSurvivesTheFile() {
        const QList<ActivityEntry> all{
            entry(Kind::Uploaded, "a/b.txt"),
            entry(Kind::Downloaded, "c.txt"),
            entry(Kind::DeletedHere, "d.txt"),
            entry(Kind::DeletedOnServer, "Ventas/plan.txt", {}, false),
            entry(Kind::Moved, "nuevo.txt", "viejo.txt"),
            entry(Kind::ConflictCopy, "Informe (conflicted copy).docx"),
            entry(Kind::Failed, "e \"%1\".txt", "disco lleno"),
        };
        QTemporaryDir dir;
        const QString file = dir.filePath("app/activity.json"); // its directory is made
        {
            ActivityStore store;
            store.setFile(file);
            // Added back to front because the store puts the newest first: the last one added,
            // a/b.txt, ends up at the head and the list matches `all` as written.
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                store.add(*it);
            QVERIFY(store.flush());
            QVERIFY(!store.dirty());
        }
        // A second store has nothing in memory, so what it returns must have come from the file.
        ActivityStore again;
        again.setFile(file);
        QCOMPARE(again.entries(), all);
        // Written whole and renamed into place: nothing else is left beside it.
        QCOMPARE(QDir(dir.filePath("app")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"activity.json"});
    }

    // A burst of entries is one write, a little later; going away writes
    // what is still pending.
    void writesAreCoalescedAndNoneIsLost() {
        QTemporaryDir dir;
        const QString file = dir.filePath("activity.json");
        {
            ActivityStore store;
            store.setFile(file);
            for (int i = 0; i < 1000; ++i)
                store.add(entry(Kind::Downloaded, QStringLiteral("f%1").arg(i)));
            // The loop above never returns to the event loop, so a delayed write has had no chance
            // to run. QTRY_VERIFY then spins the loop until the file appears.
            QVERIFY(!QFile::exists(file));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), 5000);
            QCOMPARE(ActivityStore::parse(readAll(file)).first().path, QStringLiteral("f999"));
            // No event loop turn follows this addition, so only the store's destructor, at the
            // closing brace, can write it.
            store.add(entry(Kind::Uploaded, "last"));
        }
        QCOMPARE(ActivityStore::parse(readAll(file)).first().path, QStringLiteral("last"));
    }

    // A file that cannot be read gives an empty list and is kept aside, never
    // replaced by the next write.
    void unreadableFileIsSetAside_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not JSON") << QByteArray("{\"entries\": [");
        // The length is given because the text starts with a zero byte, where a plain C string
        // would end and leave an empty array.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 12);
        QTest::newRow("not an object") << QByteArray("[1, 2]");
        QTest::newRow("no entries") << QByteArray("{\"version\": 1}");
        // From here on the JSON is well formed and one bad entry is enough to have the whole file
        // set aside.
        QTest::newRow("unknown kind") << QByteArray(
            R"({"entries": [{"time": "2027-01-01T10:00:00.000Z", "kind": "x", "path": "a"}]})");
        QTest::newRow("no time") << QByteArray(
            R"({"entries": [{"kind": "uploaded", "path": "a"}]})");
        QTest::newRow("local not a bool") << QByteArray(
            R"({"entries": [{"time": "2027-01-01T10:00:00.000Z", "kind": "uploaded", "path": "a", "local": "yes"}]})");
    }
    void unreadableFileIsSetAside() {
        QFETCH(QByteArray, text);
        QTemporaryDir dir;
        const QString file = dir.filePath("activity.json");
        writeAll(file, text);
        ActivityStore store;
        store.setFile(file);
        QVERIFY(store.entries().isEmpty());
        QVERIFY(!QFile::exists(file));
        QCOMPARE(readAll(file + ".bad"), text);
        store.add(entry(Kind::Uploaded, "nuevo.txt"));
        QVERIFY(store.flush());
        QCOMPARE(store.entries().size(), 1);
        QCOMPARE(readAll(file + ".bad"), text);
    }

    // A write that fails keeps the entries and is tried again with the next change.
    void failedWriteKeepsTheEntries() {
        QTemporaryDir dir;
        // A plain file in the folder's place makes creating the directory fail even for root, whom
        // permission bits would not stop.
        writeAll(dir.filePath("blocker"), "a file where a folder should be");
        ActivityStore store;
        store.setFile(dir.filePath("blocker/activity.json"));
        store.add(entry(Kind::Uploaded, "a.txt"));
        QVERIFY(!store.flush());
        QVERIFY(store.dirty());
        QCOMPARE(store.entries().size(), 1);
        // Nothing is added after this, so the second flush() can succeed only with the entry kept
        // from the failed one.
        QFile::remove(dir.filePath("blocker"));
        QVERIFY(store.flush());
        QCOMPARE(ActivityStore::parse(readAll(dir.filePath("blocker/activity.json"))).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TstActivityStore)
#include "tst_activity_store.moc"
