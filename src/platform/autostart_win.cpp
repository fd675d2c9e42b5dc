/*
 * Keeps the login entry as one value under the user's Run key; reading, writing and removing share
 * the same key and value names, so they must change together.
 */
#include "common/errors.h"
#include "platform/autostart.h"

#include <QDir>
#include <QSettings>

namespace velmora {

namespace {
const QString kRunKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kValue = QStringLiteral("Velmora Cloud");
} // namespace

QString autostartLocation() {
    return kRunKey + u'\\' + kValue;
}

bool startsAtLogin() {
    return QSettings(kRunKey, QSettings::NativeFormat).contains(kValue);
}

void setStartAtLogin(bool on, const QString& program) {
    QSettings run(kRunKey, QSettings::NativeFormat);
    // The value is a command line, so the quotes keep a path with spaces in one piece.
    if (on)
        run.setValue(kValue, u'"' + QDir::toNativeSeparators(program) + u'"');
    else
        run.remove(kValue);
    // QSettings may delay writes; syncing first lets status() report their failure.
    run.sync();
    if (run.status() != QSettings::NoError)
        throw Error(on ? QStringLiteral("No se pudo activar el inicio automático en el registro")
                       : QStringLiteral("No se pudo quitar el inicio automático del registro"));
}

} // namespace velmora
