/*
 * Points HOME and two XDG variables at a temporary directory while the object lives, remembering
 * whether HOME was set so the destructor can restore or unset it.
 */
#include "temp_world.h"

namespace velmora::test {

TempWorld::TempWorld() {
    _oldHome = qgetenv("HOME");
    _hadHome = qEnvironmentVariableIsSet("HOME");
    qputenv("HOME", _dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (_dir.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (_dir.path() + QStringLiteral("/.local/share")).toUtf8());
}

TempWorld::~TempWorld() {
    if (_hadHome)
        qputenv("HOME", _oldHome);
    else
        qunsetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
}

} // namespace velmora::test
