/*
 * Answers the server's HTTP requests: the JSON API under /api/v1, the signing of presence
 * channels, and the pages and downloads behind share links. bodyPlan() works from a request's
 * head: it counts the request against the rate limit and settles how much body is taken and where
 * it goes. handle() then builds the answer in a Ctx, trying the route groups in turn; refusals
 * travel as exceptions that handle() turns into JSON messages. Sign-ins are checked and answered
 * from a separate thread pool. A chunk upload spans both steps: the sink made for its head is what
 * the route later asks for the result.
 */
#include "http/rest_server.h"

#include "common/hashing.h"
#include "common/json.h"
#include "http/http_util.h"
#include "realtime/pusher_server.h"
#include "store/api_error.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <boost/asio/post.hpp>
#include <cstdio>

namespace velmora::server {

namespace bj = boost::json;

namespace {
// The answer, or the injected fault that spoils it.
http::Reply reply(const std::optional<http::Fault>& fault, int status, const bj::object& envelope) {
    http::Reply r = http::Reply::json(status, json::dump(envelope));
    if (fault) http::FaultInjector::spoil(r, *fault);
    return r;
}

http::Reply failure(int status, const QString& message) {
    bj::object o;
    o["message"] = json::toJson(message);
    return reply(std::nullopt, status, o);
}

// What every request the rate limit counts is answered with.
http::Headers rateHeaders(const http::RateLimiter::Verdict& v) {
    return {{"X-RateLimit-Limit", QByteArray::number(v.limit)},
            {"X-RateLimit-Remaining", QByteArray::number(v.remaining)}};
}

// A request over the limit, answered from its head as the usual API
// throttle answers: its message, when to come back (in seconds, and as a
// Unix time), nothing done. A body it brought is not waited for.
http::BodyPlan tooManyAttempts(const http::RateLimiter::Verdict& v) {
    bj::object o;
    o["message"] = "Too Many Attempts.";
    http::Reply r = reply(std::nullopt, 429, o);
    const qint64 wait = v.resetIn.count();
    r.headers += rateHeaders(v);
    r.headers.append({"Retry-After", QByteArray::number(wait)});
    // Both headers give the same moment: with 30 seconds to wait, Retry-After is 30 and
    // X-RateLimit-Reset is the current Unix time plus 30.
    r.headers.append(
        {"X-RateLimit-Reset", QByteArray::number(QDateTime::currentSecsSinceEpoch() + wait)});
    http::BodyPlan plan;
    plan.answer = std::move(r);
    plan.limit = 0;
    return plan;
}
} // namespace

// The state of one request while handle() runs. It refers to the request and the callback that
// handle() holds, so work that goes on after handle() returns has to copy what it needs, as
// _login() does.
struct RestServer::Ctx {
    const http::Request& req;
    QByteArray method;
    http::Fields query;
    const std::function<void(http::Reply)>& respond;
    // The answer, once there is one.
    std::optional<http::Reply> answer = std::nullopt;
    // Answered later, by whoever took the request over.
    bool deferred = false;
    // A fault that spoils the answer once the request has been handled.
    std::optional<http::Fault> fault = std::nullopt;

    // Asked when a route has thrown, so that an answer already made, or a request already handed
    // over, does not get an error on top.
    bool replied() const { return answer || deferred; }
    const QString& path() const { return req.path; }
    const QByteArray& body() const { return req.body; }
    QByteArray header(const char* name) const { return req.header(name); }

