#pragma once

#include "api/api_client.h"
#include "realtime/listed_file.h"
#include "realtime/reverb_client.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class AsyncEvent;

// The realtime connection of a session: one ReverbClient at a time (a second
// connect replaces the first), reconnection with back-off after a drop unless
// the close code forbids it, and one presence channel per listed file. The
// editing events of those channels are applied to the listed rows.
//
// A file's channel is subscribed first and its lock status asked once the
// server confirmed it, so no change between the two is lost; an answer
// overtaken by an event of the file is dropped (the event is as new).
// Files are taken a few at a time, the ones the user sees first
// (prioritise), then the rest in listing order.
//
// What is listed is not its business: it asks `listedRows` whenever it needs
// the rows of the folder shown and `listedRow` for one of them.
class RealtimeConnection : public QObject {
    Q_OBJECT

public:
    // Built-in realtime defaults, for a server that sends none: the local
    // development server's host and port, and a placeholder application key.
    static constexpr const char* kDefaultHost = "localhost";
    static constexpr int kDefaultPort = 8080;
    static constexpr const char* kDefaultKey =
        "0000000000000000000000000000000000000000000000000000000000000000";

    static constexpr std::chrono::milliseconds kReconnectFirstDelay{1000};
    static constexpr std::chrono::milliseconds kReconnectMaxDelay{30000};
    // Requests to the server for the channels (authorisations, lock
    // statuses) under way at once.
    static constexpr int kParallelRequests = 4;
    // Files worked on at once: more than the requests, so that a file that
    // waits for its channel's confirmation leaves its turn to another.
    static constexpr int kParallelSubscriptions = 8;
    // How long a subscription waits for the server's confirmation before its
    // lock status is asked all the same.
    static constexpr std::chrono::milliseconds kConfirmTimeout{10000};

    // The rows of the folder shown, as they are now; the row of a UUID, or null.
    using ListedRows = std::function<QList<FileRow>()>;
    using ListedRow = std::function<FileRow(const QString& uuid)>;

    RealtimeConnection(ListedRows listedRows, ListedRow listedRow, QObject* parent = nullptr);
    ~RealtimeConnection() override;

    // The client and user the connections are made for.
    void attach(std::shared_ptr<ApiClient> api, qint64 userId);
    // Connects with the attached client's realtime settings, replacing any
    // earlier connection; nothing without a client.
    QCoro::Task<void> connect();
    // Unsubscribes channels of files no longer listed, then subscribes the
    // listed files not yet subscribed and asks the lock of those whose lock
    // is not known (nothing while not connected). Completes when no such
    // work is left.
    QCoro::Task<void> refreshSubscriptions();
    // These files (the rows in view) go before the others still waiting, in
    // this order; replaces the previous call's list.
    void prioritise(const QStringList& uuids);
    const QStringList& prioritised() const { return _inView; }
    // Closes the connection for good (no reconnection).
    void dispose();

    bool connected() const { return _connected; }
    const QStringList& subscribedChannels() const { return _subscribedChannels; }
    ReverbClient* reverb() const { return _reverb; }
    const QString& host() const { return _host; }
    int port() const { return _port; }
    const QString& key() const { return _key; }
    std::optional<qint64> userId() const { return _userId; }

    void setKey(QString key) { _key = std::move(key); }
    void setTimings(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds pongTimeout,
                    std::chrono::milliseconds reconnectFirstDelay,
                    std::chrono::milliseconds reconnectMaxDelay);

    // Close codes after which the protocol forbids reconnecting.
    static bool isFinalCloseCode(int code);

signals:
    // connected() changed, or an event changed a row.
    void changed();
    // A text for the user (another user started editing a listed file).
    void notification(const QString& text);
    // An editing event was applied to the listed `row`.
    void eventApplied(const QString& event, velmora::ListedFile* row);
    // The server confirmed the presence channel of this file on the current
    // connection: its editing events reach this client from now on.
    void subscriptionConfirmed(const QString& uuid);
    // connected turned false; a reconnection follows unless `final`.
    void connectionLost(int closeCode, bool final);
    // A reconnection subscribed every listed file again and asked its lock
    // state afresh; events sent while away are not replayed. Emitted just
    // before connected() turns true.
    void resubscribed();

private:
    struct ChannelState;

    FileRow _listedRow(const QString& uuid) const { return _rowOf(uuid); }
    void _setConnected(bool value);
    ReverbClient* _newClient();
    void _adoptClient(ReverbClient* client);
    void _retireClient();
    void _onConnectionLost(ReverbClient* client, int code);
    QCoro::Task<void> _reconnect(quint64 generation);
    void _queueListedFiles();
    std::optional<QString> _takeNext();
    QCoro::Task<void> _subscribeWorker();
    QCoro::Task<void> _subscribeFile(QString uuid);
    QCoro::Task<bool> _subscribeChannel(const QString& uuid, QPointer<ReverbClient> client,
                                        std::shared_ptr<ChannelState> state);
    QCoro::Task<void> _askLock(QString uuid, std::shared_ptr<ChannelState> state);
    void _forgetChannels();
    // A turn among the kParallelRequests; the turn ends with the returned
    // object (nothing to wait for once this connection is gone).
    class RequestTurn;
    QCoro::Task<std::unique_ptr<RequestTurn>> _requestTurn();
    void _onEvent(ListedFile& row, const QString& event, const boost::json::object& data);
    static void _applyStatus(ListedFile& row, const LockStatus& status);

    ListedRows _listedRows;
    ListedRow _rowOf;
    std::shared_ptr<ApiClient> _api;
    std::optional<qint64> _userId;
    ReverbClient* _reverb = nullptr;
    quint64 _generation = 0; // bumped by connect and dispose: stops older reconnections
    bool _connected = false;
    bool _disposed = false;
    std::optional<quint64> _reconnecting; // generation whose reconnection loop runs

    QStringList _subscribedChannels;                          // file UUIDs, in the order subscribed
    QHash<QString, std::shared_ptr<ChannelState>> _channels;  // the subscribed ones
    QHash<QString, std::shared_ptr<AsyncEvent>> _subscribing; // UUID -> work under way

    // Files waiting for their channel or lock: `_queue` in listing order
    // (from `_next` on), those of `_inView` first; `_queued` says who still waits.
    QStringList _queue;
    qsizetype _next = 0;
    QStringList _inView;
    QSet<QString> _queued;
    int _workers = 0;
    int _requests = 0;                                   // requests under way
    QList<std::shared_ptr<AsyncEvent>> _waitingForATurn; // in the order they came
    std::shared_ptr<AsyncEvent> _drained;                // set while no work is left

    QString _host = QString::fromLatin1(kDefaultHost);
    int _port = kDefaultPort;
    QString _key = QString::fromLatin1(kDefaultKey);
    QString _scheme = QStringLiteral("ws");

    std::chrono::milliseconds _connectTimeout = ReverbClient::kConnectTimeout;
    std::chrono::milliseconds _pongTimeout = ReverbClient::kPongTimeout;
    std::chrono::milliseconds _reconnectFirstDelay = kReconnectFirstDelay;
    std::chrono::milliseconds _reconnectMaxDelay = kReconnectMaxDelay;
};

} // namespace velmora
