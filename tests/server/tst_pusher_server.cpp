// The realtime side of velmora-devserver spoken to as a Pusher (v7) client
// would: connection, pings both ways, signed subscriptions, presence members,
// the lock events broadcast by the REST API, and the bounds on what one
// socket may make the server hold.
#include "dev_server.h"
#include "http_helper.h"
#include "pusher_peer.h"

#include <QMessageAuthenticationCode>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <algorithm>

using namespace velmora;
using namespace velmora::test;

namespace {

const QString kPassword = QStringLiteral("correct-horse-1");

// The data member of these frames is a string holding JSON, so it is parsed a second time. Error
// frames differ: the tests read the data of pusher:error directly as an object, and this helper
// does not fit them.
bj::object dataOf(const bj::object& frame) {
    return json::parse(json::toQString(frame.at("data").as_string())).as_object();
}

// Payload of an unsigned subscribe, and also of an unsubscribe, which needs no signature.
bj::object channelOnly(const QString& channel) {
    return obj({{"channel", json::toJson(channel)}});
}

} // namespace

// The tests drive PusherPeer sockets and compare the frames that come back, with REST calls on the
// side to cause lock events. _server, its two users and the shared file serve several tests, so a
// test that takes the file's lock must release it. _capped is there for the subscription limit,
// and lockExpiryIsBroadcast starts a third server for itself.
class TestPusherServer : public QObject {
    Q_OBJECT

    DevServer _server{DevServer::Options{0, 1, {}}}; // server pings after 1 s of silence
    // Small, so that a row can fill a socket with a few subscriptions.
    static constexpr int kSmallCap = 3;
    // Kept apart from _server, on which closedSocketLeavesNoMembers needs 1000 channels on one
    // socket.
    DevServer _capped{
        DevServer::Options{0, 0, {"--max-subscriptions", QString::number(kSmallCap)}}};
    std::unique_ptr<Http> _http;
    QString _ana, _ben, _fileUuid;
    qint64 _fileId = 0;

    // The application key is part of the path, which is how the server tells a known application
    // from an unknown one.
    static QString appUrl(const DevServer& server) {
        return server.realtimeUrl() + "/app/" + server.realtimeKey() +
               "?protocol=7&client=test&version=1.0&flash=false";
    }
    QString appUrl() { return appUrl(_server); }

    // What /api/broadcasting/auth would answer, made here for any channel.
    QString signature(const QString& socketId, const QString& channel,
                      const QString& channelData = {}) {
        // The signed text is the socket id, the channel and, if present, the channel data, joined
        // by colons, such as 1.2:presence-file.x:{"user_id":1}. The result is the key, a colon and
        // the hex HMAC-SHA256 of that text under the secret.
        QString message = socketId + ":" + channel;
        // Without channel data the second colon is left out too; a trailing colon would change the
        // signed text.
        if (!channelData.isEmpty()) message += ":" + channelData;
        return _server.realtimeKey() + ":" +
               QString::fromLatin1(QMessageAuthenticationCode::hash(
                                       message.toUtf8(), _server.realtimeSecret().toUtf8(),
                                       QCryptographicHash::Sha256)
                                       .toHex());
    }

    // Subscribes to a presence channel as user `userId`, signed here.
    void joinAs(PusherPeer& peer, const QString& channel, int userId) {
        // User 3 gives {"user_id":3}. The same string is signed and sent, since the signature
        // holds only for these exact bytes. No account is looked up here, so an id without a user
        // works as well.
        const QString channelData = QStringLiteral(R"({"user_id":%1})").arg(userId);
        bj::object data = channelOnly(channel);
        data["auth"] = json::toJson(signature(peer.socketId(), channel, channelData));
        data["channel_data"] = json::toJson(channelData);
        // Returns without waiting for an answer; callers wait for the success event themselves.
        peer.send("pusher:subscribe", data);
    }

