/*
 * Changes a file's write permission bits directly, without suspending, so the work is finished
 * when the coroutine reaches its end.
 */
#include "platform/readonly_guard.h"

#include <QFile>

namespace velmora {

namespace {

class PermissionGuard : public ReadOnlyGuard {
public:
    QCoro::Task<void> setReadOnly(QString path, bool readOnly) override {
        QFile file(path);
        QFileDevice::Permissions p = file.permissions();
        // Clearing covers everyone but restoring covers only the owner: mode 664 becomes 444, then
        // 644.
        if (readOnly)
            p &= ~(QFileDevice::WriteOwner | QFileDevice::WriteUser | QFileDevice::WriteGroup |
                   QFileDevice::WriteOther);
        else
            p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
        if (file.exists()) file.setPermissions(p);
        co_return;
    }
};

} // namespace

std::unique_ptr<ReadOnlyGuard> createReadOnlyGuard() {
    return std::make_unique<PermissionGuard>();
}

} // namespace velmora
