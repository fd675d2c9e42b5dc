// Renders the window's views against a development server with the demo
// company and writes one PNG per view: velmora_screenshots OUTDIR

#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "app/app_state.h"
#include "async_test.h"
#include "dev_server.h"
#include "platform/app_paths.h"
#include "platform/secret_store.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_selection.h"
#include "sync_engine/sync_state.h"
#include "ui/home_page.h"
#include "ui/login_page.h"
#include "ui/selection_settings.h"
#include "ui/ui_module.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <algorithm>
#include <functional>

using namespace velmora;
using velmora::test::runTask;

namespace {

// Drives the real window through one scripted session, from sign-in to a folder of 10,000 files,
// and saves a picture at each stop. The main function starts a seeded server and loads the QML
// window, then repeats one pattern: change something, wait until the state shows it, call Shooter.
// A wait that times out or a lookup that finds nothing ends the process with status 1, so later
// steps can rely on earlier ones. The stages share one window, server and realtime service, so
// each begins from the page, folder and layout the previous one left.
QTextStream err(stderr);
constexpr char kPassword[] = "demo-screens-pass";

// Being noreturn lets lookups such as idOf end in a call to it with no return value after it.
[[noreturn]] void fail(const QString& what) {
    err << "screenshots: " << what << "\n";
    err.flush();
    std::exit(1);
}

// Polls ready while the event loop runs, so replies and QML updates keep arriving. The predicate
// is called many times and should only read state. The limit is in milliseconds.
void waitFor(const std::function<bool()>& ready, const QString& what, int ms = 15000) {
    if (!QTest::qWaitFor(ready, ms)) fail(QStringLiteral("timed out waiting for ") + what);
}

// Borrows the window, which must outlive it, and expects the directory to exist already, because
// saving an image does not create folders.
class Shooter {
public:
    Shooter(QQuickWindow* window, QString dir)
        : _window(window)
        , _dir(std::move(dir)) {}

