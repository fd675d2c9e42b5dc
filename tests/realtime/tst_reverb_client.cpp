/*
 * Drives a ReverbClient over real local connections and checks what it sends, what it hands to
 * channel handlers and how it reports failures. A test usually builds a Rig, scripts the two fake
 * servers, connects, subscribes with the recording handler and then compares the frames and HTTP
 * requests that the servers saw with the calls that were recorded. Scripting has to come before
 * the step it affects: the greeting and time-outs before connect(), the authorisation reply before
 * subscribe(). Expected frames are compared as exact text, so key order and the choice between
 * null and an absent key are part of what is tested.
 */
#include "async_test.h"
#include "fake_http_server.h"
#include "fake_ws_server.h"
#include "realtime/reverb_client.h"

#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace velmora;
using velmora::test::FakeHttpServer;
using velmora::test::FakeWsServer;
using Response = velmora::test::ScriptedResponse;
namespace bj = boost::json;

namespace {

// What one handler call received.
struct Call {
    QString event;
    QString data; // the decoded map as JSON text
};

// A client wired to a scripted WebSocket server and a scripted HTTP server
// (channel authorisation), with short time-outs.
struct Rig {
    // Both servers are declared before the client because its constructor call needs their port
    // and URL. Members are destroyed in reverse order, so the client also goes away while its
    // servers still exist.
    FakeWsServer ws;
    FakeHttpServer http;
    std::unique_ptr<ReverbClient> client;
    QList<Call> calls;

    // The token is the one part of the set-up a test can choose; an empty one is used to see what
    // the Authorization header becomes.
    explicit Rig(QString token = QStringLiteral("tok-1")) {
        client = std::make_unique<ReverbClient>(QStringLiteral("127.0.0.1"), ws.port(),
                                                QStringLiteral("app-key"), token, http.url(),
                                                QStringLiteral("ws"));
        // Bounds a connect() that gets no greeting. The time-out test lowers it to 300 ms.
        client->setConnectTimeout(std::chrono::milliseconds(2000));
    }
    // The handler captures this Rig by pointer, so the Rig must stay where it is for as long as
    // the client may call the handler. The data is written back to text, which lets a test compare
    // a whole map, key order included, with one string.
    ReverbClient::Handler recorder() {
        return [this](const QString& event, const bj::object& data) {
            calls << Call{event, json::dumpText(data)};
        };
    }
    // Sends a frame and gives the client time to read it; the ping that
    // follows is answered only after everything before it, so its pong marks
    // the end.
    void deliver(const QString& frame) {
        // Counted before anything is sent, so that a quick pong cannot slip into the starting
        // number. With 3 frames seen so far, the wait below ends at the 4th.
        const int before = int(ws.frames().size());
        ws.sendText(frame);
        ws.sendText(QStringLiteral(R"({"event":"pusher:ping"})"));
        QVERIFY(ws.waitForFrames(before + 1));
    }
};

// Builds the body of a channel authorisation reply. A null argument leaves channel_data out
// altogether; the case of a key present with a JSON null is written by hand in the subscribe rows.
QString authReply(const char* channelData) {
    bj::object o;
    o["auth"] = "app-key:signature";
    if (channelData) o["channel_data"] = channelData;
    return json::dumpText(o);
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named like a test with _data appended
// supplies its rows: the test runs once per row and reads the columns with QFETCH. Renaming one of
// a pair without the other breaks that link. Tests that need servers create their own Rig, so no
// connection, handler or recorded call carries over from one to the next.
class TstReverbClient : public QObject {
    Q_OBJECT
private slots:
    void socketUrl_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("expected");
        // The query is the same in all rows; only scheme, host and port vary. The port is expected
        // in the text even when it is the scheme's default, and an IPv6 host must gain brackets,
        // as otherwise its colons would run into the port: ::1 with 6001 gives [::1]:6001.
        const QString q = QStringLiteral("?protocol=7&client=velmora-qt&version=1.0&flash=false");
        QTest::newRow("dev") << "ws"
                             << "localhost" << 8080 << "ws://localhost:8080/app/k" + q;
        QTest::newRow("ws default port written")
            << "ws"
            << "rt.example.com" << 80 << "ws://rt.example.com:80/app/k" + q;
        QTest::newRow("wss default port written")
            << "wss"
            << "rt.example.com" << 443 << "wss://rt.example.com:443/app/k" + q;
        QTest::newRow("ipv6") << "ws"
                              << "::1" << 6001 << "ws://[::1]:6001/app/k" + q;
    }
    void socketUrl() {
        QFETCH(QString, scheme);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, expected);
        // No connect() here: the address is built from the constructor arguments alone, so the
        // hosts in the rows need not exist.
        ReverbClient c(host, port, QStringLiteral("k"), QString(), QStringLiteral("http://x"),
                       scheme);
        QCOMPARE(c.socketUrl().toString(QUrl::FullyEncoded), expected);
    }

