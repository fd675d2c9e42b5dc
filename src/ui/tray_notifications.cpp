/*
 * Feeds one notifier from four sources (the session's setting, the sync status, realtime events
 * and conflicted copies) and hands its messages to the tray icon. The constructor passes on the
 * state it finds before it connects to later changes, so what already holds at start is not
 * missed. The window decides two things: whether it counts as hidden, and when the sync folder
 * page to follow is looked up again.
 */
#include "tray_notifications.h"

#include "app/app_state.h"
#include "realtime/listed_file.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"
#include "ui/home_page.h"
#include "ui/sync_folder_page.h"
#include "ui/tray.h"

#include <QQuickWindow>

namespace velmora {

// Adapts the tray to the notifier's sink interface. It holds the tray in a QPointer, so a message
// that comes after the tray's destruction is dropped.
class TrayNotifications::TraySink : public NotificationSink {
public:
    explicit TraySink(Tray* tray)
        : _tray(tray) {}
    void show(const QString& title, const QString& text) override {
        if (_tray) _tray->showMessage(title, text);
    }

private:
    QPointer<Tray> _tray;
};

TrayNotifications::TrayNotifications(Tray* tray, AppState* app, SyncState* sync,
                                     RealtimeService* realtime, QQuickWindow* window,
                                     QObject* parent)
    : QObject(parent)
    , _sink(std::make_unique<TraySink>(tray))
    , _notifier(_sink.get(), [this] { return std::chrono::milliseconds(_clock.elapsed()); })
    , _app(app)
    , _sync(sync)
    , _realtime(realtime)
    , _window(window) {
    _clock.start();
    if (app) {
        _notifier.setEnabled(app->systemNotifications());
        connect(app, &AppState::changed, this,
                [this] { _notifier.setEnabled(_app->systemNotifications()); });
    }
    if (sync) {
        _notifier.syncStatus(sync->status(), sync->message());
        connect(sync, &SyncState::changed, this,
                [this] { _notifier.syncStatus(_sync->status(), _sync->message()); });
    }
    if (realtime)
        connect(realtime, &RealtimeService::eventApplied, this, &TrayNotifications::_onEvent);
    if (window) {
        connect(window, &QWindow::visibilityChanged, this, &TrayNotifications::_onWindowChanged);
        connect(window, &QWindow::visibleChanged, this, &TrayNotifications::_onWindowChanged);
    }
    // Gives the notifier its first hidden state; a missing window counts as hidden.
    _onWindowChanged();
}

TrayNotifications::~TrayNotifications() = default;

void TrayNotifications::_onWindowChanged() {
    const bool hidden =
        !_window || !_window->isVisible() || _window->visibility() == QWindow::Minimized;
    // The home page comes and goes with the session: the one there is when
    // the window hides is the one whose copies count.
    if (hidden && !_notifier.windowHidden()) _followSyncFolder();
    // Set after the lookup above, which needs the previous value to notice the change from shown
    // to hidden.
    _notifier.setWindowHidden(hidden);
}

void TrayNotifications::_followSyncFolder() {
    HomePage* page = _window ? _window->findChild<HomePage*>() : nullptr;
    SyncFolderPage* folder = page ? page->sync()->syncFolder() : nullptr;
    if (folder == _folder) return;
    // Otherwise a change of the former page would still run the lambda below.
    if (_folder) disconnect(_folder, nullptr, this, nullptr);
    _folder = folder;
    if (!folder) return;
    _notifier.conflicts(folder->copies());
    connect(folder, &SyncFolderPage::changed, this,
            [this] { _notifier.conflicts(_folder->copies()); });
}

void TrayNotifications::_onEvent(const QString& event, ListedFile* row) {
    if (!row) return;
    if (event == QLatin1String("FileEditingStarted")) {
        _notifier.editingStarted(row->uuid(), row->name(), row->lockedByText());
    } else if (event == QLatin1String("FileLockExpired") && _realtime) {
        // An expired lock is reported only for a file that editing() lists, matched by uuid and
        // not by row object.
        for (const FileRow& mine : _realtime->editing())
            if (mine->uuid() == row->uuid()) _notifier.lockLost(row->uuid(), row->name());
    }
}

} // namespace velmora