    // Replaces an earlier answer together with its headers, so extra headers are appended after
    // this call, as _login() does for its 429. A fault put off by _injectFault() takes effect
    // here.
    void send(int status, const bj::object& envelope) { answer = reply(fault, status, envelope); }
    // The envelope takes the value over (a listing of thousands of records
    // is not copied).
    void data(bj::value d, int status = 200) {
        bj::object o;
        o["data"] = std::move(d);
        send(status, o);
    }
    void fail(int status, const QString& message) {
        bj::object o;
        o["message"] = json::toJson(message);
        send(status, o);
    }
    // Beside the message, what the sender needs to keep both versions.
    void fail(const StaleBase& e) {
        bj::object o;
        o["message"] = json::toJson(e.message());
        o["file_uuid"] = json::toJson(e.fileUuid());
        o["current_sha256"] = json::toJson(e.currentSha256());
        send(e.status(), o);
    }
};

namespace {

ApiError methodNotAllowed() {
    return ApiError(405, QStringLiteral("Método no permitido"));
}

ApiError routeNotFound() {
    return ApiError(404, QStringLiteral("Ruta no encontrada"));
}

QStringList pathSegments(const QString& path) {
    // Empty parts are dropped, so /api/v1/files/ and //api/v1/files both give the three segments
    // api, v1 and files.
    return path.split(u'/', Qt::SkipEmptyParts);
}

// Whether the path is under /api/v1 (its segments from the third on).
bool inApiV1(const QStringList& seg) {
    // The size is tested first because the two lookups after it need both segments to exist. A
    // bare /api/v1 qualifies too, with nothing left after its prefix.
    return seg.size() >= 2 && seg[0] == QLatin1String("api") && seg[1] == QLatin1String("v1");
}

// The token of an "Authorization: Bearer …" header; empty without one.
QString bearerToken(const QByteArray& authorization) {
    if (!authorization.startsWith("Bearer ")) return {};
    // The 7 characters cut off are "Bearer " with its space. The prefix is matched with its case,
    // so "bearer x" counts as no token.
    return QString::fromLatin1(authorization.mid(7).trimmed());
}

// Decimal id of a path segment; anything else cannot name a resource.
qint64 idSegment(const QString& s) {
    bool ok = false;
    const qint64 v = s.toLongLong(&ok);
    // A plus sign or a leading zero is refused although the number parses, which leaves one
    // spelling for an id: "12" gives 12, while "+12", "012", "0" and "-3" are answered as not
    // found.
    if (!ok || v < 1 || s.startsWith(u'+') || s.startsWith(u'0')) throw ApiError::notFound();
    return v;
}

// A JSON object body; an empty body is an empty object.
bj::object jsonBody(const QByteArray& body) {
    // Whitespace alone counts as empty, so a route that needs a field reports the missing field
    // and not broken JSON.
    if (body.trimmed().isEmpty()) return {};
    bj::value v;
    try {
        // Left alone, the parser's exception would reach handle() and become a 500; caught here it
        // is a 400, the sender's mistake. Valid JSON that is not an object gets a different
        // refusal below.
        v = json::parse(QByteArrayView(body));
    } catch (const std::exception&) {
        throw ApiError(400, QStringLiteral("El cuerpo de la petición no es JSON válido"));
    }
    if (!v.is_object())
        throw ApiError::invalid(QStringLiteral("El cuerpo debe ser un objeto JSON"));
    // The value is local to this function, so its object can be moved out instead of copied.
    return std::move(v.get_object());
}

// Required means present and a string: null is refused, but an empty string passes, so a caller
// that can't use one has to check for it, as _registerDevice() does.
QString reqString(const bj::object& o, const char* key) {
    const bj::value* v = json::find(o, key);
    if (!v)
        throw ApiError::invalid(
            QStringLiteral("El campo «%1» es obligatorio").arg(QLatin1String(key)));
    if (!v->is_string())
        throw ApiError::invalid(
            QStringLiteral("El campo «%1» debe ser texto").arg(QLatin1String(key)));
    return json::toQString(v->get_string());
}

// Absent and null mean the same here. A field for which null has a meaning of its own goes through
// nullableId() instead.
std::optional<QString> optStringField(const bj::object& o, const char* key) {
    const bj::value* v = json::find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string())
        throw ApiError::invalid(
            QStringLiteral("El campo «%1» debe ser texto").arg(QLatin1String(key)));
    return json::toQString(v->get_string());
}

// Absent: the fallback; anything but true or false (null too) is refused.
bool optBoolField(const bj::object& o, const char* key, bool fallback) {
    const bj::value* v = json::find(o, key);
    if (!v) return fallback;
    if (!v->is_bool())
        throw ApiError::invalid(
            QStringLiteral("«%1» debe ser true o false").arg(QLatin1String(key)));
    return v->get_bool();
}

// Accepts a whole number however the parser stored it: 5 and 5.0 both give 5. For 2.5 the cast
// gives 2, which no longer equals the original, so there is no result.
std::optional<qint64> asInteger(const bj::value& v) {
    if (v.is_int64()) return v.get_int64();
    // An unsigned value above the signed maximum has no qint64 equivalent; it drops through to the
    // empty result instead of wrapping to a negative number.
    if (v.is_uint64() && v.get_uint64() <= quint64(std::numeric_limits<qint64>::max()))
        return qint64(v.get_uint64());
    if (v.is_double() && v.get_double() == double(qint64(v.get_double())))
        return qint64(v.get_double());
    return std::nullopt;
}

// A missing field, a null, a string and a fraction are all refused with the same message.
qint64 reqInt(const bj::object& o, const char* key) {
    const bj::value* v = json::find(o, key);
    const auto i = v ? asInteger(*v) : std::nullopt;
    if (!i)
        throw ApiError::invalid(
            QStringLiteral("El campo «%1» debe ser un número entero").arg(QLatin1String(key)));
    return *i;
}

// Absent: none; null: the root (an empty optional inside); a number: that id.
std::optional<std::optional<qint64>> nullableId(const bj::object& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    // The outer optional is filled and the inner one empty. The routes that change a file or a
    // folder need this, because "move to the root" must stay distinct from "place not mentioned".
    if (it->value().is_null()) return std::optional<qint64>();
    const auto i = asInteger(it->value());
    if (!i || *i < 1)
        throw ApiError::invalid(
            QStringLiteral("El campo «%1» debe ser un id o null").arg(QLatin1String(key)));
    return std::optional<qint64>(*i);
}

// The folder where something new goes: absent or null is the root.
std::optional<qint64> placeId(const bj::object& o, const char* key) {
    // Something new has no earlier place to keep, so the two cases that nullableId() tells apart
    // fall together here.
    const auto id = nullableId(o, key);
    return id ? *id : std::nullopt;
}

// The two bounds act differently: a value below min is refused, one above max is lowered to it.
// With per_page limited to 1..1000, "5000" gives 1000, "0" is an error, and an empty or absent
// parameter gives the fallback.
qint64 queryInt(const http::Fields& q, const char* key, qint64 fallback, qint64 min, qint64 max) {
    const auto v = http::field(q, QLatin1String(key));
    if (!v || v->isEmpty()) return fallback;
    bool ok = false;
    const qint64 i = v->toLongLong(&ok);
    if (!ok || i < min)
        throw ApiError::invalid(
            QStringLiteral("El parámetro «%1» no es válido").arg(QLatin1String(key)));
    return std::min(i, max);
}

// ?parent_id= of a folder listing; absent or empty is the root.
std::optional<qint64> parentIdQuery(const http::Fields& q) {
    const auto parent = http::field(q, QStringLiteral("parent_id"));
    if (!parent || parent->isEmpty()) return std::nullopt;
    // A malformed id is answered as not found, the same as a malformed id in the path, and not as
    // an invalid parameter.
    return idSegment(*parent);
}

// The list itself is required, but it may be empty. Codes are passed on in the order given, with
// duplicates kept; they are checked here for being text, not for being known.
QStringList permissionCodes(const bj::object& body) {
    const bj::value* perms = json::find(body, "permissions");
    if (!perms || !perms->is_array())
        throw ApiError::invalid(QStringLiteral("El campo «permissions» debe ser una lista"));
    QStringList codes;
    for (const bj::value& p : perms->get_array()) {
        if (!p.is_string()) throw ApiError::invalid(QStringLiteral("Los permisos deben ser texto"));
        codes << json::toQString(p.get_string());
    }
    return codes;
}

// The request bodies below are read field by field in the order their
// members are listed (a braced list is evaluated left to right), so a body
// with several faults is refused for the first of them.

// Permissions on a folder for a user or a group.
struct Grant {
    QString subjectType;
    qint64 subjectId;
    QStringList permissions;
};
Grant grantOf(const bj::object& body) {
    return {reqString(body, "subject_type"), reqInt(body, "subject_id"), permissionCodes(body)};
}

// An upload as a client starts it.
struct NewUpload {
    QString name;
    qint64 size;
    qint64 chunkSize;
    QString mimeType;
    std::optional<QString> fileUuid; // a new version of that file
    std::optional<qint64> folderId;
    std::optional<QString> baseSha256; // the version it was made from
};
NewUpload newUploadOf(const bj::object& body) {
    constexpr qint64 defaultChunkSize = 10 * 1024 * 1024;
    // Without "chunk_size" the upload gets 10 * 1024 * 1024 = 10485760 bytes per chunk. A value of
    // the wrong type is refused by reqInt() and does not fall back to that default.
    return {reqString(body, "name"),
            reqInt(body, "size"),
            json::find(body, "chunk_size") ? reqInt(body, "chunk_size") : defaultChunkSize,
            optStringField(body, "mime_type").value_or(QStringLiteral("application/octet-stream")),
            optStringField(body, "file_uuid"),
            placeId(body, "folder_id"),
            optStringField(body, "base_sha256")};
}

// The chunk size and count come from the upload's row and not from the request, so the client
// splits the file by the values that were recorded. The expiry is 24 * 3600 = 86400 seconds.
bj::object startedUploadJson(const UploadRow& up) {
    bj::object out;
    out["upload_uuid"] = json::toJson(up.uuid);
    out["chunk_size"] = up.chunkSize;
    out["total_chunks"] = up.chunkCount();
    out["expires_in"] = 24 * 3600;
    return out;
}

ApiError malformedChunkForm() {
    return ApiError::invalid(
        QStringLiteral("Se esperaba un formulario multipart con «index» y «chunk»"));
}

// One chunk of an upload as its multipart form arrives: the "index" field,
// then the "chunk" field's bytes written straight to their place. A chunk
// that comes before its index waits in a file beside the upload. The first
// failure is kept for the answer and the rest of the body dropped.
class ChunkReceiver : public http::BodySink, private http::MultipartReader::Parts {
public:
    // The multipart reader is given this object to call back into, so the receiver has to stay
    // where it was built. _chunkPlan() constructs it in place behind a shared pointer.
    ChunkReceiver(Store& store, UploadRow up, const QByteArray& boundary)
        : _store(store)
        , _up(std::move(up))
        , _reader(boundary, *this) {}
    // Removes the waiting file however the request ended, including when the body broke off and
    // finish() was never reached.
    ~ChunkReceiver() override {
        if (_early.isOpen()) _early.remove();
    }

