#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace velmora::fuzz {

// One replica's content: relative paths of folders and of files (with the
// SHA-256 of their bytes).
struct Snapshot {
    QSet<QString> folders;
    QMap<QString, QString> files; // path -> sha256

    bool operator==(const Snapshot&) const = default;
    // The files at `dir` or below it.
    QMap<QString, QString> filesUnder(const QString& dir) const;
};

// Everything the actors did that the checks judge by: every content written
// (each unique, so a file's bytes name the write they came from), the file
// each write belongs to (its lineage, followed through edits), deletions,
// renames and moves, and where each lineage was seen over time.
//
// The checks must never flag correct behaviour, so whatever is ambiguous
// (concurrent moves, a failed server request that may have been carried out)
// counts in the engine's favour: a write that might have been deleted or
// replaced is not required to survive.
class History {
public:
    struct Write {
        int step = 0;
        QString actor;
        QString path; // where the actor wrote it
        QString sha;
        int lineage = 0;
        std::optional<QString> base; // the content it replaced, when an edit
        bool certain = true;         // false: a server upload whose outcome is unknown
    };
    struct Removal {
        int step = 0;
        QString actor;
        QString path; // in the actor's view
        bool folder = false;
        bool rename = false;          // a rename or move (moves content away from `path`)
        QMap<QString, QString> files; // at the path (or below it) in the actor's view
        QString to;                   // the new path, for a rename
        bool certain = true;          // false: a server request that failed (may not be done)
        QSet<int> lineages = {};      // of `files`, filled in when recorded
        // Contents of the same lineages the actor still had elsewhere (a
        // conflicted copy deleted beside its original): edits made on top of
        // them are not touched by this deletion.
        QSet<QString> kept = {};
    };
    struct Observation {
        int step = 0;
        QString replica;
        QString path;
    };

    // A new content: a new file (no base) or an edit of `base`. Yields its
    // lineage.
    int recordWrite(int step, const QString& actor, const QString& path, const QString& sha,
                    std::optional<QString> base, bool certain = true);
    void confirmWrite(const QString& sha);
    // `view` is the actor's whole view before the change.
    void recordRemoval(Removal r, const Snapshot& view);
    // A replica seen after a step: where each lineage lies. A replica does
    // not change between two of its snapshots.
    void observe(int step, const QString& replica, const Snapshot& s);

    std::optional<int> lineageOf(const QString& sha) const;
    const Write* write(const QString& sha) const;
    bool written(const QString& sha) const { return _bySha.contains(sha); }
    QSet<int> lineagesOf(const QMap<QString, QString>& files) const;

    // Every path a folder known as `path` may have had in some replica at
    // some time, through the renames and moves any actor made.
    QStringList aliases(const QString& path) const;

    // The writes whose content must still exist: certain, not replaced by a
    // later edit made on top of them, not removed by a deletion made after
    // them. With the reason none is required, per write not required.
    QList<const Write*> required() const;
    // Why a content in the server's trash may be there: a deletion (or a
    // local rename, which an engine without rename detection pushes as a
    // deletion) of its lineage or of a folder path it was under. Empty when
    // nothing explains it.
    QString explainTrash(const QString& sha, const QString& serverPath) const;

    // Deletions that should have stuck, with the content they removed:
    // certain, and of files nobody wrote to, renamed or moved afterwards (or
    // concurrently: any rename at all of the file counts).
    struct Deleted {
        const Removal* removal;
        QString path;
        QString sha;
    };
    QList<Deleted> stickyDeletions() const;

    const QList<Write>& writes() const { return _writes; }
    const QList<Removal>& removals() const { return _removals; }

private:
    static bool _underAny(const QString& path, const QStringList& dirs);
    // Whether the observation may show the replica as it was at `step` or
    // later (its snapshot in force then, or a later one).
    bool _atOrAfter(const Observation& o, int step) const;
    // Whether a deletion may have removed the write: a later deletion of its
    // file (unless the write was made on top of a content the deleter kept
    // elsewhere), or of a folder the file was seen under from the deletion on
    // (in any replica, under any of the folder's paths).
    bool _deleted(const Write& w) const;
    // Whether the deletion may have removed `w` (of one of its lineages):
    // going back from `w` through the contents each write replaced, a content
    // the deletion removed (or one of their forebears) comes before one the
    // deleter kept elsewhere. A write made on top of a kept file (the
    // original beside a deleted conflicted copy) was not removed.
    bool _onDeletedLine(const Write& w, const Removal& r) const;

    QList<Write> _writes;
    QHash<QString, qsizetype> _bySha;
    QList<Removal> _removals;
    QHash<int, QList<Observation>> _seen;
    QHash<QString, QList<int>> _snapshotSteps; // per replica, ascending
    int _lineages = 0;
};

bool isUnder(const QString& path, const QString& dir);

} // namespace velmora::fuzz
