/*
 * Decides how the client reaches its server (proxy, extra certificate authorities, HTTP/2) and
 * turns the failures of Qt, libcurl and OpenSSL into shared problem categories with Spanish
 * messages. applyNetworkSettings builds a complete snapshot of the settings and swaps it in under
 * a lock; proxyFor, http2Allowed and extraCaPem read the snapshot current at the moment of the
 * call. Qt's requests arrive at proxyFor through ProxyFactory and qtProxyFor. A failure takes two
 * steps: a classifier for the library concerned picks a problem, then a text function words it for
 * the user, while the library's own detail goes to the log.
 */
#include "api/network.h"

#include "common/app_log.h"
#include "common/errors.h"
#include "common/file_errors.h"

#include <QAuthenticator>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <atomic>
#include <cerrno>
#include <curl/curl.h>
#include <mutex>
#include <openssl/x509_vfy.h>

namespace velmora {

namespace {

// What applyNetworkSettings made of the settings; read from any thread.
struct Applied {
    // Holds the proxy password beside the proxy's URL, not inside it; proxyFor joins the two.
    NetworkSettings settings;
    // The company's certificates alone, without the system's authorities; empty when no CA file is
    // set.
    QByteArray caPem;
    QProcessEnvironment environment; // as it was when applied (Linux's "system")
};

// Guards the pointer, not the object behind it. A published snapshot is const, so the lock is held
// just long enough to copy or replace the pointer.
std::mutex appliedLock;
// Starts with default settings rather than null, so readers need no check when they run before the
// first applyNetworkSettings.
std::shared_ptr<const Applied> appliedNow =
    std::make_shared<const Applied>(Applied{{}, {}, QProcessEnvironment::systemEnvironment()});

// The returned copy keeps its snapshot alive and unchanged even if new settings are applied
// meanwhile. Code that needs several values which belong together must take them from one call,
// not from two.
std::shared_ptr<const Applied> applied() {
    std::lock_guard lock(appliedLock);
    return appliedNow;
}

// Expects the scheme in lower case. Counting wss here gives a secure WebSocket the same proxy
// variable and default port (443) as https.
bool isSecureScheme(const QString& scheme) {
    return scheme == QLatin1String("https") || scheme == QLatin1String("wss");
}

// One NO_PROXY entry against a host (and port): "*", a name that covers
// itself and its subdomains (with or without a leading dot), an address, or
// an address range (10.0.0.0/8); any of them may end in ":PORT".
bool noProxyCovers(QString entry, const QString& host, int port) {
    // Only the entry is lower-cased here, so the caller must pass a lower-case host. A port is
    // checked and cut off first, because the comparisons further down expect a bare name, address
    // or range.
    entry = entry.trimmed().toLower();
    if (entry.isEmpty()) return false;
    if (entry == QLatin1String("*")) return true;
    // Brackets separate an IPv6 address from its port: for "[::1]:8080", `close` is 4, `rest` is
    // ":8080" and the entry becomes "::1". Without a port after the bracket the entry holds for
    // every port.
    if (entry.startsWith(u'[')) { // [v6]:port
        const qsizetype close = entry.indexOf(u']');
        if (close < 0) return false;
        const QString rest = entry.mid(close + 1);
        if (rest.startsWith(u':') && rest.mid(1).toInt() != port) return false;
        entry = entry.mid(1, close - 1);
    } else if (entry.count(u':') == 1) {
        // Exactly one colon means a name or an IPv4 address with a port; a bare IPv6 address has
        // at least two and stays whole. Text that is not a number converts to 0, so such an entry
        // does not match a real port.
        const qsizetype colon = entry.indexOf(u':');
        if (entry.mid(colon + 1).toInt() != port) return false;
        entry = entry.left(colon);
    }
    const QHostAddress address(host);
    if (entry.contains(u'/')) {
        const auto subnet = QHostAddress::parseSubnet(entry);
        return !address.isNull() && subnet.second >= 0 && address.isInSubnet(subnet);
    }
    // Comparing parsed addresses lets two spellings of one IPv6 address match. It also keeps an
    // address away from the suffix rule below, where "0.0.1" would cover 10.0.0.1.
    if (!address.isNull()) return QHostAddress(entry) == address;
    if (entry.startsWith(u'.')) entry.remove(0, 1);
    // The dot put before the entry makes the match stop at a label: "example.com" covers
    // "api.example.com" but not "myexample.com".
    return host == entry || host.endsWith(u'.' + entry);
}

QUrl proxyUrlFromText(QString text) {
    text = text.trimmed();
    if (text.isEmpty()) return {};
    if (!text.contains(QLatin1String("://"))) text.prepend(QLatin1String("http://"));
    return QUrl(text);
}

// The network manager's proxies: each request asks here.
class ProxyFactory : public QNetworkProxyFactory {
public:
    // Asks proxyFor anew for each query, so changed settings need no new factory. The list holds a
    // single entry: Qt gets no alternative to fall back on when the proxy fails.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        QUrl url = query.url();
        if (!url.isValid() || url.host().isEmpty()) {
            // A query that names a host and port only.
            url = QUrl();
            // Without a protocol tag the query is treated as https, which decides which
            // environment variable proxyFromEnvironment reads.
            url.setScheme(query.protocolTag().isEmpty() ? QStringLiteral("https")
                                                        : query.protocolTag().toLower());
            url.setHost(query.peerHostName());
            url.setPort(query.peerPort());
        }
        return {qtProxyFor(url)};
    }
};

// The CA configuration as it was before any company authority was added.
const QSslConfiguration& originalSslConfiguration() {
    // Captured on the first call, which must therefore come before the default configuration is
    // changed; applyNetworkSettings keeps that order. Starting from this copy each time stops the
    // authorities of an earlier CA file from lingering.
    static const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    return original;
}

// Atomic because it is raised in the network manager's signal handler while other threads may read
// it. It only grows, so it is the difference between two readings that shows a new refusal.
std::atomic<int> proxyRefusals{0};

} // namespace

