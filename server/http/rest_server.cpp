#include "http/rest_server.h"

#include "common/hashing.h"
#include "common/json.h"
#include "http/file_stream.h"
#include "http/http_util.h"
#include "realtime/pusher_server.h"
#include "store/api_error.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QtConcurrent>
#include <cstdio>

namespace velmora::server {

namespace bj = boost::json;

namespace {
// The answer, or the injected fault that spoils it.
void reply(QTcpSocket* socket, const std::optional<http::Fault>& fault, int status,
           const bj::object& envelope) {
    if (!fault)
        http::writeReply(socket, status, "application/json", json::dump(envelope));
    else if (fault->kind == http::Fault::Kind::Drop)
        http::FaultInjector::dropMidBody(socket, *fault, status, "application/json",
                                         json::dump(envelope));
    else
        http::FaultInjector::answer500(socket);
}
} // namespace

struct RestServer::Ctx {
    const QHttpServerRequest& req;
    QTcpSocket* socket;
    QByteArray method;
    http::Fields query;
    bool replied = false;
    // A fault that spoils the answer once the request has been handled.
    std::optional<http::Fault> fault = std::nullopt;

    void send(int status, const bj::object& envelope) {
        reply(socket, fault, status, envelope);
        replied = true;
    }
    void data(const bj::value& d, int status = 200) {
        bj::object o;
        o["data"] = d;
        send(status, o);
    }
    void fail(int status, const QString& message) {
        bj::object o;
        o["message"] = json::toJson(message);
        send(status, o);
    }
};

namespace {

QByteArray methodName(QHttpServerRequest::Method m) {
    switch (m) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    default:
        return "OTHER";
    }
}

ApiError methodNotAllowed() {
    return ApiError(405, QStringLiteral("Método no permitido"));
}

// Decimal id of a path segment; anything else cannot name a resource.
qint64 idSegment(const QString& s) {
    bool ok = false;
    const qint64 v = s.toLongLong(&ok);
    if (!ok || v < 1 || s.startsWith(u'+') || s.startsWith(u'0')) throw ApiError::notFound();
    return v;
}

bj::object jsonBody(const QHttpServerRequest& req) {
    const QByteArray body = req.body();
    if (body.trimmed().isEmpty()) return {};
    bj::value v;
    try {
        v = json::parse(QByteArrayView(body));
    } catch (const std::exception&) {
        throw ApiError(400, QStringLiteral("El cuerpo de la petición no es JSON válido"));
    }
    if (!v.is_object())
        throw ApiError::invalid(QStringLiteral("El cuerpo debe ser un objeto JSON"));
    return std::move(v.get_object());
}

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

std::optional<QString> optStringField(const bj::object& o, const char* key) {
    const bj::value* v = json::find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string())
        throw ApiError::invalid(
            QStringLiteral("El campo «%1» debe ser texto").arg(QLatin1String(key)));
    return json::toQString(v->get_string());
}

std::optional<qint64> asInteger(const bj::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= quint64(std::numeric_limits<qint64>::max()))
        return qint64(v.get_uint64());
    if (v.is_double() && v.get_double() == double(qint64(v.get_double())))
        return qint64(v.get_double());
    return std::nullopt;
}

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
    if (it->value().is_null()) return std::optional<qint64>();
    const auto i = asInteger(it->value());
    if (!i || *i < 1)
        throw ApiError::invalid(
            QStringLiteral("El campo «%1» debe ser un id o null").arg(QLatin1String(key)));
    return std::optional<qint64>(*i);
}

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

RestServer::RestServer(Store& store, PusherServer& realtime, QObject* parent)
    : QAbstractHttpServer(parent)
    , _store(store)
    , _pusher(realtime) {}

bool RestServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    // Replies go out at once: without this, Nagle's algorithm holds a short reply
    // back until the client's delayed acknowledgement (tens of ms per request).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Ctx ctx{request, socket, methodName(request.method()),
            http::parseForm(request.url().query(QUrl::FullyEncoded).toLatin1())};
    if (_faults && _injectFault(ctx)) return true;
    try {
        _dispatch(ctx);
    } catch (const ApiError& e) {
        if (!ctx.replied) ctx.fail(e.status(), e.message());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-devserver: %s %s failed: %s\n", ctx.method.constData(),
                     qPrintable(request.url().path()), e.what());
        if (!ctx.replied) ctx.fail(500, QStringLiteral("Error interno del servidor"));
    }
    if (!ctx.replied) ctx.fail(500, QStringLiteral("Error interno del servidor"));
    return true;
}

