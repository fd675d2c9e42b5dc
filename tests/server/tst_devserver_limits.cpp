// velmora-devserver under hostile or careless clients: bodies and heads over
// their limits, idle and half-sent requests, sign-in guessing, the API rate
// limit, requests that must not wait for each other, and an upload changed
// while it completes. Raw sockets where a real client would not misbehave
// that way.
#include "common/hashing.h"
#include "dev_server.h"
#include "http_helper.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <functional>
#include <memory>

using namespace velmora;
using namespace velmora::test;

namespace {
// Every account these tests add has this password, so a failed sign-in for Ana or Ben comes from
// the test sending something else on purpose.
const QString kPassword = QStringLiteral("correct-horse-1");

// Sends `request` as it is and reads until the server closes the connection
// or `waitMs` pass; what came back.
QByteArray exchangeRaw(quint16 port, const QByteArray& request, int waitMs = 10000) {
    // The waitFor calls drive the socket by themselves, with no event loop, so the bytes go out
    // exactly as given and nothing adds or corrects a header.
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    // This text has no status line, so statusOf turns it into 0 and the caller's comparison of
    // statuses fails.
    if (!s.waitForConnected(5000)) return "not connected";
    s.write(request);
    s.waitForBytesWritten(5000);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    // The server's close is what normally ends the loop. An answer on a connection that stays open
    // holds it until the server's own time-out or `waitMs`, so requests that the server reads to
    // the end ask for "Connection: close".
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < waitMs) {
        // Waits in slices of 200 ms. A false result may mean a quiet slice or a closed connection,
        // and the loop condition tells the two apart.
        if (s.waitForReadyRead(200)) got += s.readAll();
    }
    // Bytes that arrived together with the close are still in the socket's buffer once the loop
    // has ended.
    got += s.readAll();
    return got;
}

// The prefix is nine bytes long, so "HTTP/1.1 413 ..." has its three digits at 9 to 11 and gives
// 413. An empty answer, or one that does not begin as HTTP/1.1, gives 0, which no test expects.
int statusOf(const QByteArray& response) {
    if (!response.startsWith("HTTP/1.1 ")) return 0;
    return response.mid(9, 3).toInt();
}
} // namespace

// One server, with a 2 s request time-out, serves most of these tests; initTestCase starts it and
// leaves Ana's token and an HTTP client for the others. Tests that need a rate limit start a
// server of their own, because its counts would otherwise refuse the requests of the rest.
// Malformed or unfinished requests go through raw sockets, overlapping ones through a
// QNetworkAccessManager, and the remaining ones through `_http`, one after the other. The shared
// server keeps its state between tests: Ben's sign-in stays throttled after
// signInGuessingIsThrottled, so later tests there use Ana's token.
class TestDevServerLimits : public QObject {
    Q_OBJECT

    DevServer _server{DevServer::Options{0, 0, {"--request-timeout", "2"}}};
    // Made only after the server has started, because it is built from the server's REST URL.
    std::unique_ptr<Http> _http;
    QString _ana;

    // Gives a path without a host, so it serves the shared server and the ones that single tests
    // start.
    QString api(const QString& p) { return QStringLiteral("/api/v1") + p; }
    // Opens an upload for Ana and returns its id; no content is sent yet. The size and the chunk
    // size settle which chunks are expected: 3000 and 1000 make three.
    QString startUpload(qint64 size, qint64 chunkSize) {
        const HttpReply r =
            _http->json("POST", api("/files/upload/initiate"), _ana,
                        obj({{"name", json::toJson(QStringLiteral("u-%1.bin").arg(++_uploads))},
                             {"size", size},
                             {"chunk_size", chunkSize}}));
        return json::toQString(r.data().as_object().at("upload_uuid").as_string());
    }
    // Raised before each use, so the names run u-1.bin, u-2.bin and so on, and no two uploads of a
    // run share one.
    int _uploads = 0;

private slots:
    // Qt Test runs this first and skips the test functions if a check in it fails, so they can
    // rely on a running server and a valid token. The order counts: accounts need the started
    // server, and the sign-in needs the account.
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY(_server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(_server.addUser("ben@example.test", "Ben", kPassword));
        _ana = _server.login("ana@example.test", kPassword);
        QVERIFY(!_ana.isEmpty());
        _http = std::make_unique<Http>(_server.restUrl());
    }

