/*
 * Drives the sign-in page against a scripted HTTP server and checks what the page shows, what it
 * sends and what stays in the settings. Each test builds its own World, which ties a temporary
 * installation, the session started from it, the server and a page together. The usual path is to
 * queue a reply, fill the fields, run signIn() and then compare the page, the session, the
 * recorded requests and the stored values. Replies have to be queued before the attempt starts.
 * Tests about remembered values create a second page or a second session on the same installation.
 */
#include "app/app_state.h"
#include "async_test.h"
#include "common/errors.h"
#include "common/json.h"
#include "fake_http_server.h"
#include "install.h"
#include "platform/secret_store.h"
#include "ui/login_page.h"

#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace velmora;
using velmora::test::closedPort;
using velmora::test::FakeHttpServer;
using velmora::test::Install;
using velmora::test::runTask;
using Response = velmora::test::ScriptedResponse;

// Lets a scripted reply be a column of a QTest data table. The macro has to stand at global scope,
// so it spells out the full type name instead of using a name from the unnamed namespace below.
Q_DECLARE_METATYPE(velmora::test::ScriptedResponse)

namespace {

// The reply of an accepted sign-in: a token and the user with a company. The two raw literals are
// adjacent, so the compiler joins them into one JSON text before it is parsed.
Response loginReply() {
    const bj::object user = json::asObject(
        json::parse(QByteArrayView(R"({"id":7,"name":"Ana Pérez","email":"ana@acme.test",)"
                                   R"("company":{"id":1,"name":"Acme"}})")));
    return Response::data(bj::object{{"token", "tok-123"}, {"user", user}});
}

// A 401 whose "message" is the text the page is expected to show word for word.
Response refusal(const char* message) {
    return Response::json(401, bj::object{{"message", message}});
}

// A session on a fresh installation and a sign-in page for it. The page is on
// the heap so a test can drop it the way the root view does.
struct World {
    // The order of the members matters. They are initialised from top to bottom: the session needs
    // the installation, and newPage() reads the session. Moving the page above app would hand it a
    // session that does not exist yet.
    Install inst;
    std::unique_ptr<AppState> app = inst.start();
    FakeHttpServer server;
    // A QPointer becomes null when the page is deleted elsewhere, so a test can drop the page and
    // the destructor then deletes a null pointer, which does nothing.
    QPointer<LoginPage> page = newPage();

    World() {
        // Replaces the address a new page starts with, so that an attempt reaches the scripted
        // server.
        if (page) page->setServer(server.url());
    }
    // Runs before the members are destroyed, so the page goes while its session still exists.
    ~World() { delete page.data(); }

    // The caller owns the result. The address is left as the page found it in the session, which
    // is what the tests on remembered values look at.
    LoginPage* newPage() {
        auto* p = new LoginPage;
        p->setAppState(app.get());
        return p;
    }
    // Passes the text on untouched; blanks are part of what several tests check.
    void fill(const QString& email, const QString& password) {
        page->setEmail(email);
        page->setPassword(password);
    }
};

} // namespace

class TstLoginPage : public QObject {
    Q_OBJECT
private slots:
    void initialState() {
        // Needed only for its session. Its own page will not do here, because the World
        // constructor has already changed the server address.
        World w;
        LoginPage fresh;
        fresh.setAppState(w.app.get());
        QCOMPARE(fresh.email(), QString());
        QCOMPARE(fresh.password(), QString());
        QCOMPARE(fresh.server(), QStringLiteral("http://localhost:8000"));
        QVERIFY(!fresh.serverShown());
        QVERIFY(fresh.passwordHidden());
        QVERIFY(!fresh.busy());
        QVERIFY(!fresh.hasError());
        QCOMPARE(fresh.emailError(), QString());
        QCOMPARE(fresh.passwordError(), QString());
    }

