#pragma once

#include "common/errors.h"

#include <QString>
#include <optional>

namespace velmora {

// A write or a deletion refused because its path runs through a link, or
// leads out of the sync root.
class OutsideRoot : public Error {
public:
    using Error::Error;
};

// The sync root on disk, and the one way the engine writes and deletes in
// it. Symbolic links and junctions inside the root are never written,
// deleted or looked through: every change checks each component of its path
// on the real file system (not only the text of the path) and refuses one
// that is a link or whose resolved place is not inside the root.
class LocalTree {
public:
    explicit LocalTree(QString root);

    const QString& root() const { return _root; }
    // The local path of a relative path, as text (for reading).
    QString pathOf(const QString& rel) const;

    // The first component of `rel` (the whole path included) that is a link,
    // as a relative path; none when every existing component is a real
    // directory (or the file itself).
    std::optional<QString> linkOn(const QString& rel) const;

    // The local path of `rel` for a change; raises OutsideRoot when the path
    // runs through a link or resolves outside the root.
    QString writable(const QString& rel) const;

    // The changes themselves; each goes through writable().
    // Creates the directory and its missing parents (false when that fails).
    bool makeDirs(const QString& rel) const;
    bool removeFile(const QString& rel) const;
    // Renames a file or a directory.
    bool rename(const QString& fromRel, const QString& toRel) const;
    // Removes an empty directory.
    bool removeDir(const QString& rel) const;
    // What the sync deletes here goes through this: the file or the directory
    // (with what it holds) moves to the system's trash, so no deletion by the
    // sync is final. Where there is no trash to put it in (a drive with none,
    // or one whose trash would lie inside the root, where it would be synced)
    // a file is removed and a directory only when empty, as removeFile and
    // removeDir do. False when nothing was moved or removed.
    bool moveToTrash(const QString& rel) const;

private:
    QString _root;
};

} // namespace velmora
