/*
 * Keeps a step-by-step log of what the actors of a sync test wrote, removed and saw, and derives
 * from it which contents must survive and which deletions must stick. Removals and observations
 * look up lineages as they are recorded, so a write must be recorded before a removal or snapshot
 * that mentions it. The queries join the lists by content hash, lineage and step without changing
 * them. Pointers they return lead into those lists, so they hold only until more is recorded.
 */
#include "history.h"

#include <algorithm>

namespace velmora::fuzz {

bool isUnder(const QString& path, const QString& dir) {
    // The added slash keeps siblings apart: "a/bc" is not under "a/b", while "a/b" itself and
    // "a/b/c" are.
    return path == dir || path.startsWith(dir + u'/');
}

QMap<QString, QString> Snapshot::filesUnder(const QString& dir) const {
    QMap<QString, QString> out;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        if (isUnder(it.key(), dir)) out.insert(it.key(), it.value());
    return out;
}

int History::recordWrite(int step, const QString& actor, const QString& path, const QString& sha,
                         std::optional<QString> base, bool certain) {
    // 0 stands for "no lineage yet", as real ones count from 1. A base that was never recorded
    // therefore starts a new lineage, just like a new file.
    int lineage = 0;
    if (base)
        if (auto l = lineageOf(*base)) lineage = *l;
    if (lineage == 0) lineage = ++_lineages;
    // The size before the append is the index the new write gets, so this has to run first.
    _bySha.insert(sha, _writes.size());
    _writes.append(Write{step, actor, path, sha, lineage, std::move(base), certain});
    return lineage;
}

void History::confirmWrite(const QString& sha) {
    if (auto it = _bySha.constFind(sha); it != _bySha.constEnd()) _writes[*it].certain = true;
}

void History::recordRemoval(Removal r, const Snapshot& view) {
    r.lineages = lineagesOf(r.files);
    // The view dates from before the change and still holds the removed files, hence the test on
    // the path. What remains are other files of the same lineages, which _onDeletedLine needs to
    // spare edits made on them.
    for (auto it = view.files.cbegin(); it != view.files.cend(); ++it) {
        const auto l = lineageOf(it.value());
        if (l && r.lineages.contains(*l) && !r.files.contains(it.key())) r.kept.insert(it.value());
    }
    _removals.append(std::move(r));
}

QList<History::Deleted> History::stickyDeletions() const {
    // A server put back from an older copy holds again what was deleted
    // before it went back: bringing that back is the safe answer.
    const int restored = _restores.isEmpty() ? 0 : _restores.last().step;
    QList<Deleted> out;
    for (const Removal& r : _removals) {
        if (r.rename || !r.certain || r.step <= restored) continue;
        for (auto it = r.files.cbegin(); it != r.files.cend(); ++it) {
            const auto lineage = lineageOf(it.value());
            if (!lineage) continue;
            const bool changedLater =
                std::any_of(_writes.cbegin(), _writes.cend(), [&](const Write& w) {
                    return w.lineage == *lineage && w.step > r.step;
                });
            // A rename excuses the file whatever its step, even one before the deletion, because
            // another replica may still have been carrying it out.
            const bool moved =
                std::any_of(_removals.cbegin(), _removals.cend(), [&](const Removal& m) {
                    return m.rename && m.lineages.contains(*lineage);
                });
            const bool copyKept = r.kept.contains(it.value()); // the same bytes elsewhere
            if (!changedLater && !moved && !copyKept) out.append(Deleted{&r, it.key(), it.value()});
        }
    }
    return out;
}

void History::observe(int step, const QString& replica, const Snapshot& s) {
    // Noted even when the snapshot is empty, so that a file's absence at this step can be told
    // from the replica not having been looked at.
    _snapshotSteps[replica].append(step);
    for (auto it = s.files.cbegin(); it != s.files.cend(); ++it) {
        // Seeing the bytes on a replica proves that an upload with an unknown outcome did happen.
        confirmWrite(it.value());
        _seenSha[it.value()].append(Observation{step, replica, it.key()});
        if (auto l = lineageOf(it.value())) _seen[*l].append(Observation{step, replica, it.key()});
    }
}

std::optional<int> History::lineageOf(const QString& sha) const {
    const Write* w = write(sha);
    return w ? std::optional<int>(w->lineage) : std::nullopt;
}

const History::Write* History::write(const QString& sha) const {
    auto it = _bySha.constFind(sha);
    return it == _bySha.constEnd() ? nullptr : &_writes[*it];
}

QSet<int> History::lineagesOf(const QMap<QString, QString>& files) const {
    QSet<int> out;
    for (const QString& sha : files)
        if (auto l = lineageOf(sha)) out.insert(*l);
    return out;
}

QStringList History::aliases(const QString& path) const {
    QStringList out{path};
    // Each rename maps a path below its source to the same place below its
    // target, and back (a replica may not have seen it yet).
    for (qsizetype i = 0; i < out.size() && out.size() < 256; ++i) {
        for (const Removal& r : _removals) {
            if (!r.folder || !r.rename) continue;
            for (const auto& [from, to] : {std::pair{r.path, r.to}, std::pair{r.to, r.path}}) {
                if (!isUnder(out[i], from)) continue;
                const QString moved = to + out[i].mid(from.size());
                if (!out.contains(moved)) out.append(moved);
            }
        }
    }
    return out;
}

bool History::_underAny(const QString& path, const QStringList& dirs) {
    return std::any_of(dirs.cbegin(), dirs.cend(),
                       [&](const QString& d) { return isUnder(path, d); });
}

// Relies on the steps being ascending, so that the last match is the latest snapshot.
int History::_inForce(const QString& replica, int step) const {
    int inForce = -1;
    for (int s : _snapshotSteps.value(replica))
        if (s <= step) inForce = s;
    return inForce;
}

bool History::_atOrAfter(const Observation& o, int step) const {
    // With snapshots at steps 4 and 9, a sighting at 4 still counts for step 6, since the replica
    // stayed as it was until 9.
    return o.step >= step || o.step == _inForce(o.replica, step);
}

bool History::_onDeletedLine(const Write& w, const Removal& r) const {
    // The removed contents together with everything they were edited from.
    QSet<QString> removedLine;
    for (const QString& sha : r.files)
        for (const Write* x = write(sha); x; x = x->base ? write(*x->base) : nullptr)
            removedLine.insert(x->sha);
    // The nearest known forebear decides. Say O was edited into K and D, and D was deleted while K
    // stayed: the line is D and O, so a write on top of K is spared, but one on top of D or O is
    // not. A content in both sets counts as removed, because that test comes first.
    for (const Write* x = &w; x; x = x->base ? write(*x->base) : nullptr) {
        if (removedLine.contains(x->sha)) return true;
        if (r.kept.contains(x->sha)) return false;
    }
    return true; // related to neither: the deletion may have reached it
}

bool History::_deleted(const Write& w) const {
    for (const Removal& r : _removals) {
        if (r.rename) continue;
        // Uncertain removals count too: a write that may have been deleted is not demanded back.
        if (r.step > w.step && r.lineages.contains(w.lineage) && _onDeletedLine(w, r)) return true;
        if (!r.folder) continue;
        const QStringList dirs = aliases(r.path);
        // A folder deletion can also reach a write made after it, if the file is seen under the
        // folder from then on. With the deletion at step 5 and the write at 8, a sighting at 9
        // excuses the write, but one at 6 does not, as it shows the file before that write.
        for (const Observation& o : _seen.value(w.lineage))
            if (_atOrAfter(o, r.step) && std::max(o.step, r.step) >= w.step &&
                _underAny(o.path, dirs))
                return true;
    }
    return false;
}

QList<const History::Write*> History::required() const {
    // Uncertain edits replace their base as well, so the base is not required even if the upload
    // never took place.
    QSet<QString> replaced;
    for (const Write& w : _writes)
        if (w.base) replaced.insert(*w.base);
    QList<const Write*> out;
    for (const Write& w : _writes) {
        if (!w.certain || replaced.contains(w.sha) || _takenByARestore(w)) continue;
        if (!_deleted(w)) out.append(&w);
    }
    return out;
}

bool History::_takenByARestore(const Write& w) const {
    // Made after a copy of the server's data and held by no device when the
    // server went back to that copy: only the server had it, and the one who
    // put the old copy back took it away (no sync could have kept it).
    const QList<Observation> seen = _seenSha.value(w.sha);
    for (const Restore& r : _restores) {
        // With a copy at step 10 and a restore at 20, this leaves writes of steps 11 to 20. One
        // sighting on a device at any step up to the restore keeps such a write required.
        if (w.step <= r.snapshotStep || w.step > r.step) continue;
        const bool onADevice = std::any_of(seen.cbegin(), seen.cend(), [&](const Observation& o) {
            return o.replica != QLatin1String("server") && o.step <= r.step;
        });
        if (!onADevice) return true;
    }
    return false;
}

// The first matching removal in recorded order is reported. Steps are not compared, and a content
// without a known lineage can still be explained by the folder its server path lies in.
QString History::explainTrash(const QString& sha, const QString& serverPath) const {
    const auto lineage = lineageOf(sha);
    for (const Removal& r : _removals) {
        if (r.rename && r.actor == QLatin1String("server")) continue; // not a deletion anywhere
        const QString what =
            QStringLiteral("%1 of %2 by %3 at step %4")
                .arg(r.rename ? QStringLiteral("rename") : QStringLiteral("delete"), r.path,
                     r.actor)
                .arg(r.step);
        if (lineage && r.lineages.contains(*lineage)) return what;
        if (!r.folder) continue;
        const QStringList dirs = aliases(r.path);
        if (_underAny(serverPath, dirs)) return what;
        if (lineage)
            for (const Observation& o : _seen.value(*lineage))
                if (_underAny(o.path, dirs)) return what;
    }
    return {};
}

QList<QString> History::mustBeKept() const {
    const int since = _restores.isEmpty() ? 0 : _restores.last().step;
    // Deletions and overwrites by the server do not count here, so the contents they displace must
    // still turn up somewhere, such as in its trash or history.
    QSet<QString> thrownAway;
    for (const Removal& r : _removals)
        if (!r.rename && r.certain && r.actor != QLatin1String("server"))
            for (const QString& sha : r.files)
                thrownAway.insert(sha);
    for (const Write& w : _writes)
        if (w.base && w.actor != QLatin1String("server")) thrownAway.insert(*w.base);
    QList<QString> out;
    for (auto it = _seenSha.cbegin(); it != _seenSha.cend(); ++it) {
        // Dropping contents with no recorded write also lets the sort below dereference write()
        // without a null check.
        if (thrownAway.contains(it.key()) || !written(it.key())) continue;
        if (std::any_of(it->cbegin(), it->cend(),
                        [&](const Observation& o) { return _atOrAfter(o, since); }))
            out.append(it.key());
    }
    // The hash yields its keys in no fixed order; sorting by step, then by hash, makes the result
    // repeatable.
    std::sort(out.begin(), out.end(), [&](const QString& x, const QString& y) {
        return write(x)->step < write(y)->step || (write(x)->step == write(y)->step && x < y);
    });
    return out;
}

// Broader than _deleted: a sighting under the folder counts at any time, even long before the
// removal, and the line of edits is not looked at. The actor is not checked either, so removals
// made on the server count.
bool History::_removedByAUser(int lineage, int after) const {
    for (const Removal& r : _removals) {
        if (r.rename || r.step <= after) continue;
        if (r.lineages.contains(lineage)) return true;
        if (!r.folder) continue;
        const QStringList dirs = aliases(r.path);
        for (const Observation& o : _seen.value(lineage))
            if (_underAny(o.path, dirs)) return true;
    }
    return false;
}

QList<History::LostAfterRestore> History::lostAfterRestore() const {
    QList<LostAfterRestore> out;
    for (const Restore& rs : _restores) {
        for (const Write& w : _writes) {
            if (!w.certain || w.step <= rs.snapshotStep || w.step > rs.step) continue;
            // The contents that carry the write on: itself and every edit
            // made on top of it. An older content of its file (from before
            // the copy, which the restored server may rightly delete) is not
            // the file made after the copy.
            QSet<QString> carriers;
            // Walks back from each write through its bases; those that pass through this one carry
            // it on. If W was edited into X, both are carriers, while the content W itself
            // replaced is not.
            for (const Write& x : _writes)
                for (const Write* y = &x; y; y = y->base ? write(*y->base) : nullptr)
                    if (y->sha == w.sha) {
                        carriers.insert(x.sha);
                        break;
                    }
            for (auto dev = _snapshotSteps.cbegin(); dev != _snapshotSteps.cend(); ++dev) {
                if (dev.key() == QLatin1String("server")) continue;
                const auto heldAtRestore = [&](int step) {
                    return std::any_of(carriers.cbegin(), carriers.cend(), [&](const QString& sha) {
                        const QList<Observation> seen = _seenSha.value(sha);
                        return std::any_of(seen.cbegin(), seen.cend(), [&](const Observation& o) {
                            return o.replica == dev.key() && o.step == step;
                        });
                    });
                };
                // Afterwards any content of the file counts as kept (what
                // else became of the write, the other checks judge).
                const auto held = [&](int step) {
                    const QList<Observation>& seen = _seen.value(w.lineage);
                    return std::any_of(seen.cbegin(), seen.cend(), [&](const Observation& o) {
                        return o.replica == dev.key() && o.step == step;
                    });
                };
                // The restore seldom falls on a snapshot step, so the device is judged by its last
                // snapshot up to then. A device without one is skipped, since nothing shows what
                // it held.
                const int at = _inForce(dev.key(), rs.step);
                if (at < 0 || !heldAtRestore(at)) continue;
                // Finds the first snapshot after the restore without the file. With a restore at
                // step 20 and snapshots at 19, 22 and 25, a file present at 19 and 22 but missing
                // at 25 is lost at 25.
                for (int s : *dev) {
                    if (s <= rs.step || held(s)) continue;
                    // Counted from the copy, not from the restore: a deletion between the two was
                    // undone on the server, yet it still explains why the file is gone.
                    if (!_removedByAUser(w.lineage, rs.snapshotStep))
                        out.append(LostAfterRestore{rs, &w, dev.key(), s});
                    // Stops at the first gap whether or not it was reported, so each device yields
                    // at most one entry per write and restore.
                    break;
                }
            }
        }
    }
    return out;
}

} // namespace velmora::fuzz
