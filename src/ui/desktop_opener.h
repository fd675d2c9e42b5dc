#pragma once

#include "platform/default_app.h"

#include <memory>

namespace velmora {

// The platform's opener for what the window opens (a file of the activity,
// a conflicted copy, the sync folder), with Qt's desktop services behind it
// where the platform's own way fails.
std::unique_ptr<DefaultAppOpener> createDesktopOpener();

} // namespace velmora