    // The greeting's data may arrive as JSON text inside a string or as a plain object, and
    // connect() has to succeed with both. The enum travels through the table as an int and is cast
    // back in the test.
    void connectsWithTheFourQueryParameters_data() {
        QTest::addColumn<int>("greeting");
        QTest::newRow("data as JSON text") << int(FakeWsServer::Greeting::DataAsString);
        QTest::newRow("data as object") << int(FakeWsServer::Greeting::DataAsObject);
    }
    void connectsWithTheFourQueryParameters() {
        QFETCH(int, greeting);
        Rig rig;
        rig.ws.setGreeting(FakeWsServer::Greeting(greeting));
        AWAIT_DONE(rig.client->connect());
        // Compared with the id the server holds for this connection, which shows that it was read
        // from the greeting and not made up by the client.
        QCOMPARE(rig.client->socketId(), std::optional<QString>(rig.ws.last().socketId));
        QVERIFY(rig.client->isConnected());
        const QUrl url = rig.ws.last().requestUrl;
        QCOMPARE(url.path(), QStringLiteral("/app/app-key"));
        QCOMPARE(url.query(),
                 QStringLiteral("protocol=7&client=velmora-qt&version=1.0&flash=false"));
        QVERIFY(!rig.ws.last().headerNames.contains("Sec-WebSocket-Protocol"));
        QCOMPARE(rig.client->activityTimeout(), std::chrono::milliseconds(30000));
    }

    // A greeting without a socket id still completes connect() without error, but the id stays
    // unset. Since the authorisation request has to carry that id, subscribe() then fails before
    // any HTTP request goes out.
    void establishedWithoutSocketIdLeavesSubscribingImpossible() {
        Rig rig;
        rig.ws.setGreeting(FakeWsServer::Greeting::None);
        // Started without waiting for the end: the greeting that completes it is sent by hand
        // below, once the server has a connection to send it on.
        auto connecting = velmora::test::settle(rig.client->connect(), 0);
        QVERIFY(rig.ws.waitForConnections(1));
        rig.ws.sendText(QStringLiteral(R"({"event":"pusher:connection_established","data":"{}"})"));
        QTRY_VERIFY(connecting->done);
        QVERIFY(!connecting->error);
        QCOMPARE(rig.client->socketId(), std::nullopt);
        AWAIT_THROWS(StateError, "Reverb no conectado",
                     rig.client->subscribe(QStringLiteral("presence-file.a"), rig.recorder()));
        QCOMPARE(rig.http.requests().size(), 0);
    }

    // The announced value is in seconds and the expected one in milliseconds. Zero, negative and
    // non-numeric values give the client's default instead.
    void activityTimeoutFromTheHandshake_data() {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<qint64>("expectedMs");
        const qint64 fallback = ReverbClient::kDefaultActivityTimeout.count();
        QTest::newRow("seconds") << "30" << qint64(30000);
        // Cut to whole seconds before the conversion: 2.9 becomes 2 and then 2000 ms, not 2900.
        QTest::newRow("fraction truncated") << "2.9" << qint64(2000);
        QTest::newRow("zero") << "0" << fallback;
        QTest::newRow("negative") << "-5" << fallback;
        // The quotes belong to the value, so the client receives a JSON string; it is not
        // converted to a number, although it looks like one.
        QTest::newRow("text") << "\"30\"" << fallback;
        // As long as a timer can wait (some 24 days), not a wrapped number.
        QTest::newRow("beyond a timer") << "3000000" << qint64(2147483000);
        // This many seconds fits in 64 bits, but times 1000 it is about 3.0e19, beyond the signed
        // limit of about 9.2e18. The limit therefore has to be applied before an integer
        // multiplication, not to its result. The cap, 2147483000, is the largest whole number of
        // seconds whose milliseconds fit in a 32-bit int.
        QTest::newRow("beyond milliseconds") << "30184467709551615" << qint64(2147483000);
    }
    void activityTimeoutFromTheHandshake() {
        QFETCH(QString, announced);
        QFETCH(qint64, expectedMs);
        Rig rig;
        rig.ws.setGreeting(FakeWsServer::Greeting::None);
        auto connecting = velmora::test::settle(rig.client->connect(), 0);
        QVERIFY(rig.ws.waitForConnections(1));
        // The value is pasted in without quotes, so the row itself decides whether the client sees
        // a number or a string.
        rig.ws.sendText(QStringLiteral(R"({"event":"pusher:connection_established",)"
                                       R"("data":{"socket_id":"1.2","activity_timeout":%1}})")
                            .arg(announced));
        QTRY_VERIFY(connecting->done);
        QVERIFY(!connecting->error);
        QCOMPARE(rig.client->activityTimeout().count(), expectedMs);
    }

