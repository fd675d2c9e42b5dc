#include "app/instance_lock.h"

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
    return _lock->tryLock(0);
}

void InstanceLock::unlock() {
    _lock->unlock();
}

} // namespace velmora
