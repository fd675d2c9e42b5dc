// The parts of RealtimeService on their own, without a realtime socket: what
// each asks of the others goes through its callbacks, and these tests stand in
// for the other parts.
#include "async_test.h"
#include "fake_http_server.h"
#include "platform/default_app.h"
#include "platform/readonly_guard.h"
#include "realtime/editing_sessions.h"
#include "realtime/folder_browser.h"
#include "temp_world.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::FakeHttpServer;
using Response = velmora::test::ScriptedResponse;
using Request = velmora::test::RecordedRequest;
using velmora::test::runTask;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// A file record as the server lists it. Size and type are the same for all, so the tests tell
// files apart by id, UUID and name.
bj::object file(qint64 id, const char* uuid, const char* name) {
    return bj::object{
        {"id", id}, {"uuid", uuid}, {"name", name}, {"size", 5}, {"mime_type", "text/plain"}};
}

// The root folder lists a.docx (u-10) and b.xlsx (u-11); the lock requests
// succeed.
struct Backend {
    // Declared before the client, which needs its address when it is made; members go in reverse
    // order, so the server also outlives the client.
    FakeHttpServer http;
    std::shared_ptr<ApiClient> api;

    Backend() {
        http.setHandler([](const Request& r) {
            const QString path = QString::fromUtf8(r.path);
            if (path == QLatin1String("/api/v1/folders"))
                return Response::data(bj::object{
                    {"folders", bj::array{}},
                    {"files", bj::array{file(10, "u-10", "a.docx"), file(11, "u-11", "b.xlsx")}}});
            if (path.endsWith(QLatin1String("/lock/renew"))) return Response::data(bj::object{});
            if (path.endsWith(QLatin1String("/lock"))) {
                if (r.method == "POST") return Response::data(bj::object{{"locked", true}});
                if (r.method == "DELETE") return Response::data(nullptr);
            }
            // A request that no branch foresees gets no scripted answer, instead of passing as a
            // success.
            return Response::noScript();
        });
        api = std::make_shared<ApiClient>(http.url(), QStringLiteral("tok"));
    }

    // Paths in the order of arrival with repeats kept, so comparing with a list of one proves that
    // the request was sent exactly once.
    QStringList paths(const char* method) const {
        QStringList out;
        for (const Request& r : http.requests())
            if (r.method == method) out << QString::fromUtf8(r.path);
        return out;
    }
};

// Reports success without starting anything, which lets openFile go on to take the lock.
struct NoOpener : DefaultAppOpener {
    QCoro::Task<bool> open(QString) override { co_return true; }
};

struct NoGuard : ReadOnlyGuard {
    QCoro::Task<void> setReadOnly(QString, bool) override { co_return; }
};

// A coroutine with nothing to wait for, for the "listed" callback of tests that do not look at it.
QCoro::Task<void> nothing() {
    co_return;
}

// A row made by hand, with no listing behind it. Each call gives a new object, so two rows with
// one UUID are still different rows to QCOMPARE.
FileRow row(qint64 id, const char* uuid, const char* name) {
    return std::make_shared<ListedFile>(id, QString::fromLatin1(uuid), QString::fromLatin1(name), 5,
                                        std::nullopt);
}

} // namespace

class TstRealtimeParts : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::TempWorld> _world;