    // Running out of time fails the connect() call but leaves the socket open. The greeting sent
    // afterwards on the same link is still read and sets the socket id.
    void connectTimesOutAndALateGreetingStillCounts() {
        Rig rig;
        rig.ws.setGreeting(FakeWsServer::Greeting::None);
        rig.client->setConnectTimeout(std::chrono::milliseconds(300));
        AWAIT_THROWS(NetworkError, QString(), rig.client->connect());
        QCOMPARE(rig.client->socketId(), std::nullopt);
        rig.ws.sendText(QStringLiteral(
            R"({"event":"pusher:connection_established","data":{"socket_id":"9.9"}})"));
        QTRY_COMPARE(rig.client->socketId(), std::optional<QString>(QStringLiteral("9.9")));
    }

    void connectFailsWhenTheServerClosesFirst() {
        Rig rig;
        rig.ws.setRefuseWithCode(4001);
        auto s = velmora::test::settle(rig.client->connect());
        QVERIFY(s->done);
        QVERIFY(s->error);
        // Rethrown by hand because the close code has to be read from the exception: the code the
        // server refused with must reach the caller unchanged.
        try {
            std::rethrow_exception(s->error);
        } catch (const RealtimeClosed& e) {
            QCOMPARE(e.closeCode(), 4001);
        } catch (...) {
            QFAIL("expected RealtimeClosed");
        }
        // Nothing to report: the connection never was established.
        QSignalSpy lost(rig.client.get(), &ReverbClient::connectionLost);
        QTest::qWait(50);
        QCOMPARE(lost.size(), 0);
    }

    void pingIsAnsweredExactly() {
        Rig rig;
        AWAIT_DONE(rig.client->connect());
        // Not awaited, as the authorisation result does not matter here. The handler has to be in
        // place as soon as subscribe() is called; without one, the zero calls checked at the end
        // would prove nothing.
        rig.client->subscribe(QStringLiteral("c"), rig.recorder()); // handler registered
        rig.ws.sendText(QStringLiteral(R"({"event":"pusher:ping","channel":"c","data":"{}"})"));
        QVERIFY(rig.ws.waitForFrame([](const QString& f) { return f.contains("pusher:pong"); }));
        // Matched as whole text: the pong carries an empty object as data and repeats neither the
        // channel nor the data string of the ping.
        QVERIFY(rig.ws.frames().contains(QStringLiteral(R"({"event":"pusher:pong","data":{}})")));
        QCOMPARE(rig.calls.size(), 0); // a ping naming a channel is not dispatched
    }

