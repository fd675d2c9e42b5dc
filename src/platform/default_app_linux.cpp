#include "platform/default_app.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <memory>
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

    QString failureReason() const override { return *_failure; }

    QCoro::Task<bool> open(QString path) override {
        // Written after the wait through this copy: the opener may be gone by then.
        const std::shared_ptr<QString> failure = _failure;
        failure->clear();
        if (!QFileInfo(path).isAbsolute())
            co_return _fallBack(path, tr("la ruta %1 no es absoluta").arg(path));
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
            co_return _fallBack(path,
                                tr("no se encontró el programa xdg-open (paquete xdg-utils)"));
        }
        // The process is deleted only by this frame (or once it ends, when it
        // outlives the wait), so the wait below always ends.
        const auto ended = co_await qCoro(process, &QProcess::finished, std::chrono::seconds(10));
        if (!ended) {
            // Still running the application: it was started. Left to end on its own.
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            co_return true;
        }
        const bool crashed = process->exitStatus() != QProcess::NormalExit;
        const int code = process->exitCode();
        process->deleteLater();
        if (crashed || code != 0) *failure = _exitReason(crashed, code);
        co_return !crashed && code == 0;
    }

private:
    // `why` is the reason when there is no fallback.
    bool _fallBack(const QString& path, const QString& why) {
        if (!_fallback) {
            *_failure = why;
            return false;
        }
        if (_fallback(path)) return true;
        *_failure = tr("el escritorio no encontró ninguna aplicación para abrirlo");
        return false;
    }

    // xdg-open's exit codes, as its manual gives them.
    static QString _exitReason(bool crashed, int code) {
        if (crashed) return tr("xdg-open terminó de forma anormal");
        switch (code) {
        case 2:
            return tr("el archivo no existe");
        case 3:
            return tr("no hay ninguna aplicación para abrir este tipo de archivo");
        case 4:
            return tr("la aplicación no pudo abrirlo");
        default:
            return tr("xdg-open terminó con el código %1").arg(code);
        }
    }

    static QString tr(const char* text) {
        return QCoreApplication::translate("DefaultAppOpener", text);
    }

    OpenFallback _fallback;
    std::shared_ptr<QString> _failure = std::make_shared<QString>();
};

} // namespace

std::unique_ptr<DefaultAppOpener> createDefaultAppOpener(OpenFallback fallback) {
    return std::make_unique<XdgOpener>(std::move(fallback));
}

} // namespace velmora