    // Takes the body piece by piece. Feeding the reader calls partBegins(), partData() and
    // partEnds() from within, so what they throw is caught by the same _guard() as a malformed
    // form.
    void take(const char* data, qsizetype size) override {
        _guard([&] {
            _reader.feed(data, size);
            if (_reader.failed()) throw malformedChunkForm();
        });
    }
    // A form that has not been read to its end is refused here; otherwise a body cut short could
    // pass for a complete chunk.
    void end() override {
        _guard([&] {
            if (!_reader.done()) throw malformedChunkForm();
        });
    }

    // The chunk stored: its index and size; raises what refused it.
    std::pair<qint64, qint64> finish() {
        // A failure met while receiving is raised here, inside the route, where handle() can turn
        // it into an answer. It goes first because a failure also leaves the fields below
        // incomplete, and those messages would hide the real cause.
        if (_failure) std::rethrow_exception(_failure);
        if (!_index) throw ApiError::invalid(QStringLiteral("Falta el campo «index»"));
        if (!_sawChunk) throw ApiError::invalid(QStringLiteral("Falta el campo «chunk»"));
        // No writer by now means that the chunk came before its index, so its bytes are still
        // waiting to be stored.
        if (!_writer) _writeEarlyBytes();
        _writer->finish();
        return {*_index, _writer->written()};
    }

private:
    // Runs one step of receiving and keeps the first exception instead of passing it to whoever
    // delivers the body. Later steps then return at once, so the rest of the body has no effect
    // and the original cause survives until finish().
    template <class F> void _guard(F&& f) {
        if (_failure) return;
        try {
            f();
        } catch (...) {
            _failure = std::current_exception();
            _writer.reset(); // the chunk counts as not received
        }
    }

    // The field's name is remembered because its data arrives without it. If the index is known
    // when the chunk begins, the writer is opened at once and the bytes go directly to the store.
    void partBegins(const http::Part& part) override {
        _field = part.name;
        if (_field == QLatin1String("chunk")) {
            _sawChunk = true;
            if (_index) _writer = std::make_unique<Store::ChunkWriter>(_store, _up, *_index);
        }
    }
    // A field may arrive in several pieces, so the index is gathered as text and parsed when its
    // part ends. Parts with any other name are ignored.
    void partData(const char* data, qsizetype size) override {
        if (_field == QLatin1String("index")) {
            _indexText.append(data, size);
            // An index longer than 32 bytes is refused while it arrives; without this cap a long
            // field would be gathered in memory up to the body limit.
            if (_indexText.size() > 32) throw indexError();
        } else if (_field == QLatin1String("chunk")) {
            if (_writer) return _writer->write(data, size);
            _keepEarly(data, size);
        }
    }
    void partEnds() override {
        if (_field == QLatin1String("index")) {
            bool ok = false;
            // Whitespace around the digits is tolerated. An empty field does not parse and is
            // refused like any other text that is no number.
            const qint64 i = _indexText.trimmed().toLongLong(&ok);
            if (!ok) throw indexError();
            _index = i;
        }
        _field.clear();
    }
    static ApiError indexError() {
        return ApiError::invalid(QStringLiteral("«index» debe ser un número entero"));
    }

    void _keepEarly(const char* data, qsizetype size) {
        // An empty name marks the first call. The file is created when the first early bytes come,
        // so a form that sends its index first creates none.
        if (_early.fileName().isEmpty()) {
            _early.setFileName(_store.incomingBodyPath());
            if (!_early.open(QIODevice::ReadWrite | QIODevice::Truncate))
                throw std::runtime_error("cannot keep a chunk: " +
                                         _early.errorString().toStdString());
        }
        // The position is the number of bytes kept so far. With a chunk size of 1000 and 900 bytes
        // kept, 100 more are accepted and 200 more are refused, so the waiting file can't outgrow
        // one chunk.
        if (_early.pos() + size > _up.chunkSize)
            throw ApiError::invalid(QStringLiteral("El fragmento es mayor que su tamaño"));
        if (_early.write(data, size) != size)
            throw std::runtime_error("cannot keep a chunk: " + _early.errorString().toStdString());
    }
    void _writeEarlyBytes() {
        // Needs the index, which finish() has checked before coming here.
        _writer = std::make_unique<Store::ChunkWriter>(_store, _up, *_index);
        // No open file means that the chunk field held no bytes; the writer is still created,
        // because finish() uses it next.
        if (!_early.isOpen()) return;
        // Writing left the position at the end of the file; without going back, the loop would
        // find nothing to read.
        _early.seek(0);
        // A block is 1 << 20 bytes, 1 MiB, so a large chunk is copied in steps and not held in
        // memory whole.
        std::vector<char> block(1 << 20);
        for (qint64 got; (got = _early.read(block.data(), qint64(block.size()))) > 0;)
            _writer->write(block.data(), got);
    }

