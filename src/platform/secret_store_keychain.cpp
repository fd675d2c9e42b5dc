/*
 * Keeps named secrets either in a map in memory or in the system keychain, with such a map as the
 * keychain's fallback. Each keychain operation builds one job and waits for it in runJob under a
 * time-out. A write that fails or gets no answer puts the value in the fallback and marks its key
 * in _inFallback, and later reads of that key go there.
 */
#include "platform/secret_store.h"

#include <chrono>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace velmora {

using namespace std::chrono_literals;

namespace {
// A keychain that never answers (a prompt nobody can see) must not hold the
// start of the program.
constexpr auto kKeychainTimeout = 10s;

// Jobs delete themselves once finished (after the event loop comes back), so a
// job that outlives its time-out cleans up after itself.
QCoro::Task<bool> runJob(QKeychain::Job* job) {
    job->setAutoDelete(true);
    job->start();
    // An empty result means the time-out passed before the job finished, so job->error() has a
    // meaning only after true.
    const auto done = co_await qCoro(job, &QKeychain::Job::finished, kKeychainTimeout);
    co_return done.has_value();
}
} // namespace

QCoro::Task<std::optional<QString>> MemorySecretStore::read(QString key) {
    const auto it = _values.constFind(key);
    // nullopt stands for a missing key; a stored empty string comes back as a string.
    co_return it == _values.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> MemorySecretStore::write(QString key, QString value) {
    _values.insert(key, value);
    co_return;
}

QCoro::Task<void> MemorySecretStore::remove(QString key) {
    _values.remove(key);
    co_return;
}

KeychainSecretStore::KeychainSecretStore(QString service, QString scope,
                                         std::function<void(const QString&)> onUnavailable)
    : _service(std::move(service))
    , _scope(std::move(scope))
    , _onUnavailable(std::move(onUnavailable)) {}

void KeychainSecretStore::_unavailable(const QString& why) {
    if (_told) return;
    // Set before the callback runs, so the user is told once even if the callback leads back here.
    _told = true;
    if (_onUnavailable) _onUnavailable(why);
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key) {
    // The last write of this key did not reach the keychain, which may still hold an older value.
    if (_inFallback.value(key)) co_return co_await _fallback.read(key);
    auto* job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(_entry(key));
    if (!co_await runJob(job)) {
        _unavailable(QStringLiteral("el llavero del sistema no respondió"));
        co_return std::nullopt;
    }
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->textData();
    // A key never stored is a normal answer, so it is not reported as an unavailable keychain.
    case QKeychain::EntryNotFound:
        co_return std::nullopt;
    default:
        _unavailable(job->errorString());
        co_return std::nullopt;
    }
}

QCoro::Task<void> KeychainSecretStore::write(QString key, QString value) {
    auto* job = new QKeychain::WritePasswordJob(_service);
    job->setKey(_entry(key));
    job->setTextData(value);
    const bool answered = co_await runJob(job);
    if (answered && job->error() == QKeychain::NoError) {
        // Without this, read() would go on returning the older fallback value instead of the one
        // just stored.
        _inFallback.remove(key);
        co_await _fallback.remove(key);
        co_return;
    }
    _unavailable(answered ? job->errorString()
                          : QStringLiteral("el llavero del sistema no respondió"));
    _inFallback.insert(key, true);
    co_await _fallback.write(key, value);
}

QCoro::Task<void> KeychainSecretStore::remove(QString key) {
    // Both places are cleared, since a key in the fallback may also have an older entry in the
    // keychain.
    _inFallback.remove(key);
    co_await _fallback.remove(key);
    auto* job = new QKeychain::DeletePasswordJob(_service);
    job->setKey(_entry(key));
    co_await runJob(job);
}

} // namespace velmora
