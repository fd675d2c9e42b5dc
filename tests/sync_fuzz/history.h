#pragma once

#include "identity.h"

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
    // The server's data put back from the copy taken at `snapshotStep`.
    struct Restore {
        int snapshotStep = 0;
        int step = 0;
    };
    // A sync a device's user ran (`sync --once`), or what a device syncing
    // continuously said while the server was away, as the suite saw it.
    struct Run {
        int step = 0;
        QString device;
        int code = 0;                   // the exit code; 0 for a watch that said "synced"
        bool serverDown = false;        // the server was stopped all through the run
        bool alone = true;              // nothing else changed the server or the folder meanwhile
        Snapshot before, after;         // the device's folder
        std::optional<Snapshot> server; // right after the run (with the server back)
        QString output;                 // what it said, for the report
    };
    // Another account of the company signed in on a device's HOME and ran a
    // sync: of the device's folder, which its own account had chosen (it
    // must be refused), or of a folder of its own beside it.
    struct Visit {
        int step = 0;
        QString device;
        QString account;
        int code = 0;
        Snapshot before, after; // the device's folder around the run
        bool ownFolder = false;
        Snapshot own; // that folder of its own after the run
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
    void recordRestore(int snapshotStep, int step) { _restores.append({snapshotStep, step}); }
    void recordRun(Run r) { _runs.append(std::move(r)); }
    void recordVisit(Visit v) { _visits.append(std::move(v)); }
    void recordMove(NotedMove m) { _moves.append(std::move(m)); }
    // A sync of `device` at `step` that succeeded with nothing else going
    // on: it sent the device's moves noted before it and not sent yet.
    void recordPush(const QString& device, int step, const ServerView& server);
    void recordFolder(MadeFolder f) { _folders.append(std::move(f)); }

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

    // The contents that must still be kept somewhere (on a replica, in the
    // server's trash or version history, in a device's trash): every content
    // a replica held after the last restore (a restore may take away what
    // only the server had since its copy), except what a device's user threw
    // away himself (deleted or overwrote in his folder: that is final, as
    // the user asked).
    QList<QString> mustBeKept() const;

    // A file made between a restore's copy and the restore that a device held
    // at the restore and lost afterwards, though no user deleted it.
    struct LostAfterRestore {
        Restore restore;
        const Write* write;
        QString device;
        int goneAt = 0; // the first snapshot of the device without it
    };
    QList<LostAfterRestore> lostAfterRestore() const;

    // Where a content was seen: the snapshots of each replica that held it.
    QList<Observation> sightings(const QString& sha) const { return _seenSha.value(sha); }
    const QList<Write>& writes() const { return _writes; }
    const QList<Removal>& removals() const { return _removals; }
    const QList<Restore>& restores() const { return _restores; }
    const QList<Run>& runs() const { return _runs; }
    const QList<Visit>& visits() const { return _visits; }
    const QList<NotedMove>& moves() const { return _moves; }
    const QList<MadeFolder>& folders() const { return _folders; }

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
    bool _takenByARestore(const Write& w) const;
    // Whether the deletion may have removed `w` (of one of its lineages):
    // going back from `w` through the contents each write replaced, a content
    // the deletion removed (or one of their forebears) comes before one the
    // deleter kept elsewhere. A write made on top of a kept file (the
    // original beside a deleted conflicted copy) was not removed.
    bool _onDeletedLine(const Write& w, const Removal& r) const;
    // The replica's snapshot step in force at `step` (its last one at or
    // before it), or -1.
    int _inForce(const QString& replica, int step) const;
    // Whether a user removal after `after` may have taken the lineage away:
    // of the file itself, or of a folder it was ever seen under.
    bool _removedByAUser(int lineage, int after) const;

    QList<Write> _writes;
    QHash<QString, qsizetype> _bySha;
    QList<Removal> _removals;
    QHash<int, QList<Observation>> _seen;
    QHash<QString, QList<int>> _snapshotSteps;   // per replica, ascending
    QHash<QString, QList<Observation>> _seenSha; // per content
    QList<Restore> _restores;
    QList<Run> _runs;
    QList<Visit> _visits;
    QList<NotedMove> _moves;
    QList<MadeFolder> _folders;
    int _lineages = 0;
};

bool isUnder(const QString& path, const QString& dir);

} // namespace velmora::fuzz
