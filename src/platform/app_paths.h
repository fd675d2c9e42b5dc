#pragma once

#include <QString>

namespace velmora {

// Organisation and application names shared by the desktop client and the
// command line, so both read the same settings and application data.
void setApplicationIdentity();

// The per-user application-support directory (created when missing).
QString appDataDir();

} // namespace velmora
