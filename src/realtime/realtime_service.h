#pragma once

#include "api/api_client.h"
#include "realtime/file_lock_state.h"
#include "realtime/list_models.h"
#include "realtime/reverb_client.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class AsyncEvent;
class DefaultAppOpener;
class ReadOnlyGuard;

// The observable object behind the file browser: the server folder shown (its
// breadcrumb, sub-folders and one FileLockState row per file), the realtime
// connection with one presence channel per listed file, the editing events
// applied to the rows, the global search, the notification texts, the folder
// and file operations (each followed by a reload), and the editing sessions
// of this user with their server locks (realtime_service_editing.cpp).
//
// Every change a view shows is followed by changed(); each new notification
// text also by notificationAdded().
class RealtimeService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(QVariant currentFolderId READ currentFolderIdValue NOTIFY changed)
    Q_PROPERTY(QStringList notifications READ notifications NOTIFY changed)
    Q_PROPERTY(QObject* files READ filesModel CONSTANT)
    Q_PROPERTY(QObject* folders READ foldersModel CONSTANT)
    Q_PROPERTY(QObject* breadcrumb READ breadcrumbModel CONSTANT)
    Q_PROPERTY(QObject* searchResults READ searchResultsModel CONSTANT)

public:
    // Built-in realtime defaults, for a server that sends none: the local
    // development server's host and port, and a placeholder application key.
    static constexpr const char* kDefaultHost = "localhost";
    static constexpr int kDefaultPort = 8080;
    static constexpr const char* kDefaultKey =
        "0000000000000000000000000000000000000000000000000000000000000000";

    static constexpr std::chrono::milliseconds kRenewInterval{30000};
    static constexpr std::chrono::milliseconds kCloseCheckInterval{10000};
    static constexpr std::chrono::milliseconds kReconnectFirstDelay{1000};
    static constexpr std::chrono::milliseconds kReconnectMaxDelay{30000};
    // New channels of one refresh handled at once (lock status + authorisation).
    static constexpr int kParallelSubscriptions = 8;

    // Hooks towards the sync engine; unset while no engine is attached.
    using ResolveLocalPath = std::function<std::optional<QString>(const QString& uuid)>;
    using EnsureLocal =
        std::function<QCoro::Task<std::optional<QString>>(QString uuid, QString relativePath)>;
    using SyncNow = std::function<QCoro::Task<void>()>;

    explicit RealtimeService(QObject* parent = nullptr);
    ~RealtimeService() override;

    // ---- the live folder view ----
    QCoro::Task<void> connect(std::shared_ptr<ApiClient> api, qint64 userId);
    // The session's client and user without a realtime connection (what
    // connect stores first): folders, search, operations and locks work.
    void attach(std::shared_ptr<ApiClient> api, qint64 userId);
    QCoro::Task<void> loadFolder(std::optional<qint64> folderId = std::nullopt);
    QCoro::Task<void> search(QString query);
    void clearSearch();
    QStringList notifications() const { return _notifications; }
    QCoro::Task<void> createFolder(QString name);
    QCoro::Task<void> renameFolder(qint64 folderId, QString name);
    QCoro::Task<void> deleteFolder(qint64 folderId);
    QCoro::Task<void> renameFile(FileRow row, QString name);
    QCoro::Task<void> deleteFile(FileRow row);
    QCoro::Task<void> uploadFile(QByteArray contents, QString name);
    void dispose();

    // ---- editing sessions ----
    QCoro::Task<void> openFile(FileRow row);
    QCoro::Task<void> acquire(FileRow row);
    QCoro::Task<void> release(FileRow row);
    QCoro::Task<void> handleFileClosed(QString fileName);
    // For SyncEngine::onFileClosed: runs handleFileClosed and logs a failure.
    std::function<void(const QString&)> fileClosedHook();

    ResolveLocalPath onResolveLocalPath;
    EnsureLocal onEnsureLocal;
    SyncNow onSyncNow;

    // ---- state ----
    bool connected() const { return _connected; }
    bool searching() const { return _searching; }
    const std::optional<qint64>& currentFolderId() const { return _currentFolderId; }
    QVariant currentFolderIdValue() const {
        return _currentFolderId ? QVariant(*_currentFolderId) : QVariant();
    }
    const QList<FileRow>& files() const { return _files->rows(); }
    const QList<RemoteFolder>& folders() const { return _folders->rows(); }
    const QList<RemoteFolder>& breadcrumb() const { return _breadcrumb->rows(); }
    const QList<SearchResult>& searchResults() const { return _searchResults->rows(); }
    QObject* filesModel() const { return _files; }
    QObject* foldersModel() const { return _folders; }
    QObject* breadcrumbModel() const { return _breadcrumb; }
    QObject* searchResultsModel() const { return _searchResults; }
    // Files this user edits, by name, in the order they were locked.
    QList<FileRow> editing() const;
    const QStringList& subscribedChannels() const { return _subscribedChannels; }
    ReverbClient* reverb() const { return _reverb; }
    const QString& host() const { return _host; }
    int port() const { return _port; }
    const QString& key() const { return _key; }
    std::optional<qint64> userId() const { return _userId; }
    bool renewing() const { return _renewTimer.isActive(); }
    bool closeChecking() const { return _closeCheckTimer.isActive(); }
    FileRow rowByUuid(const QString& uuid) const;

    // ---- platform and tuning (tests, the command line) ----
    void setKey(QString key) { _key = std::move(key); }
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
    static bool isFileOpen(const QString& path);
    QCoro::Task<void> checkClosedFiles();

    // Close codes after which the protocol forbids reconnecting.
    static bool isFinalCloseCode(int code);

