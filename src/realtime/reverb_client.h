#pragma once

#include "common/errors.h"
#include "common/json.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWebSocket;

namespace velmora {

class AsyncEvent;

// The realtime connection closed before it was established. `closeCode` is
// the WebSocket close code (1006 when the link broke without a close frame).
class RealtimeClosed : public NetworkError {
public:
    RealtimeClosed(const QString& text, int closeCode)
        : NetworkError(text)
        , _closeCode(closeCode) {}
    int closeCode() const { return _closeCode; }

private:
    int _closeCode;
};

// The client side of the Pusher channel protocol (version 7) as spoken with a
// Reverb server: one WebSocket, the connection-established handshake, pings
// answered, every subscribed channel authorised by the cloud server, channel
// messages handed to the handler registered for the channel.
//
// One client per connection: it is never re-opened. When the link is lost
// (closed by the server or the network, or silent past the server's activity
// time-out and a ping) it reports connectionLost() once and its owner makes a
// new client.
class ReverbClient : public QObject {
    Q_OBJECT

public:
    // Event name and decoded data of one channel message.
    using Handler = std::function<void(const QString& event, const boost::json::object& data)>;

    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    // How long a ping of ours may go unanswered before the link counts as lost.
    static constexpr std::chrono::milliseconds kPongTimeout{30000};
    // Used when the server announces no activity time-out of its own.
    static constexpr std::chrono::milliseconds kDefaultActivityTimeout{120000};
    // The `client` query parameter of the socket URL.
    static constexpr const char* kClientName = "velmora-qt";
    // Close code reported for a link that broke without a close frame.
    static constexpr int kAbnormalClose = 1006;

    ReverbClient(QString host, int port, QString key, QString token, QString baseUrl,
                 QString scheme, QObject* parent = nullptr);
    ~ReverbClient() override;

    const QString& host() const { return _host; }
    int port() const { return _port; }
    const QString& key() const { return _key; }
    const QString& token() const { return _token; }
    const QString& baseUrl() const { return _baseUrl; }
    const QString& scheme() const { return _scheme; }
    const std::optional<QString>& socketId() const { return _socketId; }
    // Established and not lost or closed since.
    bool isConnected() const { return _socketId.has_value() && !_lost && !_closing; }

    // scheme://host:port/app/key?protocol=7&client=…&version=1.0&flash=false
    QUrl socketUrl() const;

    // Opens the socket and completes at the server's connection-established
    // message. Fails with a NetworkError when none came within the time-out,
    // or with RealtimeClosed when the socket closed first.
    QCoro::Task<void> connect();
    // Registers the handler (replacing an earlier one), authorises the
    // channel and sends the subscribe message. StateError "Reverb no conectado"
    // while not established.
    QCoro::Task<void> subscribe(QString channel, Handler handler);
    QCoro::Task<void> unsubscribe(QString channel);
    // Stops listening and closes the socket; the handlers stay.
    QCoro::Task<void> disconnect();

    // Tuning, for tests.
    void setConnectTimeout(std::chrono::milliseconds t) { _connectTimeout = t; }
    void setPongTimeout(std::chrono::milliseconds t) { _pongTimeout = t; }
    // The activity time-out in force (the server's, once established).
    std::chrono::milliseconds activityTimeout() const { return _activityTimeout; }

    // "a b&c" -> "a+b%26c", as an HTML form encodes names and values.
    static QByteArray formEncode(const QString& text);

signals:
    // The established connection was lost (not by disconnect()). Emitted once.
    void connectionLost(int closeCode, const QString& reason);
    // The server confirmed a subscription: from now on the channel's events
    // reach this client.
    void subscriptionSucceeded(const QString& channel);

private:
    void _send(const boost::json::object& message);
    void _onMessage(const QString& text);
    void _onActivity();
    void _onSilence();
    void _onPongTimeout();
    void _onSocketClosed();
    // Why the socket failed, in the user's words (its own text goes to the log).
    QString _socketErrorText() const;
    QCoro::Task<boost::json::object> _authenticate(QString channel);

    QString _host;
    int _port;
    QString _key;
    QString _token;
    QString _baseUrl;
    QString _scheme;
    QPointer<QWebSocket> _socket;
    std::optional<QString> _socketId;
    QHash<QString, Handler> _handlers;
    std::shared_ptr<AsyncEvent> _established; // first connection_established
    std::shared_ptr<AsyncEvent> _settled;     // established, or closed before that
    std::shared_ptr<AsyncEvent> _closed;      // the socket is closed

    bool _lost = false;
    bool _closing = false;
    int _closeCode = 0;
    QString _closeReason;
    QString _certificateFailure; // the socket's certificate was refused: why
    QString _socketFailure;      // the socket failed (refused, not found, lost): why
    std::chrono::milliseconds _connectTimeout = kConnectTimeout;
    std::chrono::milliseconds _pongTimeout = kPongTimeout;
    std::chrono::milliseconds _activityTimeout = kDefaultActivityTimeout;
    QTimer _activityTimer; // silence since the last message
    QTimer _pongTimer;     // our ping unanswered
};

} // namespace velmora
