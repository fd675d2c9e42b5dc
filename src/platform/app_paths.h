#pragma once

#include <QString>

namespace velmora {

// Organisation and application names shared by the desktop client and the
// command line, so both read the same settings and application data.
void setApplicationIdentity();

// The per-user application-support directory (created when missing).
QString appDataDir();

// Where the activity log goes: Library/Logs below the user's home (HOME, else
// USERPROFILE, else APPDATA, else the current directory). Not created here.
QString logDirectory();

// The user's downloads folder: Downloads below HOME, or below the temporary
// directory when HOME is not set. Not created here.
QString downloadsDirectory();

} // namespace velmora
