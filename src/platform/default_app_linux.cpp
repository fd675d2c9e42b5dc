#include "platform/default_app.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <qcoro/qcoroprocess.h>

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
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process](QProcess::ProcessError e) {
                             if (e == QProcess::FailedToStart) process->deleteLater();
                         });
        QPointer<QProcess> guard(process);
        process->start();
        const bool started = co_await qCoro(process).waitForStarted();
        if (!started) co_return fallback ? fallback(path) : false;
        const bool finished =
            guard ? co_await qCoro(guard.data()).waitForFinished(std::chrono::seconds(10)) : true;
        if (!finished) co_return true;
        if (!guard) co_return true; // ended and already cleaned up; its status is lost
        co_return guard->exitStatus() == QProcess::NormalExit && guard->exitCode() == 0;
    }

private:
    OpenFallback _fallback;
};

} // namespace

std::unique_ptr<DefaultAppOpener> createDefaultAppOpener(OpenFallback fallback) {
    return std::make_unique<XdgOpener>(std::move(fallback));
}

} // namespace velmora
