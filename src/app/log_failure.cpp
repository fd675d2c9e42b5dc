/*
 * Awaits a task and logs a std::exception it throws, prefixed by `what`, instead of passing it on.
 */
#include "log_failure.h"

#include "api/errors.h"
#include "app/app_log.h"

namespace velmora {

QCoro::Task<void> logFailure(QCoro::Task<void> task, QString what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        AppLog::log(what + QStringLiteral(": ") + errorText(e));
    }
}

} // namespace velmora