bool RestServer::_injectFault(Ctx& ctx) {
    const QString path = ctx.req.url().path();
    const QStringList seg = path.split(u'/', Qt::SkipEmptyParts);
    if (seg.size() < 2 || seg[0] != QLatin1String("api") || seg[1] != QLatin1String("v1"))
        return false;
    const auto fault = _faults->draw(ctx.method, seg.mid(2), path);
    if (!fault) return false;
    // A read is cut in the middle of its real answer (a download halfway);
    // a change failing after the work spoils only its answer.
    if (fault->afterWork || (fault->kind == http::Fault::Kind::Drop && ctx.method == "GET")) {
        ctx.fault = fault;
        return false;
    }
    switch (fault->kind) {
    case http::Fault::Kind::Error500:
        http::FaultInjector::answer500(ctx.socket);
        break;
    case http::Fault::Kind::Drop: {
        bj::object o;
        o["message"] = "fallo inyectado";
        reply(ctx.socket, fault, 500, o);
        break;
    }
    case http::Fault::Kind::Stall:
        _faults->stall(ctx.socket);
        break;
    }
    return true;
}

void RestServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    Ctx ctx{request, socket, methodName(request.method()), {}};
    ctx.fail(404, QStringLiteral("Ruta no encontrada"));
}

void RestServer::_dispatch(Ctx& ctx) {
    const QString path = ctx.req.url().path();
    QStringList seg = path.split(u'/', Qt::SkipEmptyParts);
    if (seg.size() >= 2 && seg[0] == QLatin1String("api") && seg[1] == QLatin1String("v1")) {
        _api(ctx, seg.mid(2));
    } else if (seg == QStringList{QStringLiteral("api"), QStringLiteral("broadcasting"),
                                  QStringLiteral("auth")}) {
        if (ctx.method != "POST") throw methodNotAllowed();
        _broadcastAuth(ctx);
    } else if (!seg.isEmpty() && seg[0] == QLatin1String("s")) {
        _shared(ctx, seg.mid(1));
    } else if (seg.isEmpty()) {
        http::writeReply(ctx.socket, 200, "text/plain; charset=utf-8",
                         "velmora-devserver: REST API under /api/v1\n");
        ctx.replied = true;
    } else {
        throw ApiError(404, QStringLiteral("Ruta no encontrada"));
    }
}

User RestServer::_auth(Ctx& ctx) {
    const QByteArray header = ctx.req.value("Authorization");
    QString token;
    if (header.startsWith("Bearer ")) token = QString::fromLatin1(header.mid(7).trimmed());
    const auto user = _store.userByToken(token);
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
    if (!change) return;
    _pusher.broadcast(QStringLiteral("presence-file.") + change->fileUuid, QLatin1String(event),
                      json::dumpText(lockEventData(*change)));
}

