#include "platform/default_app.h"

#include "platform/win32/open_command.h"

#include <QDir>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

namespace velmora {

namespace {

// The shell's "open" verb: the platform's own way of opening a file with its
// default application, with no command line in between.
bool shellOpen(const QString& path) {
    return win32::shellOpen(QDir::toNativeSeparators(path).toStdWString());
}

class CmdStartOpener : public DefaultAppOpener {
public:
    explicit CmdStartOpener(OpenFallback fallback)
        : _fallback(fallback ? std::move(fallback) : OpenFallback(shellOpen)) {}

    QCoro::Task<bool> open(QString path) override {
        const OpenFallback fallback = _fallback;
        const QString native = QDir::toNativeSeparators(path);
        const std::optional<std::wstring> arguments =
            win32::cmdStartArguments(native.toStdWString());
        // A name that cmd would read as syntax never reaches it.
        if (!arguments) co_return fallback(native);
        // `start` returns as soon as the application is launched; the wait
        // runs beside the event loop all the same.
        QFuture<win32::CommandResult> running =
            QtConcurrent::run([line = *arguments] { return win32::runCmd(line, 30000); });
        const win32::CommandResult result = co_await running;
        if (!result.started) co_return fallback(native);
        co_return result.finished&& result.exitCode == 0;
    }

private:
    OpenFallback _fallback;
};

} // namespace

std::unique_ptr<DefaultAppOpener> createDefaultAppOpener(OpenFallback fallback) {
    return std::make_unique<CmdStartOpener>(std::move(fallback));
}

} // namespace velmora