int proxyCredentialRefusals() {
    return proxyRefusals.load();
}

QNetworkAccessManager& network() {
    // Created on first use and never deleted, so it is not torn down among the static objects at
    // exit. A QNetworkAccessManager belongs to the thread that creates it, so the first call fixes
    // the thread it must be used from.
    static QNetworkAccessManager* nam = [] {
        auto* m = new QNetworkAccessManager();
        // The manager's own factory: Qt's process-wide one never proxies a
        // loopback address, which would leave these requests out of a proxy
        // the transfers and the socket go through.
        m->setProxyFactory(new ProxyFactory());
        // Asked only when the proxy refused what it was given (or nothing
        // was given): nothing is answered, so the request fails.
        QObject::connect(m, &QNetworkAccessManager::proxyAuthenticationRequired, m,
                         [] { proxyRefusals.fetch_add(1); });
        return m;
    }();
    return *nam;
}

QNetworkProxy qtProxyFor(const QUrl& url) {
    const std::optional<QUrl> proxy = proxyFor(url);
    // NoProxy is stated outright, since a default-constructed QNetworkProxy would let Qt apply the
    // application-wide proxy instead.
    if (!proxy) return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(QNetworkProxy::HttpProxy, proxy->host(), quint16(proxy->port()),
                         proxy->userName(), proxy->password());
}

ProxySetting ProxySetting::parse(const QString& input, QString* password) {
    const QString text = input.trimmed();
    ProxySetting p;
    if (text.isEmpty() || text.compare(QLatin1String("system"), Qt::CaseInsensitive) == 0) return p;
    if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        p.kind = Kind::None;
        return p;
    }
    const QUrl url(text, QUrl::StrictMode);
    const auto invalid = [&text](const QString& why) {
        return Error(QStringLiteral("Proxy no válido «%1»: %2. Usa «system», «none» o "
                                    "http://[usuario:contraseña@]servidor:puerto")
                         .arg(QUrl(text).toDisplayString(QUrl::RemovePassword), why));
    };
    if (!url.isValid()) throw invalid(QStringLiteral("no es una URL"));
    if (url.scheme() != QLatin1String("http"))
        throw invalid(QStringLiteral("solo se admiten proxies http://"));
    if (url.host().isEmpty()) throw invalid(QStringLiteral("falta el servidor"));
    // QUrl gives -1 for a missing port. No default is assumed here.
    if (url.port() <= 0) throw invalid(QStringLiteral("falta el puerto"));
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        throw invalid(QStringLiteral("sobra la ruta «%1»").arg(url.path()));
    if (url.hasQuery() || url.hasFragment())
        throw invalid(QStringLiteral("sobra lo que sigue a «?» o «#»"));
    p.kind = Kind::Url;
    p.url.setScheme(url.scheme());
    p.url.setHost(url.host());
    p.url.setPort(url.port());
    p.url.setUserName(url.userName());
    if (password) *password = url.password();
    return p;
}