    // The channel decides whether a frame is dispatched, and unusable data does not stop it. Data
    // that is missing, null, a number, broken JSON text or text holding something other than an
    // object reaches the handler as an empty map. Rows that are not dispatched leave event and
    // data blank, since the test does not read them.
    void channelMessages_data() {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("dispatched");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("data");
        QTest::newRow("data as JSON text")
            << "{\"event\":\"E\",\"channel\":\"c\",\"data\":\"{\\\"a\\\":1,\\\"b\\\":[2]}\"}"
            << true << "E"
            << R"({"a":1,"b":[2]})";
        // The keys are deliberately not in alphabetical order: z must still come before a after
        // parsing and writing back.
        QTest::newRow("data as object")
            << R"({"event":"E","channel":"c","data":{"z":1,"a":2}})" << true << "E"
            << R"({"z":1,"a":2})";
        // A missing event name does not block dispatch; the handler gets an empty name.
        QTest::newRow("no event") << R"({"channel":"c","data":{}})" << true << ""
                                  << "{}";
        QTest::newRow("no data") << R"({"event":"E","channel":"c"})" << true << "E"
                                 << "{}";
        QTest::newRow("null data") << R"({"event":"E","channel":"c","data":null})" << true << "E"
                                   << "{}";
        QTest::newRow("number data") << R"({"event":"E","channel":"c","data":5})" << true << "E"
                                     << "{}";
        QTest::newRow("invalid JSON text")
            << "{\"event\":\"E\",\"channel\":\"c\",\"data\":\"{nope\"}" << true << "E"
            << "{}";
        QTest::newRow("JSON text of an array")
            << R"({"event":"E","channel":"c","data":"[1]"})" << true << "E"
            << "{}";
        // Events with the pusher_internal: prefix go to the channel's handler, unlike pusher:error
        // below, which the client keeps to itself even when it names a subscribed channel.
        QTest::newRow("internal event")
            << R"({"event":"pusher_internal:member_added","channel":"c","data":"{}"})" << true
            << "pusher_internal:member_added"
            << "{}";
        QTest::newRow("unknown channel")
            << R"({"event":"E","channel":"other","data":{}})" << false << ""
            << "";
        QTest::newRow("no channel") << R"({"event":"E","data":{}})" << false << ""
                                    << "";
        QTest::newRow("pusher:error on the channel")
            << R"({"event":"pusher:error","channel":"c","data":{"code":4009}})" << false << ""
            << "";
        QTest::newRow("not JSON") << "hello" << false << ""
                                  << "";
        QTest::newRow("JSON array") << R"([{"event":"E","channel":"c"}])" << false << ""
                                    << "";
        QTest::newRow("channel not a string")
            << R"({"event":"E","channel":7,"data":{}})" << false << ""
            << "";
    }
    void channelMessages() {
        QFETCH(QString, frame);
        QFETCH(bool, dispatched);
        QFETCH(QString, event);
        QFETCH(QString, data);
        Rig rig;
        // A handler, unlike a single queued reply, answers however many authorisation requests
        // come in.
        rig.http.setHandler(
            [](const auto&) { return Response::raw(200, authReply(nullptr).toUtf8()); });
        AWAIT_DONE(rig.client->connect());
        AWAIT_DONE(rig.client->subscribe(QStringLiteral("c"), rig.recorder()));
        rig.deliver(frame);
        QCOMPARE(rig.calls.size(), dispatched ? 1 : 0);
        if (dispatched) {
            QCOMPARE(rig.calls[0].event, event);
            QCOMPARE(rig.calls[0].data, data);
        }
        QVERIFY(rig.client->isConnected()); // nothing here ends the connection
    }

