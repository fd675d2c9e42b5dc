// The client on a company network: proxy settings and the environment's
// proxies, busy servers (429, 503 with Retry-After), and failures told in the
// user's words (connections, certificates, proxies).

#include "api/api_client.h"
#include "api/busy_server.h"
#include "api/network.h"
#include "common/app_log.h"
#include "common/errors.h"

#include "async_test.h"
#include "dev_server.h"
#include "fake_http_server.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslError>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimeZone>
#include <cerrno>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

using namespace velmora;
using namespace velmora::test;
using Response = FakeHttpServer::Response;

namespace {

NetworkSettings direct() {
    NetworkSettings n;
    n.proxy.kind = ProxySetting::Kind::None;
    return n;
}

NetworkSettings throughProxy(const QString& url) {
    NetworkSettings n;
    QString password;
    n.proxy = ProxySetting::parse(url, &password);
    n.proxyPassword = password;
    return n;
}

const QDateTime kNow = QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0), QTimeZone::utc());

} // namespace

class TstNetwork : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHttpServer> _server;

private slots:
    void init() {
        applyNetworkSettings(direct());
        _server = std::make_unique<FakeHttpServer>();
        QVERIFY(_server->isListening());
    }
    void cleanup() {
        _server.reset();
        applyNetworkSettings(direct());
    }

    // ---- The proxy setting --------------------------------------------------------

    void proxySetting_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored"); // the settings file's form; empty: refused
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("why"); // part of the refusal
        QTest::newRow("empty is the system's") << ""
                                               << "system"
                                               << ""
                                               << "";
        QTest::newRow("system") << " System "
                                << "system"
                                << ""
                                << "";
        QTest::newRow("none") << "none"
                              << "none"
                              << ""
                              << "";
        QTest::newRow("url") << "http://proxy.corp:3128"
                             << "http://proxy.corp:3128"
                             << ""
                             << "";
        QTest::newRow("credentials split off") << "http://ana:s%40cret@proxy.corp:3128"
                                               << "http://ana@proxy.corp:3128"
                                               << "s@cret"
                                               << "";
        QTest::newRow("no port") << "http://proxy.corp"
                                 << ""
                                 << ""
                                 << "falta el puerto";
        QTest::newRow("https proxy") << "https://proxy.corp:443"
                                     << ""
                                     << ""
                                     << "solo se admiten proxies http://";
        QTest::newRow("socks") << "socks5://proxy.corp:1080"
                               << ""
                               << ""
                               << "solo se admiten proxies http://";
        QTest::newRow("a path") << "http://proxy.corp:3128/x"
                                << ""
                                << ""
                                << "sobra la ruta";
        QTest::newRow("bare host") << "proxy.corp:3128"
                                   << ""
                                   << ""
                                   << "solo se admiten";
    }
    void proxySetting() {
        QFETCH(QString, text);
        QFETCH(QString, stored);
        QFETCH(QString, password);
        QFETCH(QString, why);
        QString gotPassword;
        try {
            const ProxySetting p = ProxySetting::parse(text, &gotPassword);
            QVERIFY2(!stored.isEmpty(), "accepted");
            QCOMPARE(p.text(), stored);
            QCOMPARE(gotPassword, password);
            QCOMPARE(ProxySetting::parse(p.text()), p); // what is stored reads back the same
        } catch (const Error& e) {
            QVERIFY2(stored.isEmpty(), qPrintable(e.text()));
            QVERIFY2(e.text().contains(why), qPrintable(e.text()));
            QVERIFY2(!e.text().contains(QLatin1String("cret")), "the password is never shown");
        }
    }

    void environmentProxies_data() {
        QTest::addColumn<QStringList>("env"); // NAME=VALUE
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("proxy"); // empty: direct
        const QStringList both{"HTTPS_PROXY=http://secure:3128", "HTTP_PROXY=http://plain:8080"};
        QTest::newRow("https") << both << "https://cloud.corp/api"
                               << "http://secure:3128";
        QTest::newRow("wss") << both << "wss://cloud.corp:443/app/k"
                             << "http://secure:3128";
        QTest::newRow("http") << both << "http://cloud.corp/api"
                              << "http://plain:8080";
        QTest::newRow("ws") << both << "ws://cloud.corp:8080/app/k"
                            << "http://plain:8080";
        QTest::newRow("lower case first")
            << QStringList{"https_proxy=http://lower:1", "HTTPS_PROXY=http://upper:2"}
            << "https://cloud.corp"
            << "http://lower:1";
        QTest::newRow("no scheme, no port")
            << QStringList{"HTTPS_PROXY=proxy.corp"} << "https://cloud.corp"
            << "http://proxy.corp:80";
        QTest::newRow("none set") << QStringList{} << "https://cloud.corp"
                                  << "";
        QTest::newRow("no_proxy domain")
            << (both + QStringList{"NO_PROXY=corp"}) << "https://cloud.corp"
            << "";
        QTest::newRow("no_proxy leading dot")
            << (both + QStringList{"NO_PROXY=.corp"}) << "https://a.b.corp"
            << "";
        QTest::newRow("no_proxy is not a suffix of a word")
            << (both + QStringList{"NO_PROXY=corp"}) << "https://notcorp"
            << "http://secure:3128";
        QTest::newRow("no_proxy list with spaces")
            << (both + QStringList{"no_proxy=localhost, 127.0.0.1"}) << "http://127.0.0.1:8000"
            << "";
        QTest::newRow("no_proxy star") << (both + QStringList{"NO_PROXY=*"}) << "https://cloud.corp"
                                       << "";
        QTest::newRow("no_proxy range")
            << (both + QStringList{"NO_PROXY=10.0.0.0/8"}) << "https://10.1.2.3"
            << "";
        QTest::newRow("no_proxy other port")
            << (both + QStringList{"NO_PROXY=cloud.corp:8443"}) << "https://cloud.corp"
            << "http://secure:3128";
        QTest::newRow("no_proxy same port")
            << (both + QStringList{"NO_PROXY=cloud.corp:443"}) << "https://cloud.corp"
            << "";
        QTest::newRow("loopback is not skipped on its own") << both << "http://127.0.0.1:8000"
                                                            << "http://plain:8080";
    }
    void environmentProxies() {
        QFETCH(QStringList, env);
        QFETCH(QString, url);
        QFETCH(QString, proxy);
        QProcessEnvironment e;
        for (const QString& pair : env)
            e.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        const std::optional<QUrl> got = proxyFromEnvironment(QUrl(url), e);
        QCOMPARE(got ? got->toString() : QString(), proxy);
    }

    // ---- Busy servers -------------------------------------------------------------

    void retryAfter_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("seconds"); // -1: none
        QTest::newRow("seconds") << QByteArray("30") << 30;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("http date") << QByteArray("Tue, 15 Dec 2026 10:00:42 GMT") << 42;
        QTest::newRow("rfc 850 date") << QByteArray("Tuesday, 15-Dec-26 10:01:00 GMT") << 60;
        QTest::newRow("asctime date") << QByteArray("Tue Dec 15 10:00:05 2026") << 5;
        QTest::newRow("a date past") << QByteArray("Tue, 15 Dec 2026 09:00:00 GMT") << 0;
        QTest::newRow("absent") << QByteArray() << -1;
        QTest::newRow("garbage") << QByteArray("soon") << -1;
        QTest::newRow("negative") << QByteArray("-5") << -1;
    }
    void retryAfter() {
        QFETCH(QByteArray, header);
        QFETCH(int, seconds);
        const auto got = parseRetryAfter(header, kNow);
        QCOMPARE(got ? int(got->count()) : -1, seconds);
    }

    void retryDelays_data() {
        QTest::addColumn<int>("rule");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("waitMs"); // -1: the answer stands
        const int never = int(RetryRule::Never), refused = int(RetryRule::WhenRefused),
                  idem = int(RetryRule::Idempotent);
        QTest::newRow("429 idempotent") << idem << 429 << QByteArray("2") << 0 << 2250;
        QTest::newRow("429 refused post") << refused << 429 << QByteArray("2") << 0 << 2250;
        QTest::newRow("429 sign-in") << never << 429 << QByteArray("2") << 0 << -1;
        QTest::newRow("503 idempotent") << idem << 503 << QByteArray("1") << 0 << 1250;
        QTest::newRow("503 post stands") << refused << 503 << QByteArray("1") << 0 << -1;
        QTest::newRow("500 stands") << idem << 500 << QByteArray("1") << 0 << -1;
        QTest::newRow("200 stands") << idem << 200 << QByteArray() << 0 << -1;
        QTest::newRow("at most a minute") << idem << 429 << QByteArray("3600") << 0 << 60000;
        QTest::newRow("zero is at once") << idem << 429 << QByteArray("0") << 0 << 0;
        QTest::newRow("no header, first") << idem << 503 << QByteArray() << 0 << 1000;
        QTest::newRow("no header, doubles") << idem << 503 << QByteArray() << 3 << 8000;
        QTest::newRow("bounded") << idem << 429 << QByteArray("1") << BusyServer::kMaxRetries << -1;
    }
    void retryDelays() {
        QFETCH(int, rule);
        QFETCH(int, status);
        QFETCH(QByteArray, header);
        QFETCH(int, retries);
        QFETCH(int, waitMs);
        const auto got = retryDelay(RetryRule(rule), status, header, retries, kNow);
        QCOMPARE(got ? int(got->count()) : -1, waitMs);
    }

    // A GET, a lock status and a transfer are asked again after the wait;
    // the sign-in is told at once; a POST is not sent again after a 503.
    void busyServerIsAskedAgain() {
        const auto busy = [](int status, QByteArray after) {
            return Response::json(status, boost::json::object{{"message", "Too Many Attempts."}})
                .header("Retry-After", std::move(after));
        };
        auto api = std::make_shared<ApiClient>(_server->url(), QStringLiteral("T"));

        _server->enqueue(busy(429, "1"));
        _server->enqueue(Response::data(boost::json::object{{"locked", false}}));
        QElapsedTimer t;
        t.start();
        AWAIT_OK(const LockStatus status, api->lockStatus(7));
        QVERIFY(!status.locked);
        QCOMPARE(_server->requests().size(), 2);
        QVERIFY2(t.elapsed() >= 1000, "waited for the Retry-After");

        _server->reset();
        _server->enqueue(busy(503, "0"));
        _server->enqueue(Response::data(boost::json::object{{"id", 5}}, 201));
        try {
            runTask(api->createFolder(QStringLiteral("x"), std::nullopt));
            QFAIL("a POST answered 503 succeeded");
        } catch (const ApiException& e) {
            QCOMPARE(e.status(), 503);
            QVERIFY(e.retryAfter());
        }
        QCOMPARE(_server->requests().size(), 1);

        _server->reset();
        _server->enqueue(busy(429, "60"));
        try {
            runTask(api->login(QStringLiteral("a@b.c"), QStringLiteral("p"), QStringLiteral("pc")));
            QFAIL("a throttled sign-in succeeded");
        } catch (const ApiException& e) {
            QCOMPARE(e.status(), 429);
            QCOMPARE(e.retryAfter(), std::optional(std::chrono::seconds(60)));
        }
        QCOMPARE(_server->requests().size(), 1);

        // A server that stays busy: asked a bounded number of times.
        _server->reset();
        _server->setHandler([&](const FakeHttpServer::Request&) { return busy(429, "0"); });
        AWAIT_THROWS(ApiException, "Too Many Attempts.", api->me());
        QCOMPARE(_server->requests().size(), 1 + BusyServer::kMaxRetries);
    }

    void busyServerTransfers() {
        const auto busy = [](int status) {
            return Response::json(status, boost::json::object{{"message", "busy"}})
                .header("Retry-After", "0");
        };
        auto api = std::make_shared<ApiClient>(_server->url(), QStringLiteral("T"));
        _server->enqueue(busy(503));
        _server->enqueue(Response::raw(200, "contenido"));
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        AWAIT_OK(const DownloadResult got, api->downloadTo(QStringLiteral("u-1"), &out));
        QCOMPARE(out.data(), QByteArray("contenido")); // the refusal's body was not written
        QCOMPARE(got.size, 9);

        _server->reset();
        _server->enqueue(busy(429));
        _server->enqueue(Response::data(boost::json::object{{"received", 0}}));
        AWAIT_DONE(api->uploadChunk(QStringLiteral("up-1"), 0, QByteArray("abc")));
        QCOMPARE(_server->requests().size(), 2);
        QCOMPARE(_server->request(1).multipart().at(1).body, QByteArray("abc"));
    }

    // ---- Failures in the user's words ------------------------------------------------

    // Each channel's own failure (Qt's reply, libcurl's code, the WebSocket's
    // socket error) → the sentence the user reads. None of them is the
    // library's English.
    void connectionFailuresInWords_data() {
        QTest::addColumn<QString>("channel"); // "qt", "curl", "socket"
        QTest::addColumn<int>("code");
        QTest::addColumn<long>("osErrno"); // curl only
        QTest::addColumn<QString>("text");
        const QString refused = QStringLiteral(
            "El servidor cloud.acme.test:8443 rechazó la conexión: ¿está en marcha y es correcto "
            "el puerto?");
        const QString notFound = QStringLiteral(
            "No se encontró el servidor «cloud.acme.test»: revisa la dirección y la conexión a la "
            "red");
        const QString unreachable = QStringLiteral(
            "No se puede llegar al servidor cloud.acme.test:8443: revisa la conexión a la red");
        const QString lost = QStringLiteral("Se perdió la conexión con el servidor "
                                            "cloud.acme.test:8443 antes de terminar la respuesta");
        const QString timedOut =
            QStringLiteral("Sin respuesta del servidor cloud.acme.test:8443 (tiempo de espera "
                           "agotado)");
        const QString notSecure = QStringLiteral(
            "No se pudo establecer una conexión segura con cloud.acme.test:8443: ¿el servidor usa "
            "http:// en lugar de https://?");
        const QString scheme = QStringLiteral("La dirección debe empezar por http:// o https://");
        const QString redirected = QStringLiteral(
            "El servidor cloud.acme.test:8443 redirige la petición a otro sitio de forma no "
            "admitida (demasiadas veces, o de https:// a http://)");
        const QString protocol =
            QStringLiteral("El servidor cloud.acme.test:8443 respondió algo que no es HTTP válido");
        const QString other =
            QStringLiteral("Falló la comunicación con el servidor cloud.acme.test:8443");
        using R = QNetworkReply;
        const auto qt = [](const char* name, R::NetworkError e, const QString& text) {
            QTest::newRow(name) << "qt" << int(e) << 0L << text;
        };
        qt("qt refused", R::ConnectionRefusedError, refused);
        qt("qt host not found", R::HostNotFoundError, notFound);
        qt("qt closed", R::RemoteHostClosedError, lost);
        qt("qt time-out", R::TimeoutError, timedOut);
        qt("qt handshake", R::SslHandshakeFailedError, notSecure);
        qt("qt no network", R::TemporaryNetworkFailureError, unreachable);
        qt("qt unknown protocol", R::ProtocolUnknownError, scheme);
        qt("qt redirects", R::TooManyRedirectsError, redirected);
        qt("qt insecure redirect", R::InsecureRedirectError, redirected);
        qt("qt protocol failure", R::ProtocolFailure, protocol);
        qt("qt unknown", R::UnknownNetworkError, other);
        const auto curl = [](const char* name, CURLcode c, long os, const QString& text) {
            QTest::newRow(name) << "curl" << int(c) << os << text;
        };
        curl("curl refused", CURLE_COULDNT_CONNECT, ECONNREFUSED, refused);
        curl("curl no route", CURLE_COULDNT_CONNECT, EHOSTUNREACH, unreachable);
        curl("curl network down", CURLE_COULDNT_CONNECT, ENETUNREACH, unreachable);
        curl("curl host not found", CURLE_COULDNT_RESOLVE_HOST, 0, notFound);
        curl("curl nothing", CURLE_GOT_NOTHING, 0, lost);
        curl("curl receive", CURLE_RECV_ERROR, ECONNRESET, lost);
        curl("curl partial", CURLE_PARTIAL_FILE, 0, lost);
        curl("curl time-out", CURLE_OPERATION_TIMEDOUT, 0, timedOut);
        curl("curl handshake", CURLE_SSL_CONNECT_ERROR, 0, notSecure);
        curl("curl unknown protocol", CURLE_UNSUPPORTED_PROTOCOL, 0, scheme);
        curl("curl malformed", CURLE_URL_MALFORMAT, 0, scheme);
        curl("curl redirects", CURLE_TOO_MANY_REDIRECTS, 0, redirected);
        curl("curl weird reply", CURLE_WEIRD_SERVER_REPLY, 0, protocol);
        curl("curl other", CURLE_OUT_OF_MEMORY, 0, other);
        using S = QAbstractSocket;
        const auto socket = [](const char* name, S::SocketError e, const QString& text) {
            QTest::newRow(name) << "socket" << int(e) << 0L << text;
        };
        socket("socket refused", S::ConnectionRefusedError, refused);
        socket("socket host not found", S::HostNotFoundError, notFound);
        socket("socket closed", S::RemoteHostClosedError, lost);
        socket("socket time-out", S::SocketTimeoutError, timedOut);
        socket("socket handshake", S::SslHandshakeFailedError, notSecure);
        socket("socket no network", S::NetworkError, unreachable);
        socket("socket other", S::UnknownSocketError, other);
    }
    void connectionFailuresInWords() {
        QFETCH(QString, channel);
        QFETCH(int, code);
        QFETCH(long, osErrno);
        QFETCH(QString, text);
        const QUrl url(QStringLiteral("https://cloud.acme.test:8443/api/v1/auth/me"));
        const ConnectionProblem problem =
            channel == "qt"     ? connectionProblem(QNetworkReply::NetworkError(code))
            : channel == "curl" ? connectionProblemFromCurl(code, osErrno)
                                : connectionProblemFromSocket(QAbstractSocket::SocketError(code));
        QCOMPARE(connectionErrorText(url, problem), text);
    }

    void serverAddresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("problem"); // empty: a server address
        const QString scheme = QStringLiteral("La dirección debe empezar por http:// o https://");
        QTest::newRow("http") << "http://localhost:8000"
                              << "";
        QTest::newRow("https with a path") << "https://cloud.acme.test/velmora"
                                           << "";
        QTest::newRow("upper-case scheme") << "HTTPS://cloud.acme.test"
                                           << "";
        QTest::newRow("spaces around") << "  http://127.0.0.1:8000  "
                                       << "";
        QTest::newRow("empty") << "" << scheme;
        QTest::newRow("host and port only") << "localhost:8000" << scheme;
        QTest::newRow("host only") << "cloud.acme.test" << scheme;
        QTest::newRow("ftp") << "ftp://cloud.acme.test" << scheme;
        QTest::newRow("websocket") << "wss://cloud.acme.test" << scheme;
        QTest::newRow("no host") << "http://"
                                 << "La dirección «http://» no es válida: falta el nombre del "
                                    "servidor o tiene caracteres no admitidos";
        QTest::newRow("port out of range")
            << "http://cloud.acme.test:99999"
            << "La dirección «http://cloud.acme.test:99999» no es válida: falta el nombre del "
               "servidor o tiene caracteres no admitidos";
    }
    void serverAddresses() {
        QFETCH(QString, address);
        QFETCH(QString, problem);
        QCOMPARE(serverAddressProblem(address).value_or(QString()), problem);
    }

    // Real failures on both channels (the REST request on Qt, the download on
    // libcurl): the user reads our sentence, the activity log keeps what the
    // library said. An address that is not http(s) sends nothing at all.
    void realFailuresInWords_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("transfer");
        for (const char* fault : {"refused", "https to plain http", "ftp", "empty", "no scheme"}) {
            QTest::addRow("%s, rest", fault) << fault << false;
            QTest::addRow("%s, transfer", fault) << fault << true;
        }
    }
    void realFailuresInWords() {
        QFETCH(QString, fault);
        QFETCH(bool, transfer);
        QTemporaryDir logDir;
        AppLog::init(logDir.path());
        const auto logOff = qScopeGuard([] { AppLog::init(QString()); });
        _server->setHandler(
            [](const FakeHttpServer::Request&) { return Response::data(boost::json::object{}); });
        DevServer devServer;
        QString base, text;
        bool reachesTheLog = true;
        const QString scheme = QStringLiteral("La dirección debe empezar por http:// o https://");
        if (fault == "refused") {
            const quint16 port = closedPort();
            base = QStringLiteral("http://127.0.0.1:%1").arg(port);
            text = QStringLiteral("El servidor 127.0.0.1:%1 rechazó la conexión: ¿está en marcha y "
                                  "es correcto el puerto?")
                       .arg(port);
        } else if (fault == "https to plain http") {
            // The real server: it answers the TLS greeting as the bad HTTP it is.
            QVERIFY2(devServer.start(), qPrintable(devServer.errorString()));
            base = QStringLiteral("https://127.0.0.1:%1").arg(devServer.restPort());
            text = QStringLiteral("No se pudo establecer una conexión segura con 127.0.0.1:%1: ¿el "
                                  "servidor usa http:// en lugar de https://?")
                       .arg(devServer.restPort());
        } else {
            base = fault == "ftp" ? QStringLiteral("ftp://127.0.0.1:%1").arg(_server->port())
                   : fault == "no scheme" ? QStringLiteral("127.0.0.1:%1").arg(_server->port())
                                          : QString();
            text = scheme;
            reachesTheLog = false; // nothing was tried
        }
        auto api = std::make_shared<ApiClient>(base, QStringLiteral("T"));
        api->setTimeout(std::chrono::milliseconds(5000));
        if (transfer) {
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            AWAIT_THROWS(NetworkError, text, api->downloadTo(QStringLiteral("u-1"), &out));
        } else {
            AWAIT_THROWS(NetworkError, text, api->me());
        }
        if (!reachesTheLog) QCOMPARE(_server->requests().size(), 0);
        QFile log(AppLog::path());
        const QString logged =
            log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
        QCOMPARE(logged.contains(QStringLiteral("red: ") + base), reachesTheLog);
    }

    void certificateProblems_data() {
        QTest::addColumn<long>("verify");
        QTest::addColumn<int>("problem");
        QTest::newRow("self-signed") << long(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
                                     << int(CertificateProblem::UnknownAuthority);
        QTest::newRow("unknown issuer") << long(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
                                        << int(CertificateProblem::UnknownAuthority);
        QTest::newRow("expired") << long(X509_V_ERR_CERT_HAS_EXPIRED)
                                 << int(CertificateProblem::Expired);
        QTest::newRow("not yet valid")
            << long(X509_V_ERR_CERT_NOT_YET_VALID) << int(CertificateProblem::NotYetValid);
        QTest::newRow("chain fine, name not")
            << long(X509_V_OK) << int(CertificateProblem::WrongHost);
        QTest::newRow("revoked") << long(X509_V_ERR_CERT_REVOKED) << int(CertificateProblem::Other);
    }
    void certificateProblems() {
        QFETCH(long, verify);
        QFETCH(int, problem);
        QCOMPARE(int(certificateProblemFromVerifyResult(verify)), problem);
    }

    void mostTellingCertificateProblem() {
        const QSslCertificate none;
        QCOMPARE(certificateProblem({QSslError(QSslError::HostNameMismatch, none),
                                     QSslError(QSslError::SelfSignedCertificate, none)}),
                 std::optional(CertificateProblem::UnknownAuthority));
        QCOMPARE(certificateProblem({QSslError(QSslError::HostNameMismatch, none)}),
                 std::optional(CertificateProblem::WrongHost));
        QCOMPARE(certificateProblem({}), std::nullopt);
        const QString text =
            certificateErrorText(QStringLiteral("cloud.corp"), CertificateProblem::Expired);
        QCOMPARE(text,
                 QStringLiteral("No se puede confiar en el servidor cloud.corp: su certificado "
                                "ha caducado."));
    }

    // A proxy that is not there, and one that asks for credentials, on the
    // REST channel and on the transfer channel alike.
    void proxyFailures() {
        const quint16 closed = closedPort();
        applyNetworkSettings(throughProxy(QStringLiteral("http://127.0.0.1:%1").arg(closed)));
        auto api = std::make_shared<ApiClient>(QStringLiteral("http://cloud.corp.test"),
                                               QStringLiteral("T"));
        const QString refused =
            QStringLiteral("El proxy 127.0.0.1:%1 rechazó la conexión").arg(closed);
        AWAIT_THROWS(NetworkError, refused, api->me());
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        AWAIT_THROWS(NetworkError, refused, api->downloadTo(QStringLiteral("u"), &out));

        // The scripted server plays a proxy that wants credentials.
        _server->setHandler([](const FakeHttpServer::Request&) {
            return Response::html(407, "<p>Proxy Authentication Required</p>")
                .header("Proxy-Authenticate", "Basic realm=\"corp\"");
        });
        applyNetworkSettings(throughProxy(_server->url()));
        const QString asks = QStringLiteral("El proxy 127.0.0.1:%1 pide usuario y contraseña "
                                            "(indícalos en «proxy»)")
                                 .arg(_server->port());
        AWAIT_THROWS(NetworkError, asks, api->me());
        AWAIT_THROWS(NetworkError, asks, api->downloadTo(QStringLiteral("u"), &out));
        // Requests went to the proxy, in absolute form.
        QVERIFY(!_server->requests().isEmpty());
        QVERIFY(_server->request(0).target.startsWith("http://cloud.corp.test/api/v1/"));

        applyNetworkSettings(
            throughProxy(QStringLiteral("http://ana:mal@127.0.0.1:%1").arg(_server->port())));
        AWAIT_THROWS(NetworkError,
                     QStringLiteral("El proxy 127.0.0.1:%1 no aceptó el usuario y la contraseña")
                         .arg(_server->port()),
                     api->me());
        QCOMPARE(_server->lastRequest().header("Proxy-Authorization"),
                 QByteArray("Basic ") + QByteArray("ana:mal").toBase64());
    }

    void unreadableCaFileChangesNothing() {
        applyNetworkSettings(throughProxy(QStringLiteral("http://127.0.0.1:3128")));
        NetworkSettings bad = direct();
        bad.caFile = QStringLiteral("/nonexistent/ca.pem");
        QVERIFY_THROWS_EXCEPTION(Error, applyNetworkSettings(bad));
        QCOMPARE(proxyFor(QUrl(QStringLiteral("https://x"))),
                 std::optional(QUrl(QStringLiteral("http://127.0.0.1:3128"))));
        QTemporaryFile notPem;
        QVERIFY(notPem.open());
        notPem.write("not a certificate");
        notPem.close();
        bad.caFile = notPem.fileName();
        QVERIFY_THROWS_EXCEPTION(Error, applyNetworkSettings(bad));
    }
};

QTEST_GUILESS_MAIN(TstNetwork)
#include "tst_network.moc"
