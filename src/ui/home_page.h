#pragma once

#include "realtime/listed_file.h"
#include "session/sync_session.h"
#include "ui/name_filter_model.h"
#include "ui/sync_folder_page.h"
#include "ui/ui_helpers.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

namespace velmora {

class AppState;
class AsyncEvent;
class RealtimeService;
class SyncEngine;
class SyncState;

// The home page of a signed-in user, without its drawing: the one sync engine
// (built, started, rebuilt, stopped), the realtime set-up, the four hooks
// between the two, the sidebar's navigation and global search, the snack
// messages for new notifications, and every action of the file browser. The
// view binds to the properties and calls the invokable operations.
class HomePage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ appStateObject WRITE setAppStateObject NOTIFY wiringChanged)
    Q_PROPERTY(
        QObject* syncStatus READ syncStateObject WRITE setSyncStateObject NOTIFY wiringChanged)
    Q_PROPERTY(QObject* service READ realtimeObject WRITE setRealtimeObject NOTIFY wiringChanged)
    // The session's recent activity (an ActivityStore, for ActivityModel.store).
    Q_PROPERTY(QObject* activity READ activityObject CONSTANT)

    Q_PROPERTY(int navIndex READ navIndex WRITE setNavIndex NOTIFY changed)
    Q_PROPERTY(bool listMode READ listMode WRITE setListMode NOTIFY changed)
    Q_PROPERTY(QString folderFilter READ folderFilter WRITE setFolderFilter NOTIFY changed)
    // The order of the folder's rows: "server" (as listed), "name" or "size";
    // sub-folders, which have no size, go by name under "size".
    Q_PROPERTY(QString sortOrder READ sortOrder WRITE setSortOrder NOTIFY changed)
    Q_PROPERTY(bool sortDescending READ sortDescending WRITE setSortDescending NOTIFY changed)
    Q_PROPERTY(
        QString globalSearchText READ globalSearchText WRITE setGlobalSearchText NOTIFY changed)
    Q_PROPERTY(bool searchMode READ searchMode NOTIFY changed)
    Q_PROPERTY(QString realtimeError READ realtimeErrorText NOTIFY changed)
    Q_PROPERTY(bool hasRealtimeError READ hasRealtimeError NOTIFY changed)
    Q_PROPERTY(bool hasEngine READ hasEngine NOTIFY changed)
    // The status card's buttons, in order: {action, text, icon} each, the
    // action as runStatusAction takes it.
    Q_PROPERTY(QVariantList statusButtons READ statusButtonsValue NOTIFY statusButtonsChanged)
    // Files a push held back from deleting on the server; 0 when none.
    Q_PROPERTY(int pendingMassDeletion READ pendingMassDeletion NOTIFY changed)
    Q_PROPERTY(int pendingDeletionHere READ pendingDeletionHere NOTIFY changed)
    Q_PROPERTY(bool serverWentBack READ serverWentBack NOTIFY changed)
    Q_PROPERTY(bool started READ started NOTIFY changed)
    // The sync folder on disk: its conflicted copies, opening it.
    Q_PROPERTY(velmora::SyncFolderPage* syncFolder READ syncFolder CONSTANT)
    // A fresh folder to offer an account that has no sync folder yet (never
    // another account's).
    Q_PROPERTY(QString suggestedFolder READ suggestedFolder NOTIFY changed)

    // The name dialog (new folder, rename) stays open until its name is
    // taken: nameError is why it was not (shown under the field), nameBusy
    // while the server is asked; nameDone() closes it.
    Q_PROPERTY(QString nameError READ nameError NOTIFY nameChanged)
    Q_PROPERTY(bool nameBusy READ nameBusy NOTIFY nameChanged)

    // Derived for the view.
    // The lists are announced only when their members change: a lock event
    // updates its row in place instead of rebuilding every line.
    // The folder's sub-folders and files through the name filter, in the
    // chosen order. The search results are the service's own model.
    Q_PROPERTY(velmora::NameFilterModel* folderRows READ folderRows CONSTANT)
    Q_PROPERTY(velmora::NameFilterModel* fileRows READ fileRows CONSTANT)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY contentChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY contentChanged)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY contentChanged)
    Q_PROPERTY(QString userNameShown READ userNameShown NOTIFY contentChanged)
    Q_PROPERTY(QString companyShown READ companyShown NOTIFY contentChanged)

