#include "sync_engine/local_moves.h"

#include "sync_engine/folder_index.h"
#include "sync_engine/sync_names.h"

#include <QHash>
#include <QSet>
#include <algorithm>

namespace velmora {

namespace {

using Identity = QPair<quint64, quint64>;

bool hasIdentity(const FileStamp& s) {
    return s.inode != 0;
}

// The items of `list` by identity, those whose identity is shared left out.
QHash<Identity, qsizetype> uniqueByIdentity(const QList<StampedPath>& list) {
    QHash<Identity, qsizetype> at;
    QSet<Identity> shared;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const FileStamp& s = list[i].stamp;
        if (!hasIdentity(s)) continue;
        const Identity id{s.device, s.inode};
        if (at.contains(id)) shared.insert(id);
        at.insert(id, i);
    }
    for (const Identity& id : shared)
        at.remove(id);
    return at;
}

QList<LocalMove> matches(const QList<StampedPath>& gone, const QList<StampedPath>& found,
                         bool sameContent) {
    const QHash<Identity, qsizetype> goneAt = uniqueByIdentity(gone);
    const QHash<Identity, qsizetype> foundAt = uniqueByIdentity(found);
    QList<LocalMove> out;
    for (auto it = goneAt.constBegin(); it != goneAt.constEnd(); ++it) {
        const auto f = foundAt.constFind(it.key());
        if (f == foundAt.constEnd()) continue;
        const StampedPath& was = gone[it.value()];
        const StampedPath& now = found[f.value()];
        if (sameContent &&
            (was.stamp.size != now.stamp.size || was.stamp.mtimeNs != now.stamp.mtimeNs))
            continue;
        out.append(LocalMove{was.rel, now.rel});
    }
    // The order of the scan, not of the hash.
    std::sort(out.begin(), out.end(),
              [](const LocalMove& a, const LocalMove& b) { return a.from < b.from; });
    return out;
}

// Where `rel` is now, after the folder moves in `moves` (the deepest one
// above it counts).
QString placeAfter(const QString& rel, const QList<LocalMove>& moves) {
    const LocalMove* best = nullptr;
    for (const LocalMove& m : moves)
        if (isAtOrBelow(rel, m.from) && (!best || m.from.size() > best->from.size())) best = &m;
    return best ? rebase(rel, best->from, best->to) : rel;
}

// Whether a folder found on a recorded folder's identity is that folder. The
// file system gives a deleted folder's number to the next folder made (at
// once, on ext4): the number alone would take a new, unrelated folder for
// the old one moved, and move the old one's content on the server into it.
// A folder moved keeps its modification time (only entries added or removed
// change it); one whose entries changed since is vouched for by a file of
// its own that went along with it.
bool sameFolder(const StampedPath& was, const StampedPath& now,
                const QHash<Identity, const StampedPath*>& goneFiles,
                const QList<StampedPath>& newFiles) {
    if (was.stamp.mtimeNs != 0 && was.stamp.mtimeNs == now.stamp.mtimeNs) return true;
    for (const StampedPath& f : newFiles) {
        if (!isAtOrBelow(f.rel, now.rel) || !hasIdentity(f.stamp)) continue;
        const auto g = goneFiles.constFind(Identity{f.stamp.device, f.stamp.inode});
        if (g == goneFiles.constEnd()) continue;
        const StampedPath& old = **g;
        if (old.stamp.size == f.stamp.size && old.stamp.mtimeNs == f.stamp.mtimeNs &&
            isAtOrBelow(old.rel, was.rel) && rebase(old.rel, was.rel, now.rel) == f.rel)
            return true;
    }
    return false;
}

} // namespace

LocalMoves findLocalMoves(const QList<StampedPath>& goneFiles, const QList<StampedPath>& newFiles,
                          const QList<StampedPath>& goneFolders,
                          const QList<StampedPath>& newFolders) {
    LocalMoves out;
    QHash<Identity, const StampedPath*> goneFileAt;
    for (const StampedPath& g : goneFiles)
        if (hasIdentity(g.stamp)) goneFileAt.insert(Identity{g.stamp.device, g.stamp.inode}, &g);
    QHash<QString, const StampedPath*> goneFolderAt;
    for (const StampedPath& g : goneFolders)
        goneFolderAt.insert(g.rel, &g);
    QHash<QString, const StampedPath*> newFolderAt;
    for (const StampedPath& f : newFolders)
        newFolderAt.insert(f.rel, &f);
    QList<LocalMove> folders = matches(goneFolders, newFolders, false);
    folders.removeIf([&](const LocalMove& m) {
        return !sameFolder(*goneFolderAt.value(m.from), *newFolderAt.value(m.to), goneFileAt,
                           newFiles);
    });
    // Shallowest first: a sub-folder that sits where its parent's move took
    // it went along and is no move of its own.
    std::stable_sort(folders.begin(), folders.end(), [](const LocalMove& a, const LocalMove& b) {
        return pathDepth(a.from) < pathDepth(b.from);
    });
    QList<LocalMove> kept;
    for (const LocalMove& m : folders)
        if (placeAfter(m.from, kept) != m.to) kept.append(m);
    // Carried out parents first: the place each goes into is then there.
    std::stable_sort(kept.begin(), kept.end(), [](const LocalMove& a, const LocalMove& b) {
        return pathDepth(a.to) < pathDepth(b.to);
    });
    out.folders = kept;

    // Files that went along with their folder are where the folder's move
    // puts them; the others are matched on their own.
    QSet<QString> found;
    for (const StampedPath& f : newFiles)
        found.insert(f.rel);
    QList<StampedPath> alone;
    QSet<QString> claimed;
    for (const StampedPath& g : goneFiles) {
        const QString now = placeAfter(g.rel, kept);
        if (now != g.rel && found.contains(now))
            claimed.insert(now);
        else
            alone.append(g);
    }
    QList<StampedPath> candidates;
    for (const StampedPath& f : newFiles)
        if (!claimed.contains(f.rel)) candidates.append(f);
    out.files = matches(alone, candidates, true);
    return out;
}

} // namespace velmora
