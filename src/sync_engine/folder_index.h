#pragma once

#include "sync_engine/linked_map.h"
#include "sync_engine/sync_names.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <optional>

namespace velmora {

// The server folders the engine knows: relative path <-> folder id, one to
// one. Paths keep their insertion order (the order of manifest.json); a path
// or an id given again replaces what it named before, so the two directions
// can never disagree.
class FolderIndex {
public:
    using const_iterator = LinkedMap<QString, qint64>::const_iterator;

    // Records `id` at `path`; the id's earlier path and the path's earlier id
    // are forgotten.
    void insert(const QString& path, qint64 id);
    bool removePath(const QString& path);
    bool removeId(qint64 id);
    void clear();

    const qint64* find(const QString& path) const { return _byPath.find(path); }
    std::optional<qint64> idOf(const QString& path) const;
    std::optional<QString> pathOf(qint64 id) const;
    bool contains(const QString& path) const { return _byPath.contains(path); }
    bool containsId(qint64 id) const { return _byId.contains(id); }

    // Moves every folder at or below `oldPath` below `newPath` (a folder
    // renamed or moved with everything it holds). Folders already recorded
    // at the new places give way.
    void moveBelow(const QString& oldPath, const QString& newPath);

    qsizetype size() const { return _byPath.size(); }
    bool isEmpty() const { return _byPath.isEmpty(); }
    QList<QString> keys() const { return _byPath.keys(); }
    const_iterator begin() const { return _byPath.begin(); }
    const_iterator end() const { return _byPath.end(); }
    quint64 version() const { return _byPath.version(); }
    bool operator==(const FolderIndex& o) const { return _byPath == o._byPath; }

    // The paths whose id changed or went since the last call (all of them,
    // `cleared`, after a clear()), for a journal of the changes.
    QSet<QString> takeTouched(bool* cleared) const;

private:
    LinkedMap<QString, qint64> _byPath;
    QHash<qint64, QString> _byId;
    mutable QSet<QString> _touched;
    mutable bool _cleared = false;
};

// True when `path` is `folder` itself or lies below it.
bool isAtOrBelow(const QString& path, const QString& folder);

// `path` (at or below `oldPath`) at its place below `newPath`.
QString rebase(const QString& path, const QString& oldPath, const QString& newPath);

// One folder of the server's tree.
struct ServerFolder {
    qint64 id = 0;
    QString name;
    std::optional<qint64> parentId;
};

// Deeper folders than this are not synchronised (nor anything in them).
constexpr int kMaxFolderDepth = 100;

// Where the folders of the server's tree go below the root, in the tree's
// order, and those that go nowhere with the reason: a name this system
// refuses (see refusedNameReason), a place another item holds, a place deeper
// than kMaxFolderDepth, a cycle of parents, or a parent passed over. A folder
// whose parent is not in the tree goes at the top. Linear in the number of
// folders, however deep the tree (no recursion).
//
// Two folders of one parent whose names have one key (nameKey: "Informe" and
// "informe" under Windows' rule) cannot both be here: the one recorded here
// (its id in `recorded`) keeps its place, otherwise the one with the lowest
// id, which the server made first; either way the same one on every load.
// Nor can a folder not recorded here take a place whose key a recorded file
// holds (`takenByFiles`: path key -> that file's path), nor one that a
// recorded folder the tree no longer shows still holds (`heldByGone`: path
// key -> that folder's path): that one was deleted on the server, and until
// its deletion is carried out here the feed's events about its files name
// it by its id. The newcomer waits, silently, with everything in it.
struct FolderPlacement {
    struct PassedOver {
        qint64 id = 0;
        QString name;
        QString reason;
        bool cause = false; // passed over for itself, not for a folder above it
        QString keptPath;   // for a place taken: the path of what holds it
        bool waits = false; // its place is held by a folder whose deletion is to come
    };
    QList<QPair<qint64, QString>> paths;
    QList<PassedOver> passedOver;
};
FolderPlacement placeFolders(const QList<ServerFolder>& tree, NameRule rule = hostNameRule(),
                             const QSet<qint64>& recorded = {},
                             const QHash<QString, QString>& takenByFiles = {},
                             const QHash<QString, QString>& heldByGone = {});

} // namespace velmora
