/*
 * Reads the network, speed and start-up settings for a settings view, checks what the person typed
 * and stores it, and also opens the log and writes the diagnostics archive. Getters that need the
 * app state ask it afresh and fall back to a neutral value without one. The signal changed makes
 * the view read again, while message carries a passing notice. The proxy, certificate and log
 * actions each pair a plain method with a Now coroutine, which holds a QPointer to the page
 * because the page may be gone when it resumes.
 */
#include "ui/settings_page.h"

#include "api/network.h"
#include "app/app_state.h"
#include "common/app_log.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "platform/autostart.h"
#include "platform/default_app.h"
#include "session/sync_session.h"
#include "ui/desktop_opener.h"
#include "ui/diagnostics.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QSystemTrayIcon>

namespace velmora {

SettingsPage::SettingsPage(QObject* parent)
    : QObject(parent)
    , _opener(createDesktopOpener())
    , _program(QCoreApplication::applicationFilePath()) {}

SettingsPage::~SettingsPage() = default;

void SettingsPage::setAppState(AppState* app) {
    // Setting the same object twice must not connect twice, or one change would be signalled two
    // times. A different object first cuts the old one's connections, so that only the current one
    // refreshes the page.
    if (_app == app) return;
    if (_app) disconnect(_app, nullptr, this, nullptr);
    _app = app;
    if (app) connect(app, &AppState::changed, this, &SettingsPage::changed);
    emit changed();
}

QObject* SettingsPage::sessionObject() const {
    return _app;
}

void SettingsPage::setSessionObject(QObject* o) {
    setAppState(qobject_cast<AppState*>(o));
}

QObject* SettingsPage::syncSessionObject() const {
    return _syncSession;
}

void SettingsPage::setSyncSessionObject(QObject* o) {
    _syncSession = qobject_cast<SyncSession*>(o);
    emit changed();
}

void SettingsPage::setOpener(std::unique_ptr<DefaultAppOpener> opener) {
    _opener = std::move(opener);
}

// ---- Red ----------------------------------------------------------------------

QString SettingsPage::proxyMode() const {
    if (!_app) return QStringLiteral("system");
    switch (_app->networkSettings().proxy.kind) {
    case ProxySetting::Kind::System:
        return QStringLiteral("system");
    case ProxySetting::Kind::None:
        return QStringLiteral("none");
    case ProxySetting::Kind::Url:
        return QStringLiteral("manual");
    }
    return {};
}

QString SettingsPage::proxyHost() const {
    return _app ? _app->networkSettings().proxy.url.host() : QString();
}

QString SettingsPage::proxyPort() const {
    // QUrl::port() gives -1 when the URL names no port; the field is then empty.
    const int port = _app ? _app->networkSettings().proxy.url.port() : -1;
    return port > 0 ? QString::number(port) : QString();
}

QString SettingsPage::proxyUser() const {
    return _app ? _app->networkSettings().proxy.url.userName() : QString();
}

bool SettingsPage::proxyHasPassword() const {
    return _app && !_app->networkSettings().proxyPassword.isEmpty();
}

// Builds the proxy's URL from the form's fields, or throws an Error whose text is written for the
// person. It stores nothing, so a refused form leaves the settings as they were.
QString SettingsPage::manualProxy(const QString& hostText, const QString& portText,
                                  const QString& user, const QString& password) {
    const QString host = hostText.trimmed();
    if (host.isEmpty()) throw Error(tr("Falta el servidor del proxy"));
    // These signs belong to other parts of a URL, so their presence means that more than a host
    // was pasted. They are caught here to give a clearer text than the general one for an invalid
    // name.
    if (host.contains(QLatin1String("://")) || host.contains(u'/') || host.contains(u'@') ||
        host.contains(u' '))
        throw Error(tr("Escribe solo el nombre o la dirección del servidor del proxy "
                       "(sin http://, sin puerto ni usuario)"));
    bool ok = false;
    const int port = portText.trimmed().toInt(&ok);
    // Text that is empty or not a number leaves ok false. Of the numbers, 1 and 65535 pass, 0 and
    // 65536 do not.
    if (!ok || port < 1 || port > 65535)
        throw Error(tr("El puerto del proxy debe ser un número del 1 al 65535"));
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // An IPv6 address goes without its brackets here.
    url.setHost(host.startsWith(u'[') && host.endsWith(u']') ? host.mid(1, host.size() - 2) : host,
                QUrl::StrictMode);
    // setHost does not throw: a host it refuses shows only in the URL's state, so that has to be
    // tested before going on.
    if (!url.isValid() || url.host().isEmpty())
        throw Error(tr("«%1» no es un nombre de servidor válido para el proxy").arg(host));
    url.setPort(port);
    if (!user.trimmed().isEmpty()) {
        // DecodedMode takes the text as typed, so a percent sign is just that character. The fully
        // encoded result below escapes what a URL reserves: the user a@b comes out as a%40b.
        url.setUserName(user.trimmed(), QUrl::DecodedMode);
        if (!password.isEmpty()) url.setPassword(password, QUrl::DecodedMode);
    } else if (!password.isEmpty()) {
        throw Error(tr("Indica el usuario del proxy junto con la contraseña"));
    }
    return url.toString(QUrl::FullyEncoded);
}

void SettingsPage::applyProxy(const QString& mode, const QString& host, const QString& port,
                              const QString& user, const QString& password) {
    logFailure(applyProxyNow(mode, host, port, user, password), QStringLiteral("proxy"));
}

// The parameters are copies on purpose: the coroutine can outlive the call that started it, and
// references to the caller's strings would dangle after the wait.
QCoro::Task<void> SettingsPage::applyProxyNow(QString mode, QString host, QString port,
                                              QString user, QString password) {
    QPointer<SettingsPage> self(this);
    QPointer<AppState> app = _app;
    if (!app) co_return;
    QString failure;
    try {
        QString text = mode;
        if (mode == QLatin1String("manual")) {
            // A blank password keeps the stored one, for the same proxy and user.
            const NetworkSettings now = app->networkSettings();
            // The host and the user both have to match, or the stored password would be paired
            // with another server or user. A new port alone keeps it. Clearing the user field
            // drops the password, because the users then differ and the blank one is used.
            if (password.isEmpty() && now.proxy.kind == ProxySetting::Kind::Url &&
                now.proxy.url.host() == host.trimmed() &&
                now.proxy.url.userName() == user.trimmed())
                password = now.proxyPassword;
            text = manualProxy(host, port, user, password);
        } else if (mode != QLatin1String("system") && mode != QLatin1String("none")) {
            throw Error(tr("Modo de proxy desconocido: %1").arg(mode));
        }
        co_await app->setProxy(text);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    // An empty text after a success also clears the error of an earlier attempt.
    _proxyError = failure;
    emit changed();
    if (failure.isEmpty()) emit message(tr("Proxy guardado"));
}

QString SettingsPage::caFile() const {
    return _app ? _app->networkSettings().caFile : QString();
}

QString SettingsPage::caSubject() const {
    return certificateSubjects(extraCaPem());
}

// One line for each certificate in the data, so a bundle gives several lines, and data without a
// certificate gives an empty text.
QString SettingsPage::certificateSubjects(const QByteArray& pem) {
    QStringList lines;
    for (const QSslCertificate& c : QSslCertificate::fromData(pem, QSsl::Pem)) {
        QStringList parts;
        const QString cn = c.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", "));
        const QString org = c.subjectInfo(QSslCertificate::Organization).join(QStringLiteral(", "));
        if (!cn.isEmpty()) parts << cn;
        // The organisation is added only when it differs from the common name, so a certificate
        // that repeats one name in both shows it once. With neither present, the display name
        // stands in.
        if (!org.isEmpty() && org != cn) parts << org;
        if (parts.isEmpty()) parts << c.subjectDisplayName();
        lines << tr("%1 (válido hasta el %2)")
                     .arg(parts.join(QStringLiteral(" — ")),
                          c.expiryDate().toLocalTime().date().toString(
                              QStringLiteral("dd/MM/yyyy")));
    }
    return lines.join(u'\n');
}

