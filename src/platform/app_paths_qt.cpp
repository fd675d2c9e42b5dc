/*
 * Builds per-user paths from Qt's standard locations and the environment; appDataDir() depends on
 * the names set by setApplicationIdentity(), so that has to run first.
 */
#include "platform/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace velmora {

void setApplicationIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("velmora.cloud"));
    QCoreApplication::setApplicationName(QStringLiteral("velmora-cloud"));
}

QString appDataDir() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Creates missing parents too, and does nothing when the directory already exists.
    QDir().mkpath(dir);
    return dir;
}

QString logDirectory() {
    QString base;
    // The first variable set wins: HOME=/home/u gives /home/u/Library/Logs, whatever USERPROFILE
    // holds.
    for (const char* var : {"HOME", "USERPROFILE", "APPDATA"}) {
        if (qEnvironmentVariableIsSet(var)) {
            base = qEnvironmentVariable(var);
            break;
        }
    }
    if (base.isNull()) base = QStringLiteral(".");
    return base + QDir::separator() + QStringLiteral("Library") + QDir::separator() +
           QStringLiteral("Logs");
}

QString downloadsDirectory() {
    const QString home = qEnvironmentVariable("HOME");
    // An empty HOME counts as unset, which keeps the base from being an empty path.
    const QString base = home.isEmpty() ? QDir::tempPath() : home;
    return QDir(base).absoluteFilePath(QStringLiteral("Downloads"));
}

} // namespace velmora
