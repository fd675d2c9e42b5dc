/*
 * Runs two implementations of a directory watch against real changes on disk and checks the paths
 * and kinds of change they report. A test usually prepares a temporary tree, builds a watch with
 * makeWatch(), attaches a Recorder and then starts the watch, so no signal can be missed. It then
 * changes the tree and waits, with the event loop running, until the Recorder has seen the
 * expected entry. Where silence is expected, settle() first gives late reports time to arrive.
 * Tests that care about what follows a certain moment keep the length of the recorded list and
 * look from that index on.
 */
#include "platform/directory_watch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace velmora;
using namespace std::chrono_literals;
using Change = DirectoryWatch::Change;

namespace {

// Milliseconds, and a ceiling rather than a delay: the waits return as soon as their condition
// holds, so a large value slows down failing runs alone.
constexpr int kTimeout = 10000;
// Also the unit of the quiet time in settle(), so a longer period lengthens the tests that expect
// silence.
constexpr auto kPoll = 200ms;

// Every test runs once per backend; the portable one is built everywhere.
const QStringList kBackends{QStringLiteral("native"), QStringLiteral("portable")};

// A name other than "portable" gets the platform's own backend, so a misspelt row would quietly
// test that one twice. The interval and the limit are set before the caller starts the watch.
std::unique_ptr<DirectoryWatch> makeWatch(const QString& backend, int watchLimit = 0) {
    auto watch =
        backend == u"portable" ? DirectoryWatch::createPortable() : DirectoryWatch::create();
    watch->setPollInterval(kPoll);
    watch->setWatchLimit(watchLimit);
    return watch;
}

// What one watch reported, in order.
class Recorder {
public:
    // The connections hang on _context, not on the watch, so they end with the recorder and the
    // lambdas cannot run on a dead `this`. _context is declared last and so is destroyed first,
    // while `events` still exists.
    explicit Recorder(DirectoryWatch* watch) {
        QObject::connect(watch, &DirectoryWatch::changed, &_context,
                         [this](const QString& path, Change change) {
                             events.append({path, change});
                         });
        QObject::connect(watch, &DirectoryWatch::overflowed, &_context, [this] { ++overflows; });
    }
    // Searches the whole history, not just the latest entry. A second change of the same kind to
    // the same path would be satisfied by the first one's entry, which is why tests use a new file
    // name for a later step.
    bool saw(const QString& path, Change change) const { return events.contains({path, change}); }
    // Events from index `from` on whose path is `dir` or lies below it.
    QStringList under(const QString& dir, qsizetype from = 0) const {
        QStringList out;
        for (qsizetype i = from; i < events.size(); ++i) {
            // The added slash keeps siblings out: for "/r/gone", "/r/gone/f.txt" counts and
            // "/r/gone2" does not.
            const QString& p = events[i].first;
            if (p == dir || p.startsWith(dir + u'/')) out.append(p);
        }
        return out;
    }

    // Append-only, so a size taken earlier stays valid as the start index for under().
    QList<QPair<QString, Change>> events;
    int overflows = 0;

private:
    QObject _context;
};

// Creates missing parents, so one call can produce several directories and a file in quick
// succession. Tests rely on this to make changes faster than a watch can follow.
bool writeFile(const QString& path, const QByteArray& data = "x") {
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Growing the file changes its size as well as its time, so the change shows even where two writes
// share a timestamp.
bool appendFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::Append) && f.write(data) == data.size();
}

// Proves that a watch went quiet: a second watch of `dir` sees a fresh change,
// and by then, plus a few poll periods, the first one would have reported
// anything it still could.
bool settle(const QString& dir) {
    // The native backend is used here whichever one is under test. It must be started before the
    // file is written, or the file would count as already there and no Added would come.
    auto marker = DirectoryWatch::create();
    Recorder seen(marker.get());
    if (!marker->start(dir)) return false;
    // The time in the name keeps repeated calls on one directory apart. The file stays in `dir`,
    // so a running watch of that directory may report it too: tests with a live watch check a
    // subtree with under(), not the total count.
    const QString file =
        dir + QStringLiteral("/.settle-%1").arg(QDateTime::currentMSecsSinceEpoch());
    if (!writeFile(file)) return false;
    if (!QTest::qWaitFor([&] { return seen.saw(file, Change::Added); }, kTimeout)) return false;
    // 4 x 200 ms = 800 ms. qWait() keeps the event loop running, so timers and queued signals of
    // the watch under test still get their turn.
    QTest::qWait(int(4 * kPoll.count()));
    return true;
}

} // namespace

