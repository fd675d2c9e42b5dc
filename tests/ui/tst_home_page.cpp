#include "api/api_client.h"
#include "app/app_state.h"
#include "async_test.h"
#include "dev_server.h"
#include "fake_http_server.h"
#include "install.h"
#include "realtime/list_models.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "test_files.h"
#include "ui/home_page.h"
#include "ui/share_dialog.h"
#include "ui/shell.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using velmora::test::closedPort;
using velmora::test::DevServer;
using velmora::test::runTask;

namespace {

const QString kEmail = QStringLiteral("ana@velmora.test");
const QString kPassword = QStringLiteral("home-page-pass");
const QString kLuis = QStringLiteral("luis@velmora.test");
const QString kMarta = QStringLiteral("marta@velmora.test"); // Ana's colleague

// Goes through the JSON parser, so a row gets the same form as one sent by a server. The id
// decides the UUID (7 gives "uuid-7"), which lets tests work out expected UUIDs from ids. The
// parse result is dereferenced unchecked: a field that fromJson requires must be added here too.
RemoteFile remoteFile(qint64 id, const QString& name, qint64 size = 10) {
    bj::object r;
    r["id"] = id;
    r["uuid"] = QStringLiteral("uuid-%1").arg(id).toStdString();
    r["name"] = name.toStdString();
    r["size"] = size;
    r["mime_type"] = nullptr;
    return *RemoteFile::fromJson(r);
}

// Each call makes a new row object, even for an id used before. Tests that need the same row again
// have to keep the handle.
FileRow fileRow(qint64 id, const QString& name, qint64 size = 10) {
    return ListedFile::fromRemote(remoteFile(id, name, size));
}

// Lets a test fill the folder's file list with no server listing behind it. The cast result is
// dereferenced unchecked, so filesModel() has to be a FileListModel.
FileListModel& filesOf(RealtimeService& realtime) {
    return *qobject_cast<FileListModel*>(realtime.filesModel());
}

// The files and sub-folders of the sort table, as the server lists them.
const QList<std::pair<QString, qint64>> kSortFiles{{"f10.txt", 300}, {"F2.txt", 100},
                                                   {"Ñu.md", 50},    {"e.txt", 200},
                                                   {"nube.txt", 50}, {"f1.txt", 0}};
// "año 2" and "Año 10" differ in case and in their number, so an order that compares case or
// single digits would put "Año 10" first and fail.
const QStringList kSortFolders{"Zeta", "año 2", "Año 10", "Fotos"};

// The names a list shows, in its order.
QStringList namesIn(const QAbstractItemModel& model) {
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
        out << model.index(i, 0).data(Qt::DisplayRole).toString();
    return out;
}

// A signed-in installation: its settings, the shared objects of the window
// (the program's sync session among them) and a home page on them (engines
// keep their manifest in the data dir).
struct Window {
    test::Install inst;
    std::unique_ptr<AppState> app;
    SyncState sync;
    RealtimeService realtime;
    SyncSession session;
    // Must stay the last member. Members are destroyed in reverse order, so the page goes while
    // the app, sync and realtime objects it has raw pointers to still exist.
    std::unique_ptr<HomePage> page;

    explicit Window(const QString& serverUrl) {
        app = inst.start();
        runTask(app->setServerUrl(serverUrl));
        session.setDataDir(inst.dir.filePath("data"));
        session.setTimings(std::chrono::milliseconds(100), std::chrono::milliseconds(60000));
        session.setAppState(app.get());
        session.setSyncState(&sync);
        session.setRealtime(&realtime);
    }
    void signIn(const QString& email = kEmail) { runTask(app->login(email, kPassword)); }
    HomePage& open() {
        page = std::make_unique<HomePage>();
        page->setAppState(app.get());
        page->setSyncState(&sync);
        page->setRealtime(&realtime);
        page->setSyncSession(&session);
        return *page;
    }
    QString folder(const QString& name) const { return inst.dir.filePath(name); }
};

} // namespace

class TstHomePage : public QObject {
    Q_OBJECT