void SettingsPage::chooseCaFile(const QUrl& file) {
    // An empty URL has to stop here: further on, an empty path is what clearCaFile passes to have
    // no certificate file at all.
    if (file.isEmpty()) return;
    logFailure(setCaFileNow(file.toLocalFile()), QStringLiteral("ca_file"));
}

void SettingsPage::clearCaFile() {
    logFailure(setCaFileNow(QString()), QStringLiteral("ca_file"));
}

QCoro::Task<void> SettingsPage::setCaFileNow(QString path) {
    QPointer<SettingsPage> self(this);
    QPointer<AppState> app = _app;
    if (!app) co_return;
    QString failure;
    try {
        co_await app->setCaFile(path);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    // Success sends no message here, unlike the proxy; the view learns of it from changed and the
    // emptied error.
    _caError = failure;
    emit changed();
}

// ---- Limits -------------------------------------------------------------------

int SettingsPage::parseSpeedLimit(const QString& input, const QString& what) {
    const QString text = input.trimmed();
    // A blank field gives 0, the same as a typed 0. "250" gives 250, while "-1" and "2.5" are
    // refused below.
    if (text.isEmpty()) return 0;
    bool ok = false;
    // Read as 64 bits so that a number beyond the range of int is told as too large, not as
    // malformed. The cast at the end relies on the check against kMaxLimitKBps.
    const qlonglong v = text.toLongLong(&ok);
    // The plus sign needs its own test because toLongLong accepts "+5".
    if (!ok || v < 0 || text.startsWith(u'+'))
        throw Error(tr("El límite de %1 debe ser un número entero de KB/s (vacío o 0: sin límite)")
                        .arg(what));
    if (v > kMaxLimitKBps)
        throw Error(tr("El límite de %1 no puede pasar de %2 KB/s")
                        .arg(what, QString::number(kMaxLimitKBps)));
    return int(v);
}

QString SettingsPage::uploadLimitText() const {
    const int v = _app ? _app->uploadLimitKBps() : 0;
    // No limit is shown as an empty field, which parseSpeedLimit reads back as 0.
    return v > 0 ? QString::number(v) : QString();
}

QString SettingsPage::downloadLimitText() const {
    const int v = _app ? _app->downloadLimitKBps() : 0;
    return v > 0 ? QString::number(v) : QString();
}

void SettingsPage::applyLimits(const QString& upload, const QString& download) {
    if (!_app) return;
    try {
        // Both fields are parsed before either is stored, so a good upload limit next to a wrong
        // download limit changes nothing.
        const int up = parseSpeedLimit(upload, tr("subida"));
        const int down = parseSpeedLimit(download, tr("descarga"));
        _limitsError.clear();
        _app->setSpeedLimits(up, down);
        emit message(tr("Límites guardados"));
    } catch (const std::exception& e) {
        _limitsError = errorText(e);
    }
    emit changed();
}

// ---- General ------------------------------------------------------------------

bool SettingsPage::startAtLogin() const {
    return startsAtLogin();
}

void SettingsPage::setStartAtLogin(bool on) {
    try {
        // The qualified name reaches the free function; without it the name would find this
        // method, which takes only one argument.
        velmora::setStartAtLogin(on, _program);
    } catch (const std::exception& e) {
        emit message(errorText(e));
    }
    // Signalled after a failure too, so that the view reads startAtLogin again and does not rest
    // on the value just asked for.
    emit changed();
}

bool SettingsPage::trayAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// ---- Acerca de ----------------------------------------------------------------

QString SettingsPage::version() {
    return QCoreApplication::applicationVersion();
}

QVariantList SettingsPage::licences() {
    const auto row = [](const char* name, const char* licence) {
        return QVariantMap{{QStringLiteral("name"), QString::fromUtf8(name)},
                           {QStringLiteral("licence"), QString::fromUtf8(licence)}};
    };
    return {row("Qt", "LGPL-3.0"),
            row("QCoro", "MIT"),
            row("Boost", "BSL-1.0"),
            row("libcurl", "curl"),
            row("OpenSSL", "Apache-2.0"),
            row("QtKeychain", "BSD-3-Clause"),
            row("Material Icons (fuente de los iconos)", "Apache-2.0")};
}

void SettingsPage::openLog() {
    // The page is passed as a parameter, not captured: parameters are copied into the coroutine's
    // frame, whereas captures would die with the temporary lambda at the end of this statement.
    logFailure(
        [](QPointer<SettingsPage> self) -> QCoro::Task<void> {
            if (self) co_await self->openLogNow();
        }(this),
        QStringLiteral("abrir el registro"));
}

QCoro::Task<bool> SettingsPage::openLogNow() {
    QPointer<SettingsPage> self(this);
    const QString path = AppLog::path();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        emit message(tr("Aún no hay registro de actividad"));
        co_return false;
    }
    // A share of its own keeps the opener alive during the wait, even if setOpener replaces it or
    // the page is destroyed.
    const std::shared_ptr<DefaultAppOpener> opener = _opener;
    const bool opened = opener && co_await opener->open(path);
    // The result still goes to the caller when the page is gone; only the message needs the page.
    if (!self) co_return opened;
    if (!opened) {
        const QString why = opener ? opener->failureReason() : QString();
        emit message(why.isEmpty() ? tr("No se pudo abrir el registro de actividad")
                                   : tr("No se pudo abrir el registro de actividad: %1").arg(why));
    }
    co_return opened;
}