public:
    using FolderPicker = std::function<QCoro::Task<std::optional<QString>>()>;

    // Rows on each side of those in view whose locks are asked for with them:
    // a short scroll then finds them known.
    static constexpr int kRowsAroundView = 20;

    explicit HomePage(QObject* parent = nullptr);
    // The page going away stops its engine without waiting for it.
    ~HomePage() override;

    void setAppState(AppState* s);
    void setSyncState(SyncState* s);
    void setRealtime(RealtimeService* s);
    QObject* appStateObject() const;
    QObject* syncStateObject() const;
    QObject* realtimeObject() const;
    QObject* activityObject() { return &_session.activity(); }
    void setAppStateObject(QObject* o);
    void setSyncStateObject(QObject* o);
    void setRealtimeObject(QObject* o);

    // Where the manifest lives (default: the application-support directory).
    void setDataDir(QString dir) { _session.setDataDir(std::move(dir)); }
    // The native folder picker; by default the view's (folderPickRequested()).
    void setFolderPicker(FolderPicker picker) { _folderPicker = std::move(picker); }
    // Builds every engine with these timings (tests).
    void setEngineTimings(std::chrono::milliseconds debounce, std::chrono::milliseconds period);

    // ---- fields ----
    int navIndex() const { return _navIndex; }
    bool listMode() const { return _listMode; }
    QString folderFilter() const { return _folderFilter; }
    QString sortOrder() const;
    bool sortDescending() const { return _fileRows.descending(); }
    QString globalSearchText() const { return _globalSearchText; }
    bool searchMode() const { return _searchMode; }
    const std::optional<QString>& realtimeError() const { return _realtimeError; }
    QString realtimeErrorText() const { return _realtimeError.value_or(QString()); }
    bool hasRealtimeError() const { return _realtimeError.has_value(); }
    int shownNotifications() const { return _shownNotifications; }
    QString nameError() const { return _nameError; }
    bool nameBusy() const { return _nameBusy; }
    const std::shared_ptr<SyncEngine>& engine() const { return _session.engine(); }
    bool hasEngine() const { return _session.engine() != nullptr; }
    SyncSession& session() { return _session; }
    int pendingMassDeletion() const;
    int pendingDeletionHere() const;
    bool serverWentBack() const;
    bool started() const { return _firstFrame; }
    const QList<StatusButtonView>& statusButtons() const { return _statusButtons; }
    QVariantList statusButtonsValue() const;

    void setNavIndex(int i);
    void setListMode(bool v);
    void setFolderFilter(const QString& v);
    // An order not named above is ignored.
    void setSortOrder(const QString& v);
    void setSortDescending(bool v);
    // The sidebar's search field: every change runs the global search.
    void setGlobalSearchText(const QString& v);

    // ---- derived ----
    NameFilterModel* folderRows() { return &_folderRows; }
    NameFilterModel* fileRows() { return &_fileRows; }
    SyncFolderPage* syncFolder() { return &_syncFolder; }
    QString emptyText() const;
    QString bannerText() const;
    QString avatarLetter() const;
    QString userNameShown() const;
    QString companyShown() const;
    QString suggestedFolder() const;

    // ---- the page's operations ----
    // Once the first frame is drawn: engine and realtime set-up, interleaved.
    Q_INVOKABLE void firstFrameDrawn();
    QCoro::Task<void> startEngineIfReady();
    QCoro::Task<void> restartEngine();
    QCoro::Task<void> connectRealtime();
    QCoro::Task<void> chooseSyncFolder();
    // Takes `folder` as this account's sync folder and starts syncing it,
    // unless another account of this installation syncs it (then a snack
    // message says so and nothing changes).
    QCoro::Task<void> useSyncFolder(QString folder);

    // Stops the engine and waits until a run under way has ended (its upload
    // finishes the chunk, the manifest is saved): for quitting the program.
    QCoro::Task<void> shutdown();

    // ---- controls ----
    Q_INVOKABLE void clearGlobalSearch();
    // The status card's first button.
    Q_INVOKABLE void statusAction();
    // One of its buttons, by its action's name; a button the card does not
    // show now does nothing.
    Q_INVOKABLE void runStatusAction(const QString& action);
    Q_INVOKABLE void pauseEngine();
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
    Q_INVOKABLE void resumeEngine();
    Q_INVOKABLE void pickFolder();
    Q_INVOKABLE void useSuggestedFolder();
    Q_INVOKABLE void folderPickFinished(const QUrl& folder); // empty: cancelled
    Q_INVOKABLE void logout();
    Q_INVOKABLE void configure() { setNavIndex(1); }
    Q_INVOKABLE void toggleListMode() { setListMode(!_listMode); }
    Q_INVOKABLE void reconnect();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void goHome();
    // Alt+Left, Backspace: the folder that holds the one shown, by the
    // breadcrumb (the root above a top-level folder; nothing at the root or
    // in the search results).
    Q_INVOKABLE void goUp();
    Q_INVOKABLE void openFolder(qint64 id);
    Q_INVOKABLE void openSearchFolder(qint64 id);
    // The name dialog's answer: nothing to do (blank, or the same name)
    // closes it; a name the server would refuse, or that it refuses, keeps
    // it open with why (nameError).
    Q_INVOKABLE void createFolder(const QString& dialogText);
    Q_INVOKABLE void renameFolder(qint64 id, const QString& currentName, const QString& dialogText);
    Q_INVOKABLE void renameFile(QObject* row, const QString& dialogText);
    // A name dialog opens: no error from an earlier one.
    Q_INVOKABLE void clearNameError();
    Q_INVOKABLE void deleteFolder(qint64 id);
    Q_INVOKABLE void deleteFile(QObject* row);
    Q_INVOKABLE void uploadPicked(const QUrl& file);
    Q_INVOKABLE void openFile(QObject* row);
    Q_INVOKABLE void acquire(QObject* row);
    Q_INVOKABLE void release(QObject* row);
    // The share dialog of an item, or null without a session (the share
    // buttons then do nothing). The view closes it with close().
    Q_INVOKABLE QObject* newShareDialog(const QString& kind, qint64 id, const QString& name);

    // The view shows rows first..last of fileRows: the service asks for
    // their locks (and those of the rows around them) before the others'.
    Q_INVOKABLE void rowsInView(int first, int last);
    // The UUIDs rowsInView hands over: the rows in view in the view's order,
    // then up to kRowsAroundView rows on each side, nearest first (below
    // before above); the range is clamped to the rows there are.
    QStringList uuidsInView(int first, int last) const;

    // The rename dialog's result: the action runs only with a new, non-blank name.
    static std::optional<QString> renameResult(const QString& currentName, const QString& text);

    // Each stage of the upload of a picked file (tests).
    QCoro::Task<void> uploadFromDisk(QUrl file);

