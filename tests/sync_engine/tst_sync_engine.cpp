#include "async_test.h"
#include "common/app_log.h"
#include "common/errors.h"
#include "common/scope_exit.h"
#include "engine_rig.h"
#include "platform/app_paths.h"
#include "platform/file_stamp.h"
#include "sync_engine/conflicted_copies.h"
#include "sync_engine/hash_cache.h"
#include "sync_engine/sync_engine.h"
#include "temp_world.h"
#include "test_files.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <sys/inotify.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// One world under Windows' name rules: what the server has before the start,
// what changes before a second cycle (none: no second cycle), and what must hold.
struct NamesCase {
    std::function<void(Rig&)> before;
    std::function<void(Rig&)> later;
    std::function<void(Rig&)> check;
};

QString logText() {
    QFile f(AppLog::path());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Where the system's trash keeps what the sync deleted here (the test's HOME).
QString trashFiles() {
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files");
}

void emptyTrash() {
    QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash")).removeRecursively();
}

// The names the trash holds, sorted.
QStringList trashed() {
    QStringList names = QDir(trashFiles()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// `n` files recorded as synchronised (fN.txt, uuid uN), each here and on the
// scripted server, below `folder` when one is given.
QList<Rig::Row> syncedFiles(Rig& r, int n, const QString& folder = {}) {
    QList<Rig::Row> rows;
    for (int i = 0; i < n; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i);
        const QString rel = folder.isEmpty() ? name : folder + u'/' + name;
        const QByteArray content = name.toUtf8();
        const QString uuid = QStringLiteral("u%1").arg(i);
        rows.append({rel, uuid, Sha256::of(content), content.size()});
        r.cloud.blobs.insert(uuid, content);
        r.write(rel, content);
    }
    return rows;
}

// A world in which the server went back, and how many recorded files it lacks.
struct WentBackCase {
    std::function<void(Rig&)> setup;
    int missing = 0;
    QStringList comeDown; // new on the server: they come down once it is accepted
};

} // namespace

Q_DECLARE_METATYPE(NamesCase)
Q_DECLARE_METATYPE(WentBackCase)

namespace {

// What the server holds, as the push looks, in a folder deleted here.
using ServerScript = std::function<void(FakeCloud&)>;

// The push alone, as the watch starts it (no tree load, no pull before it).
bool pushAfterWatch(Rig& r, const QString& changed) {
    QSignalSpy runs(r.engine.get(), &SyncEngine::runFinished);
    r.watch->emitChange(r.path(changed), DirectoryWatch::Change::Removed);
    if (!runs.wait(5000)) return false;
    runTask(r.engine->idle());
    return true;
}

// How many files of the system's trash (this test's HOME's) hold `content`.
int trashedWith(const QByteArray& content) {
    int n = 0;
    QDirIterator it(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files"),
                    QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll() == content) ++n;
    }
    return n;
}

} // namespace

Q_DECLARE_METATYPE(ServerScript)

class TstSyncEngine : public QObject {
    Q_OBJECT
    TempWorld _world; // the activity log goes to a private HOME

private slots:
    void initTestCase() { AppLog::init(logDirectory()); }

    // ---- folder tree ------------------------------------------------------

    void folderTreeResolution() {
        Rig r;
        using F = FakeCloud;
        r.cloud.tree = bj::array{F::folder(1, "Proyectos", std::nullopt),
                                 F::folder(2, "2024", 1),
                                 F::folder(3, "Huérfana", 99), // parent not in the tree: top
                                 F::folder(4, "..", std::nullopt),
                                 F::folder(5, "Dentro", 4),
                                 F::folder(6, "CicloA", 7),
                                 F::folder(7, "CicloB", 6),
                                 F::folder(8, "a/b", std::nullopt),
                                 F::folder(2, "2025", 1)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        const auto& paths = r.engine->folders();
        QCOMPARE(paths.pathOf(1), QStringLiteral("Proyectos"));
        QCOMPARE(paths.pathOf(2), QStringLiteral("Proyectos/2025")); // a later record replaces
        QCOMPARE(paths.pathOf(3), QStringLiteral("Huérfana"));
        for (qint64 id : {4, 5, 6, 7, 8})
            QVERIFY2(!paths.containsId(id), qPrintable(QString::number(id)));
        QVERIFY(QFileInfo(r.path("Proyectos/2025")).isDir());
        QVERIFY(QFileInfo(r.path("Huérfana")).isDir());
        QVERIFY(!QFileInfo::exists(r.dir.filePath("Dentro")));
        QCOMPARE(r.engine->manifest().folders.keys(),
                 (QList<QString>{"Proyectos", "Proyectos/2025", "Huérfana"}));
        AWAIT_DONE(r.engine->stop());
    }

    void malformedTreeFailsStartBeforeChangingAnything() {
        Rig r;
        r.cloud.tree =
            bj::array{FakeCloud::folder(1, "A", std::nullopt), bj::object{{"name", "sin id"}}};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY(!r.engine->running());
        QVERIFY(r.engine->folders().isEmpty());
    }

    // ---- change feed --------------------------------------------------------

    void feedPaging_data() {
        QTest::addColumn<int>("firstPage");
        QTest::addColumn<int>("requests");
        QTest::addColumn<qint64>("cursor");
        QTest::newRow("500 asks again") << 500 << 2 << qint64(501); // 500, then a short page
        QTest::newRow("499 ends") << 499 << 1 << qint64(499);
        QTest::newRow("empty") << 0 << 1 << qint64(0);
    }
    void feedPaging() {
        QFETCH(int, firstPage);
        QFETCH(int, requests);
        QFETCH(qint64, cursor);
        Rig r;
        bj::array page;
        for (int i = 1; i <= firstPage; ++i)
            page.push_back(
                bj::object{{"id", i}, {"event_type", "noop"}, {"resource_type", "folder"}});
        r.cloud.feed << page;
        if (firstPage == 500)
            r.cloud.feed << bj::array{bj::object{{"id", 501}, {"resource_type", "folder"}}};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.cloud.changesCalls, requests);
        const auto calls = r.cloud.requestsTo("GET", "/sync/changes");
        if (firstPage == 500) QCOMPARE(calls.at(1).rawQuery, QByteArray("since=500&limit=500"));
        QCOMPARE(r.engine->manifest().cursor, cursor);
        // Saved even when nothing came.
        Manifest saved(r.manifestPath());
        saved.loadSync();
        QCOMPARE(saved.cursor, cursor);
        AWAIT_DONE(r.engine->stop());
    }

    // ---- file events ----------------------------------------------------------

