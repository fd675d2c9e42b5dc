#pragma once

#include "realtime/app_credentials.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocketServer>
#include <boost/json.hpp>
#include <chrono>

class QWebSocket;

namespace velmora::server {

// A Pusher channel protocol (version 7) server: one WebSocket per client at
// /app/{key}; public, private and presence channels; signatures checked with
// the application secret; pings both ways and idle clients closed.
//
// What one socket may make the server hold is bounded: messages of at most
// kMaxMessageBytes, channel names of at most kMaxChannelNameLength of the
// characters Pusher allows, and at most `maxSubscriptions` channels at once.
class PusherServer : public QObject {
    Q_OBJECT
public:
    // Pusher's own limit; our channels ("presence-file." and a UUID) take 50.
    static constexpr int kMaxChannelNameLength = 200;
    // Our client holds one presence channel per file listed in the open
    // folder, and folders of a few thousand files are common: 10,000 leaves
    // room for those while a full socket holds about 12 MiB (measured with
    // names of 200 characters).
    static constexpr int kDefaultMaxSubscriptions = 10000;
    // The largest frame a client sends is a subscription with its signature
    // and channel data (well under 1 KiB); client events carry small JSON.
    static constexpr int kMaxMessageBytes = 64 * 1024;

    PusherServer(AppCredentials app, int activityTimeoutSeconds, int maxSubscriptions,
                 QObject* parent = nullptr);
    ~PusherServer() override;

    // Serves wss:// with this configuration's certificate and key; called
    // before listen.
    void useTls(const QSslConfiguration& configuration);
    // How long a client may take over its TLS and WebSocket handshakes.
    void setHandshakeTimeout(std::chrono::milliseconds timeout);
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorString() const;
    const AppCredentials& app() const { return _app; }

    // "key:hex(HMAC-SHA256(secret, socket_id:channel[:channel_data]))".
    QString sign(const QString& socketId, const QString& channel,
                 const QString& channelData = {}) const;

    // Sends an event to every subscriber of the channel; `data` is JSON text.
    void broadcast(const QString& channel, const QString& event, const QString& data);

    int connectionCount() const { return int(_conns.size()); }

private:
    struct Conn {
        QWebSocket* ws = nullptr;
        QString socketId;
        QSet<QString> channels;
        qint64 lastSeenMs = 0;
        qint64 pingSentMs = 0; // 0 while no ping is outstanding
    };
    struct Member {
        boost::json::value userId;
        boost::json::value userInfo;
        int connections = 0;
    };
    struct Channel {
        QSet<QWebSocket*> subscribers;
        QHash<QWebSocket*, QString> memberOf; // presence: connection -> user key
        QHash<QString, Member> members;       // presence: user key -> member
        QStringList memberOrder;
    };

    QWebSocketServer* _makeServer(QWebSocketServer::SslMode mode);
    void _onConnection();
    void _onText(QWebSocket* ws, const QString& text);
    void _onClosed(QWebSocket* ws);
    void _subscribe(Conn& c, const boost::json::object& data);
    bool _refusedChannel(Conn& c, const QString& channel);
    void _unsubscribe(Conn& c, const QString& channel);
    void _clientEvent(Conn& c, const QString& event, const boost::json::object& msg);
    void _sweep();
    void _send(QWebSocket* ws, const QString& event, const boost::json::value& data,
               const QString& channel = {});
    void _error(QWebSocket* ws, int code, const QString& message);
    void _releaseFreedMemory();

    AppCredentials _app;
    int _activityTimeoutMs;
    int _maxSubscriptions;
    QWebSocketServer* _server;
    QHash<QWebSocket*, Conn> _conns;
    QHash<QString, Channel> _channels;
    QTimer _sweepTimer;
    QTimer _trimTimer;
};

} // namespace velmora::server
