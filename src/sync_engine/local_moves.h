#pragma once

// Renames and moves made in the sync folder, told apart from a deletion plus a
// new file by the items' identity on disk. Pure: the push gives what its scan
// found and what the record knew, and carries the answer out.

#include "platform/file_stamp.h"

#include <QList>
#include <QString>

namespace velmora {

// An item with its stamp: for a recorded one the stamp it had when it was
// last seen here, for a found one the stamp of the scan.
struct StampedPath {
    QString rel;
    FileStamp stamp;
};

struct LocalMove {
    QString from; // the recorded path, as recorded (before any other move)
    QString to;   // where it is now
};

struct LocalMoves {
    // Folders, each with everything in it, in the order to carry them out: a
    // destination's parent is never the destination of a later one. A folder
    // that only went along with its parent is no move of its own.
    QList<LocalMove> folders;
    // Files moved on their own (not along with a moved folder).
    QList<LocalMove> files;
};

// `goneFiles` / `goneFolders`: recorded items the scan did not find at their
// paths; `newFiles` / `newFolders`: items the scan found where nothing is
// recorded. A file is the one recorded when its identity (device and inode,
// or volume and file index), size and modification time are the same; a
// folder when its identity and modification time are, or when its identity
// is and a file of it went along (its entries changed since). Only one-to-one matches count: an
// identity that two items share (a hard link, an identity the platform does not give) proves
// nothing. A stamp without an identity never matches.
LocalMoves findLocalMoves(const QList<StampedPath>& goneFiles, const QList<StampedPath>& newFiles,
                          const QList<StampedPath>& goneFolders,
                          const QList<StampedPath>& newFolders);

} // namespace velmora
