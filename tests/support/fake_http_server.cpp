/*
 * Plays an HTTP/1.x server in the test's own thread, with answers queued beforehand or computed by
 * a handler. Bytes from a socket gather in a buffer per connection, from which complete requests
 * are cut, recorded and paired with an answer. Answers leave in the order of the requests on their
 * connection, so a delayed one holds back those behind it. Parsing errors are thrown as
 * exceptions; while a request is being read they end in a 400 and a hang-up. Nothing is accepted
 * or sent unless the thread's event loop runs.
 */
#include "fake_http_server.h"

#include "common/json.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <stdexcept>

namespace velmora::test {

// The system picks a port that was free, and the local server closes on return, so a connection to
// it is refused as long as nobody else takes it.
quint16 closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

namespace {

// One MiB. The limit is checked while the end of the headers has not been found, which keeps a
// client that never sends the empty line from growing the buffer without end.
constexpr qsizetype kMaxHeaderBytes = 1 << 20;

bool sameName(QByteArrayView a, QByteArrayView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 422:
        return "Unprocessable Content";
    case 423:
        return "Locked";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        // Clients go by the number, so other codes need no phrase of their own: 418 is sent as
        // "418 Status".
        return "Status";
    }
}

// The value of `param` in a header such as
// `form-data; name="chunk"; filename="chunk"` or `multipart/form-data; boundary=x`.
QByteArray headerParam(const QByteArray& header, QByteArrayView param) {
    const QList<QByteArray> pieces = header.split(';');
    // Starts at 1 because the first piece is the type itself, such as "form-data", and not a
    // parameter.
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QByteArray piece = pieces.at(i).trimmed();
        const qsizetype eq = piece.indexOf('=');
        if (eq < 0 || !sameName(QByteArrayView(piece).first(eq).trimmed(), param)) continue;
        QByteArray v = piece.mid(eq + 1).trimmed();
        // Quotes are removed only as a pair: "chunk" in quotes becomes chunk, while a value with a
        // single quote mark at one end keeps it.
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
        return v;
    }
    return {};
}

QList<HttpHeader> parseHeaderLines(QByteArrayView block) {
    QList<HttpHeader> out;
    for (QByteArrayView line : block.toByteArray().split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        // A colon at position 0 means an empty name and is refused like a missing colon.
        if (colon <= 0) throw std::runtime_error("malformed header line");
        out.append(
            {line.first(colon).toByteArray(), line.sliced(colon + 1).trimmed().toByteArray()});
    }
    return out;
}

// Undoes a chunked transfer encoding starting at `from`. Returns the offset just
// past the last chunk's trailer, or -1 when more bytes are needed.
qsizetype dechunk(const QByteArray& buf, qsizetype from, QByteArray& body) {
    // Each attempt decodes again from the first chunk, because no position is kept between reads.
    // Clearing drops what an earlier, incomplete attempt may have left.
    body.clear();
    qsizetype pos = from;
    for (;;) {
        // For "5;x=1\r\nhello\r\n0\r\n\r\n" read from 0, the size line ends at 5, the extension
        // after the semicolon is cut off and five bytes are taken from offset 7. The next size
        // line starts at 14, its zero ends the chunks, and the empty line at 17 gives the result
        // 19, which is where a following request would begin.
        const qsizetype eol = buf.indexOf("\r\n", pos);
        if (eol < 0) return -1;
        QByteArray sizeText = buf.mid(pos, eol - pos);
        if (const qsizetype semi = sizeText.indexOf(';'); semi >= 0) sizeText.truncate(semi);
        bool ok = false;
        const qsizetype size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) throw std::runtime_error("malformed chunk size");
        pos = eol + 2;
        if (size == 0) {
            // Trailer fields, then an empty line.
            for (;;) {
                const qsizetype end = buf.indexOf("\r\n", pos);
                if (end < 0) return -1;
                const bool emptyLine = end == pos;
                pos = end + 2;
                if (emptyLine) return pos;
            }
        }
        // Waits for the CRLF behind the data as well as the data, so the check below never
        // mistakes a late CRLF for a malformed chunk.
        if (buf.size() < pos + size + 2) return -1;
        body.append(buf.constData() + pos, size);
        if (buf.mid(pos + size, 2) != "\r\n") throw std::runtime_error("malformed chunk");
        pos += size + 2;
    }
}

