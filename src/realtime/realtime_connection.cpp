#include "realtime/realtime_connection.h"

#include "common/app_log.h"
#include "common/async_event.h"
#include "common/errors.h"
#include "common/scope_exit.h"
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

bool isEditingEvent(const QString& event) {
    return event == QLatin1String("FileEditingStarted") ||
           event == QLatin1String("FileEditingStopped") ||
           event == QLatin1String("FileLockExpired");
}

} // namespace

// What one subscription knows: whether the server confirmed it, and how many
// events of the file arrived (to tell a lock-status answer overtaken by one).
struct RealtimeConnection::ChannelState {
    std::shared_ptr<AsyncEvent> confirmed = std::make_shared<AsyncEvent>();
    quint64 events = 0;
};

RealtimeConnection::RealtimeConnection(ListedRows listedRows, ListedRow listedRow, QObject* parent)
    : QObject(parent)
    , _listedRows(std::move(listedRows))
    , _rowOf(std::move(listedRow))
    , _drained(std::make_shared<AsyncEvent>()) {
    _drained->set();
}

RealtimeConnection::~RealtimeConnection() {
    // Whoever waits for a turn goes on and finds this connection gone.
    for (const std::shared_ptr<AsyncEvent>& waiting : std::as_const(_waitingForATurn))
        waiting->set();
    _disposed = true;
    ++_generation;
    if (_reverb) {
        QObject::disconnect(_reverb, nullptr, this, nullptr);
        delete _reverb;
        _reverb = nullptr;
    }
}

void RealtimeConnection::setTimings(std::chrono::milliseconds connectTimeout,
                                    std::chrono::milliseconds pongTimeout,
                                    std::chrono::milliseconds reconnectFirstDelay,
                                    std::chrono::milliseconds reconnectMaxDelay) {
    _connectTimeout = connectTimeout;
    _pongTimeout = pongTimeout;
    _reconnectFirstDelay = reconnectFirstDelay;
    _reconnectMaxDelay = reconnectMaxDelay;
}

bool RealtimeConnection::isFinalCloseCode(int code) {
    // Pusher: 4000-4099 means "do not reconnect as you are"; 4100-4199 and
    // 4200-4299 ask for a reconnection; 4300 and up are errors not worth
    // another attempt either.
    return (code >= 4000 && code <= 4099) || code >= 4300;
}

void RealtimeConnection::_setConnected(bool value) {
    if (_connected == value) return;
    _connected = value;
    emit changed();
}

// ---- the socket -------------------------------------------------------------------

ReverbClient* RealtimeConnection::_newClient() {
    auto* client = new ReverbClient(_host, _port, _key, _api->token().value_or(QString()),
                                    _api->baseUrl(), _scheme);
    client->setConnectTimeout(_connectTimeout);
    client->setPongTimeout(_pongTimeout);
    return client;
}

void RealtimeConnection::_adoptClient(ReverbClient* client) {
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

void RealtimeConnection::_retireClient() {
    if (!_reverb) return;
    ReverbClient* old = _reverb;
    _reverb = nullptr;
    QObject::disconnect(old, nullptr, this, nullptr);
    closeAndDelete(old);
}

void RealtimeConnection::attach(std::shared_ptr<ApiClient> api, qint64 userId) {
    _api = std::move(api);
    _userId = userId;
}

QCoro::Task<void> RealtimeConnection::connect() {
    if (!_api) co_return;
    const quint64 generation = ++_generation;
    _disposed = false;

    const RealtimeSettings rt = _api->realtime().value_or(RealtimeSettings{});
    _host = rt.host.value_or(QUrl(_api->baseUrl()).host());
    _port = int(rt.port.value_or(kDefaultPort));
    _key = rt.key.value_or(_key);
    _scheme = rt.scheme.value_or(_port == 443 ? QStringLiteral("wss") : QStringLiteral("ws"));

    // A second connection replaces the first outright: the old socket is
    // closed and its channels, authorised for the old socket id, forgotten;
    // the next refresh subscribes every listed file again.
    _retireClient();
    _forgetChannels();
    _setConnected(false);

    ReverbClient* client = _newClient();
    _adoptClient(client);
    QPointer<RealtimeConnection> self(this);
    QPointer<ReverbClient> current(client);
    co_await client->connect();
    if (!self || generation != _generation || !current || current != _reverb) co_return;
    _setConnected(true);
}

void RealtimeConnection::_onConnectionLost(ReverbClient* client, int code) {
    if (client != _reverb || _disposed) return;
    const bool final = isFinalCloseCode(code);
    AppLog::log(
        QStringLiteral("Tiempo real: conexión perdida (código %1)%2")
            .arg(QString::number(code), final ? QStringLiteral(", sin reconexión") : QString()));
    // The server forgot the channels with the socket.
    _forgetChannels();
    _setConnected(false);
    emit connectionLost(code, final);
    if (!final && _reconnecting != _generation) _reconnect(_generation);
}

QCoro::Task<void> RealtimeConnection::_reconnect(quint64 generation) {
    QPointer<RealtimeConnection> self(this);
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
        _forgetChannels();
        co_await refreshSubscriptions();
        if (!stillWanted()) co_return;
        if (!current || current != _reverb || !current->isConnected()) continue;
        emit resubscribed();
        AppLog::log(QStringLiteral("Tiempo real: conexión restablecida"));
        _setConnected(true);
        co_return;
    }
}