    DevServer _server;

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY2(_server.addUser(kEmail, QStringLiteral("Ana García"), kPassword),
                 qPrintable(_server.errorString()));
        QVERIFY2(_server.addUser(kLuis, QStringLiteral("Luis"), kPassword, "Otra Empresa"),
                 qPrintable(_server.errorString()));
        QVERIFY2(_server.addUser(kMarta, QStringLiteral("Marta Ruiz"), kPassword),
                 qPrintable(_server.errorString()));
    }

    void withoutRootNoEngineIsBuilt() {
        Window w(_server.restUrl());
        w.signIn();
        HomePage& page = w.open();
        runTask(page.sync()->startEngineIfReady());
        QVERIFY(!page.sync()->engine());
        QCOMPARE(w.sync.status(), SyncStatus::disconnected);
        QVERIFY(!w.realtime.onResolveLocalPath);
        QVERIFY(!w.realtime.onEnsureLocal);
        QVERIFY(!w.realtime.onSyncNow);
        // "Reintentar" without a folder does nothing.
        page.sync()->statusAction();
        QTest::qWait(50);
        QVERIFY(!page.sync()->engine());
    }

    void cancelledPickerChangesNothing() {
        Window w(_server.restUrl());
        w.signIn();
        HomePage& page = w.open();
        page.sync()->setFolderPicker(
            []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
        runTask(page.sync()->chooseSyncFolder());
        QVERIFY(!w.app->rootFolder());
        QVERIFY(!page.sync()->engine());
    }

    // Picking a folder stores it, then builds and starts an engine on it; a
    // second pick stops the first engine before the next one starts, and the
    // hooks reach whichever engine the page holds now.
    void pickingFoldersRebuildsTheEngine() {
        Window w(_server.restUrl());
        w.signIn();
        HomePage& page = w.open();
        const QString first = w.folder("first");
        const QString second = w.folder("second");
        QString next = first;
        page.sync()->setFolderPicker(
            [&next]() -> QCoro::Task<std::optional<QString>> { co_return next; });

        runTask(page.sync()->chooseSyncFolder(), 60000);
        QCOMPARE(w.app->rootFolder().value_or(QString()), first);
        QVERIFY(page.sync()->engine());
        QCOMPARE(page.sync()->engine()->rootDir(), first);
        QCOMPARE(w.sync.status(), SyncStatus::synced);
        const std::shared_ptr<SyncEngine> old = page.sync()->engine();
        QVERIFY(w.realtime.onSyncNow && w.realtime.onEnsureLocal && w.realtime.onResolveLocalPath);

        QStringList statuses;
        QObject listening; // goes before `statuses` (the page's end stops its engine)
        connect(&w.sync, &SyncState::changed, &listening, [&] { statuses << w.sync.statusName(); });
        next = second;
        runTask(page.sync()->chooseSyncFolder(), 60000);
        QCOMPARE(page.sync()->engine()->rootDir(), second);
        QVERIFY(!old->running());
        QVERIFY(page.sync()->engine()->running());
        // The old engine reported "disconnected" before the new one started.
        QVERIFY(statuses.indexOf("disconnected") >= 0);
        QVERIFY(statuses.indexOf("disconnected") < statuses.indexOf("connecting"));

        // A file synced by the new engine is found through the hook.
        QFile f(second + "/nota.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("hola");
        f.close();
        runTask(w.realtime.onSyncNow(), 60000);
        QString uuid;
        for (const QString& path : page.sync()->engine()->manifest().files.keys())
            if (path == QLatin1String("nota.txt"))
                uuid = page.sync()->engine()->manifest().files.find(path)->uuid.value_or(QString());
        QVERIFY(!uuid.isEmpty());
        QCOMPARE(w.realtime.onResolveLocalPath(uuid).value_or(QString()),
                 page.sync()->engine()->localPath("nota.txt"));
    }

    // Starts that overlap (a pick and two "Reintentar") leave exactly one
    // engine running, the one the page holds.
    void overlappingStartsLeaveOneEngine() {
        Window w(_server.restUrl());
        w.signIn();
        runTask(w.app->setRootFolder(w.folder("root")));
        HomePage& page = w.open();
        QList<std::shared_ptr<SyncEngine>> built;
        QObject listening; // goes before `built`
        connect(page.sync(), &SyncPage::changed, &listening, [&] {
            if (page.sync()->engine() && !built.contains(page.sync()->engine()))
                built << page.sync()->engine();
        });
        auto a = test::settle(page.sync()->restartEngine(), 0);
        auto b = test::settle(page.sync()->restartEngine(), 0);
        auto c = test::settle(page.sync()->restartEngine(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(a->done && b->done && c->done, 60000);
        QVERIFY(!a->error && !b->error && !c->error);
        QVERIFY(page.sync()->engine());
        QVERIFY(page.sync()->engine()->running());
        int running = 0;
        for (const auto& e : built)
            running += e->running() ? 1 : 0;
        QCOMPARE(running, 1);
        // Merged: the first start and one follow-up, not one engine per request.
        QVERIFY(built.size() <= 2);
        QCOMPARE(w.sync.status(), SyncStatus::synced);
    }

    // The window closing: the engine stops, its run ends, the manifest is saved.
    void shutdownStopsCleanly() {
        Window w(_server.restUrl());
        w.signIn();
        runTask(w.app->setRootFolder(w.folder("root")));
        HomePage& page = w.open();
        runTask(page.sync()->startEngineIfReady(), 60000);
        QVERIFY(page.sync()->engine()->running());
        runTask(w.session.stop(), 60000);
        QVERIFY(!page.sync()->engine()->running());
        QCOMPARE(w.sync.status(), SyncStatus::disconnected);
        QVERIFY(QFile::exists(w.session.manifestPath()));
        QVERIFY(w.session.manifestPath().startsWith(w.inst.dir.filePath("data/accounts/")));
    }

    // The sync session outlives the pages: signing out stops and drops its
    // engine whether or not the page is still there, and the next session's
    // page finds none running.
    void signingOutStopsTheEngine() {
        Window w(_server.restUrl());
        w.signIn();
        runTask(w.app->setRootFolder(w.folder("root")));
        HomePage& page = w.open();
        runTask(page.sync()->startEngineIfReady(), 60000);
        const std::shared_ptr<SyncEngine> engine = page.sync()->engine();
        QVERIFY(engine->running());
        QSignalSpy dropped(&w.session, &SyncSession::engineChanged);
        runTask(w.app->logout());
        QTRY_VERIFY(!engine->running());
        QVERIFY(!w.session.engine());
        QVERIFY(!page.sync()->hasEngine());
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(w.sync.status(), SyncStatus::disconnected);
        w.page.reset(); // the root view drops the page

        w.signIn();
        QVERIFY(!w.open().sync()->engine());
    }

    // The tray drives the program's sync session itself, with or without a
    // window: closing keeps the program in the tray only while an engine
    // runs, "Pausar" and "Reanudar" reach that engine, and once its account
    // signs out there is nothing left to keep the tray for.
    void trayDrivesTheProgramsSession() {
        Window w(_server.restUrl());
        w.signIn();
        runTask(w.app->setRootFolder(w.folder("root")));
        Shell shell;
        shell.setSyncSession(&w.session);
        shell.setTrayShown(true);
        QVERIFY(!shell.keepInTray());
        runTask(w.open().sync()->startEngineIfReady(), 60000);
        QVERIFY(shell.keepInTray());
        shell.pause();
        QTRY_COMPARE(w.sync.status(), SyncStatus::paused);
        shell.resume();
        QTRY_COMPARE(w.sync.status(), SyncStatus::synced);
        runTask(w.app->logout());
        QVERIFY(!shell.keepInTray());
    }

    // Ana signs out and Luis signs in on the same installation: his page
    // has no sync folder, offers a fresh one, and refuses Ana's; what Ana
    // was told is not shown to him. Ana signing in again finds her folder.
    void anotherAccountChoosesItsOwnFolder() {
        Window w(_server.restUrl());
        w.signIn();
        const QString anas = w.folder("Velmora de Ana");
        HomePage& page = w.open();
        runTask(page.sync()->useSyncFolder(anas), 60000);
        QCOMPARE(w.sync.status(), SyncStatus::synced);
        test::writeTestFile(anas + "/de Ana.txt", "suyo");
        runTask(w.realtime.onSyncNow(), 60000);
        runTask(w.realtime.openFile(fileRow(1, "a.txt"))); // a notification for Ana
        QVERIFY(!w.realtime.notifications().isEmpty());
        page.logout();
        QTRY_VERIFY(!w.app->signedIn());
        w.page.reset();
        QVERIFY(w.realtime.notifications().isEmpty());

        w.signIn(kLuis);
        QVERIFY(!w.app->rootFolder());
        HomePage& luis = w.open();
        QSignalSpy snacks(&luis, &HomePage::snack);
        QVERIFY(!luis.sync()->suggestedFolder().isEmpty());
        QVERIFY(!luis.sync()->suggestedFolder().startsWith(anas));
        QVERIFY(w.session.manifestPath() != QString());
        runTask(luis.sync()->useSyncFolder(anas + "/"), 60000);
        QCOMPARE(snacks.size(), 1);
        QVERIFY2(snacks.at(0).at(0).toString().contains("otra cuenta"),
                 qPrintable(snacks.at(0).at(0).toString()));
        QVERIFY(!luis.sync()->engine());
        QVERIFY(!w.app->rootFolder());
        QCOMPARE(test::readTestFile(anas + "/de Ana.txt"), QByteArray("suyo"));
        QVERIFY(w.session.activity().entries().isEmpty());
        runTask(w.app->logout());
        w.page.reset();

        w.signIn();
        QCOMPARE(w.app->rootFolder(), std::optional<QString>(anas));
        w.open();
        QVERIFY(!w.session.activity().entries().isEmpty());
    }

    void realtimeFailureIsShownAsBannerText() {
        Window signedOut(_server.restUrl());
        HomePage& idle = signedOut.open();
        runTask(idle.files()->connectRealtime()); // no session: nothing happens
        QVERIFY(!idle.files()->realtimeError());
        QCOMPARE(idle.files()->bannerText(), QStringLiteral("Tiempo real desconectado"));

        Window w(_server.restUrl());
        w.signIn();
        // The server's realtime address leads nowhere.
        w.app->api()->setRealtime(RealtimeSettings{QStringLiteral("127.0.0.1"), closedPort(),
                                                   std::nullopt, std::nullopt});
        HomePage& page = w.open();
        runTask(page.files()->connectRealtime(), 30000);
        QVERIFY(!w.realtime.connected());
        QVERIFY(page.files()->realtimeError());
        QCOMPARE(page.files()->bannerText(),
                 QStringLiteral("Tiempo real: ") + *page.files()->realtimeError());
        // The next attempt clears the old text first.
        w.app->api()->setRealtime(std::nullopt);
        w.realtime.setKey(_server.realtimeKey());
        w.app->api()->setRealtime(RealtimeSettings{QStringLiteral("127.0.0.1"),
                                                   _server.realtimePort(), _server.realtimeKey(),
                                                   std::nullopt});
        runTask(page.files()->connectRealtime(), 30000);
        QVERIFY(w.realtime.connected());
        QVERIFY(!page.files()->realtimeError());
    }

    void notificationsAreShownOnceEachInOrder() {
        Window w(_server.restUrl());
        const FileRow row = fileRow(1, "a.txt");
        // Three notifications before the page exists (no sync folder yet).
        for (int i = 0; i < 3; ++i)
            runTask(w.realtime.openFile(row));
        // With no sync folder, each openFile() leaves one notification, which makes it a handy way
        // to produce them without a server.
        QCOMPARE(w.realtime.notifications().size(), 3);

        // Built by hand and not with Window::open(), because the spy must listen before
        // setRealtime() hands over the service with its three waiting entries; open() would return
        // too late to count them.
        auto page = std::make_unique<HomePage>();
        QSignalSpy snacks(page.get(), &HomePage::snack);
        page->setRealtime(&w.realtime);
        QTRY_COMPARE(snacks.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(snacks.at(i).at(0).toString(), w.realtime.notifications().at(i));

        // Another redraw shows nothing again; a new entry shows once.
        emit w.realtime.changed();
        // An entry shown twice could arrive from the event loop after this point, so the count is
        // compared only after a short wait.
        QTest::qWait(20);
        QCOMPARE(snacks.size(), 3);
        runTask(w.realtime.openFile(row));
        QTRY_COMPARE(snacks.size(), 4);
        // QTRY_COMPARE returns as soon as the count is 4. This second wait is what would catch a
        // fifth, repeated message.
        QTest::qWait(20);
        QCOMPARE(snacks.size(), 4);
    }

    void globalSearchModes() {
        Window w(_server.restUrl());
        w.signIn();
        HomePage& page = w.open();
        w.realtime.attach(w.app->api(), 0);

        page.files()->setGlobalSearchText(QStringLiteral("plan"));
        QVERIFY(page.files()->searchMode());
        page.files()->setGlobalSearchText(QStringLiteral("   "));
        QVERIFY(!page.files()->searchMode());
        QVERIFY(w.realtime.searchResults().isEmpty());
        page.files()->setGlobalSearchText(QStringLiteral("x"));
        QVERIFY(page.files()->searchMode());
        page.files()->clearGlobalSearch();
        QVERIFY(!page.files()->searchMode());
        QCOMPARE(page.files()->globalSearchText(), QString());
        // The search mode does not change the navigation.
        page.setPage(HomePage::Page::Sync);
        page.files()->setGlobalSearchText(QStringLiteral("y"));
        QCOMPARE(page.page(), HomePage::Page::Sync);
    }

    void renameResult_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("result"); // null: nothing is run
        QTest::newRow("new name") << "a.txt"
                                  << "b.txt"
                                  << "b.txt";
        QTest::newRow("trimmed") << "a.txt"
                                 << "  b.txt "
                                 << "b.txt";
        QTest::newRow("same name") << "a.txt"
                                   << "a.txt" << QString();
        QTest::newRow("same after trim") << "a.txt"
                                         << " a.txt " << QString();
        QTest::newRow("blanks") << "a.txt"
                                << "   " << QString();
        QTest::newRow("empty") << "a.txt"
                               << "" << QString();
    }
    void renameResult() {
        QFETCH(QString, current);
        QFETCH(QString, typed);
        QFETCH(QString, result);
        const std::optional<QString> got = FilesPage::renameResult(current, typed);
        QCOMPARE(got.has_value(), !result.isNull());
        if (got) QCOMPARE(*got, result);
    }

    // A folder a colleague shares shows at the top of the person's own
    // folders in the browser, says whose it is and that it is read-only, and
    // opens like theirs; revoked, the next load of the top no longer shows it.
    void sharedFolderShowsForTheGrantee() {
        const QString marta = kMarta;
        auto ana = std::make_shared<ApiClient>(_server.restUrl(), _server.login(kEmail, kPassword));
        const std::optional<qint64> shared =
            runTask(ana->createFolder(QStringLiteral("Obra de Ana"), std::nullopt));
        QVERIFY(shared);
        runTask(ana->uploadWhole(*shared, QStringLiteral("plan.md"), "# Plan"));
        std::optional<qint64> martaId;
        for (const Person& p : runTask(ana->companyPeople()).users)
            if (p.name == QLatin1String("Marta Ruiz")) martaId = p.id;
        QVERIFY(martaId);
        runTask(ana->grantAcl(*shared, {"VIEW", "DOWNLOAD"}, *martaId, QStringLiteral("user")));

        Window w(_server.restUrl());
        w.signIn(marta);
        HomePage& page = w.open();
        runTask(page.files()->connectRealtime(), 30000);
        QCOMPARE(namesIn(*page.files()->folderRows()), QStringList{"Obra de Ana"});
        const QModelIndex row = page.files()->folderRows()->index(0, 0);
        QCOMPARE(row.data(FolderListModel::SharedByRole).toString(), QStringLiteral("Ana García"));
        QVERIFY(row.data(FolderListModel::ReadOnlyRole).toBool());
        page.files()->openFolder(*shared);
        QTRY_COMPARE(namesIn(*page.files()->fileRows()), QStringList{"plan.md"});

        const QList<Permission> entries = runTask(ana->aclEntries(*shared));
        QCOMPARE(entries.size(), 1);
        runTask(ana->revokeAcl(entries.first().id));
        page.files()->goHome();
        QTRY_COMPARE(namesIn(*page.files()->folderRows()), QStringList());
    }

    void filterAndEmptyText() {
        Window w(_server.restUrl());
        HomePage& page = w.open();
        auto* files = &filesOf(w.realtime);
        files->setRows({fileRow(1, "informe.pdf"), fileRow(2, "plan.md")});
        emit w.realtime.changed();
        QCOMPARE(page.files()->fileRows()->count(), 2);
        page.files()->setFolderFilter(QStringLiteral("INF"));
        QCOMPARE(page.files()->fileRows()->count(), 1);
        QCOMPARE(page.files()->fileRows()->index(0, 0).data(Qt::DisplayRole).toString(),
                 QStringLiteral("informe.pdf"));
        page.files()->setFolderFilter(QStringLiteral("abc"));
        QCOMPARE(page.files()->fileRows()->count(), 0);
        QCOMPARE(page.files()->emptyText(), QStringLiteral("Sin resultados para \"abc\"."));
        page.files()->setFolderFilter(QStringLiteral("  "));
        QCOMPARE(page.files()->fileRows()->count(), 2);
        files->setRows({});
        QCOMPARE(page.files()->emptyText(), QStringLiteral("Sin resultados para \"  \"."));
        page.files()->setFolderFilter(QString());
        QCOMPARE(page.files()->emptyText(), QStringLiteral("Esta carpeta está vacía."));
    }

    // A lock event changes its row in place, whatever the order: the file
    // list is not announced again (every line would be rebuilt) nor laid out
    // anew, only that row changes; a new member is announced.
    void listsAreAnnouncedOnlyWhenMembersChange_data() {
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("descending");
        QTest::newRow("as listed") << "server" << false;
        QTest::newRow("as listed, reversed") << "server" << true;
        QTest::newRow("by name") << "name" << false;
        QTest::newRow("by size, descending") << "size" << true;
    }
    void listsAreAnnouncedOnlyWhenMembersChange() {
        QFETCH(QString, order);
        QFETCH(bool, descending);
        Window w(_server.restUrl());
        HomePage& page = w.open();
        page.files()->setSortOrder(order);
        page.files()->setSortDescending(descending);
        FileListModel& files = filesOf(w.realtime);
        const FileRow a = fileRow(1, "a.txt", 30);
        files.setRows({fileRow(2, "b.txt", 20), a, fileRow(3, "c.txt", 10)});
        emit w.realtime.changed();
        NameFilterModel* shown = page.files()->fileRows();
        const QStringList before = namesIn(*shown);
        QSignalSpy reset(shown, &QAbstractItemModel::modelReset);
        QSignalSpy laidOut(shown, &QAbstractItemModel::layoutChanged);
        QSignalSpy counted(shown, &NameFilterModel::countChanged);
        QSignalSpy rowChanged(shown, &QAbstractItemModel::dataChanged);
        a->setLock(true, QStringLiteral("Luis"), false);
        emit w.realtime.changed();
        QCOMPARE(reset.size() + laidOut.size() + counted.size(), 0);
        QCOMPARE(rowChanged.size(), 1);
        const QModelIndex changed = rowChanged.at(0).at(0).value<QModelIndex>();
        QCOMPARE(changed.data(Qt::DisplayRole).toString(), QStringLiteral("a.txt"));
        QCOMPARE(namesIn(*shown), before);
        files.setRows({a, fileRow(2, "b.txt"), fileRow(3, "c.txt"), fileRow(4, "d.txt")});
        emit w.realtime.changed();
        QCOMPARE(counted.size(), 1);
        QCOMPARE(shown->count(), 4);
    }

    // The orders of the browser's lists. Names go as people read them (case
    // ignored, numbers by value, "ñ" after "n"); equal sizes by name; folders,
    // which have no size, by name A to Z under "size".
    void sortOrders_data() {
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("descending");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("orderShown");

        QStringList listed;
        for (const auto& [name, size] : kSortFiles)
            listed << name;
        const QStringList byName{"e.txt", "f1.txt", "F2.txt", "f10.txt", "nube.txt", "Ñu.md"};
        const QStringList foldersListed = kSortFolders;
        const QStringList foldersByName{"año 2", "Año 10", "Fotos", "Zeta"};
        const auto reversed = [](QStringList l) {
            std::reverse(l.begin(), l.end());
            return l;
        };

        QTest::newRow("as listed")
            << "server" << false << "" << listed << foldersListed << "server";
        QTest::newRow("as listed, reversed")
            << "server" << true << "" << reversed(listed) << reversed(foldersListed) << "server";
        QTest::newRow("by name") << "name" << false << "" << byName << foldersByName << "name";
        QTest::newRow("by name, descending")
            << "name" << true << "" << reversed(byName) << reversed(foldersByName) << "name";
        QTest::newRow("by size, equal sizes by name")
            << "size" << false << ""
            << QStringList{"f1.txt", "nube.txt", "Ñu.md", "F2.txt", "e.txt", "f10.txt"}
            << foldersByName << "size";
        QTest::newRow("by size, descending; folders still A to Z")
            << "size" << true << ""
            << QStringList{"f10.txt", "e.txt", "F2.txt", "Ñu.md", "nube.txt", "f1.txt"}
            << foldersByName << "size";
        QTest::newRow("by name through the filter")
            << "name" << false << "F" << QStringList{"f1.txt", "F2.txt", "f10.txt"}
            << QStringList{"Fotos"} << "name";
        QTest::newRow("an unknown order changes nothing")
            << "date" << false << "" << listed << foldersListed << "server";
    }
    void sortOrders() {
        QFETCH(QString, order);
        QFETCH(bool, descending);
        QFETCH(QString, filter);
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(QString, orderShown);

        Window w(_server.restUrl());
        HomePage& page = w.open();
        page.files()->setFolderFilter(filter);
        page.files()->setSortOrder(order);
        page.files()->setSortDescending(descending);
        QCOMPARE(page.files()->sortOrder(), orderShown);
        QCOMPARE(page.files()->sortDescending(), descending);

        // Rows that arrive after the choice are put in its order.
        QList<FileRow> rows;
        qint64 id = 1;
        for (const auto& [name, size] : kSortFiles)
            rows << fileRow(id++, name, size);
        filesOf(w.realtime).setRows(rows);
        QList<RemoteFolder> folderRecords;
        for (const QString& name : kSortFolders)
            folderRecords << RemoteFolder{id++, name, std::nullopt, {}, {}};
        qobject_cast<FolderListModel*>(w.realtime.foldersModel())->setRows(folderRecords);
        emit w.realtime.changed();

        QCOMPARE(namesIn(*page.files()->fileRows()), files);
        QCOMPARE(namesIn(*page.files()->folderRows()), folders);
    }

    // The UUIDs handed over for the rows in view: those rows in the view's
    // order (through the filter and the order), then up to 20 more on each
    // side, nearest first.
    void uuidsInView_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("byNameDescending");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<QList<int>>("inView"); // file ids
        QTest::addColumn<int>("below");
        QTest::addColumn<int>("above");

        // 60 files: doc-1, doc-2, img-3, doc-4, doc-5, img-6, …; "doc" keeps 40.
        QTest::newRow("top, filtered")
            << "doc" << false << 0 << 3 << QList<int>{1, 2, 4, 5} << 20 << 0;
        QTest::newRow("middle, filtered")
            << "doc" << false << 20 << 22 << QList<int>{31, 32, 34} << 17 << 20;
        QTest::newRow("past the end, clamped")
            << "doc" << false << 38 << 45 << QList<int>{58, 59} << 0 << 20;
        QTest::newRow("before the start, clamped")
            << "doc" << false << -5 << -1 << QList<int>{1} << 20 << 0;
        QTest::newRow("unfiltered") << "" << false << 2 << 3 << QList<int>{3, 4} << 20 << 2;
        QTest::newRow("in the order shown")
            << "doc" << true << 0 << 2 << QList<int>{59, 58, 56} << 20 << 0;
        QTest::newRow("nothing shown") << "zzz" << false << 0 << 10 << QList<int>{} << 0 << 0;
    }
    void uuidsInView() {
        QFETCH(QString, filter);
        QFETCH(bool, byNameDescending);
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(QList<int>, inView);
        QFETCH(int, below);
        QFETCH(int, above);

        Window w(_server.restUrl());
        HomePage& page = w.open();
        QList<FileRow> rows;
        for (int id = 1; id <= 60; ++id)
            rows << fileRow(id, QStringLiteral("%1-%2").arg(id % 3 ? "doc" : "img").arg(id));
        filesOf(w.realtime).setRows(rows);
        page.files()->setFolderFilter(filter);
        if (byNameDescending) {
            page.files()->setSortOrder(QStringLiteral("name"));
            page.files()->setSortDescending(true);
        }
        QCOMPARE(FilesPage::kRowsAroundView, 20);

        const QStringList got = page.files()->uuidsInView(first, last);
        QStringList expected;
        for (int id : inView)
            expected << QStringLiteral("uuid-%1").arg(id);
        QCOMPARE(got.mid(0, expected.size()), expected);
        QCOMPARE(got.size(), expected.size() + below + above);

        // The rest: the rows just outside, each at most as far as the next.
        QHash<QString, int> rowOf;
        const NameFilterModel& shown = *page.files()->fileRows();
        for (int r = 0; r < shown.rowCount(); ++r)
            rowOf.insert(shown.index(r, 0).data(FileListModel::UuidRole).toString(), r);
        const int top = rowOf.value(got.value(0));
        const int bottom = top + int(expected.size()) - 1;
        int farthest = 0;
        int seenBelow = 0;
        int seenAbove = 0;
        for (qsizetype i = expected.size(); i < got.size(); ++i) {
            const int row = rowOf.value(got.at(i), -1);
            QVERIFY2(row >= 0, qPrintable(got.at(i)));
            QVERIFY2(row < top || row > bottom, qPrintable(got.at(i)));
            const int distance = row > bottom ? row - bottom : top - row;
            QVERIFY(distance >= farthest);
            farthest = distance;
            (row > bottom ? seenBelow : seenAbove) += 1;
        }
        QCOMPARE(seenBelow, below);
        QCOMPARE(seenAbove, above);

        // What the view reports goes to the service.
        page.files()->rowsInView(first, last);
        QCOMPARE(w.realtime.prioritised(), got);
    }

    // The actions of a row reach the service for the folder's rows and for
    // search results alike; a row object of neither is ignored.
    void rowActionsFindTheirRow_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("reaches");
        QTest::newRow("listed row") << "listed" << true;
        QTest::newRow("search result") << "search" << true;
        QTest::newRow("row of nobody") << "stray" << false;
        QTest::newRow("listed row's twin") << "twin" << false;
    }
    void rowActionsFindTheirRow() {
        QFETCH(QString, from);
        QFETCH(bool, reaches);
        Window w(_server.restUrl());
        HomePage& page = w.open();
        const FileRow listed = fileRow(1, "a.txt");
        filesOf(w.realtime).setRows({listed});
        auto* results = qobject_cast<SearchResultModel*>(w.realtime.searchResultsModel());
        results->setRows({SearchResult{SearchResult::Kind::File, remoteFile(2, "b.txt"), {}, {}}});
        const FileRow stray = fileRow(3, "c.txt");
        const FileRow twin = fileRow(1, "a.txt"); // same UUID, another object

        QObject* row = from == "listed"   ? listed.get()
                       : from == "search" ? results->fileRow(0)
                       : from == "stray"  ? stray.get()
                                          : twin.get();
        QVERIFY(row);
        // Without a sync folder, opening a file only tells the user so.
        page.files()->openFile(row);
        QTest::qWait(20);
        QCOMPARE(w.realtime.notifications().size(), reaches ? 1 : 0);
    }

    // Alt+Left and Backspace: up by the breadcrumb, to the root from a
    // top-level folder, nowhere from the root or the search results.
    void goUpFollowsTheBreadcrumb() {
        Window w(_server.restUrl());
        w.signIn();
        HomePage& page = w.open();
        w.realtime.setKey(_server.realtimeKey());
        runTask(page.files()->connectRealtime(), 30000);
        AWAIT_OK(const std::optional<qint64> top,
                 w.app->api()->createFolder(QStringLiteral("Arriba"), std::nullopt));
        AWAIT_OK(const std::optional<qint64> sub,
                 w.app->api()->createFolder(QStringLiteral("Abajo"), *top));
        QVERIFY(top && sub);
        runTask(w.realtime.loadFolder(*sub));
        QCOMPARE(w.realtime.breadcrumb().size(), 2);

        page.files()->goUp();
        QCOMPARE(w.realtime.currentFolderId(), top);
        QTRY_COMPARE(w.realtime.breadcrumb().size(), 1);
        page.files()->goUp();
        QCOMPARE(w.realtime.currentFolderId(), std::nullopt);
        QTRY_VERIFY(w.realtime.breadcrumb().isEmpty());
        page.files()->goUp();
        QCOMPARE(w.realtime.currentFolderId(), std::nullopt);

        // The search results stay where they are.
        runTask(w.realtime.loadFolder(*sub));
        page.files()->setGlobalSearchText(QStringLiteral("Abajo"));
        QVERIFY(page.files()->searchMode());
        page.files()->goUp();
        QCOMPARE(w.realtime.currentFolderId(), sub);
    }

    // The page's share dialog knows who is signed in: Ana is offered only
    // her colleague, with the address, and nobody is chosen for her.
    void shareDialogOffersColleaguesOnly() {
        Window w(_server.restUrl());
        HomePage& page = w.open();
        w.signIn();
        AWAIT_OK(const std::optional<qint64> folder,
                 w.app->api()->createFolder(QStringLiteral("Compartida"), std::nullopt));
        QVERIFY(folder);
        std::unique_ptr<QObject> made(page.files()->newShareDialog(
            QStringLiteral("folder"), *folder, QStringLiteral("Compartida")));
        auto* dialog = qobject_cast<ShareDialog*>(made.get());
        QVERIFY(dialog);
        AWAIT_DONE(dialog->refresh());
        QVERIFY2(!dialog->hasError(), qPrintable(dialog->errorText()));
        QCOMPARE(dialog->users().size(), 2); // the server lists Ana too
        QCOMPARE(dialog->recipientItems(),
                 (QVariantList{QVariantMap{{"id", *dialog->users().at(1).id},
                                           {"name", QStringLiteral("Marta Ruiz")},
                                           {"email", kMarta}}}));
        QVERIFY(!dialog->recipient());
    }

    // The page is opened before signing in, so the same page has to go from its placeholders to
    // the user's data; it must not keep what it read at the start.
    void userRow() {
        Window w(_server.restUrl());
        HomePage& page = w.open();
        QCOMPARE(page.avatarLetter(), QStringLiteral("?"));
        QCOMPARE(page.userNameShown(), QStringLiteral("—"));
        QCOMPARE(page.companyShown(), QString());
        w.signIn();
        QCOMPARE(page.avatarLetter(), QStringLiteral("A"));
        QCOMPARE(page.userNameShown(), QStringLiteral("Ana García"));
        QCOMPARE(page.companyShown(), QStringLiteral("Velmora Test"));
    }
};

// Runs with a QCoreApplication: the page is tested as a plain object with no display, while the
// event loop still serves timers, sockets and the waits above.
QTEST_GUILESS_MAIN(TstHomePage)
#include "tst_home_page.moc"
