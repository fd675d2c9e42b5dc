#include "app/instance_lock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace velmora {

InstanceLock::InstanceLock(const QString& dataDir)
    : _path(dataDir + QStringLiteral("/velmora-cloud.lock"))
    , _lock(std::make_unique<QLockFile>(_path)) {
    // Held for as long as the process lives, however long that is; a lock left
    // by a process that died is still taken over (its owner is gone).
    _lock->setStaleLockTime(0);
}

bool InstanceLock::tryLock() {
    QDir().mkpath(QFileInfo(_path).absolutePath());
    if (_lock->tryLock(0)) return true;
    if (_lock->error() != QLockFile::LockFailedError) return false;
    // A lock file that names no owner was left by a process killed between
    // creating it and writing into it: nobody holds it. One written just now
    // may still be getting its owner, so only an older one is taken over.
    qint64 pid = 0;
    QString host;
    QString app;
    if (!_lock->getLockInfo(&pid, &host, &app)) {
        const QFileInfo file(_path);
        if (!file.exists() ||
            file.lastModified().msecsTo(QDateTime::currentDateTime()) < kUnownedAge)
            return false;
    }
    // The number it names is no proof of an owner: a process that died
    // without removing it may have had its number given to another run of
    // ours since (they are reused within minutes on a busy machine). The
    // owner holds the file open and locked for as long as it lives, and the
    // system lets go when it dies: only a file nobody holds so is removed.
    return _lock->removeStaleLockFile() && _lock->tryLock(0);
}

void InstanceLock::unlock() {
    _lock->unlock();
}

} // namespace velmora
