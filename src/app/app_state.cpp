/*
 * Holds the session and keeps it in two stores: plain settings in QSettings, the token and the
 * proxy password in the secret store. init() restores what was kept, applying the network settings
 * before the first request, while login() and logout() replace the session in memory and in both
 * stores. The signed-in server address and user id are hashed into a key that names a settings
 * group, so the sync folder read or written depends on who is signed in at that moment. Code that
 * changes the token or the user must therefore do so before it looks up the folder. Setters write,
 * sync to disk and then emit changed().
 */
#include "app/app_state.h"

#include "api/http_transfer.h"

#include "common/app_log.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "platform/host_name.h"
#include "platform/secret_store.h"

#include <QDir>
#include <QFileInfo>
#include <openssl/rand.h>

namespace velmora {

namespace {
const QString kServerUrl = QStringLiteral("server_url");
// Names the entry in the secret store; it is not written to the settings.
const QString kToken = QStringLiteral("token");
const QString kUser = QStringLiteral("user");
// Used twice: bare for the folder kept without an account, and behind an account's group prefix
// for that account's own.
const QString kRootFolder = QStringLiteral("root_folder");
const QString kDeviceUuid = QStringLiteral("device_uuid");
const QString kCaFile = QStringLiteral("ca_file");
const QString kProxy = QStringLiteral("proxy");
const QString kSystemNotifications = QStringLiteral("system_notifications");
const QString kLastEmail = QStringLiteral("last_email");
const QString kStartHidden = QStringLiteral("start_hidden");
const QString kUploadLimit = QStringLiteral("upload_limit_kbps");
const QString kDownloadLimit = QStringLiteral("download_limit_kbps");
const QString kProxyPassword = QStringLiteral("proxy_password"); // in the keychain
const QString kAccounts = QStringLiteral("accounts");
const QString kUserId = QStringLiteral("user_id");
const QString kUserName = QStringLiteral("user_name");

// Whether one of two folders is the other or lies inside it.
bool overlaps(const QString& a, const QString& b) {
    // Cleaning first removes doubled slashes, "." and ".." so that the text comparison below is
    // meaningful.
    const QString x = QDir::cleanPath(a), y = QDir::cleanPath(b);
    const auto inside = [](const QString& in, const QString& outer) {
        // The slash is added so that only whole path components match: "/home/a/Sync2" does not
        // lie inside "/home/a/Sync". The root "/" already ends in one and gets no second.
        return in == outer || in.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
    };
    return inside(x, y) || inside(y, x);
}

// Tells a key that was never stored (none) from one stored with an empty text.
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
    // Proxy, CA file and speed limits must be in place before the `me` request below. A program
    // that already awaited loadNetwork() does not load them twice.
    if (!_networkLoaded) co_await loadNetwork();
    _token = co_await _secrets->read(kToken);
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
        // Needs the token and the user set above, since the account key is made from them. It runs
        // before the root is read at the end, so a folder adopted here is found there.
        _noteAccount(true);
        auto api = std::make_shared<ApiClient>(_serverUrl, _token);
        _api = api;
        try {
            // The same client goes on serving the session, so the short startup limit is lifted on
            // both the success and the failure path.
            api->setTimeout(kStartupTimeout);
            const User me = co_await api->me();
            api->setTimeout(ApiClient::kDefaultTimeout);
            // Only the realtime settings are taken from this answer; the user record stays the one
            // read from the settings.
            api->setRealtime(me.realtime);
        } catch (const std::exception&) {
            // Unreachable server or rejected token: start signed in all the same.
            api->setTimeout(ApiClient::kDefaultTimeout);
        }
    }
    _rootFolder = _storedRoot();
    emit changed();
}

QCoro::Task<void> AppState::login(QString email, QString password) {
    auto api = std::make_shared<ApiClient>(_serverUrl);
    User user = co_await api->login(email, password, hostName());
    // Checked before any member changes, so an answer without a token leaves the earlier session
    // as it was.
    if (!api->token())
        throw TypeError(QStringLiteral("La respuesta de inicio de sesión no trae el token"));
    _token = api->token();
    _user = user;
    _api = api;
    _settings->setValue(kServerUrl, _serverUrl);
    co_await _secrets->write(kToken, *_token);
    _settings->setValue(kUser, json::dumpText(user.record()));
    _settings->setValue(kDeviceUuid, _deviceUuid);
    // For the next sign-in page; the password is never kept.
    _settings->setValue(kLastEmail, email);
    // Another account's folder is not this one's: it chooses its own.
    _noteAccount(false);
    // The token and user are already the new ones, so this reads the new account's folder, or none
    // if it has not chosen one.
    _rootFolder = _storedRoot();
    _settings->sync();
    emit changed();
}

QCoro::Task<void> AppState::logout() {
    // Cleared before the folder is looked up below: with no account the group prefix is empty, and
    // the lookup gives the folder stored without an account.
    _token.reset();
    _user.reset();
    _api.reset();
    co_await _secrets->remove(kToken);
    _settings->remove(kUser);
    _settings->sync();
    // The account's own folder stays with it for its next sign-in.
    _rootFolder = _storedRoot();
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
    // Signed out, the prefix is empty and the bare key is written.
    _settings->setValue(_accountGroup() + kRootFolder, path);
    _settings->sync();
    emit changed();
    co_return;
}