void RestServer::_api(Ctx& ctx, const QStringList& seg) {
    const QByteArray& m = ctx.method;
    const auto is = [&](std::initializer_list<const char*> parts) {
        return http::segmentsMatch(seg, parts);
    };

    // ---- authentication ----
    if (is({"auth", "login"})) {
        if (m != "POST") throw methodNotAllowed();
        const bj::object body = jsonBody(ctx.req);
        const QString email = reqString(body, "email");
        const QString password = reqString(body, "password");
        const QString device = optStringField(body, "device_name").value_or(QString());
        const auto user = _store.authenticate(email, password);
        if (!user) throw ApiError::invalid(QStringLiteral("Correo o contraseña incorrectos"));
        bj::object out;
        out["token"] = json::toJson(_store.issueToken(user->id, device));
        out["user"] = Store::userJson(*user);
        out["realtime"] = _realtimeJson();
        ctx.data(out);
        return;
    }
    const User me = _auth(ctx);
    if (is({"auth", "me"})) {
        if (m != "GET") throw methodNotAllowed();
        bj::object out = Store::userJson(me);
        out["realtime"] = _realtimeJson();
        ctx.data(out);
        return;
    }
    if (is({"auth", "logout"})) {
        if (m != "POST") throw methodNotAllowed();
        _store.revokeToken(QString::fromLatin1(ctx.req.value("Authorization").mid(7).trimmed()));
        ctx.data(bj::object());
        return;
    }

    // ---- devices ----
    if (is({"sync", "devices"})) {
        if (m != "POST") throw methodNotAllowed();
        const bj::object body = jsonBody(ctx.req);
        const QString uuid = reqString(body, "device_uuid");
        const QString name = reqString(body, "name");
        if (uuid.isEmpty() || uuid.size() > 100)
            throw ApiError::invalid(QStringLiteral("device_uuid no es válido"));
        ctx.data(_store.registerDevice(me, uuid, name.left(255), optStringField(body, "platform"),
                                       optStringField(body, "version")));
        return;
    }

    // ---- folders ----
    if (is({"folders"})) {
        if (m == "GET") {
            const auto parent = http::field(ctx.query, QStringLiteral("parent_id"));
            std::optional<qint64> parentId;
            if (parent && !parent->isEmpty()) parentId = idSegment(*parent);
            ctx.data(_store.listFolder(me, parentId));
        } else if (m == "POST") {
            const bj::object body = jsonBody(ctx.req);
            const QString name = reqString(body, "name");
            const auto parent = nullableId(body, "parent_id");
            ctx.data(
                Store::folderJson(_store.createFolder(me, name, parent ? *parent : std::nullopt)),
                201);
        } else {
            throw methodNotAllowed();
        }
        return;
    }
    if (is({"folders", "tree"})) {
        if (m != "GET") throw methodNotAllowed();
        ctx.data(_store.folderTree(me));
        return;
    }
    if (is({"folders", "*"})) {
        const qint64 id = idSegment(seg[1]);
        if (m == "GET") {
            ctx.data(Store::folderJson(_store.requireFolder(me, id, perm::Any)));
        } else if (m == "PATCH" || m == "PUT") {
            const bj::object body = jsonBody(ctx.req);
            ctx.data(Store::folderJson(_store.updateFolder(me, id, optStringField(body, "name"),
                                                           nullableId(body, "parent_id"))));
        } else if (m == "DELETE") {
            _store.trashFolder(me, id);
            ctx.data(bj::object());
        } else {
            throw methodNotAllowed();
        }
        return;
    }
    if (is({"folders", "*", "acl"})) {
        const qint64 id = idSegment(seg[1]);
        if (m == "GET") {
            ctx.data(_store.aclEntries(me, id));
        } else if (m == "POST") {
            const bj::object body = jsonBody(ctx.req);
            const QString type = reqString(body, "subject_type");
            const qint64 subject = reqInt(body, "subject_id");
            const bj::value* perms = json::find(body, "permissions");
            if (!perms || !perms->is_array())
                throw ApiError::invalid(
                    QStringLiteral("El campo «permissions» debe ser una lista"));
            QStringList codes;
            for (const bj::value& p : perms->get_array()) {
                if (!p.is_string())
                    throw ApiError::invalid(QStringLiteral("Los permisos deben ser texto"));
                codes << json::toQString(p.get_string());
            }
            ctx.data(_store.grantAcl(me, id, type, subject, codes), 201);
        } else {
            throw methodNotAllowed();
        }
        return;
    }
    if (is({"acl", "*"})) {
        if (m != "DELETE") throw methodNotAllowed();
        _store.revokeAcl(me, idSegment(seg[1]));
        ctx.data(bj::object());
        return;
    }

    // ---- files ----
    if (is({"files"})) {
        if (m != "GET") throw methodNotAllowed();
        const QString q = http::field(ctx.query, QStringLiteral("q")).value_or(QString()).trimmed();
        ctx.data(_store.searchFiles(me, q, queryInt(ctx.query, "page", 1, 1, 1000000),
                                    queryInt(ctx.query, "per_page", 50, 1, 1000)));
        return;
    }
    if (is({"files", "upload", "initiate"})) {
        if (m != "POST") throw methodNotAllowed();
        const bj::object body = jsonBody(ctx.req);
        const QString name = reqString(body, "name");
        const qint64 size = reqInt(body, "size");
        const qint64 chunk = json::find(body, "chunk_size") ? reqInt(body, "chunk_size") : 10485760;
        const QString mime =
            optStringField(body, "mime_type").value_or(QStringLiteral("application/octet-stream"));
        const auto fileUuid = optStringField(body, "file_uuid");
        const auto folder = nullableId(body, "folder_id");
        const UploadRow up = _store.initiateUpload(me, name, size, mime.left(255), chunk, fileUuid,
                                                   folder ? *folder : std::nullopt);
        bj::object out;
        out["upload_uuid"] = json::toJson(up.uuid);
        out["chunk_size"] = up.chunkSize;
        out["total_chunks"] = up.chunkCount();
        out["expires_in"] = 24 * 3600;
        ctx.data(out, 201);
        return;
    }
    if (is({"files", "upload", "*", "chunk"})) {
        if (m != "POST") throw methodNotAllowed();
        const QByteArray body = ctx.req.body();
        const auto parts =
            http::parseMultipart(body, http::multipartBoundary(ctx.req.value("Content-Type")));
        if (!parts)
            throw ApiError::invalid(
                QStringLiteral("Se esperaba un formulario multipart con «index» y «chunk»"));
        std::optional<qint64> index;
        const http::Part* chunk = nullptr;
        for (const http::Part& p : *parts) {
            if (p.name == QLatin1String("index")) {
                bool ok = false;
                const qint64 i = body.mid(p.offset, p.length).trimmed().toLongLong(&ok);
                if (!ok)
                    throw ApiError::invalid(QStringLiteral("«index» debe ser un número entero"));
                index = i;
            } else if (p.name == QLatin1String("chunk")) {
                chunk = &p;
            }
        }
        if (!index) throw ApiError::invalid(QStringLiteral("Falta el campo «index»"));
        if (!chunk) throw ApiError::invalid(QStringLiteral("Falta el campo «chunk»"));
        _store.putChunk(me, seg[2], *index, body.constData() + chunk->offset, chunk->length);
        bj::object out;
        out["upload_uuid"] = json::toJson(seg[2]);
        out["index"] = *index;
        out["size"] = chunk->length;
        ctx.data(out);
        return;
    }
    if (is({"files", "upload", "*", "complete"})) {
        if (m != "POST") throw methodNotAllowed();
        _complete(ctx, me, seg[2]);
        return;
    }
    if (is({"files", "*"})) {
        const qint64 id = idSegment(seg[1]);
        if (m == "GET") {
            ctx.data(Store::fileJson(_store.requireFileById(me, id, perm::Any)));
        } else if (m == "PATCH" || m == "PUT") {
            const bj::object body = jsonBody(ctx.req);
            ctx.data(Store::fileJson(_store.updateFile(me, id, optStringField(body, "name"),
                                                       nullableId(body, "folder_id"))));
        } else if (m == "DELETE") {
            _store.trashFile(me, _store.requireFileById(me, id, perm::Any));
            ctx.data(bj::object());
        } else {
            throw methodNotAllowed();
        }
        return;
    }
    if (is({"files", "*", "versions"})) {
        if (m != "GET") throw methodNotAllowed();
        ctx.data(_store.fileVersions(me, idSegment(seg[1])));
        return;
    }
    if (is({"files", "*", "lock"})) {
        const FileRow f = _store.requireFileById(me, idSegment(seg[1]), perm::Any);
        if (m == "GET") {
            ctx.data(_store.lockStatus(me, f));
        } else if (m == "POST") {
            _announce(_store.acquireLock(me, f), "FileEditingStarted");
            ctx.data(_store.lockStatus(me, f));
        } else if (m == "DELETE") {
            _announce(_store.releaseLock(me, f), "FileEditingStopped");
            ctx.data(_store.lockStatus(me, f));
        } else {
            throw methodNotAllowed();
        }
        return;
    }
    if (is({"files", "*", "lock", "renew"})) {
        if (m != "POST") throw methodNotAllowed();
        const FileRow f = _store.requireFileById(me, idSegment(seg[1]), perm::Any);
        _store.renewLock(me, f);
        ctx.data(_store.lockStatus(me, f));
        return;
    }

    // ---- sync ----
    if (is({"sync", "changes"})) {
        if (m != "GET") throw methodNotAllowed();
        ctx.data(_store.changes(
            me, queryInt(ctx.query, "since", 0, 0, std::numeric_limits<qint64>::max()),
            queryInt(ctx.query, "limit", 500, 1, 1000)));
        return;
    }
    if (is({"sync", "files", "*"})) {
        const FileRow f = _store.requireFileByUuid(me, seg[2], perm::Any);
        if (m == "GET") {
            ctx.data(Store::fileJson(f));
        } else if (m == "DELETE") {
            _store.trashFile(me, f);
            ctx.data(bj::object());
        } else {
            throw methodNotAllowed();
        }
        return;
    }
    if (is({"sync", "download", "*"})) {
        if (m != "GET") throw methodNotAllowed();
        _download(ctx, _store.requireFileByUuid(me, seg[2], perm::Any));
        return;
    }

    // ---- people and links ----
    if (is({"company", "people"})) {
        if (m != "GET") throw methodNotAllowed();
        ctx.data(_store.people(me));
        return;
    }
    if (is({"share-links"})) {
        if (m == "GET") {
            ctx.data(_store.shareLinks(me, queryInt(ctx.query, "page", 1, 1, 1000000),
                                       queryInt(ctx.query, "per_page", 50, 1, 1000)));
        } else if (m == "POST") {
            const bj::object body = jsonBody(ctx.req);
            const QString type = reqString(body, "resource_type");
            const qint64 id = reqInt(body, "resource_id");
            const bj::value* allow = json::find(body, "allow_download");
            if (allow && !allow->is_bool())
                throw ApiError::invalid(QStringLiteral("«allow_download» debe ser true o false"));
            ctx.data(_store.createShareLink(me, type, id, allow ? allow->get_bool() : true), 201);
        } else {
            throw methodNotAllowed();
        }
        return;
    }
    if (is({"share-links", "*"})) {
        if (m != "DELETE") throw methodNotAllowed();
        _store.deleteShareLink(me, idSegment(seg[1]));
        ctx.data(bj::object());
        return;
    }
    throw ApiError(404, QStringLiteral("Ruta no encontrada"));
}

