// The development server's own parts, without a process around them: the
// sign-in throttle, the API rate limit, the TLS identity read from PEM files
// (and the test certificates it is tried with),
// the announced realtime address, the gate that freezes an upload while it
// completes, the multipart reader and the hash of an upload built on the way
// in.
#include "http/http_util.h"
#include "http/rate_limiter.h"
#include "http/rest_server.h"
#include "http/sign_in_throttle.h"
#include "store/api_error.h"
#include "store/store.h"
#include "test_certificates.h"
#include "tls_identity.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslError>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

using namespace velmora::server;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velmora::test::CertFiles;
using velmora::test::KeyKind;
using velmora::test::TestCa;

namespace {
// A file that cannot be opened reads as empty bytes, so a caller cannot tell it from a file that
// is empty.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// The bytes are on disk when this returns, because the QFile closes as it goes out of scope. A
// failed QVERIFY marks the test as failed but returns from this helper only; the caller runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data runs once
// and fills a table; the slot of the same name without the suffix then runs once per row and
// fetches the columns by name, so names and types must agree between the two. A failed check
// returns from the slot at once. Each test builds the objects it tries, so a row does not depend
// on counters or files left by the row before.
class TestServerParts : public QObject {
    Q_OBJECT

    // Where the certificates of a data-driven test live while its rows run.
    std::unique_ptr<QTemporaryDir> _certDir;

private slots:
    // The rows rest on five failures within 60 seconds. The wait lasts until the oldest of the
    // newest five turns 60 seconds old: with failures at 0 to 4 and a question at 5, that is 0 +
    // 60 - 5 = 55.
    void throttle_data() {
        QTest::addColumn<QList<int>>("failuresAt"); // seconds from the start
        QTest::addColumn<int>("askAt");
        QTest::addColumn<int>("wait"); // 0: allowed
        QTest::newRow("four failures") << QList<int>{0, 1, 2, 3} << 4 << 0;
        QTest::newRow("five failures") << QList<int>{0, 1, 2, 3, 4} << 5 << 55;
        QTest::newRow("five, the first about to age out") << QList<int>{0, 1, 2, 3, 4} << 59 << 1;
        QTest::newRow("five, the first aged out") << QList<int>{0, 1, 2, 3, 4} << 60 << 0;
        // At 64 the failure at 0 is older than a minute, which leaves four (30, 61, 62, 63), one
        // short of a wait.
        QTest::newRow("five spread over two minutes") << QList<int>{0, 30, 61, 62, 63} << 64 << 0;
        // At 61 six failures are still younger than a minute: 2 and 10 to 14. Counting from the
        // newest five gives 10 + 60 - 61 = 9; counting from the oldest one left would give 2 + 60
        // - 61 = 1, and a sixth failure would still be in force after it.
        QTest::newRow("eight: the newest five count")
            << QList<int>{0, 1, 2, 10, 11, 12, 13, 14} << 61 << 9;
    }
    void throttle() {
        QFETCH(QList<int>, failuresAt);
        QFETCH(int, askAt);
        QFETCH(int, wait);
        http::SignInThrottle t;
        // Times are handed in as offsets from one starting point, so the rows cover minutes
        // without sleeping and do not depend on how fast the machine is.
        const auto start = http::SignInThrottle::Clock::now();
        for (int at : failuresAt)
            t.failed(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"),
                     start + seconds(at));
        // The address is asked for with a leading space and in capitals, unlike the one that
        // failed: both spellings must reach the same count, or a client could start afresh by
        // varying them.
        const auto got = t.wait(QStringLiteral(" ANA@example.test"), QStringLiteral("10.0.0.1"),
                                start + seconds(askAt));
        // No value means the sign-in is allowed, which the table writes as 0.
        QCOMPARE(got ? int(got->count()) : 0, wait);
    }

