#include "platform/default_app.h"

#include <QDir>
#include <QProcess>
#include <qcoro/qcorosignal.h>

#include <qt_windows.h>
#include <shellapi.h>

namespace velmora {

namespace {

// The shell's "open" verb: the platform's own way of opening a file with its
// default application, with no command line in between.
bool shellOpen(const QString& path) {
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

class CmdStartOpener : public DefaultAppOpener {
public:
    explicit CmdStartOpener(OpenFallback fallback)
        : _fallback(fallback ? std::move(fallback) : OpenFallback(shellOpen)) {}

    QCoro::Task<bool> open(QString path) override {
        const OpenFallback fallback = _fallback;
        const QString native = QDir::toNativeSeparators(path);
        const std::optional<QString> arguments = cmdStartArguments(native);
        // A name that cmd would read as syntax never reaches it.
        if (!arguments) co_return fallback(native);
        QProcess process;
        process.setProgram(QStringLiteral("cmd"));
        // Written as is: QProcess's own quoting follows the C runtime's rules,
        // which cmd does not use.
        process.setNativeArguments(*arguments);
        process.start();
        const bool started = co_await qCoro(process).waitForStarted();
        if (!started) co_return fallback(native);
        co_await qCoro(process).waitForFinished(std::chrono::seconds(30));
        co_return process.exitStatus() == QProcess::NormalExit&& process.exitCode() == 0;
    }

private:
    OpenFallback _fallback;
};

} // namespace

std::unique_ptr<DefaultAppOpener> createDefaultAppOpener(OpenFallback fallback) {
    return std::make_unique<CmdStartOpener>(std::move(fallback));
}

} // namespace velmora
