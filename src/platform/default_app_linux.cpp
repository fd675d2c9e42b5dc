#include "platform/default_app.h"

#include <QFileInfo>
#include <QProcess>
#include <qcoro/qcorosignal.h>

namespace velmora {

namespace {

// xdg-open, run directly (no shell). It usually hands the file to the
// desktop and ends at once; without a desktop it may run the application
// itself and stay until that ends. After a short wait it counts as started
// and is left running.
class XdgOpener : public DefaultAppOpener {
public:
    explicit XdgOpener(OpenFallback fallback)
        : _fallback(std::move(fallback)) {}

    QCoro::Task<bool> open(QString path) override {
        const OpenFallback fallback = _fallback;
        if (!QFileInfo(path).isAbsolute()) co_return fallback ? fallback(path) : false;
        auto* process = new QProcess();
        process->setProgram(QStringLiteral("xdg-open"));
        process->setArguments({path});
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start();
        // fork and exec report back at once; only the program's own run is
        // waited for without blocking.
        if (!process->waitForStarted(5000)) {
            process->deleteLater();
            co_return fallback ? fallback(path) : false;
        }
        // The process is deleted only by this frame (or once it ends, when it
        // outlives the wait), so the wait below always ends.
        const auto ended = co_await qCoro(process, &QProcess::finished, std::chrono::seconds(10));
        if (!ended) {
            // Still running the application: it was started. Left to end on its own.
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            co_return true;
        }
        const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        process->deleteLater();
        co_return ok;
    }

private:
    OpenFallback _fallback;
};

} // namespace

std::unique_ptr<DefaultAppOpener> createDefaultAppOpener(OpenFallback fallback) {
    return std::make_unique<XdgOpener>(std::move(fallback));
}

} // namespace velmora
