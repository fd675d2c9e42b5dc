#include "realtime/realtime_service.h"

#include "api/chunked_upload.h"
#include "common/app_log.h"
#include "common/async_event.h"
#include "common/errors.h"
#include "common/scope_exit.h"
#include "platform/default_app.h"
#include "platform/readonly_guard.h"
#include "realtime/pusher_frame.h"

#include <QSet>
#include <QUrl>
#include <qcoro/qcorotimer.h>

namespace velmora {

namespace {

QString channelOf(const QString& uuid) {
    return QStringLiteral("presence-file.") + uuid;
}

// Hands a client over to its end: the socket is closed, then the object
// goes. Nobody waits for this.
QCoro::Task<void> closeAndDelete(ReverbClient* client) {
    QPointer<ReverbClient> guard(client);
    try {
        co_await client->disconnect();
    } catch (const std::exception&) {
    }
    if (guard) guard->deleteLater();
}

} // namespace

struct RealtimeService::RowQueue {
    QStringList uuids;
    qsizetype next = 0;
};

RealtimeService::RealtimeService(QObject* parent)
    : QObject(parent)
    , _files(new FileListModel(this))
    , _folders(new FolderListModel(this))
    , _breadcrumb(new FolderListModel(this))
    , _searchResults(new SearchResultModel(this))
    , _opener(createDefaultAppOpener())
    , _guard(createReadOnlyGuard()) {
    QObject::connect(&_renewTimer, &QTimer::timeout, this, &RealtimeService::_onRenewTick);
    QObject::connect(&_closeCheckTimer, &QTimer::timeout, this,
                     &RealtimeService::_onCloseCheckTick);
}

RealtimeService::~RealtimeService() {
    _disposed = true;
    ++_generation;
    _renewTimer.stop();
    _closeCheckTimer.stop();
    if (_reverb) {
        QObject::disconnect(_reverb, nullptr, this, nullptr);
        delete _reverb;
        _reverb = nullptr;
    }
}

void RealtimeService::setOpener(std::unique_ptr<DefaultAppOpener> opener) {
    _opener = std::move(opener);
}

void RealtimeService::setGuard(std::unique_ptr<ReadOnlyGuard> guard) {
    _guard = std::move(guard);
}

void RealtimeService::setTimings(std::chrono::milliseconds renew,
                                 std::chrono::milliseconds closeCheck) {
    _renewInterval = renew;
    _closeCheckInterval = closeCheck;
}

void RealtimeService::setConnectionTimings(std::chrono::milliseconds connectTimeout,
                                           std::chrono::milliseconds pongTimeout,
                                           std::chrono::milliseconds reconnectFirstDelay,
                                           std::chrono::milliseconds reconnectMaxDelay) {
    _connectTimeout = connectTimeout;
    _pongTimeout = pongTimeout;
    _reconnectFirstDelay = reconnectFirstDelay;
    _reconnectMaxDelay = reconnectMaxDelay;
}

bool RealtimeService::isFinalCloseCode(int code) {
    // Pusher: 4000-4099 means "do not reconnect as you are"; 4100-4199 and
    // 4200-4299 ask for a reconnection; 4300 and up are errors not worth
    // another attempt either.
    return (code >= 4000 && code <= 4099) || code >= 4300;
}

FileRow RealtimeService::rowByUuid(const QString& uuid) const {
    for (const FileRow& row : _files->rows())
        if (row->uuid() == uuid) return row;
    return nullptr;
}

QList<FileRow> RealtimeService::editing() const {
    QList<FileRow> rows;
    for (const auto& entry : _editing)
        rows << entry.second;
    return rows;
}

void RealtimeService::_addNotification(const QString& text) {
    _notifications << text;
    emit notificationAdded(text);
}

void RealtimeService::_setConnected(bool value) {
    if (_connected == value) return;
    _connected = value;
    emit changed();
}

// ---- connection ---------------------------------------------------------------

ReverbClient* RealtimeService::_newClient() {
    auto* client = new ReverbClient(_host, _port, _key, _api->token().value_or(QString()),
                                    _api->baseUrl(), _scheme);
    client->setConnectTimeout(_connectTimeout);
    client->setPongTimeout(_pongTimeout);
    return client;
}

void RealtimeService::_adoptClient(ReverbClient* client) {
    _reverb = client;
    QObject::connect(client, &ReverbClient::connectionLost, this,
                     [this, client](int code, const QString&) { _onConnectionLost(client, code); });
    QObject::connect(client, &ReverbClient::subscriptionSucceeded, this,
                     [this](const QString& channel) {
                         const QString prefix = channelOf(QString());
                         if (channel.startsWith(prefix))
                             emit subscriptionConfirmed(channel.mid(prefix.size()));
                     });
}

void RealtimeService::_retireClient() {
    if (!_reverb) return;
    ReverbClient* old = _reverb;
    _reverb = nullptr;
    QObject::disconnect(old, nullptr, this, nullptr);
    closeAndDelete(old);
}

void RealtimeService::attach(std::shared_ptr<ApiClient> api, qint64 userId) {
    _api = std::move(api);
    _userId = userId;
}

QCoro::Task<void> RealtimeService::connect(std::shared_ptr<ApiClient> api, qint64 userId) {
    const quint64 generation = ++_generation;
    _disposed = false;
    attach(std::move(api), userId);

    const RealtimeSettings rt = _api->realtime().value_or(RealtimeSettings{});
    _host = rt.host.value_or(QUrl(_api->baseUrl()).host());
    _port = int(rt.port.value_or(kDefaultPort));
    _key = rt.key.value_or(_key);
    _scheme = rt.scheme.value_or(_port == 443 ? QStringLiteral("wss") : QStringLiteral("ws"));

    // A second connection replaces the first outright: the old socket is
    // closed and its channels, authorised for the old socket id, forgotten;
    // the next refresh subscribes every listed file again.
    _retireClient();
    _subscribedChannels.clear();
    _setConnected(false);

    ReverbClient* client = _newClient();
    _adoptClient(client);
    QPointer<RealtimeService> self(this);
    QPointer<ReverbClient> current(client);
    co_await client->connect();
    if (!self || generation != _generation || !current || current != _reverb) co_return;
    _setConnected(true);
}

void RealtimeService::_onConnectionLost(ReverbClient* client, int code) {
    if (client != _reverb || _disposed) return;
    const bool final = isFinalCloseCode(code);
    AppLog::log(
        QStringLiteral("Tiempo real: conexión perdida (código %1)%2")
            .arg(QString::number(code), final ? QStringLiteral(", sin reconexión") : QString()));
    // The server forgot the channels with the socket.
    _subscribedChannels.clear();
    _setConnected(false);
    emit connectionLost(code, final);
    if (!final && _reconnecting != _generation) _reconnect(_generation);
}

QCoro::Task<void> RealtimeService::_reconnect(quint64 generation) {
    QPointer<RealtimeService> self(this);
    _reconnecting = generation;
    auto stillWanted = [&] { return self && generation == _generation && !_disposed && _api; };
    ScopeExit done([&] {
        if (self && _reconnecting == generation) _reconnecting.reset();
    });
    std::chrono::milliseconds delay = _reconnectFirstDelay;
    for (;;) {
        co_await QCoro::sleepFor(delay);
        if (!stillWanted()) co_return;
        delay = std::min(delay * 2, _reconnectMaxDelay);

        _retireClient();
        ReverbClient* client = _newClient();
        _adoptClient(client);
        QPointer<ReverbClient> current(client);
        int failedCode = 0;
        try {
            co_await client->connect();
        } catch (const RealtimeClosed& e) {
            failedCode = e.closeCode() ? e.closeCode() : ReverbClient::kAbnormalClose;
            AppLog::log(QStringLiteral("Tiempo real: reconexión fallida: ") + errorText(e));
        } catch (const std::exception& e) {
            failedCode = ReverbClient::kAbnormalClose;
            AppLog::log(QStringLiteral("Tiempo real: reconexión fallida: ") + errorText(e));
        }
        if (!stillWanted()) co_return;
        if (failedCode) {
            if (isFinalCloseCode(failedCode)) {
                emit connectionLost(failedCode, true);
                co_return;
            }
            continue;
        }
        if (!current || current != _reverb || !current->isConnected()) continue;

        // New socket id, new signatures: every listed file is authorised and
        // subscribed again, its lock state asked afresh.
        _subscribedChannels.clear();
        co_await _refreshSubscriptions();
        if (!stillWanted()) co_return;
        if (!current || current != _reverb || !current->isConnected()) continue;
        // Events missed while away may have left copies guarded wrongly.
        for (const FileRow& row : _files->rows())
            _startGuard(row);
        AppLog::log(QStringLiteral("Tiempo real: conexión restablecida"));
        _setConnected(true);
        co_return;
    }
}

void RealtimeService::dispose() {
    _disposed = true;
    ++_generation;
    _renewTimer.stop();
    _closeCheckTimer.stop();
    _renewRow.reset();
    _retireClient();
}

// ---- folder view ----------------------------------------------------------------

QCoro::Task<void> RealtimeService::loadFolder(std::optional<qint64> folderId) {
    if (!_api) co_return;
    const quint64 serial = ++_loadSerial;
    _currentFolderId = folderId;
    const std::shared_ptr<ApiClient> api = _api;
    QPointer<RealtimeService> self(this);
    // Only the latest load applies what it fetched: an older one that
    // finishes later would show another folder than currentFolderId.
    auto superseded = [&] { return !self || serial != _loadSerial; };

    FolderListing listing = co_await api->folders(folderId);
    if (superseded()) co_return;
    QList<FileRow> rows;
    for (const RemoteFile& f : std::as_const(listing.files))
        rows << FileLockState::fromRemote(f);

    QList<RemoteFolder> crumb = co_await _loadBreadcrumb(folderId);
    if (superseded()) co_return;

    // A file listed again keeps what is known of its lock: the new row takes
    // over from the row it replaces (or from this user's editing session), and
    // the session and the renewal follow the new row.
    for (const FileRow& row : rows) {
        FileRow old = rowByUuid(row->uuid());
        if (!old)
            for (const auto& entry : std::as_const(_editing))
                if (entry.second->uuid() == row->uuid()) old = entry.second;
        if (!old) continue;
        row->takeStateFrom(*old);
        for (auto& entry : _editing)
            if (entry.second == old) entry.second = row;
        if (_renewRow == old) _renewRow = row;
    }
    _folders->setRows(std::move(listing.folders));
    _files->setRows(std::move(rows));
    _breadcrumb->setRows(std::move(crumb));

    co_await _refreshSubscriptions();
    if (superseded()) co_return;
    emit changed();
}

QCoro::Task<QList<RemoteFolder>> RealtimeService::_loadBreadcrumb(std::optional<qint64> folderId) {
    if (!folderId || !_api) co_return {};
    const std::shared_ptr<ApiClient> api = _api;
    try {
        // A tree with an unreadable folder gives no breadcrumb: the chain
        // could pass through it.
        const Records<RemoteFolder> tree = co_await api->folderTree();
        if (!tree.unreadable.isEmpty()) co_return {};
        QHash<qint64, RemoteFolder> byId;
        for (const RemoteFolder& f : tree.items)
            byId.insert(f.id, f);
        QList<RemoteFolder> chain;
        QSet<qint64> visited;
        std::optional<qint64> id = folderId;
        while (id && byId.contains(*id) && !visited.contains(*id)) {
            visited.insert(*id);
            const RemoteFolder& folder = byId[*id];
            chain.prepend(folder);
            id = folder.parentId;
        }
        co_return chain;
    } catch (const std::exception&) {
        co_return {};
    }
}

QCoro::Task<void> RealtimeService::_refreshSubscriptions() {
    if (!_reverb) co_return;
    QPointer<RealtimeService> self(this);
    QPointer<ReverbClient> client(_reverb);

    QSet<QString> listed;
    for (const FileRow& row : _files->rows())
        listed.insert(row->uuid());

    // Stale channels go first.
    const QStringList subscribed = _subscribedChannels;
    for (const QString& uuid : subscribed) {
        if (listed.contains(uuid)) continue;
        if (client) {
            try {
                QCoro::Task<void> gone = client->unsubscribe(channelOf(uuid));
                co_await std::move(gone);
            } catch (const std::exception&) {
            }
        }
        if (!self) co_return;
        _subscribedChannels.removeAll(uuid);
    }

    // New channels: lock status and authorisation of several files at once;
    // each outcome is kept on its own.
    auto queue = std::make_shared<RowQueue>();
    for (const FileRow& row : _files->rows())
        if (!_subscribedChannels.contains(row->uuid()) && !queue->uuids.contains(row->uuid()))
            queue->uuids << row->uuid();
    std::vector<QCoro::Task<void>> workers;
    const qsizetype count = std::min<qsizetype>(kParallelSubscriptions, queue->uuids.size());
    for (qsizetype i = 0; i < count; ++i)
        workers.push_back(_subscribeWorker(queue, client));
    for (QCoro::Task<void>& worker : workers)
        co_await std::move(worker);
}

QCoro::Task<void> RealtimeService::_subscribeWorker(std::shared_ptr<RowQueue> queue,
                                                    QPointer<ReverbClient> client) {
    QPointer<RealtimeService> self(this);
    while (self && queue->next < queue->uuids.size()) {
        const QString uuid = queue->uuids.at(queue->next++);
        co_await _subscribeFile(uuid, client);
    }
}

QCoro::Task<void> RealtimeService::_subscribeFile(QString uuid, QPointer<ReverbClient> client) {
    QPointer<RealtimeService> self(this);
    // Another refresh is already on this file: its outcome is ours.
    while (std::shared_ptr<AsyncEvent> pending = _subscribing.value(uuid)) {
        co_await waitFor(pending);
        if (!self) co_return;
    }
    if (_subscribedChannels.contains(uuid)) co_return;
    FileRow row = rowByUuid(uuid);
    if (!row) co_return;                         // no longer listed
    if (!client || client != _reverb) co_return; // the connection was replaced

    auto working = std::make_shared<AsyncEvent>();
    _subscribing.insert(uuid, working);
    ScopeExit finished([&] {
        if (self && _subscribing.value(uuid) == working) _subscribing.remove(uuid);
        working->set();
    });

    if (const std::shared_ptr<ApiClient> api = _api) {
        try {
            const LockStatus status = co_await api->lockStatus(row->id());
            if (!self) co_return;
            // Applied to the row listed now, which may have replaced `row`.
            if (FileRow current = rowByUuid(uuid)) _applyStatus(*current, status);
        } catch (const std::exception&) {
            // The row stays as it is; the channel is subscribed all the same.
        }
        if (!self) co_return;
    }
    if (!client) co_return;

    const QString channel = channelOf(uuid);
    QPointer<RealtimeService> weak(this);
    // Events go to the row listed when they arrive, found by UUID.
    ReverbClient::Handler handler = [weak, uuid](const QString& event,
                                                 const boost::json::object& data) {
        if (!weak) return;
        if (FileRow current = weak->rowByUuid(uuid)) weak->_onEvent(*current, event, data);
    };
    try {
        QCoro::Task<void> subscribing = client->subscribe(channel, std::move(handler));
        co_await std::move(subscribing);
    } catch (const std::exception&) {
        co_return; // tried again at the next refresh
    }
    if (!self) co_return;
    if (client && client == _reverb && rowByUuid(uuid)) {
        if (!_subscribedChannels.contains(uuid)) _subscribedChannels << uuid;
    } else if (client) {
        // The folder changed while this was under way.
        QCoro::Task<void> gone = client->unsubscribe(channel);
        co_await std::move(gone);
    }
}

void RealtimeService::_applyStatus(FileLockState& row, const LockStatus& status) {
    row.setLock(status.locked, status.lockedBy, status.ownedByMe);
}

void RealtimeService::_onEvent(FileLockState& row, const QString& event,
                               const boost::json::object& data) {
    if (event == QLatin1String("FileEditingStarted")) {
        const EditingEventUser user = EditingEventUser::fromData(data);
        if (user.id && _userId && *user.id == *_userId) return;
        const QString holder = user.name.value_or(tr("Otro usuario"));
        row.setLock(true, holder, false);
        _addNotification(tr("%1 está editando \"%2\"").arg(holder, row.name()));
    } else if (event == QLatin1String("FileEditingStopped") ||
               event == QLatin1String("FileLockExpired")) {
        row.setLock(false, std::nullopt, false);
    } else {
        return;
    }
    emit changed();
    emit eventApplied(event, &row);
    if (FileRow shared = rowByUuid(row.uuid()); shared && shared.get() == &row) _startGuard(shared);
}

void RealtimeService::_startGuard(FileRow row) {
    _guardFile(std::move(row)); // not waited for
}

// ---- search ---------------------------------------------------------------------

QCoro::Task<void> RealtimeService::search(QString query) {
    if (!_api) co_return;
    const QString text = query.trimmed();
    const quint64 serial = ++_searchSerial;
    if (text.isEmpty()) {
        _searchResults->setRows({});
        emit changed();
        co_return;
    }
    _searching = true;
    ++_searchesRunning;
    emit changed();

    const std::shared_ptr<ApiClient> api = _api;
    QPointer<RealtimeService> self(this);
    // Records that cannot be read are left out of the results.
    QList<SearchResult> results;
    bool failed = false;
    try {
        const Records<RemoteFile> files = co_await api->files(text);
        for (const RemoteFile& f : files.items)
            if (f.name) results << SearchResult{SearchResult::Kind::File, f, {}};
        if (!self) co_return;
        const Records<RemoteFolder> tree = co_await api->folderTree();
        const QString needle = text.toLower();
        for (const RemoteFolder& f : tree.items)
            if (f.name.toLower().contains(needle))
                results << SearchResult{SearchResult::Kind::Folder, {}, f};
    } catch (const std::exception&) {
        failed = true;
    }
    if (!self) co_return;
    --_searchesRunning;
    _searching = _searchesRunning > 0;
    // An older search that ends after a newer one shows nothing of its own.
    if (serial == _searchSerial) _searchResults->setRows(failed ? QList<SearchResult>() : results);
    emit changed();
}

void RealtimeService::clearSearch() {
    ++_searchSerial;
    _searchResults->setRows({});
    _searching = false;
    emit changed();
}

// ---- folder and file operations -------------------------------------------------

QCoro::Task<void> RealtimeService::createFolder(QString name) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->createFolder(name, _currentFolderId));
}

QCoro::Task<void> RealtimeService::renameFolder(qint64 folderId, QString name) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->renameFolder(folderId, name));
}

QCoro::Task<void> RealtimeService::deleteFolder(qint64 folderId) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->deleteFolder(folderId));
}

QCoro::Task<void> RealtimeService::renameFile(FileRow row, QString name) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->renameFile(row->id(), name));
}

QCoro::Task<void> RealtimeService::deleteFile(FileRow row) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->deleteFile(row->uuid()));
}

QCoro::Task<void> RealtimeService::uploadFile(QByteArray contents, QString name) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    QPointer<RealtimeService> self(this);
    QCoro::Task<UploadDone> upload =
        uploadBytes(api, _currentFolderId, std::move(name), std::move(contents));
    co_await _thenReload(api, std::move(upload));
    if (!self) co_return;
    if (const SyncNow sync = onSyncNow) {
        QCoro::Task<void> cycle = sync();
        co_await std::move(cycle);
    }
}

} // namespace velmora
