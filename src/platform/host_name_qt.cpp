/*
 * Supplies the device's name and platform label, using "localhost" when the host name is empty.
 */
#include "platform/host_name.h"

#include <QSysInfo>

namespace velmora {

QString hostName() {
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("localhost") : name;
}

QString devicePlatform() {
    return QStringLiteral("windows");
}

} // namespace velmora
