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
    if (_lock->getLockInfo(&pid, &host, &app)) return false;
    const QFileInfo file(_path);
    if (!file.exists() || file.lastModified().msecsTo(QDateTime::currentDateTime()) < kUnownedAge)
        return false;
    return _lock->removeStaleLockFile() && _lock->tryLock(0);
}

void InstanceLock::unlock() {
    _lock->unlock();
}

} // namespace velmora
