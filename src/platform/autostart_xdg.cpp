/*
 * Keeps the login entry as a file whose existence alone is the setting: switching on writes the
 * text from autostartDesktopEntry(), switching off deletes it.
 */
#include "common/errors.h"
#include "common/file_errors.h"
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace velmora {

QString autostartLocation() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/velmora-cloud.desktop"));
}

bool startsAtLogin() {
    return QFileInfo::exists(autostartLocation());
}

void setStartAtLogin(bool on, const QString& program) {
    const QString path = autostartLocation();
    if (!on) {
        QFile f(path);
        // An entry that is already absent counts as switched off, not as an error.
        if (f.exists() && !f.remove())
            throw Error(
                QStringLiteral("No se pudo quitar el inicio automático (%1): %2")
                    .arg(QDir::toNativeSeparators(path), fileErrorReason(f, lastSystemError())));
        return;
    }
    // The result is not checked: without the folder, the open below fails and raises the error.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile replaces the entry only at commit(), so a failed write leaves the previous one
    // intact.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(autostartDesktopEntry(program).toUtf8()) < 0 ||
        !f.commit())
        throw Error(QStringLiteral("No se pudo activar el inicio automático (%1): %2")
                        .arg(QDir::toNativeSeparators(path), f.errorString()));
}

} // namespace velmora
