#include "http/http_server.h"

#include "http/http_util.h"
#include "tls_identity.h"

#include <QFile>
#include <QUrl>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdio>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace velmora::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// A connection is a TCP stream, or a TLS stream over one; every step of an
// exchange is written once for both. Time-outs and socket options are the
// TCP layer's.
using TlsStream = asio::ssl::stream<beast::tcp_stream>;
// The realtime port's side of a passed-through WebSocket, of the kind the
// client's connection is.
using TlsSocket = asio::ssl::stream<tcp::socket>;

beast::tcp_stream& tcpOf(beast::tcp_stream& s) {
    return s;
}
beast::tcp_stream& tcpOf(TlsStream& s) {
    return s.next_layer();
}
tcp::socket& socketOf(tcp::socket& s) {
    return s;
}
tcp::socket& socketOf(TlsSocket& s) {
    return s.next_layer();
}
template <class Stream> tcp::socket& socketOf(Stream& s) {
    return tcpOf(s).socket();
}

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// What a body is read and a file sent in.
constexpr std::size_t kBlock = 1 << 20;
// A refused body is drained this long (and this much) before the connection
// closes, so that the client reads the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 4 << 20;
// How long a TLS connection waits for the client's goodbye (close_notify)
// once it has said its own.
constexpr auto kGoodbyeTime = std::chrono::seconds(1);

// Clients that write a request's head and body in separate pieces with
// Nagle's algorithm on (Qt's HTTP client among them) would stall on a delayed
// acknowledgement for tens of milliseconds per request. The kernel leaves
// quick-ack mode on its own, so it is asked again after every read.
void quickAck([[maybe_unused]] tcp::socket& socket) {
#ifdef __linux__
    const int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

void closeSocket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

QString peerOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    return ec ? QString() : QString::fromStdString(remote.address().to_string());
}

// Whether a head could not be had because it is not HTTP (answered with
// 400) rather than because the connection broke or ended (closed).
bool notHttp(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream;
}

QByteArray bytes(beast::string_view s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}

RequestHead headOf(const bhttp::request_header<>& h, const QString& peer) {
    RequestHead head;
    head.method = bytes(h.method_string());
    const QByteArray target = bytes(h.target());
    const qsizetype q = target.indexOf('?');
    head.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
    if (q >= 0) head.query = target.mid(q + 1);
    head.peer = peer;
    for (const auto& f : h)
        head.headers.append({bytes(f.name_string()), bytes(f.value())});
    return head;
}

QByteArray replyHead(const Reply& r, qint64 length, bool keepAlive) {
    Headers headers;
    if (!r.contentType.isEmpty()) headers.append({QByteArray("Content-Type"), r.contentType});
    headers.append({QByteArray("Content-Length"), QByteArray::number(length)});
    headers += r.headers;
    headers.append({QByteArray("Connection"), QByteArray(keepAlive ? "keep-alive" : "close")});
    return head(r.status, headers);
}

Reply refusal(int status, const char* message) {
    return Reply::json(status, QByteArray(R"({"message":")") + message + "\"}");
}

// A body handed to a sink as it is parsed.
struct SinkBody {
    using value_type = std::shared_ptr<BodySink>;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& sink)
            : _sink(sink) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers> std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                _sink->take(static_cast<const char*>(b.data()), qsizetype(b.size()));
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) {
            _sink->end();
            ec = {};
        }

    private:
        value_type& _sink;
    };
};

} // namespace

