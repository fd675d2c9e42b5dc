// velmora-devserver as a company network has it: HTTPS on the REST port and
// WSS on the realtime port (and at /app/ of the REST port) from one
// certificate; clients that do not trust it, or that never finish a
// handshake, refused without disturbing the others; the realtime settings
// it announces, behind a proxy or not; and the options it refuses before it
// listens.
#include "dev_server.h"
#include "http_helper.h"
#include "pusher_peer.h"
#include "test_certificates.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <memory>

using namespace velmora;
using namespace velmora::test;

namespace {

const QString kPassword = QStringLiteral("correct-horse-1");

// `v` must hold an object. A member that stringIf does not find gives an empty string, so the
// caller's comparison fails with a readable difference.
QString str(const bj::value& v, const char* key) {
    return json::stringIf(v.as_object(), key).value_or(QString());
}

// Names the certificate and the key together, as the server demands. Callers append further
// options to the list.
QStringList tlsArgs(const CertFiles& f) {
    return {QStringLiteral("--tls-cert"), f.cert, QStringLiteral("--tls-key"), f.key};
}

// The boundary is "b", so the content type sent with this form has to name the same one. The index
// comes before the bytes.
QByteArray chunkForm(qint64 index, const QByteArray& bytes) {
    return "--b\r\nContent-Disposition: form-data; name=\"index\"\r\n\r\n" +
           QByteArray::number(index) +
           "\r\n--b\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"c\"\r\n\r\n" +
           bytes + "\r\n--b--\r\n";
}

// A file that cannot be opened gives no bytes and no error here; what uses the result has to show
// it.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// One TLS server, with a certificate from an authority made for this run, serves the tests of
// transfers, realtime events and broken handshakes; tests of startup options launch their own.
// initTestCase makes the test authority trusted for the whole process, so ordinary clients connect
// without further setup, and a test that needs distrust sets it on its own requests. Shared state
// is small: two tokens and one file of Ana's that Ben may edit, which each test has to leave
// unlocked.
class TestDevServerNetwork : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Works in `_dir`, which is declared before it and therefore outlives it.
    std::unique_ptr<TestCa> _ca;
    CertFiles _leaf;
    // Over TLS, closing connections that stay silent for 2 s.
    DevServer _server;
    std::unique_ptr<Http> _http;
    QString _ana, _ben;
    SharedFile _shared; // Ana's, Ben may edit it

    QString api(const QString& p) const { return QStringLiteral("/api/v1") + p; }
    QString realtimeOnRealtimePort() const {
        return _server.realtimeUrl() + "/app/" + _server.realtimeKey() + "?protocol=7";
    }
    // The same address as on the realtime port apart from the port itself, so a test can run
    // unchanged against both.
    QString realtimeOnRestPort() const {
        return QStringLiteral("wss://127.0.0.1:%1/app/%2?protocol=7")
            .arg(_server.restPort())
            .arg(_server.realtimeKey());
    }

    // The file's bytes through the REST API: initiate, chunks, completion.
    std::optional<bj::object> upload(const QString& name, const QByteArray& content,
                                     qint64 chunkSize) {
        // Every step stops at the first unexpected status and gives nothing back, which the caller
        // then checks. QVERIFY would not compile here, because it returns without a value.
        const HttpReply started = _http->json("POST", api("/files/upload/initiate"), _ana,
                                              obj({{"name", json::toJson(name)},
                                                   {"size", content.size()},
                                                   {"chunk_size", chunkSize}}));
        if (started.status != 201) return std::nullopt;
        const QString upload = str(started.data(), "upload_uuid");
        // For 3 MiB and 123 bytes in chunks of 1 MiB, i runs from 0 to 3 and the last chunk holds
        // the 123. Empty content would send no chunk at all.
        for (qint64 i = 0; i * chunkSize < content.size(); ++i) {
            const HttpReply r = _http->send("POST", api("/files/upload/%1/chunk").arg(upload), _ana,
                                            chunkForm(i, content.mid(i * chunkSize, chunkSize)),
                                            "multipart/form-data; boundary=b");
            if (r.status != 200) return std::nullopt;
        }
        const HttpReply done =
            _http->send("POST", api("/files/upload/%1/complete").arg(upload), _ana);
        if (done.status != 200) return std::nullopt;
        return done.data().as_object();
    }

