#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora {

// Opens a file with the application the desktop associates with its type.
// Behind an interface so tests put in a fake that records the path.
class DefaultAppOpener {
public:
    virtual ~DefaultAppOpener() = default;
    // True when the application was started.
    virtual QCoro::Task<bool> open(QString absolutePath) = 0;
    // Why the last open() that answered false failed, in words for the user
    // ("no hay ninguna aplicación para abrir este tipo de archivo"); empty
    // when the opener cannot tell.
    virtual QString failureReason() const { return {}; }
};

// The last resort, used when the platform's command cannot be started or the
// path cannot be handed to it safely. The window side installs Qt's desktop
// services here (the core links no GUI module); true when the file was opened.
using OpenFallback = std::function<bool(const QString& absolutePath)>;

// The platform's opener: `cmd /c start "" PATH` on Windows, `xdg-open PATH`
// elsewhere, each run without a shell. Windows falls back to the shell's own
// "open" verb when no fallback is given; elsewhere no fallback means failure.
std::unique_ptr<DefaultAppOpener> createDefaultAppOpener(OpenFallback fallback = {});

// The command line that follows `cmd` to start PATH with its default
// application: /c start "" "PATH". The path is one quoted argument in which
// cmd reads no character as syntax, so the result is none for a path that
// cannot be written that way: one holding a double quotation mark, "%" or "!"
// (expanded by cmd even between quotation marks), a control character, or a
// path that is not absolute (drive or UNC) — those go to the fallback.
std::optional<QString> cmdStartArguments(const QString& absolutePath);

} // namespace velmora