QByteArray RequestHead::header(const char* name) const {
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

Reply Reply::json(int status, QByteArray body) {
    return text(status, "application/json", std::move(body));
}

Reply Reply::text(int status, const QByteArray& contentType, QByteArray body) {
    Reply r;
    r.status = status;
    r.contentType = contentType;
    r.body = std::move(body);
    r.headers.append({QByteArray("Cache-Control"), QByteArray("no-store")});
    return r;
}

// Connections are spread over a pool of event loops, one thread each, where
// their bytes move and their requests are handled; long work goes to a few
// worker threads and its answer comes back to the connection's loop. A
// connection's steps never overlap.
struct HttpServer::Impl {
    using Loop = asio::io_context;
    using Guard = asio::executor_work_guard<Loop::executor_type>;

    Handler& handler;
    Limits limits;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<Guard> guards;
    std::size_t nextLoop = 0;
    asio::thread_pool workers;
    tcp::acceptor acceptor;
    std::vector<std::thread> threads;
    QByteArray tunnelPrefix;
    std::optional<tcp::endpoint> tunnelTo;
    // With TLS: what connections are served with, and what the realtime
    // port is spoken to with.
    std::optional<asio::ssl::context> tlsServer;
    std::optional<asio::ssl::context> tlsToTunnel;

    Impl(Handler& h, Limits l, int loopCount, int workerCount)
        : handler(h)
        , limits(l)
        , loops(std::size_t(std::max(1, loopCount)))
        , workers(std::size_t(std::max(1, workerCount)))
        , acceptor((_make(loops), *loops.front())) {
        for (auto& loop : loops)
            guards.push_back(asio::make_work_guard(*loop));
    }
    static void _make(std::vector<std::unique_ptr<Loop>>& all) {
        for (auto& loop : all)
            loop = std::make_unique<Loop>(1);
    }

    awaitable<void> accept();
    // A connection from its first byte to its closing.
    awaitable<void> plainConnection(tcp::socket socket);
    awaitable<void> tlsConnection(tcp::socket socket);
    // Its requests, one after another, until it is to close.
    template <class Stream> awaitable<void> serve(Stream& stream, const QString& peer);
    // One request and its answer; false when the connection is to close.
    template <class Stream>
    awaitable<bool> exchange(Stream& stream, beast::flat_buffer& buffer, const QString& peer);
    template <class Stream, class Body>
    awaitable<std::optional<Reply>> readBody(Stream& stream, beast::flat_buffer& buffer,
                                             bhttp::request_parser<Body>& parser);
    template <class Stream>
    awaitable<bool> discardBody(Stream& stream, beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::empty_body>& head, qint64 limit);
    template <class Stream>
    awaitable<bool> readToSink(Stream& stream, beast::flat_buffer& buffer, BodySink& sink,
                               qint64 length);
    awaitable<Reply> answer(Request request, bool offload);
    template <class Stream>
    awaitable<bool> send(Stream& stream, const Reply& reply, bool keepAlive);
    template <class Stream> awaitable<bool> sendSpoiled(Stream& stream, const Reply& reply);
    template <class Stream> awaitable<void> refuse(Stream& stream, const Reply& reply, bool drain);
    template <class Stream>
    awaitable<void> tunnel(Stream& stream, beast::flat_buffer& buffer,
                           const bhttp::request_header<>& head);
    template <class Stream, class Upstream>
    awaitable<void> pipe(Stream& client, Upstream& upstream, beast::flat_buffer& buffer,
                         const bhttp::request_header<>& head);
};

HttpServer::HttpServer(Handler& handler, Limits limits, int threads, int workers)
    : _d(std::make_unique<Impl>(handler, limits, threads, workers)) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::useTls(const TlsIdentity& identity, QString* error) {
    namespace ssl = asio::ssl;
    try {
        ssl::context server(ssl::context::tls_server);
        server.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
        // The key has no passphrase (TlsIdentity checked): nothing is ever
        // asked for on the terminal.
        server.set_password_callback(
            [](std::size_t, ssl::context::password_purpose) { return std::string(); });
        server.use_certificate_chain(asio::buffer(identity.certificateChain.constData(),
                                                  std::size_t(identity.certificateChain.size())));
        server.use_private_key(
            asio::buffer(identity.privateKey.constData(), std::size_t(identity.privateKey.size())),
            ssl::context::pem);
        // The realtime port is this server's own on this machine, serving
        // the same identity under whatever name: it is not verified.
        ssl::context toTunnel(ssl::context::tls_client);
        toTunnel.set_verify_mode(ssl::verify_none);
        _d->tlsServer.emplace(std::move(server));
        _d->tlsToTunnel.emplace(std::move(toTunnel));
        return true;
    } catch (const boost::system::system_error& e) {
        *error = QStringLiteral("cannot use the TLS certificate and key: %1")
                     .arg(QString::fromStdString(e.what()));
        return false;
    }
}

bool HttpServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.toString().toStdString(), ec);
    const tcp::endpoint endpoint(ip, port);
    if (!ec) _d->acceptor.open(endpoint.protocol(), ec);
    if (!ec) _d->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) _d->acceptor.bind(endpoint, ec);
    if (!ec) _d->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = QString::fromStdString(ec.message());
        return false;
    }
    asio::co_spawn(*_d->loops.front(), _d->accept(), asio::detached);
    for (auto& loop : _d->loops)
        _d->threads.emplace_back([l = loop.get()] { l->run(); });
    return true;
}

