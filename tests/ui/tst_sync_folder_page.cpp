// The sync page's view of the sync folder against a real velmora-devserver:
// the conflicted copies a running engine's folder holds, opening them and the
// folder with a recording opener, and the user's answers.
#include "app/app_state.h"
#include "async_test.h"
#include "dev_server.h"
#include "install.h"
#include "platform/default_app.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "test_files.h"
#include "ui/home_page.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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

// A signed-in window whose page runs an engine on `root`.
struct Window {
    test::Install inst;
    std::unique_ptr<AppState> app;
    SyncState sync;
    RealtimeService realtime;
    std::unique_ptr<HomePage> page;
    QStringList opened;
    QString root = inst.dir.filePath("Velmora");

    Window(const QString& serverUrl, bool openerWorks) {
        app = inst.start();
        runTask(app->setServerUrl(serverUrl));
        runTask(app->login(kEmail, kPassword));
        page = std::make_unique<HomePage>();
        page->setDataDir(inst.dir.filePath("data"));
        page->setEngineTimings(std::chrono::milliseconds(100), std::chrono::milliseconds(60000));
        page->setAppState(app.get());
        page->setSyncState(&sync);
        page->setRealtime(&realtime);
        page->syncFolder()->setOpener(std::make_unique<RecordingOpener>(&opened, openerWorks));
        const QString folder = root;
        page->setFolderPicker(
            [folder]() -> QCoro::Task<std::optional<QString>> { co_return folder; });
        runTask(page->chooseSyncFolder(), 60000);
    }
    SyncFolderPage& folder() { return *page->syncFolder(); }
    QString path(const QString& rel) const { return root + u'/' + rel; }
};

const QString kOriginal = QStringLiteral("Ventas/Informe.docx");
const QString kCopy = QStringLiteral("Ventas/Informe (conflicted copy).docx");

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
        QVERIFY2(w.page->engine(), "no engine");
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
        runTask(w.page->engine()->idle(), 60000);
        QCOMPARE(w.folder().count(), 0);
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
