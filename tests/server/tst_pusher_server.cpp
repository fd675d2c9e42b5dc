// The realtime side of velmora-devserver spoken to as a Pusher (v7) client
// would: connection, pings both ways, signed subscriptions, presence members
// and the lock events broadcast by the REST API.
#include "dev_server.h"
#include "http_helper.h"

#include <QMessageAuthenticationCode>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

using namespace velmora;
using namespace velmora::test;

namespace {

const QString kPassword = QStringLiteral("correct-horse-1");

// A WebSocket that keeps every frame it receives, decoded.
class PusherPeer : public QObject {
public:
    QWebSocket ws;
    QList<bj::object> frames;
    bool closed = false;
    int closeCode = 0;
    bool answerPings = true; // as pusher-js does

    explicit PusherPeer(const QString& url) {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& t) {
            const bj::value v = json::parse(t);
            frames << v.as_object();
            if (answerPings &&
                json::stringIf(v.as_object(), "event") == QLatin1String("pusher:ping"))
                ws.sendTextMessage(QStringLiteral(R"({"event":"pusher:pong","data":{}})"));
        });
        connect(&ws, &QWebSocket::disconnected, this, [this] {
            closed = true;
            closeCode = int(ws.closeCode());
        });
        ws.open(QUrl(url));
    }
    // The frame number `skip` with this event (and channel), waiting up to
    // timeoutMs for it.
    std::optional<bj::object> waitFor(const QString& event, const QString& channel = {},
                                      int skip = 0, int timeoutMs = 5000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            int seen = 0;
            for (const bj::object& f : frames)
                if (json::stringIf(f, "event") == event &&
                    (channel.isEmpty() || json::stringIf(f, "channel") == channel) &&
                    seen++ == skip)
                    return f;
            QTest::qWait(20);
        }
        return std::nullopt;
    }
    void send(const QString& event, const bj::object& data) {
        bj::object msg;
        msg["event"] = json::toJson(event);
        msg["data"] = data;
        ws.sendTextMessage(json::dumpText(msg));
    }
    QString socketId() {
        const auto f = waitFor("pusher:connection_established");
        if (!f) return {};
        return json::stringIf(
                   json::asObject(json::parse(json::toQString(f->at("data").as_string()))),
                   "socket_id")
            .value_or(QString());
    }
};

bj::object dataOf(const bj::object& frame) {
    return json::parse(json::toQString(frame.at("data").as_string())).as_object();
}

} // namespace

class TestPusherServer : public QObject {
    Q_OBJECT

    DevServer _server{DevServer::Options{0, 1, {}}}; // server pings after 1 s of silence
    std::unique_ptr<Http> _http;
    QString _ana, _ben, _fileUuid;
    qint64 _fileId = 0;

    QString appUrl() {
        return _server.realtimeUrl() + "/app/" + _server.realtimeKey() +
               "?protocol=7&client=test&version=1.0&flash=false";
    }

    // Authorises through the REST API and subscribes; yields the channel data.
    bj::object subscribe(PusherPeer& peer, const QString& token, const QString& channel) {
        const QString socketId = peer.socketId();
        const HttpReply r =
            _http->send("POST", "/api/broadcasting/auth", token,
                        "socket_id=" + socketId.toLatin1() + "&channel_name=" + channel.toLatin1(),
                        "application/x-www-form-urlencoded");
        if (r.status != 200) return {};
        bj::object data;
        data["channel"] = json::toJson(channel);
        data["auth"] = r.json().as_object().at("auth");
        data["channel_data"] = r.json().as_object().at("channel_data");
        peer.send("pusher:subscribe", data);
        return data;
    }

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY(_server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(_server.addUser("ben@example.test", "Ben", kPassword));
        _ana = _server.login("ana@example.test", kPassword);
        _ben = _server.login("ben@example.test", kPassword);
        _http = std::make_unique<Http>(_server.restUrl());
        // Ana's file in a folder Ben may edit.
        const std::optional<SharedFile> shared = shareEditableFile(*_http, _ana, 2);
        QVERIFY(shared);
        _fileUuid = shared->uuid;
        _fileId = shared->id;
    }