    // The two optional parts of the reply are treated differently. A missing auth is still sent,
    // as null, while a missing or null channel_data is left out of the frame. When present,
    // channel_data is passed on as the string it came as, hence the escaped quotes in the first
    // row, and is not unpacked into an object.
    void subscribeAuthorisesThenSubscribes_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("frame");
        QTest::newRow("presence with channel_data")
            << "tok-1"
            << "presence-file.u-1" << authReply(R"({"user_id":3})")
            << "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"presence-file.u-1\","
               "\"auth\":"
               "\"app-key:signature\",\"channel_data\":\"{\\\"user_id\\\":3}\"}}";
        QTest::newRow("no channel_data")
            << "tok-1"
            << "private-x" << authReply(nullptr)
            << R"({"event":"pusher:subscribe","data":{"channel":"private-x","auth":"app-key:signature"}})";
        // The empty token and the space and ampersand in the channel also test the HTTP side: the
        // form body must carry a+b%26c, while the frame keeps the name as it is.
        QTest::newRow("null channel_data and no auth")
            << ""
            << "a b&c"
            << R"({"channel_data":null})"
            << R"({"event":"pusher:subscribe","data":{"channel":"a b&c","auth":null}})";
    }
    void subscribeAuthorisesThenSubscribes() {
        QFETCH(QString, token);
        QFETCH(QString, channel);
        QFETCH(QString, reply);
        QFETCH(QString, frame);
        Rig rig(token);
        rig.http.enqueue(Response::raw(200, reply.toUtf8(), "application/json"));
        AWAIT_DONE(rig.client->connect());
        AWAIT_DONE(rig.client->subscribe(channel, rig.recorder()));

        QCOMPARE(rig.http.requests().size(), 1);
        const auto& req = rig.http.request(0);
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.target, QByteArray("/api/broadcasting/auth"));
        // Our three headers, in this order (Qt adds its own around them).
        QList<QByteArray> ours;
        for (const QByteArray& n : req.headers.names())
            if (n == "Authorization" || n == "Accept" || n == "Content-Type") ours << n;
        QCOMPARE(ours, (QList<QByteArray>{"Authorization", "Accept", "Content-Type"}));
        // Trimmed on both sides for the row with the empty token: the space after Bearer may be
        // lost in transit as trailing white space of a header, and both sides then compare as
        // Bearer alone.
        QCOMPARE(req.header("Authorization").trimmed(), ("Bearer " + token.toUtf8()).trimmed());
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
        QCOMPARE(req.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // The field order is fixed by this comparison. The channel name goes through the client's
        // own encoder, whose output formEncoding checks against literal values.
        QCOMPARE(req.body, "socket_id=" + rig.ws.last().socketId.toUtf8() +
                               "&channel_name=" + ReverbClient::formEncode(channel));

        QVERIFY(rig.ws.waitForFrame([&](const QString& f) { return f == frame; }));
    }

    // These are the rules of HTML form encoding, not of general URL encoding: a space becomes a
    // plus, so a real plus must become %2B, and the star stays while the tilde is escaped. Other
    // characters are escaped byte by byte in UTF-8, which is why ñ gives two groups.
    void formEncoding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("plain") << "presence-file.ab_9" << QByteArray("presence-file.ab_9");
        QTest::newRow("space and reserved") << "a b&c=d+e/f" << QByteArray("a+b%26c%3Dd%2Be%2Ff");
        QTest::newRow("star kept, tilde encoded") << "*~" << QByteArray("*%7E");
        QTest::newRow("non-ASCII as UTF-8") << "ñ" << QByteArray("%C3%B1");
    }
    void formEncoding() {
        QFETCH(QString, text);
        QFETCH(QByteArray, encoded);
        QCOMPARE(ReverbClient::formEncode(text), encoded);
    }

    // Success means exactly 200. The body sent is a valid authorisation in all rows, so the status
    // alone must cause the refusal.
    void refusedAuthorisation_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("201 is not 200") << 201;
        QTest::newRow("403") << 403;
        QTest::newRow("500") << 500;
        QTest::newRow("redirect not followed") << 302;
    }
    void refusedAuthorisation() {
        QFETCH(int, status);
        Rig rig;
        Response r = Response::raw(status, authReply(nullptr).toUtf8(), "application/json");
        // Gives the redirect a target to follow. The later check for a single request then shows
        // that the client stayed where it was and reported 302 as the failure.
        if (status == 302) r.header("Location", "/elsewhere");
        rig.http.enqueue(r);
        AWAIT_DONE(rig.client->connect());
        AWAIT_THROWS(
            ApiException,
            QStringLiteral("No se pudo autenticar el canal presence-file.x (%1)").arg(status),
            rig.client->subscribe(QStringLiteral("presence-file.x"), rig.recorder()));
        QCOMPARE(rig.http.requests().size(), 1);
        // No subscribe message, but the handler stays registered.
        rig.deliver(QStringLiteral(R"({"event":"E","channel":"presence-file.x","data":{}})"));
        // deliver() has already seen the pong, and frames arrive in order, so a subscribe message
        // sent earlier would be in the list by now.
        QVERIFY(!rig.ws.frames().join(u'\n').contains(QStringLiteral("pusher:subscribe")));
        QCOMPARE(rig.calls.size(), 1);
    }

    // The connection is dropped in place of a reply, so there is no status to report: the error is
    // a NetworkError, not the ApiException of a refused authorisation. Its text names the port of
    // the HTTP server, not that of the WebSocket server.
    void authorisationTransportFailure() {
        Rig rig;
        rig.http.setHandler([](const auto&) { return Response::dropped(); });
        AWAIT_DONE(rig.client->connect());
        AWAIT_THROWS(NetworkError,
                     QStringLiteral("Se perdió la conexión con el servidor 127.0.0.1:%1 antes de "
                                    "terminar la respuesta")
                         .arg(rig.http.port()),
                     rig.client->subscribe(QStringLiteral("presence-file.x"), rig.recorder()));
    }

    // A realtime server that is not there is told in words (the banner shows
    // this text), not as the socket's "Connection refused".
    void refusedSocketInWords() {
        // No Rig here, because its WebSocket server would be listening. The HTTP address is just a
        // filler, as connect() fails before any channel is authorised. A refusal surfaces as
        // RealtimeClosed, whereas running out of time gives a NetworkError.
        const quint16 port = velmora::test::closedPort();
        ReverbClient client(QStringLiteral("127.0.0.1"), port, QStringLiteral("app-key"),
                            QStringLiteral("tok-1"), QStringLiteral("http://127.0.0.1:1"),
                            QStringLiteral("ws"));
        client.setConnectTimeout(std::chrono::milliseconds(5000));
        AWAIT_THROWS(RealtimeClosed,
                     QStringLiteral("El servidor 127.0.0.1:%1 rechazó la conexión: ¿está en "
                                    "marcha y es correcto el puerto?")
                         .arg(port),
                     client.connect());
    }

    // A second subscribe() for the same channel goes through the full sequence again, with its own
    // authorisation request and its own subscribe message, and from then on only the newer handler
    // is called.
    void subscribingTwiceReplacesTheHandler() {
        Rig rig;
        rig.http.setHandler(
            [](const auto&) { return Response::raw(200, authReply(nullptr).toUtf8()); });
        AWAIT_DONE(rig.client->connect());
        QList<Call> first;
        ReverbClient::Handler firstHandler = [&](const QString& e, const bj::object&) {
            first << Call{e, {}};
        };
        AWAIT_DONE(rig.client->subscribe(QStringLiteral("c"), firstHandler));
        AWAIT_DONE(rig.client->subscribe(QStringLiteral("c"), rig.recorder()));
        QCOMPARE(rig.http.requests().size(), 2);
        // The predicate ignores the frame it is given and counts the whole list, because two
        // matching frames are wanted. Waiting for both here also keeps a late one from being taken
        // for the pong in deliver(), which only counts frames. The filter does not match
        // pusher:unsubscribe, where "un" follows the colon.
        QVERIFY(rig.ws.waitForFrame([&](const QString&) {
            return rig.ws.frames().filter(QStringLiteral("pusher:subscribe")).size() == 2;
        }));
        rig.deliver(QStringLiteral(R"({"event":"E","channel":"c"})"));
        // (The server's subscription confirmations reach the handlers too.)
        auto events = [](const QList<Call>& calls) {
            return std::count_if(calls.begin(), calls.end(),
                                 [](const Call& c) { return c.event == QLatin1String("E"); });
        };
        QCOMPARE(events(first), 0);
        QCOMPARE(events(rig.calls), 1);
    }

    void unsubscribeRemovesTheHandlerAndAlwaysSends() {
        Rig rig;
        rig.http.setHandler(
            [](const auto&) { return Response::raw(200, authReply(nullptr).toUtf8()); });
        AWAIT_DONE(rig.client->connect());
        AWAIT_DONE(rig.client->subscribe(QStringLiteral("c"), rig.recorder()));
        AWAIT_DONE(rig.client->unsubscribe(QStringLiteral("c")));
        // This channel was never subscribed, yet the message must still go out. As it is the last
        // one sent, waiting for it means that the one for c has arrived too.
        AWAIT_DONE(rig.client->unsubscribe(QStringLiteral("never")));
        QVERIFY(rig.ws.waitForFrame([](const QString& f) {
            return f ==
                   QLatin1String(R"({"event":"pusher:unsubscribe","data":{"channel":"never"}})");
        }));
        QVERIFY(rig.ws.frames().contains(
            QStringLiteral(R"({"event":"pusher:unsubscribe","data":{"channel":"c"}})")));
        rig.deliver(QStringLiteral(R"({"event":"E","channel":"c"})"));
        QCOMPARE(rig.calls.size(), 0);
    }

    void disconnectClosesAndForbidsSubscribing() {
        Rig rig;
        AWAIT_DONE(rig.client->connect());
        // Attached before disconnect(), so that a signal raised during the closing would be
        // counted.
        QSignalSpy lost(rig.client.get(), &ReverbClient::connectionLost);
        AWAIT_DONE(rig.client->disconnect());
        // The server learns of the closing a little later than the client, hence the retry, while
        // the socket id must be gone as soon as disconnect() has finished.
        QTRY_VERIFY(rig.ws.last().closed);
        QCOMPARE(rig.client->socketId(), std::nullopt);
        AWAIT_THROWS(StateError, "Reverb no conectado",
                     rig.client->subscribe(QStringLiteral("c"), rig.recorder()));
        QCOMPARE(rig.http.requests().size(), 0);
        QCOMPARE(lost.size(), 0); // our own closing is no loss
    }

    // The state before the first connect() gives the same error as the state after a disconnect,
    // again without an authorisation request.
    void subscribeBeforeConnect() {
        Rig rig;
        AWAIT_THROWS(StateError, "Reverb no conectado",
                     rig.client->subscribe(QStringLiteral("c"), rig.recorder()));
        QCOMPARE(rig.http.requests().size(), 0);
    }

    // The link ends in one of the ways a server or a network ends it; the
    // client reports it once, with the close code, and stops being connected.
    void lossIsNoticed_data() {
        // A close frame's code is passed on as received, and even the normal code 1000 counts as a
        // loss because the server closed the link. The other two rows have no close frame to take
        // a code from, so the client supplies kAbnormalClose.
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("code");
        QTest::newRow("close frame 4200") << "close" << 4200;
        QTest::newRow("close frame 4001") << "close" << 4001;
        QTest::newRow("close frame 1000") << "close" << 1000;
        QTest::newRow("dropped link") << "drop" << int(ReverbClient::kAbnormalClose);
        QTest::newRow("silent link") << "silent" << int(ReverbClient::kAbnormalClose);
    }
    void lossIsNoticed() {
        QFETCH(QString, how);
        QFETCH(int, code);
        Rig rig;
        // Set before connecting because the greeting announces it. In the silent row the client
        // probes after 1 s without traffic and gives up 300 ms later, so the loss is due at about
        // 1.3 s, well within the 5 s wait below.
        rig.ws.setActivityTimeout(1);
        rig.client->setPongTimeout(std::chrono::milliseconds(300));
        if (how == QLatin1String("silent")) rig.ws.setAnswerPings(false);
        AWAIT_DONE(rig.client->connect());
        QSignalSpy lost(rig.client.get(), &ReverbClient::connectionLost);
        if (how == QLatin1String("close")) rig.ws.closeWith(code, QStringLiteral("bye"));
        if (how == QLatin1String("drop")) rig.ws.drop();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 5000);
        QCOMPARE(lost.at(0).at(0).toInt(), code);
        QVERIFY(!rig.client->isConnected());
        if (how == QLatin1String("silent")) {
            // One probe, exactly, after the announced second of silence.
            QCOMPARE(rig.ws.frames().filter(QStringLiteral("pusher:ping")),
                     QStringList{QStringLiteral(R"({"event":"pusher:ping","data":{}})")});
        }
        AWAIT_THROWS(StateError, "Reverb no conectado",
                     rig.client->subscribe(QStringLiteral("c"), rig.recorder()));
        // Leaves time for a second report, from a leftover timer or a later socket event, to show
        // up before the count is checked again.
        QTest::qWait(100);
        QCOMPARE(lost.size(), 1);
    }

    // Two probes are needed as evidence. The first goes out after about 1 s, and if its pong were
    // not accepted, the link would be given up at about 1.3 s, before the second probe, due at
    // about 2 s.
    void answeredProbesKeepTheLink() {
        Rig rig;
        rig.ws.setActivityTimeout(1);
        rig.client->setPongTimeout(std::chrono::milliseconds(300));
        AWAIT_DONE(rig.client->connect());
        QSignalSpy lost(rig.client.get(), &ReverbClient::connectionLost);
        QVERIFY(rig.ws.waitForFrame([&](const QString&) {
            return rig.ws.frames().filter(QStringLiteral("pusher:ping")).size() >= 2;
        }));
        QCOMPARE(lost.size(), 0);
        QVERIFY(rig.client->isConnected());
    }

    // An error event without a channel is only a message. The code inside it must not be treated
    // like the code of a close frame, and the pong awaited in deliver() shows that the client went
    // on reading after it.
    void pusherErrorIsNoLoss() {
        Rig rig;
        AWAIT_DONE(rig.client->connect());
        QSignalSpy lost(rig.client.get(), &ReverbClient::connectionLost);
        rig.deliver(
            QStringLiteral(R"({"event":"pusher:error","data":{"code":4301,"message":"x"}})"));
        QCOMPARE(lost.size(), 0);
        QVERIFY(rig.client->isConnected());
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop that sockets and timers
// need without requiring a display. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstReverbClient)
#include "tst_reverb_client.moc"
