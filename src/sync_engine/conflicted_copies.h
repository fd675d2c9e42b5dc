#pragma once

#include "sync_engine/local_tree.h"

#include <QList>
#include <QSet>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace velmora {

class ManifestFiles;
class SyncEngine;

// One conflicted copy in the sync folder and the file it was made of, both
// relative to the root. The original may be gone (moved or deleted since).
struct ConflictedCopy {
    QString original;
    QString copy;
    bool operator==(const ConflictedCopy&) const = default;
};

// The conflicted copies a sync folder holds, kept up to date from what the
// engine already knows instead of walking the folder: the files its record
// holds (read again only when the record changed) and the paths its watch
// reports. A copy counts only while it is on disk.
class ConflictedCopies {
public:
    explicit ConflictedCopies(QString root = {});

    // Another sync folder: every copy known so far is forgotten.
    void setRoot(QString root);
    const QString& root() const { return _tree.root(); }

    // Each returns true when the list changed.
    // The engine's record of the files it synchronised.
    bool noteRecord(const ManifestFiles& files);
    // A path (absolute) the watch saw change: a copy there is added, and the
    // copies known at or below it are looked at again (all of them for the
    // root itself, which the watch names when it lost count).
    bool noteChange(const QString& absolutePath);
    // Looks again at every copy known (one check on disk each).
    bool recheck();

    // By the copy's path.
    QList<ConflictedCopy> copies() const;
    qsizetype size() const { return _copies.size(); }

private:
    bool _onDisk(const QString& rel) const;

    LocalTree _tree;
    QSet<QString> _copies;
    quint64 _recordVersion = 0;
};

// The relative path of the file a copy in `tree` was made of: the file
// beside it whose shortened copy name this is, when the name was cut to fit,
// otherwise the name conflictOriginalPath gives; none for a name that is no
// conflicted copy.
std::optional<QString> conflictOriginalIn(const LocalTree& tree, const QString& copyRel);

// The user's two answers to a conflicted copy. Each raises Error with a
// sentence for the user when it cannot be done, and then changes nothing.
//
// The server's version stays: only the copy goes, to the system's trash (the next push
// carries that deletion, as for any file deleted here).
void removeConflictedCopy(const LocalTree& tree, const QString& copyRel);
// The copy's content becomes the file's: the copy is renamed over the
// original in one step (or takes its name when the original is gone).
// Returns the original's relative path.
QString takeConflictedCopy(const LocalTree& tree, const QString& copyRel);

// The same, run while no run of `engine` is under way; keeping the copy then
// syncs at once, so the original goes up as its new version.
QCoro::Task<void> keepServerVersion(std::shared_ptr<SyncEngine> engine, QString copyRel);
QCoro::Task<void> keepLocalVersion(std::shared_ptr<SyncEngine> engine, QString copyRel);

} // namespace velmora