signals:
    void changed();
    void notificationAdded(const QString& text);
    // An editing event was applied to `row` (for the command line's event feed).
    void eventApplied(const QString& event, velmora::FileLockState* row);
    // The server confirmed the presence channel of this file on the current
    // connection: its editing events reach this client from now on.
    void subscriptionConfirmed(const QString& uuid);
    // connected turned false; a reconnection follows unless `final`.
    void connectionLost(int closeCode, bool final);

private:
    struct RowQueue;

    // An operation on the server, then the folder shown loaded again (the
    // client stays alive until both end).
    template <class T>
    QCoro::Task<void> _thenReload([[maybe_unused]] std::shared_ptr<ApiClient> api,
                                  QCoro::Task<T> operation) {
        QPointer<RealtimeService> self(this);
        co_await std::move(operation);
        if (!self) co_return;
        co_await loadFolder(_currentFolderId);
    }
    void _addNotification(const QString& text);
    void _setConnected(bool value);
    ReverbClient* _newClient();
    void _adoptClient(ReverbClient* client);
    void _retireClient();
    void _onConnectionLost(ReverbClient* client, int code);
    QCoro::Task<void> _reconnect(quint64 generation);
    QCoro::Task<QList<RemoteFolder>> _loadBreadcrumb(std::optional<qint64> folderId);
    QCoro::Task<void> _refreshSubscriptions();
    QCoro::Task<void> _subscribeWorker(std::shared_ptr<RowQueue> queue,
                                       QPointer<ReverbClient> client);
    QCoro::Task<void> _subscribeFile(QString uuid, QPointer<ReverbClient> client);
    void _onEvent(FileLockState& row, const QString& event, const boost::json::object& data);
    static void _applyStatus(FileLockState& row, const LockStatus& status);
    void _startGuard(FileRow row);

    // editing half
    QString _fileRelPath(const FileLockState& row) const;
    QCoro::Task<void> _guardFile(FileRow row);
    QCoro::Task<std::optional<QString>> _resolveOpenPath(FileRow row);
    QCoro::Task<bool> _openWithDefaultApp(QString path);
    QCoro::Task<bool> _releaseOnce(FileRow row);
    QCoro::Task<void> _release(FileRow row);
    void _putEditing(const FileRow& row);
    bool _isEditing(const FileRow& row) const;
    void _onRenewTick();
    void _onCloseCheckTick();

    std::shared_ptr<ApiClient> _api;
    std::optional<qint64> _userId;
    ReverbClient* _reverb = nullptr;
    quint64 _generation = 0; // bumped by connect and dispose: stops older reconnections
    bool _connected = false;
    bool _disposed = false;
    std::optional<quint64> _reconnecting; // generation whose reconnection loop runs

    QTimer _renewTimer;
    QTimer _closeCheckTimer;
    FileRow _renewRow;
    std::chrono::milliseconds _renewInterval = kRenewInterval;
    std::chrono::milliseconds _closeCheckInterval = kCloseCheckInterval;

    QStringList _subscribedChannels;                          // file UUIDs, in the order subscribed
    QHash<QString, std::shared_ptr<AsyncEvent>> _subscribing; // UUID -> work under way
    QStringList _notifications;
    QList<QPair<QString, FileRow>> _editing;               // by file name, in the order added
    QHash<qint64, std::shared_ptr<AsyncEvent>> _releasing; // file id -> release under way

    std::optional<qint64> _currentFolderId;
    quint64 _loadSerial = 0;
    quint64 _searchSerial = 0;
    FileListModel* _files;
    FolderListModel* _folders;
    FolderListModel* _breadcrumb;
    SearchResultModel* _searchResults;
    bool _searching = false;
    int _searchesRunning = 0;

    QString _host = QString::fromLatin1(kDefaultHost);
    int _port = kDefaultPort;
    QString _key = QString::fromLatin1(kDefaultKey);
    QString _scheme = QStringLiteral("ws");

    std::chrono::milliseconds _connectTimeout = ReverbClient::kConnectTimeout;
    std::chrono::milliseconds _pongTimeout = ReverbClient::kPongTimeout;
    std::chrono::milliseconds _reconnectFirstDelay = kReconnectFirstDelay;
    std::chrono::milliseconds _reconnectMaxDelay = kReconnectMaxDelay;

    std::unique_ptr<DefaultAppOpener> _opener;
    std::unique_ptr<ReadOnlyGuard> _guard;
};

} // namespace velmora