void RealtimeConnection::dispose() {
    _disposed = true;
    ++_generation;
    _retireClient();
}

// ---- the presence channels of the listed files ----------------------------------------

void RealtimeConnection::_forgetChannels() {
    _subscribedChannels.clear();
    _channels.clear();
}

QCoro::Task<void> RealtimeConnection::refreshSubscriptions() {
    if (!_reverb) co_return;
    QPointer<RealtimeConnection> self(this);
    QPointer<ReverbClient> client(_reverb);

    QSet<QString> listed;
    for (const FileRow& row : _listedRows())
        listed.insert(row->uuid());

    // Stale channels go first.
    const QStringList subscribed = _subscribedChannels;
    QSet<QString> gone;
    for (const QString& uuid : subscribed) {
        if (listed.contains(uuid)) continue;
        if (client) {
            try {
                QCoro::Task<void> unsubscribing = client->unsubscribe(channelOf(uuid));
                co_await std::move(unsubscribing);
            } catch (const std::exception&) {
            }
        }
        if (!self) co_return;
        gone.insert(uuid);
        _channels.remove(uuid);
    }
    if (!gone.isEmpty())
        _subscribedChannels.removeIf([&](const QString& uuid) { return gone.contains(uuid); });

    // New channels and unknown locks, a few files at a time; each outcome is
    // kept on its own.
    _queueListedFiles();
    const std::shared_ptr<AsyncEvent> drained = _drained;
    co_await waitFor(drained);
}

void RealtimeConnection::prioritise(const QStringList& uuids) {
    _inView = uuids;
}

// The listed files that want work, in listing order, replace what waited.
void RealtimeConnection::_queueListedFiles() {
    _queue.clear();
    _queued.clear();
    _next = 0;
    for (const FileRow& row : _listedRows()) {
        const QString& uuid = row->uuid();
        const bool wanted = !_channels.contains(uuid) || !row->lockKnown();
        if (wanted && !_subscribing.contains(uuid) && !_queued.contains(uuid)) {
            _queue << uuid;
            _queued.insert(uuid);
        }
    }
    if (_queued.isEmpty()) return;
    if (_drained->isSet()) _drained = std::make_shared<AsyncEvent>();
    while (_workers < std::min<qsizetype>(kParallelSubscriptions, _queued.size()))
        _subscribeWorker();
}

std::optional<QString> RealtimeConnection::_takeNext() {
    // The rows in view are kept (a reconnection asks them first again); they
    // are few, so a walk over them per file is cheap.
    for (const QString& uuid : std::as_const(_inView))
        if (_queued.remove(uuid)) return uuid;
    while (_next < _queue.size()) {
        const QString& uuid = _queue.at(_next++);
        if (_queued.remove(uuid)) return uuid;
    }
    return std::nullopt;
}

QCoro::Task<void> RealtimeConnection::_subscribeWorker() {
    QPointer<RealtimeConnection> self(this);
    ++_workers;
    ScopeExit finished([&] {
        if (!self) return;
        if (--_workers == 0 && _queued.isEmpty()) _drained->set();
    });
    while (self) {
        const std::optional<QString> uuid = _takeNext();
        if (!uuid) break;
        co_await _subscribeFile(*uuid);
    }
}

QCoro::Task<void> RealtimeConnection::_subscribeFile(QString uuid) {
    QPointer<RealtimeConnection> self(this);
    // Another refresh is already on this file: its outcome is ours.
    while (std::shared_ptr<AsyncEvent> pending = _subscribing.value(uuid)) {
        co_await waitFor(pending);
        if (!self) co_return;
    }
    FileRow row = _listedRow(uuid);
    if (!row) co_return; // no longer listed
    std::shared_ptr<ChannelState> state = _channels.value(uuid);
    if (state && row->lockKnown()) co_return;
    QPointer<ReverbClient> client(_reverb);
    if (!client) co_return;

    auto working = std::make_shared<AsyncEvent>();
    _subscribing.insert(uuid, working);
    ScopeExit finished([&] {
        if (self && _subscribing.value(uuid) == working) _subscribing.remove(uuid);
        working->set();
    });

    if (!state) {
        state = std::make_shared<ChannelState>();
        const bool subscribed = co_await _subscribeChannel(uuid, client, state);
        if (!self || !subscribed) co_return;
        // The server sends the file's events from its confirmation on.
        co_await waitFor(state->confirmed, kConfirmTimeout);
        if (!self) co_return;
    }
    co_await _askLock(uuid, state);
}