quint16 HttpServer::port() const {
    boost::system::error_code ec;
    const auto endpoint = _d->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void HttpServer::passWebSocketsTo(const QByteArray& prefix, const QHostAddress& address,
                                  quint16 port) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.toString().toStdString(), ec);
    if (ec) return;
    _d->tunnelPrefix = prefix;
    _d->tunnelTo = tcp::endpoint(ip, port);
}

void HttpServer::stop() {
    for (auto& loop : _d->loops)
        loop->stop();
    for (std::thread& t : _d->threads)
        if (t.joinable()) t.join();
    _d->threads.clear();
    _d->workers.stop();
    _d->workers.join();
}

awaitable<void> HttpServer::Impl::accept() {
    for (;;) {
        Loop& loop = *loops[nextLoop++ % loops.size()];
        auto [ec, accepted] = co_await acceptor.async_accept(loop, kAsTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a moment rather than spin.
            asio::steady_timer pause(*loops.front(), std::chrono::milliseconds(100));
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        tcp::socket socket(std::move(accepted));
        socket.set_option(tcp::no_delay(true), ec);
        if (tlsServer)
            asio::co_spawn(loop, tlsConnection(std::move(socket)), asio::detached);
        else
            asio::co_spawn(loop, plainConnection(std::move(socket)), asio::detached);
    }
}

awaitable<void> HttpServer::Impl::plainConnection(tcp::socket socket) {
    const QString peer = peerOf(socket);
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream, peer);
    closeSocket(stream.socket());
}

