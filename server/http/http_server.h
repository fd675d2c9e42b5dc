#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::server {
struct TlsIdentity;
}

namespace velmora::server::http {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// What every connection may send and how long it may take.
struct Limits {
    // The request line and the headers together (431 beyond).
    qint64 headBytes = 16 * 1024;
    // How long a connection may wait between requests, take to send a head,
    // or go without sending (or taking) a byte of a body.
    std::chrono::milliseconds timeout{30000};
};

// The head of a request: enough to decide where its body goes.
struct RequestHead {
    QByteArray method;
    QString path; // percent-decoded
    QByteArray query;
    QString peer; // the client's address
    Headers headers;

    QByteArray header(const char* name) const;
};

// Takes a body as it arrives, a piece at a time, on the connection's thread.
// It must not throw: a sink that cannot use the body keeps the reason for
// the handler and drops the rest.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void take(const char* data, qsizetype size) = 0;
    // The whole body arrived.
    virtual void end() = 0;
};

// A whole request. A small body is held in `body`; a large one was handed
// to `sink` as it arrived.
struct Request : RequestHead {
    QByteArray body;
    std::shared_ptr<BodySink> sink;
    // Handled on a worker thread (the plan asked for it), where it may wait.
    bool onWorker = false;
};

// An answer. The body is `body`, or the first `fileSize` bytes of `filePath`.
struct Reply {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    Headers headers;
    QString filePath;
    qint64 fileSize = 0;
    // A spoiled answer (injected faults): the head promises the whole body,
    // this share of it is sent and the connection is cut ...
    std::optional<double> cutAt;
    // ... or nothing is sent and the connection is cut after this long.
    std::optional<std::chrono::milliseconds> stall;

    static Reply json(int status, QByteArray body);
    static Reply text(int status, const QByteArray& contentType, QByteArray body);
};

// Where a request's body goes, decided from its head before any of it is
// read. A body larger than `limit` is refused with 413 unread.
struct BodyPlan {
    qint64 limit = 1024 * 1024;
    // Handed to this sink as it arrives instead of held in memory.
    std::shared_ptr<BodySink> sink;
    // Answered at once without reading the body (the connection closes).
    std::optional<Reply> answer;
    // Handled on a worker thread: work that may take long (hashing a file).
    // Other requests are handled on their connection's thread.
    bool offload = false;
    // Added to whatever answers the request: the answer above, the
    // handler's, or a refusal of its body.
    Headers replyHeaders;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual BodyPlan bodyPlan(const RequestHead& head) = 0;
    // Answers the request by calling `respond` once, at once or later from
    // any thread.
    virtual void handle(Request request, std::function<void(Reply)> respond) = 0;
};

// An HTTP/1.1 server on a pool of threads, each serving its share of the
// connections, and a few more for long work: heads and bodies within limits,
// bodies streamed, file contents sent without loading them, idle and slow
// connections closed. WebSocket upgrades under a path prefix can be passed
// through to another local port (the realtime server), as a reverse proxy
// in front of both would. Plain HTTP, or HTTPS: connections of either kind
// take the same steps.
class HttpServer {
public:
    // `threads` serve connections; `workers` take the long work.
    HttpServer(Handler& handler, Limits limits, int threads, int workers = 2);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves HTTPS from the next listen on: a connection starts with a TLS
    // handshake, within the time-out. The port WebSocket upgrades are passed
    // to is then spoken to in TLS too (the realtime server serves the same
    // identity). False with a message when the identity cannot be used.
    bool useTls(const TlsIdentity& identity, QString* error);
    // Listens and starts serving; false with a message on failure.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;
    // WebSocket upgrades whose path starts with `prefix` are piped to `port`.
    void passWebSocketsTo(const QByteArray& prefix, const QHostAddress& address, quint16 port);
    // Stops accepting and serving, and joins the threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _d;
};

} // namespace velmora::server::http
