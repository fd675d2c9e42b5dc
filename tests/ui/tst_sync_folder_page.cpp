// The sync page's view of the sync folder against a real velmora-devserver:
// the conflicted copies a running engine's folder holds, opening them and the
// folder with a recording opener, and the user's answers.
#include "api/chunked_upload.h"
#include "app/app_state.h"
#include "async_test.h"
#include "dev_server.h"
#include "install.h"
#include "platform/default_app.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "test_files.h"
#include "ui/home_page.h"
#include "ui/ui_module.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using velmora::test::DevServer;
using velmora::test::runTask;

namespace {

const QString kEmail = QStringLiteral("ana@velmora.test");
const QString kPassword = QStringLiteral("sync-folder-pass");

struct RecordingOpener : DefaultAppOpener {
    explicit RecordingOpener(QStringList* opened, bool works)
        : _opened(opened)
        , _works(works) {}
    QCoro::Task<bool> open(QString path) override {
        *_opened << path;
        co_return _works;
    }
    QStringList* _opened;
    bool _works;
};

void write(const QString& path, const QByteArray& content) {
    test::writeTestFile(path, content);
}
QByteArray read(const QString& path) {
    return test::readTestFile(path);
}

bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !done())
        QTest::qWait(50);
    return done();
}

// A watch that starts and never reports anything.
struct DeafWatch : DirectoryWatch {
    bool start(const QString&) override { return true; }
    void stop() override {}
    QString errorString() const override { return {}; }
};

// A signed-in window whose page runs an engine on `root`.
struct Window {
    test::Install inst;
    std::unique_ptr<AppState> app;
    SyncState sync;
    RealtimeService realtime;
    SyncSession session;
    std::unique_ptr<HomePage> page;
    QStringList opened;
    QString root = inst.dir.filePath("Velmora");

    Window(const QString& serverUrl, bool openerWorks, bool deafWatch = false) {
        app = inst.start();
        runTask(app->setServerUrl(serverUrl));
        runTask(app->login(kEmail, kPassword));
        session.setDataDir(inst.dir.filePath("data"));
        session.setTimings(std::chrono::milliseconds(100), std::chrono::milliseconds(60000));
        if (deafWatch) session.setWatchFactory([] { return std::make_unique<DeafWatch>(); });
        session.setAppState(app.get());
        session.setSyncState(&sync);
        session.setRealtime(&realtime);
        page = std::make_unique<HomePage>();
        page->setAppState(app.get());
        page->setSyncState(&sync);
        page->setRealtime(&realtime);
        page->setSyncSession(&session);
        page->sync()->syncFolder()->setOpener(
            std::make_unique<RecordingOpener>(&opened, openerWorks));
        const QString folder = root;
        page->sync()->setFolderPicker(
            [folder]() -> QCoro::Task<std::optional<QString>> { co_return folder; });
        runTask(page->sync()->chooseSyncFolder(), 60000);
    }
    SyncFolderPage& folder() { return *page->sync()->syncFolder(); }
    QString path(const QString& rel) const { return root + u'/' + rel; }
};

// The window's sync page on a Window's page, its buttons pressed with the mouse.
struct SyncPageView {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    explicit SyncPageView(Window& w) {
        setUpEngine(engine, {w.app.get(), &w.sync, &w.realtime, &w.session});
        engine.rootContext()->setContextProperty(QStringLiteral("syncPage"), w.page->sync());
        QQmlComponent component(&engine);
        component.setData("import QtQuick\n"
                          "import QtQuick.Controls\n"
                          "import Velmora\n"
                          "ApplicationWindow {\n"
                          "    width: 1000; height: 1800; visible: true\n"
                          "    font.capitalization: Font.MixedCase\n"
                          "    SyncView { anchors.fill: parent; page: syncPage }\n"
                          "}\n",
                          QUrl());
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        if (!window) qWarning().noquote() << component.errorString();
    }
    // A visible item of that name (the dialogs' included), or null.
    QQuickItem* find(const QString& name) const { return _find(window->contentItem(), name); }
    // Waits until it shows, then clicks its middle.
    bool click(const QString& name) {
        QQuickItem* item = nullptr;
        if (!QTest::qWaitFor([&] { return (item = find(name)) && item->isEnabled(); }, 10000))
            return false;
        const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle.toPoint());
        return true;
    }

private:
    static QQuickItem* _find(QQuickItem* item, const QString& name) {
        if (!item || !item->isVisible()) return nullptr;
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* hit = _find(child, name)) return hit;
        return nullptr;
    }
};

const QString kOriginal = QStringLiteral("Ventas/Informe.docx");
const QString kCopy = QStringLiteral("Ventas/Informe (conflicted copy).docx");