class TstDirectoryWatch : public QObject {
    Q_OBJECT

    static void backendRows() {
        QTest::addColumn<QString>("backend");
        for (const QString& b : kBackends)
            QTest::newRow(qPrintable(b)) << b;
    }
    // One row per backend and case, the case's name in column `column`.
    static void crossRows(const char* column, const QStringList& cases) {
        // Two backends and two cases give four rows, such as "native file" and "portable
        // directory". `column` must equal the name the test passes to QFETCH.
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>(column);
        for (const QString& b : kBackends)
            for (const QString& c : cases)
                QTest::newRow(qPrintable(b + u' ' + c)) << b << c;
    }

private slots:
    // The empty case puts the file directly in the root; the other puts it three directories down,
    // in directories that exist before the watch starts.
    void fileLifecycle_data() { crossRows("dir", {QString(), QStringLiteral("a/b/c")}); }
    void fileLifecycle() {
        QFETCH(QString, backend);
        QFETCH(QString, dir);
        QTemporaryDir tmp;
        const QString root = tmp.path();
        const QString parent = dir.isEmpty() ? root : root + u'/' + dir;
        QVERIFY(QDir().mkpath(parent));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY2(watch->start(root), qPrintable(watch->errorString()));

        const QString file = parent + QStringLiteral("/informe.txt");
        QVERIFY(writeFile(file, "one"));
        // Each step waits for its report before the next begins. Done at once, a backend that
        // compares states could see one net change, or none for a file created and removed between
        // two polls.
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Added), kTimeout);
        QVERIFY(appendFile(file, " and two"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Modified), kTimeout);
        QVERIFY(QFile::remove(file));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Removed), kTimeout);
        QCOMPARE(rec.overflows, 0);
        QVERIFY(watch->errorString().isEmpty());
    }

    // A new directory is watched: also when files land in it (and below it)
    // before its watch can exist.
    void newDirectory_data() { crossRows("how", {"empty, then a file", "created and filled"}); }
    void newDirectory() {
        QFETCH(QString, backend);
        QFETCH(QString, how);
        QTemporaryDir tmp;
        const QString root = tmp.path();
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));

        const QString dir = root + QStringLiteral("/Ventas");
        QString file;
        if (how == u"empty, then a file") {
            QVERIFY(QDir().mkdir(dir));
            // Waiting here separates the two cases: the file is written after the directory has
            // been reported, not while it is still being discovered.
            QTRY_VERIFY_WITH_TIMEOUT(rec.saw(dir, Change::Added), kTimeout);
            file = dir + QStringLiteral("/informe.docx");
            QVERIFY(writeFile(file));
        } else {
            file = dir + QStringLiteral("/2024/q1/informe.docx");
            QVERIFY(writeFile(file)); // three directories and a file at once
            QTRY_VERIFY_WITH_TIMEOUT(rec.saw(dir, Change::Added), kTimeout);
        }
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Added), kTimeout);
        // ...and it stays watched.
        QVERIFY(appendFile(file, "more"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Modified), kTimeout);
        // Placed beside `file`, so in the second case it tests the innermost directory, q1, and
        // not just Ventas.
        const QString later = QFileInfo(file).path() + QStringLiteral("/later.txt");
        QVERIFY(writeFile(later));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(later, Change::Added), kTimeout);
    }

    void treeMovedIn_data() { backendRows(); }
    void treeMovedIn() {
        QFETCH(QString, backend);
        QTemporaryDir tmp, outside;
        const QString root = tmp.path();
        // Covers three depths and a hidden name, as a listing that leaves out dot files would miss
        // "sub/.hidden".
        const QStringList files{"x.txt", "sub/y.txt", "sub/deeper/z.txt", "sub/.hidden"};
        for (const QString& f : files)
            QVERIFY(writeFile(outside.path() + QStringLiteral("/t/") + f));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));

        // One rename brings in the whole tree, so the kernel tells of "t" alone. What lies inside
        // has to be found by listing it.
        QVERIFY(QDir().rename(outside.path() + QStringLiteral("/t"), root + QStringLiteral("/t")));
        const QString moved = root + QStringLiteral("/t");
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(moved, Change::Added), kTimeout);
        for (const QString& f : files)
            QTRY_VERIFY2_WITH_TIMEOUT(rec.saw(moved + u'/' + f, Change::Added), qPrintable(f),
                                      kTimeout);
        // Checked without waiting: z.txt has been seen by now, so its directory must have been
        // reported no later than that.
        QVERIFY(rec.saw(moved + QStringLiteral("/sub/deeper"), Change::Added));

        // The moved-in tree is watched from now on.
        const QString deep = moved + QStringLiteral("/sub/deeper/z.txt");
        QVERIFY(appendFile(deep, "changed"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(deep, Change::Modified), kTimeout);
    }

    // A directory that leaves the tree reports nothing more, and a new directory
    // of the same name is watched afresh.
    void directoryLeaves_data() { crossRows("how", {"moved away", "removed"}); }
    // On Linux a kernel watch follows the directory itself, not its name. After a move it would go
    // on reporting changes under the old path unless it is dropped.
    void directoryLeaves() {
        QFETCH(QString, backend);
        QFETCH(QString, how);
        QTemporaryDir tmp, outside;
        const QString root = tmp.path();
        const QString dir = root + QStringLiteral("/gone");
        QVERIFY(writeFile(dir + QStringLiteral("/f.txt")));
        QVERIFY(writeFile(dir + QStringLiteral("/sub/g.txt")));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));

        const QString away = outside.path() + QStringLiteral("/gone");
        if (how == u"moved away")
            QVERIFY(QDir().rename(dir, away));
        else
            QVERIFY(QDir(dir).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(dir, Change::Removed), kTimeout);
        // Taken once the removal is known, since deleting the tree may rightly report its contents
        // before the directory itself.
        const qsizetype after = rec.events.size();
        if (how == u"moved away") {
            // Changes at its new place are none of this watch's business.
            QVERIFY(appendFile(away + QStringLiteral("/f.txt"), "more"));
            QVERIFY(writeFile(away + QStringLiteral("/sub/new.txt")));
            QVERIFY(QDir().mkdir(away + QStringLiteral("/sub/newdir")));
        }
        QVERIFY(settle(root));
        // settle() leaves its marker directly in the root, outside `dir`, so the expected list is
        // truly empty.
        QCOMPARE(rec.under(dir, after), QStringList());
        QCOMPARE(rec.under(away), QStringList());

        // Brings back both "gone" and "gone/sub", so anything still remembered under those names
        // would get in the way of the new directories.
        const QString again = dir + QStringLiteral("/sub/again.txt");
        QVERIFY(writeFile(again));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(again, Change::Added), kTimeout);
        QVERIFY(appendFile(again, "more"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(again, Change::Modified), kTimeout);
    }

    // A rename is the old name removed and the new one added; below a renamed
    // directory, changes carry the new path.
    void renames_data() { crossRows("what", {"file", "directory"}); }
    void renames() {
        QFETCH(QString, backend);
        QFETCH(QString, what);
        QTemporaryDir tmp;
        const QString root = tmp.path();
        QVERIFY(writeFile(root + QStringLiteral("/d1/s/inner.txt")));
        QVERIFY(writeFile(root + QStringLiteral("/d1/a.txt")));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));

        if (what == u"file") {
            const QString from = root + QStringLiteral("/d1/a.txt");
            const QString to = root + QStringLiteral("/d1/b.txt");
            QVERIFY(QFile::rename(from, to));
            QTRY_VERIFY_WITH_TIMEOUT(rec.saw(from, Change::Removed) && rec.saw(to, Change::Added),
                                     kTimeout);
            return;
        }
        // The subdirectory "s" is not renamed itself, yet its path changes. A watch that kept the
        // old one would report d1/s/inner.txt when d2/s/inner.txt is written.
        const QString from = root + QStringLiteral("/d1");
        const QString to = root + QStringLiteral("/d2");
        QVERIFY(QDir().rename(from, to));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(from, Change::Removed) && rec.saw(to, Change::Added),
                                 kTimeout);
        const qsizetype after = rec.events.size();
        const QString inner = to + QStringLiteral("/s/inner.txt");
        QVERIFY(appendFile(inner, "more"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(inner, Change::Modified), kTimeout);
        const QString fresh = to + QStringLiteral("/s/fresh.txt");
        QVERIFY(writeFile(fresh));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(fresh, Change::Added), kTimeout);
        QCOMPARE(rec.under(from, after), QStringList());
    }

    void rootGoes_data() { crossRows("how", {"removed", "moved away"}); }
    void rootGoes() {
        QFETCH(QString, backend);
        QFETCH(QString, how);
        QTemporaryDir tmp;
        // One level below the temporary directory, so the root can be deleted or moved while its
        // parent remains.
        const QString root = tmp.path() + QStringLiteral("/root");
        QVERIFY(writeFile(root + QStringLiteral("/sub/f.txt")));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));

        const QString away = tmp.path() + QStringLiteral("/elsewhere");
        if (how == u"removed")
            QVERIFY(QDir(root).removeRecursively());
        else
            QVERIFY(QDir().rename(root, away));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(root, Change::Removed), kTimeout);
        // Losing the root ends the watch, and errorString() is how the owner can tell this from
        // the removal of an ordinary entry.
        QVERIFY(!watch->errorString().isEmpty());

        const qsizetype after = rec.events.size();
        if (how == u"moved away") {
            QVERIFY(writeFile(away + QStringLiteral("/sub/new.txt")));
            QVERIFY(settle(away));
        } else {
            // A new folder at the old place is not picked up silently either.
            QVERIFY(writeFile(root + QStringLiteral("/new.txt")));
            QVERIFY(settle(root));
        }
        // The total can be compared here, marker file included, because a watch that has lost its
        // root must report nothing at all.
        QCOMPARE(rec.events.size(), after);
        watch->stop();
        watch->stop();
    }

    void stop_data() { backendRows(); }
    void stop() {
        QFETCH(QString, backend);
        QTemporaryDir tmp;
        const QString root = tmp.path();
        QVERIFY(QDir().mkdir(root + QStringLiteral("/sub")));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));
        // Changes the watch has been told about but not yet delivered.
        QVERIFY(writeFile(root + QStringLiteral("/before-stop.txt")));
        watch->stop();
        watch->stop(); // twice is harmless
        QVERIFY(writeFile(root + QStringLiteral("/sub/after-stop.txt")));
        QVERIFY(QDir().mkdir(root + QStringLiteral("/newdir")));
        QVERIFY(settle(root));
        // Covers the file written before the stop, the two changes after it and the marker from
        // settle().
        QCOMPARE(rec.events.size(), 0);
        QCOMPARE(rec.overflows, 0);

        // And it can start again.
        QVERIFY(watch->start(root));
        const QString file = root + QStringLiteral("/sub/restarted.txt");
        QVERIFY(writeFile(file));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Added), kTimeout);
    }

    // A receiver that stops or deletes the watch at the first of many changes
    // hears nothing more (and nothing touches a deleted watch).
    void stopFromReceiver_data() { crossRows("how", {"stop", "delete"}); }
    void stopFromReceiver() {
        QFETCH(QString, backend);
        QFETCH(QString, how);
        QTemporaryDir tmp;
        const QString root = tmp.path();
        auto watch = makeWatch(backend);
        int heard = 0;
        QObject context;
        // `watch` is captured by reference, so reset() destroys the sender in the middle of its
        // own signal. The backend must not touch its members after emitting unless it has checked
        // that it still exists.
        connect(watch.get(), &DirectoryWatch::changed, &context, [&] {
            ++heard;
            if (how == u"stop")
                watch->stop();
            else
                watch.reset();
        });
        QVERIFY(watch->start(root));
        // Three directories and a file, plus the 20 files below, make 24 changes, so plenty are
        // pending when the first one is heard.
        QVERIFY(writeFile(root + QStringLiteral("/a/b/c/d.txt"))); // several at once
        for (int i = 0; i < 20; ++i)
            QVERIFY(writeFile(root + QStringLiteral("/f%1.txt").arg(i)));
        QTRY_COMPARE_WITH_TIMEOUT(heard, 1, kTimeout);
        QVERIFY(settle(root));
        // Reaching 1 above proves that the signal came; still being 1 after the quiet time proves
        // that the rest were dropped.
        QCOMPARE(heard, 1);
        QCOMPARE(watch == nullptr, how == u"delete");
    }

    void startFails_data() {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("path");
        for (const QString& b : kBackends) {
            QTest::newRow(qPrintable(b + QStringLiteral(" missing"))) << b << "missing";
            QTest::newRow(qPrintable(b + QStringLiteral(" a file"))) << b << "file.txt";
            QTest::newRow(qPrintable(b + QStringLiteral(" empty"))) << b << "";
        }
    }
    void startFails() {
        QFETCH(QString, backend);
        QFETCH(QString, path);
        QTemporaryDir tmp;
        QVERIFY(writeFile(tmp.path() + QStringLiteral("/file.txt")));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        // The empty path is passed as it is. Joined to the temporary directory it would name that
        // directory, and the start would succeed.
        QVERIFY(!watch->start(path.isEmpty() ? path : tmp.path() + u'/' + path));
        QVERIFY(!watch->errorString().isEmpty());
        if (!path.isEmpty())
            QVERIFY2(watch->errorString().contains(path), qPrintable(watch->errorString()));
        watch->stop();
        QCOMPARE(rec.events.size(), 0);
        // A failed start leaves it usable.
        QVERIFY(watch->start(tmp.path()));
        // A successful start must also clear the message left by the failed one.
        QVERIFY(watch->errorString().isEmpty());
    }

    // Without enough kernel watches, what cannot be watched is polled: it says
    // so (overflowed(), errorString()) and still misses nothing.
    void watchLimit_data() { backendRows(); }
    void watchLimit() {
        QFETCH(QString, backend);
        QTemporaryDir tmp;
        const QString root = tmp.path();
        QVERIFY(writeFile(root + QStringLiteral("/a/b/old.txt")));
        // With room for one watch, "a" and "a/b" are left to polling, and the changes below happen
        // there or deeper.
        auto watch = makeWatch(backend, 1); // the root only
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));
        QTRY_COMPARE_WITH_TIMEOUT(rec.overflows, 1, kTimeout);
        QVERIFY2(!watch->errorString().isEmpty(), "the limit is reported");

        const QString file = root + QStringLiteral("/a/b/new.txt");
        QVERIFY(writeFile(file, "1"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Added), kTimeout);
        // Known from before the start: it grows from 1 byte to 3, so polling must compare files
        // and not just look for new names.
        QVERIFY(appendFile(root + QStringLiteral("/a/b/old.txt"), "22"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(root + QStringLiteral("/a/b/old.txt"), Change::Modified),
                                 kTimeout);
        // "c" and "d" appear together with the file, so polling has to go down into directories it
        // has not met before.
        const QString deeper = root + QStringLiteral("/a/b/c/d/e.txt");
        QVERIFY(writeFile(deeper));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(deeper, Change::Added), kTimeout);
        QVERIFY(QDir(root + QStringLiteral("/a")).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(root + QStringLiteral("/a"), Change::Removed), kTimeout);
        QCOMPARE(rec.overflows, 1); // said once, not on every poll
    }

    // Events lost by the kernel: overflowed(), and directories created meanwhile
    // are watched all the same.
    void queueOverflow() {
#ifndef Q_OS_LINUX
        QSKIP("inotify only");
#else
        QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
        QVERIFY(limitFile.open(QIODevice::ReadOnly));
        // Text that is not a number gives 0, which the next line turns into a skip.
        const int queueLimit = limitFile.readAll().trimmed().toInt();
        if (queueLimit <= 0 || queueLimit > 65536) QSKIP("queue too large to fill in a test");
        QTemporaryDir tmp;
        const QString root = tmp.path();
        // Made before the start so that it is already watched, and each file created in it queues
        // at least one event.
        QVERIFY(QDir().mkdir(root + QStringLiteral("/flood")));
        auto watch = DirectoryWatch::create();
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));

        // No event loop runs meanwhile, so the queue fills up.
        for (int i = 0; i < queueLimit; ++i)
            QVERIFY(writeFile(root + QStringLiteral("/flood/%1").arg(i)));
        // Created when the queue is full, so its own events are lost. It can be found only by
        // looking through the tree again after the overflow.
        const QString late = root + QStringLiteral("/late/deeper");
        QVERIFY(QDir().mkpath(late));
        // At least one, not exactly one: the queue may fill again while it is being emptied.
        QTRY_VERIFY_WITH_TIMEOUT(rec.overflows >= 1, kTimeout);
        const QString file = late + QStringLiteral("/after.txt");
        QVERIFY(writeFile(file));
        QTRY_VERIFY_WITH_TIMEOUT(rec.saw(file, Change::Added), kTimeout);
#endif
    }

    void symlinksNotFollowed_data() {
        backendRows();
    }
    void symlinksNotFollowed() {
        QFETCH(QString, backend);
        QTemporaryDir tmp, outside;
        const QString root = tmp.path();
        QVERIFY(writeFile(outside.path() + QStringLiteral("/f.txt")));
        // The link exists before the start, so this covers the first pass over the tree. If it
        // were followed, the changes outside would show up as paths below "link".
        QVERIFY(QFile::link(outside.path(), root + QStringLiteral("/link")));
        auto watch = makeWatch(backend);
        Recorder rec(watch.get());
        QVERIFY(watch->start(root));

        QVERIFY(appendFile(outside.path() + QStringLiteral("/f.txt"), "more"));
        QVERIFY(writeFile(outside.path() + QStringLiteral("/new/g.txt")));
        QVERIFY(settle(root));
        QCOMPARE(rec.under(root + QStringLiteral("/link")), QStringList());
    }
};

// Supplies an application object without a display, which the timers and waits in these tests need
// for their event loop.
QTEST_GUILESS_MAIN(TstDirectoryWatch)
#include "tst_directory_watch.moc"