    // Authorises through the REST API and subscribes; yields the channel data.
    bj::object subscribe(PusherPeer& peer, const QString& token, const QString& channel) {
        // The signature is tied to this connection's socket id, so one obtained for another peer
        // would not fit.
        const QString socketId = peer.socketId();
        const HttpReply r =
            _http->send("POST", "/api/broadcasting/auth", token,
                        "socket_id=" + socketId.toLatin1() + "&channel_name=" + channel.toLatin1(),
                        "application/x-www-form-urlencoded");
        // A refusal sends nothing and yields an empty object, which callers detect with empty().
        if (r.status != 200) return {};
        bj::object data;
        data["channel"] = json::toJson(channel);
        // Both values are passed on as the server returned them, because changed channel data
        // would no longer match the signature.
        data["auth"] = r.json().as_object().at("auth");
        data["channel_data"] = r.json().as_object().at("channel_data");
        peer.send("pusher:subscribe", data);
        return data;
    }

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY2(_capped.start(), qPrintable(_capped.errorString()));
        // The order fixes the ids: Ana becomes user 1 and Ben user 2, which the sharing call below
        // and the expected presence data rely on.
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
        // The test answers by hand, so that it can reply to one ping and then leave the next
        // unanswered.
        peer.answerPings = false;
        const auto est = peer.waitFor("pusher:connection_established");
        QVERIFY(est);
        QVERIFY(est->at("data").is_string()); // JSON text, as Pusher servers send it
        const bj::object d = dataOf(*est);
        QVERIFY(QRegularExpression("^\\d+\\.\\d+$")
                    .match(json::toQString(d.at("socket_id").as_string()))
                    .hasMatch());
        // The announced timeout is the 1 given in _server's options.
        QCOMPARE(d.at("activity_timeout").to_number<int>(), 1);