    // Authorises the channel over HTTPS and subscribes the peer to it.
    bool subscribe(PusherPeer& peer, const QString& channel) {
        // Comes first because the authorisation is signed for this one socket and channel. It
        // would be worthless for another connection.
        const QString socketId = peer.socketId();
        const HttpReply r =
            _http->send("POST", "/api/broadcasting/auth", _ana,
                        "socket_id=" + socketId.toLatin1() + "&channel_name=" + channel.toLatin1(),
                        "application/x-www-form-urlencoded");
        if (r.status != 200) return false;
        bj::object data;
        data["channel"] = json::toJson(channel);
        // Both strings are passed on exactly as received: the signature of a presence channel
        // covers channel_data too, so writing it anew could make it invalid.
        data["auth"] = r.json().as_object().at("auth");
        data["channel_data"] = r.json().as_object().at("channel_data");
        peer.send("pusher:subscribe", data);
        // Returning only after the confirmation lets the caller trigger an event at once without
        // the peer missing it.
        return peer.waitFor("pusher_internal:subscription_succeeded", channel).has_value();
    }

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _ca = std::make_unique<TestCa>(_dir.path());
        _leaf = _ca->issue("server", {"localhost", "127.0.0.1"});
        // Clients here trust the test authority unless a test says otherwise.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        // Added to the default authorities before the first client exists, because a connection
        // takes its configuration when it is made.
        trusting.addCaCertificate(_ca->certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);

        // Has to come before start(), since these are command-line options of the server.
        _server.setExtraArgs(tlsArgs(_leaf) << "--request-timeout"
                                            << "2");
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        // Without TLS on both ports many of the tests below would pass and prove nothing about it,
        // so the schemes are checked first.
        QVERIFY2(_server.restUrl().startsWith("https://127.0.0.1:"), qPrintable(_server.restUrl()));
        QVERIFY2(_server.realtimeUrl().startsWith("wss://127.0.0.1:"),
                 qPrintable(_server.realtimeUrl()));
        QVERIFY(_server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(_server.addUser("ben@example.test", "Ben", kPassword));
        _ana = _server.login("ana@example.test", kPassword);
        _ben = _server.login("ben@example.test", kPassword);
        QVERIFY(!_ana.isEmpty() && !_ben.isEmpty());
        _http = std::make_unique<Http>(_server.restUrl());
        const auto shared = shareEditableFile(*_http, _ana, 2);
        QVERIFY(shared);
        _shared = *shared;
    }

