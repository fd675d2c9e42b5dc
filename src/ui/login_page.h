#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

namespace velmora {

class AppState;

// The sign-in page's state and its one action. The view binds its fields to
// the properties and calls submit(); everything else is here.
class LoginPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ appStateObject WRITE setAppStateObject NOTIFY appStateChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString server READ server WRITE setServer NOTIFY changed)
    Q_PROPERTY(bool serverShown READ serverShown WRITE setServerShown NOTIFY changed)
    Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    Q_PROPERTY(QString serverError READ serverError NOTIFY changed)

public:
    explicit LoginPage(QObject* parent = nullptr);
    ~LoginPage() override;

    // The server text and the e-mail of the last sign-in are read once from
    // the session, when it is first given.
    void setAppState(AppState* state);
    QObject* appStateObject() const;
    void setAppStateObject(QObject* state);

    QString email() const { return _email; }
    QString password() const { return _password; }
    QString server() const { return _server; }
    bool serverShown() const { return _serverShown; }
    bool passwordHidden() const { return _passwordHidden; }
    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    QString errorText() const { return _error.value_or(QString()); }
    bool hasError() const { return _error.has_value(); }
    QString emailError() const { return _emailError; }
    QString passwordError() const { return _passwordError; }
    QString serverError() const { return _serverError; }

    void setEmail(const QString& v);
    void setPassword(const QString& v);
    void setServer(const QString& v);
    void setServerShown(bool v);
    void setPasswordHidden(bool v);
    Q_INVOKABLE void toggleServerShown() { setServerShown(!_serverShown); }
    Q_INVOKABLE void togglePasswordHidden() { setPasswordHidden(!_passwordHidden); }

    // The submit button. Validates; then stores the URL and signs in.
    Q_INVOKABLE void submit();
    QCoro::Task<void> signIn();

signals:
    void changed();
    void appStateChanged();

private:
    // The form's rules; true when all pass (the messages are set either way).
    bool _validate();

    QPointer<AppState> _app;
    QString _email;
    QString _password;
    QString _server;
    bool _serverShown = false;
    bool _passwordHidden = true;
    bool _busy = false;
    std::optional<QString> _error;
    QString _emailError;
    QString _passwordError;
    QString _serverError;
};

} // namespace velmora
