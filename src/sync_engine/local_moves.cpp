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

} // namespace

LocalMoves findLocalMoves(const QList<StampedPath>& goneFiles, const QList<StampedPath>& newFiles,
                          const QList<StampedPath>& goneFolders,
                          const QList<StampedPath>& newFolders) {
    LocalMoves out;
    QList<LocalMove> folders = matches(goneFolders, newFolders, false);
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
