#pragma once

#include "tls_identity.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

namespace velmora::server {

class Store;
class PusherServer;
class RestServer;
namespace http {
class HttpServer;
}

struct ServerOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 8000;
    quint16 wsPort = 8080;
    QString dataDir;
    QString publicUrl; // empty: http://HOST:PORT (https with TLS)
    // What the realtime settings handed to clients say, as ws[s]://HOST:PORT
    // (behind a proxy). Empty: the realtime port, on the public URL's host,
    // ws or wss as this server serves it.
    QString publicRealtimeUrl;
    // HTTPS on the REST port and WSS on the realtime port (none: HTTP, WS).
    std::optional<TlsIdentity> tls;
    int lockTtlSeconds = 120;
    int activityTimeoutSeconds = 30;
    int maxSubscriptions = 10000; // realtime channels one socket may hold at once
    QString seed;                 // "demo" or empty
    QString demoPassword;         // empty: a random one, printed once
    // Injected faults (--faults SEED:RATE): a seeded share of the sync
    // requests fails; a stalled one is held this long, then cut.
    std::optional<quint64> faultSeed;
    double faultRate = 0.0;
    int faultStallMs = 35000;
    // How long a connection may idle between requests or stall mid-request.
    int requestTimeoutSeconds = 30;
    // Failed sign-ins per minute for one e-mail from one address (0: no limit).
    int signInAttempts = 5;
    // Requests under /api per window for one token, or one client address
    // without a valid token (0: no limit). The window is a minute but in
    // tests.
    int rateLimit = 0;
    int rateLimitWindowSeconds = 60;
};

// The whole development server: store, REST API, realtime server and the
// timers that expire locks and abandoned uploads.
class DevServer : public QObject {
    Q_OBJECT
public:
    explicit DevServer(ServerOptions options, QObject* parent = nullptr);
    ~DevServer() override;

    // Opens the data, listens, seeds when asked, and prints the two address
    // lines. Returns false with a message on failure.
    bool start(QString* error);

    quint16 restPort() const;
    quint16 realtimePort() const;

private:
    bool _listenRealtime(const QHostAddress& address, QString* error);
    bool _listenRest(const QHostAddress& address, QString* error);
    // The addresses handed to clients: share links' base, realtime settings.
    bool _announceAddresses(QString* error);
    void _startTimers();
    void _expireLocks();
    void _seedDemo();

    ServerOptions _o;
    // Declared in the order they depend on each other: the HTTP server's
    // threads stop before what they use goes.
    std::unique_ptr<Store> _store;
    PusherServer* _pusher = nullptr;
    std::unique_ptr<RestServer> _rest;
    std::unique_ptr<http::HttpServer> _http;
    quint16 _restPort = 0;
    QTimer _lockTimer;
    QTimer _uploadTimer;
};

// Demo company seeding, shared with tests.
void seedDemo(Store& store, const QString& password);

} // namespace velmora::server
