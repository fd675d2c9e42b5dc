#include "app/app_state.h"
#include "async_test.h"
#include "common/errors.h"
#include "fake_http_server.h"
#include "install.h"
#include "platform/secret_store.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <limits>
#include <qcoro/qcorotask.h>

using namespace velmora;
using velmora::test::closedPort;
using velmora::test::FakeHttpServer;
using velmora::test::Install;
using velmora::test::runTask;
using Response = velmora::test::ScriptedResponse;

namespace {

// The "extra" member is there to be carried along: the stored record is compared with this whole
// object, so a store that kept only the members it understands would fail.
bj::object userRecord() {
    return json::asObject(
        json::parse(QByteArrayView(R"({"id":7,"name":"Ana Pérez","email":"ana@acme.test",)"
                                   R"("company":{"id":1,"name":"Acme"},"extra":[1,2]})")));
}

// Without the token the reply is still a successful HTTP answer, but login() has to refuse it with
// a TypeError.
Response loginReply(bool withToken = true, bool withRealtime = true) {
    bj::object data;
    if (withToken) data["token"] = "tok-123";
    data["user"] = userRecord();
    if (withRealtime)
        data["realtime"] = bj::object{{"host", "rt.acme.test"}, {"port", 6001}, {"key", "k"}};
    return Response::data(data);
}

} // namespace

class TstAppState : public QObject {
    Q_OBJECT
private slots:
    void firstStart() {
        Install inst;
        auto a = inst.start();
        QVERIFY(!a->signedIn());
        QCOMPARE(a->serverUrl(), QStringLiteral("http://localhost:8000"));
        QVERIFY(!a->api());
        QVERIFY(!a->user());
        QVERIFY(!a->rootFolder());
        // 32 hexadecimal digits and 4 hyphens.
        QCOMPARE(a->deviceUuid().size(), 36);
        // Not stored before a successful sign-in: the next start makes another.
        QVERIFY(!inst.stored("device_uuid"));
        // The first state is still alive here, so both UUIDs can be compared directly.
        auto b = inst.start();
        QVERIFY(b->deviceUuid() != a->deviceUuid());
    }

