/*
 * Converts the path to a wide string for win32::cmdStartArguments() and its answer back, passing
 * "none" through.
 */
#include "platform/default_app.h"

#include "platform/win32/open_command.h"

namespace velmora {

std::optional<QString> cmdStartArguments(const QString& path) {
    const std::optional<std::wstring> arguments = win32::cmdStartArguments(path.toStdWString());
    if (!arguments) return std::nullopt;
    return QString::fromStdWString(*arguments);
}

} // namespace velmora