    Store& _store;
    // The receiver's own copy of the row, taken when the head arrived, since it is used for as
    // long as the body keeps coming.
    UploadRow _up;
    http::MultipartReader _reader;
    QString _field;
    QByteArray _indexText;
    std::optional<qint64> _index;
    bool _sawChunk = false;
    std::unique_ptr<Store::ChunkWriter> _writer;
    QFile _early;
    // Set at most once: _guard() skips all further steps after it, and finish() raises it.
    std::exception_ptr _failure;
};

// A share link as its owner asks for it.
struct NewShareLink {
    QString resourceType;
    qint64 resourceId;
    bool allowDownload;
};
NewShareLink newShareLinkOf(const bj::object& body) {
    return {reqString(body, "resource_type"), reqInt(body, "resource_id"),
            optBoolField(body, "allow_download", true)};
}

// The data of a lock event. "user" is left out altogether, not set to null, when the change names
// nobody.
bj::object lockEventData(const LockChange& c) {
    bj::object d;
    d["file_id"] = c.fileId;
    d["file_uuid"] = json::toJson(c.fileUuid);
    if (c.user) {
        bj::object u;
        u["id"] = c.user->id;
        u["name"] = json::toJson(c.user->name);
        d["user"] = std::move(u);
    }
    return d;
}

} // namespace

// A signed-in request below /api/v1: who asks, and the path's segments.
struct RestServer::ApiRequest {
    // These three refer to objects owned by the calls that lead to the route, so an ApiRequest
    // must not be kept after _api() returns.
    Ctx& ctx;
    const User& me;
    const QStringList& seg;

    bool is(std::initializer_list<const char*> parts) const {
        return http::segmentsMatch(seg, parts);
    }
    bool method(const char* name) const { return ctx.method == name; }
    // Refuses any other method.
    void allowOnly(const char* name) const {
        // Called once the path has matched, which is why a known path with the wrong method gets a
        // 405 while an unknown path gets a 404.
        if (ctx.method != name) throw methodNotAllowed();
    }
    // The resource id in path segment i.
    qint64 id(qsizetype i) const { return idSegment(seg[i]); }
    const http::Fields& query() const { return ctx.query; }
    // The page of a listing, and its size.
    qint64 page() const { return queryInt(ctx.query, "page", 1, 1, 1000000); }
    qint64 perPage() const { return queryInt(ctx.query, "per_page", 50, 1, 1000); }
    // Parses the body anew at each call, so a route calls it once and reads its fields from the
    // result.
    bj::object body() const { return jsonBody(ctx.body()); }

    void data(bj::value d, int status = 200) const { ctx.data(std::move(d), status); }
    // Done, with nothing to tell.
    void done() const { ctx.data(bj::object()); }
};

std::optional<RealtimeSettings> RealtimeSettings::fromUrl(const QString& text, QString* error) {
    const QUrl url(text, QUrl::StrictMode);
    const auto refuse = [&](const char* why) {
        *error = QLatin1String(why);
        return std::nullopt;
    };
    // QUrl itself treats a port above 65535 as invalid, so the message mentions ports, and the
    // cast to quint16 further down loses nothing.
    if (!url.isValid()) return refuse("not a URL ws[s]://HOST:PORT (a port from 1 to 65535)");
    if (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))
        return refuse("the scheme is ws or wss");
    if (url.host().isEmpty()) return refuse("the host is missing");
    // QUrl gives -1 when the address names no port. No default is filled in for ws or wss, so the
    // port must be written out.
    if (url.port() == -1) return refuse("the port is missing");
    if (url.port() < 1) return refuse("the port is not from 1 to 65535");
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment() || !url.userInfo().isEmpty())
        return refuse("only ws[s]://HOST:PORT, without a path, a query or a user");
    RealtimeSettings s;
    s.scheme = url.scheme();
    s.host = url.host();
    s.port = quint16(url.port());
    return s;
}

RestServer::RestServer(Store& store, PusherServer& realtime)
    : _store(store)
    , _pusher(realtime)
    , _signIns(std::size_t(std::max(1, QThread::idealThreadCount() / 2))) {}

RestServer::~RestServer() {
    // Queued sign-ins are abandoned and running ones waited for. They use this object through the
    // captured pointer, so the pool has to be idle before any member is destroyed.
    _signIns.stop();
    _signIns.join();
}

void RestServer::setRateLimit(int requests, std::chrono::seconds window) {
    // Zero or a negative number turns the limit off, which _countRequest() recognises by the null
    // pointer. Setting a limit again starts with a fresh limiter, so earlier counts are forgotten.
    _rateLimit = requests > 0 ? std::make_unique<http::RateLimiter>(requests, window) : nullptr;
}

http::BodyPlan RestServer::bodyPlan(const http::RequestHead& head) {
    const QStringList seg = pathSegments(head.path);
    // Counting comes before routing, so a request over the limit costs no look at its route or its
    // upload.
    const auto counted = _countRequest(head, seg);
    if (counted && !counted->allowed) return tooManyAttempts(*counted);
    http::BodyPlan plan = _routePlan(head, seg);
    // The headers go into the plan because the answer itself does not exist yet. An empty verdict
    // means that the request was not counted, and then they are left out.
    if (counted) plan.replyHeaders += rateHeaders(*counted);
    return plan;
}

std::optional<http::RateLimiter::Verdict> RestServer::_countRequest(const http::RequestHead& head,
                                                                    const QStringList& seg) {
    // The limit covers everything under /api, the channel signing included. Share links and the
    // root page are not counted.
    if (!_rateLimit || seg.isEmpty() || seg[0] != QLatin1String("api")) return std::nullopt;
    const QString token = bearerToken(head.header("Authorization"));
    bool signedIn = false;
    try {
        // The token has to belong to a user before it gets a counter of its own. Otherwise a
        // client could start a new count by making up a new token for each request.
        signedIn = !token.isEmpty() && _store.userByToken(token).has_value();
    } catch (const std::exception& e) {
        // Counted by its address, as a request without a token.
        std::fprintf(stderr, "velmora-devserver: checking a token failed: %s\n", e.what());
    }
    // The prefixes keep the two kinds of key apart, so a token and an address with the same text
    // would still be counted separately.
    return _rateLimit->hit(signedIn ? QStringLiteral("token ") + token
                                    : QStringLiteral("address ") + head.peer);
}

http::BodyPlan RestServer::_routePlan(const http::RequestHead& head, const QStringList& seg) {
    // These are full path segments: for /api/v1/files/upload/ab12/chunk, seg[4] is "ab12". In the
    // API routes the first two are already cut off, and the same id is seg[2].
    if (head.method == "POST" && inApiV1(seg) &&
        http::segmentsMatch(seg.mid(2), {"files", "upload", "*", "chunk"}))
        return _chunkPlan(head, seg[4]);
    http::BodyPlan plan;
    plan.limit = kBodyLimit;
    // A completion that may hash what came out of order, or wait for chunks
    // still being written (perhaps on this very thread), is a worker's job.
    plan.offload = head.method == "POST" && inApiV1(seg) &&
                   http::segmentsMatch(seg.mid(2), {"files", "upload", "*", "complete"}) &&
                   !_store.quickToComplete(seg[4]);
    return plan;
}

