/*
 * Answers whether a path was kept out of a device's sync at a given step, from the spans during
 * which folders and patterns were in force. The mutators close a span by setting its end and never
 * erase it, so questions about earlier steps keep their answers. Queries pick the spans that hold
 * at the step, then test the path with isUnder or patternIgnores. Steps must be passed in rising
 * order, since an open span simply takes the step given as its end.
 */
#include "selections.h"

#include "history.h"

#include <QRegularExpression>
#include <algorithm>

namespace velmora::fuzz {

namespace {

bool globMatches(const QString& glob, const QString& name) {
    QString re;
    for (const QChar c : glob) {
        if (c == u'*')
            re += QStringLiteral("[^/]*");
        else if (c == u'?')
            re += QStringLiteral("[^/]");
        else
            re += QRegularExpression::escape(QString(c));
    }
    // Anchoring makes the glob cover the whole name: `*.csv` matches `f 3-1.csv` but not
    // `f.csv.txt`.
    return QRegularExpression(QRegularExpression::anchoredPattern(re)).match(name).hasMatch();
}

} // namespace

bool patternIgnores(const QString& pattern, const QString& rel, bool isDir) {
    QString body = pattern;
    const bool foldersOnly = body.endsWith(u'/');
    if (foldersOnly) body.chop(1);
    bool anchored = body.startsWith(u'/');
    if (anchored) body.remove(0, 1);
    const QStringList globs = body.split(u'/');
    // A slash in the middle anchors too, so an unanchored pattern has exactly one glob.
    anchored = anchored || globs.size() > 1;
    const QStringList parts = rel.split(u'/');
    // The item itself and each folder above it (the folders are folders).
    for (qsizetype n = 1; n <= parts.size(); ++n) {
        const bool dir = n < parts.size() || isDir;
        if (foldersOnly && !dir) continue;
        if (!anchored) {
            if (globMatches(globs.first(), parts[n - 1])) return true;
            continue;
        }
        if (n != globs.size()) continue;
        bool all = true;
        for (qsizetype i = 0; all && i < n; ++i)
            all = globMatches(globs[i], parts[i]);
        if (all) return true;
    }
    return false;
}

void Selections::leaveOut(const QString& device, const QString& folder, int step) {
    for (Span& s : _folders[device])
        if (s.to < 0 && isUnder(s.what, folder)) s.to = step;
    _folders[device].append({folder, step});
}

void Selections::takeBack(const QString& device, const QString& folder, int step) {
    for (Span& s : _folders[device])
        if (s.to < 0 && isUnder(s.what, folder)) s.to = step;
}

void Selections::addPattern(const QString& device, const QString& pattern, int step) {
    // Adding a pattern in force changes nothing; one dropped earlier gets a second span, leaving
    // the gap between them unignored.
    if (!patternsNow(device).contains(pattern)) _patterns[device].append({pattern, step});
}

void Selections::removePattern(const QString& device, const QString& pattern, int step) {
    for (Span& s : _patterns[device])
        if (s.to < 0 && s.what == pattern) s.to = step;
}

QStringList Selections::leftOutNow(const QString& device) const {
    QStringList out;
    for (const Span& s : _folders.value(device))
        if (s.to < 0) out << s.what;
    return out;
}

QStringList Selections::patternsNow(const QString& device) const {
    QStringList out;
    for (const Span& s : _patterns.value(device))
        if (s.to < 0) out << s.what;
    return out;
}

bool Selections::anyEver() const {
    // An empty list proves nothing: operator[] creates one even when takeBack or removePattern
    // finds no span to close.
    for (const auto& spans : _folders)
        if (!spans.isEmpty()) return true;
    for (const auto& spans : _patterns)
        if (!spans.isEmpty()) return true;
    return false;
}

bool Selections::leftOut(const QString& device, const QString& rel, int step) const {
    for (const Span& s : _folders.value(device))
        if (_holds(s, step) && isUnder(rel, s.what)) return true;
    return false;
}

bool Selections::ignored(const QString& device, const QString& rel, bool isDir, int step) const {
    for (const Span& s : _patterns.value(device))
        if (_holds(s, step) && patternIgnores(s.what, rel, isDir)) return true;
    return false;
}

bool Selections::excluded(const QString& device, const QString& rel, int step) const {
    return leftOut(device, rel, step) || ignored(device, rel, false, step) ||
           ignored(device, rel, true, step);
}

bool Selections::excludedSince(const QString& device, const QString& rel, int step) const {
    // The first step from `step` on at which the span holds, if any.
    const auto holdsFrom = [step](const Span& s) {
        // A span from 3 to 5 holds only at 4: asked from step 4 it counts, from step 5 it doesn't.
        // One from 3 to 4 never holds.
        const int t = std::max(s.from + 1, step);
        return s.to < 0 || t < s.to;
    };
    for (const Span& s : _folders.value(device))
        if (holdsFrom(s) && isUnder(rel, s.what)) return true;
    for (const Span& s : _patterns.value(device))
        if (holdsFrom(s) &&
            (patternIgnores(s.what, rel, false) || patternIgnores(s.what, rel, true)))
            return true;
    return false;
}

} // namespace velmora::fuzz
