/*
 * Serves the Pusher protocol over WebSockets: clients connect, subscribe to channels and receive
 * what the server broadcasts or other subscribers send. _conns holds a record for each accepted
 * socket and _channels the subscribers and presence members of each channel in use; _subscribe()
 * and _unsubscribe() keep the two in step. Text frames go through _onText(), which picks the
 * handler by event name, while a timer runs _sweep() to ping silent sockets and close dead ones.
 * TLS must be set up before listen(). Nothing locks this state, so everything that touches it must
 * run on the object's own thread.
 */
#include "realtime/pusher_server.h"

#include "common/json.h"
#include "store/crypto.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::server {

namespace bj = boost::json;

namespace {
qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Two numbers from 1 to 999999999 joined by a dot, since the upper bound is exclusive. The id is
// part of what sign() signs, which ties a channel authorisation to one connection.
QString newSocketId() {
    auto* rng = QRandomGenerator::system();
    return QStringLiteral("%1.%2")
        .arg(rng->bounded(1, 1000000000))
        .arg(rng->bounded(1, 1000000000));
}

// Pusher sends `data` either as an object or as JSON text holding one.
bj::object dataObject(const bj::object& msg) {
    // Missing data, text that does not parse and values that are not objects all give an empty
    // object, so the handlers meet a missing field and never an exception.
    const bj::value* d = json::find(msg, "data");
    if (!d) return {};
    if (d->is_object()) return d->get_object();
    if (d->is_string()) {
        try {
            bj::value v = json::parse(json::toQString(d->get_string()));
            if (v.is_object()) return v.get_object();
        } catch (...) {
        }
    }
    return {};
}

// The table key of a presence member. Text is used as it is and other values as their JSON, so the
// ids 7 and "7" name the same member.
QString userKey(const bj::value& id) {
    if (id.is_string()) return json::toQString(id.get_string());
    return QString::fromUtf8(json::dump(id));
}

// The prefix alone decides what a subscription needs: private and presence channels take a
// signature, a name with neither prefix is open to any connected client.
bool isPrivate(const QString& ch) {
    return ch.startsWith(QLatin1String("private-"));
}
bool isPresence(const QString& ch) {
    return ch.startsWith(QLatin1String("presence-"));
}

// Letters, digits and "_-=@,.;", as Pusher allows. Besides bounding what a
// name may hold, this keeps ':' out of the signed "socket_id:channel:data".
bool allowedInChannelName(QChar c) {
    // Plain ASCII ranges, because QChar::isLetter() would also accept letters such as é.
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           QStringView(u"_-=@,.;").contains(c);
}

// Codes of the pusher:error frames that refuse a subscription. Pusher's code
// ranges say what a client does when the connection is closed with the code
// (4000-4099 not to retry as it was, 4100-4199 to back off, 4200-4299 to
// reconnect); 4300-4399 are the other errors, which close nothing. A refused
// subscription leaves the socket open, so its code comes from that last range
// (as the refused client event's 4301 does): a client that acts on the range
// neither reconnects into the same refusal nor gives up its other channels.
// The signature failures keep 4009 and a subscription without a channel 4200,
// the codes Pusher clients already know for those.
constexpr int kBadChannelName = 4302;
constexpr int kTooManySubscriptions = 4303;

// A socket that held this many channels frees enough on closing to be worth
// giving back to the system.
constexpr int kTrimAfterSubscriptions = 1000;
} // namespace

// Timeout and channel limit are raised to at least 1, so a zero or negative argument can neither
// stop the sweep timer's arithmetic from working nor refuse every subscription.
PusherServer::PusherServer(AppCredentials app, int activityTimeoutSeconds, int maxSubscriptions,
                           QObject* parent)
    : QObject(parent)
    , _app(std::move(app))
    , _activityTimeoutMs(std::max(1, activityTimeoutSeconds) * 1000)
    , _maxSubscriptions(std::max(1, maxSubscriptions))
    , _server(_makeServer(QWebSocketServer::NonSecureMode)) {
    // A quarter of the timeout, at most one second: a timeout of 1 s is swept every 250 ms, one of
    // 30 s every second. This bounds how late a ping or a close can come.
    _sweepTimer.setInterval(std::min(1000, _activityTimeoutMs / 4));
    connect(&_sweepTimer, &QTimer::timeout, this, &PusherServer::_sweep);
    _sweepTimer.start();
    // Closings come in bursts (a client's reconnection, a server going idle):
    // one trim after the burst.
    _trimTimer.setSingleShot(true);
    _trimTimer.setInterval(1000);
    connect(&_trimTimer, &QTimer::timeout, this, &PusherServer::_releaseFreedMemory);
}

