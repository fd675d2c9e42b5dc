#include "platform/readonly_guard.h"

#include <QDir>
#include <QProcess>
#include <qcoro/qcoroprocess.h>

namespace velmora {

namespace {

class AttribGuard : public ReadOnlyGuard {
public:
    QCoro::Task<void> setReadOnly(QString path, bool readOnly) override {
        // attrib is a program, not a shell: the path is one argument, quoted
        // by QProcess (a Windows path holds no quotation mark).
        QProcess process;
        process.start(QStringLiteral("attrib"),
                      {readOnly ? QStringLiteral("+R") : QStringLiteral("-R"),
                       QDir::toNativeSeparators(path)});
        const bool started = co_await qCoro(process).waitForStarted();
        if (started) co_await qCoro(process).waitForFinished(std::chrono::seconds(30));
    }
};

} // namespace

std::unique_ptr<ReadOnlyGuard> createReadOnlyGuard() {
    return std::make_unique<AttribGuard>();
}

} // namespace velmora
