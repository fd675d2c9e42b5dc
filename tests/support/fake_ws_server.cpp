/*
 * Accepts WebSocket clients on the test's event loop and keeps one heap-allocated Connection for
 * each, in order of arrival, until the server is destroyed. _accept wires the signal handlers
 * before it greets or refuses a client, so frames and closes are recorded whichever way the
 * connection goes. The send and close calls pick a Connection through _at and skip one whose
 * socket is null, while the wait calls poll the same records as events run.
 */
#include "fake_ws_server.h"

#include "common/json.h"

#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

namespace velmora::test {

namespace bj = boost::json;

FakeWsServer::FakeWsServer(QObject* parent)
    : QObject(parent)
    , _server(
          new QWebSocketServer(QStringLiteral("fake-ws"), QWebSocketServer::NonSecureMode, this)) {
    _server->listen(QHostAddress::LocalHost, 0);
    // Kept because the listening socket no longer reports a port once closed, and listenAgain
    // needs the same number.
    _port = _server->serverPort();
    connect(_server, &QWebSocketServer::newConnection, this, &FakeWsServer::_accept);
}

FakeWsServer::~FakeWsServer() {
    for (Connection* c : std::as_const(_connections)) {
        if (c->socket) {
            // Must come before abort(), which can emit disconnected at once: that handler would
            // null c->socket, and the deleteLater() below would then go through a null pointer.
            c->socket->disconnect(this);
            c->socket->abort();
            c->socket->deleteLater();
        }
        delete c;
    }
}

quint16 FakeWsServer::port() const {
    return _port;
}

bool FakeWsServer::isListening() const {
    return _server->isListening();
}

int FakeWsServer::openConnections() const {
    int n = 0;
    for (const Connection* c : _connections)
        n += c->closed ? 0 : 1;
    return n;
}

void FakeWsServer::_accept() {
    while (QWebSocket* ws = _server->nextPendingConnection()) {
        auto* c = new Connection;
        c->socket = ws;
        c->requestUrl = ws->requestUrl();
        c->headerNames = ws->request().rawHeaderList();
        // Uses the size before the append, so the first client gets "1000.4242" and the second
        // "1001.4242".
        c->socketId = QStringLiteral("%1.%2").arg(1000 + _connections.size()).arg(4242);
        // Stays valid as the position in _connections, since closed connections are never removed
        // from the list.
        const int index = int(_connections.size());
        _connections << c;
        connect(ws, &QWebSocket::textMessageReceived, this, [this, c, index](const QString& t) {
            // Recorded before parsing, so frames that are not JSON count in the waits too; they
            // just get no automatic reply.
            c->frames << t;
            emit frameReceived(index, t);
            bj::value v;
            try {
                v = json::parse(t);
            } catch (...) {
                return;
            }
            if (!v.is_object()) return;
            const QString event = json::stringIf(v.get_object(), "event").value_or(QString());
            if (event == QLatin1String("pusher:ping") && _answerPings) {
                c->socket->sendTextMessage(
                    QStringLiteral(R"({"event":"pusher:pong","data":"{}"})"));
            } else if (event == QLatin1String("pusher:subscribe") && _confirmSubscriptions) {
                const bj::object* data = json::objectIf(v.get_object(), "data");
                // A subscribe without a usable data.channel is still confirmed, with an empty
                // channel name.
                const QString channel =
                    data ? json::stringIf(*data, "channel").value_or(QString()) : QString();
                bj::object reply;
                reply["event"] = "pusher_internal:subscription_succeeded";
                reply["channel"] = json::toJson(channel);
                reply["data"] = "{}";
                c->socket->sendTextMessage(json::dumpText(reply));
            }
        });
        // The record outlives its socket so tests can still read its frames. Nulling the pointer
        // makes later sends to it do nothing, and deleteLater is used because the socket is still
        // emitting this signal.
        connect(ws, &QWebSocket::disconnected, this, [c] {
            c->closed = true;
            if (c->socket) c->socket->deleteLater();
            c->socket = nullptr;
        });
        if (_refuseCode) {
            ws->close(QWebSocketProtocol::CloseCode(_refuseCode), QStringLiteral("refused"));
            continue;
        }
        // Moves on rather than returning, since further clients may be pending.
        if (_greeting == Greeting::None) continue;
        bj::object data;
        data["socket_id"] = json::toJson(c->socketId);
        if (_activityTimeout > 0) data["activity_timeout"] = _activityTimeout;
        bj::object msg;
        msg["event"] = "pusher:connection_established";
        // Here data is serialised twice: the member holds the text
        // {"socket_id":"1000.4242","activity_timeout":30}, which the client has to parse again.
        if (_greeting == Greeting::DataAsString)
            msg["data"] = json::toJson(json::dumpText(data));
        else
            msg["data"] = std::move(data);
        ws->sendTextMessage(json::dumpText(msg));
    }
}

// Any negative index means the latest connection. An index past the end gives null, because
// QList::value returns a default-constructed pointer there.
FakeWsServer::Connection* FakeWsServer::_at(int i) const {
    if (_connections.isEmpty()) return nullptr;
    return i < 0 ? _connections.constLast() : _connections.value(i);
}

void FakeWsServer::sendText(const QString& text, int i) {
    if (Connection* c = _at(i); c && c->socket) c->socket->sendTextMessage(text);
}

void FakeWsServer::sendEvent(const QString& channel, const QString& event, const QString& dataJson,
                             int i) {
    bj::object msg;
    msg["event"] = json::toJson(event);
    msg["channel"] = json::toJson(channel);
    // Goes in as a JSON string, not as a nested object; dataJson is not checked, so a test can
    // send malformed data on purpose.
    msg["data"] = json::toJson(dataJson);
    sendText(json::dumpText(msg), i);
}

void FakeWsServer::closeWith(int code, const QString& reason, int i) {
    if (Connection* c = _at(i); c && c->socket)
        c->socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void FakeWsServer::drop(int i) {
    if (Connection* c = _at(i); c && c->socket) c->socket->abort();
}

void FakeWsServer::stopListening() {
    _server->close();
}

bool FakeWsServer::listenAgain() {
    return _server->listen(QHostAddress::LocalHost, _port);
}

bool FakeWsServer::waitForConnections(int n, int timeoutMs) {
    return QTest::qWaitFor([&] { return _connections.size() >= n; }, timeoutMs);
}

bool FakeWsServer::waitForFrames(int n, int timeoutMs) {
    // The emptiness check guards frames(), which needs a last connection. The latest connection is
    // looked up on every poll, so after a reconnect the count starts from the new client's frames.
    return QTest::qWaitFor([&] { return !_connections.isEmpty() && frames().size() >= n; },
                           timeoutMs);
}

bool FakeWsServer::waitForFrame(const std::function<bool(const QString&)>& match, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            if (_connections.isEmpty()) return false;
            // Rescans from the first frame on each poll, so a frame that arrived before the call
            // also matches, and the predicate may see the same frame repeatedly.
            for (const QString& f : frames())
                if (match(f)) return true;
            return false;
        },
        timeoutMs);
}

} // namespace velmora::test
