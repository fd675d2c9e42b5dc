#include "realtime/reverb_client.h"

#include "api/busy_server.h"
#include "api/network.h"
#include "common/async_event.h"
#include "realtime/pusher_frame.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QWebSocket>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

namespace velmora {

namespace bj = boost::json;

namespace {

// Frees a reply from the event loop, because the coroutine that drops it may be running inside one
// of the reply's own signals.
struct DeleteLater {
    void operator()(QObject* o) const {
        if (o) o->deleteLater();
    }
};

bj::object message(const char* event, bj::object data) {
    bj::object m;
    m["event"] = event;
    m["data"] = std::move(data);
    return m;
}

} // namespace

ReverbClient::ReverbClient(QString host, int port, QString key, QString token, QString baseUrl,
                           QString scheme, QObject* parent)
    : QObject(parent)
    , _host(std::move(host))
    , _port(port)
    , _key(std::move(key))
    , _token(std::move(token))
    , _baseUrl(std::move(baseUrl))
    , _scheme(std::move(scheme))
    , _established(std::make_shared<AsyncEvent>())
    , _settled(std::make_shared<AsyncEvent>())
    , _closed(std::make_shared<AsyncEvent>()) {
    _activityTimer.setSingleShot(true);
    _pongTimer.setSingleShot(true);
    QObject::connect(&_activityTimer, &QTimer::timeout, this, &ReverbClient::_onSilence);
    QObject::connect(&_pongTimer, &QTimer::timeout, this, &ReverbClient::_onPongTimeout);
}

ReverbClient::~ReverbClient() {
    // The socket is our child and goes with us; nothing it says may reach a
    // half-destroyed client.
    if (_socket) _socket->disconnect(this);
}

QUrl ReverbClient::socketUrl() const {
    // An IPv6 literal needs its brackets inside a URL.
    const QString host =
        _host.contains(u':') && !_host.startsWith(u'[') ? u'[' + _host + u']' : _host;
    return QUrl(_scheme + QStringLiteral("://") + host + u':' + QString::number(_port) +
                    QStringLiteral("/app/") + _key +
                    QStringLiteral("?protocol=7&client=%1&version=1.0&flash=false")
                        .arg(QLatin1String(kClientName)),
                QUrl::StrictMode);
}

QByteArray ReverbClient::formEncode(const QString& text) {
    // An HTML form keeps letters, digits and "*-._", writes a space as "+"
    // and percent-encodes every other UTF-8 byte (also "~").
    QByteArray enc = QUrl::toPercentEncoding(text, "*", "~");
    // A plus in the text is already %2B here, so the two cannot be confused: "a+b c" becomes
    // "a%2Bb%20c" and then "a%2Bb+c".
    enc.replace("%20", "+");
    return enc;
}

QCoro::Task<void> ReverbClient::connect() {
    if (_socket) throw StateError(tr("Reverb ya conectado"));
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _socket = socket;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &ReverbClient::_onMessage);
    // Binary frames carry nothing for us, but they show the link is alive.
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                     [this](const QByteArray&) { _onActivity(); });
    QObject::connect(socket, &QWebSocket::disconnected, this, &ReverbClient::_onSocketClosed);
    QObject::connect(socket, &QWebSocket::stateChanged, this,
                     [this](QAbstractSocket::SocketState s) {
                         if (s == QAbstractSocket::UnconnectedState) _onSocketClosed();
                     });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError) {
                         if (_socket && _socket->state() == QAbstractSocket::UnconnectedState)
                             _onSocketClosed();
                     });

    // A certificate the socket refuses is told as such, not as a lost link.
    QObject::connect(socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        if (const auto problem = certificateProblem(errors))
            _certificateFailure = certificateErrorText(socketUrl().host(), *problem);
    });

    const QUrl url = socketUrl();
    socket->setProxy(qtProxyFor(url));
    std::shared_ptr<AsyncEvent> settled = _settled;
    QPointer<ReverbClient> self(this);
    socket->open(url);
    co_await waitFor(settled, _connectTimeout);
    if (!self) throw StateError(tr("Reverb no conectado"));
    if (_established->isSet() && !_lost && !_closing) co_return;
    if (!_certificateFailure.isEmpty()) throw CertificateError(_certificateFailure);
    // A socket that never opened says why in a sentence of its own.
    if (!_socketFailure.isEmpty()) throw RealtimeClosed(_socketFailure, _closeCode);
    if (_lost || _closing) {
        const QString why = _closeReason.isEmpty() ? QString::number(_closeCode) : _closeReason;
        throw RealtimeClosed(tr("Se cerró la conexión con el servidor en tiempo real: %1").arg(why),
                             _closeCode);
    }
    // Still waiting: the socket stays open, and a late connection-established
    // message still sets the socket id.
    throw NetworkError(
        tr("Sin respuesta del servidor en tiempo real (tiempo de espera agotado): %1")
            .arg(url.toDisplayString(QUrl::RemoveQuery)));
}