    void fileEventsLandWhereTheirFolderIs() {
        Rig r;
        r.engine->setHealPeriod(1h);
        r.cloud.tree = bj::array{FakeCloud::folder(12, "Proyectos", std::nullopt)};
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "plan.txt", "u1", "plan", 12),
                                  r.cloud.serverFile(2, "suelto.txt", "u2", "suelto", 77),
                                  r.cloud.serverFile(3, "raiz.txt", "u3", "raiz"),
                                  r.cloud.serverFile(4, ".DS_Store", "u4", "x"),
                                  r.cloud.serverFile(5, "~$plan.txt", "u5", "x"),
                                  r.cloud.serverFile(6, "..", "u6", "x"),
                                  r.cloud.serverFile(7, "a\\..\\b", "u7", "x"),
                                  r.cloud.serverFile(8, ".~lock.plan.txt#", "u8", "x")};
        r.cloud.fileRecords.push_back(FakeCloud::fileRecord("plan.txt", "u1", "plan", 12, 1));
        r.cloud.fileRecords.push_back(FakeCloud::fileRecord("suelto.txt", "u2", "suelto", 77, 2));
        r.cloud.fileRecords.push_back(FakeCloud::fileRecord("raiz.txt", "u3", "raiz", {}, 3));
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.read("Proyectos/plan.txt"), QByteArray("plan"));
        // A folder not in the tree: not at the top (the server has it nowhere
        // there), but where the next full comparison finds it.
        QCOMPARE(r.files(), (QStringList{"Proyectos/plan.txt", "raiz.txt"}));
        QCOMPARE(r.engine->manifest().files.keys(),
                 (QList<QString>{"Proyectos/plan.txt", "raiz.txt"}));
        QCOMPARE(*r.entry("raiz.txt"),
                 (ManifestEntry{QStringLiteral("u3"), Sha256::of("raiz"), 4}));
        QCOMPARE(r.engine->manifest().cursor, 8);
        // The push that follows finds nothing to upload and deletes nothing.
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QCOMPARE(r.engine->resolveLocalPath("u3"), std::optional<QString>(r.path("raiz.txt")));
        // The tree now shows that folder: the comparison, due again while a
        // listed file had no place, puts the file in it.
        r.cloud.tree.push_back(FakeCloud::folder(77, "Nueva", std::nullopt));
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.read("Nueva/suelto.txt"), QByteArray("suelto"));
        QVERIFY(!r.exists("suelto.txt"));
        AWAIT_DONE(r.engine->stop());
    }

    void currentChangedAndDeletedFiles() {
        Rig r;
        r.write("igual.txt", "v1");
        r.write("borrada.txt", "x");
        r.write("editada.txt", "editado aquí");
        r.record({{"igual.txt", "u1", Sha256::of("v1"), 2},
                  {"perdida.txt", "u2", Sha256::of("v2"), 2},
                  {"borrada.txt", "u3", Sha256::of("x"), 1},
                  {"editada.txt", "u4", Sha256::of("original"), 8},
                  {"nunca.txt", "u5", std::nullopt, 0}},
                 {}, 10);
        r.cloud.blobs.insert("u1", "v1");
        r.cloud.blobs.insert("u2", "v2");
        r.cloud.blobs.insert("u4", "original");
        using F = FakeCloud;
        r.cloud.feed << bj::array{
            F::fileEvent(11, "file_updated", "igual.txt", "u1", Sha256::of("v1"), std::nullopt),
            // Recorded as current but deleted here (the echo of our own upload,
            // say): not fetched again; the push deletes it on the server.
            F::fileEvent(12, "file_updated", "perdida.txt", "u2", Sha256::of("v2"), std::nullopt),
            F::fileEvent(13, "file_deleted", "borrada.txt", "u3", std::nullopt, std::nullopt),
            // The server's version is the one recorded: the local edit stays.
            F::fileEvent(14, "file_updated", "editada.txt", "u4", Sha256::of("original"),
                         std::nullopt),
            F::fileEvent(15, "file_deleted", "nunca.txt", "u5", std::nullopt, std::nullopt)};
        r.cloud.fileRecords = bj::array{
            bj::object{{"uuid", "u4"}, {"hash_sha256", json::toJson(Sha256::of("original"))}}};
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.cloud.requestsTo("GET", "/sync/download/").isEmpty());
        QVERIFY(!r.exists("perdida.txt"));
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/u2").size(), 1);
        QVERIFY(!r.exists("borrada.txt"));
        QVERIFY(!r.entry("borrada.txt"));
        QVERIFY(!r.entry("nunca.txt"));
        // The unpushed edit went up as a new version of u4.
        QCOMPARE(r.read("editada.txt"), QByteArray("editado aquí"));
        QCOMPARE(initiateBody(r.cloud, 0).at("file_uuid").as_string(), "u4");
        AWAIT_DONE(r.engine->stop());
    }

    void pullNeverOverwritesUnsyncedContent() {
        Rig r;
        // A local file never recorded, and a recorded one edited locally, while
        // the server brings other content for both.
        r.write("nuevo.txt", "escrito aquí");
        r.write("Informe.docx", "mi edición");
        r.record({{"Informe.docx", "u2", Sha256::of("base"), 4}});
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "nuevo.txt", "u1", "del servidor"),
                                  r.cloud.serverFile(2, "Informe.docx", "u2", "su edición")};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.read("nuevo.txt"), QByteArray("del servidor"));
        QCOMPARE(r.read("nuevo (conflicted copy).txt"), QByteArray("escrito aquí"));
        QCOMPARE(r.read("Informe.docx"), QByteArray("su edición"));
        QCOMPARE(r.read("Informe (conflicted copy).docx"), QByteArray("mi edición"));
        AWAIT_DONE(r.engine->stop());
    }

    // A conflict on a name of 255 bytes: its copy gets a shortened name the
    // disk holds, so both contents are kept and the local one goes up.
    void conflictOnTheLongestNameKeepsBoth() {
        Rig r;
        const QString name = QString(125, u'ñ') + "a.txt";
        QCOMPARE(name.toUtf8().size(), 255);
        r.write(name, "mi edición");
        r.record({{name, "u1", Sha256::of("base"), 4}});
        r.cloud.feed << bj::array{r.cloud.serverFile(1, name, "u1", "su edición")};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.read(name), QByteArray("su edición"));
        const QString copy = QString(116, u'ñ') + " (conflicted copy).txt";
        QCOMPARE(r.files(), (QStringList{copy, name}));
        QCOMPARE(r.read(copy), QByteArray("mi edición"));
        // The copy is a new file on the server.
        QCOMPARE(initiateBody(r.cloud, 0).at("name").as_string(), copy.toStdString());
        AWAIT_DONE(r.engine->stop());
    }

    // A download that keeps failing changes nothing here or on the server (not
    // even when a local edit waits to be kept as a conflicted copy), holds the
    // feed at its event for a few cycles without failing the start, then is
    // passed over and named.
    void failingDownloadChangesNothingThenIsPassedOver_data() {
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<bool>("listed"); // the server's hash of the file is in its listing
        QTest::newRow("synchronised content") << QByteArray("viejo") << true;
        QTest::newRow("unpushed edit") << QByteArray("mi edición") << true;
        // Nothing tells the push that the server has another version but the
        // event waited on: the edit is not sent over it.
        QTest::newRow("unpushed edit, server hash unknown") << QByteArray("mi edición") << false;
    }
    void failingDownloadChangesNothingThenIsPassedOver() {
        QFETCH(QByteArray, local);
        QFETCH(bool, listed);
        Rig r;
        r.write("doc.txt", local);
        r.record({{"doc.txt", "u1", Sha256::of("viejo"), 5}});
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "doc.txt", "u1", "nuevo"),
                                  r.cloud.serverFile(2, "otro.txt", "u2", "otro")};
        if (listed)
            r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("doc.txt", "u1", "nuevo")};
        r.cloud.failingDownloads.insert("u1");
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.engine->running());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        for (int attempt = 1; attempt < kMaxEventAttempts; ++attempt) {
            QCOMPARE(r.read("doc.txt"), local);
            QCOMPARE(r.files(), QStringList{"doc.txt"}); // no copy, no temporary
            QCOMPARE(r.entry("doc.txt")->hash, Sha256::of("viejo"));
            QCOMPARE(r.engine->manifest().cursor, 0);
            QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
            QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
            // Every other attempt by a new engine, as a run per cycle makes
            // them: the attempts are counted across runs.
            if (attempt % 2) {
                AWAIT_DONE(r.engine->syncNow());
            } else {
                AWAIT_DONE(r.engine->stop());
                r.make();
                AWAIT_DONE(r.engine->start());
            }
        }
        QCOMPARE(r.engine->manifest().cursor, 2);
        QCOMPARE(r.read("otro.txt"), QByteArray("otro"));
        QCOMPARE(r.read("doc.txt"), local);
        QVERIFY2(r.state.message().contains("doc.txt"), qPrintable(r.state.message()));
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // A record is used only by the account it names. Another account's is
    // refused before anything is touched; one that names no account (written
    // before records named one) is started afresh: the folder is merged,
    // what it recorded is never taken for deleted on either side.
    void recordOfAnotherAccountIsNeverUsed_data() {
        QTest::addColumn<qint64>("recordedUser"); // 0: a record naming no account
        QTest::addColumn<bool>("serverOfRecordIsOther");
        QTest::addColumn<bool>("refused");
        QTest::newRow("another user of this server") << qint64(7) << false << true;
        QTest::newRow("this user id on another server") << qint64(3) << true << true;
        QTest::newRow("a record naming no account") << qint64(0) << false << false;
        QTest::newRow("this account's record") << qint64(3) << false << false;
    }
    void recordOfAnotherAccountIsNeverUsed() {
        QFETCH(qint64, recordedUser);
        QFETCH(bool, serverOfRecordIsOther);
        QFETCH(bool, refused);
        Rig r;
        const SyncAccount mine{r.cloud.server.url(), 3};
        {
            Manifest m(r.manifestPath());
            m.root = r.root();
            m.cursor = 4;
            m.files.insert("de otro.txt", ManifestEntry{"u1", Sha256::of("x"), 1});
            if (recordedUser)
                m.account = SyncAccount{serverOfRecordIsOther ? QStringLiteral("http://otro.test")
                                                              : mine.server,
                                        recordedUser};
            m.saveSync();
        }
        const QByteArray recordBefore = test::readTestFile(r.manifestPath());
        r.write("mío.txt", "hola");
        // The feed reaches the recorded cursor: the server did not go back.
        r.cloud.feed << bj::array{r.cloud.serverFile(4, "de otro.txt", "u1", "x")};
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("de otro.txt", "u1", "x")};
        r.engine->setAccount(mine);
        AWAIT_DONE(r.engine->start());
        const bool own = recordedUser == 3 && !serverOfRecordIsOther;
        // Never deleted on the server, whatever the record said.
        QCOMPARE(r.cloud.requestsTo("DELETE", "/").size(), own ? 1 : 0);
        if (refused) {
            QCOMPARE(r.state.status(), SyncStatus::error);
            QVERIFY2(r.state.message().contains("otra cuenta"), qPrintable(r.state.message()));
            QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
            QCOMPARE(test::readTestFile(r.manifestPath()), recordBefore);
        } else {
            QCOMPARE(r.state.status(), SyncStatus::synced);
            QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
            QCOMPARE(r.engine->manifest().account, std::optional<SyncAccount>(mine));
            QVERIFY(r.entry("mío.txt"));
            // Adopted: the server's file comes down instead of being deleted.
            if (!own) QCOMPARE(r.read("de otro.txt"), QByteArray("x"));
        }
        QCOMPARE(r.read("mío.txt"), QByteArray("hola"));
        AWAIT_DONE(r.engine->stop());
    }

    // A deletion for a file this device has but never recorded (a run stopped
    // before it recorded its download): the server's bytes go, others stay.
    // While the feed is read from its start (a first sync, a folder adopted)
    // nothing here is this device's copy of the server's: everything stays.
    void serverDeletionOfAnUnrecordedCopy_data() {
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("a run under way") << qint64(1) << QStringList{"distinto.txt"};
        QTest::newRow("from the feed's start")
            << qint64(0) << QStringList{"distinto.txt", "igual.txt"};
    }
    void serverDeletionOfAnUnrecordedCopy() {
        QFETCH(qint64, cursor);
        QFETCH(QStringList, left);
        Rig r;
        r.write("igual.txt", "del servidor");
        r.write("distinto.txt", "mío");
        if (cursor > 0) r.record({}, {}, cursor);
        using F = FakeCloud;
        r.cloud.feed << bj::array{F::fileEvent(2, "file_deleted", "igual.txt", "u1",
                                               Sha256::of("del servidor"), std::nullopt),
                                  F::fileEvent(3, "file_deleted", "distinto.txt", "u2",
                                               Sha256::of("suyo"), std::nullopt)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.files(), left);
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // An event older than what was recorded (the feed replayed after a full
    // reconciliation fetched a later version) does not bring back a file
    // deleted here while the server still has the recorded bytes.
    void staleEventDoesNotUndoALocalDeletion() {
        Rig r;
        QDir().mkpath(r.root());
        r.record({{"a.txt", "u1", Sha256::of("v8"), 2}, {"b.txt", "u2", Sha256::of("b"), 1}}, {},
                 5);
        r.write("b.txt", "b");
        r.cloud.blobs.insert("u1", "v8");
        r.cloud.feed << bj::array{
            FakeCloud::fileEvent(6, "file_updated", "a.txt", "u1", Sha256::of("v6"), std::nullopt)};
        AWAIT_DONE(r.engine->start());
        QVERIFY(!r.exists("a.txt"));
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/u1").size(), 1);
        AWAIT_DONE(r.engine->stop());
    }

    // A file deleted here that the server changed since: its new version comes
    // back instead of being deleted.
    void deletionHereOfAFileChangedOnTheServerRestoresIt() {
        Rig r;
        QDir().mkpath(r.root());
        r.record({{"a.txt", "u1", Sha256::of("viejo"), 5}});
        r.cloud.blobs.insert("u1", "nuevo");
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.txt", "u1", "nuevo")};
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QCOMPARE(r.read("a.txt"), QByteArray("nuevo"));
        AWAIT_DONE(r.engine->stop());
    }

    // A file the server no longer has (404) is not waited for: its event is
    // passed over at once.
    void downloadOfAFileGoneFromTheServerIsPassedOver() {
        Rig r;
        r.cloud.feed << bj::array{
            FakeCloud::fileEvent(1, "file_created", "ido.txt", "u1", Sha256::of("x"), std::nullopt),
            r.cloud.serverFile(2, "otro.txt", "u2", "otro")};
        r.cloud.goneDownloads.insert("u1");
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.engine->manifest().cursor, 2);
        QCOMPARE(r.files(), QStringList{"otro.txt"});
        AWAIT_DONE(r.engine->stop());
    }

    // A conflict's copy never replaces an earlier one: "… (conflicted copy 2)…"
    // and on; a copy that already holds the local bytes is not made twice.
    void repeatedConflictsKeepEveryCopy() {
        Rig r;
        r.write("Informe.docx", "segunda edición");
        r.write("Informe (conflicted copy).docx", "primera edición");
        r.record({{"Informe.docx", "u1", Sha256::of("base"), 4}});
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "Informe.docx", "u1", "suya")};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.read("Informe.docx"), QByteArray("suya"));
        QCOMPARE(r.read("Informe (conflicted copy).docx"), QByteArray("primera edición"));
        QCOMPARE(r.read("Informe (conflicted copy 2).docx"), QByteArray("segunda edición"));

        // The push's conflict: the same numbering.
        r.write("Informe.docx", "tercera edición");
        r.cloud.blobs.insert("u1", "otra suya");
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("Informe.docx", "u1", "otra suya")};
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.read("Informe.docx"), QByteArray("otra suya"));
        QCOMPARE(r.read("Informe (conflicted copy 3).docx"), QByteArray("tercera edición"));
        QCOMPARE(r.read("Informe (conflicted copy 2).docx"), QByteArray("segunda edición"));
        AWAIT_DONE(r.engine->stop());
    }

    // The push's conflict whose download fails records nothing as synchronised:
    // the same conflict is found and resolved once the server answers.
    void pushConflictWithAFailingDownloadChangesNothing() {
        Rig r;
        r.write("a.txt", "mía");
        r.record({{"a.txt", "u1", Sha256::of("base"), 4}});
        r.cloud.blobs.insert("u1", "suya");
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.txt", "u1", "suya")};
        r.cloud.failingDownloads.insert("u1");
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.read("a.txt"), QByteArray("mía"));
        QCOMPARE(r.entry("a.txt")->hash, Sha256::of("base"));
        QCOMPARE(r.files(), QStringList{"a.txt"});
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        r.cloud.failingDownloads.clear();
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.read("a.txt"), QByteArray("suya"));
        QCOMPARE(r.read("a (conflicted copy).txt"), QByteArray("mía"));
        AWAIT_DONE(r.engine->stop());
    }

    // ---- folder events --------------------------------------------------------

    void folderEvents() {
        Rig r;
        using F = FakeCloud;
        r.cloud.tree =
            bj::array{F::folder(1, "Ventas", std::nullopt), F::folder(2, "Q1", 1),
                      F::folder(3, "Vacía", std::nullopt), F::folder(4, "Llena", std::nullopt),
                      F::folder(5, "Ocupado", std::nullopt)};
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "a.txt", "ua", "A", 2),
                                  r.cloud.serverFile(2, "b.txt", "ub", "B", 4)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.read("Ventas/Q1/a.txt"), QByteArray("A"));

        r.write("Destino/quieto.txt", "q");
        r.cloud.feed << bj::array{
            F::folderEvent(3, "folder_renamed", 1, "Comercial", std::nullopt), // moves the tree
            F::folderEvent(4, "folder_deleted", 3, "Vacía", std::nullopt),
            F::folderEvent(5, "folder_deleted", 4, "Llena", std::nullopt),
            F::folderEvent(6, "folder_renamed", 5, "Destino",
                           std::nullopt), // a directory is in the way
            F::folderEvent(7, "folder_created", 9, "Nueva", 1)};
        // The server's tree after those events.
        r.cloud.tree = bj::array{F::folder(1, "Comercial", std::nullopt), F::folder(2, "Q1", 1),
                                 F::folder(5, "Destino", std::nullopt), F::folder(9, "Nueva", 1)};
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.read("Comercial/Q1/a.txt"), QByteArray("A"));
        QVERIFY(!r.exists("Ventas"));
        QVERIFY(!r.exists("Vacía"));
        QVERIFY(!r.exists("Llena"));
        QVERIFY(QFileInfo(r.path("Ocupado")).isDir()); // disk unchanged
        QVERIFY(QFileInfo(r.path("Comercial/Nueva")).isDir());
        // The entries below the renamed folder followed it: nothing was deleted
        // on the server, and the file is known at its new place.
        QVERIFY(r.cloud.requestsTo("DELETE", "/sync/files/ua").isEmpty());
        QCOMPARE(r.entry("Comercial/Q1/a.txt")->uuid, std::optional<QString>("ua"));
        QVERIFY(!r.entry("Ventas/Q1/a.txt"));
        QCOMPARE(r.engine->folders().idOf("Comercial/Q1"), 2);
        QCOMPARE(r.engine->folders().pathOf(5), QStringLiteral("Destino"));
        AWAIT_DONE(r.engine->stop());
    }

    void serverRenameOfAFileMovesTheLocalCopy() {
        Rig r;
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "viejo.txt", "u1", "contenido")};
        AWAIT_DONE(r.engine->start());
        r.cloud.feed << bj::array{FakeCloud::fileEvent(2, "file_renamed", "nuevo.txt", "u1",
                                                       Sha256::of("contenido"), std::nullopt)};
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.files(), QStringList{"nuevo.txt"});
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        QCOMPARE(r.cloud.requestsTo("GET", "/sync/download/").size(),
                 1); // moved, not fetched again
        AWAIT_DONE(r.engine->stop());
    }

    // ---- names that are one place under Windows' rules --------------------------

    // Two server items whose names differ only in case are one file or folder
    // on Windows: one keeps the place (the one recorded here, else the one
    // the server made first), the other is passed over with a message naming
    // both, and nothing is overwritten, deleted or renamed anywhere. Once the
    // place is free the other one comes down.
    void windowsNamesOnePlace_data() {
        using F = FakeCloud;
        QTest::addColumn<NamesCase>("c");
        const auto informe = [](Rig& r) {
            r.cloud.feed << bj::array{r.cloud.serverFile(1, "Informe.docx", "u1", "uno"),
                                      r.cloud.serverFile(2, "informe.docx", "u2", "dos")};
        };
        const auto keptFirst = [](Rig& r) {
            QCOMPARE(r.files(), QStringList{"Informe.docx"});
            QCOMPARE(r.read("Informe.docx"), QByteArray("uno"));
            QVERIFY(!r.entry("informe.docx"));
            QVERIFY(logText().contains("Archivo «informe.docx»: su lugar es el de «Informe.docx»"));
        };

        QTest::newRow("two files: the first of the feed keeps the place")
            << NamesCase{informe, nullptr, keptFirst};
        QTest::newRow("and keeps it on the next cycles")
            << NamesCase{informe,
                         [](Rig& r) {
                             r.cloud.feed
                                 << bj::array{F::fileEvent(3, "file_updated", "informe.docx", "u2",
                                                           Sha256::of("dos"), std::nullopt)};
                         },
                         keptFirst};
        QTest::newRow("a file recorded here keeps the place against a new server file")
            << NamesCase{[](Rig& r) {
                             r.write("informe.docx", "local");
                             r.record({{"informe.docx", "u9", Sha256::of("local"), 5}});
                             r.cloud.feed << bj::array{
                                 r.cloud.serverFile(1, "Informe.docx", "u1", "servidor")};
                         },
                         nullptr,
                         [](Rig& r) {
                             QCOMPARE(r.files(), QStringList{"informe.docx"});
                             QCOMPARE(r.read("informe.docx"), QByteArray("local"));
                             QVERIFY(!r.entry("Informe.docx"));
                             QCOMPARE(r.entry("informe.docx")->uuid, std::optional<QString>("u9"));
                         }};
        QTest::newRow("the full listing keeps the earliest, whatever its order") << NamesCase{
            [](Rig& r) {
                r.engine->setHealPeriod(1h);
                r.cloud.blobs.insert("u1", "uno");
                r.cloud.blobs.insert("u2", "dos");
                r.cloud.fileRecords =
                    bj::array{F::fileRecord("informe.docx", "u2", "dos", std::nullopt, 20),
                              F::fileRecord("Informe.docx", "u1", "uno", std::nullopt, 10)};
            },
            [](Rig& r) {
                // The feed then tells them in the other order.
                r.cloud.feed << bj::array{F::fileEvent(1, "file_created", "informe.docx", "u2",
                                                       Sha256::of("dos"), std::nullopt),
                                          F::fileEvent(2, "file_created", "Informe.docx", "u1",
                                                       Sha256::of("uno"), std::nullopt)};
            },
            keptFirst};
        QTest::newRow("two folders: the lowest id keeps the place, the other its subtree")
            << NamesCase{[](Rig& r) {
                             r.cloud.tree = bj::array{F::folder(7, "VENTAS", std::nullopt),
                                                      F::folder(8, "Sub", 7),
                                                      F::folder(3, "Ventas", std::nullopt)};
                             r.cloud.feed
                                 << bj::array{r.cloud.serverFile(1, "a.txt", "ua", "A", 3),
                                              r.cloud.serverFile(2, "b.txt", "ub", "B", 7),
                                              r.cloud.serverFile(3, "c.txt", "uc", "C", 8)};
                         },
                         nullptr,
                         [](Rig& r) {
                             QCOMPARE(r.files(), QStringList{"Ventas/a.txt"});
                             QVERIFY(!r.exists("VENTAS") && !r.exists("Ventas/Sub"));
                             QCOMPARE(r.engine->folders().keys(), QList<QString>{"Ventas"});
                             QVERIFY(logText().contains(
                                 "Carpeta «VENTAS» (id 7): su lugar es el de «Ventas»"));
                         }};
        QTest::newRow("a file and a folder: the folder keeps the place")
            << NamesCase{[](Rig& r) {
                             r.cloud.tree = bj::array{F::folder(3, "Informe", std::nullopt)};
                             r.cloud.feed << bj::array{r.cloud.serverFile(1, "informe", "u1", "x")};
                         },
                         nullptr,
                         [](Rig& r) {
                             QVERIFY(QFileInfo(r.path("Informe")).isDir());
                             QVERIFY(r.files().isEmpty());
                             QVERIFY(!r.entry("informe"));
                         }};
        QTest::newRow("a file recorded here keeps the place against a new folder")
            << NamesCase{[](Rig& r) {
                             r.write("informe", "local");
                             r.record({{"informe", "u1", Sha256::of("local"), 5}});
                             r.cloud.tree = bj::array{F::folder(3, "Informe", std::nullopt)};
                             r.cloud.feed
                                 << bj::array{r.cloud.serverFile(1, "x.txt", "ux", "x", 3)};
                         },
                         nullptr,
                         [](Rig& r) {
                             QCOMPARE(r.files(), QStringList{"informe"});
                             QCOMPARE(r.read("informe"), QByteArray("local"));
                             QVERIFY(r.engine->folders().isEmpty());
                         }};
        QTest::newRow("a server rename onto a taken place leaves the file where it was")
            << NamesCase{[](Rig& r) {
                             r.cloud.feed
                                 << bj::array{r.cloud.serverFile(1, "Informe.docx", "u1", "uno"),
                                              r.cloud.serverFile(2, "otro.docx", "u2", "dos")};
                         },
                         [](Rig& r) {
                             r.cloud.feed
                                 << bj::array{F::fileEvent(3, "file_renamed", "INFORME.DOCX", "u2",
                                                           Sha256::of("dos"), std::nullopt)};
                         },
                         [](Rig& r) {
                             QCOMPARE(r.files(), (QStringList{"Informe.docx", "otro.docx"}));
                             QCOMPARE(r.read("Informe.docx"), QByteArray("uno"));
                             QCOMPARE(r.entry("otro.docx")->uuid, std::optional<QString>("u2"));
                             QVERIFY(logText().contains("Archivo «INFORME.DOCX»"));
                         }};
        QTest::newRow("a server rename by case only moves the file, fetched once") << NamesCase{
            [](Rig& r) {
                r.cloud.feed << bj::array{r.cloud.serverFile(1, "informe.docx", "u1", "uno")};
            },
            [](Rig& r) {
                r.cloud.feed << bj::array{F::fileEvent(2, "file_renamed", "Informe.docx", "u1",
                                                       Sha256::of("uno"), std::nullopt)};
            },
            [](Rig& r) {
                QCOMPARE(r.files(), QStringList{"Informe.docx"});
                QCOMPARE(r.entry("Informe.docx")->uuid, std::optional<QString>("u1"));
                QVERIFY(!r.entry("informe.docx"));
                QCOMPARE(r.cloud.requestsTo("GET", "/sync/download/").size(), 1);
            }};
        QTest::newRow("a server move into a folder onto a taken place") << NamesCase{
            [](Rig& r) {
                r.cloud.tree = bj::array{F::folder(3, "D", std::nullopt)};
                r.cloud.feed << bj::array{r.cloud.serverFile(1, "Plan.txt", "u1", "uno", 3),
                                          r.cloud.serverFile(2, "plan.txt", "u2", "dos")};
            },
            [](Rig& r) {
                r.cloud.feed << bj::array{
                    F::fileEvent(3, "file_moved", "plan.txt", "u2", Sha256::of("dos"), 3)};
            },
            [](Rig& r) {
                QCOMPARE(r.files(), (QStringList{"D/Plan.txt", "plan.txt"}));
                QCOMPARE(r.read("D/Plan.txt"), QByteArray("uno"));
                QVERIFY(logText().contains("Archivo «D/plan.txt»: su lugar es el "
                                           "de «D/Plan.txt»"));
            }};
        QTest::newRow("the kept file deleted on the server: the other comes down")
            << NamesCase{informe,
                         [](Rig& r) {
                             r.cloud.feed
                                 << bj::array{F::fileEvent(3, "file_deleted", "Informe.docx", "u1",
                                                           Sha256::of("uno"), std::nullopt)};
                         },
                         [](Rig& r) {
                             QCOMPARE(r.files(), QStringList{"informe.docx"});
                             QCOMPARE(r.read("informe.docx"), QByteArray("dos"));
                             QCOMPARE(r.entry("informe.docx")->uuid, std::optional<QString>("u2"));
                         }};
        QTest::newRow("the kept file renamed on the server: the other comes down") << NamesCase{
            informe,
            [](Rig& r) {
                r.cloud.feed << bj::array{F::fileEvent(3, "file_renamed", "Informe viejo.docx",
                                                       "u1", Sha256::of("uno"), std::nullopt)};
            },
            [](Rig& r) {
                QCOMPARE(r.files(), (QStringList{"Informe viejo.docx", "informe.docx"}));
                QCOMPARE(r.read("Informe viejo.docx"), QByteArray("uno"));
                QCOMPARE(r.read("informe.docx"), QByteArray("dos"));
            }};
        QTest::newRow("the passed-over file deleted on the server: the kept one stays")
            << NamesCase{informe,
                         [](Rig& r) {
                             r.cloud.feed
                                 << bj::array{F::fileEvent(3, "file_deleted", "informe.docx", "u2",
                                                           Sha256::of("dos"), std::nullopt)};
                         },
                         keptFirst};
        QTest::newRow("the kept folder deleted on the server: the other comes down")
            << NamesCase{[](Rig& r) {
                             r.cloud.tree = bj::array{F::folder(3, "Ventas", std::nullopt),
                                                      F::folder(7, "VENTAS", std::nullopt)};
                             r.cloud.feed
                                 << bj::array{r.cloud.serverFile(1, "a.txt", "ua", "A", 3),
                                              r.cloud.serverFile(2, "b.txt", "ub", "B", 7)};
                         },
                         [](Rig& r) {
                             r.cloud.tree = bj::array{F::folder(7, "VENTAS", std::nullopt)};
                             r.cloud.feed << bj::array{
                                 F::fileEvent(3, "file_deleted", "a.txt", "ua", Sha256::of("A"), 3),
                                 F::folderEvent(4, "folder_deleted", 3, "Ventas", std::nullopt)};
                         },
                         [](Rig& r) {
                             QCOMPARE(r.files(), QStringList{"VENTAS/b.txt"});
                             QCOMPARE(r.engine->folders().keys(), QList<QString>{"VENTAS"});
                         }};
        QTest::newRow("names Windows refuses: files, and folders with their subtree") << NamesCase{
            [](Rig& r) {
                r.cloud.tree = bj::array{F::folder(3, "CON", std::nullopt), F::folder(4, "Sub", 3),
                                         F::folder(5, "bien", std::nullopt)};
                r.cloud.feed << bj::array{r.cloud.serverFile(1, "x.txt", "u1", "x", 4),
                                          r.cloud.serverFile(2, "aux.txt", "u2", "y"),
                                          r.cloud.serverFile(3, "¿qué?.txt", "u3", "z", 5),
                                          r.cloud.serverFile(4, "bien.txt", "u4", "w", 5)};
            },
            nullptr,
            [](Rig& r) {
                QCOMPARE(r.files(), QStringList{"bien/bien.txt"});
                QCOMPARE(r.engine->folders().keys(), QList<QString>{"bien"});
                const QString log = logText();
                QVERIFY(log.contains("Carpeta «CON» (id 3): nombre reservado"));
                QVERIFY(log.contains("Archivo «aux.txt»: nombre reservado"));
                QVERIFY(log.contains("Archivo «¿qué?.txt»: lleva un carácter"));
            }};
    }
    void windowsNamesOnePlace() {
        QFETCH(NamesCase, c);
        QFile::remove(AppLog::path());
        Rig r;
        r.engine->setNameRule(NameRule::Windows);
        c.before(r);
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        if (c.later) {
            c.later(r);
            AWAIT_DONE(r.engine->syncNow());
            QCOMPARE(r.state.status(), SyncStatus::synced);
        }
        c.check(r);
        // Nothing deleted, renamed or sent on the server.
        for (const RecordedRequest& q : r.cloud.server.requests())
            QVERIFY2(q.method == "GET" || q.path.endsWith("/sync/devices"),
                     qPrintable(q.method + ' ' + q.path));
        AWAIT_DONE(r.engine->stop());
    }

    // The start asks the root's file system whether it ignores case (a FAT
    // drive, a share): then two server names differing only in case are one
    // place, as under Windows' rules: one keeps it, the other waits on the
    // server, and nothing is trashed there or lost.
    void caseProbeOfTheRootPicksTheNameRule_data() {
        QTest::addColumn<bool>("ignoresCase");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("ignores case") << true << QStringList{"Docs/a.txt", "Report.txt"};
        QTest::newRow("tells case apart")
            << false << QStringList{"Docs/a.txt", "Report.txt", "docs/b.txt", "report.txt"};
    }
    void caseProbeOfTheRootPicksTheNameRule() {
        QFETCH(bool, ignoresCase);
        QFETCH(QStringList, files);
        Rig r;
        QStringList probed;
        r.engine->setCaseProbe([&](const QString& dir) -> std::optional<bool> {
            probed << dir;
            return ignoresCase;
        });
        using F = FakeCloud;
        r.cloud.tree =
            bj::array{F::folder(1, "Docs", std::nullopt), F::folder(2, "docs", std::nullopt)};
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "Report.txt", "u1", "uno"),
                                  r.cloud.serverFile(2, "report.txt", "u2", "dos"),
                                  r.cloud.serverFile(3, "a.txt", "u3", "A", 1),
                                  r.cloud.serverFile(4, "b.txt", "u4", "B", 2)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(probed, QStringList{r.root()});
        QCOMPARE(r.engine->nameRule(), ignoresCase ? NameRule::Windows : NameRule::Posix);
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.files(), files);
        QCOMPARE(r.read("Report.txt"), QByteArray("uno"));
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.files(), files);
        // Nothing deleted, renamed or sent on the server.
        for (const RecordedRequest& q : r.cloud.server.requests())
            QVERIFY2(q.method == "GET" || q.path.endsWith("/sync/devices"),
                     qPrintable(q.method + ' ' + q.path));
        AWAIT_DONE(r.engine->stop());
    }

    // ---- push -----------------------------------------------------------------

    void newFilesAndFoldersAreCreatedParentsFirst() {
        Rig r;
        r.write("raiz.txt", "r");
        r.write("A/B/hondo.txt", "h");
        r.write("A/B/.DS_Store", "x");
        r.write("A/~$Informe.docx", "x");
        r.write("A/copia.tmp", "x");
        r.write("A/.~lock.Informe.odt#", "x");
        QDir().mkpath(r.path("Vacía"));
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        const auto creates = r.cloud.requestsTo("POST", "/api/v1/folders");
        QStringList created;
        for (const auto& c : creates)
            created << QString::fromUtf8(c.body);
        const QString aBody = QStringLiteral("{\"name\":\"A\",\"parent_id\":null}");
        QVERIFY(created.contains(aBody));
        QVERIFY(created.contains(QStringLiteral("{\"name\":\"Vacía\",\"parent_id\":null}")));
        const qint64 aId = r.engine->folders().idOf("A").value();
        const qint64 bId = r.engine->folders().idOf("A/B").value();
        QVERIFY(created.indexOf(QStringLiteral("{\"name\":\"B\",\"parent_id\":%1}").arg(aId)) >
                created.indexOf(aBody));
        // Two uploads: nothing named as skipped went up.
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 2);
        for (int i = 0; i < 2; ++i) {
            const auto body = initiateBody(r.cloud, i);
            QVERIFY(!body.contains("file_uuid"));
            if (body.at("name") == "hondo.txt")
                QCOMPARE(body.at("folder_id").as_int64(), bId);
            else
                QVERIFY(!body.contains("folder_id"));
        }
        QVERIFY(r.entry("raiz.txt")->uuid->startsWith("srv-"));
        QVERIFY(!r.entry("A/B/.DS_Store"));
        AWAIT_DONE(r.engine->stop());
    }

    void conflictRule_data() {
        QTest::addColumn<bool>("hasEntry");
        QTest::addColumn<QString>("entryUuid");  // empty: none recorded
        QTest::addColumn<QString>("serverHash"); // in /files, or empty for none
        QTest::addColumn<QString>("outcome");    // "new", "version", "conflict"
        QTest::newRow("no entry") << false << QString() << QString() << "new";
        QTest::newRow("entry without uuid") << true << QString() << QString() << "new";
        QTest::newRow("server hash unknown") << true << "u1" << QString() << "version";
        QTest::newRow("server unchanged") << true << "u1" << Sha256::of("base") << "version";
        QTest::newRow("both changed") << true << "u1" << Sha256::of("theirs") << "conflict";
        QTest::newRow("both changed alike") << true << "u1" << Sha256::of("mine") << "conflict";
    }
    void conflictRule() {
        QFETCH(bool, hasEntry);
        QFETCH(QString, entryUuid);
        QFETCH(QString, serverHash);
        QFETCH(QString, outcome);
        Rig r;
        r.write("Ventas/Informe.docx", "mine");
        r.cloud.tree = bj::array{FakeCloud::folder(7, "Ventas", std::nullopt)};
        if (hasEntry)
            r.record({{"Ventas/Informe.docx",
                       entryUuid.isEmpty() ? std::nullopt : std::optional<QString>(entryUuid),
                       Sha256::of("base"), 4}});
        if (!serverHash.isEmpty())
            r.cloud.fileRecords =
                bj::array{bj::object{{"uuid", "u1"}, {"hash_sha256", json::toJson(serverHash)}}};
        r.cloud.blobs.insert("u1", serverHash == Sha256::of("mine") ? "mine" : "theirs");
        AWAIT_DONE(r.engine->start());
        const auto inits = r.cloud.requestsTo("POST", "/upload/initiate");
        if (outcome == "conflict") {
            QCOMPARE(r.read("Ventas/Informe (conflicted copy).docx"), QByteArray("mine"));
            QCOMPARE(r.entry("Ventas/Informe.docx")->hash.value_or("none"), serverHash);
            QVERIFY(inits.isEmpty());
            QCOMPARE(r.state.status(), SyncStatus::synced);
            // The next push finds the copy and uploads it as a new file in the same folder.
            AWAIT_DONE(r.engine->syncNow());
            const auto later = r.cloud.requestsTo("POST", "/upload/initiate");
            QCOMPARE(later.size(), 1);
            QCOMPARE(json::asObject(later[0].json()).at("name").as_string(),
                     "Informe (conflicted copy).docx");
            QCOMPARE(json::asObject(later[0].json()).at("folder_id").as_int64(), 7);
            QVERIFY(!json::asObject(later[0].json()).contains("file_uuid"));
            QCOMPARE(r.read("Ventas/Informe.docx"), r.cloud.blobs.value("u1"));
        } else {
            QCOMPARE(inits.size(), 1);
            const auto body = json::asObject(inits[0].json());
            QCOMPARE(body.contains("file_uuid"), outcome == "version");
            QCOMPARE(body.at("folder_id").as_int64(), 7);
            // A version names the one it was made from: the one recorded here.
            if (outcome == "version")
                QCOMPARE(json::toQString(body.at("base_sha256").as_string()), Sha256::of("base"));
            else
                QVERIFY(!body.contains("base_sha256"));
            QVERIFY(!r.exists("Ventas/Informe (conflicted copy).docx"));
            QCOMPARE(r.entry("Ventas/Informe.docx")->hash,
                     std::optional<QString>(Sha256::of("mine")));
        }
        AWAIT_DONE(r.engine->stop());
    }

    // Two devices send a new version of one file at once: both read the
    // server's listing before either landed, so neither push sees a
    // conflict. The server refuses the one that comes second (its base was
    // replaced meanwhile), at initiate or at the completion; that device
    // keeps its content as a conflicted copy beside the server's version,
    // the rest of the push goes on, and nothing is lost when the server's
    // version cannot come down at once.
    void aVersionRefusedOverAReplacedBaseIsAConflict_data() {
        QTest::addColumn<QByteArray>("refusedAt"); // "/initiate" or "/complete"
        QTest::addColumn<qint64>("size");          // of the content here
        QTest::addColumn<bool>("downloadFails");
        const qint64 large = SyncEngine::kChunkSize + 1;
        QTest::newRow("refused when completed") << QByteArray("/complete") << qint64(3) << false;
        QTest::newRow("refused when initiated") << QByteArray("/initiate") << qint64(3) << false;
        QTest::newRow("refused when completed, sent in chunks")
            << QByteArray("/complete") << large << false;
        QTest::newRow("refused, the server's version cannot come down yet")
            << QByteArray("/complete") << qint64(3) << true;
    }
    void aVersionRefusedOverAReplacedBaseIsAConflict() {
        QFETCH(QByteArray, refusedAt);
        QFETCH(qint64, size);
        QFETCH(bool, downloadFails);
        Rig r;
        QByteArray mine(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            mine[i] = char('a' + i % 23);
        r.record({{"doc.txt", QStringLiteral("u1"), Sha256::of("base"), 4}});
        r.write("doc.txt", mine);
        r.write("otro.txt", "otro");
        // The listing this push reads: the version this device recorded.
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("doc.txt", "u1", "base")};
        // The other device's version, which lands right after.
        r.cloud.blobs.insert("u1", "suya");
        if (downloadFails) r.cloud.failingDownloads.insert("u1");
        // The server, once the other version landed: this device's version is refused.
        auto ours = std::make_shared<QByteArray>();
        r.cloud.intercept = [&r, refusedAt,
                             ours](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            const bool version = q.path.endsWith("/initiate") && q.body.contains("\"file_uuid\"");
            if (version) *ours = "/up-" + QByteArray::number(r.cloud.uploads) + "/complete";
            if (refusedAt == "/initiate" ? !version : ours->isEmpty() || !q.path.endsWith(*ours))
                return std::nullopt;
            r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("doc.txt", "u1", "suya")};
            return ScriptedResponse::json(
                409, bj::object{{"message", "El archivo cambió en el servidor desde la versión en "
                                            "la que se basa esta subida"},
                                {"file_uuid", "u1"},
                                {"current_sha256", json::toJson(Sha256::of("suya"))}});
        };
        AWAIT_DONE(r.engine->start());
        r.cloud.intercept = nullptr;
        QVERIFY(!ours->isEmpty());
        bj::object sent;
        for (const RecordedRequest& q : r.cloud.requestsTo("POST", "/initiate"))
            if (q.body.contains("\"file_uuid\"")) sent = json::asObject(q.json());
        QCOMPARE(json::toQString(sent.at("file_uuid").as_string()), QStringLiteral("u1"));
        QCOMPARE(json::toQString(sent.at("base_sha256").as_string()), Sha256::of("base"));
        // The push went on with the other file.
        QVERIFY(r.entry("otro.txt") && r.entry("otro.txt")->uuid);
        QCOMPARE(r.state.status(), SyncStatus::synced);
        if (downloadFails) {
            // Nothing lost: the content stays here, unsent, and the run says so.
            QCOMPARE(r.read("doc.txt"), mine);
            QVERIFY(!r.exists("doc (conflicted copy).txt"));
            QVERIFY2(r.state.message().contains("doc.txt"), qPrintable(r.state.message()));
            r.cloud.failingDownloads.clear();
            AWAIT_DONE(r.engine->syncNow());
        } else {
            QVERIFY2(r.state.message().contains("Conflicto en"), qPrintable(r.state.message()));
        }
        QCOMPARE(r.read("doc.txt"), QByteArray("suya"));
        QCOMPARE(r.read("doc (conflicted copy).txt"), mine);
        QCOMPARE(r.entry("doc.txt")->uuid, std::optional<QString>("u1"));
        QCOMPARE(r.entry("doc.txt")->hash, std::optional<QString>(Sha256::of("suya")));

        // The copy goes up as a file of its own; the server's version stays.
        const qsizetype before = r.cloud.requestsTo("POST", "/initiate").size();
        AWAIT_DONE(r.engine->syncNow());
        const auto inits = r.cloud.requestsTo("POST", "/initiate");
        QCOMPARE(inits.size(), before + 1);
        const bj::object copy = json::asObject(inits.last().json());
        QCOMPARE(json::toQString(copy.at("name").as_string()),
                 QStringLiteral("doc (conflicted copy).txt"));
        QVERIFY(!copy.contains("file_uuid"));
        AWAIT_DONE(r.engine->stop());
    }

    // The push decides from every page of the server's listing: 250 files,
    // pages of 100, and the files changed on the server at its end.
    void decisionsPastTheFirstPageOfTheListing_data() {
        QTest::addColumn<QString>("change"); // "edit", "delete" or "new" (item here)
        QTest::addColumn<int>("failingPage");
        for (const char* change : {"edit", "delete", "new"}) {
            QTest::newRow(change) << QString(change) << 0;
            QTest::newRow(qPrintable(QStringLiteral("%1, last page unreadable").arg(change)))
                << QString(change) << 3;
        }
    }
    void decisionsPastTheFirstPageOfTheListing() {
        QFETCH(QString, change);
        QFETCH(int, failingPage);
        Rig r;
        r.cloud.filesPageCap = 100;
        r.cloud.failFilesPage = failingPage;
        QList<Rig::Row> rows;
        for (int i = 0; i < 250; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 3, 10, QChar('0'));
            const QByteArray content = name.toUtf8();
            const QString uuid = QStringLiteral("u%1").arg(i);
            r.write(name, content);
            rows.append({name, uuid, Sha256::of(content), content.size()});
            r.cloud.fileRecords.push_back(FakeCloud::fileRecord(name, uuid, content));
        }
        // Edited on the server by another device since this one recorded it.
        r.cloud.blobs.insert("u-zz", "suya");
        r.cloud.fileRecords.push_back(FakeCloud::fileRecord("zz.txt", "u-zz", "suya"));
        if (change == "edit") {
            rows.append({"zz.txt", "u-zz", Sha256::of("base"), 4});
            r.write("zz.txt", "mía");
        } else if (change == "delete") {
            rows.append({"zz.txt", "u-zz", Sha256::of("base"), 4}); // and gone here
        } else {
            r.write("zz.txt", "mía"); // made here too, never synchronised
        }
        r.record(rows);
        AWAIT_DONE(r.engine->start());

        // Never sent over the server's version, nor deleted on its word.
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        if (failingPage) {
            // Not known: it waits, and the run says it failed.
            QCOMPARE(r.read("zz.txt"), change == "delete" ? QByteArray("<missing>") : "mía");
            QVERIFY(!r.exists("zz (conflicted copy).txt"));
            QCOMPARE(r.state.status(), SyncStatus::error);
            QVERIFY(r.state.message().contains("listado caído"));
        } else {
            QCOMPARE(r.read("zz.txt"), QByteArray("suya"));
            QCOMPARE(r.read("zz (conflicted copy).txt"),
                     change == "delete" ? QByteArray("<missing>") : QByteArray("mía"));
            QCOMPARE(r.entry("zz.txt")->uuid, std::optional<QString>("u-zz"));
            QCOMPARE(r.state.status(), SyncStatus::synced);
        }
        AWAIT_DONE(r.engine->stop());
    }

    // A file made here at a name the server holds (the same folder, the
    // same name) is never sent as a new version of the server's file:
    // equal content is adopted, other content is a conflict, and one whose
    // server version cannot come down stays here unsent.
    void aNewFileAtANameTheServerHolds_data() {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<bool>("downloadFails");
        QTest::addColumn<QString>("outcome"); // "adopt", "conflict", "unsent"
        QTest::newRow("same content") << QByteArray("mía") << false << "adopt";
        QTest::newRow("other content") << QByteArray("suya") << false << "conflict";
        QTest::newRow("other content, its download fails")
            << QByteArray("suya") << true << "unsent";
    }
    void aNewFileAtANameTheServerHolds() {
        QFETCH(QByteArray, server);
        QFETCH(bool, downloadFails);
        QFETCH(QString, outcome);
        Rig r;
        r.write("A/b.md", "mía");
        r.cloud.tree = bj::array{FakeCloud::folder(7, "A", std::nullopt)};
        r.cloud.blobs.insert("u1", server);
        // Its event is in the feed too, but the download fails: the pull
        // waits on it, and the push must not send over it meanwhile.
        r.cloud.feed << bj::array{
            FakeCloud::fileEvent(1, "file_created", "b.md", "u1", Sha256::of(server), 7)};
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("b.md", "u1", server, 7)};
        r.cloud.failingDownloads.insert("u1");
        if (!downloadFails) {
            // Only the listing knows it (a push of the watch, before any pull).
            r.cloud.feed.clear();
            r.cloud.failingDownloads.clear();
        }
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        if (outcome == "adopt") {
            QCOMPARE(r.files(), QStringList{"A/b.md"});
            QCOMPARE(r.entry("A/b.md")->uuid, std::optional<QString>("u1"));
        } else if (outcome == "conflict") {
            QCOMPARE(r.read("A/b.md"), QByteArray("suya"));
            QCOMPARE(r.read("A/b (conflicted copy).md"), QByteArray("mía"));
            QCOMPARE(r.entry("A/b.md")->uuid, std::optional<QString>("u1"));
            // The copy goes up as a file of its own next time.
            AWAIT_DONE(r.engine->syncNow());
            const auto inits = r.cloud.requestsTo("POST", "/upload/initiate");
            QCOMPARE(inits.size(), 1);
            QCOMPARE(json::asObject(inits[0].json()).at("name").as_string(),
                     "b (conflicted copy).md");
            QVERIFY(!json::asObject(inits[0].json()).contains("file_uuid"));
        } else {
            QCOMPARE(r.files(), QStringList{"A/b.md"});
            QCOMPARE(r.read("A/b.md"), QByteArray("mía"));
            QVERIFY(!r.entry("A/b.md") || !r.entry("A/b.md")->uuid);
            QVERIFY(r.state.message().contains("b.md"));
            // Still unsent on the next push, until the download works.
            AWAIT_DONE(r.engine->syncNow());
            QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
            r.cloud.failingDownloads.clear();
            AWAIT_DONE(r.engine->syncNow());
            QCOMPARE(r.read("A/b.md"), QByteArray("suya"));
            QCOMPARE(r.read("A/b (conflicted copy).md"), QByteArray("mía"));
        }
        AWAIT_DONE(r.engine->stop());
    }

    // A run's outcome is its own: a push that ended part way leaves the
    // status at error through the start of the watch, until a run succeeds;
    // a periodic cycle that fails says so too.
    void aFailedRunIsNeverReportedAsSynced_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("session revoked mid-push") << "revoked";
        QTest::newRow("server gone mid-push") << "gone";
    }
    void aFailedRunIsNeverReportedAsSynced() {
        QFETCH(QString, fault);
        Rig r;
        r.engine->setTimings(60ms, 400ms);
        for (int i = 0; i < 8; ++i)
            r.write(QStringLiteral("f%1.txt").arg(i), QByteArray::number(i));
        bool broken = true;
        int completed = 0;
        r.cloud.intercept = [&](const RecordedRequest& req) -> std::optional<ScriptedResponse> {
            if (broken && completed >= 2)
                return fault == "revoked" ? ScriptedResponse::json(
                                                401, bj::object{{"message", "Unauthenticated."}})
                                          : ScriptedResponse::dropped();
            if (req.path.endsWith("/complete")) ++completed;
            return std::nullopt;
        };
        QStringList statuses;
        connect(&r.state, &SyncState::changed, this, [&] { statuses << r.state.statusName(); });
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.engine->isWatching());
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY(!r.state.message().isEmpty());
        QVERIFY(completed < 8);
        QCOMPARE(statuses.last(), QStringLiteral("error"));
        if (fault == "revoked") QCOMPARE(r.state.message(), QStringLiteral("Unauthenticated."));

        // The next run that succeeds is "synced"; a cycle that fails is not.
        broken = false;
        r.watch->emitChange(r.path("f0.txt"), DirectoryWatch::Change::Modified);
        QTRY_COMPARE_WITH_TIMEOUT(r.state.status(), SyncStatus::synced, 5000);
        QCOMPARE(completed, 8);
        r.cloud.failChanges = true;
        QTRY_COMPARE_WITH_TIMEOUT(r.state.status(), SyncStatus::error, 5000);
        QCOMPARE(r.state.message(), QStringLiteral("feed down"));
        AWAIT_DONE(r.engine->stop());
    }

    void chunksOfLargeFiles_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<qint64>>("chunks");
        const qint64 M = 1 << 20;
        QTest::newRow("25 MiB") << 25 * M << QList<qint64>{10 * M, 10 * M, 5 * M};
        QTest::newRow("10 MiB") << 10 * M << QList<qint64>{10 * M};
        QTest::newRow("empty") << qint64(0) << QList<qint64>{};
    }
    void chunksOfLargeFiles() {
        QFETCH(qint64, size);
        QFETCH(QList<qint64>, chunks);
        Rig r;
        QByteArray content(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            content[i] = char(i * 7 % 251);
        r.write("grande.bin", content);
        AWAIT_DONE(r.engine->start());
        const auto sent = r.cloud.requestsTo("POST", "/chunk");
        QCOMPARE(sent.size(), chunks.size());
        QByteArray joined;
        for (int i = 0; i < sent.size(); ++i) {
            const auto parts = sent[i].multipart();
            QCOMPARE(parts[0].body, QByteArray::number(i));
            QCOMPARE(parts[1].body.size(), chunks[i]);
            joined += parts[1].body;
        }
        QCOMPARE(joined, content);
        QCOMPARE(r.cloud.requestsTo("POST", "/complete").size(), 1);
        QCOMPARE(r.entry("grande.bin")->hash, std::optional<QString>(Sha256::of(content)));
        QCOMPARE(r.entry("grande.bin")->size, size);
        AWAIT_DONE(r.engine->stop());
    }

    // A file written to while its chunks are read (here: rewritten in place
    // when its first chunk reaches the server) is not completed: what was
    // read may mix two versions. The next push sends it whole as it is then.
    // (The second chunk may already have been read, ahead, and be sent.)
    void aFileWrittenWhileItIsSentIsSentAgain_data() {
        QTest::addColumn<bool>("recorded");
        QTest::newRow("new file") << false;
        QTest::newRow("new version") << true;
    }
    void aFileWrittenWhileItIsSentIsSentAgain() {
        QFETCH(bool, recorded);
        Rig r;
        const qint64 size = SyncEngine::kChunkSize + 4096;
        const QByteArray first(size, 'a'), second(size, 'b');
        r.write("grande.bin", first);
        if (recorded) {
            r.record({{"grande.bin", "u1", Sha256::of("antes"), 5}});
            r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("grande.bin", "u1", "antes")};
        }
        bool rewrite = true;
        r.cloud.intercept = [&](const RecordedRequest& req) -> std::optional<ScriptedResponse> {
            if (rewrite && req.path.endsWith("/chunk")) {
                rewrite = false;
                r.write("grande.bin", second); // in place: the same file, the same size
                QFile f(r.path("grande.bin"));
                if (!f.open(QIODevice::ReadWrite) ||
                    !f.setFileTime(QDateTime::currentDateTime().addSecs(5),
                                   QFileDevice::FileModificationTime))
                    qFatal("cannot touch the file");
            }
            return std::nullopt;
        };
        AWAIT_DONE(r.engine->start());
        const qsizetype sentFirst = r.cloud.requestsTo("POST", "/chunk").size();
        QVERIFY(sentFirst == 1 || sentFirst == 2);
        QVERIFY(r.cloud.requestsTo("POST", "/complete").isEmpty());
        if (recorded)
            QCOMPARE(r.entry("grande.bin")->hash, Sha256::of("antes"));
        else // hashed as it is sent: never on record, or not as the server's
            QVERIFY(!r.entry("grande.bin") || !r.entry("grande.bin")->uuid);
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QVERIFY(r.state.message().contains("cambió mientras se enviaba"));

        AWAIT_DONE(r.engine->syncNow());
        const auto chunks = r.cloud.requestsTo("POST", "/chunk");
        QCOMPARE(chunks.size(), sentFirst + 2);
        QCOMPARE(chunks[sentFirst].multipart().value(1).body +
                     chunks[sentFirst + 1].multipart().value(1).body,
                 second);
        QCOMPARE(r.cloud.requestsTo("POST", "/complete").size(), 1);
        QCOMPARE(r.entry("grande.bin")->hash, Sha256::of(second));
        QVERIFY(r.entry("grande.bin")->uuid);
        AWAIT_DONE(r.engine->stop());
    }

    // A disk that fills up during a download ends the run with the system's
    // reason in words; nothing else changes: the old file stays as it was,
    // no partial download is left, and the feed waits at that file. Needs a
    // small file system of its own: a 1 MiB tmpfs, mounted when running as root.
    void aFullDiskEndsTheRunInWords() {
        QTemporaryDir disk;
        if (::geteuid() != 0) QSKIP("mounting a small file system needs root");
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", disk.path()}) != 0)
            QSKIP("no tmpfs could be mounted here");
        const ScopeExit unmount([&] { QProcess::execute("umount", {disk.path()}); });
        Rig r;
        const QString root = disk.filePath("root");
        r.make(root);
        auto write = [&](const QString& rel, const QByteArray& bytes) {
            QFile f(root + u'/' + rel);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        QDir().mkpath(root);
        write("viejo.txt", "antes");
        r.record({{"viejo.txt", "u1", Sha256::of("antes"), 5}});
        const QByteArray big(2 << 20, 'x'); // twice what the disk holds
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "pequeño.txt", "u0", "cabe"),
                                  r.cloud.serverFile(2, "viejo.txt", "u1", big),
                                  r.cloud.serverFile(3, "otro.txt", "u2", "después")};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::error);
        QCOMPARE(r.state.message(),
                 QStringLiteral("No se pudo descargar «viejo.txt»: no queda espacio en el disco."));
        QStringList left = QDir(root).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        QCOMPARE(left, (QStringList{"pequeño.txt", "viejo.txt"}));
        QFile old(root + "/viejo.txt");
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("antes"));
        QCOMPARE(r.entry("viejo.txt")->hash, Sha256::of("antes"));
        QCOMPARE(r.engine->manifest().cursor, 1);
        AWAIT_DONE(r.engine->stop());
    }

    void pendingAroundUploads() {
        Rig r;
        r.write("a.txt", "a");
        r.write("b.txt", "b");
        r.cloud.failChunkIndex = 0; // every upload fails at its chunk
        QList<int> seen;
        QStringList errors;
        connect(&r.state, &SyncState::changed, this, [&] {
            seen << r.state.pending();
            if (r.state.status() == SyncStatus::error) errors << r.state.message();
        });
        AWAIT_DONE(r.engine->start());
        // Each failed upload stays with its file: the push goes on with the
        // next one and ends synced, naming what it could not send.
        QCOMPARE(errors, QStringList());
        QCOMPARE(seen.count(1), 2);
        QCOMPARE(r.state.pending(), 0);
        QCOMPARE(r.cloud.requestsTo("POST", "/complete").size(), 0);
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QVERIFY(r.state.message().contains("no se pudo subir (disco lleno)"));
    }

    // What a run killed in the middle of an upload leaves behind: the new
    // file already on record (without a UUID), so the next run adopts it from
    // the feed, or sends it again, and a deletion made here meanwhile goes to
    // the server instead of bringing the file back.
    void aNewFileIsOnRecordBeforeItLeaves() {
        Rig r;
        r.write("nuevo.txt", "contenido");
        r.cloud.chunkDelayMs = 300;
        auto started = test::settle(r.engine->start(), 0);
        QTRY_VERIFY(!r.cloud.requestsTo("POST", "/chunk").isEmpty());
        Manifest killed(r.manifestPath());
        killed.loadSync();
        QVERIFY(killed.files.find("nuevo.txt"));
        QCOMPARE(*killed.files.find("nuevo.txt"),
                 (ManifestEntry{std::nullopt, Sha256::of("contenido"), 9}));
        QTRY_VERIFY(started->done);
        QVERIFY(r.entry("nuevo.txt")->uuid);
        AWAIT_DONE(r.engine->stop());
    }

    // A new version whose completion answer was lost (the server has it
    // after all): when the server shows exactly those bytes they are this
    // device's own, so deleting the file here deletes it on the server
    // instead of bringing the server's "newer" version back.
    void aVersionWhoseAnswerWasLostIsOurOwn() {
        Rig r;
        r.record({{"doc.txt", QStringLiteral("u1"), Sha256::of("viejo"), 5}});
        r.write("doc.txt", "nuevo");
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("doc.txt", "u1", "viejo")};
        r.cloud.intercept = [](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            if (q.path.endsWith("/complete"))
                return ScriptedResponse::json(500, bj::object{{"message", "perdida"}});
            return std::nullopt;
        };
        AWAIT_DONE(r.engine->start());
        AWAIT_DONE(r.engine->stop());
        QCOMPARE(*r.entry("doc.txt"), (ManifestEntry{QStringLiteral("u1"), Sha256::of("viejo"), 5,
                                                     Sha256::of("nuevo")}));

        r.cloud.intercept = nullptr;
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("doc.txt", "u1", "nuevo")};
        QVERIFY(QFile::remove(r.path("doc.txt")));
        r.make();
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/u1").size(), 1);
        QVERIFY(r.cloud.requestsTo("GET", "/sync/download/").isEmpty());
        QVERIFY(!r.exists("doc.txt"));
        AWAIT_DONE(r.engine->stop());
    }

    // Stopping the engine during a push ends it between files: the upload
    // under way finishes and is recorded, no later file is sent, nothing is
    // deleted on the server (the tree was not read to its end), and the
    // status stays "disconnected".
    void stopEndsThePushBetweenFiles() {
        Rig r;
        r.record({{"gone.txt", QStringLiteral("u-gone"), QStringLiteral("h"), 1}});
        // Files larger than a chunk go one at a time, at their turn.
        const QByteArray big(SyncEngine::kChunkSize + 1, 'x');
        for (int i = 0; i < 4; ++i)
            r.write(QStringLiteral("big%1.bin").arg(i), big);
        r.cloud.chunkDelayMs = 100;
        auto started = test::settle(r.engine->start(), 0);
        QTRY_VERIFY(!r.cloud.requestsTo("POST", "/chunk").isEmpty());
        AWAIT_DONE(r.engine->stop());
        AWAIT_DONE(r.engine->idle());
        QTRY_VERIFY(started->done);
        const int completed = int(r.cloud.requestsTo("POST", "/complete").size());
        QCOMPARE(completed, 1);
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
        QVERIFY(r.cloud.requestsTo("DELETE", "/files").isEmpty());
        QCOMPARE(r.state.status(), SyncStatus::disconnected);
        QVERIFY(!r.engine->isWatching());
        // What was sent is on record for the next start.
        Manifest saved(r.manifestPath());
        AWAIT_DONE(saved.load());
        int recorded = 0;
        for (int i = 0; i < 4; ++i)
            recorded += saved.files.contains(QStringLiteral("big%1.bin").arg(i)) ? 1 : 0;
        QCOMPARE(recorded, 1);
        QVERIFY(saved.files.contains("gone.txt"));
    }

    // Small files are uploaded ahead of their turn, several at a time; what the
    // push shows must still be that of uploads made one after the other: log
    // lines and manifest entries in scan order, one upload pending at a time.
    // A file the server refuses is named and the others still go, so the
    // manifest holds exactly what the server completed.
    void uploadsSentAheadKeepTheOutcomeOfOneAtATime_data() {
        QTest::addColumn<int>("failing"); // position in the scan, -1: none
        QTest::newRow("all succeed") << -1;
        QTest::newRow("the first fails") << 0;
        QTest::newRow("the fourth fails") << 3;
        QTest::newRow("the last fails") << 7;
    }
    void uploadsSentAheadKeepTheOutcomeOfOneAtATime() {
        QFETCH(int, failing);
        Rig r;
        for (int i = 0; i < 8; ++i)
            r.write(QStringLiteral("f%1.txt").arg(i), "contenido " + QByteArray::number(i));
        QStringList scan; // the order of the file system's listing is the scan's
        for (const DirEntry& e : listDirectory(r.root()))
            scan << e.name;
        if (failing >= 0) r.cloud.failChunkWith = r.read(scan[failing]);
        r.cloud.chunkDelayMs = 20; // the sending of several files overlaps
        int maxPending = 0;
        QStringList errors;
        connect(&r.state, &SyncState::changed, this, [&] {
            maxPending = std::max(maxPending, r.state.pending());
            if (r.state.status() == SyncStatus::error) errors << r.state.message();
        });
        QFile::remove(AppLog::path());
        AWAIT_DONE(r.engine->start());

        QStringList initiated;
        for (const auto& q : r.cloud.requestsTo("POST", "/upload/initiate"))
            initiated << json::optString(json::asObject(q.json()), "name").value_or(QString());
        QStringList completed; // in scan order
        for (const QString& name : scan)
            if (initiated.contains(name) && (failing < 0 || name != scan[failing]))
                completed << name;
        QStringList others = scan; // every file but the failing one reaches the server
        if (failing >= 0) others.removeAt(failing);
        QCOMPARE(completed, others);
        QCOMPARE(errors, QStringList());
        QCOMPARE(maxPending, 1);
        QCOMPARE(r.state.pending(), 0);
        // What the server confirmed carries its UUID; an upload that failed
        // is recorded without one (it may have reached the server) and goes
        // again with the next push.
        QStringList confirmed;
        QStringList unconfirmed;
        for (const auto& [path, e] : r.engine->manifest().files)
            (e.uuid ? confirmed : unconfirmed) << path;
        QCOMPARE(confirmed, completed);
        if (failing >= 0) QVERIFY(unconfirmed.contains(scan[failing]));
        QCOMPARE(r.cloud.requestsTo("POST", "/complete").size(), completed.size());
        QCOMPARE(r.cloud.requestsTo("POST", "/chunk").size(), initiated.size());

        QFile log(AppLog::path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QStringList seen, expected;
        for (const QString& line : QString::fromUtf8(log.readAll()).split(u'\n')) {
            for (const QString& mark :
                 {QStringLiteral("push: cambio en "), QStringLiteral("upload: ")}) {
                const qsizetype at = line.indexOf(mark);
                if (at >= 0) seen << mark + line.mid(at + mark.size()).section(u' ', 0, 0);
            }
        }
        // In scan order, the failing one among the others.
        QStringList logged = completed;
        if (failing >= 0) logged.insert(failing, scan[failing]);
        for (const QString& name : logged)
            expected << "push: cambio en " + name << "upload: " + name;
        QCOMPARE(seen, expected);
        AWAIT_DONE(r.engine->stop());
    }

    // Uploads whose answers were lost (recorded without a UUID) of files
    // then deleted here, at the top and in a folder deleted with them: the
    // server got the bytes all the same. They go with the deletion there,
    // instead of coming back as new files or keeping the folder as someone
    // else's. Other bytes under the same name are someone else's and stay.
    void deletedHereAfterTheUploadsAnswerWasLost_data() {
        QTest::addColumn<bool>("sameBytes");
        QTest::newRow("the server has the bytes sent") << true;
        QTest::newRow("the server has other bytes under that name") << false;
    }
    void deletedHereAfterTheUploadsAnswerWasLost() {
        QFETCH(bool, sameBytes);
        using F = FakeCloud;
        Rig r;
        QDir().mkpath(r.root());
        r.record({{"a.txt", std::nullopt, Sha256::of("A"), 1},
                  {"P/b.txt", std::nullopt, Sha256::of("B"), 1}},
                 {{"P", 5}});
        r.cloud.tree = bj::array{F::folder(5, "P", std::nullopt)};
        const QByteArray onServer = sameBytes ? "B" : "de otro";
        r.cloud.listings.insert(
            0, bj::object{{"folders", bj::array{F::folder(5, "P", std::nullopt)}},
                          {"files", bj::array{F::fileRecord("a.txt", "llegado-a", "A", {}, 7)}}});
        r.cloud.listings.insert(
            5,
            bj::object{{"folders", bj::array{}},
                       {"files", bj::array{F::fileRecord("b.txt", "llegado-b", onServer, 5, 8)}}});
        r.cloud.blobs.insert("llegado-b", onServer);
        // What the server deletes is gone from its listings.
        r.cloud.intercept = [&r](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            if (q.method == "DELETE" && q.path.endsWith("/llegado-b"))
                r.cloud.listings[5]["files"] = bj::array{};
            return std::nullopt;
        };
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/llegado-a").size(), 1);
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/llegado-b").size(), sameBytes ? 1 : 0);
        QCOMPARE(r.cloud.requestsTo("DELETE", "/folders/5").size(), sameBytes ? 1 : 0);
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 0);
        QVERIFY(!r.exists("a.txt"));
        if (sameBytes) {
            QVERIFY(!r.exists("P"));
            QVERIFY(r.engine->manifest().files.isEmpty());
        } else {
            QCOMPARE(r.read("P/b.txt"), onServer);
            QCOMPARE(r.entry("P/b.txt")->uuid, QStringLiteral("llegado-b"));
        }
        AWAIT_DONE(r.engine->stop());
    }

    void localDeletionsAfterACompleteScan() {
        Rig r;
        for (const char* f :
             {"queda.txt", "Carpeta/uno.txt", "Carpeta/dos.txt", "sin-uuid.txt", "ida.txt"})
            r.write(f, f);
        r.record({{"queda.txt", "uq", Sha256::of("queda.txt"), 9},
                  {"Carpeta/uno.txt", "c1", Sha256::of("Carpeta/uno.txt"), 15},
                  {"Carpeta/dos.txt", "c2", Sha256::of("Carpeta/dos.txt"), 15},
                  {"sin-uuid.txt", std::nullopt, Sha256::of("sin-uuid.txt"), 12},
                  {"ida.txt", "ui", Sha256::of("ida.txt"), 7}},
                 {{"Carpeta", 5}});
        r.cloud.tree = bj::array{FakeCloud::folder(5, "Carpeta", std::nullopt)};
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        // Content recorded without a server UUID was never confirmed: sent again.
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
        const QString sinUuid = r.entry("sin-uuid.txt")->uuid.value();
        const qsizetype before = r.cloud.server.requests().size();
        QVERIFY(QDir(r.path("Carpeta")).removeRecursively());
        QFile::remove(r.path("ida.txt"));
        QFile::remove(r.path("sin-uuid.txt"));
        // Already gone (404): dropped. The folder holds nothing else. The
        // feed still shows the upload of sin-uuid.txt.
        r.cloud.intercept = [](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            if (q.path.endsWith("/sync/changes")) return std::nullopt;
            if (q.method == "DELETE")
                return ScriptedResponse::json(404, bj::object{{"message", "no"}});
            if (q.path.endsWith("/api/v1/folders"))
                return ScriptedResponse::data(
                    bj::object{{"folders", bj::array{}}, {"files", bj::array{}}});
            return ScriptedResponse::data(bj::array{});
        };
        r.watch->emitChange(r.path("Carpeta"), DirectoryWatch::Change::Removed);
        QTRY_VERIFY_WITH_TIMEOUT(r.cloud.requestsTo("DELETE", "/folders/").size() == 1, 5000);
        QList<QByteArray> deletes;
        for (const auto& q : r.cloud.server.requests().mid(before))
            if (q.method == "DELETE") deletes << q.path;
        QCOMPARE(deletes, (QList<QByteArray>{"/api/v1/sync/files/c1", "/api/v1/sync/files/c2",
                                             "/api/v1/sync/files/" + sinUuid.toUtf8(),
                                             "/api/v1/sync/files/ui", "/api/v1/folders/5"}));
        AWAIT_DONE(r.engine->idle());
        QCOMPARE(r.engine->manifest().files.keys(), QList<QString>{"queda.txt"});
        QVERIFY(r.engine->manifest().folders.isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // What the server's answer to a deletion means: done, already gone, refused
    // (the file comes back), or failed (tried again by the next push).
    void refusedDeletions_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("recorded"); // the entry is still there after the push
        QTest::addColumn<bool>("restored"); // the file is back from the server
        QTest::newRow("deleted") << 200 << false << false;
        QTest::newRow("already gone") << 404 << false << false;
        QTest::newRow("refused") << 403 << true << true;
        QTest::newRow("server error") << 500 << true << false;
    }
    void refusedDeletions() {
        QFETCH(int, status);
        QFETCH(bool, recorded);
        QFETCH(bool, restored);
        Rig r;
        QDir().mkpath(r.root()); // the root is there, the file is not
        r.record({{"a.txt", "u1", Sha256::of("a"), 1}});
        r.cloud.blobs.insert("u1", "a");
        if (status != 200) r.cloud.deleteStatus.insert("/sync/files/u1", status);
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/u1").size(), 1);
        QCOMPARE(bool(r.entry("a.txt")), recorded);
        QCOMPARE(r.exists("a.txt"), restored);
        AWAIT_DONE(r.engine->syncNow());
        // Only a deletion that failed is asked again.
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/u1").size(), status == 500 ? 2 : 1);
        AWAIT_DONE(r.engine->stop());
    }

    // The mass-deletion guard: too many deletions at once are held back until
    // the user confirms them or has the files brought back.
    void massDeletionGuard_data() {
        QTest::addColumn<int>("recorded");
        QTest::addColumn<int>("deleted");
        QTest::addColumn<bool>("held");
        QTest::newRow("every file of 6") << 6 << 6 << true;
        QTest::newRow("every file of 5") << 5 << 5 << false;
        QTest::newRow("21 of 40") << 40 << 21 << true;
        QTest::newRow("20 of 40") << 40 << 20 << false;
        QTest::newRow("30 of 100") << 100 << 30 << false;
    }
    void massDeletionGuard() {
        QFETCH(int, recorded);
        QFETCH(int, deleted);
        QFETCH(bool, held);
        Rig r;
        QDir().mkpath(r.root()); // an emptied mount point looks like this
        QList<Rig::Row> rows;
        for (int i = 0; i < recorded; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            const QByteArray content = name.toUtf8();
            rows.append({name, QStringLiteral("u%1").arg(i), Sha256::of(content), content.size()});
            r.cloud.blobs.insert(QStringLiteral("u%1").arg(i), content);
            if (i >= deleted) r.write(name, content);
        }
        r.record(rows);
        AWAIT_DONE(r.engine->start());
        const int deletes = r.cloud.requestsTo("DELETE", "/sync/files/").size();
        if (!held) {
            QCOMPARE(deletes, deleted);
            QCOMPARE(r.engine->pendingMassDeletion(), 0);
            AWAIT_DONE(r.engine->stop());
            return;
        }
        QCOMPARE(deletes, 0);
        QCOMPARE(r.state.status(), SyncStatus::error);
        QCOMPARE(r.state.message(),
                 QStringLiteral("Se eliminarían %1 archivos del servidor. Confirma para continuar.")
                     .arg(deleted));
        QCOMPARE(r.engine->pendingMassDeletion(), deleted);
        // Still held on the next cycle.
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/").size(), 0);
        QCOMPARE(r.state.status(), SyncStatus::error);

        // "Restore": the files come back and nothing is deleted.
        AWAIT_DONE(r.engine->restoreMassDeletion());
        QCOMPARE(r.read("f0.txt"), QByteArray("f0.txt"));
        QCOMPARE(r.files().size(), recorded);
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/").size(), 0);
        QCOMPARE(r.state.status(), SyncStatus::synced);

        // Deleted again, then confirmed: carried to the server.
        for (int i = 0; i < deleted; ++i)
            QFile::remove(r.path(QStringLiteral("f%1.txt").arg(i)));
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.engine->pendingMassDeletion(), deleted);
        AWAIT_DONE(r.engine->confirmMassDeletion());
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/").size(), deleted);
        QCOMPARE(r.engine->pendingMassDeletion(), 0);
        QCOMPARE(r.engine->manifest().files.size(), recorded - deleted);
        AWAIT_DONE(r.engine->stop());
    }

    // A folder deleted on the server takes along only what the server had:
    // a file never uploaded, or edited since, stays with its folder and goes
    // up as new.
    void serverFolderDeletionKeepsWhatTheServerNeverHad() {
        Rig r;
        using F = FakeCloud;
        r.cloud.tree = bj::array{F::folder(1, "P", std::nullopt), F::folder(2, "Q", 1)};
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "a.txt", "ua", "A", 1),
                                  r.cloud.serverFile(2, "c.txt", "uc", "C", 2)};
        AWAIT_DONE(r.engine->start());
        r.write("P/nuevo.txt", "nunca subido");
        r.write("P/Q/c.txt", "editado");
        QVERIFY(QDir().mkpath(r.path("P/Vacía"))); // made here, never sent
        r.cloud.tree = bj::array{};
        r.cloud.feed << bj::array{F::fileEvent(3, "file_deleted", "a.txt", "ua", std::nullopt, 1),
                                  F::fileEvent(4, "file_deleted", "c.txt", "uc", std::nullopt, 2),
                                  F::folderEvent(5, "folder_deleted", 2, "Q", 1),
                                  F::folderEvent(6, "folder_deleted", 1, "P", std::nullopt)};
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.files(), (QStringList{"P/Q/c.txt", "P/nuevo.txt"}));
        QCOMPARE(r.read("P/Q/c.txt"), QByteArray("editado"));
        QVERIFY(QFileInfo(r.path("P/Vacía")).isDir());
        // Both went up again as new files, in folders made again.
        QCOMPARE(r.cloud.requestsTo("POST", "/api/v1/folders").size(), 3);
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 2);
        for (const auto& req : r.cloud.requestsTo("POST", "/upload/initiate"))
            QVERIFY(!json::asObject(req.json()).contains("file_uuid"));
        AWAIT_DONE(r.engine->stop());
    }

    // A folder deleted here is deleted on the server only when, right
    // before, the server holds nothing else in it: what this device never
    // saw there (a file or folder someone added, a version someone sent)
    // keeps it on both sides and comes down here; what it recorded goes by
    // its UUID.
    void localFolderDeletionTakesOnlyWhatThisDeviceSaw_data() {
        QTest::addColumn<ServerScript>("server");
        QTest::addColumn<bool>("fileDeleted");   // P/a.txt deleted by its UUID
        QTest::addColumn<bool>("folderDeleted"); // DELETE of the folder itself
        QTest::addColumn<QStringList>("here");   // the files here afterwards
        QTest::addColumn<bool>("stillRecorded"); // the folder stays on record
        using F = FakeCloud;
        QTest::newRow("nothing else in it")
            << ServerScript([](FakeCloud&) {}) << true << true << QStringList{} << false;
        QTest::newRow("a file someone added") << ServerScript([](FakeCloud& c) {
            c.blobs.insert("un", "de otro");
            c.listings.insert(1, F::listing({F::fileRecord("nuevo.txt", "un", "de otro", 1, 50)}));
        }) << true << false << QStringList{"P/nuevo.txt"}
                                              << true;
        QTest::newRow("a folder someone made, with a file in it") << ServerScript([](FakeCloud& c) {
            c.blobs.insert("us", "s");
            c.listings.insert(1, F::listing({}, {F::folder(7, "Sub", 1)}));
            c.listings.insert(7, F::listing({F::fileRecord("s.txt", "us", "s", 7, 51)}));
        }) << true << false << QStringList{"P/Sub/s.txt"} << true;
        QTest::newRow("a version of our file someone sent") << ServerScript([](FakeCloud& c) {
            c.blobs.insert("ua", "A2");
            c.fileRecords = bj::array{F::fileRecord("a.txt", "ua", "A2", 1, 40)};
            c.listings.insert(1, F::listing({F::fileRecord("a.txt", "ua", "A2", 1, 40)}));
        }) << false << false << QStringList{"P/a.txt"} << true;
        QTest::newRow("the deletion of our file failed") << ServerScript([](FakeCloud& c) {
            c.deleteStatus.insert("/sync/files/ua", 500);
            c.listings.insert(1, F::listing({F::fileRecord("a.txt", "ua", "A", 1, 40)}));
        }) << true << false << QStringList{} << true;
        QTest::newRow("a folder in it that cannot be read") << ServerScript([](FakeCloud& c) {
            c.listings.insert(1, F::listing({}, {bj::object{{"name", "Sub"}}}));
        }) << true << false << QStringList{} << true;
        QTest::newRow("what it holds cannot be read") << ServerScript([](FakeCloud& c) {
            c.intercept = [](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
                if (q.method == "GET" && q.path.endsWith("/api/v1/folders"))
                    return ScriptedResponse::json(500, bj::object{{"message", "x"}});
                return std::nullopt;
            };
        }) << true << false << QStringList{} << true;
        QTest::newRow("already gone from the server") << ServerScript([](FakeCloud& c) {
            c.intercept = [](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
                if (q.method == "GET" && q.path.endsWith("/api/v1/folders"))
                    return ScriptedResponse::json(404, bj::object{{"message", "no"}});
                return std::nullopt;
            };
        }) << true << false << QStringList{} << false;
    }
    void localFolderDeletionTakesOnlyWhatThisDeviceSaw() {
        QFETCH(ServerScript, server);
        QFETCH(bool, fileDeleted);
        QFETCH(bool, folderDeleted);
        QFETCH(QStringList, here);
        QFETCH(bool, stillRecorded);
        Rig r;
        r.write("P/a.txt", "A");
        r.record({{"P/a.txt", "ua", Sha256::of("A"), 1}}, {{"P", 1}});
        r.cloud.tree = bj::array{FakeCloud::folder(1, "P", std::nullopt)};
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.txt", "ua", "A", 1, 40)};
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());

        server(r.cloud);
        QVERIFY(QDir(r.path("P")).removeRecursively());
        QVERIFY(pushAfterWatch(r, "P"));
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/ua").size(), fileDeleted ? 1 : 0);
        QCOMPARE(r.cloud.requestsTo("DELETE", "/folders/1").size(), folderDeleted ? 1 : 0);
        QCOMPARE(r.files(), here);
        QCOMPARE(r.engine->folders().contains("P"), stillRecorded);
        // What came down is on record: the next push sends nothing of it.
        for (const QString& rel : here)
            QVERIFY2(r.entry(rel) && r.entry(rel)->uuid, qPrintable(rel));
        if (here.contains("P/Sub/s.txt")) QCOMPARE(r.engine->folders().idOf("P/Sub"), 7);
        const qsizetype uploads = r.cloud.requestsTo("POST", "/upload/initiate").size();
        QVERIFY(pushAfterWatch(r, "P"));
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), uploads);
        QVERIFY(r.cloud.requestsTo("POST", "/api/v1/folders").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // A recorded file whose place a folder took here: the server file makes
    // way (deleted as a file deleted here is; a version someone sent stays
    // here as a conflicted copy), then the folder and its files go up; while
    // the server file cannot go, the folder and everything in it wait.
    void fileThatBecameAFolderHere_data() {
        QTest::addColumn<QByteArray>("onServer"); // the server's content of X
        QTest::addColumn<int>("deleteStatus");
        QTest::addColumn<bool>("folderMade");
        QTest::addColumn<QStringList>("here");
        QTest::newRow("as recorded on the server")
            << QByteArray("antes") << 200 << true << QStringList{"X/in.txt"};
        QTest::newRow("changed on the server since")
            << QByteArray("del servidor") << 200 << true
            << QStringList{"X (conflicted copy)", "X/in.txt"};
        QTest::newRow("its deletion fails")
            << QByteArray("antes") << 500 << false << QStringList{"X/in.txt"};
    }
    void fileThatBecameAFolderHere() {
        QFETCH(QByteArray, onServer);
        QFETCH(int, deleteStatus);
        QFETCH(bool, folderMade);
        QFETCH(QStringList, here);
        Rig r;
        r.write("X", "antes");
        r.record({{"X", "ux", Sha256::of("antes"), 5}});
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("X", "ux", "antes")};
        AWAIT_DONE(r.engine->start());
        r.cloud.blobs.insert("ux", onServer);
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("X", "ux", onServer)};
        if (deleteStatus != 200) r.cloud.deleteStatus.insert("/sync/files/ux", deleteStatus);
        const qsizetype before = r.cloud.server.requests().size();

        QVERIFY(QFile::remove(r.path("X")));
        r.write("X/in.txt", "dentro");
        QVERIFY(pushAfterWatch(r, "X"));
        QCOMPARE(r.files(), here);
        if (here.contains("X (conflicted copy)")) QCOMPARE(r.read("X (conflicted copy)"), onServer);
        QList<QByteArray> calls;
        for (const auto& q : r.cloud.server.requests().mid(before))
            if (q.method != "GET") calls << q.method + ' ' + q.path;
        // A run that left the folder here only says so.
        QCOMPARE(r.engine->unsyncedFiles(), folderMade ? 0 : 1);
        if (!folderMade) {
            // Nothing of the folder left: not even its file, at the top.
            QCOMPARE(calls, QList<QByteArray>{"DELETE /api/v1/sync/files/ux"});
            QCOMPARE(r.entry("X")->uuid, "ux");
            QVERIFY(!r.entry("X/in.txt"));
            QVERIFY(r.state.message().contains(QStringLiteral("«X»")));
            AWAIT_DONE(r.engine->stop());
            return;
        }
        QCOMPARE(calls.mid(0, 2),
                 (QList<QByteArray>{"DELETE /api/v1/sync/files/ux", "POST /api/v1/folders"}));
        QVERIFY(!r.entry("X"));
        const qint64 folder = r.engine->folders().idOf("X").value();
        const auto initiates = r.cloud.requestsTo("POST", "/upload/initiate");
        QCOMPARE(initiates.size(), 1);
        QCOMPARE(json::asObject(initiates.at(0).json()).at("folder_id").as_int64(), folder);
        AWAIT_DONE(r.engine->stop());
    }

    // A recorded folder whose place a file took here: the folder goes by
    // the rule of a folder deleted here, then the file goes up in its place;
    // when the server keeps the folder for what someone added to it, the
    // file becomes a conflicted copy and the folder comes back. While the
    // folder's deletion gets no answer (the server may have done it), the
    // file waits, and the run says it did not sync it.
    void folderThatBecameAFileHere_data() {
        QTest::addColumn<bool>("someoneAdded");
        QTest::addColumn<bool>("unanswered");
        QTest::newRow("nothing else in it") << false << false;
        QTest::newRow("a file someone added to it") << true << false;
        QTest::newRow("its deletion unanswered") << false << true;
    }
    void folderThatBecameAFileHere() {
        QFETCH(bool, someoneAdded);
        QFETCH(bool, unanswered);
        Rig r;
        r.write("X/a.txt", "A");
        r.record({{"X/a.txt", "ua", Sha256::of("A"), 1}}, {{"X", 1}});
        r.cloud.tree = bj::array{FakeCloud::folder(1, "X", std::nullopt)};
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.txt", "ua", "A", 1, 40)};
        AWAIT_DONE(r.engine->start());
        if (someoneAdded) {
            r.cloud.blobs.insert("un", "de otro");
            r.cloud.listings.insert(
                1,
                FakeCloud::listing({FakeCloud::fileRecord("nuevo.txt", "un", "de otro", 1, 50)}));
        }
        if (unanswered) r.cloud.deleteStatus.insert("/folders/1", 504);
        const qsizetype before = r.cloud.server.requests().size();

        QVERIFY(QDir(r.path("X")).removeRecursively());
        r.write("X", "ahora un archivo");
        QVERIFY(pushAfterWatch(r, "X"));
        QList<QByteArray> calls;
        for (const auto& q : r.cloud.server.requests().mid(before))
            if (q.method != "GET") calls << q.method + ' ' + q.path;
        QCOMPARE(r.engine->unsyncedFiles(), unanswered ? 1 : 0);
        if (someoneAdded) {
            QCOMPARE(calls, QList<QByteArray>{"DELETE /api/v1/sync/files/ua"});
            QCOMPARE(r.files(), (QStringList{"X (conflicted copy)", "X/nuevo.txt"}));
            QCOMPARE(r.read("X (conflicted copy)"), QByteArray("ahora un archivo"));
            QVERIFY(r.engine->folders().contains("X"));
            // The copy goes up as a new file of its own.
            QVERIFY(pushAfterWatch(r, "X (conflicted copy)"));
            const auto initiates = r.cloud.requestsTo("POST", "/upload/initiate");
            QCOMPARE(initiates.size(), 1);
            QCOMPARE(json::toQString(json::asObject(initiates.at(0).json()).at("name").as_string()),
                     QStringLiteral("X (conflicted copy)"));
        } else if (unanswered) {
            QCOMPARE(calls, (QList<QByteArray>{"DELETE /api/v1/sync/files/ua",
                                               "DELETE /api/v1/folders/1"}));
            QCOMPARE(r.files(), QStringList{"X"});
            QCOMPARE(r.read("X"), QByteArray("ahora un archivo"));
            QVERIFY(r.engine->folders().contains("X"));
            QVERIFY(!r.entry("X"));
            QCOMPARE(r.state.status(), SyncStatus::synced);
            QVERIFY(r.state.message().contains(QStringLiteral("«X»")));
        } else {
            QCOMPARE(calls.mid(0, 3),
                     (QList<QByteArray>{"DELETE /api/v1/sync/files/ua", "DELETE /api/v1/folders/1",
                                        "POST /api/v1/files/upload/initiate"}));
            QVERIFY(!json::asObject(initiateBody(r.cloud, 0)).contains("folder_id"));
            QCOMPARE(r.files(), QStringList{"X"});
            QVERIFY(!r.engine->folders().contains("X"));
            QVERIFY(r.entry("X") && r.entry("X")->uuid);
        }
        AWAIT_DONE(r.engine->stop());
    }

    // The other device's type change arriving here through the feed, by a
    // full cycle (the tree read first) or by the periodic one (the feed
    // alone): the local item makes way, to the trash when it held only what
    // was synchronised, as a conflicted copy when it held more.
    void typeChangeOnTheServer_data() {
        QTest::addColumn<bool>("fileBecomesFolder");
        QTest::addColumn<bool>("unsynced");
        QTest::addColumn<bool>("fullCycle");
        QTest::addColumn<QStringList>("here");
        for (bool fullCycle : {true, false}) {
            const char* how = fullCycle ? "full cycle" : "periodic cycle";
            QTest::addRow("file to folder, %s", how)
                << true << false << fullCycle << QStringList{"X/in.txt"};
            QTest::addRow("file to folder, edited here, %s", how)
                << true << true << fullCycle << QStringList{"X (conflicted copy)", "X/in.txt"};
            QTest::addRow("folder to file, %s", how)
                << false << false << fullCycle << QStringList{"X"};
            QTest::addRow("folder to file, a file added here, %s", how)
                << false << true << fullCycle << QStringList{"X", "X (conflicted copy)/nuevo.txt"};
        }
    }
    void typeChangeOnTheServer() {
        QFETCH(bool, fileBecomesFolder);
        QFETCH(bool, unsynced);
        QFETCH(bool, fullCycle);
        QFETCH(QStringList, here);
        using F = FakeCloud;
        Rig r;
        if (!fullCycle) r.engine->setTimings(1h, 100ms);
        if (fileBecomesFolder) {
            r.cloud.feed << bj::array{r.cloud.serverFile(1, "X", "ux", "antes")};
        } else {
            r.cloud.tree = bj::array{F::folder(1, "X", std::nullopt)};
            r.cloud.feed << bj::array{r.cloud.serverFile(1, "a.txt", "ua", "A", 1)};
        }
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.files(), QStringList{fileBecomesFolder ? "X" : "X/a.txt"});
        if (unsynced) r.write(fileBecomesFolder ? "X" : "X/nuevo.txt", "de aquí");
        const int trashed = trashedWith("antes");

        if (fileBecomesFolder) {
            r.cloud.tree = bj::array{F::folder(9, "X", std::nullopt)};
            r.cloud.feed << bj::array{
                F::fileEvent(2, "file_deleted", "X", "ux", std::nullopt, std::nullopt),
                F::folderEvent(3, "folder_created", 9, "X", std::nullopt),
                r.cloud.serverFile(4, "in.txt", "ui", "dentro", 9)};
        } else {
            r.cloud.tree = bj::array{};
            r.cloud.feed << bj::array{
                F::fileEvent(2, "file_deleted", "a.txt", "ua", std::nullopt, 1),
                F::folderEvent(3, "folder_deleted", 1, "X", std::nullopt),
                r.cloud.serverFile(4, "X", "ux", "ahora un archivo")};
        }
        if (fullCycle) {
            AWAIT_DONE(r.engine->syncNow());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(r.engine->manifest().cursor == 4, 5000);
            AWAIT_DONE(r.engine->idle());
        }
        QCOMPARE(r.files(), here);
        // The next periodic cycle may be under way by now: its end is awaited.
        QTRY_COMPARE_WITH_TIMEOUT(r.state.status(), SyncStatus::synced, 5000);
        QCOMPARE(r.read(fileBecomesFolder ? "X/in.txt" : "X"),
                 QByteArray(fileBecomesFolder ? "dentro" : "ahora un archivo"));
        if (unsynced) {
            const QString copy =
                fileBecomesFolder ? "X (conflicted copy)" : "X (conflicted copy)/nuevo.txt";
            QCOMPARE(r.read(copy), QByteArray("de aquí"));
            // The copy goes up as new, at its own place.
            const auto initiates = r.cloud.requestsTo("POST", "/upload/initiate");
            QCOMPARE(initiates.size(), 1);
            QVERIFY(!json::asObject(initiates.at(0).json()).contains("file_uuid"));
            if (!fileBecomesFolder)
                QCOMPARE(json::asObject(initiates.at(0).json()).at("folder_id").as_int64(),
                         r.engine->folders().idOf("X (conflicted copy)").value());
        } else {
            QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        }
        // The file that made way for the folder, in the trash (the feed's
        // deletion, the periodic cycle's way, deletes it as any other).
        if (fileBecomesFolder && !unsynced && fullCycle)
            QCOMPARE(trashedWith("antes"), trashed + 1);
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // A folder deleted on the server and made again there under the same
    // name (on the way, a file may have held the name) while this device did
    // not sync. The new folder's tree is read before the feed tells of the
    // deletion: until that deletion is carried out here, the place stays the
    // old folder's, whose files the feed names by its id. Among them this
    // device's own upload whose answer was lost: the server had it, so it
    // goes with the deletion like every synchronised file, and nothing comes
    // back as a conflicted copy. The new folder's file lands in the new folder.
    void aFolderMadeAgainOnTheServerWaitsForTheOldOnesDeletion_data() {
        QTest::addColumn<bool>("fileBetween");
        QTest::newRow("deleted, then made again") << false;
        QTest::newRow("deleted, a file in its place, then a folder again") << true;
    }
    void aFolderMadeAgainOnTheServerWaitsForTheOldOnesDeletion() {
        QFETCH(bool, fileBetween);
        using F = FakeCloud;
        Rig r;
        r.record({{"X/a.txt", QStringLiteral("ua"), Sha256::of("A"), 1},
                  {"X/b.txt", std::nullopt, Sha256::of("B"), 1}},
                 {{"X", 1}}, 1);
        r.write("X/a.txt", "A");
        r.write("X/b.txt", "B");
        const int trashedA = trashedWith("A"), trashedB = trashedWith("B");
        r.cloud.tree = bj::array{F::folder(9, "X", std::nullopt)};
        r.cloud.goneDownloads << "ub"
                              << "ux";
        bj::array events{F::fileEvent(2, "file_created", "b.txt", "ub", Sha256::of("B"), 1),
                         F::fileEvent(3, "file_deleted", "a.txt", "ua", Sha256::of("A"), 1),
                         F::fileEvent(4, "file_deleted", "b.txt", "ub", Sha256::of("B"), 1),
                         F::folderEvent(5, "folder_deleted", 1, "X", std::nullopt)};
        if (fileBetween) {
            events.push_back(F::fileEvent(6, "file_created", "X", "ux", Sha256::of("x"), {}));
            events.push_back(F::fileEvent(7, "file_deleted", "X", "ux", Sha256::of("x"), {}));
        }
        events.push_back(F::folderEvent(8, "folder_created", 9, "X", std::nullopt));
        events.push_back(r.cloud.serverFile(9, "in.txt", "ui", "dentro", 9));
        r.cloud.feed << events;

        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.files(), QStringList{"X/in.txt"});
        QCOMPARE(r.read("X/in.txt"), QByteArray("dentro"));
        QCOMPARE(trashedWith("A"), trashedA + 1);
        QCOMPARE(trashedWith("B"), trashedB + 1);
        QCOMPARE(r.engine->folders().idOf("X"), std::optional<qint64>(9));
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.state.message(), QString());
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/folders").isEmpty());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // A folder the server refuses to make (a file it holds takes the name)
    // waits with everything in it, named in the status; nothing of it goes
    // up elsewhere, nothing below counts as deleted, the rest is sent.
    void folderTheServerRefusesWaitsWithWhatItHolds() {
        Rig r;
        r.write("Nuevo/a.txt", "a");
        r.write("otro.txt", "o");
        r.cloud.intercept = [](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            if (q.method == "POST" && q.path.endsWith("/api/v1/folders"))
                return ScriptedResponse::json(
                    422, bj::object{{"message", "Ya existe un elemento llamado «Nuevo» en esta "
                                                "carpeta"}});
            return std::nullopt;
        };
        QStringList failed;
        r.engine->onActivity = [&failed](const ActivityEntry& e) {
            if (e.kind == ActivityEntry::Kind::Failed) failed << e.path;
        };
        AWAIT_DONE(r.engine->start());
        QCOMPARE(failed, QStringList{"Nuevo"});
        const auto initiates = r.cloud.requestsTo("POST", "/upload/initiate");
        QCOMPARE(initiates.size(), 1);
        QCOMPARE(json::toQString(json::asObject(initiates.at(0).json()).at("name").as_string()),
                 QStringLiteral("otro.txt"));
        QVERIFY2(r.state.message().contains(QStringLiteral("«Nuevo»")),
                 qPrintable(r.state.message()));
        QVERIFY(!r.entry("Nuevo/a.txt"));

        r.cloud.intercept = nullptr;
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 2);
        QCOMPARE(initiateBody(r.cloud, 1).at("folder_id").as_int64(),
                 r.engine->folders().idOf("Nuevo").value());
        AWAIT_DONE(r.engine->stop());
    }

    // A folder renamed here (P to P2) whose new name the server does not
    // make at once: what it holds waits here and is never sent into the old
    // folder, not in that run nor later; once the new folder is there (made
    // by a later push, or by the request whose answer was lost), it goes
    // into that one, which is not made twice.
    void filesOfARenamedFolderGoOnlyIntoTheNewOne_data() {
        QTest::addColumn<bool>("madeUnanswered"); // the server made P2, its answer a failure
        QTest::newRow("new folder refused") << false;
        QTest::newRow("new folder made, its answer a failure") << true;
    }
    void filesOfARenamedFolderGoOnlyIntoTheNewOne() {
        QFETCH(bool, madeUnanswered);
        using F = FakeCloud;
        Rig r;
        r.record({{"P/a.txt", "u1", Sha256::of("a"), 1}}, {{"P", 1}}, 10);
        r.cloud.feed << bj::array{F::folderEvent(10, "folder_created", 1, "P", {})};
        r.cloud.tree = bj::array{F::folder(1, "P", std::nullopt)};
        r.cloud.fileRecords = bj::array{F::fileRecord("a.txt", "u1", "a", 1)};
        r.write("P2/a.txt", "a");
        r.write("P2/b.txt", "b");
        r.cloud.intercept =
            [&r, madeUnanswered](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            if (q.method != "POST" || !q.path.endsWith("/api/v1/folders")) return std::nullopt;
            if (madeUnanswered) {
                r.cloud.tree.push_back(F::folder(50, "P2", std::nullopt));
                r.cloud.feed << bj::array{F::folderEvent(11, "folder_created", 50, "P2", {})};
                return ScriptedResponse::json(500, bj::object{{"message", "fallo"}});
            }
            return ScriptedResponse::json(
                422, bj::object{{"message", "Ya existe un elemento llamado «P2»"}});
        };
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.cloud.requestsTo("POST", "/initiate").isEmpty());
        QCOMPARE(r.read("P2/a.txt"), QByteArray("a"));
        QVERIFY2(r.state.message().contains("«P2»"), qPrintable(r.state.message()));

        if (!madeUnanswered) r.cloud.intercept = nullptr;
        AWAIT_DONE(r.engine->syncNow());
        const qint64 p2 = r.engine->folders().idOf("P2").value();
        QVERIFY(p2 != 1);
        if (madeUnanswered) QCOMPARE(p2, qint64(50));
        QCOMPARE(r.cloud.requestsTo("POST", "/api/v1/folders").size(), 2 - int(madeUnanswered));
        const auto inits = r.cloud.requestsTo("POST", "/initiate");
        QCOMPARE(inits.size(), 2);
        for (const RecordedRequest& q : inits)
            QCOMPARE(json::asObject(q.json()).at("folder_id").as_int64(), p2);
        AWAIT_DONE(r.engine->stop());
    }

    // A folder the server's tree no longer lists (its deletion not applied
    // here yet) does not take uploads: what is here goes into a new folder.
    void uploadsGoIntoANewFolderWhenTheServerLostTheOld() {
        Rig r;
        r.write("P/nuevo.txt", "n");
        r.record({}, {{"P", 1}}, 10);
        // The event the record was made from (the server still has it).
        r.cloud.feed << bj::array{FakeCloud::folderEvent(10, "folder_created", 1, "P", {})};
        AWAIT_DONE(r.engine->start());
        const auto creates = r.cloud.requestsTo("POST", "/api/v1/folders");
        QCOMPARE(creates.size(), 1);
        const qint64 newId = r.engine->folders().idOf("P").value();
        QVERIFY(newId != 1);
        QCOMPARE(initiateBody(r.cloud, 0).at("folder_id").as_int64(), newId);
        AWAIT_DONE(r.engine->stop());
    }

    // A folder renamed or moved on the server while this device was away is
    // found by its id when the tree is read, and moved here with everything
    // it holds: nothing is deleted, created or uploaded on the server.
    void folderRenamedWhileAwayIsMovedById() {
        Rig r;
        using F = FakeCloud;
        r.write("A/B/big.bin", "grande");
        r.write("A/x.txt", "x");
        r.record(
            {{"A/B/big.bin", "u1", Sha256::of("grande"), 6}, {"A/x.txt", "u2", Sha256::of("x"), 1}},
            {{"A", 1}, {"A/B", 2}, {"Z", 3}}, 10);
        QDir().mkpath(r.path("Z"));
        // A was renamed A2 and moved into Z; B was renamed C.
        r.cloud.tree =
            bj::array{F::folder(3, "Z", std::nullopt), F::folder(1, "A2", 3), F::folder(2, "C", 1)};
        r.cloud.feed << bj::array{F::folderEvent(11, "folder_renamed", 1, "A2", std::nullopt),
                                  F::folderEvent(12, "folder_moved", 1, "A2", 3),
                                  F::folderEvent(13, "folder_renamed", 2, "C", 1)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.files(), (QStringList{"Z/A2/C/big.bin", "Z/A2/x.txt"}));
        QVERIFY(!r.exists("A"));
        QCOMPARE(r.entry("Z/A2/C/big.bin")->uuid, std::optional<QString>("u1"));
        QCOMPARE(r.engine->folders().pathOf(2), QStringLiteral("Z/A2/C"));
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/api/v1/folders").isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // The full reconciliation brings what a lost event left behind: a file the
    // feed never announced, one moved. What no event explains is not taken on
    // the listing's word (a server put back from an older copy lists older
    // versions and lacks newer files, as a lost event would): a file changed
    // there keeps the version here as a conflicted copy beside the server's,
    // one no longer listed stays here and goes up again.
    void fullReconciliationHealsLostEvents() {
        Rig r;
        using F = FakeCloud;
        r.engine->setHealPeriod(1h);
        r.write("viejo.txt", "v1");
        r.write("movido.txt", "m");
        r.write("borrado.txt", "b");
        r.record({{"viejo.txt", "u1", Sha256::of("v1"), 2},
                  {"movido.txt", "u2", Sha256::of("m"), 1},
                  {"borrado.txt", "u3", Sha256::of("b"), 1}},
                 {{"D", 5}}, 50);
        r.cloud.feed << bj::array{r.cloud.serverFile(50, "borrado.txt", "u3", "b")};
        r.cloud.tree = bj::array{F::folder(5, "D", std::nullopt)};
        r.cloud.blobs.insert("u1", "v2");
        r.cloud.blobs.insert("u4", "nuevo");
        r.cloud.fileRecords = bj::array{F::fileRecord("viejo.txt", "u1", "v2"),
                                        F::fileRecord("movido.txt", "u2", "m", 5),
                                        F::fileRecord("nuevo.txt", "u4", "nuevo", 5)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.files(), (QStringList{"D/movido.txt", "D/nuevo.txt", "borrado.txt",
                                         "viejo (conflicted copy).txt", "viejo.txt"}));
        QCOMPARE(r.read("viejo.txt"), QByteArray("v2"));
        QCOMPARE(r.read("viejo (conflicted copy).txt"), QByteArray("v1"));
        QCOMPARE(r.read("borrado.txt"), QByteArray("b"));
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QStringList sent;
        for (const auto& req : r.cloud.requestsTo("POST", "/upload/initiate"))
            sent << QString::fromUtf8(json::asObject(req.json()).at("name").as_string().c_str());
        sent.sort();
        QCOMPARE(sent, (QStringList{"borrado.txt", "viejo (conflicted copy).txt"}));
        AWAIT_DONE(r.engine->stop());
    }

    // The full comparison with the server's listing costs a request per
    // thousand files: it runs when it is due (the first run of a record, an
    // hour after the last one, whichever process made that), and at once when
    // the feed is seen to miss changes (an event passed over), never merely
    // because an engine starts.
    void fullComparisonRunsWhenDue_data() {
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("unreadableEvent");
        QTest::addColumn<bool>("compares");
        QTest::newRow("never compared") << "never" << false << true;
        QTest::newRow("compared a minute ago") << "minute" << false << false;
        QTest::newRow("compared two hours ago") << "hours" << false << true;
        QTest::newRow("a time ahead of the clock (the clock was put back)")
            << "ahead" << false << true;
        QTest::newRow("compared a minute ago, then the feed passes over an event")
            << "minute" << true << true;
    }
    void fullComparisonRunsWhenDue() {
        QFETCH(QString, last);
        QFETCH(bool, unreadableEvent);
        QFETCH(bool, compares);
        Rig r;
        r.engine->setHealPeriod(1h);
        r.write("a.txt", "a");
        r.record({{"a.txt", "u1", Sha256::of("a"), 1}});
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (last != "never") {
            Manifest m(r.manifestPath());
            m.loadSync();
            m.healedAt = last == "minute"  ? now - 60000
                         : last == "hours" ? now - 7200000
                                           : now + 3600000;
            m.saveSync();
        }
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.txt", "u1", "a")};
        if (unreadableEvent) {
            r.cloud.feed << bj::array{bj::object{{"id", "x"}, {"event_type", "file_created"}},
                                      r.cloud.serverFile(1, "b.txt", "u2", "b")};
            r.cloud.fileRecords.push_back(FakeCloud::fileRecord("b.txt", "u2", "b"));
        }
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(!r.cloud.requestsTo("GET", "/api/v1/files").isEmpty(), compares);
        // What a comparison found is on record for the next run, whichever
        // process makes it.
        Manifest saved(r.manifestPath());
        saved.loadSync();
        QVERIFY(saved.healedAt.has_value());
        if (compares) QVERIFY(*saved.healedAt >= now);
        AWAIT_DONE(r.engine->stop());
    }

    // The feed names a folder this device has not seen (the tree was read
    // before the server made it, here in place of a file): the file first
    // lands at the top, and the full comparison, due at once and made with
    // the tree read again, puts it where the server has it in the same run.
    void aFileInAFolderNotSeenYetEndsWhereTheServerHasIt() {
        Rig r;
        using F = FakeCloud;
        r.engine->setHealPeriod(1h);
        r.write("a.txt", "a");
        r.record({{"a.txt", "u1", Sha256::of("a"), 1}});
        Manifest m(r.manifestPath());
        m.loadSync();
        m.healedAt = QDateTime::currentMSecsSinceEpoch() - 60000; // not due on its own
        m.saveSync();
        int trees = 0;
        r.cloud.intercept = [&](const RecordedRequest& req) -> std::optional<ScriptedResponse> {
            // Made on the server just after this run read the tree.
            if (req.path.endsWith("/folders/tree") && ++trees == 1) {
                const bj::array before = r.cloud.tree;
                r.cloud.tree = bj::array{F::folder(9, "Nueva", std::nullopt)};
                return ScriptedResponse::data(before);
            }
            return std::nullopt;
        };
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "x.txt", "u2", "equis", 9)};
        r.cloud.fileRecords =
            bj::array{F::fileRecord("a.txt", "u1", "a"), F::fileRecord("x.txt", "u2", "equis", 9)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.files(), (QStringList{"Nueva/x.txt", "a.txt"}));
        QVERIFY(r.entry("Nueva/x.txt"));
        QVERIFY(!r.entry("x.txt"));
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // A second engine on the same record (the next `sync --once`, the window
    // started again) finds the comparison made and goes straight to the feed;
    // unless the run before did not end in sync (here: a file the server
    // refused to take) or was killed before it saved its record: what such a
    // run left behind is what the comparison brings in line.
    void fullComparisonIsNotRepeatedByTheNextStart_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("listings");
        QTest::newRow("the run before ended in sync") << "synced" << 1;
        QTest::newRow("the run before left a file unsent") << "unsent" << 2;
        QTest::newRow("the run before was killed before its save") << "killed" << 2;
    }
    void fullComparisonIsNotRepeatedByTheNextStart() {
        QFETCH(QString, before);
        QFETCH(int, listings);
        Rig r;
        r.engine->setHealPeriod(1h);
        r.write("a.txt", "a");
        r.record({{"a.txt", "u1", Sha256::of("a"), 1}});
        r.cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.txt", "u1", "a")};
        if (before == "unsent") {
            r.write("nuevo.txt", "n");
            r.cloud.intercept = [](const RecordedRequest& req) -> std::optional<ScriptedResponse> {
                if (req.path.endsWith("/upload/initiate"))
                    return ScriptedResponse::json(403, bj::object{{"message", "No permitido"}});
                return std::nullopt;
            };
        }
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.cloud.requestsTo("GET", "/api/v1/files").size(), 1);
        AWAIT_DONE(r.engine->stop());
        Manifest saved(r.manifestPath());
        saved.loadSync();
        QCOMPARE(saved.healedAt.has_value(), before != "unsent");
        r.cloud.intercept = nullptr;
        if (before == "killed") {
            // A line of a placement the run never saved.
            QFile journal(r.manifestPath() + ".journal");
            QVERIFY(journal.open(QIODevice::Append));
            journal.write(
                json::dump(bj::object{{"put", "a.txt"},
                                      {"entry", bj::object{{"uuid", "u1"},
                                                           {"hash", json::toJson(Sha256::of("a"))},
                                                           {"size", 1}}},
                                      {"root", json::toJson(r.engine->rootDir())}}) +
                '\n');
        }
        r.make();
        r.engine->setHealPeriod(1h);
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.cloud.requestsTo("GET", "/api/v1/files").size(), listings);
        AWAIT_DONE(r.engine->stop());
    }

    // A single run (the command line's --once) watches nothing and sets up
    // no periodic cycle: it would never use them.
    void singleRunWatchesNothing() {
        Rig r;
        r.write("a.txt", "a");
        r.engine->setSingleRun(true);
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
        QVERIFY(!r.engine->isWatching());
        QVERIFY(r.watch.isNull());
        AWAIT_DONE(r.engine->stop());
    }

    // ---- what the sync deletes here -------------------------------------------

    // Every deletion the sync makes here goes to the system's trash.
    void deletionsHereGoToTheTrash_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("inTrash");
        QTest::newRow("a file deleted on the server") << "file" << QStringList{"a.txt"};
        QTest::newRow("a folder deleted on the server: its files, then the emptied folder")
            << "folder" << QStringList{"P", "b.txt"};
        QTest::newRow("a conflicted copy answered with the server's version")
            << "copy" << QStringList{"a (conflicted copy).txt"};
    }
    void deletionsHereGoToTheTrash() {
        QFETCH(QString, how);
        QFETCH(QStringList, inTrash);
        emptyTrash();
        Rig r;
        using F = FakeCloud;
        r.cloud.tree = bj::array{F::folder(1, "P", std::nullopt), F::folder(2, "Q", 1)};
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "a.txt", "ua", "A"),
                                  r.cloud.serverFile(2, "b.txt", "ub", "B", 2)};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.read("P/Q/b.txt"), QByteArray("B"));
        if (how == "file") {
            r.cloud.feed << bj::array{F::fileEvent(3, "file_deleted", "a.txt", "ua", {}, {})};
        } else if (how == "folder") {
            QFile(r.path("P/.DS_Store")).open(QIODevice::WriteOnly);
            r.cloud.feed << bj::array{F::folderEvent(3, "folder_deleted", 1, "P", {})};
            r.cloud.tree = bj::array{};
        } else {
            r.write("a (conflicted copy).txt", "mío");
            AWAIT_DONE(keepServerVersion(r.engine, "a (conflicted copy).txt"));
        }
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(trashed(), inTrash);
        if (how == "copy") QVERIFY(!r.exists("a (conflicted copy).txt"));
        if (how == "file") QVERIFY(!r.exists("a.txt"));
        if (how == "folder") {
            QVERIFY(QFileInfo(trashFiles() + "/P/Q").isDir()); // with what it held
            QVERIFY(!r.exists("P"));
        }
        if (how == "file") {
            QFile kept(trashFiles() + "/a.txt");
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("A"));
        }
        AWAIT_DONE(r.engine->stop());
    }

    // The guard of deletions here: the server's deletions that would take too
    // many files from this computer at once wait for the user's word, and
    // nothing is deleted meanwhile.
    void deletionGuardHere_data() {
        QTest::addColumn<bool>("folder");    // one folder deletion instead of a file each
        QTest::addColumn<int>("deleted");    // of 30 recorded
        QTest::addColumn<QString>("answer"); // "delete", "keep"
        QTest::newRow("a few files: no question") << false << 3 << "";
        QTest::newRow("every file, confirmed") << false << 30 << "delete";
        QTest::newRow("every file, kept") << false << 30 << "keep";
        QTest::newRow("a folder of 25, confirmed") << true << 25 << "delete";
        QTest::newRow("a folder of 25, kept") << true << 25 << "keep";
    }
    void deletionGuardHere() {
        QFETCH(bool, folder);
        QFETCH(int, deleted);
        QFETCH(QString, answer);
        emptyTrash();
        Rig r;
        using F = FakeCloud;
        QList<Rig::Row> rows = syncedFiles(r, deleted, folder ? "P" : "");
        for (int i = deleted; i < 30; ++i) {
            const QString name = QStringLiteral("g%1.txt").arg(i);
            r.write(name, name.toUtf8());
            rows.append({name, QStringLiteral("v%1").arg(i), Sha256::of(name.toUtf8()), 6});
        }
        r.record(rows,
                 folder ? QList<QPair<QString, qint64>>{{"P", 1}} : QList<QPair<QString, qint64>>{},
                 7);
        bj::array events{F::fileEvent(7, "file_created", "g29.txt", "v29", {}, {})};
        if (folder)
            events.push_back(F::folderEvent(8, "folder_deleted", 1, "P", {}));
        else
            for (int i = 0; i < deleted; ++i)
                events.push_back(F::fileEvent(8 + i, "file_deleted",
                                              QStringLiteral("f%1.txt").arg(i),
                                              QStringLiteral("u%1").arg(i), {}, {}));
        r.cloud.feed << events;
        AWAIT_DONE(r.engine->start());
        if (answer.isEmpty()) {
            QCOMPARE(r.state.status(), SyncStatus::synced);
            QCOMPARE(trashed().size(), deleted);
            QCOMPARE(r.engine->pendingDeletionHere(), 0);
            AWAIT_DONE(r.engine->stop());
            return;
        }
        QCOMPARE(r.state.status(), SyncStatus::error);
        QCOMPARE(
            r.state.message(),
            QStringLiteral("Se eliminarían %1 archivos de este equipo. Confirma para continuar.")
                .arg(deleted));
        QCOMPARE(r.engine->pendingDeletionHere(), deleted);
        QCOMPARE(r.files().size(), 30);
        QVERIFY(trashed().isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        // Asked again on the next start: the cursor stayed before the deletions.
        r.make();
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.engine->pendingDeletionHere(), deleted);
        QCOMPARE(r.engine->manifest().cursor, 7);
        QCOMPARE(r.files().size(), 30);

        if (answer == "delete") {
            AWAIT_DONE(r.engine->confirmDeletionHere());
            QCOMPARE(r.files().size(), 30 - deleted);
            QCOMPARE(trashed().size(), deleted + (folder ? 1 : 0)); // the files, the folder
        } else {
            AWAIT_DONE(r.engine->keepFilesHere());
            QCOMPARE(r.files().size(), 30);
            QVERIFY(trashed().isEmpty());
            // They went up again as new files.
            const auto sent = r.cloud.requestsTo("POST", "/upload/initiate");
            QCOMPARE(sent.size(), deleted);
            for (const auto& req : sent)
                QVERIFY(!json::asObject(req.json()).contains("file_uuid"));
        }
        QCOMPARE(r.engine->pendingDeletionHere(), 0);
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.engine->manifest().cursor, 8 + (folder ? 0 : deleted - 1));
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // A server that went back (restored from an older copy, replaced by an
    // empty one) stops the sync: nothing is deleted on either side, nothing is
    // fetched over what is here. Accepting it joins the folder with the server
    // as it is: everything here stays, what the server lacks goes up.
    void serverThatWentBack_data() {
        QTest::addColumn<WentBackCase>("world");
        using F = FakeCloud;
        // 30 files recorded up to event 40; the server's feed has events up to 20.
        QTest::newRow("restored: its feed ends before the cursor") << WentBackCase{
            [](Rig& r) {
                bj::array events;
                for (int i = 0; i < 10; ++i) {
                    const QString name = QStringLiteral("f%1.txt").arg(i);
                    events.push_back(F::fileEvent(11 + i, "file_created", name,
                                                  QStringLiteral("u%1").arg(i),
                                                  Sha256::of(name.toUtf8()), {}));
                    r.cloud.fileRecords.push_back(F::fileRecord(name, QStringLiteral("u%1").arg(i),
                                                                name.toUtf8(), {}, 11 + i));
                }
                // Older versions of what it still has.
                r.cloud.blobs.insert("u0", "antiguo");
                r.cloud.feed << events;
            },
            20,
            {}};
        QTest::newRow("replaced by an empty server") << WentBackCase{[](Rig&) {}, 30, {}};
        // Restored to a copy of event 30 (26 of the files), then written to by
        // another device: its events 31 to 45 pass the cursor, and event 40 is
        // not the one this record was made from. Only 4 files are missing.
        QTest::newRow("restored, then written to: another event under the cursor's id")
            << WentBackCase{
                   [](Rig& r) {
                       r.engine->setHealPeriod(1h);
                       bj::array events;
                       for (int i = 0; i < 26; ++i) {
                           const QString name = QStringLiteral("f%1.txt").arg(i);
                           const QString uuid = QStringLiteral("u%1").arg(i);
                           events.push_back(F::fileEvent(5 + i, "file_created", name, uuid,
                                                         Sha256::of(name.toUtf8()), {}));
                           r.cloud.fileRecords.push_back(
                               F::fileRecord(name, uuid, name.toUtf8(), {}, 5 + i));
                       }
                       for (int i = 0; i < 15; ++i) {
                           const QString name = QStringLiteral("n%1.txt").arg(i);
                           const QString uuid = QStringLiteral("n%1").arg(i);
                           events.push_back(r.cloud.serverFile(31 + i, name, uuid, name.toUtf8()));
                           r.cloud.fileRecords.push_back(
                               F::fileRecord(name, uuid, name.toUtf8(), {}, 31 + i));
                       }
                       r.cloud.feed << events;
                       // What event 40 was when this record was made.
                       Manifest m(r.manifestPath());
                       m.loadSync();
                       const bj::object at40 = F::fileEvent(40, "file_created", "f29.txt", "u29",
                                                            Sha256::of("f29.txt"), {});
                       m.cursorEvent =
                           CursorEvent{40, eventFingerprint(*ChangeEvent::fromJson(at40))};
                       m.saveSync();
                   },
                   4,
                   {"n0.txt", "n1.txt", "n10.txt", "n11.txt", "n12.txt", "n13.txt", "n14.txt",
                    "n2.txt", "n3.txt", "n4.txt", "n5.txt", "n6.txt", "n7.txt", "n8.txt",
                    "n9.txt"}};
        // The feed still shows the cursor, but the listing lacks most files
        // and no event says why.
        QTest::newRow("its listing lacks most files, without events") << WentBackCase{
            [](Rig& r) {
                r.engine->setHealPeriod(1h);
                bj::array events;
                for (int i = 0; i < 5; ++i) {
                    const QString name = QStringLiteral("f%1.txt").arg(i);
                    events.push_back(F::fileEvent(36 + i, "file_created", name,
                                                  QStringLiteral("u%1").arg(i),
                                                  Sha256::of(name.toUtf8()), {}));
                    r.cloud.fileRecords.push_back(F::fileRecord(name, QStringLiteral("u%1").arg(i),
                                                                name.toUtf8(), {}, 36 + i));
                }
                r.cloud.feed << events;
            },
            25,
            {}};
    }
    void serverThatWentBack() {
        QFETCH(WentBackCase, world);
        emptyTrash();
        Rig r;
        const QList<Rig::Row> rows = syncedFiles(r, 30);
        r.record(rows, {}, 40);
        world.setup(r);
        const QStringList before = r.files();
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY(r.state.message().startsWith(
            QStringLiteral("El servidor tiene menos de lo que este equipo ya sincronizó")));
        QVERIFY(r.engine->serverWentBack());
        QCOMPARE(r.files(), before);
        QCOMPARE(r.read("f0.txt"), QByteArray("f0.txt"));
        QVERIFY(trashed().isEmpty());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(r.cloud.requestsTo("GET", "/sync/download/").isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        QCOMPARE(r.engine->manifest().files.size(), 30); // the record is kept until the answer

        AWAIT_DONE(r.engine->acceptServerState());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QVERIFY(!r.engine->serverWentBack());
        QStringList after = before + world.comeDown;
        after.sort();
        QCOMPARE(r.files(), after);
        QVERIFY(trashed().isEmpty());
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        const auto sent = r.cloud.requestsTo("POST", "/upload/initiate");
        QCOMPARE(sent.size(), world.missing);
        for (const auto& req : sent)
            QVERIFY(!json::asObject(req.json()).contains("file_uuid"));
        QCOMPARE(r.engine->manifest().files.size(), 30 + world.comeDown.size());
        AWAIT_DONE(r.engine->stop());
    }

    // The server put back from a copy taken after this device's pull and
    // before its upload: the copy holds the cursor, only the uploaded file is
    // missing (or older there), with no event to say why (one file: as few
    // as a lost event leaves). The upload's own event is gone from the feed
    // too, so the server went back: the sync stops and the file stays here,
    // also when the server was written to since (other events after the
    // cursor, under the ids the upload's had: an edit of that very file
    // would otherwise come down over the one sent). A feed that shows the
    // upload goes on as ever.
    void ownUploadGoneWithTheServersData_data() {
        QTest::addColumn<bool>("announced");    // the feed shows the upload's event
        QTest::addColumn<bool>("edit");         // the upload is a new version of f0.txt
        QTest::addColumn<bool>("writtenSince"); // then f0.txt was edited on the server
        QTest::newRow("the server went back to before the upload") << false << false << false;
        QTest::newRow("the feed shows the upload") << true << false << false;
        QTest::newRow("went back to before an edit, then that file edited there")
            << false << true << true;
        QTest::newRow("went back to before an edit, then another file edited there")
            << false << false << true;
        QTest::newRow("an edit sent, then that file edited there after it") << true << true << true;
    }
    void ownUploadGoneWithTheServersData() {
        QFETCH(bool, announced);
        QFETCH(bool, edit);
        QFETCH(bool, writtenSince);
        using F = FakeCloud;
        emptyTrash();
        Rig r;
        // The server put back from its copy has no event of the upload.
        r.cloud.announceUploads = announced;
        const QList<Rig::Row> rows = syncedFiles(r, 3);
        r.record(rows, {}, 40);
        r.cloud.feed << bj::array{
            F::fileEvent(40, "file_created", "f2.txt", "u2", Sha256::of("f2.txt"), {})};
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            r.cloud.fileRecords.push_back(
                F::fileRecord(name, QStringLiteral("u%1").arg(i), name.toUtf8(), {}, 1 + i));
        }
        const QString sent = edit ? QStringLiteral("f0.txt") : QStringLiteral("nuevo.txt");
        r.write(sent, "hecho aquí");
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
        const std::optional<QString> uuid = r.entry(sent)->uuid;
        QVERIFY(uuid);
        AWAIT_DONE(r.engine->stop());
        if (announced && !edit)
            r.cloud.fileRecords.push_back(F::fileRecord("nuevo.txt", *uuid, "hecho aquí", {}, 4));
        if (announced && edit)
            r.cloud.fileRecords[0] = F::fileRecord("f0.txt", "u0", "hecho aquí", {}, 1);
        if (writtenSince) {
            // Someone else's edit, with the next id the feed has.
            const QString edited = edit ? QStringLiteral("f0.txt") : QStringLiteral("f1.txt");
            const QString editedUuid = edit ? QStringLiteral("u0") : QStringLiteral("u1");
            r.cloud.blobs.insert(editedUuid, "de otro");
            r.cloud.announced.push_back(F::fileEvent(announced ? 42 : 41, "file_updated", edited,
                                                     editedUuid, Sha256::of("de otro"), {}));
            r.cloud.fileRecords[edit ? 0 : 1] =
                F::fileRecord(edited, editedUuid, "de otro", {}, edit ? 1 : 2);
        }
        const int downloads = r.cloud.requestsTo("GET", "/sync/download/").size();

        // The next run, with a full reconciliation due.
        r.make();
        r.engine->setHealPeriod(1h);
        AWAIT_DONE(r.engine->start());
        // What was sent and then taken over by a later edit is in the
        // server's history; what the server lost is kept here.
        QCOMPARE(r.read(sent), announced && edit && writtenSince ? QByteArray("de otro")
                                                                 : QByteArray("hecho aquí"));
        QVERIFY(trashed().isEmpty());
        QCOMPARE(r.engine->serverWentBack(), !announced);
        QCOMPARE(r.state.status(), announced ? SyncStatus::synced : SyncStatus::error);
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        if (!announced) QCOMPARE(r.cloud.requestsTo("GET", "/sync/download/").size(), downloads);
        QCOMPARE(r.engine->manifest().cursor, announced ? (writtenSince ? 42 : 41) : 40);
        AWAIT_DONE(r.engine->stop());
    }

    // The server put back, while the engine runs, from a copy taken before
    // this device's edit of f0.txt reached it; then another file changes
    // here. The watch's push must not send it first: the feed would show
    // that upload, the next pull would take the lost edit for seen, and
    // its full comparison would bring the older f0.txt down over the edit.
    // It stops at the question instead, having sent nothing.
    void pushAfterTheServerLostThisDevicesUpload() {
        using F = FakeCloud;
        emptyTrash();
        Rig r;
        r.engine->setTimings(60ms, 1h);
        r.engine->setHealPeriod(1ms); // every run compares with the whole listing
        const QList<Rig::Row> rows = syncedFiles(r, 3);
        r.record(rows, {}, 40);
        r.cloud.feed << bj::array{
            F::fileEvent(40, "file_created", "f2.txt", "u2", Sha256::of("f2.txt"), {})};
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            r.cloud.fileRecords.push_back(
                F::fileRecord(name, QStringLiteral("u%1").arg(i), name.toUtf8(), {}, 1 + i));
        }
        // The copy the server goes back to never had the edit's event.
        r.cloud.announceUploads = false;
        r.write("f0.txt", "hecho aquí");
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
        QCOMPARE(r.engine->manifest().cursor, 40);

        // Put back; what it is sent from now on it announces.
        r.cloud.announceUploads = true;
        r.write("f1.txt", "también aquí");
        QVERIFY(pushAfterWatch(r, "f1.txt"));
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY(r.state.message().startsWith(
            QStringLiteral("El servidor tiene menos de lo que este equipo ya sincronizó")));
        QVERIFY(r.engine->serverWentBack());
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
        AWAIT_THROWS(SyncHeld, QString(), r.engine->syncNow());
        QCOMPARE(r.read("f0.txt"), QByteArray("hecho aquí"));
        QVERIFY(trashed().isEmpty());
        QVERIFY(r.cloud.requestsTo("GET", "/sync/download/").isEmpty());
        AWAIT_DONE(r.engine->stop());
    }

    // The server put back from an older copy while the engine runs, then
    // written to by another device (which sent f1.txt again, the same bytes
    // under a new UUID): event 40, where the record's cursor rests, is now
    // another one. Whatever starts the next run, it stops at the question
    // before it decides anything from that server: nothing comes down,
    // nothing is deleted there (not even f1.txt, deleted here, whose
    // recorded UUID the server lost). The server may also go back while a
    // pull is under way: the tree load of a folder event finds it, and the
    // pull stops there rather than passing over that event.
    void serverPutBackUnderARunningEngine_data() {
        QTest::addColumn<QString>("trigger");
        QTest::newRow("the periodic cycle") << "cycle";
        QTest::newRow("the watch's push of a deletion here") << "push";
        QTest::newRow("sync now") << "now";
        QTest::newRow("put back while a pull runs") << "mid-pull";
    }
    void serverPutBackUnderARunningEngine() {
        QFETCH(QString, trigger);
        using F = FakeCloud;
        emptyTrash();
        Rig r;
        r.engine->setTimings(60ms, trigger == "cycle" || trigger == "mid-pull" ? 150ms : 1h);
        const QList<QByteArray> names{"f0.txt", "f1.txt", "f2.txt"};
        for (int i = 0; i < 3; ++i) {
            const QString uuid = QStringLiteral("u%1").arg(i);
            r.cloud.fileRecords.push_back(F::fileRecord(names[i], uuid, names[i], {}, 1 + i));
        }
        r.cloud.feed << bj::array{r.cloud.serverFile(38, "f0.txt", "u0", "f0.txt"),
                                  r.cloud.serverFile(39, "f1.txt", "u1", "f1.txt"),
                                  r.cloud.serverFile(40, "f2.txt", "u2", "f2.txt")};
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.engine->manifest().cursor, 40);
        QCOMPARE(r.files(), (QStringList{"f0.txt", "f1.txt", "f2.txt"}));

        // The server as it is once put back and written to.
        const bj::array putBack{
            F::fileEvent(38, "file_created", "f0.txt", "u0", Sha256::of("f0.txt"), {}),
            r.cloud.serverFile(39, "f1.txt", "n1", "f1.txt"),
            r.cloud.serverFile(40, "otro.txt", "n2", "otro"),
            r.cloud.serverFile(41, "tarde.txt", "n3", "tarde")};
        bj::array listed{F::fileRecord("f0.txt", "u0", "f0.txt", {}, 1),
                         F::fileRecord("f1.txt", "n1", "f1.txt", {}, 4),
                         F::fileRecord("otro.txt", "n2", "otro", {}, 5),
                         F::fileRecord("tarde.txt", "n3", "tarde", {}, 6)};
        bool wentBack = false;
        if (trigger == "mid-pull") {
            // Before it went back, the server had a new file, then a new
            // folder and a file in it; the pull reads them in one page.
            r.cloud.tree = bj::array{F::folder(7, "nueva", std::nullopt)};
            r.cloud.feed.back().push_back(r.cloud.serverFile(41, "antes.txt", "u4", "antes"));
            r.cloud.feed.back().push_back(F::folderEvent(42, "folder_created", 7, "nueva", {}));
            r.cloud.feed.back().push_back(r.cloud.serverFile(43, "dentro.txt", "u3", "d", 7));
            // Put back right after the pull read its page: the folder's tree
            // load finds the cursor's event replaced.
            r.cloud.intercept = [&, putBack](const RecordedRequest& q) {
                std::optional<ScriptedResponse> answer;
                if (!q.path.endsWith("/sync/changes")) return answer;
                if (wentBack && q.rawQuery.startsWith("since=39&"))
                    answer = ScriptedResponse::data(bj::array(putBack.begin() + 2, putBack.end()));
                if (q.rawQuery.startsWith("since=40&")) wentBack = true;
                return answer;
            };
        } else {
            r.cloud.feed = {putBack};
            r.cloud.fileRecords = listed;
        }
        const int downloads = r.cloud.requestsTo("GET", "/sync/download/").size();
        const QString manifestBefore = [&] {
            QFile f(r.manifestPath());
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        }();

        QStringList here{"f0.txt", "f1.txt", "f2.txt"};
        int fetched = 0;
        if (trigger == "mid-pull") {
            // Read before the server went back: applied.
            here.prepend("antes.txt");
            fetched = 1;
        }
        if (trigger == "cycle" || trigger == "mid-pull") {
            QTRY_VERIFY_WITH_TIMEOUT(r.state.status() == SyncStatus::error, 5000);
            AWAIT_DONE(r.engine->idle());
        } else if (trigger == "push") {
            QVERIFY(QFile::remove(r.path("f1.txt")));
            here.removeOne("f1.txt");
            QVERIFY(pushAfterWatch(r, "f1.txt"));
        } else {
            AWAIT_THROWS(SyncHeld, QString(), r.engine->syncNow());
        }
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY(r.state.message().startsWith(
            QStringLiteral("El servidor tiene menos de lo que este equipo ya sincronizó")));
        QVERIFY(r.engine->serverWentBack());
        QCOMPARE(r.files(), here);
        QCOMPARE(r.cloud.requestsTo("GET", "/sync/download/").size(), downloads + fetched);
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(r.cloud.requestsTo("POST", "/folders").isEmpty());
        QVERIFY(trashed().isEmpty());
        // The record stays as it was until the user answers.
        QVERIFY(r.entry("f1.txt"));
        QCOMPARE(r.entry("f1.txt")->uuid, QStringLiteral("u1"));
        QCOMPARE(r.engine->manifest().cursor, 40);
        QFile saved(r.manifestPath());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), manifestBefore);
        AWAIT_DONE(r.engine->stop());
    }

    // A recorded folder deleted or renamed here while no sync ran is a
    // deletion here: it is not made again from the server's tree, and goes on
    // the server; a folder new on the server is made here.
    void folderGoneWhileAwayIsALocalDeletion_data() {
        QTest::addColumn<bool>("renamed");
        QTest::newRow("deleted") << false;
        QTest::newRow("renamed") << true;
    }
    void folderGoneWhileAwayIsALocalDeletion() {
        QFETCH(bool, renamed);
        Rig r;
        using F = FakeCloud;
        r.cloud.tree = bj::array{F::folder(1, "P", std::nullopt), F::folder(2, "P/Sub", 1),
                                 F::folder(3, "Nueva", std::nullopt)};
        r.cloud.tree = bj::array{F::folder(1, "P", std::nullopt), F::folder(2, "Sub", 1),
                                 F::folder(3, "Nueva", std::nullopt)};
        r.cloud.feed << bj::array{F::folderEvent(5, "folder_created", 3, "Nueva", {})};
        r.record({{"P/a.txt", "ua", Sha256::of("A"), 1}}, {{"P", 1}, {"P/Sub", 2}}, 4);
        QDir().mkpath(r.root());
        if (renamed) r.write("P2/a.txt", "A");
        AWAIT_DONE(r.engine->start());
        QVERIFY(!r.exists("P"));
        QVERIFY(QFileInfo(r.path("Nueva")).isDir());
        QCOMPARE(r.cloud.requestsTo("DELETE", "/sync/files/ua").size(), 1);
        QCOMPARE(r.cloud.requestsTo("DELETE", "/folders/1").size(), 1);
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), renamed ? 1 : 0);
        AWAIT_DONE(r.engine->stop());
    }

    // "Restore files" after the server-side guard only restores: the files
    // and their folders (empty ones included) come back, and no later push
    // deletes any of them on the server, not even a file whose download failed.
    void restoreAfterTheGuardDeletesNothing() {
        Rig r;
        using F = FakeCloud;
        r.cloud.tree =
            bj::array{F::folder(1, "Clientes", std::nullopt), F::folder(2, "Vacía", 1),
                      F::folder(3, "Proyectos", std::nullopt), F::folder(4, "Entregas 2025", 3)};
        QList<Rig::Row> rows = syncedFiles(r, 12, "Clientes");
        QList<Rig::Row> more = syncedFiles(r, 12, "Proyectos/Entregas 2025");
        for (Rig::Row& row : more)
            row.uuid = *row.uuid + "e";
        for (const Rig::Row& row : more)
            r.cloud.blobs.insert(*row.uuid, QFileInfo(row.path).fileName().toUtf8());
        rows << more;
        rows << syncedFiles(r, 1, "Proyectos").first();
        QDir().mkpath(r.path("Clientes/Vacía"));
        r.record(rows, {{"Clientes", 1},
                        {"Clientes/Vacía", 2},
                        {"Proyectos", 3},
                        {"Proyectos/Entregas 2025", 4}});
        for (const Rig::Row& row : rows)
            r.cloud.fileRecords.push_back(F::fileRecord(QFileInfo(row.path).fileName(), *row.uuid,
                                                        QFileInfo(row.path).fileName().toUtf8()));
        QDir(r.path("Clientes")).removeRecursively();
        QDir(r.path("Proyectos/Entregas 2025")).removeRecursively();
        r.cloud.failingDownloads.insert("u3e");
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.engine->pendingMassDeletion(), 24);

        AWAIT_DONE(r.engine->restoreMassDeletion());
        QCOMPARE(r.files().size(), 24);
        QVERIFY(QFileInfo(r.path("Clientes/Vacía")).isDir());
        QVERIFY(QFileInfo(r.path("Proyectos/Entregas 2025")).isDir());
        AWAIT_DONE(r.engine->syncNow());
        r.cloud.failingDownloads.clear();
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.files().size(), 25);
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QCOMPARE(r.engine->pendingMassDeletion(), 0);
        AWAIT_DONE(r.engine->stop());
    }

    void vanishedRootDeletesNothing() {
        Rig r;
        r.write("a.txt", "a");
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.entry("a.txt"));
        AWAIT_DONE(r.engine->stop());
        QVERIFY(QDir(r.root()).removeRecursively()); // the drive went away
        r.make();
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY(r.state.message().contains(r.root()));
        QVERIFY(!QFileInfo::exists(r.root()));
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        // An immediate cycle neither.
        AWAIT_THROWS(Error, QString(), r.engine->syncNow());
        QVERIFY(!QFileInfo::exists(r.root()));
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
    }

    void anotherRootStartsFreshAndDeletesNothing() {
        Rig r;
        r.write("a.txt", "a");
        AWAIT_DONE(r.engine->start());
        AWAIT_DONE(r.engine->stop());
        r.make(r.dir.filePath("otra"));
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(r.engine->manifest().files.isEmpty());
        QCOMPARE(r.engine->manifest().root, std::optional<QString>(r.dir.filePath("otra")));
        AWAIT_DONE(r.engine->stop());
    }

    void sameSizeAndTimeEditIsStillSeen() {
        Rig r;
        r.write("a.txt", "uno");
        QFile f(r.path("a.txt"));
        const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        f.close();
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.entry("a.txt"));
        // New and sent whole, it was hashed as it was read for sending; that
        // hash is the one the cache keeps.
        HashCache cache(QFileInfo(r.manifestPath()).absolutePath() + "/hash-cache.bin");
        cache.load(r.root());
        QCOMPARE(cache.lookup("a.txt", *fileStamp(r.path("a.txt"))),
                 std::optional<QString>(Sha256::of("uno")));
        AWAIT_DONE(r.engine->syncNow()); // hashes now come from the cache
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 1);
        // Same size, same modification time: only the change time tells.
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.write("dos");
        QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        f.close();
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.cloud.requestsTo("POST", "/upload/initiate").size(), 2);
        QCOMPARE(r.entry("a.txt")->hash, std::optional<QString>(Sha256::of("dos")));
        AWAIT_DONE(r.engine->stop());
    }

    // A file is read once each way: one sent in chunks is hashed as it is
    // read for sending, one downloaded is hashed as it streams in (and the
    // hash cache then vouches for it: the push does not read it again).
    // Counted as the system sees it: each time the file is opened only to
    // be read. A write made right after (same size) is still seen: a
    // downloaded file is dated before that write could be.
    void aFileBroughtEitherWayIsReadOnce_data() {
        QTest::addColumn<bool>("downloaded");
        QTest::addColumn<int>("reads");
        QTest::newRow("sent in chunks") << false << 1;
        QTest::newRow("downloaded") << true << 0;
    }
    void aFileBroughtEitherWayIsReadOnce() {
        QFETCH(bool, downloaded);
        QFETCH(int, reads);
        Rig r;
        const QByteArray content(SyncEngine::kChunkSize + 100, 'x');
        QDir().mkpath(r.root());
        if (downloaded)
            r.cloud.feed << bj::array{r.cloud.serverFile(1, "grande.bin", "u1", content)};
        else
            r.write("grande.bin", content);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const ScopeExit closeWatch([watch] { ::close(watch); });
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(r.root()).constData(),
                                  IN_OPEN | IN_CLOSE_NOWRITE) >= 0);
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        int opened = 0;
        alignas(struct inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(p);
                // The opens keep two reads' closes apart (the system merges
                // two events in a row that are the same).
                if ((e->mask & IN_CLOSE_NOWRITE) && e->len && QByteArray(e->name) == "grande.bin")
                    ++opened;
                p += sizeof(struct inotify_event) + e->len;
            }
        QCOMPARE(opened, reads);
        QCOMPARE(r.read("grande.bin"), content);

        const QByteArray edited(content.size(), 'y');
        r.write("grande.bin", edited);
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.entry("grande.bin")->hash, std::optional<QString>(Sha256::of(edited)));
        QCOMPARE(r.cloud.requestsTo("POST", "/complete").size(), downloaded ? 1 : 2);
        AWAIT_DONE(r.engine->stop());
    }

    // ---- life cycle -------------------------------------------------------------

    void startLogsAndIgnoresASecondStart() {
        Rig r;
        r.record({{"a", "1", "x", 1}, {"b", "2", "x", 1}, {"c", "3", "x", 1}});
        r.write("a", "a");
        r.write("b", "b");
        r.write("c", "c");
        r.cloud.server.setHandler([](const RecordedRequest& q) {
            if (q.path.endsWith("/initiate"))
                return ScriptedResponse::json(500, bj::object{{"message", "no"}});
            if (q.path.endsWith("/folders/tree") || q.path.endsWith("/sync/changes") ||
                q.path.endsWith("/api/v1/files"))
                return ScriptedResponse::data(bj::array{});
            return ScriptedResponse::data(bj::object{});
        });
        QFile::remove(AppLog::path());
        AWAIT_DONE(r.engine->start());
        QFile log(AppLog::path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(
            text.contains(QStringLiteral("  sync start OK: rootDir=%1, archivos en manifest=3\n")
                              .arg(r.root())),
            qPrintable(text));
        // The first file of the listing, whichever it is, was logged before its upload failed.
        bool logged = false;
        for (const char* f : {"a", "b", "c"})
            logged |= text.contains(
                QStringLiteral("push: cambio en %1 (local=%2, manifest=x, server=-)\n")
                    .arg(QLatin1String(f), Sha256::of(f).left(10)));
        QVERIFY2(logged, qPrintable(text));
        const int before = r.cloud.server.requests().size();
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.cloud.server.requests().size(), before);
        AWAIT_DONE(r.engine->stop());
    }

    // A name holding "%1" is logged as it is.
    void logLinesKeepPercentSignsOfNames() {
        Rig r;
        r.write("50%1.txt", "ab");
        QFile::remove(AppLog::path());
        AWAIT_DONE(r.engine->start());
        QFile log(AppLog::path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(
            text.contains(QStringLiteral("upload: 50%1.txt (uuid=null, folder=null, 2 bytes)")),
            qPrintable(text));
        AWAIT_DONE(r.engine->stop());
    }

    void startAgainstAnUnreachableServer() {
        Rig r;
        r.api =
            std::make_shared<ApiClient>(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("t"));
        r.make();
        QFile::remove(AppLog::path());
        AWAIT_DONE(r.engine->start());
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY(!r.state.message().isEmpty());
        QVERIFY(!r.engine->running());
        QVERIFY(!r.engine->isWatching());
        QFile log(AppLog::path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("  sync start ERROR: " + r.state.message().toUtf8()));
    }

    void debounceAndOwnerFiles() {
        Rig r;
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.watch);
        // A push that finds nothing changed asks the server nothing: the runs are counted.
        QSignalSpy runs(r.engine.get(), &SyncEngine::runFinished);
        for (int i = 0; i < 20; ++i) {
            r.watch->emitChange(r.path(QStringLiteral("f%1.txt").arg(i)),
                                DirectoryWatch::Change::Modified);
            QTest::qWait(5);
        }
        r.watch->emitChange(r.path("Ventas/~$Informe.docx"), DirectoryWatch::Change::Removed);
        r.watch->emitChange(r.path("~$Nuevo.docx"), DirectoryWatch::Change::Added);
        r.watch->emitChange(r.path(".~lock.Hoja.ods#"), DirectoryWatch::Change::Removed);
        r.watch->emitChange(r.path("Informe.docx"), DirectoryWatch::Change::Removed);
        QCOMPARE(r.closed, (QList<QString>{"Informe.docx", "Hoja.ods"}));
        QTRY_COMPARE_WITH_TIMEOUT(runs.size(), 1, 5000);
        QTest::qWait(300);
        QCOMPARE(runs.size(), 1);
        AWAIT_DONE(r.engine->stop());
    }

    // Resuming while the server gives no answer (every connection closed
    // unanswered): "Error" with why, never "Sincronizando…" left standing;
    // the engine still watches and asks again, each wait twice the last up
    // to the longest, and goes on by itself once the server answers.
    // The status line of a server that does not answer reads as one
    // sentence whatever reason the network gives.
    void unreachableInWords_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("retrying");
        QTest::addColumn<QString>("text");
        const QString refused = QStringLiteral(
            "El servidor 127.0.0.1:8000 rechazó la conexión: ¿está en marcha y es correcto el "
            "puerto?");
        QTest::newRow("a question, retried")
            << refused << true
            << QStringLiteral("No se puede conectar con el servidor: el servidor 127.0.0.1:8000 "
                              "rechazó la conexión: ¿está en marcha y es correcto el puerto? Se "
                              "volverá a intentar automáticamente.");
        QTest::newRow("a question, once")
            << refused << false
            << QStringLiteral("No se puede conectar con el servidor: el servidor 127.0.0.1:8000 "
                              "rechazó la conexión: ¿está en marcha y es correcto el puerto?");
        QTest::newRow("a statement with its full stop")
            << QStringLiteral("Sin respuesta del servidor 127.0.0.1:8000 (tiempo de espera "
                              "agotado).")
            << true
            << QStringLiteral("No se puede conectar con el servidor: sin respuesta del servidor "
                              "127.0.0.1:8000 (tiempo de espera agotado). Se volverá a intentar "
                              "automáticamente.");
        QTest::newRow("an acronym keeps its case")
            << QStringLiteral("TLS no disponible") << false
            << QStringLiteral("No se puede conectar con el servidor: TLS no disponible");
    }
    void unreachableInWords() {
        QFETCH(QString, reason);
        QFETCH(bool, retrying);
        QFETCH(QString, text);
        QCOMPARE(SyncEngine::unreachableText(reason, retrying), text);
    }

    void resumeWithoutAnswerRecoversByItself() {
        Rig r;
        AWAIT_DONE(r.engine->start());
        AWAIT_DONE(r.engine->pause());
        r.engine->setTimings(60ms, 100ms);
        r.engine->setRetryDelays(50ms, 200ms);
        QFile::remove(AppLog::path());
        r.cloud.intercept = [](const RecordedRequest&) -> std::optional<ScriptedResponse> {
            return ScriptedResponse::dropped();
        };
        AWAIT_THROWS(NetworkError, QString(), r.engine->resume());
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY2(
            r.state.message().startsWith(QStringLiteral("No se puede conectar con el servidor: ")),
            qPrintable(r.state.message()));
        QVERIFY(r.engine->serverUnreachable());
        QVERIFY(r.engine->isWatching());

        QStringList seen;
        connect(&r.state, &SyncState::changed, this, [&] { seen << r.state.statusName(); });
        QTRY_VERIFY_WITH_TIMEOUT(logText().count(QStringLiteral("siguiente intento en")) >= 5,
                                 5000);
        QVERIFY2(std::all_of(seen.begin(), seen.end(),
                             [](const QString& s) { return s == QLatin1String("error"); }),
                 qPrintable(seen.join(u' ')));
        QStringList waits;
        static const QRegularExpression wait(QStringLiteral("siguiente intento en (\\d+) ms"));
        for (auto it = wait.globalMatch(logText()); it.hasNext();)
            waits << it.next().captured(1);
        QCOMPARE(waits.mid(0, 5), (QStringList{"50", "100", "200", "200", "200"}));

        r.cloud.intercept = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(r.state.status(), SyncStatus::synced, 5000);
        QVERIFY(!r.engine->serverUnreachable());
        QVERIFY(logText().contains(QStringLiteral("sync: el servidor vuelve a responder")));
        AWAIT_DONE(r.engine->stop());
    }

    void stopPauseResumeAndSyncNow() {
        Rig r;
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.engine->isWatching());
        AWAIT_DONE(r.engine->pause());
        QCOMPARE(r.state.status(), SyncStatus::paused);
        QVERIFY(!r.engine->isWatching());
        AWAIT_DONE(r.engine->resume());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QVERIFY(r.engine->isWatching());
        AWAIT_DONE(r.engine->stop());
        QCOMPARE(r.state.status(), SyncStatus::disconnected);
        QVERIFY(!r.engine->running());

        // An immediate cycle after stop: synced and running, but no watch.
        r.write("tras-stop.txt", "x");
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QVERIFY(r.engine->running());
        QVERIFY(!r.engine->isWatching());
        QVERIFY(r.entry("tras-stop.txt"));

        // A push whose one upload fails inside syncNow ends synced, naming it.
        r.write("falla.txt", "x");
        r.cloud.failChunkIndex = 0;
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.state.status(), SyncStatus::synced);
        QCOMPARE(r.state.message(),
                 QStringLiteral("Archivo «falla.txt»: no se pudo subir (disco lleno)"));
        // A failing pull reaches the caller.
        r.cloud.failChanges = true;
        AWAIT_THROWS(ApiException, "feed down", r.engine->syncNow());
    }

    void overlappingTriggersRunOneAtATime() {
        Rig r;
        r.write("a.txt", "a");
        AWAIT_DONE(r.engine->start());
        r.write("b.txt", "b");
        // A slow server: every request takes a while, so triggers pile up.
        // Its feed shows the uploads, a.txt's and then b.txt's.
        auto sent = std::make_shared<bool>(false);
        r.cloud.server.setHandler([sent](const RecordedRequest& q) {
            ScriptedResponse resp = ScriptedResponse::data(bj::array{});
            bj::array feed{
                FakeCloud::fileEvent(1, "file_created", "a.txt", "srv-100", Sha256::of("a"), {})};
            if (*sent)
                feed.push_back(
                    FakeCloud::fileEvent(2, "file_created", "b.txt", "ub", Sha256::of("b"), {}));
            if (q.path.endsWith("/sync/changes")) {
                qint64 since = 0;
                for (const auto& [k, v] : q.queryItems)
                    if (k == QStringLiteral("since")) since = v.toLongLong();
                bj::array page;
                for (const auto& e : feed)
                    if (e.as_object().at("id").as_int64() > since) page.push_back(e);
                resp = ScriptedResponse::data(page);
            } else if (q.path.endsWith("/initiate"))
                resp = ScriptedResponse::data(bj::object{{"upload_uuid", "up"}});
            else if (q.path.endsWith("/chunk"))
                resp = ScriptedResponse::data(bj::object{});
            else if (q.path.endsWith("/complete")) {
                *sent = true;
                resp = ScriptedResponse::data(bj::object{{"uuid", "ub"}});
            } else if (q.path.endsWith("/sync/devices"))
                resp = ScriptedResponse::data(bj::object{});
            return resp.delay(30);
        });
        auto first = settle(r.engine->syncNow(), 1); // starts, and is left running
        QVERIFY(!first->done);
        r.watch->emitChange(r.path("b.txt"), DirectoryWatch::Change::Added);
        AWAIT_DONE(r.engine->syncNow()); // waits for a cycle that includes it
        QVERIFY(first->done);
        QTest::qWait(200); // the debounced push, if any, ran too
        AWAIT_DONE(r.engine->idle());
        // b.txt went up exactly once.
        int initiates = 0;
        for (const auto& q : r.cloud.server.requests())
            if (q.path.endsWith("/initiate") && json::asObject(q.json()).at("name") == "b.txt")
                ++initiates;
        QCOMPARE(initiates, 1);
        AWAIT_DONE(r.engine->stop());
    }

    void ensureLocalAndResolveLocalPath() {
        Rig r;
        AWAIT_DONE(r.engine->start());
        r.cloud.blobs.insert("u1", "contenido");
        AWAIT_OK(const auto got, r.engine->ensureLocal("u1", "Proyectos/plan.txt"));
        QCOMPARE(got, std::optional<QString>(r.path("Proyectos/plan.txt")));
        QCOMPARE(r.read("Proyectos/plan.txt"), QByteArray("contenido"));
        QCOMPARE(*r.entry("Proyectos/plan.txt"),
                 (ManifestEntry{QStringLiteral("u1"), Sha256::of("contenido"), 9}));
        const int before = r.cloud.server.requests().size();
        AWAIT_OK(const auto again, r.engine->ensureLocal("u1", "Proyectos/plan.txt"));
        QCOMPARE(again, got);
        QCOMPARE(r.cloud.server.requests().size(), before); // no request for a file present
        AWAIT_OK(const auto failed, r.engine->ensureLocal("missing", "x.txt"));
        QVERIFY(!failed);
        QVERIFY(!r.exists("x.txt"));
        AWAIT_OK(const auto outside, r.engine->ensureLocal("u1", "../fuera.txt"));
        QVERIFY(!outside);
        QVERIFY(!QFileInfo::exists(r.dir.filePath("fuera.txt")));
        QCOMPARE(r.engine->resolveLocalPath("u1"), got);
        QVERIFY(!r.engine->resolveLocalPath("nadie"));
        AWAIT_DONE(r.engine->stop());
    }
};

QTEST_GUILESS_MAIN(TstSyncEngine)
#include "tst_sync_engine.moc"