awaitable<void> HttpServer::Impl::tlsConnection(tcp::socket socket) {
    const QString peer = peerOf(socket);
    TlsStream stream(beast::tcp_stream(std::move(socket)), *tlsServer);
    // A handshake gets the time a request gets. One that fails (a client
    // that does not trust the certificate, or speaks no TLS) or stalls ends
    // this connection only.
    tcpOf(stream).expires_after(limits.timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    if (!ec) {
        co_await serve(stream, peer);
        // Our goodbye (close_notify), and a moment for the client's.
        tcpOf(stream).expires_after(kGoodbyeTime);
        co_await stream.async_shutdown(kAsTuple);
    }
    closeSocket(stream.next_layer().socket());
}

template <class Stream>
awaitable<void> HttpServer::Impl::serve(Stream& stream, const QString& peer) {
    beast::flat_buffer buffer;
    // Room for full reads: a body passed straight on never grows the buffer,
    // and each read only fills the room there is.
    buffer.reserve(64 * 1024);
    try {
        for (;;) {
            const bool more = co_await exchange(stream, buffer, peer);
            if (!more) break;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-devserver: connection from %s failed: %s\n", qPrintable(peer),
                     e.what());
    }
}

template <class Stream>
awaitable<bool> HttpServer::Impl::exchange(Stream& stream, beast::flat_buffer& buffer,
                                           const QString& peer) {
    bhttp::request_parser<bhttp::empty_body> headParser;
    headParser.header_limit(std::uint32_t(limits.headBytes));
    // The body's limit depends on the route; it is set once the head is read.
    headParser.body_limit(boost::none);
    tcpOf(stream).expires_after(limits.timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, headParser, kAsTuple);
    if (ec == bhttp::error::header_limit) {
        const Reply tooLarge = refusal(431, "Cabeceras demasiado grandes");
        co_await refuse(stream, tooLarge, false);
        co_return false;
    }
    if (ec && notHttp(ec)) {
        const Reply bad = refusal(400, "Petición HTTP mal formada");
        co_await refuse(stream, bad, false);
        co_return false;
    }
    if (ec) co_return false;
    quickAck(socketOf(stream));
    const bhttp::request_header<>& h = headParser.get().base();
    if (tunnelTo && beast::websocket::is_upgrade(headParser.get()) &&
        bytes(h.target()).startsWith(tunnelPrefix)) {
        co_await tunnel(stream, buffer, h);
        co_return false;
    }

    Request request;
    static_cast<RequestHead&>(request) = headOf(h, peer);
    BodyPlan plan = handler.bodyPlan(request);
    if (plan.answer) plan.answer->headers += plan.replyHeaders;
    const bool hasBody = !headParser.is_done();
    const auto length = headParser.content_length();
    const bool tooLarge = length && qint64(*length) > plan.limit;
    if (plan.answer) {
        // Answered from the head alone. A body within the limit is read and
        // dropped so that the connection stays in step (and the client, still
        // sending, does not miss the answer); a larger one is not read.
        bool keepAlive = headParser.keep_alive();
        if (hasBody && !tooLarge)
            keepAlive = co_await discardBody(stream, buffer, headParser, plan.limit) && keepAlive;
        if (hasBody && (tooLarge || !keepAlive)) {
            co_await refuse(stream, *plan.answer, true);
            co_return false;
        }
        const bool sent = co_await send(stream, *plan.answer, keepAlive);
        co_return (sent && keepAlive);
    }
    if (tooLarge) {
        Reply tooLargeReply = refusal(413, "El cuerpo de la petición es demasiado grande");
        tooLargeReply.headers += plan.replyHeaders;
        co_await refuse(stream, tooLargeReply, true);
        co_return false;
    }
    if (hasBody && beast::iequals(h[bhttp::field::expect], "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        tcpOf(stream).expires_after(limits.timeout);
        auto [wec, wn] = co_await asio::async_write(
            stream, asio::buffer(kContinue, sizeof kContinue - 1), kAsTuple);
        if (wec) co_return false;
    }

    std::optional<Reply> failed;
    bool keepAlive = headParser.keep_alive();
    if (plan.sink && length) {
        // A body of known length goes to its sink in large reads, past the
        // parser (which reads a little at a time).
        const bool whole = co_await readToSink(stream, buffer, *plan.sink, qint64(*length));
        if (!whole) co_return false;
        request.sink = plan.sink;
    } else if (plan.sink) {
        bhttp::request_parser<SinkBody> parser(std::move(headParser));
        parser.body_limit(std::uint64_t(plan.limit));
        parser.get().body() = plan.sink;
        failed = co_await readBody(stream, buffer, parser);
        request.sink = plan.sink;
    } else {
        bhttp::request_parser<bhttp::string_body> parser(std::move(headParser));
        parser.body_limit(std::uint64_t(plan.limit));
        failed = co_await readBody(stream, buffer, parser);
        std::string& body = parser.get().body();
        request.body = QByteArray(body.data(), qsizetype(body.size()));
    }
    if (failed) {
        failed->headers += plan.replyHeaders;
        if (failed->status != 0) co_await refuse(stream, *failed, true);
        co_return false;
    }
    Reply reply = co_await answer(std::move(request), plan.offload);
    reply.headers += plan.replyHeaders;
    if (reply.cutAt || reply.stall) {
        co_await sendSpoiled(stream, reply);
        co_return false;
    }
    const bool sent = co_await send(stream, reply, keepAlive);
    co_return (sent && keepAlive);
}

// Reads the body a block at a time, each within the time-out; an answer to
// send (status 0: just close) when the body cannot be had.
template <class Stream, class Body>
awaitable<std::optional<Reply>> HttpServer::Impl::readBody(Stream& stream,
                                                           beast::flat_buffer& buffer,
                                                           bhttp::request_parser<Body>& parser) {
    while (!parser.is_done()) {
        tcpOf(stream).expires_after(limits.timeout);
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kAsTuple);
        if (ec == bhttp::error::body_limit)
            co_return refusal(413, "El cuerpo de la petición es demasiado grande");
        if (ec) {
            Reply gone;
            gone.status = 0;
            co_return gone;
        }
        quickAck(socketOf(stream));
    }
    co_return std::nullopt;
}

// Hands a body of `length` bytes to the sink: what the head's read brought
// along first, then the rest in large reads.
template <class Stream>
awaitable<bool> HttpServer::Impl::readToSink(Stream& stream, beast::flat_buffer& buffer,
                                             BodySink& sink, qint64 length) {
    qint64 left = length;
    const qint64 buffered = std::min<qint64>(left, qint64(buffer.size()));
    if (buffered > 0) {
        sink.take(static_cast<const char*>(buffer.data().data()), buffered);
        buffer.consume(std::size_t(buffered));
        left -= buffered;
    }
    const std::size_t blockSize = std::size_t(std::clamp<qint64>(left, 1, qint64(kBlock)));
    const auto block = std::make_unique_for_overwrite<char[]>(blockSize);
    while (left > 0) {
        tcpOf(stream).expires_after(limits.timeout);
        const auto room =
            asio::buffer(block.get(), std::size_t(std::min<qint64>(left, qint64(blockSize))));
        auto [ec, got] = co_await stream.async_read_some(room, kAsTuple);
        if (ec) co_return false;
        sink.take(block.get(), qint64(got));
        left -= qint64(got);
    }
    sink.end();
    co_return true;
}

// Reads a body to its end without keeping it; false when it cannot be had.
template <class Stream>
awaitable<bool> HttpServer::Impl::discardBody(Stream& stream, beast::flat_buffer& buffer,
                                              bhttp::request_parser<bhttp::empty_body>& head,
                                              qint64 limit) {
    bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
    parser.body_limit(std::uint64_t(limit));
    std::vector<char> sink(64 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        tcpOf(stream).expires_after(limits.timeout);
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kAsTuple);
        if (ec && ec != bhttp::error::need_buffer) co_return false;
    }
    co_return true;
}

