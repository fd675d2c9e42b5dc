#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

class QWebSocket;
class QWebSocketServer;

namespace velmora::test {

// A scripted WebSocket server on 127.0.0.1 (a free port) speaking just enough
// of the Pusher protocol for client tests. Each connection is greeted with
// pusher:connection_established (unless told otherwise); every text frame
// received is recorded; the test sends frames, closes with a code, drops the
// link or goes silent.
//
//   FakeWsServer ws;
//   ReverbClient c("127.0.0.1", ws.port(), "key", "", http.url(), "ws");
//   AWAIT_DONE(c.connect());
//   ws.sendText(R"({"event":"pusher:ping","data":{}})");
//   QVERIFY(ws.waitForFrames(1));
class FakeWsServer : public QObject {
    Q_OBJECT
public:
    struct Connection {
        QWebSocket* socket = nullptr; // null once closed
        QUrl requestUrl;
        QList<QByteArray> headerNames; // handshake request headers, as sent
        QStringList frames;            // text frames received, in order
        QString socketId;
        bool closed = false;
    };

    enum class Greeting {
        DataAsString, // the data member is JSON text holding the object (as Reverb sends it)
        DataAsObject,
        None, // say nothing: the client waits
    };

    explicit FakeWsServer(QObject* parent = nullptr);
    ~FakeWsServer() override;

    quint16 port() const;
    bool isListening() const;

    // How new connections are greeted, and the activity time-out announced
    // (seconds; 0 leaves the member out).
    void setGreeting(Greeting g) { _greeting = g; }
    void setActivityTimeout(int seconds) { _activityTimeout = seconds; }
    // Answer pusher:ping with pusher:pong (default true).
    void setAnswerPings(bool on) { _answerPings = on; }
    // Answer pusher:subscribe with pusher_internal:subscription_succeeded (default true).
    void setConfirmSubscriptions(bool on) { _confirmSubscriptions = on; }
    // Close every new connection at once with this code instead of greeting it (0: off).
    void setRefuseWithCode(int code) { _refuseCode = code; }

    int connectionCount() const { return int(_connections.size()); }
    const Connection& connection(int i) const { return *_connections.at(i); }
    const Connection& last() const { return *_connections.constLast(); }
    int openConnections() const;

    // Frames received on the latest connection.
    const QStringList& frames() const { return last().frames; }

    // Sends a text frame on the latest connection (or connection i).
    void sendText(const QString& text, int i = -1);
    // A channel event with its data written as JSON text (as Reverb does).
    void sendEvent(const QString& channel, const QString& event, const QString& dataJson,
                   int i = -1);
    // Closes the latest connection with a close frame.
    void closeWith(int code, const QString& reason = {}, int i = -1);
    // Drops the TCP link without a close frame.
    void drop(int i = -1);
    // Stops listening (new connections are refused) / listens again on the same port.
    void stopListening();
    bool listenAgain();

    bool waitForConnections(int n, int timeoutMs = 5000);
    // Waits until the latest connection has received at least n frames.
    bool waitForFrames(int n, int timeoutMs = 5000);
    // Waits until some frame on the latest connection satisfies the predicate.
    bool waitForFrame(const std::function<bool(const QString&)>& match, int timeoutMs = 5000);

signals:
    void frameReceived(int connection, const QString& text);

private:
    void _accept();
    Connection* _at(int i) const;

    QWebSocketServer* _server;
    quint16 _port = 0;
    QList<Connection*> _connections;
    Greeting _greeting = Greeting::DataAsString;
    int _activityTimeout = 30;
    bool _answerPings = true;
    bool _confirmSubscriptions = true;
    int _refuseCode = 0;
};

} // namespace velmora::test