// The sockets are cut off from this object first, so that a disconnected signal during teardown
// cannot reach _onClosed() while members are being destroyed.
PusherServer::~PusherServer() {
    for (auto it = _conns.begin(); it != _conns.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->deleteLater();
    }
}

// Shared by the constructor and useTls(), so that a replaced server reports its connections to the
// same slot. The server is a child of this object.
QWebSocketServer* PusherServer::_makeServer(QWebSocketServer::SslMode mode) {
    auto* server = new QWebSocketServer(QStringLiteral("velmora-devserver"), mode, this);
    connect(server, &QWebSocketServer::newConnection, this, &PusherServer::_onConnection);
    return server;
}

// Call it before listen(), because the old server goes away with any port it holds. A handshake
// timeout set earlier is carried over, so the two setters may come in either order.
void PusherServer::useTls(const QSslConfiguration& configuration) {
    // Nothing listens yet: the server is made again, in secure mode.
    const int handshakeMs = _server->handshakeTimeoutMS();
    delete _server;
    _server = _makeServer(QWebSocketServer::SecureMode);
    _server->setSslConfiguration(configuration);
    _server->setHandshakeTimeout(handshakeMs);
}

void PusherServer::setHandshakeTimeout(std::chrono::milliseconds timeout) {
    _server->setHandshakeTimeout(timeout);
}

bool PusherServer::listen(const QHostAddress& address, quint16 port) {
    return _server->listen(address, port);
}

// After listen() with port 0 this is the port the system picked; it is 0 while nothing listens.
quint16 PusherServer::port() const {
    return _server->serverPort();
}
QString PusherServer::errorString() const {
    return _server->errorString();
}

// Signs "socket_id:channel", with ":channel_data" added when there is any, and puts the public key
// in front: for socket 12.34 the signed text is "12.34:private-a". _subscribe() recomputes the
// same string to check a client, so channel_data must match character for character.
QString PusherServer::sign(const QString& socketId, const QString& channel,
                           const QString& channelData) const {
    QString message = socketId + u':' + channel;
    if (!channelData.isEmpty()) message += u':' + channelData;
    return _app.key + u':' + crypto::hmacSha256Hex(_app.secret.toUtf8(), message.toUtf8());
}

// The channel field is left out when the name is empty. Data is sent as given: _error() passes an
// object, the other callers pass a string that itself holds JSON, as Pusher clients expect.
void PusherServer::_send(QWebSocket* ws, const QString& event, const bj::value& data,
                         const QString& channel) {
    bj::object msg;
    msg["event"] = json::toJson(event);
    if (!channel.isEmpty()) msg["channel"] = json::toJson(channel);
    msg["data"] = data;
    ws->sendTextMessage(json::dumpText(msg));
}

void PusherServer::_error(QWebSocket* ws, int code, const QString& message) {
    bj::object d;
    d["code"] = code;
    d["message"] = json::toJson(message);
    _send(ws, QStringLiteral("pusher:error"), d);
}