awaitable<Reply> HttpServer::Impl::answer(Request request, bool offload) {
    // The handler may answer at once or later from another thread; the
    // answer comes back to this loop.
    auto executor = co_await asio::this_coro::executor;
    auto initiate = [this, &request, offload, executor](auto completion) {
        auto shared = std::make_shared<decltype(completion)>(std::move(completion));
        auto respond = [shared, executor](Reply r) {
            asio::post(executor, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        };
        if (!offload) return handler.handle(std::move(request), respond);
        request.onWorker = true;
        asio::post(workers, [this, r = std::move(request), respond]() mutable {
            handler.handle(std::move(r), respond);
        });
    };
    Reply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
        initiate, asio::use_awaitable);
    co_return reply;
}

template <class Stream>
awaitable<bool> HttpServer::Impl::send(Stream& stream, const Reply& reply, bool keepAlive) {
    const bool fromFile = !reply.filePath.isEmpty();
    const qint64 length = fromFile ? reply.fileSize : reply.body.size();
    const QByteArray headBytes = replyHead(reply, length, keepAlive);
    tcpOf(stream).expires_after(limits.timeout);
    auto [ec, n] = co_await asio::async_write(
        stream, asio::buffer(headBytes.data(), headBytes.size()), kAsTuple);
    if (ec) co_return false;
    if (!fromFile) {
        for (qint64 at = 0; at < length; at += qint64(kBlock)) {
            const auto piece = asio::buffer(reply.body.constData() + at,
                                            std::size_t(std::min<qint64>(kBlock, length - at)));
            tcpOf(stream).expires_after(limits.timeout);
            auto [bec, bn] = co_await asio::async_write(stream, piece, kAsTuple);
            if (bec) co_return false;
        }
        co_return true;
    }
    QFile file(reply.filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) co_return false;
    const std::size_t blockSize = std::size_t(std::clamp<qint64>(length, 1, qint64(kBlock)));
    const auto block = std::make_unique_for_overwrite<char[]>(blockSize);
    for (qint64 left = length; left > 0;) {
        const qint64 got = file.read(block.get(), std::min<qint64>(qint64(blockSize), left));
        if (got <= 0) co_return false; // the head promised more: the connection must go
        left -= got;
        tcpOf(stream).expires_after(limits.timeout);
        auto [bec, bn] = co_await asio::async_write(
            stream, asio::buffer(block.get(), std::size_t(got)), kAsTuple);
        if (bec) co_return false;
    }
    co_return true;
}