    // Chunks streamed in, the file streamed out, a share link (https) that
    // serves it; a chunk over its limit refused unread, as over HTTP.
    void uploadAndDownload() {
        // The 123 bytes past 3 MiB make a fourth, short chunk, so the end of the file does not
        // fall on a chunk boundary.
        QByteArray content(3 * 1024 * 1024 + 123, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char(i * 13 + i / 1000);
        const auto file = upload(QStringLiteral("grande.bin"), content, 1024 * 1024);
        QVERIFY(file);
        const HttpReply down = _http->get(api("/sync/download/%1").arg(str(*file, "uuid")), _ana);
        QCOMPARE(down.status, 200);
        QVERIFY(down.body == content);

        // The link takes the file's "id", while the download above took its "uuid".
        const HttpReply link = _http->json("POST", api("/share-links"), _ana,
                                           obj({{"resource_type", "file"},
                                                {"resource_id", file->at("id")},
                                                {"allow_download", true}}));
        QCOMPARE(link.status, 201);
        const QString url = str(link.data(), "url");
        // The link must be a full https address on this server, or someone given it could not open
        // it.
        QVERIFY2(url.startsWith(_server.restUrl() + "/s/"), qPrintable(url));
        // The server's own part is cut off because the client adds it again. No token is sent: the
        // link alone has to be enough.
        QVERIFY(_http->get(url.mid(_server.restUrl().size())).body == content);

        const HttpReply started =
            _http->json("POST", api("/files/upload/initiate"), _ana,
                        obj({{"name", "pequeño.bin"}, {"size", 3000}, {"chunk_size", 1000}}));
        // 200000 bytes go to an upload whose chunks are 1000. This client sends the body it
        // declared, so the 413 must reach it even if it is still sending.
        const HttpReply tooLarge = _http->send(
            "POST", api("/files/upload/%1/chunk").arg(str(started.data(), "upload_uuid")), _ana,
            chunkForm(0, QByteArray(200 * 1000, 'x')), "multipart/form-data; boundary=b");
        QCOMPARE(tooLarge.status, 413);
        // A refused chunk must not affect the requests that follow.
        QCOMPARE(_http->get(api("/auth/me"), _ana).status, 200);
    }

    // A subscription authorised over HTTPS, and a lock event that reaches
    // it, on the realtime port and through /app/ of the REST port.
    void realtime_data() {
        QTest::addColumn<bool>("onRestPort");
        QTest::newRow("realtime port") << false;
        QTest::newRow("/app/ of the REST port") << true;
    }
    void realtime() {
        QFETCH(bool, onRestPort);
        PusherPeer peer(onRestPort ? realtimeOnRestPort() : realtimeOnRealtimePort());
        // The channel is named by the file's uuid, whereas the lock address below uses its id.
        const QString channel = "presence-file." + _shared.uuid;
        // Ana listens and Ben locks, so the events cross from one user to another. The
        // subscription must be confirmed before the lock is taken.
        QVERIFY(subscribe(peer, channel));
        const QString lock = api("/files/%1/lock").arg(_shared.id);
        QCOMPARE(_http->send("POST", lock, _ben).status, 200);
        QVERIFY(peer.waitFor("FileEditingStarted", channel));
        // Also leaves the file unlocked for the next row, which uses the same one.
        QCOMPARE(_http->del(lock, _ben).status, 200);
        QVERIFY(peer.waitFor("FileEditingStopped", channel));
    }

    // A client that does not trust the certificate fails its handshake, on
    // every port; clients that trust it, connected before or after, are
    // served throughout.
    void untrustingClientsAreRefused_data() {
        QTest::addColumn<QList<QSslCertificate>>("authorities");
        QTest::newRow("the system's authorities only") << QSslConfiguration::systemCaCertificates();
        // Only its certificate is needed, and the row keeps a copy, so this authority may go when
        // the function ends.
        const TestCa other(_dir.path(), QStringLiteral("other-ca"));
        QTest::newRow("another authority") << QList<QSslCertificate>{other.certificate()};
    }
    void untrustingClientsAreRefused() {
        QFETCH(QList<QSslCertificate>, authorities);
        // Connected under the default trust before any handshake fails; it is used again at the
        // end to show that the failures did not disturb it.
        PusherPeer before(realtimeOnRealtimePort());
        QVERIFY(!before.socketId().isEmpty());
        QSslConfiguration untrusting = QSslConfiguration::defaultConfiguration();
        // Replaces the list and does not add to it, which removes the test authority that
        // initTestCase put into the defaults.
        untrusting.setCaCertificates(authorities);

        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(_server.restUrl() + api("/auth/me")));
        // Set on this request alone, so the other clients of the process go on trusting the
        // server.
        req.setSslConfiguration(untrusting);
        std::unique_ptr<QNetworkReply> reply(nam.get(req));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
        // The exact error matters: a time-out or a refused connection would also end the request,
        // but would say nothing about trust.
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);

        for (const QString& url : {realtimeOnRealtimePort(), realtimeOnRestPort()}) {
            QWebSocket ws;
            ws.setSslConfiguration(untrusting);
            QSignalSpy sslErrors(&ws, &QWebSocket::sslErrors);
            QSignalSpy connected(&ws, &QWebSocket::connected);
            ws.open(QUrl(url));
            // The certificate must be what the client objects to. Being unconnected at the end
            // would also fit a server that did not answer. The errors are not ignored here, so the
            // socket gives up by itself.
            QTRY_VERIFY_WITH_TIMEOUT(!sslErrors.isEmpty(), 15000);
            QTRY_COMPARE_WITH_TIMEOUT(ws.state(), QAbstractSocket::UnconnectedState, 15000);
            QVERIFY2(connected.isEmpty(), qPrintable(url));
        }

