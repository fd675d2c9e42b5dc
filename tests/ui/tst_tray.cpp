/*
 * Checks what a Tray shows and asks for as the sync status and the sync folder change. Each test
 * builds a Tray on a SyncState, or on none, changes the state and then reads the icon, tooltip and
 * context menu back through trayIcon(). Menu entries are triggered in code and the resulting
 * request signals counted with spies. Entries are picked by their position among the visible ones,
 * so the indexes depend on whether the folder entry is there.
 */
#include "app/app_state.h"
#include "async_test.h"
#include "platform/secret_store.h"
#include "sync_engine/sync_state.h"
#include "ui/tray.h"
#include "ui/ui_helpers.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

// Makes the status usable as a test data column, whose values travel as metatypes. The macro has
// to stand outside any namespace and ahead of the first addColumn with this type.
Q_DECLARE_METATYPE(SyncStatus)

namespace {

// The colour of the status dot at the icon's lower right (its centre).
QColor dotColour(const QIcon& icon) {
    // The point holds for a 64 by 64 image only. Colours are compared exactly, so it must lie well
    // inside the dot, away from an edge that may be blended with what is behind it.
    return icon.pixmap(64, 64).toImage().pixelColor(50, 48);
}

// The menu's entries as shown, separators left out.
QList<QAction*> entries(const Tray& tray) {
    QList<QAction*> out;
    // actions() also returns hidden entries and separators; counting them would shift the indexes
    // the tests use. The result is a snapshot, to be taken again after a change that adds or
    // removes an entry.
    for (QAction* a : tray.trayIcon().contextMenu()->actions())
        if (!a->isSeparator() && a->isVisible()) out << a;
    return out;
}

QStringList texts(const QList<QAction*>& actions) {
    QStringList out;
    for (const QAction* a : actions)
        out << a->text();
    return out;
}

const QString kPause = QStringLiteral("Pausar sincronización");
const QString kResume = QStringLiteral("Reanudar sincronización");

} // namespace

class TstTray : public QObject {
    Q_OBJECT
private slots:
    // Each status as the tray shows it: the dot's colour, the tooltip, and the
    // middle menu entry with the request it makes.
    void followsTheStatus_data() {
        QTest::addColumn<SyncStatus>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QColor>("dot");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("middleEntry");
        QTest::addColumn<bool>("resumes"); // the middle entry resumes (else pauses)
        QTest::newRow("disconnected") << SyncStatus::disconnected << QString() << palette::grey
                                      << "Velmora Cloud — Desconectado" << kPause << false;
        QTest::newRow("connecting") << SyncStatus::connecting << QString() << palette::blue
                                    << "Velmora Cloud — Conectando…" << kPause << false;
        // A message goes on a second line of the tooltip. The rows with an empty message expect no
        // line break after the status.
        QTest::newRow("syncing, with a message")
            << SyncStatus::syncing << "Subiendo Informe.docx" << palette::blue
            << "Velmora Cloud — Sincronizando…\nSubiendo Informe.docx" << kPause << false;
        QTest::newRow("synced") << SyncStatus::synced << QString() << palette::green
                                << "Velmora Cloud — Sincronizado" << kPause << false;
        QTest::newRow("paused") << SyncStatus::paused << QString() << palette::amber
                                << "Velmora Cloud — Pausado" << kResume << true;
        // An error still offers the pause: paused is the only row that expects the resume entry.
        QTest::newRow("error, with its message")
            << SyncStatus::error << "No se pudo conectar" << palette::red
            << "Velmora Cloud — Error\nNo se pudo conectar" << kPause << false;
    }
    void followsTheStatus() {
        QFETCH(SyncStatus, status);
        QFETCH(QString, message);
        QFETCH(QColor, dot);
        QFETCH(QString, tooltip);
        QFETCH(QString, middleEntry);
        QFETCH(bool, resumes);

        SyncState state;
        Tray tray(&state);
        // The status changes after the tray is built, so the tray has to follow the state and not
        // just read it once.
        state.update(status, message);

        QCOMPARE(dotColour(tray.trayIcon().icon()), dot);
        QCOMPARE(tray.trayIcon().toolTip(), tooltip);
        const QList<QAction*> menu = entries(tray);
        // No AppState is set here, so there is no folder entry and the pause or resume entry sits
        // at index 1.
        QCOMPARE(texts(menu), (QStringList{"Abrir Velmora Cloud", middleEntry, "Salir"}));

        // Both signals are watched, so an entry that sent the wrong request, or both, fails. For
        // paused the counts are resume 1 and pause 0, for the other rows the reverse.
        QSignalSpy pause(&tray, &Tray::pauseRequested);
        QSignalSpy resume(&tray, &Tray::resumeRequested);
        menu[1]->trigger();
        QCOMPARE(resume.size(), resumes ? 1 : 0);
        QCOMPARE(pause.size(), resumes ? 0 : 1);
    }

