#pragma once

class QNetworkAccessManager;

namespace velmora {

// The one QNetworkAccessManager of the process. It is never destroyed: a reply
// that is still awaited when its manager goes away would resume a coroutine in
// the middle of the manager's destructor.
QNetworkAccessManager& network();

} // namespace velmora
