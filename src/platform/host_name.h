#pragma once

#include <QString>

namespace velmora {

// The computer's host name, sent as the device name.
QString hostName();

} // namespace velmora
