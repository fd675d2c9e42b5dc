#pragma once

#include "api/api_client.h"
#include "api/network.h"

#include <QObject>
#include <QSettings>
#include <memory>
#include <optional>

namespace velmora {

class SecretStore;

// The observable session: server URL, token, user record, sync root, device
// identity and the session's REST client. Emits changed() after every change
// a view shows.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString userName READ userNameText NOTIFY changed)
    Q_PROPERTY(QString companyName READ companyNameText NOTIFY changed)
    Q_PROPERTY(QString rootFolder READ rootFolderText NOTIFY changed)
    Q_PROPERTY(QString deviceUuid READ deviceUuid NOTIFY changed)
    Q_PROPERTY(QString defaultServerUrl READ defaultServerUrl CONSTANT)
    // Whether the tray tells of events while the window is hidden (on unless
    // turned off; the key `system_notifications`).
    Q_PROPERTY(bool systemNotifications READ systemNotifications WRITE setSystemNotifications NOTIFY
                   changed)
    // Whether the window stays hidden in the tray when the program starts
    // (the key `start_hidden`; off unless turned on).
    Q_PROPERTY(bool startHidden READ startHidden WRITE setStartHidden NOTIFY changed)
    // The bulk transfers' speed limits in KB/s (1024 bytes a second; 0: none;
    // the keys `upload_limit_kbps` and `download_limit_kbps`).
    Q_PROPERTY(int uploadLimitKBps READ uploadLimitKBps NOTIFY changed)
    Q_PROPERTY(int downloadLimitKBps READ downloadLimitKBps NOTIFY changed)

public:
    // A plain-HTTP address of the local development server; the settings key
    // `server_url` overrides it.
    static constexpr const char* kDefaultServerUrl = "http://localhost:8000";
    // The `me` request at start holds the first view; it gets this long.
    static constexpr std::chrono::milliseconds kStartupTimeout{10000};

    // `settings` is the persisted store of the five text keys; the token's
    // value lives in `secrets` instead.
    AppState(std::unique_ptr<QSettings> settings, std::shared_ptr<SecretStore> secrets,
             QObject* parent = nullptr);
    ~AppState() override;

    // The settings of this installation and its keychain, as the programs use them.
    static std::unique_ptr<AppState> createDefault(QObject* parent = nullptr);

    QCoro::Task<void> init();
    QCoro::Task<void> login(QString email, QString password);
    QCoro::Task<void> logout();
    QCoro::Task<void> setServerUrl(QString url);
    // The sync root of the signed-in account (each account keeps its own:
    // another account never inherits it); signed out, the one stored
    // without an account.
    QCoro::Task<void> setRootFolder(QString path);
    // The company network (see api/network.h), stored and applied at once to
    // the whole process. A PEM file that cannot be read, or a proxy that is
    // not "system", "none" or http://[user[:password]@]host:port, raises
    // Error and changes nothing. The proxy's password goes to the keychain.
    // Reads the stored network settings and applies them (init does it when
    // it has not been done).
    QCoro::Task<void> loadNetwork();
    QCoro::Task<void> setCaFile(QString pemFile);
    QCoro::Task<void> setProxy(QString proxy);
    NetworkSettings networkSettings() const { return _network; }
    bool systemNotifications() const;
    void setSystemNotifications(bool on);
    bool startHidden() const;
    void setStartHidden(bool on);
    int uploadLimitKBps() const;
    int downloadLimitKBps() const;
    // Stored and applied at once to the whole process (api/http_transfer.h);
    // a negative value counts as none.
    void setSpeedLimits(int uploadKBps, int downloadKBps);
    // The e-mail of the last successful sign-in (the key `last_email`), for
    // the sign-in page to fill in; empty when none.
    QString lastEmail() const;

    std::optional<qint64> userId() const;
    // The signed-in account (server address and user id) as a short stable
    // key for its own settings and records; none while signed out or when
    // the user record has no id.
    std::optional<QString> accountKey() const;
    static QString accountKeyOf(const QString& serverUrl, qint64 userId);

    // Another account of this installation whose sync folder is `path`, lies
    // inside it or holds it: syncing it for this account would mix the two.
    struct AccountFolder {
        QString server;
        QString userName;
        QString folder;
    };
    std::optional<AccountFolder> folderOfAnotherAccount(const QString& path) const;
    // Why such a folder is refused, in words for the user.
    static QString refusalText(const QString& path, const AccountFolder& other);
    // A sync folder to offer an account that has none: "Velmora Cloud" in
    // the home folder, or beside it with the user's name (and a number)
    // when that is taken, holds files or is another account's.
    QString suggestedRootFolder() const;
    std::optional<QString> userName() const;
    std::optional<QString> companyName() const;

    QString serverUrl() const { return _serverUrl; }
    const std::optional<QString>& token() const { return _token; }
    const std::optional<User>& user() const { return _user; }
    const std::optional<QString>& rootFolder() const { return _rootFolder; }
    QString deviceUuid() const { return _deviceUuid; }
    std::shared_ptr<ApiClient> api() const { return _api; }
    // The settings of this installation (read-only: the keys above are
    // changed through this object).
    const QSettings& settings() const { return *_settings; }

    bool signedIn() const { return _token.has_value(); }
    QString userNameText() const { return userName().value_or(QString()); }
    QString companyNameText() const { return companyName().value_or(QString()); }
    QString rootFolderText() const { return _rootFolder.value_or(QString()); }
    QString defaultServerUrl() const { return QString::fromLatin1(kDefaultServerUrl); }

    // A random version-4 UUID from a cryptographically secure source.
    static QString newDeviceUuid();
    // Trimmed, without the run of trailing slashes.
    static QString normalizeServerUrl(const QString& url);

signals:
    void changed();

private:
    // The account's group of settings ("accounts/KEY/").
    QString _accountGroup() const;
    // Remembers the signed-in account's address, id and name with its group,
    // and gives it the root stored without an account when it has none yet
    // and this is the first time it is noted (a session kept from before
    // roots were stored per account).
    void _noteAccount(bool adoptUnboundRoot);
    std::optional<QString> _storedRoot() const;
    std::unique_ptr<QSettings> _settings;
    std::shared_ptr<SecretStore> _secrets;

    QString _serverUrl = QString::fromLatin1(kDefaultServerUrl);
    std::optional<QString> _token;
    std::optional<User> _user;
    std::optional<QString> _rootFolder;
    QString _deviceUuid;
    std::shared_ptr<ApiClient> _api;
    NetworkSettings _network;
    bool _networkLoaded = false;
};

} // namespace velmora