// Gives a form that parse accepts again. The password is not part of it and has to be stored and
// restored separately.
QString ProxySetting::text() const {
    switch (kind) {
    case Kind::System:
        return QStringLiteral("system");
    case Kind::None:
        return QStringLiteral("none");
    case Kind::Url:
        return url.toString(QUrl::RemovePassword);
    }
    return {};
}

// Everything that throws comes before the first change to shared state, so an unreadable or empty
// CA file leaves the previous settings fully in force. Call it on the network manager's thread,
// because the last step works on the manager itself.
void applyNetworkSettings(const NetworkSettings& settings) {
    auto next = std::make_shared<Applied>();
    next->settings = settings;
    // Copied once so that later lookups from other threads do not read the live environment; a
    // variable changed afterwards counts from the next call.
    next->environment = QProcessEnvironment::systemEnvironment();
    QList<QSslCertificate> company;
    if (!settings.caFile.isEmpty()) {
        QFile f(settings.caFile);
        if (!f.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("No se pudo leer el archivo de autoridades «%1»: %2")
                            .arg(settings.caFile, fileErrorReason(f, lastSystemError())));
        const QByteArray pem = f.readAll();
        company = QSslCertificate::fromData(pem, QSsl::Pem);
        // Stopping here tells the user the file is of no use, instead of going on with the
        // system's authorities and failing later at the handshake.
        if (company.isEmpty())
            throw Error(QStringLiteral("El archivo de autoridades «%1» no contiene ningún "
                                       "certificado en formato PEM")
                            .arg(settings.caFile));
        // Written out again from the parsed certificates, so other content of the file, such as
        // remarks or a key, is not passed on.
        for (const QSslCertificate& c : company)
            next->caPem += c.toPem();
    }

    // Qt's requests and sockets: the system's authorities plus the company's.
    QSslConfiguration ssl = originalSslConfiguration();
    // setCaCertificates replaces the list, so the system's authorities have to be included or
    // servers with public certificates would no longer be accepted.
    if (!company.isEmpty())
        ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + company);
    QSslConfiguration::setDefaultConfiguration(ssl);

    {
        std::lock_guard lock(appliedLock);
        // Readers that already hold the old snapshot finish with it; it is freed when the last of
        // them lets go.
        appliedNow = std::move(next);
    }
    // Connections made under the previous settings are not reused.
    network().clearConnectionCache();
}

std::optional<QUrl> proxyFromEnvironment(const QUrl& url, const QProcessEnvironment& env) {
    const auto variable = [&env](const char* lower, const char* upper) {
        const QString l = env.value(QLatin1String(lower));
        return l.isEmpty() ? env.value(QLatin1String(upper)) : l;
    };
    const QString proxyText = isSecureScheme(url.scheme()) ? variable("https_proxy", "HTTPS_PROXY")
                                                           : variable("http_proxy", "HTTP_PROXY");
    const QUrl proxy = proxyUrlFromText(proxyText);
    if (!proxy.isValid() || proxy.host().isEmpty()) return std::nullopt;
    const QString host = url.host().toLower();
    const int port = url.port(isSecureScheme(url.scheme()) ? 443 : 80);
    const QStringList skip = variable("no_proxy", "NO_PROXY").split(u',', Qt::SkipEmptyParts);
    for (const QString& entry : skip)
        if (noProxyCovers(entry, host, port)) return std::nullopt;
    QUrl out = proxy;
    // Makes the port explicit for every user of the result; qtProxyFor would otherwise turn the
    // missing port, -1, into 65535.
    if (out.port() <= 0) out.setPort(80);
    return out;
}