        QCOMPARE(_http->get(api("/auth/me"), _ana).status, 200);
        before.send("pusher:ping", {});
        QVERIFY(before.waitFor("pusher:pong"));
        // Opens on the REST port while `before` is on the realtime port, so both are seen working
        // after the failures.
        PusherPeer after(realtimeOnRestPort());
        QVERIFY(!after.socketId().isEmpty());
    }

    // A connection that never completes its handshake (silent, half a
    // hello, or plain HTTP to a TLS port) is closed, after the request
    // time-out at the latest (2 s here; the bound leaves room for a loaded
    // machine and is short of the 10 s Qt's WebSocket server would wait by
    // itself); meanwhile others are served.
    void brokenHandshakes_data() {
        QTest::addColumn<bool>("realtimePort");
        QTest::addColumn<QByteArray>("sent");
        // The length is given because the bytes contain zeros, at which a conversion from a C
        // string would stop.
        const QByteArray halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        const QByteArray plainHttp("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Two ports with three kinds of silence or nonsense make six rows.
        for (const bool realtime : {false, true}) {
            const char* port = realtime ? "realtime port" : "REST port";
            QTest::addRow("%s, silent", port) << realtime << QByteArray();
            QTest::addRow("%s, half a hello", port) << realtime << halfHello;
            QTest::addRow("%s, plain HTTP", port) << realtime << plainHttp;
        }
    }
    void brokenHandshakes() {
        QFETCH(bool, realtimePort);
        QFETCH(QByteArray, sent);
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"),
                        realtimePort ? _server.realtimePort() : _server.restPort());
        // A plain TCP connection succeeds even on a TLS port, and the bytes then go out
        // unencrypted, just as the row gives them.
        QVERIFY(s.waitForConnected(5000));
        if (!sent.isEmpty()) s.write(sent);

        // Made while `s` is still open and its handshake unfinished. A server that dealt with
        // handshakes one at a time would keep this request, or the peer after it, waiting.
        QCOMPARE(_http->get(api("/auth/me"), _ana).status, 200);
        PusherPeer peer(realtimePort ? realtimeOnRealtimePort() : realtimeOnRestPort());
        QVERIFY(!peer.socketId().isEmpty());

        // Only the upper bound is checked, so a server may also drop bytes that are no handshake
        // at once.
        QTRY_COMPARE_WITH_TIMEOUT(s.state(), QAbstractSocket::UnconnectedState, 8000);
    }

    // Other certificates the server may be given: an RSA key, a certificate
    // file that holds its chain.
    void otherIdentities_data() {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("key");
        const CertFiles rsa = _ca->issue("rsa", {"127.0.0.1"}, std::chrono::hours(-1),
                                         std::chrono::hours(24), KeyKind::Rsa);
        QTest::newRow("RSA key") << rsa.cert << rsa.key;
        const CertFiles chained = _ca->issue("chained", {"127.0.0.1"});
        const QString chain = _dir.filePath("chain.pem");
        QFile f(chain);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The server's own certificate stands first and its issuer after it, the order in which
        // TLS presents a chain. The key given with the file belongs to the first.
        f.write(readFile(chained.cert) + readFile(_ca->files().cert));
        // Writes out what is still buffered, so the server finds the whole file when it reads it.
        f.close();
        QTest::newRow("certificate and its chain") << chain << chained.key;
    }
    void otherIdentities() {
        QFETCH(QString, cert);
        QFETCH(QString, key);
        // The certificate is a startup option, so each row needs its own server.
        DevServer server(DevServer::Options{0, 0, tlsArgs({cert, key})});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(!server.login("ana@example.test", kPassword).isEmpty());
        // The same authority issued both identities, so the default trust covers them. The sign-in
        // tried the REST port and this tries the realtime port.
        PusherPeer peer(server.realtimeUrl() + "/app/" + server.realtimeKey() + "?protocol=7");
        QVERIFY(!peer.socketId().isEmpty());
    }

    // What the sign-in and /auth/me tell clients about the realtime socket:
    // this server's realtime port, ws or wss as it serves it, on the host of
    // the public URL; or, behind a proxy, exactly what --public-realtime-url
    // says.
    void announcedRealtime_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // 0: the realtime port
        QTest::newRow("plain") << QStringList() << "ws"
                               << "127.0.0.1" << 0;
        // Only the host is taken from the public URL. The scheme stays ws although that URL is
        // https, because this server has no certificate, and the port stays its own.
        QTest::newRow("the public URL's host")
            << QStringList{"--public-url", "https://cloud.example.test"} << "ws"
            << "cloud.example.test" << 0;
        QTest::newRow("TLS") << tlsArgs(_leaf) << "wss"
                             << "127.0.0.1" << 0;
        // The server itself runs without TLS, yet it must announce wss and 443, since clients talk
        // to the proxy.
        QTest::newRow("behind a TLS proxy")
            << QStringList{"--public-realtime-url", "wss://cloud.example.test:443"} << "wss"
            << "cloud.example.test" << 443;
        QTest::newRow("TLS, behind a proxy on another port")
            << (tlsArgs(_leaf) << "--public-realtime-url"
                               << "wss://rt.example.test:6001")
            << "wss"
            << "rt.example.test" << 6001;
        // The reverse case: the server speaks TLS, but ws is announced because the option says so.
        QTest::newRow("TLS, behind a proxy that does not speak it")
            << (tlsArgs(_leaf) << "--public-realtime-url"
                               << "ws://10.0.0.5:6001")
            << "ws"
            << "10.0.0.5" << 6001;
    }
    void announcedRealtime() {
        QFETCH(QStringList, args);
        QFETCH(QString, scheme);
        QFETCH(QString, host);
        QFETCH(int, port);
        DevServer server(DevServer::Options{0, 0, args});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("ana@example.test", "Ana", kPassword));
        Http http(server.restUrl());
        const HttpReply signIn =
            http.json("POST", api("/auth/login"), {},
                      obj({{"email", "ana@example.test"}, {"password", json::toJson(kPassword)}}));
        QCOMPARE(signIn.status, 200);
        const HttpReply me = http.get(api("/auth/me"), str(signIn.data(), "token"));
        QCOMPARE(me.status, 200);
        // Both answers are held to the same values, so a client that signs in and one that returns
        // with a stored token find the same socket.
        for (const HttpReply* r : {&signIn, &me}) {
            const bj::value data = r->data();
            const bj::value& rt = data.at("realtime");
            QCOMPARE(str(rt, "scheme"), scheme);
            QCOMPARE(str(rt, "host"), host);
            // The system picks the real port at startup, so a 0 in the row is replaced by the port
            // this server reports; 443 or 6001 is compared as it stands.
            QCOMPARE(rt.at("port").to_number<int>(), port ? port : int(server.realtimePort()));
            // The key is this server's own in every row; the options change only where the socket
            // is reached.
            QCOMPARE(str(rt, "key"), server.realtimeKey());
        }
    }

    // Options that cannot serve: one line on standard error, exit status 2,
    // before anything is opened or listens.
    void badOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // A valid pair in itself, so the row that uses its key fails only because the key belongs
        // to a different certificate.
        const CertFiles other = _ca->issue("other", {"127.0.0.1"});
        const QString missing = _dir.filePath("missing.pem");
        QTest::newRow("certificate without key")
            << QStringList{"--tls-cert", _leaf.cert} << "--tls-cert and --tls-key go together";
        QTest::newRow("key without certificate")
            << QStringList{"--tls-key", _leaf.key} << "--tls-cert and --tls-key go together";
        QTest::newRow("unreadable certificate")
            << tlsArgs({missing, _leaf.key}) << "cannot read the TLS certificate";
        QTest::newRow("unreadable key")
            << tlsArgs({_leaf.cert, missing}) << "cannot read the TLS key";
        QTest::newRow("another certificate's key")
            << tlsArgs({_leaf.cert, other.key}) << "does not match the certificate";
        // Both files can be read, so the complaint has to come from their content.
        QTest::newRow("certificate and key swapped")
            << tlsArgs({_leaf.key, _leaf.cert}) << "holds no PEM certificate";
        // Each address breaks one rule: a scheme other than ws or wss, no port, port 0, a port
        // above 65535, no host, and a path after the port.
        for (const char* url : {"http://cloud.example.test:80", "wss://cloud.example.test",
                                "wss://cloud.example.test:0", "wss://cloud.example.test:70000",
                                "wss://:443", "wss://cloud.example.test:443/app"})
            QTest::addRow("realtime URL %s", url)
                << QStringList{"--public-realtime-url", url} << "--public-realtime-url";
        QTest::newRow("rate limit: a word")
            << QStringList{"--rate-limit", "many"} << "--rate-limit";
        QTest::newRow("rate limit: negative")
            << QStringList{"--rate-limit", "-5"} << "--rate-limit";
    }
    void badOptions() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir data;
        QProcess p;
        // Started directly and not through DevServer, because the exit status and both output
        // streams are what is tested. The row's options come after a set that is valid by itself,
        // so only they can be the cause of a refusal.
        p.start(DevServer::executable(), QStringList{"--host", "127.0.0.1", "--port", "0",
                                                     "--ws-port", "0", "--data", data.path()} +
                                             args);
        // A server that accepted the options would keep running, and this wait would then fail
        // after 20 s.
        QVERIFY(p.waitForFinished(20000));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY2(out.isEmpty(), out.constData()); // no address announced
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // One newline means a single line. It must begin with the program's name and contain the
        // row's text, so that the person starting the server can tell which option is meant.
        QVERIFY2(err.startsWith("velmora-devserver: ") && err.count(u'\n') == 1 &&
                     err.contains(message),
                 qPrintable(err));
        QVERIFY(QDir(data.path()).isEmpty()); // no data opened
    }
};

QTEST_GUILESS_MAIN(TestDevServerNetwork)
#include "tst_devserver_network.moc"
