/*
 * Builds the text of the login entry without touching the disk: the program's path is quoted and
 * escaped, then placed in the Exec line.
 */
#include "platform/autostart.h"

namespace velmora {

QString desktopExecArgument(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs the quotes too, or it would vanish from the command line.
    bool quote = argument.isEmpty();
    for (const QChar c : argument)
        quote = quote || reserved.contains(c);
    QString arg;
    for (const QChar c : argument) {
        if (c == u'%') {
            arg += QStringLiteral("%%"); // a field code otherwise
            continue;
        }
        if (quote && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) arg += u'\\';
        arg += c;
    }
    // Quoting comes before the doubling below: /opt/a$b becomes "/opt/a\$b" here and "/opt/a\\$b"
    // in the end.
    if (quote) arg = u'"' + arg + u'"';
    // The value of a key is itself escaped: each backslash doubled.
    arg.replace(u'\\', QStringLiteral("\\\\"));
    return arg;
}

QString autostartDesktopEntry(const QString& program) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Velmora Cloud\n"
                          "Comment=Sincroniza, comparte y edita los archivos de tu empresa\n"
                          "Exec=%1\n"
                          "Icon=velmora-cloud\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(desktopExecArgument(program));
}

} // namespace velmora
