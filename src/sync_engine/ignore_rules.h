#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

namespace velmora {

// Names this computer never sends to the server: the built-in ones (system
// litter, editors' swap and backup files, downloads in progress, our own
// temporary and lock files) and the user's own patterns. An ignored item
// here is never uploaded and never deleted on the server; what the server
// holds under such a name still comes down, since it is the server's file.
//
// A pattern is a glob on one line: `*` any run of characters inside a name,
// `?` one character, `[abc]` and `[!abc]` one of (none of) a set. A pattern
// with a `/` at its start or inside it is anchored to the top of the sync
// folder (`/build` is the top folder "build" only, `docs/*.pdf` the PDFs in
// the top folder "docs"); one without matches a name at any depth. A
// trailing `/` matches folders only. An ignored folder takes everything in
// it along.
class IgnoreRules {
public:
    // The built-in patterns alone.
    IgnoreRules();
    // The built-in patterns and `userPatterns` (the valid ones; see
    // patternError). `ignoreCase` on a file system that ignores case.
    explicit IgnoreRules(const QStringList& userPatterns, bool ignoreCase = false);

    // What is never sent from here, whatever the user says, as patterns.
    static const QStringList& builtInPatterns();
    // Why a line is no pattern (in words for the user), none when it is one.
    static std::optional<QString> patternError(const QString& pattern);
    // The lines of a text box, trimmed, without empty lines and duplicates,
    // in their order.
    static QStringList patternLines(const QString& text);

    // Whether the item at `rel` (a folder when `isDir`) is ignored, by itself
    // or by a folder above it.
    bool ignores(const QString& rel, bool isDir) const;
    // By its own name and place alone.
    bool ignoresItem(const QString& rel, bool isDir) const;

    const QStringList& userPatterns() const { return _user; }

private:
    struct Rule {
        QList<QRegularExpression> parts; // one per component
        bool anchored = false;
        bool foldersOnly = false;
    };
    void _add(const QString& pattern, bool ignoreCase);
    QList<Rule> _rules;
    QStringList _user;
};

} // namespace velmora