// plan.txt synchronised here, then a new version of it sent by another
// device: the next change here meets it as a conflict.
bool syncedThenEditedElsewhere(Window& w) {
    write(w.path("plan.txt"), "primera");
    runTask(w.page->sync()->engine()->syncNow(), 60000);
    const ManifestEntry* entry = w.page->sync()->engine()->manifest().files.find("plan.txt");
    if (!entry || !entry->uuid) return false;
    runTask(uploadBytes(w.app->api(), std::nullopt, "plan.txt", "del otro equipo", *entry->uuid));
    return true;
}

} // namespace

class TstSyncFolderPage : public QObject {
    Q_OBJECT

    DevServer _server;

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY2(_server.addUser(kEmail, QStringLiteral("Ana García"), kPassword),
                 qPrintable(_server.errorString()));
    }

    // A copy that appears in the folder is listed as soon as the watch sees
    // it; "Abrir ambos" opens the original and the copy, "Abrir carpeta" the
    // folder; keeping one's own version puts the copy's bytes in the
    // original and the list empties.
    void copiesAreListedOpenedAndAnswered() {
        Window w(_server.restUrl(), true);
        QVERIFY2(w.page->sync()->engine(), "no engine");
        QVERIFY(w.folder().canOpenFolder());
        QCOMPARE(w.folder().count(), 0);
        write(w.path(kOriginal), "servidor");
        write(w.path(kCopy), "mío");
        QVERIFY2(waitUntil([&] { return w.folder().count() == 1; }),
                 qPrintable(w.sync.statusName()));
        QCOMPARE(w.folder().heading(), QStringLiteral("1 conflicto"));
        QCOMPARE(w.folder().copies(), (QList<ConflictedCopy>{{kOriginal, kCopy}}));

        QSignalSpy said(&w.folder(), &SyncFolderPage::message);
        runTask(w.folder().openBothNow(kCopy));
        runTask(w.folder().openSyncFolderNow());
        QCOMPARE(w.opened, (QStringList{w.path(kOriginal), w.path(kCopy), w.root}));

        runTask(w.folder().answer(kCopy, true), 60000);
        QCOMPARE(said.size(), 0);
        QCOMPARE(w.folder().count(), 0);
        QCOMPARE(read(w.path(kOriginal)), QByteArray("mío"));
        QVERIFY(!QFileInfo::exists(w.path(kCopy)));
        // Still none once the engine's run after the answer has ended.
        runTask(w.page->sync()->engine()->idle(), 60000);
        QCOMPARE(w.folder().count(), 0);
    }

    // A file edited here while another device sent a new version: the copy
    // is listed as the status says a copy was kept, whether or not the watch
    // ever reports it (a folder it only polls, a system out of watches); not

    // a cycle later, once the copy went up.
    void aConflictIsListedWhenItIsTold() {
        Window w(_server.restUrl(), true, /*deafWatch=*/true);
        QVERIFY(syncedThenEditedElsewhere(w));
        int listedWhenTold = -1;
        QObject listening;
        connect(&w.sync, &SyncState::changed, &listening, [&] {
            if (listedWhenTold < 0 && w.sync.message().startsWith("Conflicto en"))
                listedWhenTold = int(w.folder().count());
        });
        write(w.path("plan.txt"), "mía");
        runTask(w.page->sync()->engine()->syncNow(), 60000);
        QCOMPARE(listedWhenTold, 1);
        QCOMPARE(w.folder().copies(),
                 (QList<ConflictedCopy>{{"plan.txt", "plan (conflicted copy).txt"}}));
    }

    // The status card's buttons on a running engine: "Pausar" while all is
    // synced stops the watch, "Reanudar" brings it back, and "Sincronizar
    // ahora" brings down at once what another device sent (no cycle is due
    // for a minute here).
    void statusButtonsDriveTheEngine() {
        Window w(_server.restUrl(), true);
        SyncPageView v(w);
        QVERIFY(v.window);
        QVERIFY(QTest::qWaitForWindowExposed(v.window.get()));
        QCOMPARE(w.sync.status(), SyncStatus::synced);
        QVERIFY(v.click("statusButton_pause"));
        QTRY_COMPARE(w.sync.status(), SyncStatus::paused);
        QVERIFY(!w.page->sync()->engine()->isWatching());
        QVERIFY(!v.find("statusButton_syncNow"));
        QVERIFY(v.click("statusButton_resume"));
        QTRY_COMPARE_WITH_TIMEOUT(w.sync.status(), SyncStatus::synced, 20000);
        QVERIFY(w.page->sync()->engine()->isWatching());

        runTask(uploadBytes(w.app->api(), std::nullopt, "de otro equipo.txt", "hola"));
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(w.path("de otro equipo.txt")));
        QVERIFY(v.click("statusButton_syncNow"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(w.path("de otro equipo.txt")), 20000);
        QTRY_COMPARE(w.sync.status(), SyncStatus::synced);
        // Still offered once all is synced again.
        QVERIFY(v.find("statusButton_pause"));
    }

    // "Conservar mi versión" on a real conflict asks first; "Cancelar"
    // keeps both versions, the question's own button keeps mine.
    void keepingMineAsksFirst() {
        Window w(_server.restUrl(), true);
        SyncPageView v(w);
        QVERIFY(v.window);
        QVERIFY(syncedThenEditedElsewhere(w));
        write(w.path("plan.txt"), "mía");
        runTask(w.page->sync()->engine()->syncNow(), 60000);
        QTRY_COMPARE(w.folder().count(), 1);
        const QString copy = QStringLiteral("plan (conflicted copy).txt");

        QVERIFY(v.click("keepMineButton"));
        QVERIFY(v.click("confirmCancel"));
        QTRY_VERIFY(!v.find("confirmCancel"));
        QTest::qWait(300);
        QCOMPARE(read(w.path("plan.txt")), QByteArray("del otro equipo"));
        QCOMPARE(read(w.path(copy)), QByteArray("mía"));

        QVERIFY(v.click("keepMineButton"));
        QVERIFY(v.click("confirmYes"));
        QTRY_COMPARE_WITH_TIMEOUT(w.folder().count(), 0, 20000);
        QCOMPARE(read(w.path("plan.txt")), QByteArray("mía"));
        QVERIFY(!QFileInfo::exists(w.path(copy)));
    }

    // A big file uploaded from the browser: the sync page shows its bytes
    // sent and the percentage as each chunk goes, and nothing once it is in.
    void aBrowserUploadShowsItsProgress() {
        Window w(_server.restUrl(), true);
        w.realtime.attach(w.app->api(), w.app->userId().value_or(0));
        SyncPageView v(w);
        QVERIFY(v.window);
        const QString big = w.inst.dir.filePath("grande.bin");
        write(big, QByteArray(25 * 1048576, 'g'));
        QStringList shown;
        QObject listening;
        connect(&w.realtime, &RealtimeService::uploadsChanged, &listening, [&] {
            const QQuickItem* line = v.find("browserUploadText");
            shown << (line ? line->property("text").toString() : QString());
        });
        w.page->files()->uploadPicked(QUrl::fromLocalFile(big));
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && shown.constLast().isEmpty(), 30000);
        QCOMPARE(shown, (QStringList{"Subiendo «grande.bin»: 0 B de 25.0 MB (0 %)",
                                     "Subiendo «grande.bin»: 10.0 MB de 25.0 MB (40 %)",
                                     "Subiendo «grande.bin»: 20.0 MB de 25.0 MB (80 %)",
                                     "Subiendo «grande.bin»: 25.0 MB de 25.0 MB (100 %)", ""}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(w.path("grande.bin")).size() == 25 * 1048576, 30000);
    }

    // What cannot be done is said and changes nothing.
    void failuresAreSaid() {
        Window w(_server.restUrl(), false);
        write(w.path("Informe.docx/dentro.txt"), "x");
        write(w.path("Informe (conflicted copy).docx"), "mío");
        QVERIFY(waitUntil([&] { return w.folder().count() == 1; }));
        QSignalSpy said(&w.folder(), &SyncFolderPage::message);
        runTask(w.folder().openBothNow("Informe (conflicted copy).docx"));
        QCOMPARE(said.size(), 2);
        QCOMPARE(said.at(0).at(0).toString(), QStringLiteral("No se pudo abrir «Informe.docx»"));
        said.clear();
        runTask(w.folder().answer("Informe (conflicted copy).docx", true), 60000);
        QCOMPARE(said.size(), 1);
        QVERIFY2(said.at(0).at(0).toString().startsWith("La copia en conflicto se conserva: "),
                 qPrintable(said.at(0).at(0).toString()));
        QCOMPARE(read(w.path("Informe (conflicted copy).docx")), QByteArray("mío"));
        QCOMPARE(w.folder().count(), 1);
    }

    // The notification setting is kept with the others, on unless turned off.
    void notificationSettingIsKept() {
        test::Install inst;
        QVERIFY(inst.start()->systemNotifications());
        inst.start()->setSystemNotifications(false);
        QCOMPARE(inst.stored("system_notifications").value_or(QString()), QStringLiteral("false"));
        QVERIFY(!inst.start()->systemNotifications());
    }
};

QTEST_MAIN(TstSyncFolderPage)
#include "tst_sync_folder_page.moc"