void ReverbClient::_onMessage(const QString& text) {
    // Counted before parsing, so even a frame that cannot be read proves the link alive.
    _onActivity();
    const std::optional<PusherFrame> frame = parsePusherFrame(text);
    if (!frame) return;
    const std::optional<QString>& event = frame->event;

    if (event == QLatin1String("pusher:connection_established")) {
        // The id and the period are stored before the events are set, and _established before
        // _settled, because connect() may resume at once on _settled and its caller may go
        // straight to subscribe().
        _socketId = json::stringIf(frame->data, "socket_id");
        if (const auto timeout = announcedActivityTimeout(frame->data)) _activityTimeout = *timeout;
        _established->set();
        _settled->set();
        _onActivity(); // the timer starts now that its period is known
        return;
    }
    if (event == QLatin1String("pusher:ping")) {
        _send(message("pusher:pong", {}));
        return;
    }
    if (event == QLatin1String("pusher:error")) return;
    if (!frame->channel) return;
    const QString& channel = *frame->channel;
    if (event == QLatin1String("pusher_internal:subscription_succeeded"))
        emit subscriptionSucceeded(channel);
    const auto it = _handlers.constFind(channel);
    if (it == _handlers.constEnd()) return;
    // A copy: the handler may replace or remove its own registration.
    const Handler handler = *it;
    handler(event.value_or(QString()), frame->data);
}

// Stops a pending pong timer, as any message answers the ping, and restarts the silence timer from
// zero. Before the handshake only the connect time-out watches the link, so nothing is started.
void ReverbClient::_onActivity() {
    _pongTimer.stop();
    if (_established->isSet() && !_lost && !_closing) _activityTimer.start(_activityTimeout);
}

void ReverbClient::_onSilence() {
    if (_lost || _closing) return;
    // The one frame we send unasked: a link that has gone quiet is probed
    // before it is given up.
    _send(message("pusher:ping", {}));
    // With the default periods a last message at 0 s leads to a ping at 120 s, and the link is
    // given up at 150 s unless something arrives before.
    _pongTimer.start(_pongTimeout);
}

void ReverbClient::_onPongTimeout() {
    if (_lost || _closing || !_socket) return;
    // Set before abort(), which may call _onSocketClosed() through a signal at once; a code other
    // than 0 stops it from reading the socket's own.
    _closeCode = kAbnormalClose;
    _closeReason = tr("Sin respuesta al ping");
    _socket->abort();
    _onSocketClosed(); // in case abort() reported nothing
}

void ReverbClient::_onSocketClosed() {
    if (_closed->isSet()) return;
    if (_socket && _socket->state() != QAbstractSocket::UnconnectedState) return;
    _activityTimer.stop();
    _pongTimer.stop();
    if (_socket && _closeCode == 0) {
        // A close frame from the server carries its code; a link that broke
        // without one reads as abnormal.
        const int code = int(_socket->closeCode());
        _closeCode = code;
        _closeReason = _socket->closeReason();
        if (_closeReason.isEmpty() && _socket->error() != QAbstractSocket::UnknownSocketError) {
            _socketFailure = _socketErrorText();
            _closeReason = _socketFailure;
            if (code == QWebSocketProtocol::CloseCodeNormal) _closeCode = kAbnormalClose;
        }
    }
    const bool wasEstablished = _established->isSet();
    const bool reportable = !_closing && !_lost;
    _lost = true;
    if (!_closing) _socketId.reset();
    _closed->set();
    _settled->set();
    if (reportable && wasEstablished) emit connectionLost(_closeCode, _closeReason);
}

QString ReverbClient::_socketErrorText() const {
    const QAbstractSocket::SocketError e = _socket->error();
    const QUrl url = socketUrl();
    if (const std::optional<QUrl> proxy = proxyFor(url)) {
        using S = QAbstractSocket;
        switch (e) {
        case S::ProxyConnectionRefusedError:
        case S::ProxyConnectionClosedError:
        case S::ConnectionRefusedError: // the only connection made is to the proxy
            return proxyErrorText(*proxy, ProxyProblem::Refused, _socket->errorString());
        case S::ProxyNotFoundError:
            return proxyErrorText(*proxy, ProxyProblem::NotFound, _socket->errorString());
        case S::ProxyConnectionTimeoutError:
            return proxyErrorText(*proxy, ProxyProblem::TimedOut, _socket->errorString());
        case S::ProxyAuthenticationRequiredError:
            return proxyErrorText(*proxy, credentialProblem(*proxy), _socket->errorString());
        case S::ProxyProtocolError:
            return proxyErrorText(*proxy, ProxyProblem::Unexpected, _socket->errorString());
        default:
            break;
        }
    }
    return connectionFailure(url, connectionProblemFromSocket(e), _socket->errorString());
}

