#pragma once

#include "ui/sync_folder_page.h"
#include "ui/ui_helpers.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

namespace velmora {

class AppState;
class AsyncEvent;
class SyncEngine;
class SyncSession;
class SyncState;

// The sync page without its drawing: the status card's buttons on the
// application's sync session (pause, resume, try again, sync now), the
// user's word on held-back deletions and on a server that went back, the
// choice of the sync folder, the folder's conflicted copies and the recent
// activity. The session is the program's (one engine for the whole window);
// this page only drives it.
class SyncPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ appStateObject WRITE setAppStateObject NOTIFY wiringChanged)
    Q_PROPERTY(
        QObject* syncStatus READ syncStateObject WRITE setSyncStateObject NOTIFY wiringChanged)
    Q_PROPERTY(
        QObject* syncSession READ syncSessionObject WRITE setSyncSessionObject NOTIFY wiringChanged)
    // The session's recent activity (an ActivityStore, for ActivityModel.store).
    Q_PROPERTY(QObject* activity READ activityObject NOTIFY wiringChanged)

    Q_PROPERTY(bool hasEngine READ hasEngine NOTIFY changed)
    // The status card's buttons, in order: {action, text, icon} each, the
    // action as runStatusAction takes it.
    Q_PROPERTY(QVariantList statusButtons READ statusButtonsValue NOTIFY statusButtonsChanged)
    // Files a push held back from deleting on the server; 0 when none.
    Q_PROPERTY(int pendingMassDeletion READ pendingMassDeletion NOTIFY changed)
    Q_PROPERTY(int pendingDeletionHere READ pendingDeletionHere NOTIFY changed)
    Q_PROPERTY(bool serverWentBack READ serverWentBack NOTIFY changed)
    // The sync folder on disk: its conflicted copies, opening it.
    Q_PROPERTY(velmora::SyncFolderPage* syncFolder READ syncFolder CONSTANT)
    // A fresh folder to offer an account that has no sync folder yet (never
    // another account's).
    Q_PROPERTY(QString suggestedFolder READ suggestedFolder NOTIFY changed)

public:
    using FolderPicker = std::function<QCoro::Task<std::optional<QString>>()>;

    explicit SyncPage(QObject* parent = nullptr);
    ~SyncPage() override;

    void setAppState(AppState* s);
    void setSyncState(SyncState* s);
    // The program's sync session (which the page never owns).
    void setSyncSession(SyncSession* s);
    QObject* appStateObject() const;
    QObject* syncStateObject() const;
    QObject* syncSessionObject() const;
    QObject* activityObject() const;
    void setAppStateObject(QObject* o);
    void setSyncStateObject(QObject* o);
    void setSyncSessionObject(QObject* o);
    SyncSession* syncSession() const;

    // The native folder picker; by default the view's (folderPickRequested()).
    void setFolderPicker(FolderPicker picker) { _folderPicker = std::move(picker); }

    // The session's engine; null without a session or before the first start.
    std::shared_ptr<SyncEngine> engine() const;
    bool hasEngine() const { return engine() != nullptr; }
    int pendingMassDeletion() const;
    int pendingDeletionHere() const;
    bool serverWentBack() const;
    const QList<StatusButtonView>& statusButtons() const { return _statusButtons; }
    QVariantList statusButtonsValue() const;
    SyncFolderPage* syncFolder() { return &_syncFolder; }
    QString suggestedFolder() const;

    // ---- the page's operations ----
    QCoro::Task<void> startEngineIfReady();
    QCoro::Task<void> restartEngine();
    QCoro::Task<void> chooseSyncFolder();
    // Takes `folder` as this account's sync folder and starts syncing it,
    // unless another account of this installation syncs it (then a snack
    // message says so and nothing changes).
    QCoro::Task<void> useSyncFolder(QString folder);

    // ---- controls ----
    // The status card's first button.
    Q_INVOKABLE void statusAction();
    // One of its buttons, by its action's name; a button the card does not
    // show now does nothing.
    Q_INVOKABLE void runStatusAction(const QString& action);
    Q_INVOKABLE void pauseEngine();
    Q_INVOKABLE void resumeEngine();
    // "Sincronizar ahora": one whole run at once (folder tree, pull, push).
    Q_INVOKABLE void syncNow();
    // The user's word on held-back deletions: delete on the server, or bring
    // the files back from it.
    Q_INVOKABLE void confirmMassDeletion();
    Q_INVOKABLE void restoreMassDeletion();
    // The guard of deletions here: delete them here (to the trash), or keep them.
    Q_INVOKABLE void confirmDeletionHere();
    Q_INVOKABLE void keepFilesHere();
    // A server that went back: go on with it as it is, joining the folder with it.
    Q_INVOKABLE void acceptServerState();
    Q_INVOKABLE void pickFolder();
    Q_INVOKABLE void useSuggestedFolder();
    Q_INVOKABLE void folderPickFinished(const QUrl& folder); // empty: cancelled

signals:
    void changed();
    void wiringChanged();
    // A sentence for the user (a snack message).
    void snack(const QString& text);
    // The view opens the native folder picker and answers folderPickFinished().
    void folderPickRequested();
    void statusButtonsChanged();

private:
    void _updateStatusButtons();

    QPointer<AppState> _app;
    QPointer<SyncState> _sync;
    QPointer<SyncSession> _session;
    FolderPicker _folderPicker;
    QList<StatusButtonView> _statusButtons;

    // The folder picker of the view, waited for.
    std::shared_ptr<AsyncEvent> _pickDone;
    std::optional<QString> _pickResult;

    SyncFolderPage _syncFolder;
};

} // namespace velmora