void PusherServer::_onConnection() {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QWebSocket* ws = _server->nextPendingConnection()) {
        // Until now the socket belonged to the QWebSocketServer; from here it lives until
        // deleteLater() or the end of this object.
        ws->setParent(this);
        // Larger messages close the socket (1009) before they are buffered.
        ws->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        ws->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
        const QUrl url = ws->requestUrl();
        const QString path = url.path();
        // A refused socket is never entered in _conns, so it gets no handlers and only deletes
        // itself once disconnected. path() leaves out the query, which is looked at separately
        // below.
        if (path != QStringLiteral("/app/") + _app.key) {
            _error(ws, 4001, QStringLiteral("Application does not exist"));
            ws->close(QWebSocketProtocol::CloseCode(4001),
                      QStringLiteral("Application does not exist"));
            connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
            continue;
        }
        const QString protocol = QUrlQuery(url).queryItemValue(QStringLiteral("protocol"));
        bool ok = true;
        // A missing version is accepted. "4" is too old, and "abc" is refused as well because
        // toInt() gives 0 for it.
        if (!protocol.isEmpty() && (protocol.toInt(&ok) < 5 || !ok)) {
            _error(ws, 4007, QStringLiteral("Unsupported protocol version"));
            ws->close(QWebSocketProtocol::CloseCode(4007),
                      QStringLiteral("Unsupported protocol version"));
            connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
            continue;
        }
        Conn c;
        c.ws = ws;
        c.socketId = newSocketId();
        c.lastSeenMs = nowMs();
        // Entered before the signals are connected, since the handlers find their record through
        // the socket.
        _conns.insert(ws, c);
        connect(ws, &QWebSocket::textMessageReceived, this,
                [this, ws](const QString& text) { _onText(ws, text); });
        // Binary frames carry no protocol message; they count only as a sign of life.
        connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray&) {
            if (auto it = _conns.find(ws); it != _conns.end()) it->lastSeenMs = nowMs();
        });
        connect(ws, &QWebSocket::pong, this, [this, ws] {
            if (auto it = _conns.find(ws); it != _conns.end()) it->lastSeenMs = nowMs();
        });
        connect(ws, &QWebSocket::disconnected, this, [this, ws] { _onClosed(ws); });
        bj::object est;
        est["socket_id"] = json::toJson(c.socketId);
        // Clients are told the timeout in seconds, the unit of the protocol, while the sweep works
        // in milliseconds.
        est["activity_timeout"] = _activityTimeoutMs / 1000;
        _send(ws, QStringLiteral("pusher:connection_established"),
              json::toJson(json::dumpText(est)));
    }
}

void PusherServer::_onClosed(QWebSocket* ws) {
    auto it = _conns.find(ws);
    if (it != _conns.end()) {
        // The set is moved out first because _unsubscribe() removes names from the record's own
        // set, which must not change under the loop. Leaving each channel this way also tells
        // presence members that the user has gone.
        const QSet<QString> channels = std::exchange(it->channels, {});
        for (const QString& ch : channels)
            _unsubscribe(*it, ch);
        _conns.erase(it);
        // Starting a running timer begins its second anew: closes at 0, 0.4 and 0.9 s lead to one
        // trim at 1.9 s.
        if (channels.size() >= kTrimAfterSubscriptions) _trimTimer.start();
    }
    ws->deleteLater();
}

// The channel table keeps the size of its busiest moment until squeezed;
// and glibc keeps freed heap for reuse, trimming the main heap only past
// M_TRIM_THRESHOLD (set high in main) and only from its top: what a large
// socket held would stay in the process after it closed.
void PusherServer::_releaseFreedMemory() {
    _channels.squeeze();
#if defined(__GLIBC__)
    // With 0 no spare memory is kept at the top, and glibc also gives back whole free pages lying
    // between blocks still in use.
    malloc_trim(0);
#endif
}

void PusherServer::_onText(QWebSocket* ws, const QString& text) {
    auto it = _conns.find(ws);
    if (it == _conns.end()) return;
    Conn& c = *it;
    c.lastSeenMs = nowMs();
    // Any text frame, not just a pong, answers an outstanding ping, so _sweep() goes back to
    // measuring silence.
    c.pingSentMs = 0;
    bj::value v;
    // A parse failure leaves v null, which the object test below answers like any other malformed
    // message; the socket stays open.
    try {
        v = json::parse(text);
    } catch (...) {
    }
    if (!v.is_object()) {
        _error(ws, 4200, QStringLiteral("Invalid message format"));
        return;
    }
    const bj::object& msg = v.get_object();
    // A missing event becomes an empty name. That, like an unknown one, matches no branch and is
    // dropped without an answer.
    const QString event = json::stringIf(msg, "event").value_or(QString());
    if (event == QLatin1String("pusher:ping")) {
        _send(ws, QStringLiteral("pusher:pong"), json::toJson(QStringLiteral("{}")));
    } else if (event == QLatin1String("pusher:pong")) {
        // activity already noted
    } else if (event == QLatin1String("pusher:subscribe")) {
        _subscribe(c, dataObject(msg));
    } else if (event == QLatin1String("pusher:unsubscribe")) {
        const QString ch = json::stringIf(dataObject(msg), "channel").value_or(QString());
        if (!ch.isEmpty()) _unsubscribe(c, ch);
    } else if (event.startsWith(QLatin1String("client-"))) {
        _clientEvent(c, event, msg);
    }
}