void RestServer::_download(Ctx& ctx, const FileRow& f, bool inline_) {
    const QString path = _store.contentPath(f);
    if (QFileInfo(path).size() != f.size)
        throw std::runtime_error("stored content missing for " + f.uuid.toStdString());
    const QByteArray type =
        f.mimeType.isEmpty() ? QByteArray("application/octet-stream") : f.mimeType.toUtf8();
    if (ctx.fault && ctx.fault->kind != http::Fault::Kind::Drop) {
        http::FaultInjector::answer500(ctx.socket);
        ctx.replied = true;
        return;
    }
    ctx.socket->write(http::head(
        200, {{"Content-Type", type},
              {"Content-Length", QByteArray::number(f.size)},
              {"Content-Disposition", inline_ ? QByteArray("inline") : http::attachment(f.name)},
              {"ETag", '"' + f.hash.toLatin1() + '"'},
              {"Cache-Control", "no-store"}}));
    ctx.replied = true;
    if (ctx.fault) {
        // Part of the content, then the connection is cut.
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            ctx.socket->write(file.read(qint64(double(f.size) * ctx.fault->cutAt)));
        http::FaultInjector::cutWhenFlushed(ctx.socket);
        return;
    }
    if (f.size > 0) http::FileStream::start(ctx.socket, path, f.size);
}

