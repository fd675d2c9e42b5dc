#pragma once

#include "api/api_client.h"
#include "realtime/editing_sessions.h"
#include "realtime/folder_browser.h"
#include "realtime/list_models.h"
#include "realtime/listed_file.h"
#include "realtime/realtime_connection.h"
#include "realtime/reverb_client.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class DefaultAppOpener;
class ReadOnlyGuard;

// The observable object behind the file browser. It owns three parts and
// wires them together:
//  - FolderBrowser: the server folder shown (its breadcrumb, sub-folders and
//    one ListedFile row per file), the global search, and the folder and
//    file operations (each followed by a reload);
//  - RealtimeConnection: the realtime connection with one presence channel
//    per listed file, and the editing events applied to the rows;
//  - EditingSessions: this user's editing sessions with their server locks,
//    and the read-only guard of synced copies.
// The hooks towards the sync engine (EngineHooks) are set on this object.
//
// Every change a view shows is followed by changed(); each new notification
// text also by notificationAdded().
class RealtimeService : public QObject, public EngineHooks {
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(QVariant currentFolderId READ currentFolderIdValue NOTIFY changed)
    Q_PROPERTY(QStringList notifications READ notifications NOTIFY changed)
    Q_PROPERTY(QObject* files READ filesModel CONSTANT)
    Q_PROPERTY(QObject* folders READ foldersModel CONSTANT)
    Q_PROPERTY(QObject* breadcrumb READ breadcrumbModel CONSTANT)
    Q_PROPERTY(QObject* searchResults READ searchResultsModel CONSTANT)
    // The file browser's uploads under way: {name, sent, total} each.
    Q_PROPERTY(QVariantList uploads READ uploadsValue NOTIFY uploadsChanged)

public:
    static constexpr const char* kDefaultHost = RealtimeConnection::kDefaultHost;
    static constexpr int kDefaultPort = RealtimeConnection::kDefaultPort;
    static constexpr const char* kDefaultKey = RealtimeConnection::kDefaultKey;
    static constexpr std::chrono::milliseconds kRenewInterval = EditingSessions::kRenewInterval;
    static constexpr std::chrono::milliseconds kCloseCheckInterval =
        EditingSessions::kCloseCheckInterval;
    static constexpr std::chrono::milliseconds kReconnectFirstDelay =
        RealtimeConnection::kReconnectFirstDelay;
    static constexpr std::chrono::milliseconds kReconnectMaxDelay =
        RealtimeConnection::kReconnectMaxDelay;
    static constexpr int kParallelSubscriptions = RealtimeConnection::kParallelSubscriptions;

    explicit RealtimeService(QObject* parent = nullptr);
    ~RealtimeService() override;

    // ---- the live folder view ----
    QCoro::Task<void> connect(std::shared_ptr<ApiClient> api, qint64 userId);
    // The session's client and user without a realtime connection (what
    // connect stores first): folders, search, operations and locks work.
    void attach(std::shared_ptr<ApiClient> api, qint64 userId);
    QCoro::Task<void> loadFolder(std::optional<qint64> folderId = std::nullopt);
    // The files the user sees now: their channels and locks are asked before
    // the others'. The views call it as they scroll and filter.
    void prioritise(const QStringList& uuids) { _connection->prioritise(uuids); }
    // The last list the views gave.
    const QStringList& prioritised() const { return _connection->prioritised(); }
    QCoro::Task<void> search(QString query);
    void clearSearch();
    QStringList notifications() const { return _notifications; }
    QCoro::Task<void> createFolder(QString name);
    QCoro::Task<void> renameFolder(qint64 folderId, QString name);
    QCoro::Task<void> deleteFolder(qint64 folderId);
    QCoro::Task<void> renameFile(FileRow row, QString name);
    QCoro::Task<void> deleteFile(FileRow row);
    // Then a sync cycle, when an engine is attached.
    QCoro::Task<void> uploadFile(QByteArray contents, QString name);
    // The same for a file of this computer, with its progress in uploads().
    QCoro::Task<void> uploadLocalFile(QString path);
    void dispose();
    // The session signed out: its connection goes (dispose) and so do its
    // notifications, which are never shown to whoever signs in next.
    void forgetSession();

