#include "login_page.h"

#include "api/network.h"
#include "app/app_state.h"

#include <QPointer>
#include <exception>

namespace velmora {

LoginPage::LoginPage(QObject* parent)
    : QObject(parent) {}

LoginPage::~LoginPage() = default;

void LoginPage::setAppState(AppState* state) {
    if (_app == state) return;
    const bool first = !_app;
    _app = state;
    if (first && state) {
        _server = state->serverUrl();
        // The address that last signed in, so the person types only the password.
        _email = state->lastEmail();
    }
    emit appStateChanged();
    emit changed();
}

QObject* LoginPage::appStateObject() const {
    return _app.data();
}

void LoginPage::setAppStateObject(QObject* state) {
    setAppState(qobject_cast<AppState*>(state));
}

void LoginPage::setEmail(const QString& v) {
    if (_email == v) return;
    _email = v;
    emit changed();
}

void LoginPage::setPassword(const QString& v) {
    if (_password == v) return;
    _password = v;
    emit changed();
}

void LoginPage::setServer(const QString& v) {
    if (_server == v) return;
    _server = v;
    emit changed();
}

void LoginPage::setServerShown(bool v) {
    if (_serverShown == v) return;
    _serverShown = v;
    emit changed();
}

void LoginPage::setPasswordHidden(bool v) {
    if (_passwordHidden == v) return;
    _passwordHidden = v;
    emit changed();
}

bool LoginPage::_validate() {
    // The e-mail as typed (untrimmed) must hold an "@"; the password must not be empty.
    _emailError = _email.contains(QLatin1Char('@')) ? QString() : tr("Correo inválido");
    _passwordError = _password.isEmpty() ? tr("Contraseña requerida") : QString();
    // An address no request can go to is told here, before anything is
    // stored or sent; the section opens so that the message is seen.
    _serverError = serverAddressProblem(_server).value_or(QString());
    if (!_serverError.isEmpty()) _serverShown = true;
    emit changed();
    return _emailError.isEmpty() && _passwordError.isEmpty() && _serverError.isEmpty();
}

void LoginPage::submit() {
    if (_busy) return;
    signIn();
}

QCoro::Task<void> LoginPage::signIn() {
    if (_busy || !_app) co_return;
    if (!_validate()) co_return;
    QPointer<LoginPage> self(this);
    QPointer<AppState> app = _app;
    _busy = true;
    _error.reset();
    emit changed();

    // Copies, because the fields can still be edited while the requests run.
    const QString server = _server;
    const QString email = _email.trimmed();
    const QString password = _password;
    // Kept in a local until self has been checked, since the page may be destroyed during either
    // co_await.
    std::optional<QString> failure;
    try {
        co_await app->setServerUrl(server);
        co_await app->login(email, password);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return; // the page is gone (the home page took its place)
    if (failure) _error = failure;
    _busy = false;
    emit changed();
}

} // namespace velmora
