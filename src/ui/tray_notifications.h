#pragma once

#include "ui/system_notifier.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class QQuickWindow;

namespace velmora {

class AppState;
class ListedFile;
class RealtimeService;
class SyncFolderPage;
class SyncState;
class Tray;

// The program's system notifications: the events of the realtime service,
// the sync status and the sync folder's conflicted copies, told to a
// SystemNotifier whose messages the tray icon shows. The window tells
// whether it is hidden; the setting comes from the session.
class TrayNotifications : public QObject {
    Q_OBJECT
public:
    TrayNotifications(Tray* tray, AppState* app, SyncState* sync, RealtimeService* realtime,
                      QQuickWindow* window, QObject* parent = nullptr);
    ~TrayNotifications() override;

    const SystemNotifier& notifier() const { return _notifier; }

private:
    class TraySink;

    void _onWindowChanged();
    void _followSyncFolder();
    void _onEvent(const QString& event, ListedFile* row);

    std::unique_ptr<TraySink> _sink;
    QElapsedTimer _clock;
    SystemNotifier _notifier;
    QPointer<AppState> _app;
    QPointer<SyncState> _sync;
    QPointer<RealtimeService> _realtime;
    QPointer<QQuickWindow> _window;
    QPointer<SyncFolderPage> _folder;
};

} // namespace velmora