http::BodyPlan RestServer::_chunkPlan(const http::RequestHead& head, const QString& uploadUuid) {
    http::BodyPlan plan;
    try {
        // Who is asking and whose upload it is are settled from the head, before any chunk byte is
        // accepted, so _putChunk() can rely on the sink belonging to the caller.
        const auto me = _store.userByToken(bearerToken(head.header("Authorization")));
        if (!me) throw ApiError(401, QStringLiteral("No autenticado"));
        const UploadRow up = _store.requireUpload(*me, uploadUuid);
        const QByteArray boundary = http::multipartBoundary(head.header("Content-Type"));
        if (boundary.isEmpty()) throw malformedChunkForm();
        // The body is the chunk plus its multipart wrapping, so the limit follows the size agreed
        // for this upload, with an allowance for boundaries and part headers.
        plan.limit = up.chunkSize + kMultipartOverhead;
        plan.sink = std::make_shared<ChunkReceiver>(_store, up, boundary);
    } catch (const ApiError& e) {
        plan.answer = failure(e.status(), e.message());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-devserver: receiving a chunk failed: %s\n", e.what());
        plan.answer = failure(500, QStringLiteral("Error interno del servidor"));
    }
    // A chunk answered without its upload is still read (and dropped) when
    // it could have been one, so that a client sending it reads the answer.
    if (plan.answer) plan.limit = Store::kMaxChunkSize + kMultipartOverhead;
    return plan;
}

void RestServer::handle(http::Request request, std::function<void(http::Reply)> respond) {
    Ctx ctx{request, request.method, http::parseForm(request.query), respond};
    // With an immediate fault the request ends here, before dispatch, so nothing in the store has
    // been changed.
    if (_faults && _injectFault(ctx)) return respond(std::move(*ctx.answer));
    try {
        _dispatch(ctx);
    } catch (const StaleBase& e) {
        // Caught ahead of ApiError so that this refusal is answered by the overload that adds the
        // file's uuid and current hash to the message.
        if (!ctx.replied()) ctx.fail(e);
    } catch (const ApiError& e) {
        if (!ctx.replied()) ctx.fail(e.status(), e.message());
    } catch (const std::exception& e) {
        // The details of an unexpected error go to the log, while the client gets a general
        // message.
        std::fprintf(stderr, "velmora-devserver: %s %s failed: %s\n", ctx.method.constData(),
                     qPrintable(request.path), e.what());
        if (!ctx.replied()) ctx.fail(500, QStringLiteral("Error interno del servidor"));
    }
    // The request now belongs to the sign-in pool, which calls its own copy of the callback.
    // Answering here too would reply twice.
    if (ctx.deferred) return;
    // A route that returned without setting an answer would otherwise leave the optional empty for
    // the line below to read.
    if (!ctx.answer) ctx.fail(500, QStringLiteral("Error interno del servidor"));
    respond(std::move(*ctx.answer));
}

bool RestServer::_injectFault(Ctx& ctx) {
    const QString path = ctx.path();
    const QStringList seg = pathSegments(path);
    if (!inApiV1(seg)) return false;
    // The draw sees the path without its /api/v1 prefix, as the routes do, and also the full path.
    const auto fault = _faults->draw(ctx.method, seg.mid(2), path);
    if (!fault) return false;
    // A read is cut in the middle of its real answer (a download halfway);
    // a change failing after the work spoils only its answer.
    if (fault->afterWork || (fault->kind == http::Fault::Kind::Drop && ctx.method == "GET")) {
        // The request goes on as normal and the fault waits in the context until send() or
        // _download() has an answer to spoil.
        ctx.fault = fault;
        return false;
    }
    bj::object o;
    o["message"] = "fallo inyectado";
    ctx.answer = reply(fault, 500, o);
    if (fault->kind == http::Fault::Kind::Stall) ctx.answer->stall = _faults->stallTime();
    return true;
}

void RestServer::_dispatch(Ctx& ctx) {
    const QStringList seg = pathSegments(ctx.path());
    if (inApiV1(seg)) {
        // The version prefix is removed here, so the route patterns and their segment numbers
        // start after it.
        _api(ctx, seg.mid(2));
    } else if (http::segmentsMatch(seg, {"api", "broadcasting", "auth"})) {
        if (ctx.method != "POST") throw methodNotAllowed();
        _broadcastAuth(ctx);
    } else if (!seg.isEmpty() && seg[0] == QLatin1String("s")) {
        _shared(ctx, seg.mid(1));
    } else if (seg.isEmpty()) {
        // The bare root answers any method with one line of text and needs no token.
        ctx.answer = http::Reply::text(200, "text/plain; charset=utf-8",
                                       "velmora-devserver: REST API under /api/v1\n");
    } else {
        throw routeNotFound();
    }
}

User RestServer::_auth(Ctx& ctx) {
    const auto user = _store.userByToken(bearerToken(ctx.header("Authorization")));
    if (!user) throw ApiError(401, QStringLiteral("No autenticado"));
    return *user;
}

bj::object RestServer::_realtimeJson() const {
    bj::object r;
    r["host"] = json::toJson(_realtime.host);
    r["port"] = qint64(_realtime.port);
    r["key"] = json::toJson(_pusher.app().key);
    r["scheme"] = json::toJson(_realtime.scheme);
    return r;
}

void RestServer::_announce(const std::optional<LockChange>& change, const char* event) {
    // Empty means that there is no change to tell, so callers can pass the store's result on
    // unchecked.
    if (!change) return;
    // The realtime server lives on the main thread.
    const QString channel = QStringLiteral("presence-file.") + change->fileUuid;
    const QString name = QLatin1String(event);
    const QString data = json::dumpText(lockEventData(*change));
    // The call is queued to the thread of the realtime server, so it runs after this function has
    // returned. That is why the lambda holds its own copies of the texts and nothing of the
    // request.
    QMetaObject::invokeMethod(
        &_pusher,
        [pusher = &_pusher, channel, name, data] { pusher->broadcast(channel, name, data); },
        Qt::QueuedConnection);
}

void RestServer::_api(Ctx& ctx, const QStringList& seg) {
    // Signing in is the one route open without a token.
    if (http::segmentsMatch(seg, {"auth", "login"})) return _login(ctx);
    const User me = _auth(ctx);
    const ApiRequest r{ctx, me, seg};
    // The groups are tried from left to right and the first to return true ends the search. A
    // group returns false only if none of its paths matched; a refusal inside a group is an
    // exception and skips the rest.
    const bool answered = _authRoutes(r) || _syncRoutes(r) || _folderRoutes(r) || _aclRoutes(r) ||
                          _fileRoutes(r) || _uploadRoutes(r) || _lockRoutes(r) ||
                          _shareLinkRoutes(r);
    if (!answered) throw routeNotFound();
}

