#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QSslError;

namespace velmora {

// The one QNetworkAccessManager of the process. It is never destroyed: a reply
// that is still awaited when its manager goes away would resume a coroutine in
// the middle of the manager's destructor.
QNetworkAccessManager& network();

// ---- The network the client sits on -----------------------------------------
//
// Every channel of the client (the REST requests on Qt, the bulk transfers on
// libcurl, the realtime WebSocket) trusts the same certificates and goes
// through the same proxy. The settings are applied once for the process
// (applyNetworkSettings) and read from here by each channel.

// How the client reaches the server: the system's proxy (on Linux the
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY environment variables, on Windows the
// system settings), none, or one given as http://[user[:password]@]host:port.
struct ProxySetting {
    enum class Kind { System, None, Url };
    Kind kind = Kind::System;
    QUrl url; // Kind::Url: scheme, host, port and user name; never the password

    // "system", "none" or the proxy's URL; a password in the URL is split off
    // into `password`. Raises Error, in words the user can act on, when the
    // text is none of these.
    static ProxySetting parse(const QString& text, QString* password = nullptr);
    // The form kept in the settings file (no password).
    QString text() const;
    bool operator==(const ProxySetting&) const = default;
};

struct NetworkSettings {
    QString caFile; // a PEM file of company certificate authorities; empty: none
    ProxySetting proxy;
    QString proxyPassword; // from the keychain; with a proxy URL that names a user
    // HTTP/2 where a TLS server offers it. Off: measured through nginx, it
    // was slower here than HTTP/1.1 for every figure of a sync (a first push
    // of small files at 0.56-0.66x, uploads at half the speed), so the
    // client speaks HTTP/1.1; the benchmark turns it on to compare.
    bool http2 = false;
};

// Makes `settings` the network of the whole process. Raises Error (and changes
// nothing) when the CA file cannot be read or holds no certificate.
void applyNetworkSettings(const NetworkSettings& settings);

// The proxy a request to `url` goes through under the applied settings, with
// its credentials; none for a direct connection.
std::optional<QUrl> proxyFor(const QUrl& url);

// How often the proxy turned down the credentials of a request on the
// process's network manager (or asked for some): a request during which this
// grew failed on them.
int proxyCredentialRefusals();

// The same for a Qt socket (no proxy: NoProxy), to set on it explicitly.
QNetworkProxy qtProxyFor(const QUrl& url);

// The proxy the environment names for `url` (HTTPS_PROXY for https and wss,
// HTTP_PROXY for http and ws, lower-case names first; none when NO_PROXY
// covers the host). A value without a scheme is taken as http://.
std::optional<QUrl> proxyFromEnvironment(const QUrl& url, const QProcessEnvironment& env);

// Whether requests may use HTTP/2 under the applied settings.
bool http2Allowed();

// The company certificate authorities of the applied settings, as PEM (empty
// when none): the transfer library adds them to the system's store.
QByteArray extraCaPem();

// ---- Failures in the user's words ----------------------------------------------
//
// Each channel's failures (Qt's replies, libcurl's codes, the WebSocket's
// socket errors) are first told as one of a few problems and then put in
// words here, and only here: the system's own text is English and says
// nothing a person can act on ("Connection refused", "Protocol \"\" is
// unknown", OpenSSL's "wrong version number"). That text goes to the
// activity log, never to a view.

enum class ConnectionProblem {
    BadAddress,   // not an http:// or https:// address, or no host in it
    HostNotFound, // the name does not resolve
    Refused,      // nothing listens there
    Unreachable,  // no route to the host, or no network at all
    Lost,         // the connection closed before the answer was complete
    TimedOut,
    NotSecure,  // the TLS handshake failed without a certificate problem (plain HTTP)
    Redirected, // too many redirects, or one from https to http
    Protocol,   // an answer that is not HTTP as the client speaks it
    Other
};

ConnectionProblem connectionProblem(QNetworkReply::NetworkError error);
// `osErrno` is libcurl's CURLINFO_OS_ERRNO (tells a refusal from no route).
ConnectionProblem connectionProblemFromCurl(int curlCode, long osErrno = 0);
ConnectionProblem connectionProblemFromSocket(QAbstractSocket::SocketError error);

// The problem in a sentence naming where the client went (host and port of
// `url`).
QString connectionErrorText(const QUrl& url, ConnectionProblem problem);

// The same, after writing the system's own text of it to the activity log.
QString connectionFailure(const QUrl& url, ConnectionProblem problem, const QString& systemText);

// Why `baseUrl` cannot be a server address, in the user's words; none when
// it can (http:// or https:// with a host).
std::optional<QString> serverAddressProblem(const QString& baseUrl);

enum class CertificateProblem { UnknownAuthority, Expired, NotYetValid, WrongHost, Other };

// The certificate problem behind a list of TLS errors, the most telling first.
std::optional<CertificateProblem> certificateProblem(const QList<QSslError>& errors);
// The same from an OpenSSL verification result (X509_V_ERR_…; 0 when the
// chain was fine and the name did not match).
CertificateProblem certificateProblemFromVerifyResult(long verifyResult);

// "No se puede confiar en el servidor HOST: REASON", naming what to do where
// the user can do something about it.
QString certificateErrorText(const QString& host, CertificateProblem problem,
                             const QString& detail = QString());

enum class ProxyProblem {
    Refused,
    NotFound,
    NeedsCredentials,
    CredentialsRefused,
    TimedOut,
    Unexpected // an answer to the tunnel's request that is none of the above
};
QString proxyErrorText(const QUrl& proxy, ProxyProblem problem, const QString& detail = {});
// A proxy that wants credentials: it got none, or turned down the ones it got.
ProxyProblem credentialProblem(const QUrl& proxy);

} // namespace velmora