// The one place where a proxy is chosen; nullopt means a direct connection. A proxy given as a URL
// applies to every address, loopback included, because no_proxy is consulted only on the "system"
// path outside Windows.
std::optional<QUrl> proxyFor(const QUrl& url) {
    const std::shared_ptr<const Applied> a = applied();
    const ProxySetting& p = a->settings.proxy;
    switch (p.kind) {
    case ProxySetting::Kind::None:
        return std::nullopt;
    case ProxySetting::Kind::Url: {
        QUrl out = p.url;
        // A password without a user name is ignored, which lets credentialProblem judge by the
        // user name alone.
        if (!out.userName().isEmpty()) out.setPassword(a->settings.proxyPassword);
        return out;
    }
    case ProxySetting::Kind::System:
        break;
    }
#ifdef Q_OS_WIN
    const QList<QNetworkProxy> found =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    // Takes the first HTTP proxy and passes over other types, such as SOCKS. Only host and port
    // are copied, so a proxy found this way carries no credentials.
    for (const QNetworkProxy& proxy : found) {
        if (proxy.type() != QNetworkProxy::HttpProxy) continue;
        QUrl out;
        out.setScheme(QStringLiteral("http"));
        out.setHost(proxy.hostName());
        out.setPort(proxy.port());
        return out;
    }
    return std::nullopt;
#else
    return proxyFromEnvironment(url, a->environment);
#endif
}

bool http2Allowed() {
    return applied()->settings.http2;
}

QByteArray extraCaPem() {
    return applied()->caPem;
}

// One handshake can report several errors, but the user is told one: the lowest value in
// CertificateProblem. Reordering that enumeration changes which message appears. The result is
// nullopt when the list is empty or holds nothing but NoError.
std::optional<CertificateProblem> certificateProblem(const QList<QSslError>& errors) {
    std::optional<CertificateProblem> worst;
    for (const QSslError& e : errors) {
        CertificateProblem p = CertificateProblem::Other;
        switch (e.error()) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::CertificateUntrusted:
        case QSslError::InvalidCaCertificate:
            p = CertificateProblem::UnknownAuthority;
            break;
        case QSslError::CertificateExpired:
            p = CertificateProblem::Expired;
            break;
        case QSslError::CertificateNotYetValid:
            p = CertificateProblem::NotYetValid;
            break;
        case QSslError::HostNameMismatch:
            p = CertificateProblem::WrongHost;
            break;
        case QSslError::NoError:
            // Goes on with the next error of the loop, so this entry does not count as Other.
            continue;
        default:
            break;
        }
        // The enumeration is ordered from the most telling problem.
        if (!worst || int(p) < int(*worst)) worst = p;
    }
    return worst;
}

// Groups OpenSSL's codes as certificateProblem groups Qt's, so the same fault reads alike over
// either library. Call it only after a verification failure: X509_V_OK is answered with WrongHost,
// not with "no problem".
CertificateProblem certificateProblemFromVerifyResult(long verifyResult) {
    switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
        return CertificateProblem::UnknownAuthority;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return CertificateProblem::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CertificateProblem::NotYetValid;
    case X509_V_OK: // the chain held: the transfer library's own name check failed
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return CertificateProblem::WrongHost;
    default:
        return CertificateProblem::Other;
    }
}

QString certificateErrorText(const QString& host, CertificateProblem problem,
                             const QString& detail) {
    QString reason;
    switch (problem) {
    case CertificateProblem::UnknownAuthority:
        reason = QStringLiteral("su certificado lo firma una autoridad desconocida. Si tu empresa "
                                "tiene una autoridad propia, indica su certificado en "
                                "«ca_file»");
        break;
    case CertificateProblem::Expired:
        reason = QStringLiteral("su certificado ha caducado");
        break;
    case CertificateProblem::NotYetValid:
        reason = QStringLiteral("su certificado aún no es válido (revisa la fecha y la hora de "
                                "este equipo)");
        break;
    case CertificateProblem::WrongHost:
        reason = QStringLiteral("su certificado es para otro nombre de servidor");
        break;
    case CertificateProblem::Other:
        reason = QStringLiteral("su certificado no es válido");
        break;
    }
    if (!detail.isEmpty())
        AppLog::log(QStringLiteral("red: certificado de %1: %2").arg(host, detail));
    return QStringLiteral("No se puede confiar en el servidor %1: %2.").arg(host, reason);
}