void ReverbClient::_send(const bj::object& msg) {
    if (!_socket) return;
    _socket->sendTextMessage(json::dumpText(msg));
}

QCoro::Task<void> ReverbClient::subscribe(QString channel, Handler handler) {
    if (!_socketId) throw StateError(tr("Reverb no conectado"));
    // Registered before the request, so the first events after the server's confirmation already
    // find the handler.
    _handlers.insert(channel, std::move(handler));
    QPointer<ReverbClient> self(this);
    const bj::object reply = co_await _authenticate(channel);
    if (!self) throw StateError(tr("Reverb no conectado"));

    bj::object data;
    data["channel"] = json::toJson(channel);
    const bj::value* auth = json::find(reply, "auth");
    data["auth"] = auth ? *auth : bj::value(nullptr);
    const bj::value* channelData = json::find(reply, "channel_data");
    if (channelData && !channelData->is_null()) data["channel_data"] = *channelData;
    _send(message("pusher:subscribe", std::move(data)));
}

QCoro::Task<void> ReverbClient::unsubscribe(QString channel) {
    // Removed first, so messages still under way for the channel find no handler and are dropped.
    _handlers.remove(channel);
    bj::object data;
    data["channel"] = json::toJson(channel);
    _send(message("pusher:unsubscribe", std::move(data)));
    co_return;
}

QCoro::Task<void> ReverbClient::disconnect() {
    // Set before the socket closes, so _onSocketClosed() does not report a loss.
    _closing = true;
    _activityTimer.stop();
    _pongTimer.stop();
    _settled->set(); // a connect() still waiting gives up now
    if (_socket) {
        // Only the message signals are cut: the closing ones must still reach _onSocketClosed(),
        // which sets the _closed event awaited below.
        QObject::disconnect(_socket, &QWebSocket::textMessageReceived, this, nullptr);
        QObject::disconnect(_socket, &QWebSocket::binaryMessageReceived, this, nullptr);
        if (_socket->state() != QAbstractSocket::UnconnectedState) {
            std::shared_ptr<AsyncEvent> closed = _closed;
            QPointer<ReverbClient> self(this);
            _socket->close();
            // The server normally answers the close frame at once; one that
            // does not is cut off.
            const bool done = co_await waitFor(closed, std::chrono::milliseconds(5000));
            if (!self) co_return;
            if (!done && _socket) _socket->abort();
        }
    }
    // _onSocketClosed() leaves the id alone while closing, so it is cleared here.
    _socketId.reset();
}

QCoro::Task<bj::object> ReverbClient::_authenticate(QString channel) {
    // Everything the reply needs is copied first: the client may be gone
    // when the reply arrives.
    QNetworkRequest req(QUrl(_baseUrl + QStringLiteral("/api/broadcasting/auth")));
    req.setRawHeader("Authorization", "Bearer " + _token.toUtf8());
    req.setRawHeader("Accept", "application/json");
    req.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    // Only a 200 succeeds: a redirect is a failure, not something to follow.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setTransferTimeout(30000);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Allowed());
    const QByteArray body = "socket_id=" + formEncode(_socketId.value_or(QString())) +
                            "&channel_name=" + formEncode(channel);

    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    QVariant status;
    for (int retries = 0;; ++retries) {
        reply.reset(network().post(req, body));
        co_await reply.get();
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) break;
        // A busy server is asked again after the wait it names.
        const auto wait =
            retryDelay(RetryRule::Idempotent, status.toInt(), reply->rawHeader("Retry-After"),
                       retries, QDateTime::currentDateTimeUtc());
        if (!wait) break;
        co_await QCoro::sleepFor(*wait);
    }
    if (!status.isValid())
        throw NetworkError(connectionFailure(reply->url(), connectionProblem(reply->error()),
                                             reply->errorString()));
    if (status.toInt() != 200)
        throw ApiException(tr("No se pudo autenticar el canal %1 (%2)")
                               .arg(channel, QString::number(status.toInt())));
    const QByteArray bytes = reply->readAll();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (reply->error() != QNetworkReply::NoError ||
        (length.isValid() && bytes.size() < length.toLongLong()))
        throw NetworkError(
            connectionFailure(reply->url(), ConnectionProblem::Lost, reply->errorString()));
    co_return json::takeObject(json::parse(bytes), "auth");
}

} // namespace velmora