        peer.send("pusher:ping", {});
        QVERIFY(peer.waitFor("pusher:pong"));
        // Silent for a second: the server pings; answering keeps us connected.
        const auto ping = peer.waitFor("pusher:ping");
        QVERIFY(ping);
        peer.send("pusher:pong", {});
        // Longer than the one second timeout, so a pong that had not counted would have time to
        // show. From here on the test sends nothing, which leads to the close checked below.
        QTest::qWait(1500);
        QVERIFY(!peer.closed);
        // Not answering gets the connection closed.
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed, 6000);
        // 4201 is Pusher's close code for a pong that did not arrive in time.
        QCOMPARE(peer.closeCode, 4201);
    }

    void unknownApplication() {
        PusherPeer peer(_server.realtimeUrl() + "/app/" + QString(64, u'0') + "?protocol=7");
        const auto err = peer.waitFor("pusher:error");
        QVERIFY(err);
        // The same code must arrive twice: in the error frame, whose data is an object and not
        // text, and as the close code of the socket.
        QCOMPARE(err->at("data").as_object().at("code").to_number<int>(), 4001);
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed, 5000);
        QCOMPARE(peer.closeCode, 4001);
        QVERIFY(!peer.waitFor("pusher:connection_established", {}, 0, 300));
    }

    // All rows must be refused with 4009. KEY and SIGNED are placeholders that the test replaces,
    // since the real key and socket id are not known when the rows are built.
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
        // The signature is genuine but made for user 1, while the data sent claims user 99.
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
        // Signing has to wait until the peer is connected, because the socket id is part of the
        // signed text.
        if (auth == QLatin1String("SIGNED")) // signed for other channel data
            auth = signature(socketId, channel, R"({"user_id":1})");
        // With the real key in front, a row such as KEY:abc is refused for its signature and not
        // for an unknown key.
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
        // An error alone is not enough: the refused channel must not be confirmed as well.
        QVERIFY(!peer.waitFor("pusher_internal:subscription_succeeded", {}, 0, 300));
    }

    // Follows one file channel through joining, locking, unlocking and leaving. The steps build on
    // each other, since the later waits count on which events each peer has already received.
    void presenceAndLockEvents() {
        const QString channel = "presence-file." + _fileUuid;
        PusherPeer ana(appUrl()), ben(appUrl());
        QVERIFY(!subscribe(ana, _ana, channel).empty());
        const auto ok = ana.waitFor("pusher_internal:subscription_succeeded", channel);
        QVERIFY(ok);
        bj::object presence = dataOf(*ok).at("presence").as_object();
        QCOMPARE(presence.at("count").to_number<int>(), 1);
        // The hash maps each user id, as a text key, to that user's details. Comparing the whole
        // text also catches extra fields and extra members.
        QCOMPARE(json::dumpText(presence.at("hash")),
                 QStringLiteral(R"({"1":{"id":1,"name":"Ana"}})"));

        QVERIFY(!subscribe(ben, _ben, channel).empty());
        const auto okBen = ben.waitFor("pusher_internal:subscription_succeeded", channel);
        QVERIFY(okBen);
        // Ben's own join is included in the count he receives: Ana and Ben make 2.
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
        // The user who took the lock hears the event too; the sender is not left out.
        QVERIFY(ben.waitFor("FileEditingStarted", channel));
        QCOMPARE(_http->del(lock, _ben).status, 200);
        QVERIFY(ana.waitFor("FileEditingStopped", channel));

        // Leaving announces the departure; a left channel gets nothing more.
        ben.send("pusher:unsubscribe", obj({{"channel", json::toJson(channel)}}));
        // Waiting for the departure shows that the server has handled the unsubscribe before the
        // next lock is broadcast. Without it Ben might still rightly receive that event.
        const auto removed = ana.waitFor("pusher_internal:member_removed", channel);
        QVERIFY(removed);
        QCOMPARE(dataOf(*removed).at("user_id").to_number<int>(), 2);
        QCOMPARE(_http->send("POST", lock, _ana).status, 200);
        // The 1 passes over the start event from Ben's lock, so this waits for the second one,
        // caused by Ana's.
        QVERIFY(ana.waitFor("FileEditingStarted", channel, 1));
        QTest::qWait(200);
        // Ben already holds one start event, from his own lock; a second would mean he still gets
        // the channel's events.
        QVERIFY(!ben.waitFor("FileEditingStarted", channel, 1, 300));
        // The file is shared by the class's tests, so the lock is not left behind.
        QCOMPARE(_http->del(lock, _ana).status, 200);
    }

    // Names Pusher would not take and channels past the socket's limit are
    // refused with an error frame; the socket stays open and usable. Before
    // the row's channel the socket holds `held` channels ("held-0"...) on a
    // server that allows kSmallCap.
    void refusedSubscriptions_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("code"); // 0: subscribed
        // 200 and 201 characters stand on either side of the longest accepted name.
        QTest::newRow("200 characters") << QString(200, u'a') << 0 << 0;
        QTest::newRow("201 characters") << QString(201, u'a') << 0 << 4302;
        // Far too long for a name, yet the message still fits the size limit, so the answer is an
        // error frame and not the close seen in oversizedMessageCloses.
        QTest::newRow("60 KB") << QString(60000, u'a') << 0 << 4302;
        QTest::newRow("Pusher's punctuation") << "a_b-c=d@e,f.g;h" << 0 << 0;
        // 4009 and not 4302 shows that the name itself passed and that the absent signature was
        // the reason.
        QTest::newRow("our presence channel")
            << "presence-file.6f1c2b7e-0d3a-4c8e-9b1f-2a4d5e6f7a8b" << 0 << 4009; // unsigned
        QTest::newRow("space") << "file 1" << 0 << 4302;
        // With a colon in the name, channel private-a:b would give the same signed text as channel
        // private-a with channel data b. The row is unsigned as well, so 4302 shows that the name
        // is checked before the signature.
        QTest::newRow("colon, the signature's separator") << "private-a:b" << 0 << 4302;
        QTest::newRow("slash") << "a/b" << 0 << 4302;
        QTest::newRow("hash") << "#server-to-user-1" << 0 << 4302;
        QTest::newRow("not ASCII") << "café" << 0 << 4302;
        // Two channels are held, so this one is the third and still fits.
        QTest::newRow("the last place") << "fine" << kSmallCap - 1 << 0;
        QTest::newRow("past the limit") << "one-more" << kSmallCap << 4303;
        // Subscribing again to a held channel takes no new place, so it succeeds even with all
        // three taken.
        QTest::newRow("held already, at the limit") << "held-0" << kSmallCap << 0;
    }
    void refusedSubscriptions() {
        QFETCH(QString, channel);
        QFETCH(int, held);
        QFETCH(int, code);
        PusherPeer peer(appUrl(_capped));
        // Asking for the socket id first makes sure that the connection is established before
        // anything is sent.
        QVERIFY(!peer.socketId().isEmpty());
        for (int i = 0; i < held; ++i) {
            peer.send("pusher:subscribe", channelOnly(QStringLiteral("held-%1").arg(i)));
            // Each held channel is confirmed before the next step, so the socket's count is known
            // when the row's channel is tried.
            QVERIFY(peer.waitFor("pusher_internal:subscription_succeeded",
                                 QStringLiteral("held-%1").arg(i)));
        }

        const QString succeeded = QStringLiteral("pusher_internal:subscription_succeeded");
        // In the held-0 row one success for this channel has already arrived, so earlier is 1 and
        // the wait below needs a second. In the other rows it is 0.
        const int earlier = peer.count(succeeded, channel);
        peer.send("pusher:subscribe", channelOnly(channel));
        if (code == 0) {
            QVERIFY(peer.waitFor(succeeded, channel, earlier));
            QVERIFY(!peer.waitFor("pusher:error", {}, 0, 100));
        } else {
            const auto err = peer.waitFor("pusher:error");
            QVERIFY(err);
            const bj::object& d = err->at("data").as_object();
            QCOMPARE(d.at("code").to_number<int>(), code);
            // A missing message counts as an empty one, so the frame must carry a text as well as
            // the code.
            QVERIFY(!json::stringIf(d, "message").value_or(QString()).isEmpty());
            QVERIFY(!peer.waitFor(succeeded, channel, earlier, 300));
        }

        // Still open and usable: with a place freed, a channel is taken.
        if (held > 0) peer.send("pusher:unsubscribe", channelOnly("held-0"));
        // This fits in each row. With three channels held, dropping held-0 leaves two and this
        // makes three again; rows that held none have at most one channel before it.
        peer.send("pusher:subscribe", channelOnly("after"));
        QVERIFY(peer.waitFor(succeeded, "after"));
        QVERIFY(!peer.closed);
    }

    // A message past the limit closes the socket before the server holds it.
    void oversizedMessageCloses() {
        PusherPeer peer(appUrl());
        QVERIFY(!peer.socketId().isEmpty());
        // The name alone is 71680 characters, against the 60000 that refusedSubscriptions sends
        // and gets an error frame for.
        peer.send("pusher:subscribe", channelOnly(QString(70 * 1024, u'a')));
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed, 5000);
        QCOMPARE(peer.closeCode, int(QWebSocketProtocol::CloseCodeTooMuchData));
        // The socket is closed at the WebSocket level, without a Pusher error frame first.
        QVERIFY(!peer.waitFor("pusher:error", {}, 0, 100));
    }

    // Whether it says goodbye or drops, a socket that held many presence
    // channels leaves no member behind: the others hear it go, and a new
    // subscriber finds only the members still connected.
    void closedSocketLeavesNoMembers_data() {
        QTest::addColumn<bool>("drop");
        QTest::newRow("closed") << false;
        QTest::newRow("connection dropped") << true;
    }
    // User 1 joins 1000 channels on one socket, user 2 watches the first of them, and user 3 looks
    // at the first and the last after the socket has gone.
    void closedSocketLeavesNoMembers() {
        QFETCH(bool, drop);
        const int count = 1000;
        // The flag is part of the name, so the two rows use different channels and members of one
        // cannot turn up in the other.
        const QString prefix = QStringLiteral("presence-file.many-%1-").arg(drop);
        const QString first = prefix + "0", last = prefix + QString::number(count - 1);
        auto many = std::make_unique<PusherPeer>(appUrl());
        QVERIFY(!many->socketId().isEmpty());
        for (int i = 0; i < count; ++i)
            joinAs(*many, prefix + QString::number(i), 1);
        // Messages on one socket arrive in order, so the confirmation of the last channel follows
        // the handling of the earlier requests. The longer timeout allows for 1000 signed
        // subscriptions.
        QVERIFY(many->waitFor("pusher_internal:subscription_succeeded", last, 0, 15000));
        PusherPeer stays(appUrl());
        joinAs(stays, first, 2);
        const auto joined = stays.waitFor("pusher_internal:subscription_succeeded", first);
        QVERIFY(joined);
        // Shows that user 1 was present before the socket ends; otherwise the later absence would
        // prove nothing.
        QCOMPARE(dataOf(*joined).at("presence").as_object().at("count").to_number<int>(), 2);

        // abort() drops the connection at once, while close() starts the WebSocket closing
        // handshake.
        if (drop)
            many->ws.abort();
        else
            many->ws.close();
        many.reset();
        const auto removed = stays.waitFor("pusher_internal:member_removed", first);
        QVERIFY(removed);
        QCOMPARE(dataOf(*removed).at("user_id").to_number<int>(), 1);

        // Joins after the removal has been heard, so its member lists show the state left behind.
        PusherPeer fresh(appUrl());
        joinAs(fresh, first, 3);
        joinAs(fresh, last, 3);
        const auto onFirst = fresh.waitFor("pusher_internal:subscription_succeeded", first);
        const auto onLast = fresh.waitFor("pusher_internal:subscription_succeeded", last);
        QVERIFY(onFirst && onLast);
        // The new subscriber is listed too: users 2 and 3 on the first channel, and 3 alone on the
        // last, which nobody else joined.
        QCOMPARE(json::dumpText(dataOf(*onFirst).at("presence").as_object().at("ids")),
                 QStringLiteral(R"(["2","3"])"));
        QCOMPARE(json::dumpText(dataOf(*onLast).at("presence").as_object().at("ids")),
                 QStringLiteral(R"(["3"])"));
    }

    void lockExpiryIsBroadcast() {
        // A server of its own, with other options, so that a lock running out here cannot disturb
        // the shared file of the other tests.
        DevServer server(DevServer::Options{1, 0, {}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("x@example.test", "X", kPassword));
        const QString t = server.login("x@example.test", kPassword);
        Http http(server.restUrl());
        // A file of size 0 has no content to send, so the upload is completed directly after it is
        // initiated.
        HttpReply r = http.json("POST", "/api/v1/files/upload/initiate", t,
                                obj({{"name", "a"}, {"size", 0}}));
        r = http.send("POST",
                      "/api/v1/files/upload/" +
                          json::toQString(r.data().as_object().at("upload_uuid").as_string()) +
                          "/complete",
                      t);
        const QString uuid = json::toQString(r.data().as_object().at("uuid").as_string());
        const qint64 id = r.data().as_object().at("id").to_number<qint64>();
        // The query parameters that appUrl() adds are left out here, and the connection is still
        // expected to work.
        PusherPeer peer(server.realtimeUrl() + "/app/" + server.realtimeKey());
        const QString socketId = peer.socketId();
        // The steps of subscribe() are written out because that helper sends its request through
        // _http, which is bound to _server.
        r = http.send("POST", "/api/broadcasting/auth", t,
                      "socket_id=" + socketId.toLatin1() + "&channel_name=presence-file." +
                          uuid.toLatin1(),
                      "application/x-www-form-urlencoded");
        bj::object sub;
        sub["channel"] = json::toJson("presence-file." + uuid);
        sub["auth"] = r.json().as_object().at("auth");
        sub["channel_data"] = r.json().as_object().at("channel_data");
        peer.send("pusher:subscribe", sub);
        // The lock is taken only after this confirmation; an event broadcast earlier would not
        // reach the peer.
        QVERIFY(peer.waitFor("pusher_internal:subscription_succeeded"));
        QCOMPARE(http.send("POST", QStringLiteral("/api/v1/files/%1/lock").arg(id), t).status, 200);
        QVERIFY(peer.waitFor("FileEditingStarted"));
        // No unlock request is sent, so this event has to come from the server's own expiry of the
        // lock.
        QVERIFY(peer.waitFor("FileLockExpired"));
    }
};

QTEST_GUILESS_MAIN(TestPusherServer)
#include "tst_pusher_server.moc"