QString AppState::lastEmail() const {
    return _settings->value(kLastEmail).toString();
}

bool AppState::systemNotifications() const {
    return _settings->value(kSystemNotifications, true).toBool();
}

void AppState::setSystemNotifications(bool on) {
    // Setting the value already in force writes nothing and emits nothing. The comparison includes
    // the default, so turning this on when it was never stored is no change.
    if (on == systemNotifications()) return;
    _settings->setValue(kSystemNotifications, on);
    _settings->sync();
    emit changed();
}

bool AppState::startHidden() const {
    return _settings->value(kStartHidden, false).toBool();
}

void AppState::setStartHidden(bool on) {
    if (on == startHidden()) return;
    _settings->setValue(kStartHidden, on);
    _settings->sync();
    emit changed();
}

namespace {
// A hand-edited value that is not a whole number of KB/s counts as none.
int storedLimit(const QSettings& s, const QString& key) {
    bool ok = false;
    const int v = s.value(key).toInt(&ok);
    // Text such as "abc" or "12.5" fails the conversion and "-5" is not positive; each gives 0,
    // meaning no limit.
    return ok && v > 0 ? v : 0;
}
} // namespace

int AppState::uploadLimitKBps() const {
    return storedLimit(*_settings, kUploadLimit);
}

int AppState::downloadLimitKBps() const {
    return storedLimit(*_settings, kDownloadLimit);
}

void AppState::setSpeedLimits(int uploadKBps, int downloadKBps) {
    uploadKBps = std::max(0, uploadKBps);
    downloadKBps = std::max(0, downloadKBps);
    const auto keep = [this](const QString& key, int value) {
        // No limit is kept as a missing key, which storedLimit() reads back as 0.
        if (value > 0)
            _settings->setValue(key, value);
        else
            _settings->remove(key);
    };
    keep(kUploadLimit, uploadKBps);
    keep(kDownloadLimit, downloadKBps);
    _settings->sync();
    // Widened before multiplying: 3,000,000 KB/s is 3,072,000,000 bytes, more than a 32-bit int
    // holds.
    http::setSpeedLimits({qint64(uploadKBps) * 1024, qint64(downloadKBps) * 1024});
    emit changed();
}

QCoro::Task<void> AppState::loadNetwork() {
    http::setSpeedLimits({qint64(uploadLimitKBps()) * 1024, qint64(downloadLimitKBps()) * 1024});
    NetworkSettings n;
    n.caFile = stored(*_settings, kCaFile).value_or(QString());
    try {
        n.proxy = ProxySetting::parse(stored(*_settings, kProxy).value_or(QString()));
    } catch (const std::exception& e) {
        // Only a hand-edited file gets here: said, and the system's proxy used.
        AppLog::log(QStringLiteral("red: %1; se usa el proxy del sistema").arg(errorText(e)));
    }
    // The secret store is asked only when the proxy is an address with a user name; otherwise no
    // password is needed.
    if (n.proxy.kind == ProxySetting::Kind::Url && !n.proxy.url.userName().isEmpty())
        n.proxyPassword = (co_await _secrets->read(kProxyPassword)).value_or(QString());
    try {
        applyNetworkSettings(n);
    } catch (const std::exception& e) {
        // The company CA file went away: the requests say what fails.
        AppLog::log(QStringLiteral("red: %1").arg(errorText(e)));
        // Cleared only in memory: the stored path stays, so the next start tries the file again.
        // If the second attempt raises too, the error leaves this method and the network does not
        // count as loaded.
        n.caFile.clear();
        applyNetworkSettings(n);
    }
    _network = n;
    _networkLoaded = true;
}

QCoro::Task<void> AppState::setCaFile(QString pemFile) {
    NetworkSettings n = _network;
    // Made absolute so that the stored path does not depend on the directory the program is
    // started from.
    n.caFile = pemFile.isEmpty() ? QString() : QFileInfo(pemFile).absoluteFilePath();
    applyNetworkSettings(n); // raises before anything is stored
    _network = n;
    if (n.caFile.isEmpty())
        _settings->remove(kCaFile);
    else
        _settings->setValue(kCaFile, n.caFile);
    _settings->sync();
    emit changed();
    co_return;
}

