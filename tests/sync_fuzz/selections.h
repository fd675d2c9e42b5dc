#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace velmora::fuzz {

// What each device's user left out of its sync over a run: server folders
// left out (selective sync) and ignore patterns, each with the steps it held.
//
// A choice made at step s holds strictly after s and strictly before the
// step that ends it: the device's folder seen at those two steps themselves
// (around the command, with its continuous sync stopped) is judged by the
// rules of neither side, which counts in the engine's favour.
//
// The suite's judge matches the patterns itself (a plain glob: `*` and `?`
// inside one name, `/` first anchors to the sync folder, `/` last matches
// folders only): judging by the client's own matcher would pass its faults.
class Selections {
public:
    struct Span {
        QString what; // a folder's path, or a pattern
        int from = 0;
        int to = -1; // -1: still in force
    };

    // A folder left out on the device; the folders left out below it go
    // into it (the client keeps only the topmost).
    void leaveOut(const QString& device, const QString& folder, int step);
    // Taken back, with every folder below it.
    void takeBack(const QString& device, const QString& folder, int step);
    void addPattern(const QString& device, const QString& pattern, int step);
    void removePattern(const QString& device, const QString& pattern, int step);

    // In force now (for the suite's choices).
    QStringList leftOutNow(const QString& device) const;
    QStringList patternsNow(const QString& device) const;
    bool anyEver() const;

    // Whether `rel` on the device lay in a folder left out there at `step`.
    bool leftOut(const QString& device, const QString& rel, int step) const;
    // Whether the item at `rel` (a folder when `isDir`) was ignored there
    // at `step`, by its own name or a folder above it.
    bool ignored(const QString& device, const QString& rel, bool isDir, int step) const;
    // Either of the two, for a file or a folder at `rel`.
    bool excluded(const QString& device, const QString& rel, int step) const;
    // Either of the two at `step` or at any step after it.
    bool excludedSince(const QString& device, const QString& rel, int step) const;

    const QHash<QString, QList<Span>>& folders() const { return _folders; }
    const QHash<QString, QList<Span>>& patterns() const { return _patterns; }

private:
    static bool _holds(const Span& s, int step) {
        return step > s.from && (s.to < 0 || step < s.to);
    }
    QHash<QString, QList<Span>> _folders;
    QHash<QString, QList<Span>> _patterns;
};

// Whether the glob `pattern` ignores the item at `rel` (see Selections).
bool patternIgnores(const QString& pattern, const QString& rel, bool isDir);

} // namespace velmora::fuzz