template <class Stream>
awaitable<bool> HttpServer::Impl::sendSpoiled(Stream& stream, const Reply& reply) {
    if (reply.stall) {
        asio::steady_timer hold(co_await asio::this_coro::executor, *reply.stall);
        co_await hold.async_wait(kAsTuple);
        co_return false;
    }
    const bool fromFile = !reply.filePath.isEmpty();
    const qint64 length = fromFile ? reply.fileSize : reply.body.size();
    QByteArray out = replyHead(reply, length, true);
    const qint64 part = qint64(double(length) * std::clamp(*reply.cutAt, 0.0, 1.0));
    if (fromFile) {
        QFile file(reply.filePath);
        if (file.open(QIODevice::ReadOnly)) out += file.read(std::min(part, length - 1));
    } else {
        out += reply.body.left(std::min(part, length - 1));
    }
    tcpOf(stream).expires_after(limits.timeout);
    co_await asio::async_write(stream, asio::buffer(out.data(), out.size()), kAsTuple);
    co_return false;
}

template <class Stream>
awaitable<void> HttpServer::Impl::refuse(Stream& stream, const Reply& reply, bool drain) {
    const QByteArray out = replyHead(reply, reply.body.size(), false) + reply.body;
    tcpOf(stream).expires_after(limits.timeout);
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(out.data(), out.size()), kAsTuple);
    if (ec || !drain) co_return;
    // The client may still be sending the body it was refused; what it sends
    // for a moment is read and dropped so that it gets to read the answer.
    // A plain connection's end is told at once. Under TLS it is told once
    // the client stops sending (or the moment is over): a TLS client that
    // sees the end while it still sends drops the answer along with the
    // connection. What is dropped is read below TLS, not deciphered.
    beast::tcp_stream& below = tcpOf(stream);
    if constexpr (!std::is_same_v<Stream, TlsStream>)
        below.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    below.expires_after(kDrainTime);
    while (drained < kDrainBytes) {
        auto [rec, got] = co_await below.async_read_some(asio::buffer(sink), kAsTuple);
        if (rec) break;
        drained += got;
    }
}

template <class Stream>
awaitable<void> HttpServer::Impl::tunnel(Stream& stream, beast::flat_buffer& buffer,
                                         const bhttp::request_header<>& head) {
    const Reply unavailable = refusal(502, "El servidor de tiempo real no responde");
    tcp::socket upstream(co_await asio::this_coro::executor);
    auto [cec] = co_await upstream.async_connect(*tunnelTo, kAsTuple);
    if (cec) {
        co_await refuse(stream, unavailable, false);
        co_return;
    }
    boost::system::error_code ec;
    upstream.set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        TlsSocket secured(std::move(upstream), *tlsToTunnel);
        auto [hec] = co_await secured.async_handshake(asio::ssl::stream_base::client, kAsTuple);
        if (hec) {
            co_await refuse(stream, unavailable, false);
            co_return;
        }
        co_await pipe(stream, secured, buffer, head);
        closeSocket(secured.next_layer());
    } else {
        co_await pipe(stream, upstream, buffer, head);
        closeSocket(upstream);
    }
}

// Hands the upgrade request on, then bytes both ways until either side
// closes; the realtime server keeps idle sockets in check with its own pings.
template <class Stream, class Upstream>
awaitable<void> HttpServer::Impl::pipe(Stream& client, Upstream& upstream,
                                       beast::flat_buffer& buffer,
                                       const bhttp::request_header<>& head) {
    std::ostringstream text;
    text << head;
    const std::string headText = text.str();
    auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(headText), kAsTuple);
    if (wec) co_return;
    if (buffer.size() > 0) {
        auto [bec, bn] = co_await asio::async_write(upstream, buffer.data(), kAsTuple);
        if (bec) co_return;
    }
    tcpOf(client).expires_never();
    auto pump = [](auto& from, auto& to) -> awaitable<void> {
        std::vector<char> block(64 * 1024);
        for (;;) {
            auto [rec, got] = co_await from.async_read_some(asio::buffer(block), kAsTuple);
            if (rec) break;
            auto [sec, sent] =
                co_await asio::async_write(to, asio::buffer(block.data(), got), kAsTuple);
            if (sec) break;
        }
        boost::system::error_code ignored;
        socketOf(to).shutdown(tcp::socket::shutdown_send, ignored);
    };
    auto up = pump(client, upstream);
    auto down = pump(upstream, client);
    co_await (std::move(up) || std::move(down));
}

} // namespace velmora::server::http