// Tells "none were given" from "those given were refused" by the user name in the URL that was
// used, so pass the result of proxyFor, not a URL stripped for display.
ProxyProblem credentialProblem(const QUrl& proxy) {
    return proxy.userName().isEmpty() ? ProxyProblem::NeedsCredentials
                                      : ProxyProblem::CredentialsRefused;
}

QString proxyErrorText(const QUrl& proxy, ProxyProblem problem, const QString& detail) {
    // Built from host and port alone, which keeps the user name and password out of both the log
    // line and the message.
    const QString where = proxy.port() > 0
                              ? QStringLiteral("%1:%2").arg(proxy.host()).arg(proxy.port())
                              : proxy.host();
    if (!detail.isEmpty()) AppLog::log(QStringLiteral("red: proxy %1: %2").arg(where, detail));
    switch (problem) {
    case ProxyProblem::Refused:
        return QStringLiteral("El proxy %1 rechazó la conexión").arg(where);
    case ProxyProblem::NotFound:
        return QStringLiteral("No se encontró el proxy %1").arg(where);
    case ProxyProblem::NeedsCredentials:
        return QStringLiteral("El proxy %1 pide usuario y contraseña (indícalos en «proxy»)")
            .arg(where);
    case ProxyProblem::CredentialsRefused:
        return QStringLiteral("El proxy %1 no aceptó el usuario y la contraseña").arg(where);
    case ProxyProblem::TimedOut:
        return QStringLiteral("El proxy %1 no respondió").arg(where);
    case ProxyProblem::Unexpected:
        return QStringLiteral("El proxy %1 no abrió la conexión con el servidor; revisa el "
                              "usuario y la contraseña si los pide")
            .arg(where);
    }
    return {};
}

// Errors not listed, among them those Qt derives from HTTP status codes and from the proxy, come
// out as Other.
ConnectionProblem connectionProblem(QNetworkReply::NetworkError error) {
    using R = QNetworkReply;
    switch (error) {
    case R::ConnectionRefusedError:
        return ConnectionProblem::Refused;
    case R::HostNotFoundError:
        return ConnectionProblem::HostNotFound;
    case R::RemoteHostClosedError:
        return ConnectionProblem::Lost;
    case R::TimeoutError:
    case R::OperationCanceledError: // how Qt ends a request past its transfer time-out
        return ConnectionProblem::TimedOut;
    case R::SslHandshakeFailedError:
        return ConnectionProblem::NotSecure;
    case R::TemporaryNetworkFailureError:
    case R::NetworkSessionFailedError:
        return ConnectionProblem::Unreachable;
    case R::TooManyRedirectsError:
    case R::InsecureRedirectError:
        return ConnectionProblem::Redirected;
    case R::ProtocolUnknownError:
        return ConnectionProblem::BadAddress;
    case R::ProtocolInvalidOperationError:
    case R::ProtocolFailure:
        return ConnectionProblem::Protocol;
    default:
        return ConnectionProblem::Other;
    }
}

ConnectionProblem connectionProblemFromCurl(int curlCode, long osErrno) {
    switch (CURLcode(curlCode)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return ConnectionProblem::BadAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
        return ConnectionProblem::HostNotFound;
    case CURLE_COULDNT_CONNECT:
        // libcurl has one code for every failed connect, so the system's error number separates a
        // network that cannot be reached from a server that turned the connection down. Any other
        // number, 0 included, counts as Refused.
        return osErrno == ENETUNREACH || osErrno == EHOSTUNREACH || osErrno == ENETDOWN
                   ? ConnectionProblem::Unreachable
                   : ConnectionProblem::Refused;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return ConnectionProblem::Lost;
    case CURLE_OPERATION_TIMEDOUT:
        return ConnectionProblem::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
        return ConnectionProblem::NotSecure;
    case CURLE_TOO_MANY_REDIRECTS:
        return ConnectionProblem::Redirected;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return ConnectionProblem::Protocol;
    default:
        return ConnectionProblem::Other;
    }
}