private slots:
    void initTestCase() { _world = std::make_unique<velmora::test::TempWorld>(); }
    void cleanupTestCase() { _world.reset(); }

    // ---- EditingSessions ----------------------------------------------------------

    // The hooks belong to the owner and may be set after the sessions are
    // made; the path asked of the engine comes from the owner's callback; a
    // notification comes before its changed().
    void hooksAndPathAreReadWhenUsed() {
        Backend backend;
        EngineHooks hooks;
        // The hooks object is still empty here and is filled in further down. That can only take
        // effect if the sessions read it at the time of use, and it has to live as long as they
        // do.
        EditingSessions sessions(
            hooks, [](const ListedFile& r) { return QStringLiteral("Informes/") + r.name(); });
        sessions.setOpener(std::make_unique<NoOpener>());
        sessions.setGuard(std::make_unique<NoGuard>());
        sessions.attach(backend.api);
        // The trailing underscore is needed: Qt defines the plain word "signals" as a macro.
        QStringList signals_;
        QObject::connect(&sessions, &EditingSessions::notification,
                         [&](const QString& text) { signals_ << text; });
        QObject::connect(&sessions, &EditingSessions::changed,
                         [&] { signals_ << QStringLiteral("changed"); });
        const FileRow a = row(10, "u-10", "a.docx");

        // With neither hook set there is no place for a local copy. The call ends normally with a
        // notice, and no session begins.
        AWAIT_DONE(sessions.openFile(a));
        QCOMPARE(signals_,
                 (QStringList{"Configura primero tu carpeta de sincronización en la sección "
                              "\"Sincronización\"",
                              "changed"}));
        QVERIFY(sessions.editing().isEmpty());

        QTemporaryDir root;
        const QString local = root.filePath(QStringLiteral("a.docx"));
        QVERIFY(QFile(local).open(QIODevice::WriteOnly));
        QStringList asked;
        // The UUID and path are taken by value because a coroutine may outlive its caller's
        // arguments. What it captures lives in the closure, which hooks keeps during the call.
        hooks.onEnsureLocal = [&](QString uuid,
                                  QString rel) -> QCoro::Task<std::optional<QString>> {
            asked << uuid + u' ' + rel;
            co_return local;
        };
        AWAIT_DONE(sessions.openFile(a));
        // The path joins what the owner's callback returned, "Informes/" + "a.docx", to the UUID,
        // which proves that the callback was asked and not the row alone.
        QCOMPARE(asked, QStringList{"u-10 Informes/a.docx"});
        QCOMPARE(a->localPath(), std::optional<QString>(local));
        QCOMPARE(sessions.editing(), QList<FileRow>{a});
        // One lock request over both attempts: the first, which found no folder, sent none.
        QCOMPARE(backend.paths("POST"), QStringList{"/api/v1/files/10/lock"});
    }

    // A reload replaced the row of a session: the session, the renewal and
    // the release follow the new row.
    void sessionFollowsAReplacedRow() {
        Backend backend;
        EngineHooks hooks;
        EditingSessions sessions(hooks, {});
        sessions.setGuard(std::make_unique<NoGuard>());
        // The first time is the renewal interval, the second the one of the close check. Only
        // renewal is wanted here, so the other is far too long to fire.
        sessions.setTimings(50ms, 60s);
        sessions.attach(backend.api);
        const FileRow old = row(10, "u-10", "a.docx");
        AWAIT_DONE(sessions.acquire(old));
        QVERIFY(sessions.renewing());
        QCOMPARE(sessions.sessionRow(QStringLiteral("u-10")), old);
        QCOMPARE(sessions.sessionRow(QStringLiteral("u-11")), nullptr);

        // Another id stands for the new row, so that the requests tell them apart.
        const FileRow now = row(11, "u-10", "a.docx");
        // The session is found by UUID, which both rows share, so sessionRow("u-10") gives the new
        // row afterwards.
        sessions.replaceRow(old, now);
        QCOMPARE(sessions.editing(), QList<FileRow>{now});
        QCOMPARE(sessions.sessionRow(QStringLiteral("u-10")), now);
        QTRY_VERIFY(backend.paths("POST").contains("/api/v1/files/11/lock/renew"));
        // Checked after a renewal for id 11 has arrived. Had the timer kept the old row, the
        // request would have gone to id 10.
        QVERIFY(!backend.paths("POST").contains("/api/v1/files/10/lock/renew"));

        AWAIT_DONE(sessions.release(now));
        QCOMPARE(backend.paths("DELETE"), QStringList{"/api/v1/files/11/lock"});
        QVERIFY(sessions.editing().isEmpty());
        QVERIFY(!sessions.renewing());
    }

    // ---- FolderBrowser ------------------------------------------------------------

    // A load puts the new rows in place, each taking over the state of the row
    // it replaces (listed before, or known elsewhere), tells who held the old
    // row, runs `listed` with the new rows in place, and then says changed().
    void loadTakesOverListsThenChanges() {
        Backend backend;
        const FileRow known = row(11, "u-11", "b.xlsx");
        // This row is in no listing yet. It is what the first callback below finds for u-11, with
        // a lock of this user's on it.
        known->setLock(true, QStringLiteral("Tú"), true);
        QList<QPair<FileRow, FileRow>> replaced;
        QStringList steps;
        // The "listed" callback needs the browser, but is made before the browser exists. The
        // pointer is filled in right after construction and before the first load, which is the
        // first time it is read.
        FolderBrowser* browserPtr = nullptr;
        FolderBrowser browser(
            [&](const QString& uuid) { return uuid == known->uuid() ? known : FileRow(); },
            [&](const FileRow& old, const FileRow& now) { replaced << qMakePair(old, now); },
            [&] {
                steps << QStringLiteral("listed %1").arg(browserPtr->files().size());
                return nothing();
            });
        browserPtr = &browser;
        browser.attach(backend.api);
        QObject::connect(&browser, &FolderBrowser::changed,
                         [&] { steps << QStringLiteral("changed"); });

        AWAIT_DONE(browser.loadFolder());
        QCOMPARE(steps, (QStringList{"listed 2", "changed"}));
        const FileRow b = browser.rowByUuid(QStringLiteral("u-11"));
        // One pair only: u-11 was known elsewhere, while u-10 had no earlier row and so replaces
        // nothing.
        QCOMPARE(replaced, (QList<QPair<FileRow, FileRow>>{{known, b}}));
        QVERIFY(b->ownedByMe());
        QCOMPARE(b->lockedBy(), std::optional<QString>(QStringLiteral("Tú")));
        QVERIFY(!browser.rowByUuid(QStringLiteral("u-10"))->locked());
        QCOMPARE(browser.relativePath(*b), QStringLiteral("b.xlsx"));

        // Listed again: the rows shown now are the ones replaced.
        const QList<FileRow> before = browser.files();
        // Cleared so that only the pairs of the second load are counted.
        replaced.clear();
        AWAIT_DONE(browser.loadFolder());
        QCOMPARE(replaced.size(), 2);
        QCOMPARE(replaced.at(0).first, before.at(0));
        // The row shown wins over the one known elsewhere. The lookup still returns "known" for
        // u-11, yet the old row reported is the one from the first load.
        QCOMPARE(replaced.at(1).first, before.at(1));
        QVERIFY(browser.rowByUuid(QStringLiteral("u-11"))->ownedByMe());
    }

    // Each operation of the browser is told once it is done, by its server
    // path below the folder shown; one the server refuses, with its reason.
    void operationsAreReportedWithTheirServerPaths() {
        FakeHttpServer http;
        // The order of the branches matters. The tree's path also begins with /api/v1/folders, so
        // it is matched in full first, and what no branch takes, such as the file changes, gets an
        // empty success.
        http.setHandler([](const Request& r) {
            const QString path = QString::fromUtf8(r.path);
            if (path == QLatin1String("/api/v1/folders/tree"))
                return Response::data(
                    bj::array{bj::object{{"id", 5}, {"name", "Ventas"}, {"parent_id", nullptr}}});
            // Every listing gives the same content, whatever was changed before. After the rename
            // to "plan 2.txt" the file is therefore listed as plan.txt again, and the deletion is
            // reported under that name.
            if (r.method == "GET" && path.startsWith(QLatin1String("/api/v1/folders")))
                return Response::data(bj::object{
                    {"folders",
                     bj::array{bj::object{{"id", 6}, {"name", "Viejos"}, {"parent_id", 5}}}},
                    {"files", bj::array{file(10, "u-10", "plan.txt")}}});
            if (path.endsWith(QLatin1String("/initiate")))
                return Response::data(bj::object{{"upload_uuid", "up-1"}});
            if (path.endsWith(QLatin1String("/complete")))
                return Response::data(bj::object{{"uuid", "u-12"}});
            if (r.method == "PATCH" && path.contains(QLatin1String("folders")))
                return Response::json(403, bj::object{{"message", "No tienes permiso"}});
            return Response::data(bj::object{});
        });
        const auto api = std::make_shared<ApiClient>(http.url(), QStringLiteral("tok"));
        FolderBrowser browser([](const QString&) { return FileRow(); },
                              [](const FileRow&, const FileRow&) {}, [] { return nothing(); });
        browser.attach(api);
        QStringList reported;
        browser.onActivity = [&](const ActivityEntry& e) {
            // A failing QVERIFY leaves only this callback, not the test. The entry is then missing
            // from the list, and the test is marked as failed.
            QVERIFY(!e.local);
            QVERIFY(e.time.isValid());
            // Kind and path, then the old path and the reason only where there is one, so a move
            // reads "moved new old" and a refusal ends in the server's message.
            reported << activityKindName(e.kind) + u' ' + e.path +
                            (e.oldPath.isEmpty() ? QString() : u' ' + e.oldPath) +
                            (e.reason.isEmpty() ? QString() : u' ' + e.reason);
        };
        AWAIT_DONE(browser.loadFolder(5));
        AWAIT_DONE(browser.uploadFile("hola", QStringLiteral("nuevo.txt")));
        AWAIT_DONE(browser.renameFile(browser.files().first(), QStringLiteral("plan 2.txt")));
        AWAIT_DONE(browser.deleteFile(browser.files().first()));
        AWAIT_DONE(browser.createFolder(QStringLiteral("Nueva")));
        // The refusal reaches the caller as an exception and is reported too, under the folder's
        // present name, Viejos, because the new one never came to be.
        QVERIFY_THROWS_EXCEPTION(ApiException,
                                 runTask(browser.renameFolder(6, QStringLiteral("Archivo"))));
        AWAIT_DONE(browser.deleteFolder(6));
        // Six operations give five entries, since creating the folder adds none. Each path starts
        // with Ventas, the name that the tree gives to folder 5.
        QCOMPARE(reported, (QStringList{"uploaded Ventas/nuevo.txt",
                                        "moved Ventas/plan 2.txt Ventas/plan.txt",
                                        "deleted_on_server Ventas/plan.txt",
                                        "failed Ventas/Viejos No tienes permiso",
                                        "deleted_on_server Ventas/Viejos"}));
    }
};

QTEST_GUILESS_MAIN(TstRealtimeParts)
#include "tst_realtime_parts.moc"
