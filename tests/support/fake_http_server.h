#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <boost/json.hpp>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace velmora::test {

// A loopback port on which nothing listens.
quint16 closedPort();

// One header line as it stood on the wire: name with its original case, value
// without the surrounding white space.
struct HttpHeader {
    QByteArray name;
    QByteArray value;
};

// Case-insensitive look-ups over headers kept in wire order.
struct HttpHeaders {
    QList<HttpHeader> list;

    // Value of the first header with that name; a null QByteArray when absent.
    QByteArray value(QByteArrayView name) const;
    bool has(QByteArrayView name) const;
    int count(QByteArrayView name) const;
    QList<QByteArray> names() const;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    HttpHeaders headers;
    QByteArray body;

    // The `name` and `filename` parameters of Content-Disposition (null when absent).
    QByteArray name() const;
    QByteArray fileName() const;
    QByteArray contentType() const { return headers.value("Content-Type"); }
};

// A request exactly as the client sent it.
struct RecordedRequest {
    QByteArray method;
    QByteArray target;   // the request target of the request line, untouched
    QByteArray path;     // target without its query, still percent-encoded
    QByteArray rawQuery; // the text after '?', as on the wire; null when no '?'
    QList<QPair<QString, QString>> queryItems; // decoded ('+' is a space), in order
    HttpHeaders headers;
    QByteArray body; // after undoing a chunked transfer encoding
    bool chunked = false;
    int connection = 0; // serial number of the connection it came on

    bool hasQuery() const { return !rawQuery.isNull(); }
    QByteArray header(QByteArrayView name) const { return headers.value(name); }
    bool hasHeader(QByteArrayView name) const { return headers.has(name); }

    // The body parsed as JSON (members keep their order); JsonFormatError when
    // it is not JSON.
    boost::json::value json() const;
    // The body split into its parts by the boundary of the Content-Type
    // header; throws std::runtime_error when it is not well-formed multipart.
    QList<MultipartPart> multipart() const;
};

// What the server answers to one request.
struct ScriptedResponse {
    int status = 200;
    QList<HttpHeader> headers; // Content-Length is added unless given
    QByteArray body;
    int delayMs = 0;                // wait before answering
    bool drop = false;              // close the connection without answering
    qsizetype closeAfterBytes = -1; // >= 0: send the headers (with the full
                                    // Content-Length) and only this many body
                                    // bytes, then close
    bool holdOpen = false;          // with closeAfterBytes: stall instead of closing
    int trickleMs = 0;              // > 0: the body goes one byte every this many ms
    bool endless = false;           // a chunked body repeating `body` until the client hangs up

    ScriptedResponse& header(QByteArray name, QByteArray value);
    ScriptedResponse& delay(int ms);
    ScriptedResponse& truncatedAfter(qsizetype bodyBytes);

    static ScriptedResponse json(int status, const boost::json::value& body);
    // The usual success envelope: {"data": data}.
    static ScriptedResponse data(const boost::json::value& data, int status = 200);
    static ScriptedResponse raw(int status, QByteArray body,
                                QByteArray contentType = "application/octet-stream");
    static ScriptedResponse html(int status, QByteArray body);
    static ScriptedResponse dropped();
    // The answer when nothing is scripted: 404 {"message":"no script"}.
    static ScriptedResponse noScript();
};

// A scripted HTTP/1.1 server on 127.0.0.1 (a free port) living on the test's
// event loop. It parses the requests itself, records each one, and answers
// from the queue of responses, else from the handler, else with noScript().
// Connections are kept alive; several requests may come on one of them.
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    using Response = ScriptedResponse;
    using Request = RecordedRequest;
    using Handler = std::function<Response(const Request&)>;

    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    QString url() const; // http://127.0.0.1:PORT

    void enqueue(Response r);
    void setHandler(Handler h);
    void reset(); // forgets the script and the recorded requests

    const QList<Request>& requests() const { return _requests; }
    const Request& request(int i) const { return _requests.at(i); }
    const Request& lastRequest() const { return _requests.constLast(); }
    int connectionCount() const { return _connectionSerial; }

    // Runs the event loop until at least n requests are recorded.
    bool waitForRequests(int n, int timeoutMs = 5000);

signals:
    void requestReceived(int index);

private:
    struct Connection;
    void _accept();
    void _read(Connection* c);
    bool _parseOne(Connection* c);
    void _answerNext(Connection* c);
    void _write(Connection* c, const Response& r);
    // Sends piece(0), piece(1), … one per tick (trickleMs) until one is empty.
    void _stream(Connection* c, const Response& r, std::function<QByteArray(qint64)> piece);
    Response _responseFor(const Request& req);

    QTcpServer* _server = nullptr;
    QList<Request> _requests;
    QList<Response> _queue;
    Handler _handler;
    QHash<QTcpSocket*, Connection*> _connections;
    int _connectionSerial = 0;
};

} // namespace velmora::test