    // The key is the e-mail and the address together; a success forgets.
    void throttleKeys() {
        http::SignInThrottle t;
        for (int i = 0; i < 5; ++i)
            t.failed(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"));
        QVERIFY(t.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1")));
        // Changing either half of the key, the address here and the e-mail on the next line, must
        // find no failures.
        QVERIFY(!t.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.2")));
        QVERIFY(!t.wait(QStringLiteral("ben@example.test"), QStringLiteral("10.0.0.1")));
        t.succeeded(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"));
        QVERIFY(!t.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1")));
        // A limit of 0 turns the throttle off: even 50 failures in a row bring no wait.
        http::SignInThrottle off(0);
        for (int i = 0; i < 50; ++i)
            off.failed(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1"));
        QVERIFY(!off.wait(QStringLiteral("ana@example.test"), QStringLiteral("10.0.0.1")));
    }

    // A fixed window per key, opened by its first counted request: `limit`
    // requests in it, then refusals that do not push its end further, then
    // a new window (not a sliding one).
    void rateLimit() {
        // One request and the answer expected for it: atMs counts from the start of the case, and
        // remaining is what is left after this request has been counted.
        struct Hit {
            int atMs;
            bool allowed;
            int remaining;
            int resetIn; // seconds
        };
        struct Case {
            const char* name;
            int limit;
            QList<Hit> hits;
        };
        // resetIn is the time to the window's end, rounded up to whole seconds. A request at 58500
        // ms has 1500 ms to go and reads 2; one at 59999 ms has 1 ms to go and reads 1, so a
        // refused client is not told to wait 0 seconds. At exactly 60000 ms the old window has
        // ended and the request opens a new one. In the last case a sliding window would still
        // count the request made at 59000 and leave 0 at 60000, where the fixed one leaves 1.
        const QList<Case> cases = {
            {"within the limit", 3, {{0, true, 2, 60}, {1000, true, 1, 59}, {2000, true, 0, 58}}},
            {"one over", 2, {{0, true, 1, 60}, {10, true, 0, 60}, {3000, false, 0, 57}}},
            {"refusals do not extend the window",
             1,
             {{0, true, 0, 60}, {30000, false, 0, 30}, {59000, false, 0, 1}, {60000, true, 0, 60}}},
            {"a wait rounds up, to at least a second",
             1,
             {{0, true, 0, 60}, {58500, false, 0, 2}, {59999, false, 0, 1}}},
            {"the window is fixed from its first request",
             2,
             {{0, true, 1, 60},
              {59000, true, 0, 1},
              {60000, true, 1, 60},
              {61000, true, 0, 59},
              {62000, false, 0, 58}}},
        };
        for (const Case& c : cases) {
            // Each case gets its own limiter, since all of them use the same key and would
            // otherwise run into each other's windows.
            http::RateLimiter limiter(c.limit, seconds(60));
            const auto start = http::RateLimiter::Clock::now();
            for (qsizetype i = 0; i < c.hits.size(); ++i) {
                const Hit& h = c.hits[i];
                const auto v = limiter.hit(QStringLiteral("token a"), start + milliseconds(h.atMs));
                // The case and the request's number go into the failure message, because these
                // cases are a plain loop and Qt Test does not name them as it does data rows.
                const QString where = QStringLiteral("%1, request %2").arg(c.name).arg(i + 1);
                QVERIFY2(v.allowed == h.allowed, qPrintable(where));
                QVERIFY2(v.limit == c.limit, qPrintable(where));
                QVERIFY2(v.remaining == h.remaining, qPrintable(where));
                QVERIFY2(v.resetIn == seconds(h.resetIn),
                         qPrintable(where + QStringLiteral(": %1 s").arg(v.resetIn.count())));
            }
        }
    }

    // Keys count apart, from many threads at once, and the table forgets
    // ended windows: it stays near the keys open at once, not the keys seen.
    void rateLimitKeysAndMemory() {
        // This half uses the real clock. The hits have to fall within one 60 second window, which
        // they do by a wide margin, or a second window would let more through.
        http::RateLimiter limiter(100, seconds(60));
        std::vector<std::thread> threads;
        std::atomic<int> allowed = 0;
        // The thread number is captured by value, because the loop variable changes while the
        // threads run. Each thread makes 150 requests under its own key, 50 more than the limit.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 150; ++i)
                    allowed += limiter.hit(QStringLiteral("token %1").arg(t)).allowed ? 1 : 0;
            });
        for (std::thread& t : threads)
            t.join();
        // Four keys at 100 each give exactly 400. A count shared between keys would allow fewer,
        // and increments lost between threads would allow more.
        QCOMPARE(allowed.load(), 4 * 100);

        http::RateLimiter many(1, seconds(60));
        const auto start = http::RateLimiter::Clock::now();
        // A new key every 10 ms: 6,000 windows open at any time, 30,000 seen.
        for (int i = 0; i < 30000; ++i)
            QVERIFY(many.hit(QStringLiteral("address 10.%1").arg(i), start + milliseconds(10 * i))
                        .allowed);
        // The simulated time runs to 300 seconds, five windows long. The bound of 18,000 is three
        // times the windows open at once, which leaves the limiter free to clear ended ones in
        // batches, yet lies well below the 30,000 that a table without clearing would hold.
        QVERIFY2(many.keysHeld() <= 3 * 6000, qPrintable(QString::number(many.keysHeld())));
    }

    // The certificate and key the server is given: read when they belong
    // together (RSA or EC, the certificate alone or with its chain), refused
    // with the reason otherwise.
    void tlsIdentity_data() {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error"); // empty: read
        // The directory has to outlive this function, as the rows carry only paths into it.
        // Assigning a new one deletes the directory of an earlier data function.
        _certDir = std::make_unique<QTemporaryDir>();
        const QString dir = _certDir->path();
        const TestCa ca(dir);
        const CertFiles ec = ca.issue("ec", {"localhost", "127.0.0.1"});
        // The two times are offsets from now that bound the validity. They are written out here
        // because the kind of key comes after them in the argument list.
        const CertFiles rsa = ca.issue("rsa", {"localhost"}, std::chrono::hours(-1),
                                       std::chrono::hours(1), KeyKind::Rsa);
        const QString chain = dir + "/chain.pem";
        // The server's own certificate comes first and its issuer second. The order matters: the
        // first certificate in the file is the one compared with the key and the one the test
        // expects to be presented.
        writeFile(chain, readFile(ec.cert) + readFile(ca.files().cert));
        const QString empty = dir + "/empty.pem";
        writeFile(empty, {});
        QTest::newRow("EC") << ec.cert << ec.key << "";
        QTest::newRow("RSA") << rsa.cert << rsa.key << "";
        QTest::newRow("with its chain") << chain << ec.key << "";
        // Both files are well formed here and in the next row; only the pairing is wrong, so
        // reading each file without an error is not enough to accept them.
        QTest::newRow("another certificate's key") << ec.cert << rsa.key << "does not match";
        QTest::newRow("the authority's key") << ec.cert << ca.files().key << "does not match";
        // none.pem is never written. A missing file must be reported differently from one that can
        // be read but holds the wrong thing, as in the last three rows.
        QTest::newRow("no certificate file") << dir + "/none.pem" << ec.key << "cannot read";
        QTest::newRow("no key file") << ec.cert << dir + "/none.pem"
                                     << "cannot read";
        QTest::newRow("a key for a certificate") << ec.key << ec.key << "no PEM certificate";
        QTest::newRow("an empty certificate") << empty << ec.key << "no PEM certificate";
        QTest::newRow("a certificate for a key") << ec.cert << ec.cert << "no PEM private key";
    }
    void tlsIdentity() {
        QFETCH(QString, cert);
        QFETCH(QString, key);
        QFETCH(QString, error);
        QString why;
        const auto id = TlsIdentity::load(cert, key, &why);
        // A refusal gives no identity and a reason on a single line, so that it can be printed as
        // one message.
        if (!error.isEmpty()) {
            QVERIFY(!id);
            QVERIFY2(why.contains(error), qPrintable(why));
            QVERIFY(!why.contains(u'\n'));
            return;
        }
        QVERIFY2(id, qPrintable(why));
        const QSslConfiguration c = id->serverConfiguration();
        QVERIFY(!c.privateKey().isNull());
        // With the chain file this shows that the first certificate, not the authority's, became
        // the local one.
        QCOMPARE(c.localCertificate(), QSslCertificate::fromPath(cert).value(0));
    }

    // The test certificates are what their names say to a client that
    // trusts the test authority: Qt's own check of each finds the fault it
    // was made with, and none in the good one.
    void testCertificates_data() {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("error"); // QSslError::NoError: none
        _certDir = std::make_unique<QTemporaryDir>();
        const QString dir = _certDir->path();
        const TestCa ca(dir);
        // The second authority shares the directory under a name of its own. It is not added to
        // the trusted certificates below, so what it issues has an unknown issuer.
        const TestCa other(dir, QStringLiteral("other-ca"));
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.setCaCertificates({ca.certificate()});
        // QSslCertificate::verify takes its trusted authorities from the default configuration, so
        // the test authority has to be set there. The setting holds for the whole process, and
        // replacing the list keeps the machine's own authorities out of the result.
        QSslConfiguration::setDefaultConfiguration(trusting);
        const auto hour = std::chrono::hours(1);
        const QString good = ca.issue("good", {"localhost", "127.0.0.1"}).cert;
        QTest::newRow("valid, by name") << good << "localhost" << int(QSslError::NoError);
        QTest::newRow("valid, by address") << good << "127.0.0.1" << int(QSslError::NoError);
        QTest::newRow("another host's") << ca.issue("elsewhere", {"elsewhere.example.test"}).cert
                                        << "localhost" << int(QSslError::HostNameMismatch);
        // The validity runs from 48 to 24 hours ago, and in the next row from 24 to 48 hours
        // ahead. A full day's distance keeps the result independent of small clock differences.
        QTest::newRow("expired") << ca.issue("expired", {"localhost"}, -48 * hour, -24 * hour).cert
                                 << "localhost" << int(QSslError::CertificateExpired);
        QTest::newRow("not yet valid")
            << ca.issue("early", {"localhost"}, 24 * hour, 48 * hour).cert << "localhost"
            << int(QSslError::CertificateNotYetValid);
        QTest::newRow("self-signed") << TestCa::selfSigned(dir, "self", {"localhost"}).cert
                                     << "localhost" << int(QSslError::SelfSignedCertificate);
        QTest::newRow("another authority's")
            << other.issue("stray", {"localhost"}).cert << "localhost"
            << int(QSslError::UnableToGetLocalIssuerCertificate);
    }
    void testCertificates() {
        QFETCH(QString, cert);
        QFETCH(QString, host);
        QFETCH(int, error);
        // The errors are collected as numbers so that they can be compared with the int column and
        // listed in a failure message.
        QList<int> found;
        for (const QSslError& e : QSslCertificate::verify(QSslCertificate::fromPath(cert), host))
            found << int(e.error());
        QString listed;
        for (int e : found)
            listed += QStringLiteral(" %1").arg(e);
        // A good certificate must bring no error at all. A faulty one needs only to bring the
        // expected error among others, since one fault can make the check report several, as an
        // unknown issuer does.
        if (error == QSslError::NoError)
            QVERIFY2(found.isEmpty(), qPrintable(listed));
        else
            QVERIFY2(found.contains(error), qPrintable(listed));
    }

    // What --public-realtime-url may say: ws or wss, a host, a port.
    void realtimeUrl_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("announced"); // scheme host port, or empty: refused
        QTest::newRow("wss") << "wss://cloud.example.test:443"
                             << "wss cloud.example.test 443";
        QTest::newRow("ws, a trailing slash") << "ws://10.0.0.5:6001/"
                                              << "ws 10.0.0.5 6001";
        // The brackets belong to the URL and not to the host, so the announced host is the bare
        // ::1.
        QTest::newRow("IPv6") << "wss://[::1]:8443"
                              << "wss ::1 8443";
        QTest::newRow("http") << "http://cloud.example.test:80"
                              << "";
        QTest::newRow("no scheme") << "cloud.example.test:443"
                                   << "";
        QTest::newRow("no host") << "wss://:443"
                                 << "";
        QTest::newRow("no port") << "wss://cloud.example.test"
                                 << "";
        // Port 0 and port 65536 lie just outside the usable range of 1 to 65535, one on each side.
        QTest::newRow("port 0") << "wss://cloud.example.test:0"
                                << "";
        QTest::newRow("port 65536") << "wss://cloud.example.test:65536"
                                    << "";
        // A lone trailing slash is accepted further up, but any real path is refused.
        QTest::newRow("a path") << "wss://cloud.example.test:443/app"
                                << "";
        QTest::newRow("a query") << "wss://cloud.example.test:443?x=1"
                                 << "";
        QTest::newRow("a user") << "wss://ana@cloud.example.test:443"
                                << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void realtimeUrl() {
        QFETCH(QString, url);
        QFETCH(QString, announced);
        QString why;
        const auto s = RealtimeSettings::fromUrl(url, &why);
        if (announced.isEmpty()) {
            // A refusal must also say why; the wording is left open.
            QVERIFY(!s);
            QVERIFY(!why.isEmpty());
            return;
        }
        QVERIFY2(s, qPrintable(why));
        QCOMPARE(QStringLiteral("%1 %2 %3").arg(s->scheme, s->host).arg(s->port), announced);
    }

    // A completion freezes its upload: later writes and a second completion
    // are refused with 409 until it ends; it waits for writes under way. A
    // chunk is written by one request at a time.
    void uploadGate() {
        UploadGate gate;
        const QString up = QStringLiteral("u1");
        // Runs one gate call and turns its outcome into a number: the status of the ApiError it
        // threw, or 0 when it went through. Other exceptions are not caught.
        const auto status = [&](auto&& f) {
            try {
                f();
            } catch (const ApiError& e) {
                return e.status();
            }
            return 0;
        };
        // This write on chunk 0 stays open on purpose until after the completion has started; the
        // next checks depend on it.
        gate.enterWrite(up, 0);
        QCOMPARE(status([&] { gate.enterWrite(up, 0); }), 409);
        // A completion that may not wait is refused, and freezes nothing.
        QCOMPARE(status([&] { gate.freeze(up, false); }), 409);
        // Going through here shows two things: the refused freeze left the upload open, and
        // different chunks can be written at the same time. It is left again at once, so that
        // chunk 0 is the only write the completion waits for.
        QCOMPARE(status([&] { gate.enterWrite(up, 1); }), 0);
        gate.leaveWrite(up, 1);
        std::atomic<bool> frozen = false;
        // By default freeze blocks until the open writes have left, so it needs a thread of its
        // own: the write it waits for is ended by this one.
        std::thread completion([&] {
            gate.freeze(up);
            frozen = true;
        });
        QTest::qWait(50);
        QVERIFY(!frozen); // the write under way is waited for
        gate.leaveWrite(up, 0);
        // Joining first makes sure freeze has returned before the flag is read. If leaving the
        // last write did not wake the completion, the test would hang here.
        completion.join();
        QVERIFY(frozen);
        // The freeze belongs to the upload and not to the thread that made it: that thread has
        // ended, and writes are still refused.
        QCOMPARE(status([&] { gate.enterWrite(up, 2); }), 409);
        // A second completion is turned away at once, even though this call is allowed to wait;
        // waiting is for writes, not for another completion.
        QCOMPARE(status([&] { gate.freeze(up); }), 409);
        // Another upload is not touched by the freeze.
        QCOMPARE(status([&] { gate.enterWrite(QStringLiteral("u2"), 0); }), 0);
        gate.leaveWrite(QStringLiteral("u2"), 0);
        gate.thaw(up); // a completion that failed: the client may send again
        QCOMPARE(status([&] { gate.enterWrite(up, 2); }), 0);
        gate.leaveWrite(up, 2);
    }

    // A form read in pieces of any size gives the same parts, whatever the
    // seams cut (delimiter-like bytes in the content included).
    void multipartInPieces_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<QByteArray>>("contents");
        // The content opens with the first six bytes of the delimiter "\r\n--bound" and ends with
        // its first three, directly before the real one. The reader has to hold such bytes back
        // until it knows better, then hand them on as content, and start matching again at the
        // "\r" that follows.
        const QByteArray content = QByteArray("\r\n--bo") + QByteArray(300, 'x') + "\r\n-";
        QTest::newRow("index then chunk")
            << QByteArray("--bound\r\nContent-Disposition: form-data; name=\"index\"\r\n\r\n7"
                          "\r\n--bound\r\nContent-Disposition: form-data; name=\"chunk\"; "
                          "filename=\"c\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                          content + "\r\n--bound--\r\n")
            << QStringList{"index", "chunk"} << QList<QByteArray>{"7", content};
        // The first part has no content: its delimiter follows the blank line directly, and the
        // part must still be announced. What comes after the closing delimiter belongs to no part.
        QTest::newRow("empty part, epilogue")
            << QByteArray("--bound\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
                          "\r\n--bound\r\nContent-Disposition: form-data; name=\"chunk\"\r\n\r\n" +
                          content + "\r\n--bound--\r\nafter")
            << QStringList{"a", "chunk"} << QList<QByteArray>{"", content};
    }
    void multipartInPieces() {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, names);
        QFETCH(QList<QByteArray>, contents);
        // Rebuilds the parts from the callbacks. One part's content may arrive in many calls, so
        // it is appended; partBegins has to come before any partData, because last() needs a part
        // in the list.
        struct Collect : http::MultipartReader::Parts {
            QList<QPair<QString, QByteArray>> parts;
            void partBegins(const http::Part& p) override { parts.append({p.name, {}}); }
            void partData(const char* d, qsizetype n) override { parts.last().second.append(d, n); }
            void partEnds() override {}
        };
        // Piece sizes run from single bytes to the whole body at once, so every position in the
        // body is a seam at least once.
        for (qsizetype piece = 1; piece <= body.size(); ++piece) {
            Collect got;
            http::MultipartReader reader("bound", got);
            // The last piece is whatever is left: a body of 10 bytes in pieces of 4 is fed as 4, 4
            // and 2.
            for (qsizetype at = 0; at < body.size(); at += piece)
                reader.feed(body.constData() + at, std::min(piece, body.size() - at));
            QVERIFY2(reader.done(), qPrintable(QString::number(piece)));
            // The count is compared first, because the loop below indexes both expected lists by
            // it.
            QCOMPARE(got.parts.size(), names.size());
            for (qsizetype i = 0; i < got.parts.size(); ++i) {
                QCOMPARE(got.parts[i].first, names[i]);
                QCOMPARE(got.parts[i].second, contents[i]);
            }
        }
    }
    void multipartMalformed() {
        struct Ignore : http::MultipartReader::Parts {
            void partBegins(const http::Part&) override {}
            void partData(const char*, qsizetype) override {}
            void partEnds() override {}
        } ignore;
        http::MultipartReader junk("bound", ignore);
        junk.feed("--bound\r\nX", 11);
        junk.feed(QByteArray(http::MultipartReader::kMaxPartHeaders + 10, 'h').constData(),
                  http::MultipartReader::kMaxPartHeaders + 10);
        // Part headers that go on past kMaxPartHeaders without the blank line that ends them make
        // the reader fail, so a client cannot make it buffer without end.
        QVERIFY(junk.failed());
        http::MultipartReader cut("bound", ignore);
        cut.feed("--bound\r\n\r\nabc", 15);
        // A body that stops inside a part is not a failure to the reader, which cannot know that
        // nothing more will come. Whoever feeds it must check done() at the end of the request.
        QVERIFY(!cut.done() && !cut.failed());
    }

    // The hash of an upload is the hash of its file, whatever the order and
    // fate of its chunks: in order (hashed on the way in), out of order,
    // sent again, or cut short.
    // A data directory made by a server from before uploads named their
    // base: its uploads table gains the column when the store opens it, and
    // a version made from a replaced base is refused, at initiate and at
    // the completion.
    void uploadsOfAnEarlierServerGainTheirBase() {
        QTemporaryDir dir;
        {
            // The inner scope destroys the connection handle and the query before removeDatabase,
            // which Qt requires: a connection still referenced there counts as in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "earlier");
            db.setDatabaseName(dir.filePath("velmora.sqlite"));
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral(
                "CREATE TABLE uploads (uuid TEXT PRIMARY KEY, user_id INTEGER NOT NULL, "
                "owner_id INTEGER NOT NULL, folder_id INTEGER, file_uuid TEXT, name TEXT NOT "
                "NULL, size INTEGER NOT NULL, chunk_size INTEGER NOT NULL, mime_type TEXT, "
                "created_at TEXT NOT NULL, expires_at TEXT NOT NULL)")));
            db.close();
        }
        QSqlDatabase::removeDatabase("earlier");
        Store store(dir.path());
        const User me = store.addUser(QStringLiteral("Co"), QStringLiteral("a@b.test"),
                                      QStringLiteral("A"), QStringLiteral("password-123"));
        // Sends a whole upload as chunk 0, which works because the texts used are shorter than the
        // chunk size of 100. The row is read back from the store, so the base checked later is the
        // one that was saved.
        const auto send = [&](const QByteArray& bytes, std::optional<QString> file,
                              std::optional<QString> base) {
            const UploadRow up =
                store.initiateUpload(me, QStringLiteral("f.txt"), bytes.size(),
                                     QStringLiteral("text/plain"), 100, file, std::nullopt, base);
            store.putChunk(me, up.uuid, 0, bytes.constData(), bytes.size());
            return store.requireUpload(me, up.uuid);
        };
        // Completes an upload in the order required: freeze it, check that it is ready, then
        // finish with the digest of what was stored. The Completion is a named object so that it
        // lasts until the function returns; a temporary would be gone before the next line.
        const auto finish = [&](const UploadRow& up) {
            const Store::Completion frozen(store, up.uuid);
            store.readyToComplete(me, up);
            return store.finishUpload(me, up, store.uploadDigest(up).sha256);
        };
        const FileRow v1 = finish(send("uno", std::nullopt, std::nullopt));
        // Started while v1 is still current, so initiate accepts it. The other version then lands
        // on the same base before this one completes; in the reverse order the refusal would
        // already come at initiate.
        const UploadRow mine = send("mía", v1.uuid, v1.hash);
        QCOMPARE(mine.baseSha256, std::optional<QString>(v1.hash));
        const FileRow theirs = finish(send("suya", v1.uuid, v1.hash));
        // Caught by hand because the exception's contents matter: it names the file and the hash
        // that is current now, which is what a client needs to sort out the conflict.
        try {
            finish(mine);
            QFAIL("a version over a replaced base landed");
        } catch (const StaleBase& e) {
            QCOMPARE(e.status(), 409);
            QCOMPARE(e.fileUuid(), v1.uuid);
            QCOMPARE(e.currentSha256(), theirs.hash);
        }
        QVERIFY_THROWS_EXCEPTION(StaleBase, send("otra", v1.uuid, v1.hash));
        // Neither refused version changed the file: the one that landed is still current.
        QCOMPARE(store.requireFileByUuid(me, v1.uuid, perm::Any).hash, theirs.hash);
    }

    void uploadHash_data() {
        // The sign marks the cut, so -1 is chunk 1 broken off. Chunk 0 cannot be marked this way,
        // as -0 is 0.
        QTest::addColumn<QList<int>>("order"); // chunk indexes; negative: cut short
        QTest::newRow("in order") << QList<int>{0, 1, 2, 3};
        QTest::newRow("out of order") << QList<int>{2, 0, 3, 1};
        QTest::newRow("first sent again") << QList<int>{0, 1, 0, 2, 3};
        QTest::newRow("middle sent again") << QList<int>{0, 1, 2, 1, 3};
        QTest::newRow("cut short, then sent") << QList<int>{0, -1, 1, 2, 3};
        // Chunk 1 is stored whole, then a second attempt breaks off, then a third succeeds; the
        // seven bytes of the broken one must not show in the hash.
        QTest::newRow("sent, cut short, sent") << QList<int>{0, 1, -1, 1, 2, 3};
    }
    void uploadHash() {
        QFETCH(QList<int>, order);
        QTemporaryDir dir;
        Store store(dir.path());
        const User me = store.addUser(QStringLiteral("Co"), QStringLiteral("a@b.test"),
                                      QStringLiteral("A"), QStringLiteral("password-123"));
        // 3500 bytes in chunks of 1000 make four chunks, the last one of 500.
        const qint64 chunk = 1000;
        QByteArray content(3500, Qt::Uninitialized);
        // The pattern makes the chunks differ, so a swapped pair changes the hash: taken as
        // unsigned bytes, chunks 0 to 3 begin with 0, 166, 77 and 244.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char(i * 31 + i / 7);
        const UploadRow up = store.initiateUpload(me, QStringLiteral("f.bin"), content.size(),
                                                  QStringLiteral("application/octet-stream"), chunk,
                                                  std::nullopt, std::nullopt);
        for (int i : order) {
            const qint64 index = std::abs(i);
            const QByteArray bytes = content.mid(index * chunk, chunk);
            Store::ChunkWriter w(store, up, index);
            if (i < 0) {
                // The writer is destroyed by the continue without finish(), as when a connection
                // drops in the middle of a chunk.
                w.write("garbage", 7); // and the request is gone
                continue;
            }
            // Each chunk goes in as two writes, 500 and 500 bytes, or 250 and 250 for the last, so
            // the hash must also hold across writes within a chunk.
            w.write(bytes.constData(), bytes.size() / 2);
            w.write(bytes.constData() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
            w.finish();
        }
        const Store::Completion frozen(store, up.uuid);
        store.readyToComplete(me, up);
        const velmora::FileDigest digest = store.uploadDigest(up);
        QCOMPARE(digest.size, content.size());
        // The expected hash is computed over the content in memory, independently of the store and
        // of the order in which the chunks came.
        QCOMPARE(digest.sha256, velmora::Sha256::of(content));
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display and qWait still
// has an event loop. The moc include after it is needed because the Q_OBJECT class is declared in
// a source file.
QTEST_GUILESS_MAIN(TestServerParts)
#include "tst_server_parts.moc"