void RestServer::_login(Ctx& ctx) {
    if (ctx.method != "POST") throw methodNotAllowed();
    const bj::object body = jsonBody(ctx.body());
    const QString email = reqString(body, "email");
    const QString password = reqString(body, "password");
    const QString device = optStringField(body, "device_name").value_or(QString());
    // Asked before the work is posted, so an attempt that still has to wait takes up no thread of
    // the pool and no password is checked for it.
    if (const auto wait = _throttle->wait(email, ctx.req.peer)) {
        bj::object o;
        o["message"] = json::toJson(
            QStringLiteral("Demasiados intentos de inicio de sesión. Vuelve a intentarlo en %1 "
                           "segundos.")
                .arg(wait->count()));
        ctx.send(429, o);
        ctx.answer->headers.append({"Retry-After", QByteArray::number(qint64(wait->count()))});
        return;
    }
    // Tells handle() to return without answering; from here on the reply comes from a pool thread.
    ctx.deferred = true;
    // Everything is captured by value, the callback included, because the context and the request
    // it refers to may be gone by the time the pool gets to this work.
    boost::asio::post(_signIns,
                      [this, email, password, device, peer = ctx.req.peer, respond = ctx.respond] {
                          _checkPassword(email, password, device, peer, respond);
                      });
}