QUrl SettingsPage::diagnosticsFile() const {
    // The name carries the time to the minute, so two archives within the same minute get the same
    // name.
    const QString name =
        QStringLiteral("velmora-diagnostico-%1.zip")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm")));
    return QUrl::fromLocalFile(
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(name));
}

// Turns a picker's answer into a clean absolute path, or nothing. A URL without a scheme is taken
// as a bare path, and any other scheme than a local file's leaves the path empty and is refused.
// So is "/tmp/", which has no file name, while "/tmp/a/../b.zip" becomes "/tmp/b.zip".
std::optional<QString> SettingsPage::pickedFile(const QUrl& answer) {
    QString path;
    if (answer.isLocalFile())
        path = answer.toLocalFile();
    else if (answer.scheme().isEmpty())
        path = answer.path();
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || QFileInfo(path).fileName().isEmpty())
        return std::nullopt;
    return QDir::cleanPath(path);
}

void SettingsPage::createDiagnostics(const QUrl& file) {
    if (file.isEmpty()) return;
    // Never a name taken as relative to wherever the program was started.
    std::optional<QString> path = pickedFile(file);
    if (!path) {
        emit message(tr("No se pudo crear el archivo de diagnóstico: el selector no indicó un "
                        "archivo de este equipo (%1)")
                         .arg(file.toDisplayString()));
        return;
    }
    // Compared without case: "a.ZIP" stays as it is, and "a" becomes "a.zip".
    if (!path->endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        *path += QStringLiteral(".zip");
    createDiagnosticsNow(*path);
}

void SettingsPage::createDiagnosticsNow(const QString& path) {
    _busy = true;
    emit changed();
    DiagnosticSources sources;
    sources.logFile = AppLog::path();
    // Without an app state these fields keep their defaults, and the archive is written from what
    // is left.
    if (_app) {
        sources.settings = &_app->settings();
        sources.syncFolder = _app->rootFolderText();
        sources.secrets << _app->token().value_or(QString())
                        << _app->networkSettings().proxyPassword;
    }
    // The manifest's path is asked for only when an account is known.
    if (_syncSession && _app && _app->accountKey())
        sources.manifestFile = _syncSession->manifestPath();
    // A failed write ends as a message here, so that control still reaches the lines below and
    // _busy does not stay set.
    try {
        writeDiagnosticArchive(path, sources);
        emit message(
            tr("Archivo de diagnóstico guardado en %1").arg(QDir::toNativeSeparators(path)));
    } catch (const std::exception& e) {
        emit message(errorText(e));
    }
    _busy = false;
    emit changed();
}

} // namespace velmora