// Every check comes before the tables are touched, so a refused subscription leaves no empty
// channel behind. Subscribing again to the same channel is harmless and is answered with success
// once more.
void PusherServer::_subscribe(Conn& c, const bj::object& data) {
    const QString channel = json::stringIf(data, "channel").value_or(QString());
    if (channel.isEmpty()) {
        _error(c.ws, 4200, QStringLiteral("Missing channel"));
        return;
    }
    if (_refusedChannel(c, channel)) return;
    const QString auth = json::stringIf(data, "auth").value_or(QString());
    const QString channelData = json::stringIf(data, "channel_data").value_or(QString());
    bj::object member;
    if (isPrivate(channel) || isPresence(channel)) {
        // channel_data enters the signature for presence channels only, so what a client sends
        // with a private channel has no effect on the check.
        const QString expected =
            sign(c.socketId, channel, isPresence(channel) ? channelData : QString());
        // The constant-time comparison keeps the time taken from telling how much of a signature
        // was right.
        if (auth.isEmpty() || !crypto::equalConstantTime(auth.toUtf8(), expected.toUtf8())) {
            _error(c.ws, 4009, QStringLiteral("Connection is unauthorized"));
            return;
        }
        if (isPresence(channel)) {
            bj::value parsed;
            try {
                parsed = json::parse(channelData);
            } catch (...) {
            }
            const bj::value* uid =
                parsed.is_object() ? json::find(parsed.get_object(), "user_id") : nullptr;
            if (!uid) {
                _error(c.ws, 4009, QStringLiteral("Presence channel data must hold user_id"));
                return;
            }
            // The identity comes from channel_data, which the signature has just covered, so a
            // client cannot choose another user_id. Missing user_info becomes an empty object.
            member["user_id"] = *uid;
            const bj::value* info = json::find(parsed.get_object(), "user_info");
            member["user_info"] = info ? *info : bj::value(bj::object());
        }
    }
    Channel& ch = _channels[channel];
    // Must be read before the insert below, after which it would be true for every socket.
    const bool already = ch.subscribers.contains(c.ws);
    ch.subscribers.insert(c.ws);
    c.channels.insert(channel);
    bj::value reply = json::toJson(QStringLiteral("{}"));
    if (isPresence(channel)) {
        if (!already) {
            const QString key = userKey(member["user_id"]);
            ch.memberOf.insert(c.ws, key);
            auto m = ch.members.find(key);
            // A user counts once however many sockets they have. The first one announces the
            // member to the others; a second only raises connections from 1 to 2, and a repeated
            // subscription of the same socket does not count at all.
            if (m == ch.members.end()) {
                ch.members.insert(key, Member{member["user_id"], member["user_info"], 1});
                ch.memberOrder << key;
                bj::object added;
                added["user_id"] = member["user_id"];
                added["user_info"] = member["user_info"];
                const bj::value text = json::toJson(json::dumpText(added));
                for (QWebSocket* other : std::as_const(ch.subscribers))
                    if (other != c.ws)
                        _send(other, QStringLiteral("pusher_internal:member_added"), text, channel);
            } else {
                m->connections += 1;
            }
        }
        bj::array ids;
        bj::object hash;
        // The list includes the user just added and follows the order of joining. The count is one
        // of users, not sockets, and ids are sent as text even where user_id was a number.
        for (const QString& key : std::as_const(ch.memberOrder)) {
            ids.push_back(json::toJson(key));
            hash[key.toStdString()] = ch.members[key].userInfo;
        }
        bj::object presence;
        presence["ids"] = std::move(ids);
        presence["hash"] = std::move(hash);
        presence["count"] = qint64(ch.memberOrder.size());
        bj::object d;
        d["presence"] = std::move(presence);
        reply = json::toJson(json::dumpText(d));
    }
    _send(c.ws, QStringLiteral("pusher_internal:subscription_succeeded"), reply, channel);
}

// Refuses (with an error frame) a name Pusher would not take, or a new
// channel past the socket's limit; the socket stays open either way.
bool PusherServer::_refusedChannel(Conn& c, const QString& channel) {
    if (channel.size() > kMaxChannelNameLength) {
        _error(c.ws, kBadChannelName,
               QStringLiteral("Channel name longer than %1 characters").arg(kMaxChannelNameLength));
        return true;
    }
    if (!std::all_of(channel.begin(), channel.end(), allowedInChannelName)) {
        _error(c.ws, kBadChannelName,
               QStringLiteral("Channel name may hold only letters, digits and _-=@,.;"));
        return true;
    }
    // Only a new channel counts against the limit: with a limit of 2, a third name is refused but
    // either of the first two may be subscribed again.
    if (c.channels.size() >= _maxSubscriptions && !c.channels.contains(channel)) {
        _error(c.ws, kTooManySubscriptions,
               QStringLiteral("Subscribed to %1 channels already, the most for a connection")
                   .arg(_maxSubscriptions));
        return true;
    }
    return false;
}

