#include "platform/readonly_guard.h"

#include <QDir>
#include <QProcess>
#include <qcoro/qcorosignal.h>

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
        if (process.waitForStarted(5000))
            co_await qCoro(&process, &QProcess::finished, std::chrono::seconds(30));
    }
};

} // namespace

std::unique_ptr<ReadOnlyGuard> createReadOnlyGuard() {
    return std::make_unique<AttribGuard>();
}

} // namespace velmora
