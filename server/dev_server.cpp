/*
 * Runs one server process over a data directory: a store, a realtime listener and a REST listener
 * that share it, two timers for housekeeping, and an optional demo company. start() takes the
 * steps in a fixed order, since each uses what the one before has set up: the store is opened
 * first, then the realtime port, then the REST port that forwards to it, then the addresses for
 * clients, which need both bound ports. Seeding, a first purge and the timers follow, and the two
 * address lines come last. A failed step ends start() with false and a message in its error
 * argument.
 */
#include "dev_server.h"

#include "common/hashing.h"
#include "common/json.h"
#include "http/http_server.h"
#include "http/rest_server.h"
#include "realtime/pusher_server.h"
#include "store/api_error.h"
#include "store/crypto.h"
#include "store/store.h"

#include <QMimeDatabase>
#include <QThread>
#include <QUrl>
#include <cstdio>

namespace velmora::server {

namespace {

// Requests are served in parallel: connections are shared among this many
// threads, each handling its connections' requests (a thread is held by a
// request for as long as its database work takes; sending and receiving
// bodies holds none). Completions, which may hash, go to a few more.
int httpThreads() {
    // idealThreadCount() can be as low as 1, so the floor applies up to two cores: 1 core gives 4
    // threads, 8 cores give 16.
    return std::max(4, 2 * QThread::idealThreadCount());
}
constexpr int kHttpWorkers = 2;

QString urlHost(const QString& host) {
    // The wildcard addresses mean "every interface" when listening and are no use in a link, so
    // the printed and default URLs name localhost instead.
    if (host == QLatin1String("0.0.0.0") || host == QLatin1String("::"))
        return QStringLiteral("localhost");
    // An IPv6 literal needs brackets in a URL, or its colons would run into the port: ::1 becomes
    // [::1].
    if (host.contains(u':')) return u'[' + host + u']';
    return host;
}

// QHostAddress parses numeric addresses only and looks up no names, so localhost is mapped by
// hand. Any other host name gives a null address, which start() turns into an error.
QHostAddress listenAddress(const QString& host) {
    if (host == QLatin1String("localhost")) return QHostAddress::LocalHost;
    return QHostAddress(host);
}

void out(const QString& line) {
    std::fputs((line + u'\n').toUtf8().constData(), stdout);
    // When stdout is a pipe or a file it is block-buffered. Without the flush, a program waiting
    // for the address lines might not see them while the server runs.
    std::fflush(stdout);
}

// Stores a file through the store's own upload steps, in their order: initiate, put the bytes,
// mark ready, finish with the SHA-256 of the content. Returns the id of the finished file.
qint64 addFile(Store& store, const User& owner, std::optional<qint64> folder, const QString& name,
               const QByteArray& bytes) {
    // Matching goes by the extension alone because the demo files hold filler, not real content of
    // their type.
    const QString mime =
        QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
    // The size passed before the two optionals is the whole length, so the content goes up as the
    // single chunk 0. It is raised to at least 1 for an empty file, which then has no chunk to
    // put.
    const UploadRow up = store.initiateUpload(
        owner, name, bytes.size(), mime, std::max<qint64>(1, bytes.size()), std::nullopt, folder);
    if (!bytes.isEmpty()) store.putChunk(owner, up.uuid, 0, bytes.constData(), bytes.size());
    store.readyToComplete(owner, up);
    return store.finishUpload(owner, up, Sha256::of(bytes)).id;
}

} // namespace

// Fills a store with three users who share one password, a group, folders, files and two grants.
// It does not check whether the demo is already there; _seedDemo() does that for the server, and
// other callers must see to it themselves.
void seedDemo(Store& store, const QString& password) {
    const QString company = QStringLiteral("Velmora Demo");
    const User ana = store.addUser(company, QStringLiteral("ana@velmora.test"),
                                   QStringLiteral("Ana García"), password);
    const User luis = store.addUser(company, QStringLiteral("luis@velmora.test"),
                                    QStringLiteral("Luis Martín"), password);
    const User marta = store.addUser(company, QStringLiteral("marta@velmora.test"),
                                     QStringLiteral("Marta Ruiz"), password);
    const qint64 design =
        store.addGroup(company, QStringLiteral("Diseño"), {ana.email, marta.email});

    const FolderRow projects = store.createFolder(ana, QStringLiteral("Proyectos"), std::nullopt);
    const FolderRow reports = store.createFolder(ana, QStringLiteral("Informes"), projects.id);
    store.createFolder(ana, QStringLiteral("Clientes"), std::nullopt);
    addFile(store, ana, std::nullopt, QStringLiteral("Bienvenida.txt"),
            QByteArrayLiteral("Bienvenida a Velmora Cloud.\n"));
    addFile(store, ana, projects.id, QStringLiteral("plan.md"),
            QByteArrayLiteral("# Plan\n\n- Revisar presupuesto\n- Preparar la reunión\n"));
    addFile(store, ana, reports.id, QStringLiteral("informe-2024.csv"),
            QByteArrayLiteral("mes,ventas\nenero,120\nfebrero,135\n"));
    // A few documents of the usual kinds, with sizes like real ones.
    const auto filler = [](const char* head, int size) {
        QByteArray b(head);
        // Pads the head with dots up to the exact size, so 48 * 1024 + 310 gives a file of 49462
        // bytes. A size below the head's length would cut the head.
        b.resize(size, '.');
        return b;
    };
    addFile(store, ana, std::nullopt, QStringLiteral("Presupuesto 2025.xlsx"),
            filler("PK presupuesto", 48 * 1024 + 310));
    addFile(store, ana, std::nullopt, QStringLiteral("Contrato marco.pdf"),
            filler("%PDF-1.7 contrato", 1258291));
    addFile(store, ana, std::nullopt, QStringLiteral("Foto del equipo.jpg"),
            filler("JFIF equipo", 2411725));
    addFile(store, ana, projects.id, QStringLiteral("Propuesta comercial.docx"),
            filler("PK propuesta", 185 * 1024));
    addFile(store, ana, projects.id, QStringLiteral("Maqueta portada.png"),
            filler("PNG portada", 734003));
    addFile(store, ana, projects.id, QStringLiteral("Recursos.zip"),
            filler("PK recursos", 5452595));
    const FolderRow docs = store.createFolder(luis, QStringLiteral("Documentos"), std::nullopt);
    addFile(store, luis, docs.id, QStringLiteral("notas.txt"),
            QByteArrayLiteral("Notas de Luis.\n"));
    store.createFolder(marta, QStringLiteral("Bocetos"), std::nullopt);

    // The same folder is shared in both ways the demo shows: with one user by id, to view and
    // download, and with a group, which may also upload and edit.
    store.grantAcl(ana, projects.id, QStringLiteral("user"), luis.id,
                   {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")});
    store.grantAcl(ana, projects.id, QStringLiteral("group"), design,
                   {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD"), QStringLiteral("UPLOAD"),
                    QStringLiteral("EDIT")});
}

DevServer::DevServer(ServerOptions options, QObject* parent)
    : QObject(parent)
    , _o(std::move(options)) {}

// Requests must stop before any member goes, as they work on the store and the realtime server.
// _http is null if start() was not called or failed early. _pusher is a child object, so QObject
// deletes it only after the members are destroyed.
DevServer::~DevServer() {
    if (_http) _http->stop();
}

quint16 DevServer::restPort() const {
    return _restPort;
}
// Gives 0 until start() has created the realtime server.
quint16 DevServer::realtimePort() const {
    return _pusher ? _pusher->port() : 0;
}

// The error pointer must be valid, since failures write through it. What was set up before a
// failure stays in place until the object is destroyed.
bool DevServer::start(QString* error) {
    try {
        _store = std::make_unique<Store>(_o.dataDir);
        _store->setLockTtlSeconds(std::max(1, _o.lockTtlSeconds));
        const QHostAddress address = listenAddress(_o.host);
        if (address.isNull()) {
            *error = QStringLiteral("not an address: %1").arg(_o.host);
            return false;
        }
        // The order matters: _listenRest() dereferences _pusher and reads its port, and
        // _announceAddresses() needs _rest and both ports. The short circuit keeps a later step
        // from running after a failed one.
        if (!_listenRealtime(address, error) || !_listenRest(address, error) ||
            !_announceAddresses(error))
            return false;
        if (!_o.seed.isEmpty()) {
            if (_o.seed != QLatin1String("demo")) {
                *error = QStringLiteral("unknown seed: %1 (only \"demo\")").arg(_o.seed);
                return false;
            }
            _seedDemo();
        }
        // The timer's first tick comes an hour after the start, so uploads that expired while the
        // server was down are purged here.
        _store->purgeExpiredUploads();
        _startTimers();

        const QString host = urlHost(_o.host);
        // Printed only once both ports listen and seeding is done, so whoever waits for these
        // lines can connect at once. The ports are those the listeners report, not the ones in the
        // options.
        out(QStringLiteral("rest %1://%2:%3")
                .arg(QLatin1String(_o.tls ? "https" : "http"), host)
                .arg(_restPort));
        out(QStringLiteral("realtime %1://%2:%3")
                .arg(QLatin1String(_o.tls ? "wss" : "ws"), host)
                .arg(_pusher->port()));
        return true;
    } catch (const ApiError& e) {
        *error = e.message();
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
    }
    return false;
}

bool DevServer::_listenRealtime(const QHostAddress& address, QString* error) {
    const AppCredentials app = AppCredentials::loadOrCreate(_o.dataDir);
    // Owned through the parent pointer, not by a smart pointer like the other parts.
    _pusher = new PusherServer(app, _o.activityTimeoutSeconds, _o.maxSubscriptions, this);
    _pusher->setHandshakeTimeout(std::chrono::seconds(std::max(1, _o.requestTimeoutSeconds)));
    if (_o.tls) _pusher->useTls(_o.tls->serverConfiguration());
    if (!_pusher->listen(address, _o.wsPort)) {
        *error = QStringLiteral("cannot listen on %1:%2 (realtime): %3")
                     .arg(_o.host)
                     .arg(_o.wsPort)
                     .arg(_pusher->errorString());
        return false;
    }
    return true;
}

bool DevServer::_listenRest(const QHostAddress& address, QString* error) {
    _rest = std::make_unique<RestServer>(*_store, *_pusher);
    // Limits, faults and TLS are all set before listen(), because requests may arrive on other
    // threads from then on.
    _rest->setSignInAttempts(_o.signInAttempts);
    _rest->setRateLimit(_o.rateLimit, std::chrono::seconds(_o.rateLimitWindowSeconds));
    if (_o.faultSeed)
        _rest->setFaults(
            std::make_unique<http::FaultInjector>(*_o.faultSeed, _o.faultRate, _o.faultStallMs));
    http::Limits limits;
    limits.timeout = std::chrono::seconds(std::max(1, _o.requestTimeoutSeconds));
    _http = std::make_unique<http::HttpServer>(*_rest, limits, httpThreads(), kHttpWorkers);
    if (_o.tls && !_http->useTls(*_o.tls, error)) return false;
    // The realtime socket is also served at /app/ of the REST port, as
    // behind a proxy that forwards one address to both.
    const QHostAddress realtimeAddress = address == QHostAddress::AnyIPv4 ||
                                                 address == QHostAddress::AnyIPv6 ||
                                                 address == QHostAddress::Any
                                             ? QHostAddress(QHostAddress::LocalHost)
                                             : address;
    // A wildcard is not an address to connect to, so forwarding then goes to loopback; a specific
    // address is used as it is. The realtime server must already be listening for its port to be
    // known.
    _http->passWebSocketsTo("/app/", realtimeAddress, _pusher->port());
    QString why;
    if (!_http->listen(address, _o.port, &why)) {
        *error =
            QStringLiteral("cannot listen on %1:%2 (REST): %3").arg(_o.host).arg(_o.port).arg(why);
        return false;
    }
    _restPort = _http->port();
    return true;
}

bool DevServer::_announceAddresses(QString* error) {
    const QString host = urlHost(_o.host);
    QString publicUrl = _o.publicUrl;
    // Strips every trailing slash, so that paths can be appended with one of their own. A value
    // made only of slashes ends up empty and gets the default below.
    while (publicUrl.endsWith(u'/'))
        publicUrl.chop(1);
    if (publicUrl.isEmpty())
        publicUrl = QStringLiteral("%1://%2:%3")
                        .arg(QLatin1String(_o.tls ? "https" : "http"), host)
                        .arg(_restPort);
    _store->setPublicUrl(publicUrl);
    if (!_o.publicRealtimeUrl.isEmpty()) {
        QString why;
        const auto given = RealtimeSettings::fromUrl(_o.publicRealtimeUrl, &why);
        if (!given) {
            *error = QStringLiteral("public realtime URL %1: %2").arg(_o.publicRealtimeUrl, why);
            return false;
        }
        _rest->setRealtimeSettings(*given);
        return true;
    }
    const QUrl pub(publicUrl);
    RealtimeSettings rt;
    // QUrl finds no host in a value without a scheme, such as "files.test", and the listening host
    // is used then. The port is always the realtime one, even if the public URL names another.
    rt.host = pub.host().isEmpty() ? host : pub.host();
    rt.port = _pusher->port();
    rt.scheme = QLatin1String(_o.tls ? "wss" : "ws");
    _rest->setRealtimeSettings(rt);
    return true;
}

void DevServer::_startTimers() {
    connect(&_lockTimer, &QTimer::timeout, this, &DevServer::_expireLocks);
    // Checks four times per lock lifetime, but at least once a second: a lifetime of 1 s gives 250
    // ms, 2 s gives 500 ms, and 4 s or more gives 1000 ms.
    _lockTimer.start(std::min(1000, std::max(1, _o.lockTtlSeconds) * 250));
    connect(&_uploadTimer, &QTimer::timeout, this, [this] {
        // Qt does not support exceptions leaving a slot, so a failure is logged here and the next
        // tick tries again.
        try {
            _store->purgeExpiredUploads();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora-devserver: purging uploads failed: %s\n", e.what());
        }
    });
    _uploadTimer.start(3600 * 1000);
}

void DevServer::_seedDemo() {
    // The flag is kept in the store, so a restart on the same data neither seeds again nor changes
    // the password, even if another one is given.
    if (_store->setting(QStringLiteral("seeded_demo"))) return;
    QString password = _o.demoPassword;
    const bool generated = password.isEmpty();
    if (generated) password = crypto::randomHex(8);
    seedDemo(*_store, password);
    // Set only after seeding has returned, so a run that threw is not recorded as done.
    _store->setSetting(QStringLiteral("seeded_demo"), Store::now());
    out(QStringLiteral("demo company \"Velmora Demo\" created; sign in as ana@velmora.test, "
                       "luis@velmora.test or marta@velmora.test"));
    if (generated)
        out(QStringLiteral("demo password (shown only now): %1").arg(password));
    else
        out(QStringLiteral(
            "demo password: the one given by --demo-password / VELMORA_DEMO_PASSWORD"));
}

// Runs on the lock timer. Each change the store returns becomes one event on the channel of its
// own file, named by the file's uuid, so that only that channel's subscribers are told.
void DevServer::_expireLocks() {
    try {
        for (const LockChange& c : _store->expireLocks()) {
            boost::json::object d;
            d["file_id"] = c.fileId;
            d["file_uuid"] = json::toJson(c.fileUuid);
            _pusher->broadcast(QStringLiteral("presence-file.") + c.fileUuid,
                               QStringLiteral("FileLockExpired"), json::dumpText(d));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-devserver: expiring locks failed: %s\n", e.what());
    }
}

} // namespace velmora::server
