#include "sync_engine/sync_names.h"

#include <QStringList>

namespace velmora {

namespace {
const QString kOfficeOwner = QStringLiteral("~$");
const QString kLibreOwnerPrefix = QStringLiteral(".~lock.");
} // namespace

std::optional<QString> ownerFileTarget(const QString& name) {
    if (name.startsWith(kOfficeOwner)) return name.mid(2);
    if (name.startsWith(kLibreOwnerPrefix) && name.endsWith(u'#') &&
        name.size() > kLibreOwnerPrefix.size() + 1)
        return name.mid(kLibreOwnerPrefix.size(), name.size() - kLibreOwnerPrefix.size() - 1);
    return std::nullopt;
}

bool isSkippedName(const QString& name) {
    return name == QStringLiteral(".DS_Store") || name.startsWith(kOfficeOwner) ||
           name.endsWith(QStringLiteral(".tmp")) ||
           (name.startsWith(kLibreOwnerPrefix) && name.endsWith(u'#'));
}

bool isSafeComponent(const QString& name) {
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
}

NameRule hostNameRule() {
#ifdef Q_OS_WIN
    return NameRule::Windows;
#else
    return NameRule::Posix;
#endif
}

namespace {

bool isWindowsDeviceName(const QString& name) {
    // The part before the first dot names the device: "nul.txt" is NUL too.
    const QString stem = name.section(u'.', 0, 0).trimmed().toUpper();
    static const QStringList kDevices{QStringLiteral("CON"), QStringLiteral("PRN"),
                                      QStringLiteral("AUX"), QStringLiteral("NUL")};
    if (kDevices.contains(stem)) return true;
    if (stem.size() == 4 &&
        (stem.startsWith(QStringLiteral("COM")) || stem.startsWith(QStringLiteral("LPT"))))
        return stem.at(3) >= u'1' && stem.at(3) <= u'9';
    return false;
}

std::optional<QString> windowsRefusal(const QString& name) {
    if (isWindowsDeviceName(name)) return QStringLiteral("nombre reservado de Windows");
    if (name.endsWith(u'.') || name.endsWith(u' '))
        return QStringLiteral("termina en punto o espacio");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"|?*").contains(c))
            return QStringLiteral("lleva un carácter no permitido (%1)")
                .arg(c.unicode() < 0x20 ? QStringLiteral("control") : QString(c));
    }
    if (name.size() > 255) return QStringLiteral("nombre demasiado largo");
    return std::nullopt;
}

} // namespace

std::optional<QString> refusedNameReason(const QString& name, NameRule rule) {
    if (!isSafeComponent(name)) return QStringLiteral("nombre no válido");
    if (rule == NameRule::Windows) return windowsRefusal(name);
    if (name.toUtf8().size() > 255) return QStringLiteral("nombre demasiado largo");
    return std::nullopt;
}

bool isSafeRelativePath(const QString& rel) {
    if (rel.isEmpty()) return false;
    for (const QString& part : rel.split(u'/'))
        if (!isSafeComponent(part)) return false;
    return true;
}

QString baseName(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(u'/');
    return slash < 0 ? rel : rel.mid(slash + 1);
}

QString parentPath(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(u'/');
    return slash < 0 ? QString() : rel.left(slash);
}

QString joinPath(const QString& parent, const QString& name) {
    return parent.isEmpty() ? name : parent + u'/' + name;
}

QString conflictedCopyPath(const QString& rel, int n) {
    const QString name = baseName(rel);
    const QString parent = parentPath(rel);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    const QString mark = n <= 1 ? QStringLiteral(" (conflicted copy)")
                                : QStringLiteral(" (conflicted copy %1)").arg(n);
    return joinPath(parent, base + mark + ext);
}

} // namespace velmora