ConnectionProblem connectionProblemFromSocket(QAbstractSocket::SocketError error) {
    using S = QAbstractSocket;
    switch (error) {
    case S::ConnectionRefusedError:
        return ConnectionProblem::Refused;
    case S::HostNotFoundError:
        return ConnectionProblem::HostNotFound;
    case S::RemoteHostClosedError:
        return ConnectionProblem::Lost;
    case S::SocketTimeoutError:
        return ConnectionProblem::TimedOut;
    case S::NetworkError:
    case S::TemporaryError:
        return ConnectionProblem::Unreachable;
    case S::SslHandshakeFailedError:
    case S::SslInternalError:
    case S::SslInvalidUserDataError:
        return ConnectionProblem::NotSecure;
    case S::UnsupportedSocketOperationError:
        return ConnectionProblem::BadAddress;
    default:
        return ConnectionProblem::Other;
    }
}

QString connectionErrorText(const QUrl& url, ConnectionProblem problem) {
    const int defaultPort = isSecureScheme(url.scheme()) ? 443 : 80;
    const QString host = url.host().contains(u':') ? u'[' + url.host() + u']' : url.host();
    const QString where = QStringLiteral("%1:%2").arg(host).arg(url.port(defaultPort));
    switch (problem) {
    case ConnectionProblem::BadAddress:
        return QStringLiteral("La dirección debe empezar por http:// o https://");
    case ConnectionProblem::HostNotFound:
        return QStringLiteral("No se encontró el servidor «%1»: revisa la dirección y la "
                              "conexión a la red")
            .arg(url.host());
    case ConnectionProblem::Refused:
        return QStringLiteral("El servidor %1 rechazó la conexión: ¿está en marcha y es "
                              "correcto el puerto?")
            .arg(where);
    case ConnectionProblem::Unreachable:
        return QStringLiteral("No se puede llegar al servidor %1: revisa la conexión a la red")
            .arg(where);
    case ConnectionProblem::Lost:
        return QStringLiteral("Se perdió la conexión con el servidor %1 antes de terminar la "
                              "respuesta")
            .arg(where);
    case ConnectionProblem::TimedOut:
        return QStringLiteral("Sin respuesta del servidor %1 (tiempo de espera agotado)")
            .arg(where);
    case ConnectionProblem::NotSecure:
        return QStringLiteral("No se pudo establecer una conexión segura con %1: ¿el servidor "
                              "usa http:// en lugar de https://?")
            .arg(where);
    case ConnectionProblem::Redirected:
        return QStringLiteral("El servidor %1 redirige la petición a otro sitio de forma no "
                              "admitida (demasiadas veces, o de https:// a http://)")
            .arg(where);
    case ConnectionProblem::Protocol:
        return QStringLiteral("El servidor %1 respondió algo que no es HTTP válido").arg(where);
    case ConnectionProblem::Other:
        break;
    }
    // Reached for Other, and for any value outside the enumeration.
    return QStringLiteral("Falló la comunicación con el servidor %1").arg(where);
}

QString connectionFailure(const QUrl& url, ConnectionProblem problem, const QString& systemText) {
    // The query and the user information are cut from the logged address, since either may hold
    // credentials. The system's text goes only to the log; the caller gets the worded message.
    if (!systemText.isEmpty())
        AppLog::log(
            QStringLiteral("red: %1: %2")
                .arg(url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo), systemText));
    return connectionErrorText(url, problem);
}

std::optional<QString> serverAddressProblem(const QString& baseUrl) {
    const QUrl url(baseUrl.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return connectionErrorText(url, ConnectionProblem::BadAddress);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("La dirección «%1» no es válida: falta el nombre del servidor o "
                              "tiene caracteres no admitidos")
            .arg(baseUrl.trimmed());
    // Only http(s)://servidor[:puerto][/ruta]: a query, a fragment or a
    // user in the address would ride along on every request's path or be
    // sent in clear.
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return QStringLiteral("La dirección «%1» no es válida: debe ser "
                              "http(s)://servidor[:puerto][/ruta]")
            .arg(baseUrl.trimmed());
    return std::nullopt;
}

} // namespace velmora
