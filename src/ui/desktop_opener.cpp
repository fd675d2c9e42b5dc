/*
 * Gives the platform's opener a Qt fallback; fromLocalFile keeps a '#' in a path literal.
 */
#include "ui/desktop_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace velmora {

std::unique_ptr<DefaultAppOpener> createDesktopOpener() {
    return createDefaultAppOpener(
        [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
}

} // namespace velmora
