#pragma once

#include <QString>

namespace velmora {

// The computer's host name, sent as the device name.
QString hostName();

// The platform name sent when the device registers: "windows", the value
// every build of the client has sent since the first one, whatever it runs on.
QString devicePlatform();

} // namespace velmora
