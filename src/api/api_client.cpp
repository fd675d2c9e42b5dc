/*
 * Sends the client's requests to the server's JSON interface under /api/v1 and turns each answer
 * into a typed result or an exception. Ordinary calls build an address and a request, go through
 * _send, then check the status, read the whole body and hand it to decodeReply. Chunks, whole
 * small uploads and downloads to a device take the http:: transfer functions instead, with the
 * same token and address rules. The shared state is the session: login replaces the token and the
 * realtime settings, and later requests read the token while they are built. An upload in steps
 * needs initiateUpload first, then uploadChunk, then completeUpload, the last two with the UUID
 * the first one returned.
 */
#include "api/api_client.h"

#include "api/busy_server.h"
#include "api/http_transfer.h"
#include "api/network.h"
#include "common/errors.h"
#include "common/file_errors.h"
#include "platform/host_name.h"

#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

namespace velmora {

namespace {

// Replies are released through the event loop because a coroutine may be resumed from inside the
// reply's own finished signal; a plain delete there would destroy the object while it is still
// emitting.
struct DeleteLater {
    void operator()(QObject* o) const {
        if (o) o->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

QString encodeComponent(const QString& s) {
    // Unreserved characters of RFC 3986 stay, everything else is
    // percent-encoded (UTF-8); a space is written as a plus sign.
    QByteArray enc = QUrl::toPercentEncoding(s);
    // A literal plus is already %2B and a literal percent sign %25 by now, so each %20 found here
    // stands for a space: "a b&c" becomes "a%20b%26c" and then "a+b%26c".
    enc.replace("%20", "+");
    return QString::fromLatin1(enc);
}

// One path segment from the server's own data (a UUID): percent-encoded, so
// that "/", "?", "#" or "%" in it stay inside the segment. A segment that is
// empty or all dots would change the path itself and is refused.
QString segment(const QString& value) {
    // Dots are unreserved characters, so percent-encoding would leave "." and ".." as they are;
    // that is why they are refused here and not encoded. Three dots or more pass as an ordinary
    // name.
    if (value.isEmpty() || value == QStringLiteral(".") || value == QStringLiteral(".."))
        throw TypeError(QStringLiteral("Identificador no válido en la ruta: \"%1\"").arg(value));
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Marks a reply stopped because its body passed the bound, or because it
// came too slowly.
constexpr const char* kTooLarge = "velmora.tooLarge";
// These names are dynamic properties on the reply. An aborted reply looks like any cancelled one,
// so the mark is what lets _sendOnce tell why it was stopped.
constexpr const char* kTooSlow = "velmora.tooSlow";
// proxyCredentialRefusals() when the request left.
constexpr const char* kProxyRefusals = "velmora.proxyRefusals";
// The certificate problem the TLS handshake met (a CertificateProblem).
constexpr const char* kCertificate = "velmora.certificate";

// Integers are written in plain decimal digits, 200 as "200". Other types use QVariant's own
// conversion, and a type without one gives an empty text, which encodeQuery then writes as a bare
// key.
QString queryValueText(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QString::number(v.toLongLong());
    default:
        return v.toString();
    }
}

// The exchange itself broke down: connection lost or refused, time-out, proxy
// or protocol failure. A status line may already have arrived (the connection
// dropped in the middle of the body); what was received is then not the whole
// answer. The errors that only mirror the HTTP status are not among these.
bool transportFailed(QNetworkReply* reply) {
    // Compared as numbers because Qt groups its error codes in ranges. OperationCanceledError lies
    // inside the first range, so an aborted reply has no status. ProxyAuthenticationRequiredError
    // comes just after ProxyTimeoutError and stays out: a 407 received over plain HTTP keeps its
    // status, and _send looks for it.
    const int e = reply->error();
    using R = QNetworkReply;
    return (e >= R::ConnectionRefusedError && e <= R::UnknownNetworkError) ||
           (e >= R::ProxyConnectionRefusedError && e <= R::ProxyTimeoutError) ||
           e == R::UnknownProxyError || e == R::ProtocolFailure;
}

// The status of a complete answer; none when there is no complete answer.
std::optional<int> httpStatus(QNetworkReply* reply) {
    if (transportFailed(reply)) return std::nullopt;
    const QVariant s = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An invalid attribute would convert to 0, which is below 400 and would pass for a success
    // further on.
    if (!s.isValid()) return std::nullopt;
    return s.toInt();
}

[[noreturn]] void throwTimedOut(const QUrl& url) {
    throw NetworkError(connectionErrorText(url, ConnectionProblem::TimedOut));
}

// The address goes into the message without its query and user info, so neither appears wherever
// the error is displayed.
[[noreturn]] void throwTooSlow(const QUrl& url) {
    throw NetworkError(QStringLiteral("La transferencia es demasiado lenta: %1")
                           .arg(url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
}

// Through a proxy, the only connection the client makes is to the proxy:
// Qt tells a refused plain-HTTP proxy as a refused connection.
std::optional<ProxyProblem> proxyProblem(QNetworkReply::NetworkError e, const QUrl& proxy) {
    using R = QNetworkReply;
    switch (e) {
    case R::ProxyConnectionRefusedError:
    case R::ProxyConnectionClosedError:
    case R::ConnectionRefusedError:
        return ProxyProblem::Refused;
    case R::ProxyNotFoundError:
    case R::HostNotFoundError:
        return ProxyProblem::NotFound;
    case R::ProxyTimeoutError:
        return ProxyProblem::TimedOut;
    case R::ProxyAuthenticationRequiredError:
        return credentialProblem(proxy);
    case R::UnknownProxyError:
    case R::UnknownNetworkError: // how Qt tells an answer to CONNECT it did not expect
        return ProxyProblem::Unexpected;
    default:
        // None sends throwNetworkError on to its general connection text, for instance after a TLS
        // handshake that failed without a certificate problem.
        return std::nullopt;
    }
}

// A reply that carries no HTTP status never reached the server's answer.
[[noreturn]] void throwNetworkError(QNetworkReply* reply) {
    // The causes are tried from the most specific to the most general, and the first that fits is
    // thrown. The reply is not released here: the callers hold it in a ReplyPtr, which lets it go
    // as the exception passes.
    const QNetworkReply::NetworkError e = reply->error();
    // Qt ends a reply that ran into its transfer time-out with one of these two errors. The aborts
    // for size and speed do not get here as cancelled replies, since _sendOnce has already thrown
    // for them.
    if (e == QNetworkReply::OperationCanceledError || e == QNetworkReply::TimeoutError)
        throwTimedOut(reply->url());
    // A handshake that failed on the certificate is the certificate's
    // problem; one that failed before any certificate came (a plain-HTTP
    // server behind an https:// address) is not.
    const QVariant certificate = reply->property(kCertificate);
    if (e == QNetworkReply::SslHandshakeFailedError && certificate.isValid())
        throw CertificateError(certificateErrorText(
            reply->url().host(), CertificateProblem(certificate.toInt()), reply->errorString()));
    // The count of refusals noted at sending is compared with the count now: 2 then and 3 now
    // means that credentials were refused in between, and that is told before anything the error
    // code suggests.
    if (const std::optional<QUrl> proxy = proxyFor(reply->url())) {
        // A tunnel the proxy would not open for want of credentials fails
        // as a broken exchange with it; the refusal itself was counted.
        if (proxyCredentialRefusals() > reply->property(kProxyRefusals).toInt())
            throw NetworkError(proxyErrorText(*proxy, credentialProblem(*proxy)));
        // Comes after the count, because a tunnel closed for want of credentials would be reported
        // here as refused or unexpected.
        if (const auto problem = proxyProblem(e, *proxy))
            throw NetworkError(proxyErrorText(*proxy, *problem, reply->errorString()));
    }
    // Reached when no proxy serves this address, or when the error is not one that proxyProblem
    // assigns to the proxy.
    throw NetworkError(connectionFailure(reply->url(), connectionProblem(e), reply->errorString()));
}

// A 407 is the proxy's answer, not the server's (plain HTTP through a proxy
// gets it as a status).
[[noreturn]] void throwProxyRefusal(QNetworkReply* reply) {
    // _send still holds the reply as a bare pointer when it calls this, so it is released here.
    // The proxy and the address are taken from it first, for the message.
    const std::optional<QUrl> proxy = proxyFor(reply->url());
    const QUrl url = reply->url();
    reply->deleteLater();
    // A 407 can arrive although no proxy is known for the address; then the address is all there
    // is to name.
    if (!proxy)
        throw NetworkError(QStringLiteral("Un proxy pide usuario y contraseña: %1")
                               .arg(url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
    throw NetworkError(proxyErrorText(*proxy, credentialProblem(*proxy)));
}

// Which busy answers a request may be asked again after.
RetryRule retryRuleOf(const QByteArray& verb) {
    // Carrying out a GET, HEAD, PUT or DELETE twice leaves the server as once would, while a
    // repeated POST could create two folders. The comparison is case-sensitive, so verbs have to
    // be passed in capitals.
    return verb == "GET" || verb == "HEAD" || verb == "PUT" || verb == "DELETE"
               ? RetryRule::Idempotent
               : RetryRule::WhenRefused;
}

// The same for a bulk transfer that got no complete answer.
[[noreturn]] void throwTransferError(const http::Answer& answer, const QUrl& url,
                                     qint64 maxBody = -1) {
    // The order decides which cause is told when several are set; the general connection text
    // comes last because it would fit nearly all of them. maxBody serves only the text of the
    // tooLong case.
    if (answer.timedOut) throwTimedOut(url);
    if (answer.certificate)
        throw CertificateError(certificateErrorText(url.host(), *answer.certificate, answer.error));
    if (answer.proxy && answer.proxyProblem)
        throw NetworkError(proxyErrorText(*answer.proxy, *answer.proxyProblem, answer.error));
    if (answer.tooSlow) throwTooSlow(url);
    if (answer.tooLong)
        throw Error(
            QStringLiteral("El servidor envió más de lo anunciado (más de %1 bytes)").arg(maxBody));
    throw NetworkError(connectionFailure(url, answer.problem, answer.error));
}

// Qt may finish a reply without any error when the server closes the
// connection just before the end of the body. A body shorter than its
// Content-Length is a lost connection, not an answer. (When Qt decompresses a
// body it drops the Content-Length header, so this never compares sizes of
// different encodings.)
void checkComplete(QNetworkReply* reply, qint64 received) {
    // With a Content-Length of 1000 and 600 bytes received this throws; with no such header there
    // is nothing to compare and the body is accepted as it is.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && received < length.toLongLong()) {
        throw NetworkError(
            QStringLiteral("La conexión se cerró antes del final de la respuesta (%1 de %2 bytes)")
                .arg(received)
                .arg(length.toLongLong()));
    }
}

// Empties the reply's buffer, so it works once for each reply: a second call would find no bytes
// and take the answer for a cut connection whenever a length was announced.
QByteArray readWhole(QNetworkReply* reply) {
    QByteArray body = reply->readAll();
    checkComplete(reply, body.size());
    return body;
}

bj::object expectObject(bj::value v) {
    return json::takeObject(std::move(v), "data");
}
bj::array expectArray(bj::value v) {
    return json::takeArray(std::move(v), "data");
}

// The `data` object of a bulk transfer's answer.
bj::object answerObject(const http::Answer& answer, const QUrl& url) {
    // A status of 0 means that no complete answer came. decodeReply throws for 400 and above, so a
    // caller that gets an object back knows the step was accepted.
    if (!answer.status) throwTransferError(answer, url, ApiClient::kMaxReplyBytes);
    return expectObject(ApiClient::decodeReply(answer.status, answer.body, answer.retryAfter));
}

// A folder's content: files must be readable whole (the view needs their id,
// uuid and name), folders that are not are left out.
FolderListing folderListing(const bj::object& data) {
    // A "folders" or "files" entry that is missing or is no array reads as an empty list, not as
    // an error.
    FolderListing out;
    if (const bj::value* list = json::find(data, "folders"); list && list->is_array()) {
        Records<RemoteFolder> folders = readFolders(list->get_array());
        out.folders = std::move(folders.items);
        // Tells the caller how many folders were left out, so that a short listing is not mistaken
        // for folders deleted on the server.
        out.unreadableFolders = folders.unreadable.size();
    }
    if (const bj::value* list = json::find(data, "files"); list && list->is_array()) {
        for (const bj::value& v : list->get_array()) {
            // The first file without a uuid, name or id throws, and then nothing of the listing is
            // returned, not even the folders already read.
            std::optional<RemoteFile> file = RemoteFile::fromJson(json::asObject(v, "file"));
            if (!file) throw TypeError(QStringLiteral("uuid: falta en el archivo"));
            if (!file->name) throw TypeError(QStringLiteral("name: falta en el archivo"));
            if (!file->id) throw TypeError(QStringLiteral("id: falta en el archivo"));
            out.files.append(std::move(*file));
        }
    }
    return out;
}

} // namespace

// The base address is stored unchecked; address() examines it whenever a request is built, so a
// bad one shows up as a NetworkError of the first call.
ApiClient::ApiClient(QString baseUrl, std::optional<QString> token)
    : _baseUrl(std::move(baseUrl))
    , _token(std::move(token)) {}

// Keeps the order of the pairs: page 2 and q "a b" give "page=2&q=a+b". An empty value leaves the
// key alone, without an equals sign. The result is plain ASCII, so the conversion to Latin-1 loses
// nothing.
QByteArray ApiClient::encodeQuery(const Query& query) {
    QStringList parts;
    parts.reserve(query.size());
    for (const auto& [key, value] : query) {
        const QString text = queryValueText(value);
        parts << (text.isEmpty() ? encodeComponent(key)
                                 : encodeComponent(key) + u'=' + encodeComponent(text));
    }
    return parts.join(u'&').toLatin1();
}

// The path is joined on as text, so it must begin with a slash and have its variable text encoded
// by segment() beforehand. It uses no member of the client, which lets the transfer thread in
// uploadWhole call it with its own copy of the base address.
QUrl ApiClient::address(const QString& baseUrl, const QString& path) {
    // Checked before any request: Qt and libcurl would each refuse such an
    // address in English of their own ("Protocol \"\" is unknown").
    if (const std::optional<QString> problem = serverAddressProblem(baseUrl))
        throw NetworkError(*problem);
    return QUrl(baseUrl + QStringLiteral("/api/v1") + path);
}

QUrl ApiClient::uri(const QString& path, const Query& query) const {
    QUrl url = address(_baseUrl, path);
    // encodeQuery has already encoded the text, so it is parsed strictly and not corrected a
    // second time. An empty query is not set at all, which keeps a bare question mark off the
    // address.
    if (!query.isEmpty()) url.setQuery(QString::fromLatin1(encodeQuery(query)), QUrl::StrictMode);
    return url;
}

QNetworkRequest ApiClient::_request(const QUrl& url, Auth auth) const {
    QNetworkRequest req(url);
    req.setRawHeader("Accept", "application/json");
    // Before a sign-in there is no token and the header is left out; login asks for Auth::None so
    // that an earlier session's token does not travel with the new credentials.
    if (auth == Auth::Bearer && _token)
        req.setRawHeader("Authorization", "Bearer " + _token->toUtf8());
    // Qt takes this number as milliseconds without any movement, not as a limit for the whole
    // exchange: bytes that arrive start the count again. _watchSpeed covers the reply that
    // trickles.
    req.setTransferTimeout(int(_timeout.count()));
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Allowed());
    // Listings, locks and sync changes have to show the server's present state, so a stored answer
    // is neither used nor kept.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    return req;
}

// The counterpart of _request for the http:: functions. The token is copied into the headers now,
// so a request already built keeps its session even if login replaces the token later.
http::Request ApiClient::_transferRequest(const QUrl& url) const {
    http::Request r;
    r.url = url.toEncoded();
    r.headers.append("Accept: application/json");
    if (_token) r.headers.append("Authorization: Bearer " + _token->toUtf8());
    r.timeout = _timeout;
    r.maxBody = _maxReplyBytes;
    return r;
}

QCoro::Task<QNetworkReply*> ApiClient::_send(QByteArray verb, QNetworkRequest req,
                                             std::optional<QByteArray> body, qint64 maxBody,
                                             std::optional<RetryRule> rule) {
    // A rule given by the caller wins over the one derived from the verb; login uses this to rule
    // out repeats.
    const RetryRule retry = rule.value_or(retryRuleOf(verb));
    for (int retries = 0;; ++retries) {
        // The verb, request and body are copied in each round and not moved, because the next
        // round has to send them again.
        QNetworkReply* reply = co_await _sendOnce(verb, req, body, maxBody);
        const std::optional<int> status = httpStatus(reply);
        // Only a complete answer can lead to a repeat. A lost connection gives no status and no
        // wait, and the reply goes back for the caller to raise. The number of repeats so far is
        // passed along with the server's Retry-After.
        const auto wait = status ? retryDelay(retry, *status, reply->rawHeader("Retry-After"),
                                              retries, QDateTime::currentDateTimeUtc())
                                 : std::nullopt;
        if (status == 407) throwProxyRefusal(reply);
        // The reply now belongs to the caller, who has to test httpStatus first: it may carry a
        // refusal, or no complete answer at all.
        if (!wait) co_return reply;
        // Busy: asked again once the server's wait is over, without holding
        // the event loop.
        reply->deleteLater();
        co_await QCoro::sleepFor(*wait);
    }
}

QCoro::Task<QNetworkReply*> ApiClient::_sendOnce(QByteArray verb, QNetworkRequest req,
                                                 std::optional<QByteArray> body, qint64 maxBody) {
    QNetworkAccessManager& nam = network();
    QNetworkReply* reply = nullptr;
    if (body) {
        reply = nam.sendCustomRequest(req, verb, *body);
    } else {
        reply = nam.sendCustomRequest(req, verb);
    }
    // A negative bound turns the size check off, both here and after the wait.
    if (maxBody >= 0) {
        // A reply past the bound is stopped as soon as it says so (its
        // Content-Length) or gets there, rather than held whole in memory.
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [reply, maxBody](qint64 received, qint64 total) {
                             // Qt gives a total of -1 while the length is unknown, and then only
                             // the received bytes count. With a bound of 100, an announced 150
                             // stops the reply at the first signal, and an unannounced body stops
                             // once more than 100 bytes have come. The property test keeps a
                             // further signal from aborting again.
                             if ((received > maxBody || total > maxBody) &&
                                 !reply->property(kTooLarge).isValid()) {
                                 // Set before abort(), which emits finished and may resume the
                                 // waiting coroutine at once; the mark has to be there when it
                                 // looks.
                                 reply->setProperty(kTooLarge, maxBody);
                                 reply->abort();
                             }
                         });
    }
    // Noted before the wait begins, as the mark that throwNetworkError measures later refusals
    // against.
    reply->setProperty(kProxyRefusals, proxyCredentialRefusals());
    // The handler only records the problem. It does not tell Qt to ignore the errors, so the
    // handshake still fails and the request ends with SslHandshakeFailedError.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply](const QList<QSslError>& errors) {
                         if (const auto problem = certificateProblem(errors))
                             reply->setProperty(kCertificate, int(*problem));
                     });
    _watchSpeed(reply);
    // A network failure does not throw here; the reply simply finishes and its error is judged
    // later through httpStatus.
    co_await reply;
    // Has to come before the reply is handed on, because its cancelled state would otherwise be
    // told as a time-out.
    if (reply->property(kTooSlow).isValid()) {
        const QUrl url = reply->url();
        reply->deleteLater();
        throwTooSlow(url);
    }
    // A body of exactly maxBody bytes passes; one byte more is refused.
    if (maxBody >= 0 &&
        (reply->property(kTooLarge).isValid() || reply->bytesAvailable() > maxBody)) {
        // Stopped on the way, or it all came at once.
        reply->deleteLater();
        throw Error(
            QStringLiteral("La respuesta del servidor es demasiado grande (más de %1 bytes)")
                .arg(maxBody));
    }
    co_return reply;
}

void ApiClient::_watchSpeed(QNetworkReply* reply) const {
    // The time-out catches a reply that moves nothing; this one catches a
    // reply that moves a byte now and then, for ever.
    if (_minSpeed <= 0 || _minSpeedWindow.count() <= 0) return;
    // A child of the reply, so it goes when the reply is deleted and needs no stopping of its own.
    auto* timer = new QTimer(reply);
    // The bytes one window must bring: a speed of 1000 and a window of 30 ask for 30000. If the
    // total stood at 50000 on one tick and at 70000 on the next, only 20000 came in between and
    // the reply is stopped.
    const qint64 least = _minSpeed * _minSpeedWindow.count();
    // Shared by the two handlers below, which go on running long after this method has returned.
    auto moved = std::make_shared<qint64>(0);
    QObject::connect(reply, &QNetworkReply::downloadProgress, timer,
                     [moved](qint64 received, qint64) { *moved = received; });
    // Compares the total with the one at the previous tick, which the handler keeps in its own
    // mutable copy of last.
    QObject::connect(timer, &QTimer::timeout, reply,
                     [reply, moved, least, last = qint64(0)]() mutable {
                         // Only once the answer has begun: before that the time-out rules.
                         if (*moved > 0 && *moved - last < least) {
                             reply->setProperty(kTooSlow, true);
                             reply->abort();
                         }
                         last = *moved;
                     });
    timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(_minSpeedWindow));
}

// Returns the "data" entry of a success, or JSON null when there is none, and throws for a status
// of 400 or more. The body must be a JSON object in both cases, so a 204, which has no body, must
// not be passed here.
bj::value ApiClient::decodeReply(int status, const QByteArray& body,
                                 const QByteArray& retryAfterHeader) {
    bj::value parsed =
        json::parseOnce(QByteArrayView(body), QStringLiteral("La respuesta del servidor"));
    // Tested before the status, so a refusal whose JSON is, say, an array ends as a TypeError and
    // not as an ApiException with its status.
    if (!parsed.is_object())
        throw TypeError(QStringLiteral("La respuesta del servidor no es un objeto JSON"));
    bj::object& o = parsed.get_object();
    if (status < 400) {
        bj::value* data = o.if_contains("data");
        return data ? std::move(*data) : bj::value(nullptr);
    }
    // The wait a busy server names.
    const std::optional<std::chrono::seconds> retryAfter =
        status == 429 || status == 503
            ? parseRetryAfter(retryAfterHeader, QDateTime::currentDateTimeUtc())
            : std::nullopt;
    const bj::value* message = json::find(o, "message");
    // A version refused because another one landed since the one it was
    // made from: the answer names the file and its current version.
    if (status == 409) {
        const bj::value* file = json::find(o, "file_uuid");
        const bj::value* current = json::find(o, "current_sha256");
        // Both texts are needed to tell a stale version from other conflicts; a 409 without them
        // goes on as an ordinary ApiException.
        if (file && file->is_string() && current && current->is_string())
            throw StaleBaseError(
                message && message->is_string() ? json::toQString(message->get_string())
                                                : QStringLiteral("Error"),
                json::toQString(file->get_string()), json::toQString(current->get_string()));
    }
    // A missing or null message gives the plain word "Error", a text is used as it stands, and
    // anything else, such as an object of messages by field, is shown as its JSON text.
    if (!message || message->is_null())
        throw ApiException(QStringLiteral("Error"), status, retryAfter);
    if (message->is_string())
        throw ApiException(json::toQString(message->get_string()), status, retryAfter);
    throw ApiException(json::dumpText(*message), status, retryAfter);
}

// Takes a list in either of two shapes, a bare array or a page object such as {"data": [...],
// "total": 412}. The outer "data" has already been taken off by decodeReply. Any other shape, null
// included, counts as an empty list.
bj::array ApiClient::listOrPage(const bj::value& data) {
    if (data.is_object()) {
        const bj::value* inner = json::find(data.get_object(), "data");
        if (inner && inner->is_array()) return inner->get_array();
        return {};
    }
    if (data.is_array()) return data.get_array();
    return {};
}

QCoro::Task<bj::value> ApiClient::_call(QByteArray verb, QUrl url, std::optional<bj::object> body) {
    QNetworkRequest req = _request(url);
    std::optional<QByteArray> bytes;
    if (body) {
        // Set only along with a body; a GET or a POST without one goes out with no content type.
        req.setRawHeader("Content-Type", "application/json");
        bytes = json::dump(*body);
    }
    // Owned from the moment the wait ends, so each throw below releases the reply as well.
    ReplyPtr reply(
        co_await _send(std::move(verb), std::move(req), std::move(bytes), _maxReplyBytes));
    const auto status = httpStatus(reply.get());
    // A connection dropped in mid-body can leave readable bytes behind, so the missing status is
    // raised before any of them are read.
    if (!status) throwNetworkError(reply.get());
    co_return decodeReply(*status, readWhole(reply.get()), reply->rawHeader("Retry-After"));
}

// For requests where a refusal makes no difference to the caller, such as deleting something
// already gone. A broken connection, or a proxy that wants credentials, still throws.
QCoro::Task<void> ApiClient::_callIgnoringStatus(QByteArray verb, QUrl url) {
    co_await _callForStatus(std::move(verb), std::move(url));
}

// Returns the status as it is, 404 or 403 included, and leaves the body unread, so an answer
// without JSON does no harm.
QCoro::Task<int> ApiClient::_callForStatus(QByteArray verb, QUrl url) {
    ReplyPtr reply(co_await _send(std::move(verb), _request(url), std::nullopt, _maxReplyBytes));
    const auto status = httpStatus(reply.get());
    if (!status) throwNetworkError(reply.get());
    co_return *status;
}

// Differs from _callForStatus in that a refusal throws with the server's message. decodeReply does
// not return for 400 and above, so coming back from here means success.
QCoro::Task<void> ApiClient::_callRaisingRefusal(QByteArray verb, QUrl url) {
    ReplyPtr reply(co_await _send(std::move(verb), _request(url), std::nullopt, _maxReplyBytes));
    const auto status = httpStatus(reply.get());
    if (!status) throwNetworkError(reply.get());
    // A success needs no body (204); a refusal is read as every other one.
    if (*status >= 400)
        decodeReply(*status, readWhole(reply.get()), reply->rawHeader("Retry-After"));
}

// ---- Authentication -------------------------------------------------------

QCoro::Task<User> ApiClient::login(QString email, QString password, QString deviceName) {
    QNetworkRequest req = _request(uri(QStringLiteral("/auth/login")), Auth::None);
    req.setRawHeader("Content-Type", "application/json");
    bj::object body;
    body["email"] = json::toJson(email);
    body["password"] = json::toJson(password);
    body["device_name"] = json::toJson(deviceName);
    // Never asked again on its own: a throttled sign-in is told at once.
    ReplyPtr reply(
        co_await _send("POST", std::move(req), json::dump(body), _maxReplyBytes, RetryRule::Never));
    const auto status = httpStatus(reply.get());
    if (!status) throwNetworkError(reply.get());
    bj::object data = json::takeObject(
        decodeReply(*status, readWhole(reply.get()), reply->rawHeader("Retry-After")), "data");
    // A refused sign-in has thrown by now and leaves the earlier session as it was. From here on,
    // requests being built carry the new token.
    _token = json::optString(data, "token");
    const bj::object* rt = json::objectIf(data, "realtime");
    // An answer without realtime settings clears those of an earlier sign-in, so they are not used
    // with the new session.
    _realtime = rt ? std::optional(RealtimeSettings::fromJson(*rt)) : std::nullopt;
    bj::value* user = data.if_contains("user");
    if (!user || !user->is_object())
        throw TypeError(QStringLiteral("La respuesta de inicio de sesión no trae el usuario"));
    co_return User::fromJson(std::move(user->get_object()));
}

QCoro::Task<User> ApiClient::me() {
    co_return User::fromJson(expectObject(co_await _call("GET", uri(QStringLiteral("/auth/me")))));
}

// ---- Folders, files and sync ----------------------------------------------

QCoro::Task<void> ApiClient::registerDevice(QString deviceUuid, QString name) {
    bj::object body;
    body["device_uuid"] = json::toJson(deviceUuid);
    body["name"] = json::toJson(name);
    body["platform"] = json::toJson(devicePlatform());
    body["version"] = nullptr;
    expectObject(co_await _call("POST", uri(QStringLiteral("/sync/devices")), body));
}

QCoro::Task<FolderListing> ApiClient::folders(std::optional<qint64> parentId) {
    Query q;
    // Without a parent the parameter is left out altogether; folder 7 gives "parent_id=7".
    if (parentId) q.append({QStringLiteral("parent_id"), *parentId});
    const bj::object data = expectObject(co_await _call("GET", uri(QStringLiteral("/folders"), q)));
    co_return folderListing(data);
}

QCoro::Task<Records<RemoteFolder>> ApiClient::folderTree() {
    co_return readFolders(expectArray(co_await _call("GET", uri(QStringLiteral("/folders/tree")))));
}

// Asks for one page of 200 files and does not follow any further ones; filesPage reads the list
// page by page.
QCoro::Task<Records<RemoteFile>> ApiClient::files(std::optional<QString> search) {
    Query q;
    if (search) q.append({QStringLiteral("q"), *search});
    q.append({QStringLiteral("per_page"), 200});
    co_return readFiles(listOrPage(co_await _call("GET", uri(QStringLiteral("/files"), q))));
}

// A page object supplies the total and the last page. Where it lacks them, or the answer is a bare
// array, the number listed and the page asked for stand in: a bare array of 12 files for page 1
// gives a total of 12 and a last page of 1, so a loop up to lastPage still ends.
QCoro::Task<FilePage> ApiClient::filesPage(qint64 page, int perPage) {
    const Query q{{QStringLiteral("page"), page}, {QStringLiteral("per_page"), perPage}};
    const bj::value data = co_await _call("GET", uri(QStringLiteral("/files"), q));
    FilePage out;
    out.records = readFiles(listOrPage(data));
    const qint64 listed = qint64(out.records.count());
    if (data.is_object()) {
        out.total = json::intIf(data.get_object(), "total").value_or(listed);
        out.lastPage = json::intIf(data.get_object(), "last_page").value_or(page);
    } else {
        out.total = listed;
        out.lastPage = page;
    }
    co_return out;
}

QCoro::Task<Records<ChangeEvent>> ApiClient::changes(qint64 since) {
    // Asks for 500 events at most, so after a long absence one call may not bring them all and the
    // caller has to go on from a later position.
    const Query q{{QStringLiteral("since"), since}, {QStringLiteral("limit"), 500}};
    co_return readChangeEvents(
        expectArray(co_await _call("GET", uri(QStringLiteral("/sync/changes"), q))));
}

QCoro::Task<std::optional<qint64>> ApiClient::createFolder(QString name,
                                                           std::optional<qint64> parentId) {
    bj::object body;
    body["name"] = json::toJson(name);
    // The key is in the body even without a parent, unlike the parameter in folders(), which is
    // left out.
    body["parent_id"] = json::orNull(parentId);
    const bj::object data =
        expectObject(co_await _call("POST", uri(QStringLiteral("/folders")), body));
    co_return json::optInt(data, "id");
}

QCoro::Task<void> ApiClient::renameFolder(qint64 id, QString name) {
    bj::object body;
    body["name"] = json::toJson(name);
    // A numeric id needs no segment(), since its digits cannot alter the path. The UUIDs used
    // elsewhere are text and do.
    expectObject(co_await _call("PATCH", uri(QStringLiteral("/folders/%1").arg(id)), body));
}

// Any complete answer counts as done, a refusal included. Callers that must know the outcome use
// deleteFolderStatus for the bare status or deleteFolderOrRefusal for an exception.
QCoro::Task<void> ApiClient::deleteFolder(qint64 id) {
    co_await _callIgnoringStatus("DELETE", uri(QStringLiteral("/folders/%1").arg(id)));
}

QCoro::Task<void> ApiClient::renameFile(qint64 id, QString name) {
    bj::object body;
    body["name"] = json::toJson(name);
    expectObject(co_await _call("PATCH", uri(QStringLiteral("/files/%1").arg(id)), body));
}

QCoro::Task<MoveAnswer> ApiClient::moveFile(qint64 id, std::optional<qint64> folderId,
                                            QString name) {
    co_return co_await _move(uri(QStringLiteral("/files/%1").arg(id)), "folder_id", folderId,
                             std::move(name));
}

QCoro::Task<MoveAnswer> ApiClient::moveFolder(qint64 id, std::optional<qint64> parentId,
                                              QString name) {
    co_return co_await _move(uri(QStringLiteral("/folders/%1").arg(id)), "parent_id", parentId,
                             std::move(name));
}

// Shared by files and folders, which differ in the address and in the key that names the new
// place. placeKey is kept as a pointer across the wait, so it must outlive the call, as the string
// literals passed here do.
QCoro::Task<MoveAnswer> ApiClient::_move(QUrl url, const char* placeKey,
                                         std::optional<qint64> place, QString name) {
    bj::object body;
    // Name and place travel in one request, so a plain move has to pass the current name too.
    body["name"] = json::toJson(name);
    // No place is sent as an explicit null, so the body states the target even when it is no
    // folder.
    body[placeKey] = place ? bj::value(*place) : bj::value(nullptr);
    QNetworkRequest req = _request(url);
    req.setRawHeader("Content-Type", "application/json");
    ReplyPtr reply(co_await _send("PATCH", std::move(req), json::dump(body), _maxReplyBytes));
    const auto status = httpStatus(reply.get());
    if (!status) throwNetworkError(reply.get());
    // Kept in a variable because the reply can be read once and two readers follow.
    const QByteArray answer = readWhole(reply.get());
    if (auto move = MoveAnswer::fromReply(*status, answer, placeKey, place, name)) co_return *move;
    // Throws the server's refusal. It returns only for a status below 400 whose answer MoveAnswer
    // could not use, and then the line below ends the call with that status.
    decodeReply(*status, answer, reply->rawHeader("Retry-After"));
    throw ApiException(QStringLiteral("Error"), *status); // a failure status always raised above
}

// The same request comes in three forms: this one drops the status, deleteFileStatus returns it,
// and deleteFileOrRefusal throws on 400 and above.
QCoro::Task<void> ApiClient::deleteFile(QString uuid) {
    co_await _callIgnoringStatus("DELETE", uri(QStringLiteral("/sync/files/") + segment(uuid)));
}

QCoro::Task<int> ApiClient::deleteFileStatus(QString uuid) {
    co_return co_await _callForStatus("DELETE",
                                      uri(QStringLiteral("/sync/files/") + segment(uuid)));
}

QCoro::Task<void> ApiClient::deleteFileOrRefusal(QString uuid) {
    co_await _callRaisingRefusal("DELETE", uri(QStringLiteral("/sync/files/") + segment(uuid)));
}

QCoro::Task<void> ApiClient::deleteFolderOrRefusal(qint64 id) {
    co_await _callRaisingRefusal("DELETE", uri(QStringLiteral("/folders/%1").arg(id)));
}

QCoro::Task<int> ApiClient::deleteFolderStatus(qint64 id) {
    co_return co_await _callForStatus("DELETE", uri(QStringLiteral("/folders/%1").arg(id)));
}

// Used by initiateUpload and uploadWhole, so both announce an upload with the same fields. Without
// a folder the key is left out and not sent as null.
bj::object ApiClient::_initiateBody(std::optional<qint64> folderId, const QString& name,
                                    qint64 size, const std::optional<QString>& fileUuid,
                                    const std::optional<QString>& baseSha256) {
    bj::object body;
    body["name"] = json::toJson(name);
    body["size"] = size;
    body["mime_type"] = "application/octet-stream";
    body["chunk_size"] = kChunkSize;
    if (fileUuid) body["file_uuid"] = json::toJson(*fileUuid);
    if (folderId) body["folder_id"] = *folderId;
    // Last, and only with a file UUID: a server that does not know it reads
    // the body as before.
    if (fileUuid && baseSha256) body["base_sha256"] = json::toJson(*baseSha256);
    return body;
}

// When another version has landed since baseSha256, the server's 409 comes out of decodeReply as a
// StaleBaseError with the current hash. A base hash without a file UUID is not sent.
QCoro::Task<UploadStarted> ApiClient::initiateUpload(std::optional<qint64> folderId, QString name,
                                                     qint64 size, std::optional<QString> fileUuid,
                                                     std::optional<QString> baseSha256) {
    const bj::object body = _initiateBody(folderId, name, size, fileUuid, baseSha256);
    co_return UploadStarted::fromJson(
        expectObject(co_await _call("POST", uri(QStringLiteral("/files/upload/initiate")), body)));
}

QUrl ApiClient::_uploadStep(const QString& baseUrl, const QString& uploadUuid,
                            const QString& step) {
    return address(baseUrl, QStringLiteral("/files/upload/%1/%2").arg(segment(uploadUuid), step));
}

// Goes through http:: and so without _send and its repeats. The address is kept apart for the
// error text, since the request is moved away. answerObject is called for its checks alone; the
// object it returns is not needed.
QCoro::Task<void> ApiClient::uploadChunk(QString uploadUuid, qint64 index, QByteArray bytes) {
    const QUrl url = _uploadStep(_baseUrl, uploadUuid, QStringLiteral("chunk"));
    http::Request req = _transferRequest(url);
    const http::Answer answer = co_await http::postChunk(std::move(req), index, std::move(bytes));
    answerObject(answer, url);
}

// Needs the chunks to have been accepted first. The request has no body; the upload UUID in the
// path says which upload is meant.
QCoro::Task<UploadDone> ApiClient::completeUpload(QString uploadUuid) {
    const QUrl url = _uploadStep(_baseUrl, uploadUuid, QStringLiteral("complete"));
    co_return UploadDone::fromJson(expectObject(co_await _call("POST", url)));
}

QCoro::Task<UploadDone> ApiClient::uploadWhole(std::optional<qint64> folderId, QString name,
                                               QByteArray content, std::optional<QString> fileUuid,
                                               std::optional<QString> baseSha256) {
    // Content of exactly kChunkSize still passes, as it fits in the single chunk sent below;
    // anything larger has to go by the separate steps.
    if (content.size() > kChunkSize)
        throw StateError(QStringLiteral("%1: más de un fragmento").arg(name));
    // Everything the transfer thread needs is taken here, by value: a sign-in
    // on this thread may change the session meanwhile.
    const QString baseUrl = _baseUrl;
    const QUrl initiateUrl = uri(QStringLiteral("/files/upload/initiate"));
    const http::Request session = _transferRequest(initiateUrl);
    const QByteArray initiateBody =
        json::dump(_initiateBody(folderId, name, content.size(), fileUuid, baseSha256));

    // Carries a failure as a value from the transfer thread, so that it is thrown again with its
    // own type on the side that waits.
    struct Outcome {
        UploadDone done;
        std::exception_ptr failure;
    };
    // The client itself is not captured. The job works on copies and static members, so it does
    // not touch the token or any other member from the other thread.
    auto job = [baseUrl, session, initiateUrl, initiateBody, content]() -> Outcome {
        // Each step reuses the headers, time-out and body bound of the first request and changes
        // only the address.
        const auto to = [&session](const QUrl& url) {
            http::Request r = session;
            r.url = url.toEncoded();
            return r;
        };
        Outcome out;
        try {
            // The three steps run one after another on a single pool thread, as each needs the one
            // before: the UUID comes from the first, and the upload is completed only after its
            // chunk was accepted. The first failure skips the rest.
            const QString uploadUuid =
                UploadStarted::fromJson(
                    answerObject(http::postJsonNow(session, initiateBody), initiateUrl))
                    .uploadUuid;
            // An empty file has no chunk, so its upload goes from initiate straight to complete.
            // Otherwise the whole content is chunk 0.
            if (!content.isEmpty()) {
                const QUrl url = _uploadStep(baseUrl, uploadUuid, QStringLiteral("chunk"));
                answerObject(http::postChunkNow(to(url), 0, content), url);
            }
            const QUrl url = _uploadStep(baseUrl, uploadUuid, QStringLiteral("complete"));
            out.done =
                UploadDone::fromJson(answerObject(http::postJsonNow(to(url), QByteArray()), url));
        } catch (...) {
            out.failure = std::current_exception();
        }
        return out;
    };
    QFuture<Outcome> running = QtConcurrent::run(&http::transferPool(), std::move(job));
    // Waits without blocking, so this thread's event loop goes on while the upload runs.
    Outcome outcome = co_await running;
    // Tested before the result is used, because done holds nothing of value after a failure.
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return std::move(outcome.done);
}

// Returns the whole content in memory; downloadTo writes to a device instead and suits large files
// better.
QCoro::Task<QByteArray> ApiClient::download(QString uuid) {
    ReplyPtr reply(
        co_await _send("GET", _request(uri(QStringLiteral("/sync/download/") + segment(uuid)))));
    const auto status = httpStatus(reply.get());
    if (!status) throwNetworkError(reply.get());
    // The body of a refusal is not read here, so the exception has a fixed text along with the
    // status.
    if (*status >= 400) throw ApiException(QStringLiteral("Error al descargar"), *status);
    co_return readWhole(reply.get());
}

// The device stays the caller's: it must be open for writing and live until the task has ended.
QCoro::Task<DownloadResult> ApiClient::downloadTo(QString uuid, QIODevice* out,
                                                  std::optional<qint64> announcedSize) {
    const QUrl url = uri(QStringLiteral("/sync/download/") + segment(uuid));
    http::Request req = _transferRequest(url);
    // The announced size is the upper bound: with 5000 announced, a longer body is an error.
    // Without one, -1 leaves the length open.
    req.maxBody = announcedSize.value_or(-1);
    // _watchSpeed works on Qt replies only, so the same limits are handed to the transfer here.
    req.minSpeed = _minSpeed;
    req.minSpeedWindow = _minSpeedWindow;
    const qint64 bound = req.maxBody;
    const http::Streamed got = co_await http::getTo(std::move(req), out);
    // Looked at before the answer, since the status may well be 200 when it was the local device
    // that failed.
    if (!got.writeError.isEmpty()) {
        // Only a file device has a name for the message; any other device gives an empty one.
        const auto* file = qobject_cast<const QFileDevice*>(out);
        const QString reason = fileErrorReason(
            file ? file->fileName() : QString(),
            std::error_code(got.writeErrno, std::generic_category()), got.writeError);
        throw WriteError(QStringLiteral("No se pudo escribir la descarga: %1").arg(reason),
                         got.writeErrno);
    }
    // A refusal goes first, with its status. A status of 0 is not 400 or more, so a broken
    // transfer passes this test and is told by the next one.
    if (got.answer.status >= 400)
        throw ApiException(QStringLiteral("Error al descargar"), got.answer.status);
    if (!got.answer.status) throwTransferError(got.answer, url, bound);
    // The size and hash are returned for the caller to compare with what it expected; they are not
    // compared here.
    co_return DownloadResult{got.size, got.sha256};
}

// ---- Locks, sharing and people --------------------------------------------

QCoro::Task<void> ApiClient::acquireLock(qint64 fileId) {
    // Does the exchange itself and not through _call, because the 409 has to be caught before
    // decodeReply turns it into an exception with another text.
    const QUrl url = uri(QStringLiteral("/files/%1/lock").arg(fileId));
    ReplyPtr reply(co_await _send("POST", _request(url), std::nullopt, _maxReplyBytes));
    const auto status = httpStatus(reply.get());
    if (!status) throwNetworkError(reply.get());
    if (*status == 409)
        throw ApiException(QStringLiteral("El documento está siendo editado por otro usuario"));
    expectObject(decodeReply(*status, readWhole(reply.get()), reply->rawHeader("Retry-After")));
}

// A refusal throws, so the caller learns that it no longer holds the lock.
QCoro::Task<void> ApiClient::renewLock(qint64 fileId) {
    expectObject(co_await _call("POST", uri(QStringLiteral("/files/%1/lock/renew").arg(fileId))));
}

// A lock that is already gone counts as released; releaseLockOrRefusal is for callers that have to
// hear of a refusal.
QCoro::Task<void> ApiClient::releaseLock(qint64 fileId) {
    co_await _callIgnoringStatus("DELETE", uri(QStringLiteral("/files/%1/lock").arg(fileId)));
}

QCoro::Task<void> ApiClient::releaseLockOrRefusal(qint64 fileId) {
    co_await _callRaisingRefusal("DELETE", uri(QStringLiteral("/files/%1/lock").arg(fileId)));
}

QCoro::Task<LockStatus> ApiClient::lockStatus(qint64 fileId) {
    co_return LockStatus::fromJson(
        expectObject(co_await _call("GET", uri(QStringLiteral("/files/%1/lock").arg(fileId)))));
}

QCoro::Task<People> ApiClient::companyPeople() {
    co_return People::fromJson(
        expectObject(co_await _call("GET", uri(QStringLiteral("/company/people")))));
}

QCoro::Task<QList<Permission>> ApiClient::aclEntries(qint64 folderId) {
    const bj::array list =
        expectArray(co_await _call("GET", uri(QStringLiteral("/folders/%1/acl").arg(folderId))));
    QList<Permission> out;
    // Entries that are no objects are passed over, so the list may be shorter than the one the
    // server sent.
    for (const bj::value& v : list)
        if (v.is_object()) out.append(Permission::fromJson(v.get_object()));
    co_return out;
}

QCoro::Task<void> ApiClient::grantAcl(qint64 folderId, QStringList permissions, qint64 subjectId,
                                      QString subjectType) {
    bj::object body;
    body["subject_type"] = json::toJson(subjectType);
    body["subject_id"] = subjectId;
    bj::array perms;
    for (const QString& p : permissions)
        perms.push_back(json::toJson(p));
    // The names are sent in the order given; an empty list goes out as an empty array, not as a
    // missing key.
    body["permissions"] = std::move(perms);
    expectObject(
        co_await _call("POST", uri(QStringLiteral("/folders/%1/acl").arg(folderId)), body));
}

// Takes the id of the entry itself, not that of the folder or of the person or group it applies
// to.
QCoro::Task<void> ApiClient::revokeAcl(qint64 entryId) {
    co_await _callIgnoringStatus("DELETE", uri(QStringLiteral("/acl/%1").arg(entryId)));
}

QCoro::Task<QList<ShareLink>> ApiClient::shareLinks() {
    // Read through listOrPage, so a paged answer and a bare list both work, and an answer in any
    // other shape gives no links.
    const bj::array list = listOrPage(co_await _call("GET", uri(QStringLiteral("/share-links"))));
    QList<ShareLink> out;
    for (const bj::value& v : list)
        if (v.is_object()) out.append(ShareLink::fromJson(v.get_object()));
    co_return out;
}

// The id has meaning only together with resourceType, which says what kind of thing it counts.
// Links made here always allow downloading.
QCoro::Task<ShareLink> ApiClient::createShareLink(qint64 resourceId, QString resourceType) {
    bj::object body;
    body["resource_type"] = json::toJson(resourceType);
    body["resource_id"] = resourceId;
    body["allow_download"] = true;
    co_return ShareLink::fromJson(
        expectObject(co_await _call("POST", uri(QStringLiteral("/share-links")), body)));
}

QCoro::Task<void> ApiClient::deleteShareLink(qint64 linkId) {
    co_await _callIgnoringStatus("DELETE", uri(QStringLiteral("/share-links/%1").arg(linkId)));
}

} // namespace velmora