    // The other entries, whatever the status.
    void openAndQuit() {
        SyncState state;
        Tray tray(&state);
        QSignalSpy open(&tray, &Tray::openRequested);
        QSignalSpy quit(&tray, &Tray::quitRequested);
        const QList<QAction*> menu = entries(tray);
        menu[0]->trigger();
        QCOMPARE(open.size(), 1);
        QCOMPARE(quit.size(), 0);
        menu[2]->trigger();
        QCOMPARE(quit.size(), 1);
    }

    // "Abrir carpeta" is there only while a sync folder is set, and asks for
    // that folder to be opened.
    void openFolderEntryFollowsTheFolder() {
        QTemporaryDir dir;
        // The settings file lives in the temporary directory, which is declared first so that it
        // is removed only after the app is gone.
        AppState app(
            std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat),
            std::make_shared<MemorySecretStore>());
        velmora::test::runTask(app.init());
        SyncState state;
        Tray tray(&state);
        tray.setAppState(&app);
        QCOMPARE(texts(entries(tray)), (QStringList{"Abrir Velmora Cloud", kPause, "Salir"}));
        // The folder is set once the tray already has the app, so the menu must change by itself.
        // The new entry takes index 1 and moves the pause entry to 2, which is why the entries are
        // read again below.
        velmora::test::runTask(app.setRootFolder(dir.filePath("Velmora")));
        const QList<QAction*> menu = entries(tray);
        QCOMPARE(texts(menu),
                 (QStringList{"Abrir Velmora Cloud", "Abrir carpeta", kPause, "Salir"}));
        QSignalSpy openFolder(&tray, &Tray::openFolderRequested);
        QSignalSpy open(&tray, &Tray::openRequested);
        menu[1]->trigger();
        QCOMPARE(openFolder.size(), 1);
        // Opening the folder must not ask for the window as well.
        QCOMPARE(open.size(), 0);
    }

    // Leaving the pause gives the pause entry back.
    void resumingRestoresThePauseEntry() {
        SyncState state;
        Tray tray(&state);
        // Pausing first matters: it proves the text really changed to the resume entry, so finding
        // the pause entry afterwards means it was put back.
        state.update(SyncStatus::paused);
        QCOMPARE(entries(tray)[1]->text(), kResume);
        state.update(SyncStatus::syncing);
        QCOMPARE(entries(tray)[1]->text(), kPause);
        QCOMPARE(dotColour(tray.trayIcon().icon()), palette::blue);
    }

    // Without a sync state the tray shows the program's name, a grey dot and
    // asks for a pause.
    void withoutAState() {
        // A null state is accepted. The tooltip is then the bare name, without the dash and status
        // that the rows above expect.
        Tray tray(nullptr);
        QCOMPARE(tray.trayIcon().toolTip(), QStringLiteral("Velmora Cloud"));
        QCOMPARE(dotColour(tray.trayIcon().icon()), palette::grey);
        QSignalSpy pause(&tray, &Tray::pauseRequested);
        entries(tray)[1]->trigger();
        QCOMPARE(pause.size(), 1);
    }
};

// The tray's menu is a QMenu, a widget, so a full application object has to exist; the guiless
// main would not create one.
QTEST_MAIN(TstTray)
#include "tst_tray.moc"