void RestServer::_complete(Ctx& ctx, const User& me, const QString& uploadUuid) {
    const UploadRow up = _store.requireUpload(me, uploadUuid);
    if (_completing.contains(up.uuid))
        throw ApiError::conflict(QStringLiteral("La subida ya se está completando"));
    const QString path = _store.readyToComplete(me, up);
    // Hashing a large upload takes a while: it runs on a worker thread so the
    // realtime side and other requests keep moving; the reply follows.
    _completing.insert(up.uuid);
    QPointer<QTcpSocket> socket(ctx.socket);
    auto* watcher = new QFutureWatcher<FileDigest>(this);
    const std::optional<http::Fault> fault = ctx.fault;
    connect(watcher, &QFutureWatcher<FileDigest>::finished, this,
            [this, watcher, socket, me, up, fault] {
                watcher->deleteLater();
                _completing.remove(up.uuid);
                int status = 200;
                bj::object envelope;
                try {
                    const FileDigest digest = watcher->result();
                    if (digest.size != up.size)
                        throw ApiError::invalid(QStringLiteral("El tamaño total no coincide"));
                    envelope["data"] = Store::fileJson(_store.finishUpload(me, up, digest.sha256));
                } catch (const ApiError& e) {
                    status = e.status();
                    envelope["message"] = json::toJson(e.message());
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "velmora-devserver: completing upload %s failed: %s\n",
                                 qPrintable(up.uuid), e.what());
                    status = 500;
                    envelope["message"] =
                        json::toJson(QStringLiteral("Error interno del servidor"));
                }
                if (socket) reply(socket, fault, status, envelope);
            });
    watcher->setFuture(QtConcurrent::run([path] { return hashFile(path); }));
    ctx.replied = true;
}