    // QTest runs the test of the same name once for each row. The three last columns hold the
    // message expected under each field, with an empty string meaning that the field is accepted.
    void invalidFormSendsNothing_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("server"); // "fake": the scripted server's, under /otra/
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("passwordError");
        QTest::addColumn<QString>("serverError");
        const QString scheme = QStringLiteral("La dirección debe empezar por http:// o https://");
        // Both messages are expected at once, so the check must not stop at the first bad field.
        QTest::newRow("both empty") << ""
                                    << ""
                                    << "fake"
                                    << "Correo inválido"
                                    << "Contraseña requerida"
                                    << "";
        QTest::newRow("no @") << "ana.acme.test"
                              << "secreto"
                              << "fake"
                              << "Correo inválido"
                              << ""
                              << "";
        // Three blanks are not empty text, but they hold no "@", so the rule refuses them like any
        // other address without one.
        QTest::newRow("blanks only") << "   "
                                     << "secreto"
                                     << "fake"
                                     << "Correo inválido"
                                     << ""
                                     << "";
        QTest::newRow("empty password") << "ana@acme.test"
                                        << ""
                                        << "fake"
                                        << ""
                                        << "Contraseña requerida"
                                        << "";
        // Addresses no request can go to: told under the field, in Spanish
        // (not Qt's 'Protocol "" is unknown').
        QTest::newRow("empty address") << "ana@acme.test"
                                       << "secreto"
                                       << ""
                                       << ""
                                       << "" << scheme;
        QTest::newRow("blank address") << "ana@acme.test"
                                       << "secreto"
                                       << "   "
                                       << ""
                                       << "" << scheme;
        // The text before the colon has the form of a URL scheme, so "cloud.acme.test" can be
        // parsed as one. It must still be refused, as only http and https count.
        QTest::newRow("no scheme") << "ana@acme.test"
                                   << "secreto"
                                   << "cloud.acme.test:8000"
                                   << ""
                                   << "" << scheme;
        QTest::newRow("ftp") << "ana@acme.test"
                             << "secreto"
                             << "ftp://cloud.acme.test"
                             << ""
                             << "" << scheme;
        // The scheme is right but nothing follows it, so this row gets the other message, which
        // quotes the address.
        QTest::newRow("no host") << "ana@acme.test"
                                 << "secreto"
                                 << "https://"
                                 << ""
                                 << ""
                                 << "La dirección «https://» no es válida: falta el nombre del "
                                    "servidor o tiene caracteres no admitidos";
    }
    void invalidFormSendsNothing() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, server);
        QFETCH(QString, emailError);
        QFETCH(QString, passwordError);
        QFETCH(QString, serverError);
        World w;
        // In the "fake" rows the address is usable, so only the e-mail and password rules can hold
        // the attempt back. A request sent by mistake would show up in the server's list.
        w.page->setServer(server == "fake" ? w.server.url() + "/otra/" : server);
        w.fill(email, password);
        AWAIT_DONE(w.page->signIn());
        QCOMPARE(w.page->emailError(), emailError);
        QCOMPARE(w.page->passwordError(), passwordError);
        QCOMPARE(w.page->serverError(), serverError);
        // The section with the message under its field is shown.
        QCOMPARE(w.page->serverShown(), !serverError.isEmpty());
        QVERIFY(!w.page->busy());
        QVERIFY(!w.page->hasError());
        QCOMPARE(w.server.requests().size(), 0);
        // Nothing else changes: the URL is not stored either.
        QVERIFY(!w.inst.stored("server_url"));
        // The session still has its default, although the page holds another address.
        QCOMPARE(w.app->serverUrl(), QStringLiteral("http://localhost:8000"));
    }

    void sendsTrimmedEmailAndPasswordAsTyped() {
        World w;
        w.server.enqueue(loginReply());
        // Blanks around the address pass the rule (it holds an "@") and are not sent.
        w.fill(QStringLiteral(" \t ana@acme.test  "), QStringLiteral(" clave secreta "));
        AWAIT_DONE(w.page->signIn());
        QCOMPARE(w.server.requests().size(), 1);
        const auto& req = w.server.lastRequest();
        QCOMPARE(req.path, QByteArray("/api/v1/auth/login"));
        const bj::object body = json::asObject(req.json());
        QCOMPARE(body.at("email").as_string(), "ana@acme.test");
        // The blanks of the password may belong to it, so they have to arrive; only the e-mail is
        // trimmed.
        QCOMPARE(body.at("password").as_string(), " clave secreta ");
    }

    void successSignsInAndClearsTheForm() {
        World w;
        // A first press with nothing typed leaves the messages under the fields…
        AWAIT_DONE(w.page->signIn());
        QVERIFY(!w.page->emailError().isEmpty());
        // …until the next press.
        w.server.enqueue(loginReply());
        w.fill(QStringLiteral("ana@acme.test"), QStringLiteral("pw"));
        // Created after the refused first press, so it counts only the signals of the second
        // attempt.
        QSignalSpy signedIn(w.app.get(), &AppState::changed);
        AWAIT_DONE(w.page->signIn());
        QVERIFY(w.app->signedIn());
        QVERIFY(w.app->api());
        QVERIFY(signedIn.count() >= 1);
        QCOMPARE(w.page->emailError(), QString());
        QCOMPARE(w.page->passwordError(), QString());
        QVERIFY(!w.page->busy());
        QVERIFY(!w.page->hasError());
        // The address that worked is kept for the next start.
        QCOMPARE(w.inst.stored("server_url"), std::optional<QString>(w.server.url()));
    }

    // The next sign-in page (after signing out, after a restart) fills in
    // the e-mail that last signed in, as sent; never the password, which is
    // nowhere in the settings. A sign-in that failed changes nothing of it.
    void theEmailIsRememberedNeverThePassword() {
        World w;
        w.server.enqueue(loginReply());
        w.fill(QStringLiteral("  ana@acme.test "), QStringLiteral("contraseña-secreta"));
        AWAIT_DONE(w.page->signIn());
        QVERIFY(w.app->signedIn());
        // The trimmed form is stored, not the text with blanks that was typed.
        QCOMPARE(w.inst.stored("last_email"), std::optional<QString>("ana@acme.test"));
        runTask(w.app->logout());
        // A second page on the same session, as after signing out. It must find the e-mail on its
        // own, since nothing fills it in here.
        std::unique_ptr<LoginPage> next(w.newPage());
        QCOMPARE(next->email(), QStringLiteral("ana@acme.test"));
        QCOMPARE(next->password(), QString());

        next->setServer(w.server.url());
        next->setEmail(QStringLiteral("otra@acme.test"));
        next->setPassword(QStringLiteral("mala"));
        w.server.enqueue(refusal("Credenciales no válidas"));
        AWAIT_DONE(next->signIn());
        QVERIFY(!w.app->signedIn());
        // A second session on the same installation stands in for a restart: it can know the
        // e-mail only from what was stored.
        auto restarted = w.inst.start();
        LoginPage afterRestart;
        afterRestart.setAppState(restarted.get());
        QCOMPARE(afterRestart.email(), QStringLiteral("ana@acme.test"));
        QCOMPARE(afterRestart.password(), QString());
        // Reads the raw file rather than single keys, so a password stored under any name would be
        // found.
        QFile settings(w.inst.settingsPath());
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray text = settings.readAll();
        // Shows that values appear in the file as plain text, without which the two searches below
        // would prove nothing.
        QVERIFY(text.contains("ana@acme.test"));
        // Part of "contraseña-secreta" without the "ñ", so the search does not depend on how that
        // letter is written in the file.
        QVERIFY(!text.contains("secreta"));
        QVERIFY(!text.contains("mala"));
    }

    void refusalShowsTheServersMessage_data() {
        QTest::addColumn<Response>("reply");
        QTest::addColumn<QString>("error");
        QTest::newRow("wrong credentials")
            << refusal("Credenciales no válidas") << "Credenciales no válidas";
        // A reply with no "message" falls back to the fixed text "Error".
        QTest::newRow("refusal without message")
            << Response::json(422, bj::object{{"errors", bj::object{}}}) << "Error";
    }
    void refusalShowsTheServersMessage() {
        QFETCH(Response, reply);
        QFETCH(QString, error);
        World w;
        w.server.enqueue(reply);
        // The URL as typed, with blanks and trailing slashes.
        w.page->setServer(QStringLiteral("  ") + w.server.url() + QStringLiteral("///  "));
        w.fill(QStringLiteral(" ana@acme.test "), QStringLiteral("mala "));
        AWAIT_DONE(w.page->signIn());
        QCOMPARE(w.server.requests().size(), 1);
        QCOMPARE(w.page->error(), std::optional<QString>(error));
        QVERIFY(!w.page->busy());
        QVERIFY(!w.app->signedIn());
        // The fields keep what was typed.
        QCOMPARE(w.page->email(), QStringLiteral(" ana@acme.test "));
        QCOMPARE(w.page->password(), QStringLiteral("mala "));
        // The URL was stored, normalised, although the sign-in failed …
        QCOMPARE(w.inst.stored("server_url"), std::optional<QString>(w.server.url()));
        // Blanks and the three slashes are gone: "  <url>///  " has become "<url>".
        QCOMPARE(w.app->serverUrl(), w.server.url());
        // … and the next page (also after a restart) starts from it.
        std::unique_ptr<LoginPage> next(w.newPage());
        QCOMPARE(next->server(), w.server.url());
        auto restarted = w.inst.start();
        LoginPage afterRestart;
        afterRestart.setAppState(restarted.get());
        QCOMPARE(afterRestart.server(), w.server.url());
    }

    // The body is HTML, so the page reports that it could not be read as JSON and does not mention
    // the 502.
    void replyThatIsNotJsonShowsItsFailure() {
        World w;
        w.server.enqueue(Response::html(502, "<html><body>Bad gateway</body></html>"));
        w.fill(QStringLiteral("ana@acme.test"), QStringLiteral("pw"));
        AWAIT_DONE(w.page->signIn());
        QVERIFY(w.page->hasError());
        QCOMPARE(w.page->errorText(),
                 QStringLiteral("La respuesta del servidor no es JSON válido: error de sintaxis "
                                "o texto que no es UTF-8"));
        QVERIFY(!w.page->busy());
        QVERIFY(!w.app->signedIn());
    }

    void unreachableServerShowsTheNetworkFailure() {
        World w;
        const quint16 port = closedPort();
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
        w.page->setServer(url);
        w.fill(QStringLiteral("ana@acme.test"), QStringLiteral("pw"));
        AWAIT_DONE(w.page->signIn());
        QVERIFY(!w.page->busy());
        QVERIFY(!w.app->signedIn());
        // The address is kept even though no server answered there.
        QCOMPARE(w.inst.stored("server_url"), std::optional<QString>(url));
        // In words, not the network library's "Connection refused".
        QCOMPARE(w.page->error(),
                 std::optional(QStringLiteral("El servidor 127.0.0.1:%1 rechazó la conexión: ¿está "
                                              "en marcha y es correcto el puerto?")
                                   .arg(port)));
    }

    // The rules for the fields are checked before the old error is cleared. A press they refuse
    // therefore adds its message under the field and leaves the server's last answer in place.
    void failedValidationKeepsTheLastError() {
        World w;
        w.server.enqueue(refusal("Credenciales no válidas"));
        w.fill(QStringLiteral("ana@acme.test"), QStringLiteral("mala"));
        AWAIT_DONE(w.page->signIn());
        QCOMPARE(w.page->errorText(), QStringLiteral("Credenciales no válidas"));
        w.page->setPassword(QString());
        AWAIT_DONE(w.page->signIn());
        QCOMPARE(w.page->passwordError(), QStringLiteral("Contraseña requerida"));
        QCOMPARE(w.page->errorText(), QStringLiteral("Credenciales no válidas"));
        // Still the one request of the first attempt; the second press sent none.
        QCOMPARE(w.server.requests().size(), 1);
    }

    void busyWhileSigningInAndSecondPressIgnored() {
        World w;
        // A first failure leaves an error that the next attempt clears when it starts.
        w.server.enqueue(refusal("Credenciales no válidas"));
        w.fill(QStringLiteral("ana@acme.test"), QStringLiteral("mala"));
        AWAIT_DONE(w.page->signIn());
        QVERIFY(w.page->hasError());

        // The delay keeps the attempt open long enough for the presses below to fall within it.
        w.server.enqueue(loginReply().delay(300));
        w.page->setPassword(QStringLiteral("buena"));
        w.page->submit();
        // Nothing runs the event loop between submit() and this check, so the page has to be busy,
        // with the old error cleared, by the time submit() returns.
        QVERIFY(w.page->busy());
        QVERIFY(!w.page->hasError());
        // The count includes the refused first attempt, so 2 means that the current one has
        // reached the server.
        QVERIFY(w.server.waitForRequests(2));

        // Presses during the attempt do nothing, whichever way they come.
        w.page->submit();
        AWAIT_DONE(w.page->signIn());
        // The ignored signIn() finished at once, while the attempt already running goes on.
        QVERIFY(w.page->busy());

        QTRY_VERIFY_WITH_TIMEOUT(!w.page->busy(), 10000);
        QVERIFY(w.app->signedIn());
        QVERIFY(!w.page->hasError());
        // One refused and one accepted attempt; the two extra presses added nothing.
        QCOMPARE(w.server.requests().size(), 2);
    }

    void hiddenServerSectionStillUsesTheEditedUrl() {
        World w;
        // Takes away the address set by World, so the sign-in can succeed only through the edit
        // made below while the section is open.
        w.page->setServer(QStringLiteral("http://localhost:8000"));
        w.page->toggleServerShown();
        QVERIFY(w.page->serverShown());
        w.page->setServer(w.server.url() + QStringLiteral("/"));
        w.page->toggleServerShown();
        QVERIFY(!w.page->serverShown());

        w.server.enqueue(loginReply());
        w.fill(QStringLiteral("ana@acme.test"), QStringLiteral("pw"));
        AWAIT_DONE(w.page->signIn());
        QCOMPARE(w.server.requests().size(), 1);
        QVERIFY(w.app->signedIn());
        // The slash added at the end was removed on the way.
        QCOMPARE(w.app->serverUrl(), w.server.url());
    }

    void pageDroppedDuringSignIn() {
        // On success the root view replaces the page at once, while the
        // attempt that signed in has not finished yet.
        World w;
        w.server.enqueue(loginReply().delay(100));
        w.fill(QStringLiteral("ana@acme.test"), QStringLiteral("pw"));
        // Deletes the page from within the signal, that is, while its own sign-in is still on the
        // way. The condition skips changes that come before the session is signed in.
        QObject::connect(w.app.get(), &AppState::changed, w.app.get(), [&w] {
            if (w.app->signedIn()) delete w.page.data();
        });
        // submit() leaves nothing to wait for, unlike signIn(). The test then waits for the
        // QPointer to turn null, which happens once the page is deleted.
        w.page->submit();
        QTRY_VERIFY_WITH_TIMEOUT(w.page.isNull(), 10000);
        QVERIFY(w.app->signedIn());
    }
};

// Supplies main(), which runs the private slots as tests. The include after it is needed because a
// class with Q_OBJECT is declared in a source file, so its generated code must be compiled here.
QTEST_MAIN(TstLoginPage)
#include "tst_login_page.moc"
