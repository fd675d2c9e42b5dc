#include "sync_engine/sync_names.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <algorithm>

namespace velmora {

namespace {
const QString kOfficeOwner = QStringLiteral("~$");
const QString kLibreOwnerPrefix = QStringLiteral(".~lock.");
// The longest name a file system takes, in bytes of UTF-8 (POSIX); Windows
// counts 255 UTF-16 units, never more than the bytes of UTF-8.
constexpr qsizetype kMaxNameBytes = 255;

qsizetype utf8Size(QStringView text) {
    return text.toUtf8().size();
}

// The longest start of `text` of at most `bytes` bytes of UTF-8 that ends
// between two characters as the reader sees them (an accent stays on its
// letter, a surrogate pair whole).
QString leadingWithin(const QString& text, qsizetype bytes) {
    if (utf8Size(text) <= bytes) return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype kept = 0;
    qsizetype used = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        used += utf8Size(QStringView(text).mid(kept, at - kept));
        if (used > bytes) break;
        kept = at;
    }
    return text.left(kept);
}
} // namespace

std::optional<QString> ownerFileTarget(const QString& name) {
    if (name.startsWith(kOfficeOwner)) return name.mid(2);
    // The name must be longer than prefix and "#" together: ".~lock.#" has 8 characters, not more
    // than 7 + 1, and so has no target, yet isSkippedName still skips it.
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

QString baseName(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(u'/');
    return slash < 0 ? rel : rel.mid(slash + 1);
}

QString parentPath(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(u'/');
    return slash < 0 ? QString() : rel.left(slash);
}

int pathDepth(const QString& rel) {
    return rel.isEmpty() ? 0 : int(rel.count(u'/')) + 1;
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
    // A copy the file system could not hold would keep the edit local for
    // ever: the base name gives way, whole characters at a time, and the
    // mark and the extension stay. An "extension" that leaves no room for
    // the base name's first character is cut too, after that character.
    QString stem = leadingWithin(base, kMaxNameBytes - utf8Size(mark) - utf8Size(ext));
    QString tail = ext;
    if (stem.isEmpty()) {
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, base);
        stem = base.left(std::max<qsizetype>(graphemes.toNextBoundary(), 1));
        tail = leadingWithin(ext, kMaxNameBytes - utf8Size(mark) - utf8Size(stem));
    }
    return joinPath(parent, stem + mark + tail);
}

bool mayBeShortenedCopy(const QString& copyRel) {
    // What shortening leaves below the limit is less than one character:
    // a long one (an emoji sequence) takes a few dozen bytes at most.
    return utf8Size(baseName(copyRel)) > kMaxNameBytes - 64;
}

QString conflictedFolderPath(const QString& rel, int n) {
    const QString mark = n <= 1 ? QStringLiteral(" (conflicted copy)")
                                : QStringLiteral(" (conflicted copy %1)").arg(n);
    return rel + mark;
}

std::optional<QString> conflictOriginalPath(const QString& copyRel) {
    static const QString kMark = QStringLiteral(" (conflicted copy");
    const QString name = baseName(copyRel);
    // The mark sits just before the original's extension (from its last
    // dot), so the copy's last dot starts that extension, if there is one.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    if (!stem.endsWith(u')')) return std::nullopt;
    const qsizetype mark = stem.lastIndexOf(kMark);
    if (mark <= 0) return std::nullopt;
    const QString number = stem.mid(mark + kMark.size(), stem.size() - mark - kMark.size() - 1);
    int n = 1;
    if (!number.isEmpty()) {
        if (!number.startsWith(u' ')) return std::nullopt;
        bool ok = false;
        n = number.mid(1).toInt(&ok);
        if (!ok || n < 2) return std::nullopt;
    }
    const QString original = joinPath(parentPath(copyRel), stem.left(mark) + ext);
    // Only a name the forward rule gives back ("copy 02", "copy +3" and an
    // extension the original could not have had are other names).
    if (conflictedCopyPath(original, n) != copyRel) return std::nullopt;
    return original;
}

} // namespace velmora
