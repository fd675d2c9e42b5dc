#include "platform/default_app.h"

namespace velmora {

std::optional<QString> cmdStartArguments(const QString& path) {
    // Absolute only: "C:\…" or "\\server\share\…". Anything else could be
    // taken by `start` as an option ("/…") or a command.
    const bool drive = path.size() >= 3 && path.at(0).isLetter() && path.at(0).unicode() < 128 &&
                       path.at(1) == u':' && (path.at(2) == u'\\' || path.at(2) == u'/');
    const bool unc = path.startsWith(QLatin1String("\\\\")) && path.size() > 2;
    if (!drive && !unc) return std::nullopt;
    // A trailing backslash names a folder, never the file we open.
    if (path.endsWith(u'\\')) return std::nullopt;
    for (const QChar c : path) {
        // Between quotation marks cmd still expands %VAR% (and !VAR! with
        // delayed expansion), and a quotation mark would end the quoting.
        if (c == u'"' || c == u'%' || c == u'!') return std::nullopt;
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;
    }
    // The first quoted argument of `start` is the window title, left empty.
    return QStringLiteral("/c start \"\" \"") + path + u'"';
}

} // namespace velmora