QString decodeQueryComponent(QByteArray s) {
    // Plus signs must be replaced before percent decoding, or an encoded plus would turn into a
    // space too: "a%2Bb+c" has to give "a+b c".
    s.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(s));
}

} // namespace

// ---- Headers and recorded requests ------------------------------------------

QByteArray HttpHeaders::value(QByteArrayView name) const {
    for (const HttpHeader& h : list)
        if (sameName(h.name, name)) return h.value.isNull() ? QByteArray("") : h.value;
    return {};
}

bool HttpHeaders::has(QByteArrayView name) const {
    return count(name) > 0;
}

int HttpHeaders::count(QByteArrayView name) const {
    int n = 0;
    for (const HttpHeader& h : list)
        n += sameName(h.name, name) ? 1 : 0;
    return n;
}

QList<QByteArray> HttpHeaders::names() const {
    QList<QByteArray> out;
    for (const HttpHeader& h : list)
        out << h.name;
    return out;
}

QByteArray MultipartPart::name() const {
    return headerParam(headers.value("Content-Disposition"), "name");
}

QByteArray MultipartPart::fileName() const {
    return headerParam(headers.value("Content-Disposition"), "filename");
}

boost::json::value RecordedRequest::json() const {
    return velmora::json::parse(QByteArrayView(body));
}

// Splits the recorded body at its boundary and throws when the type, a delimiter or the closing
// mark is not as expected, so a test sees a malformed upload as an error and not as fewer parts.
QList<MultipartPart> RecordedRequest::multipart() const {
    const QByteArray contentType = header("Content-Type");
    if (!contentType.trimmed().toLower().startsWith("multipart/"))
        throw std::runtime_error("not a multipart body");
    const QByteArray boundary = headerParam(contentType, "boundary");
    if (boundary.isEmpty()) throw std::runtime_error("multipart body without boundary");

    // Every delimiter is CRLF "--" boundary; the first one may open the body.
    const QByteArray delimiter = "\r\n--" + boundary;
    // The added CRLF lets a delimiter at the very start of the body match the same pattern as the
    // later ones. Text before the first delimiter is skipped.
    const QByteArray text = "\r\n" + body;
    QList<MultipartPart> parts;
    qsizetype pos = text.indexOf(delimiter);
    if (pos < 0) throw std::runtime_error("multipart boundary not found");
    for (;;) {
        // At the top of each round pos stands on a delimiter, either the first one or the one that
        // ended the previous part.
        pos += delimiter.size();
        if (text.mid(pos, 2) == "--") return parts; // close delimiter
        // Transport padding, then CRLF.
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        if (text.mid(pos, 2) != "\r\n") throw std::runtime_error("malformed multipart delimiter");
        pos += 2;
        // Searching from two bytes back includes the CRLF of the delimiter line, so a part without
        // headers is found too. With boundary x and the body "--x\r\n\r\nhi\r\n--x--", pos is 7
        // and the match is at 5, so no headers are parsed and the content "hi" starts at 9.
        const qsizetype headersEnd = text.indexOf("\r\n\r\n", pos - 2);
        if (headersEnd < 0) throw std::runtime_error("multipart part without header end");
        MultipartPart part;
        if (headersEnd > pos)
            part.headers.list =
                parseHeaderLines(QByteArrayView(text).sliced(pos, headersEnd - pos));
        const qsizetype bodyStart = headersEnd + 4;
        const qsizetype next = text.indexOf(delimiter, bodyStart);
        if (next < 0) throw std::runtime_error("multipart body not closed");
        // The CRLF before the next delimiter belongs to the delimiter, so it does not end up in
        // the part's content.
        part.body = text.mid(bodyStart, next - bodyStart);
        parts.append(std::move(part));
        pos = next;
    }
}

// ---- Responses --------------------------------------------------------------

ScriptedResponse& ScriptedResponse::header(QByteArray name, QByteArray value) {
    headers.append(HttpHeader{std::move(name), std::move(value)});
    return *this;
}

ScriptedResponse& ScriptedResponse::delay(int ms) {
    delayMs = ms;
    return *this;
}

// Counts body bytes only; the headers are sent whole. With a ten-byte body and a limit of 4, and
// no length set by the script, the client is told Content-Length 10, receives four bytes and then
// sees the connection close.
ScriptedResponse& ScriptedResponse::truncatedAfter(qsizetype bodyBytes) {
    closeAfterBytes = bodyBytes;
    return *this;
}