    void shoot(const QString& name, int settleMs = 700) {
        QTest::qWait(settleMs); // animations and the last layout pass
        const QImage image = _window->grabWindow();
        const QString file = _dir + QLatin1Char('/') + name + QStringLiteral(".png");
        // A failed grab gives a null image. Stopping here means stdout lists only files that were
        // really written.
        if (image.isNull() || !image.save(file)) fail(QStringLiteral("cannot write ") + file);
        QTextStream(stdout) << file << "\n";
    }

private:
    QQuickWindow* _window;
    QString _dir;
};

// The first match wins. The bytes of name are compared as Latin-1, so pass plain ASCII.
qint64 idOf(const QList<RemoteFolder>& folders, const char* name) {
    for (const RemoteFolder& f : folders)
        if (f.name == QLatin1String(name)) return f.id;
    fail(QStringLiteral("no record named ") + QString::fromUtf8(name));
}

// Sees only the rows the service lists at this moment, so the right folder must be open and loaded
// first.
qint64 fileIdIn(RealtimeService& rt, const QString& name) {
    for (const FileRow& row : rt.files())
        if (row->name() == name) return row->id();
    fail(QStringLiteral("no file named ") + name);
}

QObject* objectNamed(QQuickWindow* window, const char* name) {
    QObject* found = window->findChild<QObject*>(QString::fromLatin1(name));
    if (!found) fail(QStringLiteral("nothing named ") + QString::fromLatin1(name));
    return found;
}

// ---- a folder of thousands of files -------------------------------------------

constexpr int kBigFolderFiles = 10000;
// Uploads under way at once (one after the other, 10,000 would take minutes).
constexpr int kParallelUploads = 16;

// File n (from 1) of the big folder: numbered names of a few kinds (the
// server lists by name, so the kinds take turns down the list) and sizes
// that vary. It is row n - 1 as listed.
QString bigFileName(int n) {
    // The remainder picks the kind: file 3 is "2024-00003 Plano.png", and file 10000 has remainder
    // 0, so it is "2024-10000 Factura.pdf".
    static const char* const kinds[][2] = {{"Factura", "pdf"},
                                           {"Pedido", "xlsx"},
                                           {"Contrato", "docx"},
                                           {"Plano", "png"},
                                           {"Acta", "txt"}};
    const auto& kind = kinds[n % 5];
    // Padding to five digits makes order by name equal order by number up to 10000; without it
    // "10" would sort before "2" and the row of file n would no longer be n - 1.
    return QStringLiteral("2024-%1 %2.%3")
        .arg(n, 5, 10, QLatin1Char('0'))
        .arg(QLatin1String(kind[0]), QLatin1String(kind[1]));
}

// Parameters are taken by value because the coroutine outlives the call that starts it. The
// counter is shared by all workers; api is a plain pointer and must outlive them.
QCoro::Task<void> uploadWorker(ApiClient* api, qint64 folder, std::shared_ptr<int> next) {
    while (*next <= kBigFolderFiles) {
        // Nothing suspends between the test above and this increment, so workers on one thread
        // never take the same number. The counter stops at 10001.
        const int n = (*next)++;
        const QString name = bigFileName(n);
        // Sizes run from 300 to 9299 bytes: file 1 gets 300 + 7919 = 8219, file 2 gets 300 + 15838
        // % 9000 = 7138. The largest product, 79,190,000, fits an int.
        const QByteArray content(300 + (n * 7919) % 9000, 'x');
        co_await api->uploadWhole(folder, name, content);
    }
}

QCoro::Task<void> fillBigFolder(ApiClient* api, qint64 folder) {
    auto next = std::make_shared<int>(1);
    std::vector<QCoro::Task<void>> workers;
    // A QCoro task starts running when it is called, so the uploads are already under way before
    // the first one is awaited.
    for (int i = 0; i < kParallelUploads; ++i)
        workers.push_back(uploadWorker(api, folder, next));
    // Awaiting in order costs nothing, as the workers advance together; the function ends when the
    // slowest is done.
    for (QCoro::Task<void>& worker : workers)
        co_await std::move(worker);
}

// "Expedientes" at the root: two sub-folders and 10,000 files, Marta may edit them.
qint64 makeBigFolder(ApiClient& api) {
    const std::optional<qint64> folder =
        runTask(api.createFolder(QStringLiteral("Expedientes"), std::nullopt));
    if (!folder) fail(QStringLiteral("the big folder was not created"));
    runTask(api.createFolder(QStringLiteral("Plantillas"), *folder));
    runTask(api.createFolder(QStringLiteral("2023"), *folder));
    std::optional<qint64> marta;
    for (const Person& p : runTask(api.companyPeople()).users)
        if (p.name == QStringLiteral("Marta Ruiz")) marta = p.id;
    if (!marta) fail(QStringLiteral("no Marta"));
    runTask(api.grantAcl(
        *folder, {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD"), QStringLiteral("EDIT")},
        *marta, QStringLiteral("user")));
    runTask(fillBigFolder(&api, *folder), 600000);
    return *folder;
}

// Files Marta edits: two near the top, two half way down.
const int kLockedByMarta[] = {3, 6, 5003, 5007};

// The rows first..last (as listed) show their lock state, Marta's included.
void waitForLocks(RealtimeService& rt, int first, int last) {
    waitFor(
        [&] {
            // Indexes the listing directly, so it must already hold more than last rows.
            for (int i = first; i <= last; ++i)
                if (!rt.files().at(i)->lockKnown()) return false;
            // File numbers count from 1 and rows from 0. For rows 0 to 7, files 3 and 6 are
            // checked at rows 2 and 5, while 5003 and 5007 are skipped as out of range.
            for (int n : kLockedByMarta)
                if (n - 1 >= first && n - 1 <= last && !rt.files().at(n - 1)->locked())
                    return false;
            return true;
        },
        QStringLiteral("the locks of rows %1 to %2").arg(first).arg(last), 60000);
}

// The big folder in the grid layout at its top and in the list layout half
// way down, a few of its files edited by Marta among the rows shown.
void shootBigFolder(Shooter& shots, QQuickWindow* window, HomePage* page, RealtimeService& rt,
                    ApiClient& ana, ApiClient& marta) {
    const qint64 folder = makeBigFolder(ana);
    page->setPage(HomePage::Page::Files);
    page->files()->openFolder(folder);
    waitFor([&] { return rt.files().size() == kBigFolderFiles; }, QStringLiteral("the big folder"),
            60000);
    // After the listing: rows that learnt their lock already hear of hers
    // through their channel, the others when their turn comes.
    for (int n : kLockedByMarta)
        runTask(marta.acquireLock(rt.files().at(n - 1)->id()));

    page->files()->setListMode(false);
    waitForLocks(rt, 0, 7);
    shots.shoot(QStringLiteral("big-folder-grid"));

    page->files()->setListMode(true);
    QObject* list = objectNamed(window, "fileList");
    const int middle = kBigFolderFiles / 2 - 1;
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, middle),
                              Q_ARG(int, 0 /* ListView.Beginning */));
    waitForLocks(rt, middle, middle + 9);
    shots.shoot(QStringLiteral("big-folder-list"));
}

