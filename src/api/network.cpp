#include "api/network.h"

#include <QNetworkAccessManager>

namespace velmora {

QNetworkAccessManager& network() {
    static QNetworkAccessManager* nam = new QNetworkAccessManager();
    return *nam;
}

} // namespace velmora