void RestServer::_broadcastAuth(Ctx& ctx) {
    const User me = _auth(ctx);
    const http::Fields form = http::parseForm(ctx.req.body());
    const QString socketId = http::field(form, QStringLiteral("socket_id")).value_or(QString());
    const QString channel = http::field(form, QStringLiteral("channel_name")).value_or(QString());
    static const QRegularExpression socketIdRe(QStringLiteral("^\\d+\\.\\d+$"));
    if (!socketIdRe.match(socketId).hasMatch())
        throw ApiError::invalid(QStringLiteral("socket_id no es válido"));
    const QString prefix = QStringLiteral("presence-file.");
    if (!channel.startsWith(prefix) || !_store.canSeeFile(me, channel.mid(prefix.size())))
        throw ApiError::forbidden(QStringLiteral("No puedes suscribirte a este canal"));
    bj::object info;
    info["id"] = me.id;
    info["name"] = json::toJson(me.name);
    bj::object channelData;
    channelData["user_id"] = me.id;
    channelData["user_info"] = std::move(info);
    const QString dataText = json::dumpText(channelData);
    bj::object out;
    out["auth"] = json::toJson(_pusher.sign(socketId, channel, dataText));
    out["channel_data"] = json::toJson(dataText);
    ctx.send(200, out);
}

void RestServer::_shared(Ctx& ctx, const QStringList& seg) {
    if (ctx.method != "GET") throw methodNotAllowed();
    if (seg.isEmpty() || seg.size() > 2) throw ApiError::notFound();
    const auto link = _store.sharedByToken(seg[0]);
    if (!link) throw ApiError::notFound();
    if (link->type == QLatin1String("file")) {
        if (seg.size() != 1) throw ApiError::notFound();
        const auto f = _store.fileRowById(link->resourceId);
        if (!f) throw ApiError::notFound();
        _download(ctx, *f, !link->allowDownload);
        return;
    }
    const auto folder = _store.folderRow(link->resourceId);
    if (!folder) throw ApiError::notFound();
    if (seg.size() == 2) {
        const auto f = _store.fileRowByUuid(seg[1]);
        if (!f || !f->folderId || !_store.folderInSubtree(*f->folderId, folder->id))
            throw ApiError::notFound();
        _download(ctx, *f);
        return;
    }
    QString html =
        QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>%1</title><h1>%1</h1><ul>")
            .arg(folder->name.toHtmlEscaped());
    for (const FolderRow& sub : _store.childFolders(folder->ownerId, folder->id))
        html += QStringLiteral("<li>%1/</li>").arg(sub.name.toHtmlEscaped());
    for (const FileRow& f : _store.childFiles(folder->ownerId, folder->id))
        html += QStringLiteral("<li><a href=\"/s/%1/%2\">%3</a> (%4 bytes)</li>")
                    .arg(seg[0], f.uuid, f.name.toHtmlEscaped(), QString::number(f.size));
    html += QStringLiteral("</ul>\n");
    http::writeReply(ctx.socket, 200, "text/html; charset=utf-8", html.toUtf8());
    ctx.replied = true;
}

} // namespace velmora::server