QCoro::Task<void> AppState::setProxy(QString proxy) {
    NetworkSettings n = _network;
    QString password;
    // Parsing and applying work on a copy; if either raises, the settings in force and the stored
    // ones stay.
    n.proxy = ProxySetting::parse(proxy, &password);
    n.proxyPassword = password;
    applyNetworkSettings(n);
    _network = n;
    _settings->setValue(kProxy, n.proxy.text());
    _settings->sync();
    // A proxy given without a password removes the earlier one, which loadNetwork() would
    // otherwise pair with the new address.
    if (password.isEmpty())
        co_await _secrets->remove(kProxyPassword);
    else
        co_await _secrets->write(kProxyPassword, password);
    emit changed();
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

std::optional<QString> AppState::accountKey() const {
    // A user record without an id gives no key even while signed in; such a session uses the
    // settings stored without an account.
    if (!_token || !userId()) return std::nullopt;
    return accountKeyOf(_serverUrl, *userId());
}

QString AppState::accountKeyOf(const QString& serverUrl, qint64 userId) {
    // The address is normalized so that a trailing slash does not make another account, and the
    // line break keeps address and id apart. Stored groups are found by this key: changing how it
    // is made would orphan them.
    return Sha256::of((normalizeServerUrl(serverUrl) + u'\n' + QString::number(userId)).toUtf8())
        .left(16);
}

QString AppState::_accountGroup() const {
    const std::optional<QString> key = accountKey();
    return key ? kAccounts + u'/' + *key + u'/' : QString();
}

std::optional<QString> AppState::_storedRoot() const {
    return stored(*_settings, _accountGroup() + kRootFolder);
}

void AppState::_noteAccount(bool adoptUnboundRoot) {
    const QString group = _accountGroup();
    if (group.isEmpty()) return;
    // An account already noted here signed in after roots became per
    // account: a folder stored without one is then from whoever used this
    // computer before and signed out, not this account's.
    const bool keptFromBefore = !_settings->contains(group + kUserId);
    _settings->setValue(group + kServerUrl, _serverUrl);
    _settings->setValue(group + kUserId, *userId());
    _settings->setValue(group + kUserName, userName().value_or(QString()));
    if (adoptUnboundRoot && keptFromBefore && !_settings->contains(group + kRootFolder)) {
        // Stored before roots were per account, while this session was
        // signed in: it is this account's. Moved, so no other account ever
        // finds it.
        if (const auto unbound = stored(*_settings, kRootFolder)) {
            _settings->setValue(group + kRootFolder, *unbound);
            _settings->remove(kRootFolder);
        }
    }
}

std::optional<AppState::AccountFolder> AppState::folderOfAnotherAccount(const QString& path) const {
    // Signed out this is empty and matches no group, so every noted account counts as another one.
    const QString mine = accountKey().value_or(QString());
    QSettings* settings = _settings.get();
    // The group prefix stays on the shared settings object until endGroup(), so the loop leaves
    // with a break, not a return; otherwise later keys would be looked up under "accounts".
    settings->beginGroup(kAccounts);
    const QStringList keys = settings->childGroups();
    std::optional<AccountFolder> found;
    for (const QString& key : keys) {
        if (key == mine) continue;
        const QString folder = settings->value(key + u'/' + kRootFolder).toString();
        // An account without a folder is skipped first: an empty outer path would become "/" in
        // overlaps() and match every absolute path.
        if (folder.isEmpty() || !overlaps(folder, path)) continue;
        found = AccountFolder{settings->value(key + u'/' + kServerUrl).toString(),
                              settings->value(key + u'/' + kUserName).toString(), folder};
        break;
    }
    settings->endGroup();
    return found;
}

QString AppState::refusalText(const QString& path, const AccountFolder& other) {
    const QString who =
        other.userName.isEmpty() ? other.server : tr("%1 en %2").arg(other.userName, other.server);
    // The three values go in with one arg() call, so a "%2" inside a folder name is not taken for
    // a placeholder.
    return tr("La carpeta %1 no se sincroniza con esta cuenta: %2 es la carpeta de "
              "sincronización de otra cuenta de este equipo (%3). Elige otra carpeta.")
        .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(other.folder), who);
}

QString AppState::suggestedRootFolder() const {
    const QString home = QDir::homePath();
    const QString plain = QDir(home).filePath(QStringLiteral("Velmora Cloud"));
    QString name = userName().value_or(QString()).trimmed();
    // A separator in the name would make a nested folder: "Ana/Luis" becomes "Ana-Luis".
    name.replace(u'/', u'-').replace(u'\\', u'-');
    const QString named = name.isEmpty() ? plain : plain + QStringLiteral(" (%1)").arg(name);
    // Free means no other account's folder overlaps it and it is missing or an empty directory.
    // Hidden entries count as content, and a plain file of that name is not free.
    const auto free = [this](const QString& dir) {
        if (folderOfAnotherAccount(dir)) return false;
        const QFileInfo info(dir);
        return !info.exists() ||
               (info.isDir() &&
                QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    };
    if (free(plain)) return plain;
    if (free(named)) return named;
    // Numbers start at 2, as in "(Ana) 2", and go up until a name is free. Nothing is created
    // here.
    for (int n = 2;; ++n)
        if (const QString numbered = named + QStringLiteral(" %1").arg(n); free(numbered))
            return numbered;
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
    // Sets the version and variant bits of a version-4 UUID and keeps the other bits random: 0xAB
    // becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    const QString hex =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(b), sizeof b).toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) +
           u'-' + hex.mid(20, 12);
}

} // namespace velmora
