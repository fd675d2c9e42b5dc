#pragma once

#include <QString>

namespace velmora {

// Starting the window when the user logs in: on Linux (and other XDG
// desktops) a desktop entry in the user's autostart folder, on Windows a value
// under the user's Run key. The entry itself is the setting: the switch of
// the settings page shows whether it is there.

// Where the entry lives: ~/.config/autostart/velmora-cloud.desktop (following
// XDG_CONFIG_HOME), or the Run key's value on Windows.
QString autostartLocation();
bool startsAtLogin();
// Writes (or removes) the entry that starts `program`. Raises Error, in the
// user's words, when it cannot be written or removed.
void setStartAtLogin(bool on, const QString& program);

// The desktop entry that starts `program` at login.
QString autostartDesktopEntry(const QString& program);
// One argument of a desktop entry's Exec key, quoted where it must be (the
// Desktop Entry rules: double quotes around an argument with reserved
// characters, a backslash before `"`, `` ` ``, `$` and `\` inside them, `%`
// doubled) and escaped as the value of a key (a backslash doubled).
QString desktopExecArgument(const QString& argument);

} // namespace velmora
