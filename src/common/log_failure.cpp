/*
 * Awaits a task and turns a std::exception from it into a log line instead of passing it on.
 */
#include "common/log_failure.h"

#include "common/app_log.h"
#include "common/errors.h"

namespace velmora {

QCoro::Task<void> logFailure(QCoro::Task<void> task, QString what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        AppLog::log(what + QStringLiteral(": ") + errorText(e));
    }
}

} // namespace velmora
