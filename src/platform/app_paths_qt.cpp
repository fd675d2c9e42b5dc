/*
 * Gives Qt the names it files settings and data under, and works out the data, log and downloads
 * folders. setApplicationIdentity() has to run before appDataDir(), because Qt builds
 * AppDataLocation from the organisation and application names. The log and downloads folders come
 * from the environment instead.
 */
#include "platform/app_paths.h"

#include "common/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace velmora {

void setApplicationIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("velmora.cloud"));
    QCoreApplication::setApplicationName(QStringLiteral("velmora-cloud"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
}

QString appDataDir() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dir);
    return dir;
}

// The first variable that is set decides: HOME=/home/ana gives /home/ana/Library/Logs.
QString logDirectory() {
    QString base;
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
    // Windows names the home folder USERPROFILE; HOME is set there only by
    // Unix-like shells.
    QString base;
    for (const char* var : {"HOME", "USERPROFILE"}) {
        // A variable set to an empty value is passed over like an unset one.
        base = qEnvironmentVariable(var);
        if (!base.isEmpty()) break;
    }
    if (base.isEmpty()) base = QDir::tempPath();
    return QDir(base).absoluteFilePath(QStringLiteral("Downloads"));
}

} // namespace velmora