    void connectionAndPings() {
        PusherPeer peer(appUrl());
        peer.answerPings = false;
        const auto est = peer.waitFor("pusher:connection_established");
        QVERIFY(est);
        QVERIFY(est->at("data").is_string()); // JSON text, as Pusher servers send it
        const bj::object d = dataOf(*est);
        QVERIFY(QRegularExpression("^\\d+\\.\\d+$")
                    .match(json::toQString(d.at("socket_id").as_string()))
                    .hasMatch());
        QCOMPARE(d.at("activity_timeout").to_number<int>(), 1);

        peer.send("pusher:ping", {});
        QVERIFY(peer.waitFor("pusher:pong"));
        // Silent for a second: the server pings; answering keeps us connected.
        const auto ping = peer.waitFor("pusher:ping");
        QVERIFY(ping);
        peer.send("pusher:pong", {});
        QTest::qWait(1500);
        QVERIFY(!peer.closed);
        // Not answering gets the connection closed.
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed, 6000);
        QCOMPARE(peer.closeCode, 4201);
    }

    void unknownApplication() {
        PusherPeer peer(_server.realtimeUrl() + "/app/" + QString(64, u'0') + "?protocol=7");
        const auto err = peer.waitFor("pusher:error");
        QVERIFY(err);
        QCOMPARE(err->at("data").as_object().at("code").to_number<int>(), 4001);
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed, 5000);
        QCOMPARE(peer.closeCode, 4001);
        QVERIFY(!peer.waitFor("pusher:connection_established", {}, 0, 300));
    }

    void badSignatures_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QString>("channelData");
        const QString key = QStringLiteral("KEY");
        QTest::newRow("missing auth") << "presence-file.x"
                                      << ""
                                      << R"({"user_id":1})";
        QTest::newRow("garbage") << "presence-file.x"
                                 << "KEY:abc"
                                 << R"({"user_id":1})";
        QTest::newRow("private missing") << "private-x"
                                         << ""
                                         << "";
        QTest::newRow("forged channel data") << "presence-file.x"
                                             << "SIGNED"
                                             << R"({"user_id":99})";
    }
    void badSignatures() {
        QFETCH(QString, channel);
        QFETCH(QString, auth);
        QFETCH(QString, channelData);
        PusherPeer peer(appUrl());
        const QString socketId = peer.socketId();
        if (auth == QLatin1String("SIGNED")) { // signed for other channel data
            auth = _server.realtimeKey() + ":" +
                   QString::fromLatin1(
                       QMessageAuthenticationCode::hash(
                           (socketId + ":" + channel + R"(:{"user_id":1})").toUtf8(),
                           _server.realtimeSecret().toUtf8(), QCryptographicHash::Sha256)
                           .toHex());
        }
        auth.replace("KEY", _server.realtimeKey());
        bj::object data;
        data["channel"] = json::toJson(channel);
        data["auth"] = json::toJson(auth);
        if (!channelData.isEmpty()) data["channel_data"] = json::toJson(channelData);
        peer.send("pusher:subscribe", data);
        const auto err = peer.waitFor("pusher:error");
        QVERIFY(err);
        QCOMPARE(err->at("data").as_object().at("code").to_number<int>(), 4009);
        QTest::qWait(100);
        QVERIFY(!peer.waitFor("pusher_internal:subscription_succeeded", {}, 0, 300));
    }

    void presenceAndLockEvents() {
        const QString channel = "presence-file." + _fileUuid;
        PusherPeer ana(appUrl()), ben(appUrl());
        QVERIFY(!subscribe(ana, _ana, channel).empty());
        const auto ok = ana.waitFor("pusher_internal:subscription_succeeded", channel);
        QVERIFY(ok);
        bj::object presence = dataOf(*ok).at("presence").as_object();
        QCOMPARE(presence.at("count").to_number<int>(), 1);
        QCOMPARE(json::dumpText(presence.at("hash")),
                 QStringLiteral(R"({"1":{"id":1,"name":"Ana"}})"));

        QVERIFY(!subscribe(ben, _ben, channel).empty());
        const auto okBen = ben.waitFor("pusher_internal:subscription_succeeded", channel);
        QVERIFY(okBen);
        QCOMPARE(dataOf(*okBen).at("presence").as_object().at("count").to_number<int>(), 2);
        const auto added = ana.waitFor("pusher_internal:member_added", channel);
        QVERIFY(added);
        QCOMPARE(json::dumpText(dataOf(*added)),
                 QStringLiteral(R"({"user_id":2,"user_info":{"id":2,"name":"Ben"}})"));

        // Ben takes the lock: everyone on the channel hears it, Laravel style.
        const QString lock = QStringLiteral("/api/v1/files/%1/lock").arg(_fileId);
        QCOMPARE(_http->send("POST", lock, _ben).status, 200);
        const auto started = ana.waitFor("FileEditingStarted", channel);
        QVERIFY(started);
        QVERIFY(started->at("data").is_string());
        QCOMPARE(json::dumpText(dataOf(*started).at("user")),
                 QStringLiteral(R"({"id":2,"name":"Ben"})"));
        QVERIFY(ben.waitFor("FileEditingStarted", channel));
        QCOMPARE(_http->del(lock, _ben).status, 200);
        QVERIFY(ana.waitFor("FileEditingStopped", channel));

        // Leaving announces the departure; a left channel gets nothing more.
        ben.send("pusher:unsubscribe", obj({{"channel", json::toJson(channel)}}));
        const auto removed = ana.waitFor("pusher_internal:member_removed", channel);
        QVERIFY(removed);
        QCOMPARE(dataOf(*removed).at("user_id").to_number<int>(), 2);
        QCOMPARE(_http->send("POST", lock, _ana).status, 200);
        QVERIFY(ana.waitFor("FileEditingStarted", channel, 1));
        QTest::qWait(200);
        QVERIFY(!ben.waitFor("FileEditingStarted", channel, 1, 300));
        QCOMPARE(_http->del(lock, _ana).status, 200);
    }

    void lockExpiryIsBroadcast() {
        DevServer server(DevServer::Options{1, 0, {}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("x@example.test", "X", kPassword));
        const QString t = server.login("x@example.test", kPassword);
        Http http(server.restUrl());
        HttpReply r = http.json("POST", "/api/v1/files/upload/initiate", t,
                                obj({{"name", "a"}, {"size", 0}}));
        r = http.send("POST",
                      "/api/v1/files/upload/" +
                          json::toQString(r.data().as_object().at("upload_uuid").as_string()) +
                          "/complete",
                      t);
        const QString uuid = json::toQString(r.data().as_object().at("uuid").as_string());
        const qint64 id = r.data().as_object().at("id").to_number<qint64>();
        PusherPeer peer(server.realtimeUrl() + "/app/" + server.realtimeKey());
        const QString socketId = peer.socketId();
        r = http.send("POST", "/api/broadcasting/auth", t,
                      "socket_id=" + socketId.toLatin1() + "&channel_name=presence-file." +
                          uuid.toLatin1(),
                      "application/x-www-form-urlencoded");
        bj::object sub;
        sub["channel"] = json::toJson("presence-file." + uuid);
        sub["auth"] = r.json().as_object().at("auth");
        sub["channel_data"] = r.json().as_object().at("channel_data");
        peer.send("pusher:subscribe", sub);
        QVERIFY(peer.waitFor("pusher_internal:subscription_succeeded"));
        QCOMPARE(http.send("POST", QStringLiteral("/api/v1/files/%1/lock").arg(id), t).status, 200);
        QVERIFY(peer.waitFor("FileEditingStarted"));
        QVERIFY(peer.waitFor("FileLockExpired"));
    }
};

QTEST_GUILESS_MAIN(TestPusherServer)
#include "tst_pusher_server.moc"
