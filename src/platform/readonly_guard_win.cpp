#include "platform/readonly_guard.h"

#include "platform/win32/readonly_attr.h"

#include <QDir>

namespace velmora {

namespace {

class AttributeGuard : public ReadOnlyGuard {
public:
    QCoro::Task<void> setReadOnly(QString path, bool readOnly) override {
        // One attribute write: nothing to wait for. Best effort, as promised.
        win32::setReadOnlyAttribute(QDir::toNativeSeparators(path).toStdWString(), readOnly);
        co_return;
    }
};

} // namespace

std::unique_ptr<ReadOnlyGuard> createReadOnlyGuard() {
    return std::make_unique<AttributeGuard>();
}

} // namespace velmora
