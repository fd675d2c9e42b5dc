/*
 * Compiles wildcard patterns into rules holding one regular expression per path part, and tests
 * paths relative to the sync folder against them. The constructor adds the built-in patterns, then
 * the user's lines that patternError() accepts. ignores() asks ignoresItem() about each folder on
 * the way and then the item, and the first match settles it. No rule can take an item back in, so
 * the order of patterns does not affect the result.
 */
#include "sync_engine/ignore_rules.h"

#include <QCoreApplication>
#include <QSet>

namespace velmora {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("IgnoreRules", text);
}

// A `[` without its `]` would make the pattern mean something else than it
// says (Qt takes it for a plain character): refused instead.
bool setsBalanced(const QString& part) {
    // Works on one part, already split at "/", so "[a/b]" is refused because "[a" never closes. In
    // "[]" the bracket after the opening one counts as a member, so the set stays open and is
    // refused too; a lone "]" passes.
    bool open = false;
    for (qsizetype i = 0; i < part.size(); ++i) {
        if (!open && part[i] == u'[') {
            open = true;
            // "[]…]" and "[!]…]" hold a `]` of their own.
            if (i + 1 < part.size() && part[i + 1] == u'!') ++i;
            if (i + 1 < part.size() && part[i + 1] == u']') ++i;
        } else if (open && part[i] == u']') {
            open = false;
        }
    }
    return !open;
}

} // namespace

const QStringList& IgnoreRules::builtInPatterns() {
    // The first four are the names the sync never takes in either direction
    // (sync_names.h): Office's and LibreOffice's lock files, .DS_Store and
    // "*.tmp", which is also how our own downloads in progress and probes
    // are named.
    static const QStringList patterns{
        QStringLiteral(".DS_Store"), QStringLiteral("~$*"),       QStringLiteral(".~lock.*#"),
        QStringLiteral("*.tmp"),     QStringLiteral("Thumbs.db"), QStringLiteral("desktop.ini"),
        QStringLiteral("*~"),        QStringLiteral("*.swp"),     QStringLiteral("*.part"),
    };
    return patterns;
}

IgnoreRules::IgnoreRules()
    : IgnoreRules(QStringList()) {}

IgnoreRules::IgnoreRules(const QStringList& userPatterns, bool ignoreCase) {
    for (const QString& p : builtInPatterns())
        _add(p, ignoreCase);
    for (const QString& line : userPatterns) {
        const QString p = line.trimmed();
        // A refused line is dropped silently and stays out of _user as well; a caller that wants
        // the reason has to ask patternError() itself.
        if (patternError(p)) continue;
        _user << p;
        _add(p, ignoreCase);
    }
}

std::optional<QString> IgnoreRules::patternError(const QString& pattern) {
    const QString p = pattern.trimmed();
    if (p.isEmpty()) return tr("El patrón está vacío");
    // Strips one slash at each end, as _add() does, so both see the same parts. "/" leaves nothing
    // and is refused, while "//a" leaves "/a", whose first part is empty.
    QString body = p;
    if (body.startsWith(u'/')) body.remove(0, 1);
    if (body.endsWith(u'/')) body.chop(1);
    if (body.isEmpty()) return tr("El patrón «%1» no nombra ningún archivo ni carpeta").arg(p);
    if (body.contains(u'\\'))
        return tr("El patrón «%1» lleva «\\»: las carpetas se separan con «/»").arg(p);
    for (const QString& part : body.split(u'/')) {
        if (part.isEmpty()) return tr("El patrón «%1» tiene una parte vacía («//»)").arg(p);
        if (part == QStringLiteral(".") || part == QStringLiteral(".."))
            return tr("El patrón «%1» no puede llevar «.» ni «..» como parte").arg(p);
        if (!setsBalanced(part)) return tr("El patrón «%1» abre «[» sin cerrarlo").arg(p);
    }
    return std::nullopt;
}

QStringList IgnoreRules::patternLines(const QString& text) {
    QStringList out;
    QSet<QString> seen;
    for (const QString& line : text.split(u'\n')) {
        // Trimming also removes the "\r" of Windows line ends, so "*.log\r" and "*.log" count as
        // one line. The first occurrence keeps its position; nothing is validated here.
        const QString p = line.trimmed();
        if (p.isEmpty() || seen.contains(p)) continue;
        seen.insert(p);
        out << p;
    }
    return out;
}

// "/build/" becomes a folders-only, anchored rule with the part "build"; "*.log" becomes an
// unanchored rule with one part.
void IgnoreRules::_add(const QString& pattern, bool ignoreCase) {
    Rule rule;
    QString body = pattern;
    if (body.endsWith(u'/')) {
        rule.foldersOnly = true;
        body.chop(1);
    }
    if (body.startsWith(u'/')) {
        rule.anchored = true;
        body.remove(0, 1);
    }
    const QStringList parts = body.split(u'/');
    // A slash inside the pattern ties it to the root too, so an unanchored rule has exactly one
    // part, which ignoresItem() relies on.
    if (parts.size() > 1) rule.anchored = true;
    const auto options = ignoreCase ? QRegularExpression::CaseInsensitiveOption
                                    : QRegularExpression::NoPatternOption;
    // wildcardToRegularExpression() anchors its result at both ends, so a part must match a whole
    // name: "*.tmp" does not match "a.tmp.txt".
    for (const QString& part : parts)
        rule.parts << QRegularExpression(QRegularExpression::wildcardToRegularExpression(part),
                                         options);
    _rules << rule;
}

bool IgnoreRules::ignoresItem(const QString& rel, bool isDir) const {
    if (rel.isEmpty()) return false; // the sync folder itself
    const QStringList parts = rel.split(u'/');
    for (const Rule& rule : _rules) {
        if (rule.foldersOnly && !isDir) continue;
        if (!rule.anchored) {
            if (rule.parts.first().match(parts.last()).hasMatch()) return true;
            continue;
        }
        if (rule.parts.size() != parts.size()) continue;
        bool all = true;
        for (qsizetype i = 0; all && i < parts.size(); ++i)
            all = rule.parts[i].match(parts[i]).hasMatch();
        if (all) return true;
    }
    return false;
}

// isDir describes only the last part; everything before it is tested as a folder. With the rule
// "build/", the file "build/out/a.o" is ignored because "build" matches first, though
// ignoresItem() on the file alone would say no.
bool IgnoreRules::ignores(const QString& rel, bool isDir) const {
    if (rel.isEmpty()) return false;
    // Each folder on the way, then the item itself.
    for (qsizetype slash = rel.indexOf(u'/'); slash >= 0; slash = rel.indexOf(u'/', slash + 1))
        if (ignoresItem(rel.left(slash), true)) return true;
    return ignoresItem(rel, isDir);
}

} // namespace velmora
