#pragma once

#include <QString>
#include <qcorotask.h>

namespace velmora {

// Runs an operation that nobody waits for; its failure ends it and is written
// to the activity log as "WHAT: text". Whatever the user must learn of it is
// reported by the operation itself (a status, a notification).
QCoro::Task<void> logFailure(QCoro::Task<void> task, QString what);

} // namespace velmora