    void serverUrlIsNormalised_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("stored");
        QTest::newRow("spaces and slashes") << "  http://files.acme.test:8000///  "
                                            << "http://files.acme.test:8000";
        QTest::newRow("inner slashes stay") << "http://h/a//b/"
                                            << "http://h/a//b";
        QTest::newRow("already clean") << "https://h"
                                       << "https://h";
        // Shows the order of the steps. Trimming " no es una url / " leaves "no es una url /",
        // then the slash is cut, and the space before it stays because there is no second trim.
        QTest::newRow("not validated") << " no es una url / "
                                       << "no es una url ";
    }
    void serverUrlIsNormalised() {
        QFETCH(QString, input);
        QFETCH(QString, stored);
        Install inst;
        auto a = inst.start();
        QSignalSpy spy(a.get(), &AppState::changed);
        runTask(a->setServerUrl(input));
        QCOMPARE(a->serverUrl(), stored);
        QCOMPARE(inst.stored("server_url"), std::optional<QString>(stored));
        QCOMPARE(spy.count(), 1);
        // A fresh start has to read back the normalised text, not the input.
        QCOMPARE(inst.start()->serverUrl(), stored);
    }

    void loginStoresTheSessionAndRestartRestoresIt() {
        FakeHttpServer server;
        Install inst;
        auto a = inst.start();
        // The added slash has to be gone in the stored URL, which is compared with server.url()
        // below.
        runTask(a->setServerUrl(server.url() + "/"));
        server.enqueue(loginReply());
        // Created after setServerUrl(), which emits changed() itself, so the count covers login()
        // alone.
        QSignalSpy spy(a.get(), &AppState::changed);
        runTask(a->login(QStringLiteral("ana@acme.test"), QStringLiteral(" pw ")));
        QCOMPARE(spy.count(), 1);
        QVERIFY(a->signedIn());
        QCOMPARE(*a->token(), QStringLiteral("tok-123"));
        QCOMPARE(a->userId(), std::optional<qint64>(7));
        QCOMPARE(a->userName(), std::optional<QString>(QStringLiteral("Ana Pérez")));
        QCOMPARE(a->companyName(), std::optional<QString>(QStringLiteral("Acme")));
        QVERIFY(a->api());
        QCOMPARE(a->api()->realtime()->host, QStringLiteral("rt.acme.test"));

        // The password goes as typed; the device name is the host name.
        const auto body = json::asObject(server.lastRequest().json());
        QCOMPARE(body.at("password").as_string(), " pw ");
        QVERIFY(!body.at("device_name").as_string().empty());

        // Stored: URL, user text (kept exactly, unread members too), device
        // UUID; the token only in the secret store, never in the settings file.
        QCOMPARE(inst.stored("server_url"), std::optional<QString>(server.url()));
        // Compares parsed values, not text, so spacing and the order of members do not matter.
        QCOMPARE(json::parse(*inst.stored("user")), bj::value(userRecord()));
        QCOMPARE(inst.stored("device_uuid"), std::optional<QString>(a->deviceUuid()));
        QCOMPARE(inst.token(), std::optional<QString>(QStringLiteral("tok-123")));
        QVERIFY(!inst.stored("token"));
        // Searches the raw bytes of the file, which would find the token under any key, not just
        // under "token".
        QFile ini(inst.settingsPath());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(!ini.readAll().contains("tok-123"));

        // Restart: `me` brings the realtime settings, the user record stays
        // the stored one.
        bj::object me = userRecord();
        // The name and the realtime host both differ from the first reply, so the checks below
        // show which source each value came from: the name from the stored record, the host from
        // this reply.
        me["name"] = "Nombre nuevo";
        me["realtime"] = bj::object{{"host", "otro.acme.test"}};
        server.enqueue(Response::data(me));
        // start() already sends the `me` request, so the reply has to be in the queue by now.
        auto b = inst.start();
        QVERIFY(b->signedIn());
        QCOMPARE(b->userName(), std::optional<QString>(QStringLiteral("Ana Pérez")));
        QCOMPARE(b->deviceUuid(), a->deviceUuid());
        QCOMPARE(b->api()->realtime()->host, QStringLiteral("otro.acme.test"));
        QCOMPARE(server.lastRequest().path, QByteArray("/api/v1/auth/me"));
        QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer tok-123"));
    }

    // A number beyond a double's range reads as infinity; the stored record
    // must still be JSON that reads back at the next start.
    void storedUserWithANumberOutOfRange() {
        FakeHttpServer server;
        Install inst;
        auto a = inst.start();
        runTask(a->setServerUrl(server.url()));
        // Sent as raw text so that the numbers reach the parser exactly as spelled. One sits
        // directly in the record and one inside a list, so nested values are covered too.
        server.enqueue(Response::raw(
            200,
            R"({"data":{"token":"tok-123","user":{"id":7,"name":"Ana Pérez","quota":1e400,"used":[-1e999]}}})",
            "application/json"));
        runTask(a->login(QStringLiteral("ana@acme.test"), QStringLiteral("pw")));
        auto b = inst.start(); // `me` is not answered: the stored record stays
        QCOMPARE(b->userName(), std::optional<QString>(QStringLiteral("Ana Pérez")));
        // The comparison holds because infinity equals itself; a value stored as null or as text
        // would make the records differ.
        QCOMPARE(b->user()->record(), a->user()->record());
        QCOMPARE(b->user()->record().at("quota").as_double(),
                 std::numeric_limits<double>::infinity());
    }

    void failedLoginChangesNothing_data() {
        // The number selects both the scripted reply and the exception that login() has to throw.
        QTest::addColumn<int>("kind");
        QTest::newRow("refused") << 0;
        QTest::newRow("no token in reply") << 1;
        QTest::newRow("no user in reply") << 2;
        QTest::newRow("server down") << 3;
    }
    void failedLoginChangesNothing() {
        QFETCH(int, kind);
        FakeHttpServer server;
        Install inst;
        auto a = inst.start();
        // Kind 3 points at a local port where nothing listens, so the connection itself fails and
        // no reply needs queuing.
        runTask(a->setServerUrl(kind == 3 ? QStringLiteral("http://127.0.0.1:%1").arg(closedPort())
                                          : server.url()));
        bj::object noUser{{"token", "t"}};
        switch (kind) {
        case 0:
            server.enqueue(Response::json(401, bj::object{{"message", "Credenciales no válidas"}}));
            break;
        case 1:
            server.enqueue(loginReply(false));
            break;
        case 2:
            server.enqueue(Response::data(noUser));
            break;
        }
        // Starts counting after the URL was set, so any signal seen comes from the failed login.
        QSignalSpy spy(a.get(), &AppState::changed);
        try {
            runTask(a->login(QStringLiteral("ana@acme.test"), QStringLiteral("x")));
            QFAIL("login should fail");
        } catch (const ApiException& e) {
            // Each handler checks that its exception belongs to the kind of failure: a refusal
            // carries the server's message, an incomplete reply is a TypeError, and a missing
            // server is a NetworkError.
            QCOMPARE(kind, 0);
            QCOMPARE(e.message(), QStringLiteral("Credenciales no válidas"));
        } catch (const TypeError&) {
            QVERIFY(kind == 1 || kind == 2);
        } catch (const NetworkError&) {
            QCOMPARE(kind, 3);
        }
        // A reply with a token but no user must leave no trace either, so login() may not store or
        // announce anything before the whole reply has been read.
        QCOMPARE(spy.count(), 0);
        QVERIFY(!a->signedIn());
        QVERIFY(!a->api());
        QVERIFY(!inst.token());
        QVERIFY(!inst.stored("user"));
        QVERIFY(!inst.stored("device_uuid"));
        QVERIFY(inst.stored("server_url")); // stored by setServerUrl before
    }

    void storedTokenWithUnreachableServer() {
        Install inst;
        {
            auto s = inst.settings();
            s->setValue("server_url", QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
            s->setValue("user", QString::fromUtf8(json::dump(userRecord())));
            s->setValue("root_folder", "/home/ana/Velmora");
            s->setValue("device_uuid", "0b7c2a4e-1111-4222-8333-444455556666");
        }
        runTask(inst.secrets->write("token", "stale"));
        auto a = inst.start();
        QVERIFY(a->signedIn());
        QVERIFY(a->api());
        QVERIFY(!a->api()->realtime());
        QCOMPARE(a->userName(), std::optional<QString>(QStringLiteral("Ana Pérez")));
        QCOMPARE(a->companyName(), std::optional<QString>(QStringLiteral("Acme")));
        QCOMPARE(a->rootFolder(), std::optional<QString>(QStringLiteral("/home/ana/Velmora")));
        QCOMPARE(a->deviceUuid(), QStringLiteral("0b7c2a4e-1111-4222-8333-444455556666"));
        // The folder stored before folders were per account is this session's
        // account's now, and no other account finds it.
        QVERIFY(!inst.stored("root_folder"));
        QVERIFY(inst.stored("accounts/" + *a->accountKey() + "/root_folder"));
    }

    // Two rows are valid JSON of the wrong kind and one is not JSON at all. All have to end as "no
    // user", without an exception from start().
    void storedUserThatIsNotAnObject_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("list") << "[1,2]";
        QTest::newRow("garbage") << "{no json";
        QTest::newRow("string") << "\"Ana\"";
    }
    void storedUserThatIsNotAnObject() {
        QFETCH(QString, text);
        FakeHttpServer server;
        // Every request gets a 401, so this also shows that a refused token does not sign the user
        // out during start().
        server.setHandler([](const auto&) {
            return Response::json(401, bj::object{{"message", "Unauthenticated."}});
        });
        Install inst;
        inst.settings()->setValue("server_url", server.url());
        inst.settings()->setValue("user", text);
        runTask(inst.secrets->write("token", "t"));
        auto a = inst.start();
        QVERIFY(a->signedIn()); // the token stays
        QVERIFY(!a->user());
        QVERIFY(!a->userId());
        QVERIFY(!a->userName());
        QVERIFY(!a->companyName());
    }

    void logoutKeepsUrlRootAndDevice() {
        FakeHttpServer server;
        Install inst;
        auto a = inst.start();
        runTask(a->setServerUrl(server.url()));
        runTask(a->setRootFolder("/home/ana/Velmora"));
        server.enqueue(loginReply());
        runTask(a->login("ana@acme.test", "pw"));
        const QString device = a->deviceUuid();

        QSignalSpy spy(a.get(), &AppState::changed);
        runTask(a->logout());
        QCOMPARE(spy.count(), 1);
        QVERIFY(!a->signedIn());
        QVERIFY(!a->user());
        QVERIFY(!a->api());
        QVERIFY(!inst.token());
        QVERIFY(!inst.stored("user"));
        QCOMPARE(inst.stored("server_url"), std::optional<QString>(server.url()));
        QCOMPARE(inst.stored("root_folder"), std::optional<QString>("/home/ana/Velmora"));
        QCOMPARE(inst.stored("device_uuid"), std::optional<QString>(device));

        // The next sign-in reuses them.
        auto b = inst.start();
        QVERIFY(!b->signedIn());
        QCOMPARE(b->deviceUuid(), device);
        server.enqueue(loginReply());
        runTask(b->login("ana@acme.test", "pw"));
        QCOMPARE(server.lastRequest().path, QByteArray("/api/v1/auth/login"));
        QCOMPARE(b->deviceUuid(), device);
        // A folder stored without an account is no account's to take, nor
        // at the next start: this sign-in came after whoever stored it left.
        QVERIFY(!b->rootFolder());
        server.enqueue(Response::data(userRecord())); // the start's /me
        QVERIFY(!inst.start()->rootFolder());
        QCOMPARE(inst.stored("root_folder"), std::optional<QString>("/home/ana/Velmora"));
        runTask(b->setRootFolder("/home/ana/Nube"));
        QCOMPARE(inst.stored("root_folder"), std::optional<QString>("/home/ana/Velmora"));
        QCOMPARE(inst.stored("accounts/" + *b->accountKey() + "/root_folder"),
                 std::optional<QString>("/home/ana/Nube"));
    }

    void generatedUuids() {
        // The fixed 4 opens the third group and one of 8, 9, a or b the fourth, as in a random
        // (version 4) UUID. Only lower case is accepted.
        const QRegularExpression shape(QStringLiteral(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QString> seen;
        for (int i = 0; i < 2000; ++i) {
            const QString u = AppState::newDeviceUuid();
            QVERIFY2(shape.match(u).hasMatch(), qPrintable(u));
            seen.insert(u);
        }
        // The set drops duplicates, so a single repeated UUID would leave fewer than 2000.
        QCOMPARE(seen.size(), 2000);
    }
};

// The QCoreApplication made here provides the event loop that the network requests and coroutines
// depend on.
QTEST_GUILESS_MAIN(TstAppState)
#include "tst_app_state.moc"