signals:
    void changed();
    void contentChanged();
    void wiringChanged();
    // One snack message per new notification, in order; and one for each
    // action of the browser that failed, with why.
    void snack(const QString& text);
    void nameChanged();
    void nameDone();
    // The view opens the native folder picker and answers folderPickFinished().
    void folderPickRequested();
    void statusButtonsChanged();

private:
    void _runGlobalSearch(const QString& text);
    void _showNotifications();
    void _onRealtimeChanged();
    void _emitChanged();
    void _updateStatusButtons();
    FileRow _rowFor(QObject* row) const;
    // The name dialog's request: a name refused here or by the server keeps
    // the dialog open with why; otherwise it closes.
    void _askForName(const QString& name, std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> _nameOperation(std::function<QCoro::Task<void>()> operation);
    // An action of the browser whose failure is told as a snack message:
    // `failure` followed by ": " and why.
    void _orSnack(QCoro::Task<void> operation, QString failure);
    QCoro::Task<void> _snackOnFailure(QCoro::Task<void> operation, QString failure);
    QString _folderName(qint64 id) const;

    QPointer<AppState> _app;
    QPointer<SyncState> _sync;
    QPointer<RealtimeService> _realtime;
    FolderPicker _folderPicker;
    SyncSession _session;
    int _navIndex = 0;
    bool _listMode = true;
    QString _folderFilter;
    QString _globalSearchText;
    bool _searchMode = false;
    std::optional<QString> _realtimeError;
    int _shownNotifications = 0;
    QString _nameError;
    bool _nameBusy = false;
    quint64 _nameRequest = 0; // the latest; an older one's answer is dropped
    bool _firstFrame = false;
    QList<StatusButtonView> _statusButtons;

    // The folder picker of the view, waited for.
    std::shared_ptr<AsyncEvent> _pickDone;
    std::optional<QString> _pickResult;

    void _applyOrder(NameFilterModel::Order order, bool descending);

    // The folder and file lists through the name filter and the order.
    NameFilterModel _folderRows;
    NameFilterModel _fileRows;
    SyncFolderPage _syncFolder;
};

} // namespace velmora