    // Each refused before the server reads (or keeps) what is over the limit:
    // a body declared too large is answered without being sent at all.
    void oversizedRequests_data() {
        // The rows are built after initTestCase, so they can already contain Ana's token and a
        // real upload id.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        // Ends with its own line break, so it can be put between any two header lines of a
        // request.
        const QByteArray bearer = "Authorization: Bearer " + _ana.toLatin1() + "\r\n";
        // 1073741824 is 1024³, but only nine bytes of the body follow. A server that waited for
        // the rest would not answer 413, so the refusal has to come from the declared length
        // alone.
        QTest::newRow("1 GiB sign-in body, declared")
            << QByteArray("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                          "application/json\r\n"
                          "Content-Length: 1073741824\r\n\r\n{\"email\":")
            << 413;
        // A chunked body declares no total, so the limit can only be noticed by counting what
        // arrives. 0x100001 is 1048577, one byte more than 1 MiB, and the hexadecimal size line
        // must match the length of the filler.
        QTest::newRow("JSON body just over 1 MiB, chunked")
            << QByteArray("POST /api/v1/folders HTTP/1.1\r\nHost: x\r\n" + bearer +
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          "100001\r\n" + QByteArray(0x100001, ' ') + "\r\n0\r\n\r\n")
            << 413;
        // Ana owns this upload and its chunks are 1000 bytes. The next row declares 200000, far
        // more than a chunk and its form headers need, and sends no body. The row without a token
        // uses the same upload, so its 401 cannot come from an unknown id.
        const QString upload = startUpload(3000, 1000);
        QTest::newRow("chunk over its upload's chunk size")
            << QByteArray("POST /api/v1/files/upload/" + upload.toLatin1() +
                          "/chunk HTTP/1.1\r\nHost: x\r\n" + bearer +
                          "Content-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: 200000\r\n\r\n")
            << 413;
        // The id is one the server never gave out. The dashes are not a form with boundary "b"
        // either, so a 404 shows that the upload is looked up before the form can be complained
        // about.
        QTest::newRow("chunk for no upload of the caller")
            << QByteArray("POST /api/v1/files/upload/nope/chunk HTTP/1.1\r\nHost: x\r\n" + bearer +
                          "Content-Type: multipart/form-data; boundary=b\r\n"
                          "Connection: close\r\nContent-Length: 2000\r\n\r\n" +
                          QByteArray(2000, '-'))
            << 404;
        // The upload exists and the request differs from an accepted one first of all in its
        // missing Authorization header, so 401 must win over anything wrong with the body.
        QTest::newRow("chunk without a token")
            << QByteArray("POST /api/v1/files/upload/" + upload.toLatin1() +
                          "/chunk HTTP/1.1\r\nHost: x\r\n"
                          "Content-Type: multipart/form-data; boundary=b\r\n"
                          "Connection: close\r\nContent-Length: 2000\r\n\r\n" +
                          QByteArray(2000, '-'))
            << 401;
        // The filler value is 20480 bytes. The request carries no token although /auth/me needs
        // one, so 431 also shows that the size of the head is judged before the sign-in.
        QTest::newRow("20 KiB header line")
            << QByteArray("GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nX-Filler: " +
                          QByteArray(20 * 1024, 'a') + "\r\n\r\n")
            << 431;
        // There is no method, path or version to parse. The answer must still begin with an
        // HTTP/1.1 status line, or statusOf would give 0.
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 400;
    }
    void oversizedRequests() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        const QByteArray response = exchangeRaw(_server.restPort(), request);
        QCOMPARE(statusOf(response), status);
        // Refusals made before any route is chosen, such as 431 and 400, must carry the same JSON
        // member as those of the API, so that a client can show them in the same way.
        QVERIFY2(response.contains("\"message\""), response.left(300).constData());
        // The server is as it was.
        QCOMPARE(_http->get(api("/auth/me"), _ana).status, 200);
    }

    // A chunk within its limit arrives whole, its index before or after it.
    void chunkWithinLimitIsStored() {
        // 1500 bytes in chunks of 1000 make one full chunk of x and a short one of 500 y. The
        // letters differ, so a swapped, cut or repeated chunk would change the hash.
        const QByteArray content = QByteArray(1000, 'x') + QByteArray(500, 'y');
        const QString upload = startUpload(content.size(), 1000);
        for (int i = 0; i < 2; ++i) {
            // Each part ends with the line break that has to stand before the next boundary.
            // Without it the boundary would be read as content.
            const QByteArray index =
                "--b\r\nContent-Disposition: form-data; name=\"index\"\r\n\r\n" +
                QByteArray::number(i) + "\r\n";
            // For i = 1 this asks for bytes 1000 to 1999, and mid() stops at the end of the
            // content, which leaves the 500 that exist.
            const QByteArray chunk = "--b\r\nContent-Disposition: form-data; name=\"chunk\"; "
                                     "filename=\"c\"\r\n\r\n" +
                                     content.mid(i * 1000, 1000) + "\r\n";
            // Chunk 0 names its index first. Chunk 1 sends its bytes first, so the server has to
            // take them in before it knows where they belong.
            const QByteArray body = (i == 0 ? index + chunk : chunk + index) + "--b--\r\n";
            const HttpReply r = _http->send("POST", api("/files/upload/%1/chunk").arg(upload), _ana,
                                            body, "multipart/form-data; boundary=b");
            QCOMPARE(r.status, 200);
        }
        const HttpReply done =
            _http->send("POST", api("/files/upload/%1/complete").arg(upload), _ana);
        QCOMPARE(done.status, 200);
        // The server's hash is compared with one computed here from the original bytes, so it
        // confirms both the order and the completeness of what was joined.
        QCOMPARE(json::toQString(done.data().as_object().at("hash_sha256").as_string()),
                 Sha256::of(content));
    }

    // A connection that goes quiet, before or inside a request, is closed
    // (the server runs with a 2 s time-out here).
    void quietConnectionsAreClosed_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("nothing sent") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\n");
        // Announces 100 bytes and sends eight, so the server is left waiting in the middle of a
        // body.
        QTest::newRow("half a body")
            << QByteArray("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                          "application/json\r\nContent-Length: 100\r\n\r\n{\"email\"");
    }
    void quietConnectionsAreClosed() {
        QFETCH(QByteArray, request);
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), _server.restPort());
        QVERIFY(s.waitForConnected(5000));
        if (!request.isEmpty()) s.write(request);
        // Waits in the event loop, which also sends the bytes written above. Only the close is
        // checked: whether an answer comes before it is left open. The bound of 15 s is generous
        // against the server's 2 s.
        QTRY_COMPARE_WITH_TIMEOUT(s.state(), QAbstractSocket::UnconnectedState, 15000);
    }

    // Five failures for one e-mail from one address, then a wait, whatever
    // the password; another e-mail is not held up.
    void signInGuessingIsThrottled() {
        // Sends no token. The reply is returned unjudged, because the calls below expect three
        // different statuses.
        const auto signIn = [&](const char* email, const QString& password) {
            return _http->json("POST", api("/auth/login"), {},
                               obj({{"email", email}, {"password", json::toJson(password)}}));
        };
        // 422 is the ordinary refusal of a wrong password. The fifth attempt must still get it, so
        // the wait begins with the sixth.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(signIn("ben@example.test", QStringLiteral("wrong")).status, 422);
        // The right password gets the same 429 as a wrong one, so the answer does not reveal that
        // it was right. The capitals show that the failures are counted for the address whatever
        // its case.
        for (const QString& password : {QStringLiteral("wrong"), kPassword}) {
            const HttpReply held = signIn("BEN@example.test", password);
            QCOMPARE(held.status, 429);
            // A missing header becomes 0 here and fails the range check. The message must name the
            // same number of seconds as the header.
            const int retryAfter = held.header("Retry-After").toInt();
            QVERIFY2(retryAfter >= 1 && retryAfter <= 60, held.header("Retry-After").constData());
            QVERIFY(held.message().contains(QString::number(retryAfter)));
        }
        // Comes from the same network address as Ben's failures, so a count kept by that address
        // alone would refuse it.
        QCOMPARE(signIn("ana@example.test", kPassword).status, 200);
    }

    // --rate-limit 3: three requests a minute under /api for each token, and
    // three for each address among requests without a valid token. The
    // fourth is refused as the usual API throttle refuses, whatever it asks,
    // and is not carried out. Without the option nothing is counted.
    void rateLimit() {
        // The shared server runs without the option, so even a signed-in API request must come
        // back without the header.
        QVERIFY(_http->get(api("/auth/me"), _ana).header("X-RateLimit-Limit").isEmpty());
        DevServer server(DevServer::Options{0, 0, {"--rate-limit", "3"}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(server.addUser("ben@example.test", "Ben", kPassword));
        // Three sign-ins: this address's three requests.
        const QString ana = server.login("ana@example.test", kPassword);
        // Signs in the same user again for a second token, which must have a count of its own.
        // Exactly three sign-ins are made before the steps: one fewer, and the first step without
        // a token would be let through; one more would be refused.
        const QString anaAgain = server.login("ana@example.test", kPassword);
        const QString ben = server.login("ben@example.test", kPassword);
        QVERIFY(!ana.isEmpty() && !anaAgain.isEmpty() && !ben.isEmpty());
        Http http(server.restUrl());

        // The names of the folders a listing shows (none when it is not one).
        const auto folderNames = [](const HttpReply& r) {
            // An entry that is no object, or has no name, adds an empty string, so an odd listing
            // fails the comparison and does not pass as a shorter one.
            QStringList names;
            // Kept in a variable because `folders` points into it and is used until the end of the
            // function.
            const bj::value data = r.data();
            const bj::value* folders =
                data.is_object() ? data.as_object().if_contains("folders") : nullptr;
            if (folders && folders->is_array())
                for (const bj::value& f : folders->as_array())
                    names << (f.is_object() ? json::stringIf(f.as_object(), "name").value_or("")
                                            : QString());
            return names;
        };
        const QByteArray jsonType = "application/json";
        // One request and what must come back. `remaining` is the expected X-RateLimit-Remaining;
        // `carries`, where given, looks at the content of the answer as well. The defaults suit a
        // plain GET, so most rows leave out the last members.
        struct Step {
            const char* name;
            QString token;
            QByteArray verb;
            QString path;
            QByteArray body = {};
            QByteArray contentType = {};
            int status = 200;
            int remaining = 0; // -1: not counted
            std::function<bool(const HttpReply&)> carries = nullptr;
        };
        // The steps share the server's counts, so their order matters. Ana's token goes 2, 1, 0
        // and is then refused with 0 left. Ben's token and Ana's second one start afresh: 3 less
        // this request leaves 2. Requests without a valid token find the address's three already
        // spent by the sign-ins. The listing that must show only «uno» has to come after the
        // refused «dos», and through the second token, because the first can no longer ask.
        const QList<Step> steps = {
            {"1st", ana, "GET", api("/auth/me"), {}, {}, 200, 2},
            {"2nd creates «uno»", ana, "POST", api("/folders"), R"({"name":"uno"})", jsonType, 201,
             1},
            {"3rd", ana, "GET", api("/folders"), {}, {}, 200, 0},
            {"4th, would create «dos»", ana, "POST", api("/folders"), R"({"name":"dos"})", jsonType,
             429, 0},
            {"channel authorisation", ana, "POST", "/api/broadcasting/auth",
             "socket_id=1.2&channel_name=presence-file.x", "application/x-www-form-urlencoded", 429,
             0},
            {"a chunk", ana, "POST", api("/files/upload/x/chunk"), QByteArray(2000, '-'),
             "multipart/form-data; boundary=b", 429, 0},
            {"a download", ana, "GET", api("/sync/download/x"), {}, {}, 429, 0},
            {"another user's token", ben, "GET", api("/auth/me"), {}, {}, 200, 2},
            {"another token of the same user: «dos» was never made",
             anaAgain,
             "GET",
             api("/folders"),
             {},
             {},
             200,
             2,
             [&](const HttpReply& r) { return folderNames(r) == QStringList{"uno"}; }},
            {"no token, from the same address", {}, "GET", api("/auth/me"), {}, {}, 429, 0},
            {"a token that is no one's, likewise", "nope", "GET", api("/auth/me"), {}, {}, 429, 0},
            {"a sign-in, likewise",
             {},
             "POST",
             api("/auth/login"),
             R"({"email":"ana@example.test","password":"x"})",
             jsonType,
             429,
             0},
            {"outside /api", {}, "GET", "/s/none", {}, {}, 404, -1},
        };
        for (const Step& step : steps) {
            const HttpReply r =
                http.send(step.verb, step.path, step.token, step.body, step.contentType);
            // Read straight after the answer, because X-RateLimit-Reset is compared with it below.
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            const auto where = [&](const QString& what) {
                return qPrintable(QStringLiteral("%1: %2 (status %3, %4)")
                                      .arg(QLatin1String(step.name), what)
                                      .arg(r.status)
                                      .arg(QString::fromUtf8(r.body.left(200))));
            };
            QVERIFY2(r.status == step.status, where("status"));
            // A path outside /api must carry no limit header at all, even though this address has
            // used up its requests there.
            if (step.remaining < 0) {
                QVERIFY2(r.header("X-RateLimit-Limit").isEmpty(), where("counted"));
                continue;
            }
            QVERIFY2(r.header("X-RateLimit-Limit") == "3", where("X-RateLimit-Limit"));
            QVERIFY2(r.header("X-RateLimit-Remaining") == QByteArray::number(step.remaining),
                     where("X-RateLimit-Remaining"));
            if (step.carries) QVERIFY2(step.carries(r), where("the answer"));
            // What follows holds for refusals only; a request that was let through is finished
            // here.
            if (step.status != 429) continue;
            QVERIFY2(r.message() == "Too Many Attempts.", where("message"));
            const int retryAfter = r.header("Retry-After").toInt();
            QVERIFY2(retryAfter >= 1 && retryAfter <= 60, where("Retry-After"));
            // When the window ends, as a Unix time (the clocks of two
            // readings may straddle a second).
            const qint64 reset = r.header("X-RateLimit-Reset").toLongLong();
            // If the answer came at 1000 and asks for a wait of 58 s, any reset from 1056 to 1060
            // is accepted.
            QVERIFY2(std::abs(reset - (now + retryAfter)) <= 2, where("X-RateLimit-Reset"));
        }
    }

    // A window lasts from a token's first request (2 s here, 60 in use):
    // once the wait a refusal names is over, the token has its whole limit
    // again.
    void rateLimitWindowEnds() {
        DevServer server(
            DevServer::Options{0, 0, {"--rate-limit", "2", "--rate-limit-window", "2"}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("ana@example.test", "Ana", kPassword));
        const QString ana = server.login("ana@example.test", kPassword);
        QVERIFY(!ana.isEmpty());
        Http http(server.restUrl());
        HttpReply r;
        // Normally two requests pass and the third is refused. On a slow machine the 2 s window
        // may end in between and the count start again, so up to ten are tried.
        for (int i = 0; i < 10 && r.status != 429; ++i)
            r = http.get(api("/auth/me"), ana);
        QCOMPARE(r.status, 429);
        const int retryAfter = r.header("Retry-After").toInt();
        QVERIFY2(retryAfter >= 1 && retryAfter <= 2, r.header("Retry-After").constData());
        // Waits exactly as long as the server asked. A Retry-After rounded down would send the
        // next request too early, and it would be refused again.
        QTest::qWait(retryAfter * 1000);
        r = http.get(api("/auth/me"), ana);
        QCOMPARE(r.status, 200);
        // Two allowed less this one leaves 1, so the count started again from nothing and did not
        // merely free a single place.
        QCOMPARE(r.header("X-RateLimit-Remaining"), QByteArray("1"));
    }

    // Requests are served side by side: while a batch of sign-ins (each a
    // deliberately slow password check) is under way, a signed-in request
    // is answered before the batch is done.
    void slowSignInsDoNotHoldOthersUp() {
        // The requests must be under way together, so they are posted here without waiting for
        // each reply. Qt sends about six at a time to one host, so the signed-in request may queue
        // behind a few sign-ins on the client's side. The check therefore asks only that not every
        // sign-in is done.
        QNetworkAccessManager nam;
        QList<QNetworkReply*> signIns;
        for (int i = 0; i < 12; ++i) {
            QNetworkRequest req(QUrl(_server.restUrl() + api("/auth/login")));
            req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            // Each sign-in has its own e-mail, nobody0 to nobody11. Twelve failures for a single
            // one would reach the throttle after five and be answered without the slow check.
            signIns << nam.post(req, QStringLiteral(R"({"email":"nobody%1@example.test",)"
                                                    R"("password":"x"})")
                                         .arg(i)
                                         .toUtf8());
        }
        QNetworkRequest me(QUrl(_server.restUrl() + api("/auth/me")));
        me.setRawHeader("Authorization", "Bearer " + _ana.toLatin1());
        QNetworkReply* meReply = nam.get(me);
        QTRY_VERIFY_WITH_TIMEOUT(meReply->isFinished(), 30000);
        // Counted before the event loop runs again, since any further wait would let more sign-ins
        // finish and blur the result.
        int signInsDone = 0;
        for (QNetworkReply* r : signIns)
            signInsDone += r->isFinished() ? 1 : 0;
        QCOMPARE(meReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY2(signInsDone < signIns.size(), "the request waited for every sign-in");
        for (QNetworkReply* r : signIns)
            QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 60000);
        // 422 and not 429: every one of them went through the password check.
        for (QNetworkReply* r : signIns)
            QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 422);
        qDeleteAll(signIns);
        delete meReply;
    }

    // A chunk sent again with other bytes while its upload completes is
    // either in before the completion (and then it is what is stored) or
    // refused: the stored content is always the content its hash names.
    void uploadChangedWhileCompleting() {
        // 8 << 20 is 8388608 bytes, so the completion has 24 MiB to work through, which gives the
        // late chunk time to arrive during it.
        const qint64 chunk = 8 << 20;
        QByteArray content(3 * chunk, Qt::Uninitialized);
        // The i / 4096 term shifts the pattern from one 4 KiB block to the next. No chunk is a run
        // of one letter, so the Z's sent later do change the content.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 + i / 4096);
        const QString upload = startUpload(content.size(), chunk);
        const auto chunkBody = [&](int index, const QByteArray& bytes) {
            return "--b\r\nContent-Disposition: form-data; name=\"index\"\r\n\r\n" +
                   QByteArray::number(index) +
                   "\r\n--b\r\nContent-Disposition: form-data; name=\"chunk\"; "
                   "filename=\"c\"\r\n\r\n" +
                   bytes + "\r\n--b--\r\n";
        };
        // All three chunks must be in before the completion is asked for; it could not succeed
        // otherwise.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(_http
                         ->send("POST", api("/files/upload/%1/chunk").arg(upload), _ana,
                                chunkBody(i, content.mid(i * chunk, chunk)),
                                "multipart/form-data; boundary=b")
                         .status,
                     200);
        QNetworkAccessManager nam;
        QNetworkRequest complete(
            QUrl(_server.restUrl() + api("/files/upload/%1/complete").arg(upload)));
        complete.setRawHeader("Authorization", "Bearer " + _ana.toLatin1());
        QNetworkReply* completing = nam.post(complete, QByteArray());
        // Runs the event loop for a moment so that the completion is really sent first. The exact
        // overlap is left to chance, and the checks below hold for either outcome.
        QTest::qWait(5);
        QNetworkRequest again(QUrl(_server.restUrl() + api("/files/upload/%1/chunk").arg(upload)));
        again.setRawHeader("Authorization", "Bearer " + _ana.toLatin1());
        again.setHeader(QNetworkRequest::ContentTypeHeader, "multipart/form-data; boundary=b");
        // Has the same index and the same length as the last chunk, so the upload keeps its size
        // and only the hash can tell the two versions apart.
        QNetworkReply* late = nam.post(again, chunkBody(2, QByteArray(chunk, 'Z')));
        QTRY_VERIFY_WITH_TIMEOUT(completing->isFinished() && late->isFinished(), 60000);
        const int lateStatus = late->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // 200 means that the late chunk was taken; 409 and 404 are the refusals allowed, depending
        // on how far the completion has come.
        QVERIFY2(lateStatus == 200 || lateStatus == 409 || lateStatus == 404,
                 qPrintable(QString::number(lateStatus)));
        // Filled by hand so that data() can read this reply like those from `_http`.
        HttpReply done;
        done.status = completing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        done.body = completing->readAll();
        QCOMPARE(done.status, 200);
        const bj::object file = done.data().as_object();
        const QString hash = json::toQString(file.at("hash_sha256").as_string());
        const HttpReply bytes = _http->get(
            api("/sync/download/%1").arg(json::toQString(file.at("uuid").as_string())), _ana);
        QCOMPARE(bytes.status, 200);
        // The server's hash is not compared with `content`, since the Z's may rightly have got in.
        // What must hold is that the bytes served have the hash reported for them; a chunk written
        // after the hashing would break that.
        QCOMPARE(Sha256::of(bytes.body), hash);
        delete completing;
        delete late;
    }

    // The realtime socket is also served at /app/ of the REST port.
    void realtimeOnTheRestPort() {
        QWebSocket ws;
        // Set up before the socket opens, so the greeting cannot be missed.
        QSignalSpy text(&ws, &QWebSocket::textMessageReceived);
        ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/app/%2?protocol=7")
                         .arg(_server.restPort())
                         .arg(_server.realtimeKey())));
        QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty(), 10000);
        QVERIFY(text.first().first().toString().contains("pusher:connection_established"));
        // The greeting was the first message and came unasked, so a second one is the answer to
        // this ping and shows that the socket also reads.
        ws.sendTextMessage(R"({"event":"pusher:ping","data":{}})");
        QTRY_VERIFY_WITH_TIMEOUT(text.size() >= 2, 10000);
        QVERIFY(text.last().first().toString().contains("pusher:pong"));
    }
};

// Runs without a display but with an event loop, which the sockets and the QTRY checks need. The
// include after it brings in the code moc generates for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDevServerLimits)
#include "tst_devserver_limits.moc"