// The settings page while a folder syncs: from its top, then each section
// below the first screen scrolled to the top of the view.
void shootSettings(Shooter& shots, QQuickWindow* window, HomePage* page) {
    page->setPage(HomePage::Page::Settings);
    shots.shoot(QStringLiteral("23-settings-account-network"));
    const struct {
        const char* section;
        const char* file;
    } sections[] = {{"networkSection", "24-settings-network"},
                    {"generalSection", "25-settings-general-about"},
                    {"folderSection", "26-settings-folder-selection"},
                    {"ignoredSection", "27-settings-ignored-files"}};
    // The folder tree read, one folder left out and another new one waiting
    // for a yes (written straight to the settings: no sync acts on them
    // before they are put back).
    QObject* selection = objectNamed(window, "selectionSettings");
    if (!selection) fail(QStringLiteral("no selectionSettings"));
    QMetaObject::invokeMethod(selection, "reload");
    waitFor([&] { return selection->property("folders").toList().size() > 1; },
            QStringLiteral("the server's folders"), 30000);
    auto* app = qobject_cast<AppState*>(page->appStateObject());
    SelectionStore store(app->settings(), *app->accountKey(), *app->rootFolder());
    const QVariantList rows = selection->property("folders").toList();
    const QString leftOut = rows.at(0).toMap().value("path").toString();
    const QString waiting = rows.at(1).toMap().value("path").toString();
    store.exclude(leftOut);
    store.addWaiting({waiting, 1288490189});
    QMetaObject::invokeMethod(selection, "setExpanded", Q_ARG(QString, waiting), Q_ARG(bool, true));
    auto* ignored = objectNamed(window, "ignoreSettings");
    QSettings(app->settings().fileName(), app->settings().format())
        .setValue("ignore_patterns", QStringList{"*.log", "/compilado/", "borradores/*.bak"});
    emit qobject_cast<SelectionSettings*>(ignored)->changed();
    for (const auto& s : sections) {
        auto* card = qobject_cast<QQuickItem*>(objectNamed(window, s.section));
        if (!card) fail(QStringLiteral("no ") + QString::fromLatin1(s.section));
        for (QQuickItem* p = card->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable")) continue;
            const qreal end = p->property("contentHeight").toReal() - p->height();
            const qreal y =
                card->mapToItem(p->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
            p->setProperty("contentY", std::clamp<qreal>(y - 24, 0, std::max<qreal>(0, end)));
            break;
        }
        shots.shoot(QString::fromLatin1(s.file));
    }
    store.include(leftOut);
    store.include(waiting);
    QSettings(app->settings().fileName(), app->settings().format()).remove("ignore_patterns");
    page->setPage(HomePage::Page::Sync);
}

// The sync page of a running engine with a real conflict (the same name
// made here and on the server before either saw the other), then the
// settings page. The engine stops afterwards.
void shootConflicts(Shooter& shots, QQuickWindow* window, HomePage* page, SyncSession& syncSession,
                    ApiClient& api, qint64 projects, const QString& root) {
    page->sync()->setFolderPicker(
        [root]() -> QCoro::Task<std::optional<QString>> { co_return root; });
    runTask(page->sync()->chooseSyncFolder(), 120000);
    if (!page->sync()->engine()) fail(QStringLiteral("no engine"));
    const QString name = QStringLiteral("Acta de la reunión.txt");
    QFile local(root + QStringLiteral("/Proyectos/") + name);
    if (!local.open(QIODevice::WriteOnly) || local.write("Acta: versión de este equipo\n") <= 0)
        fail(QStringLiteral("cannot write ") + local.fileName());
    local.close();
    const int before = page->sync()->syncFolder()->count();
    runTask(api.uploadWhole(projects, name, "Acta: versión del servidor\n"));
    runTask(page->sync()->engine()->syncNow(), 120000);
    waitFor([&] { return page->sync()->syncFolder()->count() > before; },
            QStringLiteral("the conflict"), 30000);
    page->setPage(HomePage::Page::Sync);
    shots.shoot(QStringLiteral("17-sync-conflicts"));

    // "Conservar mi versión" asks first.
    QObject* conflicts = objectNamed(window, "conflictsCard");
    const ConflictedCopy asked = page->sync()->syncFolder()->copies().constFirst();
    QMetaObject::invokeMethod(conflicts, "askKeepMine", Q_ARG(QVariant, asked.original),
                              Q_ARG(QVariant, asked.copy));
    shots.shoot(QStringLiteral("22-sync-keep-mine-question"));
    QMetaObject::invokeMethod(conflicts->property("keepMineDialog").value<QObject*>(), "close");
    QTest::qWait(400);

    shootSettings(shots, window, page);
    runTask(syncSession.stop(), 60000);
}

// Failures told where they happen, in the root folder: a name the server
// refuses keeps the dialog open with why under the field; another action that
// fails ends in a snack message with the reason.
void shootFailures(Shooter& shots, QQuickWindow* window, HomePage* page,
                   RealtimeService& realtime) {
    page->setPage(HomePage::Page::Files);
    page->files()->goHome();
    const QString taken = QStringLiteral("Proyectos");
    waitFor(
        [&] {
            if (realtime.currentFolderId()) return false;
            for (const RemoteFolder& f : realtime.folders())
                if (f.name == taken) return true;
            return false;
        },
        QStringLiteral("the root"));
    QObject* nameDialog = window->findChild<QObject*>(QStringLiteral("nameDialog"));
    if (!nameDialog) fail(QStringLiteral("no name dialog"));
    if (!QMetaObject::invokeMethod(nameDialog, "ask",
                                   Q_ARG(QVariant, QStringLiteral("Nueva carpeta")),
                                   Q_ARG(QVariant, QStringLiteral("Nombre de la carpeta")),
                                   Q_ARG(QVariant, taken), Q_ARG(QVariant, QStringLiteral("Crear")),
                                   Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, false)))
        fail(QStringLiteral("the name dialog did not open"));
    page->files()->createFolder(taken);
    waitFor([&] { return !page->files()->nameError().isEmpty(); }, QStringLiteral("the refusal"),
            60000);
    shots.shoot(QStringLiteral("20-new-folder-refused"));
    QMetaObject::invokeMethod(nameDialog, "close");
    QTest::qWait(400);
    bool told = false;
    const QMetaObject::Connection snacked =
        QObject::connect(page, &HomePage::snack, [&told] { told = true; });
    page->files()->deleteFolder(999999); // a folder the server does not have
    waitFor([&] { return told; }, QStringLiteral("the snack message"), 60000);
    QObject::disconnect(snacked);
    shots.shoot(QStringLiteral("21-failure-snack"));
}