ScriptedResponse ScriptedResponse::json(int status, const boost::json::value& body) {
    return raw(status, velmora::json::dump(body), "application/json");
}

ScriptedResponse ScriptedResponse::data(const boost::json::value& data, int status) {
    return json(status, boost::json::object{{"data", data}});
}

// An empty content type leaves the header out altogether, which lets a test send an answer without
// one.
ScriptedResponse ScriptedResponse::raw(int status, QByteArray body, QByteArray contentType) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!contentType.isEmpty())
        r.headers.append(HttpHeader{"Content-Type", std::move(contentType)});
    return r;
}

ScriptedResponse ScriptedResponse::html(int status, QByteArray body) {
    return raw(status, std::move(body), "text/html; charset=utf-8");
}

ScriptedResponse ScriptedResponse::dropped() {
    ScriptedResponse r;
    r.drop = true;
    return r;
}

ScriptedResponse ScriptedResponse::noScript() {
    return json(404, boost::json::object{{"message", "no script"}});
}

// ---- Server -----------------------------------------------------------------

struct FakeHttpServer::Connection {
    QTcpSocket* socket = nullptr;
    int serial = 0;
    QByteArray buffer;
    QList<Response> pending; // answers owed, in request order
    bool waiting = false;    // a delayed answer is on its way
    bool closing = false;    // no more answers on this connection
    bool sentContinue = false;
};

FakeHttpServer::FakeHttpServer(QObject* parent)
    : QObject(parent)
    , _server(new QTcpServer(this)) {
    connect(_server, &QTcpServer::newConnection, this, &FakeHttpServer::_accept);
    _server->listen(QHostAddress::LocalHost, 0);
}

FakeHttpServer::~FakeHttpServer() {
    // Sockets die with _server; make sure none calls back into a half-destroyed server.
    for (auto it = _connections.begin(); it != _connections.end(); ++it) {
        // Cutting the signals first keeps abort() from running the disconnected handler, and keeps
        // the later destruction of the socket from reaching into the map. The entry is therefore
        // deleted here by hand.
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.value();
    }
    _connections.clear();
}

bool FakeHttpServer::isListening() const {
    return _server->isListening();
}
quint16 FakeHttpServer::port() const {
    return _server->serverPort();
}
QString FakeHttpServer::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeHttpServer::enqueue(Response r) {
    _queue.append(std::move(r));
}
void FakeHttpServer::setHandler(Handler h) {
    _handler = std::move(h);
}

// Forgets scripts and recorded requests but leaves connections open, with the answers they are
// still owed. Connection numbers go on counting.
void FakeHttpServer::reset() {
    _queue.clear();
    _handler = {};
    _requests.clear();
}

// Keeps the event loop turning while it waits, so this server can do its work meanwhile. The
// number is the total since construction or the last reset(), not the number of further requests:
// after two requests, waiting for one more means passing 3.
bool FakeHttpServer::waitForRequests(int n, int timeoutMs) {
    return QTest::qWaitFor([&] { return _requests.size() >= n; }, timeoutMs);
}

void FakeHttpServer::_accept() {
    // One newConnection signal may stand for several clients, so the queue is emptied each time.
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        auto* c = new Connection;
        c->socket = socket;
        c->serial = ++_connectionSerial;
        _connections.insert(socket, c);
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { _read(c); });
        // The connection's state lives as long as its socket, which is deleted
        // later: callers up the stack may still look at it after a hang-up.
        connect(socket, &QTcpSocket::disconnected, this, [c] {
            c->closing = true;
            c->socket->deleteLater();
        });
        connect(socket, &QObject::destroyed, this,
                [this, socket] { delete _connections.take(socket); });
        // Bytes that came before the connections above were made will not be announced again, so
        // they are read now.
        if (socket->bytesAvailable() > 0) _read(c);
    }
}

