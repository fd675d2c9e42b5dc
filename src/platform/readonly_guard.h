#pragma once

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace velmora {

// Marks a local copy read-only while another user edits the file, and
// writable again afterwards. Behind an interface so tests record the calls.
class ReadOnlyGuard {
public:
    virtual ~ReadOnlyGuard() = default;
    // Best effort: failures are swallowed, the result is not looked at.
    virtual QCoro::Task<void> setReadOnly(QString absolutePath, bool readOnly) = 0;
};

// The read-only attribute on Windows; elsewhere the write permission bits
// (read-only: no one may write; writable: the owner may write again).
std::unique_ptr<ReadOnlyGuard> createReadOnlyGuard();

} // namespace velmora