void RestServer::_checkPassword(const QString& email, const QString& password,
                                const QString& device, const QString& peer,
                                const std::function<void(http::Reply)>& respond) {
    // This runs directly on a pool thread, outside the handlers in handle(). An exception that
    // left it would end the process, so the errors are turned into answers here.
    try {
        const auto user = _store.authenticate(email, password);
        if (!user) {
            // A rejected pair of address and password counts as a failed attempt; an error thrown
            // by the store is reported as neither failure nor success.
            _throttle->failed(email, peer);
            return respond(failure(422, QStringLiteral("Correo o contraseña incorrectos")));
        }
        _throttle->succeeded(email, peer);
        bj::object out;
        out["token"] = json::toJson(_store.issueToken(user->id, device));
        out["user"] = Store::userJson(*user);
        out["realtime"] = _realtimeJson();
        bj::object envelope;
        envelope["data"] = std::move(out);
        respond(reply(std::nullopt, 200, envelope));
    } catch (const ApiError& e) {
        respond(failure(e.status(), e.message()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-devserver: signing in failed: %s\n", e.what());
        respond(failure(500, QStringLiteral("Error interno del servidor")));
    }
}

bool RestServer::_authRoutes(const ApiRequest& r) {
    if (r.is({"auth", "me"})) {
        r.allowOnly("GET");
        bj::object out = Store::userJson(r.me);
        // Here the realtime settings are a member of the user object itself, whereas signing in
        // returns them beside "user".
        out["realtime"] = _realtimeJson();
        r.data(out);
    } else if (r.is({"auth", "logout"})) {
        r.allowOnly("POST");
        // Ends the token that this request was sent with, so the client can't use it for a next
        // one.
        _store.revokeToken(bearerToken(r.ctx.header("Authorization")));
        r.done();
    } else {
        return false;
    }
    return true;
}

bool RestServer::_syncRoutes(const ApiRequest& r) {
    if (r.is({"sync", "devices"})) {
        r.allowOnly("POST");
        _registerDevice(r);
    } else if (r.is({"sync", "changes"})) {
        r.allowOnly("GET");
        // Without parameters a client starts from 0 and gets up to 500 changes; a limit above 1000
        // is lowered to 1000.
        r.data(_store.changes(
            r.me, queryInt(r.query(), "since", 0, 0, std::numeric_limits<qint64>::max()),
            queryInt(r.query(), "limit", 500, 1, 1000)));
    } else if (r.is({"sync", "files", "*"})) {
        _syncedFile(r, _store.requireFileByUuid(r.me, r.seg[2], perm::Any));
    } else if (r.is({"sync", "download", "*"})) {
        r.allowOnly("GET");
        // Needs perm::Content, while the record of the same file on the route above is given out
        // with perm::Any.
        _download(r.ctx, _store.requireFileByUuid(r.me, r.seg[2], perm::Content));
    } else {
        return false;
    }
    return true;
}

void RestServer::_syncedFile(const ApiRequest& r, const FileRow& f) {
    if (r.method("GET")) {
        r.data(Store::fileJson(f));
    } else if (r.method("DELETE")) {
        _store.trashFile(r.me, f);
        r.done();
    } else {
        throw methodNotAllowed();
    }
}

void RestServer::_registerDevice(const ApiRequest& r) {
    const bj::object body = r.body();
    const QString uuid = reqString(body, "device_uuid");
    const QString name = reqString(body, "name");
    // An identifier is refused when it is empty or longer than 100 characters, since shortening it
    // could make two devices look like one. The name is merely cut to 255 characters.
    if (uuid.isEmpty() || uuid.size() > 100)
        throw ApiError::invalid(QStringLiteral("device_uuid no es válido"));
    r.data(_store.registerDevice(r.me, uuid, name.left(255), optStringField(body, "platform"),
                                 optStringField(body, "version")));
}

bool RestServer::_folderRoutes(const ApiRequest& r) {
    if (r.is({"folders"})) {
        if (r.method("GET")) {
            r.data(_store.listFolder(r.me, parentIdQuery(r.query())));
        } else if (r.method("POST")) {
            const bj::object body = r.body();
            const QString name = reqString(body, "name");
            // The name has been read before "parent_id", so a body with both wrong is refused for
            // the name.
            r.data(_store.folderJsonFor(
                       r.me, _store.createFolder(r.me, name, placeId(body, "parent_id"))),
                   201);
        } else {
            throw methodNotAllowed();
        }
    } else if (r.is({"folders", "tree"})) {
        r.allowOnly("GET");
        r.data(_store.folderTree(r.me));
    } else if (r.is({"folders", "*"})) {
        // "tree" also fits this pattern, so it has to be matched first; otherwise it would be read
        // as an id and answered as not found.
        _folder(r, r.id(1));
    } else {
        return false;
    }
    return true;
}

void RestServer::_folder(const ApiRequest& r, qint64 id) {
    if (r.method("GET")) {
        r.data(_store.folderJsonFor(r.me, _store.requireFolder(r.me, id, perm::Any)));
    } else if (r.method("PATCH") || r.method("PUT")) {
        const bj::object body = r.body();
        // PATCH and PUT are handled alike, as partial changes: an absent field arrives as an empty
        // optional. For "parent_id" the nested optional also carries an explicit null, the root.
        r.data(
            _store.folderJsonFor(r.me, _store.updateFolder(r.me, id, optStringField(body, "name"),
                                                           nullableId(body, "parent_id"))));
    } else if (r.method("DELETE")) {
        _store.trashFolder(r.me, id);
        r.done();
    } else {
        throw methodNotAllowed();
    }
}

bool RestServer::_aclRoutes(const ApiRequest& r) {
    if (r.is({"folders", "*", "acl"})) {
        // The id is read before the method is looked at, so a malformed id is a 404 even with a
        // method that is not allowed.
        const qint64 folder = r.id(1);
        if (r.method("GET")) {
            r.data(_store.aclEntries(r.me, folder));
        } else if (r.method("POST")) {
            const Grant g = grantOf(r.body());
            r.data(_store.grantAcl(r.me, folder, g.subjectType, g.subjectId, g.permissions), 201);
        } else {
            throw methodNotAllowed();
        }
    } else if (r.is({"acl", "*"})) {
        r.allowOnly("DELETE");
        _store.revokeAcl(r.me, r.id(1));
        r.done();
    } else if (r.is({"company", "people"})) {
        // The users and groups folders can be shared with.
        r.allowOnly("GET");
        r.data(_store.people(r.me));
    } else {
        return false;
    }
    return true;
}

bool RestServer::_fileRoutes(const ApiRequest& r) {
    if (r.is({"files"})) {
        r.allowOnly("GET");
        // A missing "q", an empty one and one of spaces all reach the search as the same empty
        // text.
        const QString q = http::field(r.query(), QStringLiteral("q")).value_or(QString()).trimmed();
        r.data(_store.searchFiles(r.me, q, r.page(), r.perPage()));
    } else if (r.is({"files", "*"})) {
        _file(r, r.id(1));
    } else if (r.is({"files", "*", "versions"})) {
        r.allowOnly("GET");
        r.data(_store.fileVersions(r.me, r.id(1)));
    } else {
        return false;
    }
    return true;
}

void RestServer::_file(const ApiRequest& r, qint64 id) {
    if (r.method("GET")) {
        r.data(Store::fileJson(_store.requireFileById(r.me, id, perm::Any)));
    } else if (r.method("PATCH") || r.method("PUT")) {
        const bj::object body = r.body();
        // As for folders, an absent "folder_id" is distinct from null, so a file can be renamed
        // without saying anything about its place.
        r.data(Store::fileJson(_store.updateFile(r.me, id, optStringField(body, "name"),
                                                 nullableId(body, "folder_id"))));
    } else if (r.method("DELETE")) {
        // The file is looked up first, so an id that the caller may not see is refused by the
        // lookup before anything is deleted.
        _store.trashFile(r.me, _store.requireFileById(r.me, id, perm::Any));
        r.done();
    } else {
        throw methodNotAllowed();
    }
}

bool RestServer::_uploadRoutes(const ApiRequest& r) {
    if (r.is({"files", "upload", "initiate"})) {
        r.allowOnly("POST");
        const NewUpload u = newUploadOf(r.body());
        // The MIME type is cut to 255 characters and not refused. The answer is built from the row
        // that the store returns.
        r.data(startedUploadJson(_store.initiateUpload(r.me, u.name, u.size, u.mimeType.left(255),
                                                       u.chunkSize, u.fileUuid, u.folderId,
                                                       u.baseSha256)),
               201);
    } else if (r.is({"files", "upload", "*", "chunk"})) {
        r.allowOnly("POST");
        _putChunk(r);
    } else if (r.is({"files", "upload", "*", "complete"})) {
        r.allowOnly("POST");
        _complete(r.ctx, r.me, r.seg[2]);
    } else {
        return false;
    }
    return true;
}

void RestServer::_putChunk(const ApiRequest& r) {
    const QString& uploadUuid = r.seg[2];
    // The body has already been written by the sink that _chunkPlan() attached, so the route gets
    // the receiver back instead of reading a body. A null here is an error of the server and ends
    // as a 500.
    auto* receiver = dynamic_cast<ChunkReceiver*>(r.ctx.req.sink.get());
    if (!receiver) throw std::logic_error("a chunk arrived without its receiver");
    // The upload is the caller's (checked when the body started).
    const auto [index, size] = receiver->finish();
    bj::object out;
    out["upload_uuid"] = json::toJson(uploadUuid);
    out["index"] = index;
    out["size"] = size;
    r.data(out);
}

bool RestServer::_lockRoutes(const ApiRequest& r) {
    if (r.is({"files", "*", "lock"})) {
        // Every answer is the lock's state after the request.
        const FileRow f = _store.requireFileById(r.me, r.id(1), perm::Any);
        if (r.method("POST"))
            _announce(_store.acquireLock(r.me, f), "FileEditingStarted");
        else if (r.method("DELETE"))
            _announce(_store.releaseLock(r.me, f), "FileEditingStopped");
        else if (!r.method("GET"))
            throw methodNotAllowed();
        r.data(_store.lockStatus(r.me, f));
    } else if (r.is({"files", "*", "lock", "renew"})) {
        r.allowOnly("POST");
        const FileRow f = _store.requireFileById(r.me, r.id(1), perm::Any);
        // Renewing is not announced; the caller just gets the current state back.
        _store.renewLock(r.me, f);
        r.data(_store.lockStatus(r.me, f));
    } else {
        return false;
    }
    return true;
}

bool RestServer::_shareLinkRoutes(const ApiRequest& r) {
    if (r.is({"share-links"})) {
        if (r.method("GET")) {
            r.data(_store.shareLinks(r.me, r.page(), r.perPage()));
        } else if (r.method("POST")) {
            const NewShareLink l = newShareLinkOf(r.body());
            // Downloading is allowed unless the body says false, the default set in
            // newShareLinkOf().
            r.data(_store.createShareLink(r.me, l.resourceType, l.resourceId, l.allowDownload),
                   201);
        } else {
            throw methodNotAllowed();
        }
    } else if (r.is({"share-links", "*"})) {
        r.allowOnly("DELETE");
        _store.deleteShareLink(r.me, r.id(1));
        r.done();
    } else {
        return false;
    }
    return true;
}

void RestServer::_download(Ctx& ctx, const FileRow& f) {
    const QString path = _store.contentPath(f);
    // Compared before anything is sent: content whose size differs from its record becomes a 500,
    // and not a download that can't deliver the length it announced.
    if (QFileInfo(path).size() != f.size)
        throw std::runtime_error("stored content missing for " + f.uuid.toStdString());
    http::Reply r;
    // An upload may have been started with an empty MIME type, since the default in newUploadOf()
    // replaces only an absent one; such a file is sent as plain bytes.
    r.contentType =
        f.mimeType.isEmpty() ? QByteArray("application/octet-stream") : f.mimeType.toUtf8();
    r.headers = {{"Content-Disposition", http::attachment(f.name)},
                 {"ETag", '"' + f.hash.toLatin1() + '"'},
                 {"Cache-Control", "no-store"}};
    r.filePath = path;
    r.fileSize = f.size;
    // A drop sends part of the content, then the connection is cut.
    if (ctx.fault) http::FaultInjector::spoil(r, *ctx.fault);
    ctx.answer = std::move(r);
}

void RestServer::_complete(Ctx& ctx, const User& me, const QString& uploadUuid) {
    const UploadRow up = _store.requireUpload(me, uploadUuid);
    // From here no chunk of this upload is written: what is hashed is what
    // is stored under that hash.
    // Only a worker waits: a chunk being written may be on this thread.
    const Store::Completion frozen(_store, up.uuid, ctx.req.onWorker);
    // The freeze lasts until the function returns and so covers the check, the hashing and the
    // final step. If it ended earlier, a chunk could be rewritten between being hashed and being
    // recorded.
    _store.readyToComplete(me, up);
    const FileDigest digest = _store.uploadDigest(up);
    // The announced size is compared with what was stored, so an upload that adds up to another
    // length does not become a file.
    if (digest.size != up.size)
        throw ApiError::invalid(QStringLiteral("El tamaño total no coincide"));
    ctx.data(Store::fileJson(_store.finishUpload(me, up, digest.sha256)));
}

void RestServer::_broadcastAuth(Ctx& ctx) {
    const User me = _auth(ctx);
    const http::Fields form = http::parseForm(ctx.body());
    const QString socketId = http::field(form, QStringLiteral("socket_id")).value_or(QString());
    const QString channel = http::field(form, QStringLiteral("channel_name")).value_or(QString());
    // Expects two groups of digits with a dot between them, such as 1234.5678. The pattern is
    // static, so it is compiled once for all requests.
    static const QRegularExpression socketIdRe(QStringLiteral("^\\d+\\.\\d+$"));
    if (!socketIdRe.match(socketId).hasMatch())
        throw ApiError::invalid(QStringLiteral("socket_id no es válido"));
    // Must stay the same as the prefix in _announce(), or clients would subscribe to channels that
    // get no events. What follows it is the file's uuid.
    const QString prefix = QStringLiteral("presence-file.");
    if (!channel.startsWith(prefix) || !_store.canSeeFile(me, channel.mid(prefix.size())))
        throw ApiError::forbidden(QStringLiteral("No puedes suscribirte a este canal"));
    bj::object info;
    info["id"] = me.id;
    info["name"] = json::toJson(me.name);
    bj::object channelData;
    channelData["user_id"] = me.id;
    channelData["user_info"] = std::move(info);
    // Turned into text once and used twice: the signature covers these exact characters, so the
    // client has to receive the same text and not a second serialisation.
    const QString dataText = json::dumpText(channelData);
    bj::object out;
    out["auth"] = json::toJson(_pusher.sign(socketId, channel, dataText));
    out["channel_data"] = json::toJson(dataText);
    // Sent without the usual "data" wrapper, because Pusher clients look for "auth" and
    // "channel_data" at the top level.
    ctx.send(200, out);
}

void RestServer::_shared(Ctx& ctx, const QStringList& seg) {
    if (ctx.method != "GET") throw methodNotAllowed();
    // What follows /s is the link's token, or the token and the uuid of a file inside a shared
    // folder.
    if (seg.isEmpty() || seg.size() > 2) throw ApiError::notFound();
    const auto link = _store.sharedByToken(seg[0]);
    if (!link) throw ApiError::notFound();
    if (link->type == QLatin1String("file")) {
        if (seg.size() != 1) throw ApiError::notFound();
        const auto f = _store.fileRowById(link->resourceId);
        if (!f) throw ApiError::notFound();
        // A link without download shows what it shares, never the content.
        if (!link->allowDownload) return _sharedFilePage(ctx, *f);
        _download(ctx, *f);
        return;
    }
    const auto folder = _store.folderRow(link->resourceId);
    if (!folder) throw ApiError::notFound();
    if (seg.size() == 2) {
        const auto f = _store.fileRowByUuid(seg[1]);
        // The uuid comes from the address, so the file must lie in the shared folder or somewhere
        // below it. A file at the root has no folder and can't qualify. Unknown files and files
        // elsewhere get the same 404.
        if (!f || !f->folderId || !_store.folderInSubtree(*f->folderId, folder->id))
            throw ApiError::notFound();
        if (!link->allowDownload)
            throw ApiError(403, QStringLiteral("Este enlace no permite descargar"));
        _download(ctx, *f);
        return;
    }
    // The folder's name fills both %1 places, title and heading. Names are escaped so that
    // characters such as < show as text.
    QString html =
        QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>%1</title><h1>%1</h1><ul>")
            .arg(folder->name.toHtmlEscaped());
    // Subfolders are listed by name without a link, so the page shows one level. A file deeper
    // down can still be fetched by its uuid through the branch above.
    for (const FolderRow& sub : _store.childFolders(folder->ownerId, folder->id))
        html += QStringLiteral("<li>%1/</li>").arg(sub.name.toHtmlEscaped());
    for (const FileRow& f : _store.childFiles(folder->ownerId, folder->id)) {
        const QString name = f.name.toHtmlEscaped();
        // The values go into one arg() call, which replaces them all at once; in chained calls a
        // file name containing "%4" would be taken for a placeholder.
        html += link->allowDownload
                    ? QStringLiteral("<li><a href=\"/s/%1/%2\">%3</a> (%4 bytes)</li>")
                          .arg(seg[0], f.uuid, name, QString::number(f.size))
                    : QStringLiteral("<li>%1 (%2 bytes)</li>").arg(name, QString::number(f.size));
    }
    html += QStringLiteral("</ul>\n");
    ctx.answer = http::Reply::text(200, "text/html; charset=utf-8", html.toUtf8());
}

void RestServer::_sharedFilePage(Ctx& ctx, const FileRow& f) {
    // One arg() call for both values here too, so a "%2" in the file's name stays as it is.
    const QString html = QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>%1</title>"
                                        "<h1>%1</h1><p>%2 bytes</p>\n")
                             .arg(f.name.toHtmlEscaped(), QString::number(f.size));
    ctx.answer = http::Reply::text(200, "text/html; charset=utf-8", html.toUtf8());
}

} // namespace velmora::server