    // ---- editing sessions ----
    QCoro::Task<void> openFile(FileRow row);
    QCoro::Task<void> acquire(FileRow row);
    QCoro::Task<void> release(FileRow row);
    QCoro::Task<void> handleFileClosed(QString fileName);
    // For SyncEngine::onFileClosed: runs handleFileClosed and logs a failure.
    std::function<void(const QString&)> fileClosedHook();
    // Told of each operation of the file browser (the recent activity).
    void setActivityHook(std::function<void(ActivityEntry)> hook);

    // ---- state ----
    bool connected() const { return _connection->connected(); }
    bool searching() const { return _browser->searching(); }
    const std::optional<qint64>& currentFolderId() const { return _browser->currentFolderId(); }
    QVariant currentFolderIdValue() const;
    const QList<FileRow>& files() const { return _browser->files(); }
    const QList<RemoteFolder>& folders() const { return _browser->folders(); }
    const QList<RemoteFolder>& breadcrumb() const { return _browser->breadcrumb(); }
    const QList<SearchResult>& searchResults() const { return _browser->searchResults(); }
    QObject* filesModel() const { return _browser->filesModel(); }
    QObject* foldersModel() const { return _browser->foldersModel(); }
    QObject* breadcrumbModel() const { return _browser->breadcrumbModel(); }
    QObject* searchResultsModel() const { return _browser->searchResultsModel(); }
    // Files this user edits, by name, in the order they were locked.
    QList<FileRow> editing() const { return _editing->editing(); }
    const QStringList& subscribedChannels() const { return _connection->subscribedChannels(); }
    ReverbClient* reverb() const { return _connection->reverb(); }
    const QString& host() const { return _connection->host(); }
    int port() const { return _connection->port(); }
    const QString& key() const { return _connection->key(); }
    std::optional<qint64> userId() const { return _connection->userId(); }
    bool renewing() const { return _editing->renewing(); }
    bool closeChecking() const { return _editing->closeChecking(); }
    FileRow rowByUuid(const QString& uuid) const { return _browser->rowByUuid(uuid); }
    const QList<BrowserUpload>& uploads() const { return _browser->uploads(); }
    QVariantList uploadsValue() const;

    // ---- platform and tuning (tests, the command line) ----
    void setKey(QString key) { _connection->setKey(std::move(key)); }
    void setOpener(std::unique_ptr<DefaultAppOpener> opener);
    void setGuard(std::unique_ptr<ReadOnlyGuard> guard);
    void setTimings(std::chrono::milliseconds renew, std::chrono::milliseconds closeCheck);
    void setConnectionTimings(std::chrono::milliseconds connectTimeout,
                              std::chrono::milliseconds pongTimeout,
                              std::chrono::milliseconds reconnectFirstDelay,
                              std::chrono::milliseconds reconnectMaxDelay);

    // Pieces of the editing sessions, open for tests: the copy in Downloads
    // of a file the sync folder does not hold, whether an application has a
    // file open, and one round of the close check.
    QCoro::Task<std::optional<QString>> downloadToDownloads(FileRow row);
    static bool isFileOpen(const QString& path) { return EditingSessions::isFileOpen(path); }
    QCoro::Task<void> checkClosedFiles();

    // Close codes after which the protocol forbids reconnecting.
    static bool isFinalCloseCode(int code) { return RealtimeConnection::isFinalCloseCode(code); }

signals:
    void changed();
    void notificationAdded(const QString& text);
    void uploadsChanged();
    // An editing event was applied to `row` (for the command line's event feed).
    void eventApplied(const QString& event, velmora::ListedFile* row);
    // The server confirmed the presence channel of this file on the current
    // connection: its editing events reach this client from now on.
    void subscriptionConfirmed(const QString& uuid);
    // connected turned false; a reconnection follows unless `final`.
    void connectionLost(int closeCode, bool final);

private:
    void _wire();
    void _addNotification(const QString& text);
    void _onEventApplied(const QString& event, ListedFile* row);
    void _guardListedFiles();

    QStringList _notifications;
    std::unique_ptr<FolderBrowser> _browser;
    std::unique_ptr<RealtimeConnection> _connection;
    std::unique_ptr<EditingSessions> _editing;
};

} // namespace velmora
