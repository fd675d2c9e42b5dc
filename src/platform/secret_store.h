#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora {

// Protected storage for credentials. Values never reach a plain file.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // None when nothing is stored (or the store cannot be reached).
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Keeps values in memory for the life of the object (tests, and the fallback
// when the system keychain cannot be reached).
class MemorySecretStore : public SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QHash<QString, QString> _values;
};

// The system keychain (Secret Service on Linux, Credential Manager on
// Windows). `scope` keeps installations apart: two clients with different
// settings files never see each other's secrets. When the keychain cannot be
// reached, values are kept in memory for this run only, and `onUnavailable` is
// told once.
class KeychainSecretStore : public SecretStore {
public:
    KeychainSecretStore(QString service, QString scope,
                        std::function<void(const QString&)> onUnavailable = {});
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString _entry(const QString& key) const { return _scope + u'/' + key; }
    void _unavailable(const QString& why);

    QString _service;
    QString _scope;
    std::function<void(const QString&)> _onUnavailable;
    bool _told = false;
    MemorySecretStore _fallback;
    QHash<QString, bool> _inFallback;
};

} // namespace velmora