// The sync page after real work of the engine: the demo files downloaded, a
// new file uploaded and a conflicted copy made the way the engine makes them
// (the file edited here while another version reached the server).
void shootActivity(Shooter& shots, HomePage* page, AppState& app, const QString& root) {
    QDir().mkpath(root);
    runTask(app.setRootFolder(root));
    runTask(page->sync()->restartEngine());
    const std::shared_ptr<SyncEngine> engine = page->sync()->engine();
    if (!engine) fail(QStringLiteral("no engine"));
    const QString note = QStringLiteral("Notas de la reunión.txt");
    const auto write = [&](const QByteArray& bytes) {
        QFile f(root + u'/' + note);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            fail(QStringLiteral("cannot write ") + note);
    };
    write("Orden del día\n");
    runTask(engine->syncNow());
    const ManifestEntry* sent = engine->manifest().files.find(note);
    if (!sent || !sent->uuid) fail(QStringLiteral("the note was not uploaded"));
    const QString uuid = *sent->uuid;

    runTask(engine->pause());
    write("Orden del día\n- presupuesto (mi versión)\n");
    runTask(uploadBytes(app.api(), std::nullopt, note,
                        QByteArray("Orden del día\n- presupuesto (versión de Marta)\n"), uuid));
    runTask(engine->resume());
    runTask(engine->syncNow());
    waitFor(
        [&] {
            return QFile::exists(root + QStringLiteral("/Notas de la reunión (conflicted "
                                                       "copy).txt"));
        },
        QStringLiteral("the conflicted copy"));
    runTask(engine->idle());
    shots.shoot(QStringLiteral("19-sync-activity"));
}