// Harmless when the socket was not subscribed. The name must not refer into c.channels, because
// the first line may delete it there and it is used afterwards.
void PusherServer::_unsubscribe(Conn& c, const QString& channel) {
    c.channels.remove(channel);
    auto it = _channels.find(channel);
    if (it == _channels.end()) return;
    Channel& ch = *it;
    // The socket leaves before the announcement goes out, so it does not hear of its own
    // departure.
    ch.subscribers.remove(c.ws);
    const auto mk = ch.memberOf.find(c.ws);
    if (mk != ch.memberOf.end()) {
        // Copied because erasing the entry destroys the string that mk points to.
        const QString key = *mk;
        ch.memberOf.erase(mk);
        auto m = ch.members.find(key);
        // The others hear of it only when the user's last socket leaves: from 2 connections to 1
        // nothing is sent, from 1 to 0 the member is removed.
        if (m != ch.members.end() && --m->connections <= 0) {
            bj::object removed;
            removed["user_id"] = m->userId;
            ch.members.erase(m);
            ch.memberOrder.removeAll(key);
            const bj::value text = json::toJson(json::dumpText(removed));
            for (QWebSocket* other : std::as_const(ch.subscribers))
                _send(other, QStringLiteral("pusher_internal:member_removed"), text, channel);
        }
    }
    // An empty channel is dropped, so the table holds only names in use and broadcast() can return
    // early for the rest.
    if (ch.subscribers.isEmpty()) _channels.erase(it);
}

void PusherServer::_clientEvent(Conn& c, const QString& event, const bj::object& msg) {
    const QString channel = json::stringIf(msg, "channel").value_or(QString());
    // Membership is required as well as the prefix, and a subscribed channel has its entry in
    // _channels, so the lookup below does not create one.
    if (!(isPrivate(channel) || isPresence(channel)) || !c.channels.contains(channel)) {
        _error(c.ws, 4301,
               QStringLiteral("Client events need a subscribed private or presence channel"));
        return;
    }
    const bj::value* data = json::find(msg, "data");
    const Channel& ch = _channels[channel];
    for (QWebSocket* other : ch.subscribers) {
        if (other == c.ws) continue;
        bj::object out;
        out["event"] = json::toJson(event);
        out["channel"] = json::toJson(channel);
        out["data"] = data ? *data : bj::value(nullptr);
        // Presence channels alone fill memberOf. The sender's id is taken from the member record
        // and not from the message, so receivers learn who really sent it.
        if (const auto k = ch.memberOf.find(c.ws); k != ch.memberOf.end())
            out["user_id"] = ch.members.value(*k).userId;
        other->sendTextMessage(json::dumpText(out));
    }
}

// The data is sent as a JSON string, so a caller with an object must serialise it first. With no
// subscribers nothing is sent or kept for later.
void PusherServer::broadcast(const QString& channel, const QString& event, const QString& data) {
    const auto it = _channels.constFind(channel);
    if (it == _channels.constEnd()) return;
    const bj::value text = json::toJson(data);
    for (QWebSocket* ws : it->subscribers)
        _send(ws, event, text, channel);
}

void PusherServer::_sweep() {
    const qint64 now = nowMs();
    // Sockets to close are collected first: closing one can lead to _onClosed(), which erases from
    // _conns and would upset the loop.
    QList<QWebSocket*> idle;
    for (auto it = _conns.begin(); it != _conns.end(); ++it) {
        Conn& c = *it;
        // Two stages of one timeout each: with 30 s, a socket silent since 0 s is pinged at about
        // 30 s and closed at about 60 s if no text frame arrives in between.
        if (c.pingSentMs) {
            if (now - c.pingSentMs >= _activityTimeoutMs) idle << c.ws;
        } else if (now - c.lastSeenMs >= _activityTimeoutMs) {
            _send(c.ws, QStringLiteral("pusher:ping"), json::toJson(QStringLiteral("{}")));
            c.pingSentMs = now;
        }
    }
    for (QWebSocket* ws : idle)
        ws->close(QWebSocketProtocol::CloseCode(4201),
                  QStringLiteral("Pong reply not received in time"));
}

} // namespace velmora::server