class RealtimeConnection::RequestTurn {
public:
    explicit RequestTurn(RealtimeConnection* owner)
        : _owner(owner) {
        ++owner->_requests;
    }
    ~RequestTurn() {
        if (!_owner) return;
        --_owner->_requests;
        if (!_owner->_waitingForATurn.isEmpty()) _owner->_waitingForATurn.takeFirst()->set();
    }
    RequestTurn(const RequestTurn&) = delete;
    RequestTurn& operator=(const RequestTurn&) = delete;

private:
    QPointer<RealtimeConnection> _owner;
};

QCoro::Task<std::unique_ptr<RealtimeConnection::RequestTurn>> RealtimeConnection::_requestTurn() {
    QPointer<RealtimeConnection> self(this);
    while (_requests >= kParallelRequests) {
        auto turn = std::make_shared<AsyncEvent>();
        _waitingForATurn << turn;
        co_await waitFor(turn);
        if (!self) co_return std::unique_ptr<RequestTurn>();
    }
    co_return std::make_unique<RequestTurn>(this);
}

// Subscribes the file's channel; true when it is kept (the connection and
// the listing still want it).
QCoro::Task<bool> RealtimeConnection::_subscribeChannel(const QString& uuid,
                                                        QPointer<ReverbClient> client,
                                                        std::shared_ptr<ChannelState> state) {
    QPointer<RealtimeConnection> self(this);
    const QString channel = channelOf(uuid);
    QPointer<RealtimeConnection> weak(this);
    // Events go to the row listed when they arrive, found by UUID.
    ReverbClient::Handler handler = [weak, uuid, state](const QString& event,
                                                        const boost::json::object& data) {
        if (event == QLatin1String("pusher_internal:subscription_succeeded")) {
            state->confirmed->set();
            return;
        }
        if (isEditingEvent(event)) ++state->events;
        if (!weak) return;
        if (FileRow current = weak->_listedRow(uuid)) weak->_onEvent(*current, event, data);
    };
    std::unique_ptr<RequestTurn> turn = co_await _requestTurn();
    if (!self || !client) co_return false;
    try {
        QCoro::Task<void> subscribing = client->subscribe(channel, std::move(handler));
        co_await std::move(subscribing);
    } catch (const std::exception&) {
        co_return false; // tried again at the next refresh
    }
    turn.reset();
    if (!self) co_return false;
    if (client && client == _reverb && _listedRow(uuid)) {
        if (!_channels.contains(uuid)) _subscribedChannels << uuid;
        _channels.insert(uuid, state);
        co_return true;
    }
    if (client) {
        // The folder or the connection changed while this was under way.
        QCoro::Task<void> unsubscribing = client->unsubscribe(channel);
        co_await std::move(unsubscribing);
    }
    co_return false;
}

// The file's lock as the server has it now, applied to the row listed now,
// unless an event of the file came while asking: that one is at least as new.
QCoro::Task<void> RealtimeConnection::_askLock(QString uuid, std::shared_ptr<ChannelState> state) {
    QPointer<RealtimeConnection> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    FileRow row = _listedRow(uuid);
    if (!api || !row) co_return;
    std::unique_ptr<RequestTurn> turn = co_await _requestTurn();
    if (!self) co_return;
    const quint64 eventsBefore = state->events;
    try {
        const LockStatus status = co_await api->lockStatus(row->id());
        turn.reset();
        if (!self) co_return;
        FileRow current = _listedRow(uuid);
        if (!current) co_return;
        if (state->events == eventsBefore || !current->lockKnown()) _applyStatus(*current, status);
    } catch (const std::exception&) {
        // The row's lock stays unknown; asked again at the next refresh.
    }
}

void RealtimeConnection::_applyStatus(ListedFile& row, const LockStatus& status) {
    row.setLock(status.locked, status.lockedBy, status.ownedByMe);
}

void RealtimeConnection::_onEvent(ListedFile& row, const QString& event,
                                  const boost::json::object& data) {
    if (event == QLatin1String("FileEditingStarted")) {
        const EditingEventUser user = EditingEventUser::fromData(data);
        if (user.id && _userId && *user.id == *_userId) return;
        const QString holder = user.name.value_or(tr("Otro usuario"));
        row.setLock(true, holder, false);
        emit notification(tr("%1 está editando \"%2\"").arg(holder, row.name()));
    } else if (event == QLatin1String("FileEditingStopped") ||
               event == QLatin1String("FileLockExpired")) {
        row.setLock(false, std::nullopt, false);
    } else {
        return;
    }
    emit changed();
    emit eventApplied(event, &row);
}

} // namespace velmora
