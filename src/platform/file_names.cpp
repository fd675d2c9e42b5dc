#include "platform/file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

namespace velmora {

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

std::optional<bool> ignoresCase(const QString& dir) {
    // A name the sync passes over (".tmp"), unique to this probe.
    const QString name = QStringLiteral(".Velmora-Case-%1.tmp")
                             .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    const QString path = QDir(dir).filePath(name);
    QFile probe(path);
    if (!probe.open(QIODevice::NewOnly | QIODevice::WriteOnly)) return std::nullopt;
    probe.close();
    const bool folds = QFileInfo::exists(QDir(dir).filePath(name.toLower())) &&
                       QFileInfo::exists(QDir(dir).filePath(name.toUpper()));
    QFile::remove(path);
    return folds;
}

NameRule nameRuleFor(std::optional<bool> ignoresCase) {
    return ignoresCase.value_or(false) ? NameRule::Windows : hostNameRule();
}

namespace {

bool isWindowsDeviceName(const QString& name) {
    // The part before the first dot names the device: "nul.txt" is NUL too.
    const QString stem = name.section(u'.', 0, 0).trimmed().toUpper();
    static const QStringList kDevices{QStringLiteral("CON"), QStringLiteral("PRN"),
                                      QStringLiteral("AUX"), QStringLiteral("NUL")};
    if (kDevices.contains(stem)) return true;
    if (stem.size() != 4 ||
        !(stem.startsWith(QStringLiteral("COM")) || stem.startsWith(QStringLiteral("LPT"))))
        return false;
    // The ports are numbered 1 to 9; Windows also takes the superscript
    // digits ¹ ² ³ for 1 2 3 (toUpper leaves them as they are).
    const char16_t digit = stem.at(3).unicode();
    return (digit >= u'1' && digit <= u'9') || digit == u'¹' || digit == u'²' || digit == u'³';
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
    // Bytes count here, not UTF-16 units: 200 times "é" is 400 bytes and refused, yet fits the
    // Windows limit.
    if (name.toUtf8().size() > 255) return QStringLiteral("nombre demasiado largo");
    return std::nullopt;
}

QString nameKey(const QString& name, NameRule rule) {
    if (rule == NameRule::Posix) return name;
    // One unit at a time, by the simple mapping: QString::toUpper would turn
    // "ß" into "SS" and map surrogate pairs, which NTFS does not.
    QString key(name.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < name.size(); ++i)
        key[i] = name.at(i).isSurrogate() ? name.at(i) : name.at(i).toUpper();
    return key;
}

bool isSafeRelativePath(const QString& rel) {
    if (rel.isEmpty()) return false;
    // split keeps empty parts, so "/a", "a/" and "a//b" each yield an empty component and fail.
    for (const QString& part : rel.split(u'/'))
        if (!isSafeComponent(part)) return false;
    return true;
}

} // namespace velmora
