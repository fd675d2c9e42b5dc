// The program's notifications put together: a real window hidden or shown,
// the stored setting and the sync status, down to the tray icon.
#include "install.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"
#include "ui/tray.h"
#include "ui/tray_notifications.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;

class TstTrayNotifications : public QObject {
    Q_OBJECT
private slots:
    // A message is expected only where both conditions hold: the window is hidden and the setting
    // is on. The other two rows each take away one of them.
    void syncStopped_data() {
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("told");
        QTest::newRow("window hidden") << true << true << true;
        QTest::newRow("window shown") << false << true << false;
        QTest::newRow("window hidden, notifications off") << true << false << false;
    }
    void syncStopped() {
        QFETCH(bool, hidden);
        QFETCH(bool, setting);
        QFETCH(bool, told);
        test::Install inst;
        std::unique_ptr<AppState> app = inst.start();
        SyncState sync;
        RealtimeService realtime;
        Tray tray(&sync);
        QQuickWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Receives pointers to the objects declared above, so it comes after them: locals are
        // destroyed in reverse order, and this one goes before what it points to.
        TrayNotifications notifications(&tray, app.get(), &sync, &realtime, &window);
        // The spy starts before the first update, so a message for "Antes" would be counted too,
        // and the size of 1 expected below would become 2.
        QSignalSpy shown(&tray, &Tray::messageShown);

        // What happens while the window is shown is never told later.
        sync.update(SyncStatus::error, QStringLiteral("Antes"));
        sync.update(SyncStatus::synced);
        app->setSystemNotifications(setting);
        if (hidden) window.hide();
        QCOMPARE(notifications.notifier().windowHidden(), hidden);
        sync.update(SyncStatus::syncing);
        // One stop, from syncing to error, must give one message, with the title as argument 0 and
        // the error text as argument 1.
        sync.update(SyncStatus::error, QStringLiteral("Sin conexión"));
        if (!told) {
            QCOMPARE(shown.size(), 0);
            return;
        }
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.at(0).at(0).toString(), QStringLiteral("La sincronización se ha detenido"));
        QCOMPARE(shown.at(0).at(1).toString(), QStringLiteral("Sin conexión"));
        // Shown again: nothing more.
        window.show();
        QVERIFY(!notifications.notifier().windowHidden());
    }
};

QTEST_MAIN(TstTrayNotifications)
#include "tst_tray_notifications.moc"