// A big file uploaded from the browser, caught half way (the window drawn as
// the upload reports its second chunk).
void shootBrowserUpload(Shooter& shots, HomePage* page, RealtimeService& rt, const QString& dir) {
    page->setPage(HomePage::Page::Files);
    const QString path = dir + QStringLiteral("/Presentación anual.mp4");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) fail(QStringLiteral("cannot write ") + path);
    const QByteArray chunk(1 << 20, 'v');
    for (int i = 0; i < 50; ++i)
        f.write(chunk);
    f.close();
    bool shot = false;
    QObject listening;
    QObject::connect(&rt, &RealtimeService::uploadsChanged, &listening, [&] {
        if (shot || rt.uploads().isEmpty() || rt.uploads().constFirst().sent < 2 * (10 << 20))
            return;
        shot = true;
        shots.shoot(QStringLiteral("21-browser-upload"), 0);
    });
    page->files()->uploadPicked(QUrl::fromLocalFile(path));
    waitFor([&] { return shot && rt.uploads().isEmpty(); }, QStringLiteral("the upload"), 60000);
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());

    QApplication qapp(argc, argv);
    setApplicationIdentity();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString outDir =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(outDir);

    test::DevServer server(test::DevServer::Options{
        0,
        0,
        {QStringLiteral("--seed"), QStringLiteral("demo"), QStringLiteral("--demo-password"),
         QString::fromLatin1(kPassword)}});
    if (!server.start())
        fail(QStringLiteral("the development server did not start: ") + server.errorString());

    auto settings = std::make_unique<QSettings>(home.path() + "/velmora.ini", QSettings::IniFormat);
    AppState app(std::move(settings), std::make_shared<MemorySecretStore>());
    runTask(app.init());
    runTask(app.setServerUrl(server.restUrl()));
    SyncState sync;
    RealtimeService realtime;
    realtime.setKey(server.realtimeKey());

    SyncSession syncSession;
    syncSession.setAppState(&app);
    syncSession.setSyncState(&sync);
    syncSession.setRealtime(&realtime);

    QQmlApplicationEngine engine;
    setUpEngine(engine, {&app, &sync, &realtime, &syncSession});
    engine.load(QUrl(QString::fromLatin1(kRootView)));
    if (engine.rootObjects().isEmpty()) fail(QStringLiteral("the window did not load"));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    window->resize(1280, 800);
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) fail(QStringLiteral("the window was not shown"));
    Shooter shots(window, outDir);

    // ---- sign-in ----
    auto* login = window->findChild<LoginPage*>();
    if (!login) fail(QStringLiteral("no sign-in page"));
    shots.shoot(QStringLiteral("01-sign-in"));
    login->setEmail(QStringLiteral("ana@velmora.test"));
    login->setPassword(QStringLiteral("not-the-password"));
    login->setServerShown(true);
    login->submit();
    waitFor([&] { return !login->busy() && login->hasError(); }, QStringLiteral("the error"));
    shots.shoot(QStringLiteral("02-sign-in-error"));
    // An address without its scheme: the message under the field.
    const QString serverUrl = login->server();
    login->setServer(QStringLiteral("localhost:8000"));
    login->submit();
    waitFor([&] { return !login->serverError().isEmpty(); }, QStringLiteral("the address"));
    shots.shoot(QStringLiteral("02-sign-in-address"));
    login->setServer(serverUrl);

    login->setPassword(QString::fromLatin1(kPassword));
    login->submit();
    waitFor([&] { return window->findChild<HomePage*>() != nullptr; }, QStringLiteral("home"));
    auto* page = window->findChild<HomePage*>();
    waitFor([&] { return realtime.connected() && !realtime.files().isEmpty(); },
            QStringLiteral("the root folder"));

    // ---- the browser ----
    shots.shoot(QStringLiteral("03-home-list"));
    page->files()->setListMode(false);
    shots.shoot(QStringLiteral("04-home-grid"));
    page->files()->setListMode(true);

    // A file edited by a colleague and one edited by this user, in a shared folder.
    const qint64 projects = idOf(realtime.folders(), "Proyectos");
    page->files()->openFolder(projects);
    const auto hasFile = [&](const QString& name) {
        for (const FileRow& r : realtime.files())
            if (r->name() == name) return true;
        return false;
    };
    waitFor([&] { return hasFile(QStringLiteral("Propuesta comercial.docx")); },
            QStringLiteral("Proyectos"));
    // Every row's channel is subscribed before the colleague starts editing.
    waitFor(
        [&] {
            for (const FileRow& r : realtime.files())
                if (!realtime.subscribedChannels().contains(r->uuid())) return false;
            return true;
        },
        QStringLiteral("the file channels"));
    ApiClient marta(server.restUrl(), server.login("marta@velmora.test", kPassword));
    runTask(marta.acquireLock(fileIdIn(realtime, QStringLiteral("Propuesta comercial.docx"))));
    for (const FileRow& r : realtime.files())
        if (r->name() == QStringLiteral("plan.md")) runTask(realtime.acquire(r));
    waitFor(
        [&] {
            for (const FileRow& r : realtime.files())
                if (r->name() == QStringLiteral("Propuesta comercial.docx")) return r->locked();
            return false;
        },
        QStringLiteral("the colleague's lock"), 5000);
    shots.shoot(QStringLiteral("05-locked-rows"));

    // ---- search ----
    page->files()->setGlobalSearchText(QStringLiteral("pr"));
    waitFor([&] { return !realtime.searching() && !realtime.searchResults().isEmpty(); },
            QStringLiteral("search results"));
    shots.shoot(QStringLiteral("06-search-results"));
    page->files()->clearGlobalSearch();
    page->files()->goHome();
    waitFor([&] { return !realtime.currentFolderId(); }, QStringLiteral("the root"));

    // ---- the share dialog ----
    QObject* shareView = window->findChild<QObject*>(QStringLiteral("shareDialog"));
    if (!shareView) fail(QStringLiteral("no share dialog"));
    runTask(app.api()->createShareLink(projects, QStringLiteral("folder")));
    QObject* folderShare = page->files()->newShareDialog(QStringLiteral("folder"), projects,
                                                         QStringLiteral("Proyectos"));
    QMetaObject::invokeMethod(shareView, "openWith",
                              Q_ARG(QVariant, QVariant::fromValue(folderShare)));
    waitFor([&] { return !folderShare->property("loading").toBool(); }, QStringLiteral("share"));
    shots.shoot(QStringLiteral("07-share-folder"));
    // A second link made here, a colleague chosen and two rights ticked: the
    // content scrolls.
    QMetaObject::invokeMethod(folderShare, "createLink");
    waitFor(
        [&] {
            return folderShare->property("hasCreatedLink").toBool() &&
                   !folderShare->property("loading").toBool();
        },
        QStringLiteral("the folder's new link"));
    for (const QVariant& v : folderShare->property("recipients").toList())
        if (v.toMap().value("name") == QStringLiteral("Marta Ruiz"))
            folderShare->setProperty("recipient", v.toMap().value("id"));
    for (const char* code : {"VIEW", "EDIT"})
        QMetaObject::invokeMethod(folderShare, "togglePermission",
                                  Q_ARG(QString, QString::fromLatin1(code)));
    QTest::qWait(300);
    shots.shoot(QStringLiteral("07-share-folder-new-link"));
    // The recipients with their addresses.
    if (auto* recipient = window->findChild<QObject*>(QStringLiteral("recipient")))
        if (auto* popup = recipient->property("popup").value<QObject*>()) {
            QMetaObject::invokeMethod(popup, "open");
            QTest::qWait(400);
            shots.shoot(QStringLiteral("07-share-folder-recipients"));
            QMetaObject::invokeMethod(popup, "close");
        }
    QMetaObject::invokeMethod(shareView, "close");
    QTest::qWait(400);
    const qint64 budget = fileIdIn(realtime, QStringLiteral("Presupuesto 2025.xlsx"));
    QObject* fileShare = page->files()->newShareDialog(QStringLiteral("file"), budget,
                                                       QStringLiteral("Presupuesto 2025.xlsx"));
    QMetaObject::invokeMethod(shareView, "openWith",
                              Q_ARG(QVariant, QVariant::fromValue(fileShare)));
    waitFor([&] { return !fileShare->property("loading").toBool(); }, QStringLiteral("share"));
    QMetaObject::invokeMethod(fileShare, "createLink");
    waitFor(
        [&] {
            return fileShare->property("hasCreatedLink").toBool() &&
                   !fileShare->property("loading").toBool();
        },
        QStringLiteral("the new link"));
    shots.shoot(QStringLiteral("08-share-file"));
    QMetaObject::invokeMethod(shareView, "close");
    QTest::qWait(400);

    // ---- the dialogs of the browser ----
    QObject* nameDialog = window->findChild<QObject*>(QStringLiteral("nameDialog"));
    QObject* confirm = window->findChild<QObject*>(QStringLiteral("confirmDialog"));
    if (!nameDialog || !confirm) fail(QStringLiteral("no dialogs"));
    // A file's rename selects its name without the extension.
    if (!QMetaObject::invokeMethod(nameDialog, "ask", Q_ARG(QVariant, QStringLiteral("Renombrar")),
                                   Q_ARG(QVariant, QStringLiteral("Nombre")),
                                   Q_ARG(QVariant, QStringLiteral("Presupuesto 2025.xlsx")),
                                   Q_ARG(QVariant, QStringLiteral("Guardar")),
                                   Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, true)))
        fail(QStringLiteral("the rename dialog did not open"));
    shots.shoot(QStringLiteral("09-rename-dialog"));
    QMetaObject::invokeMethod(nameDialog, "close");
    QMetaObject::invokeMethod(
        confirm, "ask", Q_ARG(QVariant, QStringLiteral("Eliminar archivo")),
        Q_ARG(QVariant,
              QStringLiteral("¿Eliminar \"Contrato marco.pdf\"? Se moverá a la papelera.")),
        Q_ARG(QVariant, QVariant()));
    shots.shoot(QStringLiteral("10-confirm-delete"));
    QMetaObject::invokeMethod(confirm, "close");
    QTest::qWait(400);

    // ---- the sync panel ----
    // Before any folder is chosen: the invitation to choose one.
    page->setPage(HomePage::Page::Sync);
    shots.shoot(QStringLiteral("20-sync-no-folder"));

    // No cycle of its own changes the statuses set by hand below.
    syncSession.setTimings(SyncEngine::kDebounce, std::chrono::hours(1));
    // The activity of a first sync with a conflict.
    shootActivity(shots, page, app, home.path() + QStringLiteral("/Velmora"));

    // Each status on that running engine (set by hand), the conflict
    // answered first so the status card leads the page.
    for (const ConflictedCopy& c : page->sync()->syncFolder()->copies())
        runTask(page->sync()->syncFolder()->answer(c.copy, false), 60000);
    // The copy's deletion goes up with the push its watch event starts, and
    // what follows from it: the status set by hand is left alone once the
    // engine has been quiet for a while.
    {
        int changes = 0;
        QObject counting;
        QObject::connect(&sync, &SyncState::changed, &counting, [&] { ++changes; });
        for (int seen = -1, round = 0; seen != changes && round < 20; ++round) {
            seen = changes;
            QTest::qWait(3000);
        }
        runTask(page->sync()->engine()->idle(), 60000);
    }
    struct Case {
        const char* file;
        SyncStatus status;
        const char* message;
        int pending;
    };
    const Case cases[] = {
        {"11-sync-synced", SyncStatus::synced, "", 0},
        {"12-sync-syncing", SyncStatus::syncing, "", 3},
        {"13-sync-connecting", SyncStatus::connecting, "", 0},
        {"14-sync-paused", SyncStatus::paused, "", 0},
        {"15-sync-error", SyncStatus::error,
         "No se puede conectar con el servidor: el servidor localhost:8000 rechazó la "
         "conexión. Se volverá a intentar automáticamente.",
         0},
        {"16-sync-disconnected", SyncStatus::disconnected, "", 0},
    };
    for (const Case& c : cases) {
        sync.update(c.status, QString::fromUtf8(c.message));
        while (sync.pending() < c.pending)
            sync.incrementPending();
        while (sync.pending() > c.pending)
            sync.decrementPending();
        sync.resetProgress();
        if (c.pending) {
            sync.addBytesToSend(30 * 1024 * 1024);
            sync.addBytesSent(19 * 1024 * 1024);
        }
        shots.shoot(QString::fromLatin1(c.file));
    }
    sync.update(SyncStatus::synced);

    // A second conflict on the conflicts card, and the settings page.
    shootConflicts(shots, window, page, syncSession, *app.api(), projects,
                   home.path() + "/Velmora");

    shootBigFolder(shots, window, page, realtime, *app.api(), marta);
    shootBrowserUpload(shots, page, realtime, home.path());
    // Last: what fails goes to the recent activity, which the pictures above show.
    shootFailures(shots, window, page, realtime);
    return 0;
}