void FakeHttpServer::_read(Connection* c) {
    c->buffer.append(c->socket->readAll());
    try {
        // One read may bring several requests, or only part of one. The loop goes on until the
        // buffer holds no complete request or the connection is closing.
        while (!c->closing && _parseOne(c)) {
        }
    } catch (const std::exception&) {
        // A request we cannot make sense of: say so and hang up.
        c->closing = true;
        c->socket->write(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c->socket->disconnectFromHost();
    }
}

// Takes one complete request off the front of the buffer and starts its answer. While bytes are
// missing it returns false and removes nothing, so the next read parses the same request again
// from its first byte.
bool FakeHttpServer::_parseOne(Connection* c) {
    const QByteArray& buf = c->buffer;
    const qsizetype headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (buf.size() > kMaxHeaderBytes) throw std::runtime_error("header too large");
        return false;
    }
    const qsizetype lineEnd = buf.indexOf("\r\n");
    const QList<QByteArray> requestLine = buf.left(lineEnd).split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
        throw std::runtime_error("malformed request line");

    Request req;
    req.method = requestLine.at(0);
    req.target = requestLine.at(1);
    req.connection = c->serial;
    // The length reaches just past the CRLF of the last header. For "GET / HTTP/1.1\r\nHost:
    // a\r\n\r\n" the line ends at 14 and the head at 23, so nine bytes from 16 are taken. Without
    // headers both offsets are equal and the block is empty.
    req.headers.list = parseHeaderLines(QByteArrayView(buf).sliced(lineEnd + 2, headEnd - lineEnd));

    const qsizetype bodyStart = headEnd + 4;
    qsizetype consumed = 0;
    // Chunked encoding is looked at first and overrides a Content-Length sent along with it.
    if (req.headers.value("Transfer-Encoding").toLower().contains("chunked")) {
        req.chunked = true;
        consumed = dechunk(buf, bodyStart, req.body);
    } else {
        bool ok = true;
        const QByteArray lengthText = req.headers.value("Content-Length");
        // A missing header means no body, whereas one that is present but empty or not a number is
        // refused with a 400.
        const qsizetype length = lengthText.isNull() ? 0 : lengthText.toLongLong(&ok);
        if (!ok || length < 0) throw std::runtime_error("bad Content-Length");
        if (buf.size() >= bodyStart + length) {
            req.body = buf.mid(bodyStart, length);
            consumed = bodyStart + length;
        } else {
            consumed = -1;
        }
    }
    if (consumed < 0) {
        // A client that sends this header may hold its body back until it is told to go on, so
        // waiting silently could stall both sides. The flag keeps the interim answer from being
        // repeated at every partial read of the same request.
        if (!c->sentContinue && sameName(req.headers.value("Expect"), "100-continue")) {
            c->sentContinue = true;
            c->socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return false;
    }
    // The request holds copies of its bytes, so they can go. What remains belongs to the next
    // request.
    c->buffer.remove(0, consumed);
    c->sentContinue = false;

    const qsizetype q = req.target.indexOf('?');
    req.path = q < 0 ? req.target : req.target.left(q);
    if (q >= 0) {
        req.rawQuery = req.target.mid(q + 1);
        // A null query means the target had no question mark, so "/a?" must give an empty but
        // non-null one to differ from "/a".
        if (req.rawQuery.isNull()) req.rawQuery = QByteArray("");
        for (const QByteArray& item : req.rawQuery.split('&')) {
            // Empty items from a doubled or trailing ampersand are dropped: "a=1&&b" gives a with
            // the value 1 and b with a null value.
            if (item.isEmpty()) continue;
            const qsizetype eq = item.indexOf('=');
            req.queryItems.append({decodeQueryComponent(eq < 0 ? item : item.left(eq)),
                                   eq < 0 ? QString() : decodeQueryComponent(item.mid(eq + 1))});
        }
    }

    Response response = _responseFor(req);
    const bool wantsClose =
        sameName(req.headers.value("Connection"), "close") || requestLine.at(2) == "HTTP/1.0";
    // _write() finds this header again and hangs up after the answer, so a script need not do it
    // for clients that want no reuse.
    if (wantsClose) response.headers.append(HttpHeader{"Connection", "close"});
    // The request is recorded and its answer queued before the signal, so a slot can look the
    // request up by the index it gets. The answer is written after directly connected slots have
    // returned, unless one of them runs the event loop.
    _requests.append(std::move(req));
    c->pending.append(std::move(response));
    emit requestReceived(int(_requests.size() - 1));
    _answerNext(c);
    return true;
}

FakeHttpServer::Response FakeHttpServer::_responseFor(const Request& req) {
    // Queued answers go first, in the order they were added and whichever connection asks. The
    // handler is used only while the queue is empty.
    if (!_queue.isEmpty()) return _queue.takeFirst();
    if (_handler) return _handler(req);
    return Response::noScript();
}

// Sends the answers owed until one has to wait or the connection is closing. With A delayed by 50
// ms and B behind it, B stays queued, and both go out when A's time is up.
void FakeHttpServer::_answerNext(Connection* c) {
    while (!c->waiting && !c->closing && !c->pending.isEmpty()) {
        Response r = c->pending.takeFirst();
        if (r.delayMs > 0) {
            c->waiting = true;
            // Tying the timer to the socket drops the call if the socket is destroyed first, so
            // the captured connection is not used after its deletion. The delay is set to zero and
            // the answer put back in front, so the second pass sends it at once and in its old
            // place.
            QTimer::singleShot(r.delayMs, c->socket, [this, c, r]() mutable {
                c->waiting = false;
                r.delayMs = 0;
                c->pending.prepend(std::move(r));
                _answerNext(c);
            });
            return;
        }
        _write(c, r);
    }
}

// Turns one scripted answer into bytes. The special kinds are tried in order: dropped, endless,
// trickled, cut short; a plain answer is sent whole and leaves the connection open unless its
// headers say close.
void FakeHttpServer::_write(Connection* c, const Response& r) {
    if (r.drop) {
        c->closing = true;
        c->pending.clear();
        // Closes at once without sending a status line, so the client sees a lost connection
        // instead of an HTTP error.
        c->socket->abort();
        return;
    }
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
    bool hasLength = false;
    bool closeAfter = false;
    for (const HttpHeader& h : r.headers) {
        // A length set by the script is sent as it stands, even if it differs from the body, and
        // no second one is added.
        hasLength = hasLength || sameName(h.name, "Content-Length");
        closeAfter = closeAfter || (sameName(h.name, "Connection") && sameName(h.value, "close"));
        out += h.name + ": " + h.value + "\r\n";
    }
    if (r.endless) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        c->socket->write(out);
        // Each tick sends the whole body as one chunk, "abc" as "3\r\nabc\r\n", and the closing
        // zero chunk is not sent on purpose, so the client keeps expecting more.
        _stream(c, r, [body = r.body](qint64) {
            return QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
        });
        return;
    }
    if (!hasLength) out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    out += "\r\n";
    if (r.trickleMs > 0) {
        c->socket->write(out);
        // The headers go out at once and the body follows byte by byte. With "hi" and 20 ms, h
        // leaves after about 20 ms and i after about 40; the third tick gets an empty piece and
        // ends the timer.
        _stream(c, r, [body = r.body](qint64 i) {
            return i < body.size() ? body.mid(i, 1) : QByteArray();
        });
        return;
    }
    if (r.closeAfterBytes >= 0) {
        out += r.body.left(r.closeAfterBytes);
        if (r.holdOpen)
            c->closing = true; // the rest never comes; the client hangs up
        else
            closeAfter = true;
    } else {
        out += r.body;
    }
    c->socket->write(out);
    if (closeAfter) {
        c->closing = true;
        c->pending.clear();
        c->socket->disconnectFromHost(); // after the written bytes are sent
    }
}

void FakeHttpServer::_stream(Connection* c, const Response& r,
                             std::function<QByteArray(qint64)> piece) {
    // The connection answers nothing else meanwhile; the timer goes with the
    // socket when the client hangs up.
    c->closing = true;
    c->pending.clear();
    auto* timer = new QTimer(c->socket);
    // An interval of 0 fires on every pass of the event loop, so an endless body without a set
    // pace runs as fast as the client takes it.
    timer->setInterval(r.trickleMs);
    connect(timer, &QTimer::timeout, c->socket,
            [socket = c->socket, timer, piece, i = qint64(0)]() mutable {
                if (socket->state() != QAbstractSocket::ConnectedState) {
                    timer->stop();
                    return;
                }
                // Endless bodies are only sent while the client keeps up.
                if (socket->bytesToWrite() > (1 << 20)) return;
                const QByteArray bytes = piece(i++);
                // An empty piece marks the end of the body. The socket stays open, and hanging up
                // is left to the client.
                if (bytes.isEmpty()) {
                    timer->stop();
                    return;
                }
                socket->write(bytes);
            });
    timer->start();
}

} // namespace velmora::test
