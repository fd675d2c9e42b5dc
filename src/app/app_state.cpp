#include "app/app_state.h"

#include "common/app_log.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "platform/host_name.h"
#include "platform/secret_store.h"

#include <QFileInfo>
#include <openssl/rand.h>

namespace velmora {

namespace {
const QString kServerUrl = QStringLiteral("server_url");
const QString kToken = QStringLiteral("token");
const QString kUser = QStringLiteral("user");
const QString kRootFolder = QStringLiteral("root_folder");
const QString kDeviceUuid = QStringLiteral("device_uuid");

std::optional<QString> stored(QSettings& s, const QString& key) {
    if (!s.contains(key)) return std::nullopt;
    return s.value(key).toString();
}
} // namespace

AppState::AppState(std::unique_ptr<QSettings> settings, std::shared_ptr<SecretStore> secrets,
                   QObject* parent)
    : QObject(parent)
    , _settings(std::move(settings))
    , _secrets(std::move(secrets)) {}

AppState::~AppState() = default;

std::unique_ptr<AppState> AppState::createDefault(QObject* parent) {
    auto settings = std::make_unique<QSettings>();
    // The keychain entry is bound to this settings file, so two installations
    // (two HOMEs) never share a token.
    const QString scope =
        Sha256::of(QFileInfo(settings->fileName()).absoluteFilePath().toUtf8()).left(16);
    auto secrets = std::make_shared<KeychainSecretStore>(
        QStringLiteral("Velmora Cloud"), scope, [](const QString& why) {
            AppLog::log(QStringLiteral("token: el llavero del sistema no está disponible (%1); "
                                       "la sesión se guarda solo en memoria durante esta ejecución")
                            .arg(why));
        });
    return std::make_unique<AppState>(std::move(settings), std::move(secrets), parent);
}

QCoro::Task<void> AppState::init() {
    _settings->sync();
    if (auto url = stored(*_settings, kServerUrl)) _serverUrl = *url;
    _token = co_await _secrets->read(kToken);
    _rootFolder = stored(*_settings, kRootFolder);
    if (auto uuid = stored(*_settings, kDeviceUuid))
        _deviceUuid = *uuid;
    else
        _deviceUuid = newDeviceUuid(); // stored at the next successful sign-in

    if (_token) {
        // A stored user text that is not a JSON object counts as no user
        // record; the token stays.
        _user.reset();
        if (auto text = stored(*_settings, kUser)) {
            try {
                bj::value v = json::parse(*text);
                if (v.is_object()) _user = User::fromJson(std::move(v.get_object()));
            } catch (const std::exception&) {
            }
        }
        auto api = std::make_shared<ApiClient>(_serverUrl, _token);
        _api = api;
        try {
            api->setTimeout(kStartupTimeout);
            const User me = co_await api->me();
            api->setTimeout(ApiClient::kDefaultTimeout);
            api->setRealtime(me.realtime);
        } catch (const std::exception&) {
            // Unreachable server or rejected token: start signed in all the same.
            api->setTimeout(ApiClient::kDefaultTimeout);
        }
    }
    emit changed();
}

QCoro::Task<void> AppState::login(QString email, QString password) {
    auto api = std::make_shared<ApiClient>(_serverUrl);
    User user = co_await api->login(email, password, hostName());
    if (!api->token())
        throw TypeError(QStringLiteral("La respuesta de inicio de sesión no trae el token"));
    _token = api->token();
    _user = user;
    _api = api;
    _settings->setValue(kServerUrl, _serverUrl);
    co_await _secrets->write(kToken, *_token);
    _settings->setValue(kUser, json::dumpText(user.record()));
    _settings->setValue(kDeviceUuid, _deviceUuid);
    _settings->sync();
    emit changed();
}

QCoro::Task<void> AppState::logout() {
    _token.reset();
    _user.reset();
    _api.reset();
    co_await _secrets->remove(kToken);
    _settings->remove(kUser);
    _settings->sync();
    emit changed();
}

QCoro::Task<void> AppState::setServerUrl(QString url) {
    _serverUrl = normalizeServerUrl(url);
    _settings->setValue(kServerUrl, _serverUrl);
    _settings->sync();
    emit changed();
    co_return;
}

QCoro::Task<void> AppState::setRootFolder(QString path) {
    _rootFolder = path;
    _settings->setValue(kRootFolder, path);
    _settings->sync();
    emit changed();
    co_return;
}

QString AppState::normalizeServerUrl(const QString& url) {
    QString s = url.trimmed();
    while (s.endsWith(u'/'))
        s.chop(1);
    return s;
}

std::optional<qint64> AppState::userId() const {
    return _user ? _user->id : std::nullopt;
}

std::optional<QString> AppState::userName() const {
    return _user ? _user->name : std::nullopt;
}

std::optional<QString> AppState::companyName() const {
    return _user ? _user->companyName : std::nullopt;
}

QString AppState::newDeviceUuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw Error(QStringLiteral("Sin fuente aleatoria segura"));
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    const QString hex =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(b), sizeof b).toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) +
           u'-' + hex.mid(20, 12);
}

} // namespace velmora
