/*
 * Keeps the record of writes, removals and sightings made during a run, and answers which contents
 * must survive, which deletions must hold and whether a trashed file is accounted for. Writes are
 * chained by the hash they were based on, and a chain shares one lineage number, which ties later
 * versions of a file to earlier ones. Removals and sightings are resolved to lineages when they
 * are recorded, so the writes they refer to must be recorded first. The queries then combine
 * lineages, steps and folder paths, following folder renames in both directions.
 */
#include "history.h"

#include <algorithm>

namespace velmora::fuzz {

// The added slash keeps siblings apart: "ab/x" is not under "a", while "a/x" and "a" itself are.
bool isUnder(const QString& path, const QString& dir) {
    return path == dir || path.startsWith(dir + u'/');
}

QMap<QString, QString> Snapshot::filesUnder(const QString& dir) const {
    QMap<QString, QString> out;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        if (isUnder(it.key(), dir)) out.insert(it.key(), it.value());
    return out;
}

// Content based on a known write joins its lineage; without a base, or with one that was never
// recorded, it starts a new lineage. Zero serves as "none yet", so it must not be a real lineage
// number.
int History::recordWrite(int step, const QString& actor, const QString& path, const QString& sha,
                         std::optional<QString> base, bool certain) {
    int lineage = 0;
    if (base)
        if (auto l = lineageOf(*base)) lineage = *l;
    if (lineage == 0) lineage = ++_lineages;
    // The index is taken before the append, when the size equals the position the new write will
    // get.
    _bySha.insert(sha, _writes.size());
    _writes.append(Write{step, actor, path, sha, lineage, std::move(base), certain});
    return lineage;
}

// Certainty only goes up: a hash seen in a snapshot proves that its write happened, and an unknown
// hash is ignored.
void History::confirmWrite(const QString& sha) {
    if (auto it = _bySha.constFind(sha); it != _bySha.constEnd()) _writes[*it].certain = true;
}

// Relies on r.files being filled in by the caller and derives the rest. Files of the same lineage
// that the view shows at other paths are remembered as kept: if "a.txt" is deleted while "b.txt"
// holds a version of the same lineage, the hash of "b.txt" goes into r.kept.
void History::recordRemoval(Removal r, const Snapshot& view) {
    r.lineages = lineagesOf(r.files);
    for (auto it = view.files.cbegin(); it != view.files.cend(); ++it) {
        const auto l = lineageOf(it.value());
        if (l && r.lineages.contains(*l) && !r.files.contains(it.key())) r.kept.insert(it.value());
    }
    _removals.append(std::move(r));
}

// The results point into _removals, so use them before another removal is recorded.
QList<History::Deleted> History::stickyDeletions() const {
    QList<Deleted> out;
    for (const Removal& r : _removals) {
        if (r.rename || !r.certain) continue;
        for (auto it = r.files.cbegin(); it != r.files.cend(); ++it) {
            const auto lineage = lineageOf(it.value());
            if (!lineage) continue;
            const bool changedLater =
                std::any_of(_writes.cbegin(), _writes.cend(), [&](const Write& w) {
                    return w.lineage == *lineage && w.step > r.step;
                });
            // A rename of the lineage at any step, before or after the deletion, takes the file
            // off the list.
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
    // The step is noted even for an empty snapshot, because _atOrAfter needs to know when an older
    // sighting stopped being current. Steps must arrive in rising order for that.
    _snapshotSteps[replica].append(step);
    for (auto it = s.files.cbegin(); it != s.files.cend(); ++it) {
        confirmWrite(it.value());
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

// Works as a growing queue: paths appended here are visited by the same loop. After a rename of
// "a" to "b", "a/x" also yields "b/x". The duplicate test ends simple back-and-forth cycles, and
// the size limit ends chains where a folder moves below its own former name and paths keep getting
// longer.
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

// With snapshots at steps 2, 5 and 9 and a removal at step 7, the sighting from step 5 still
// counts because it was current then, but the one from step 2 does not.
bool History::_atOrAfter(const Observation& o, int step) const {
    if (o.step >= step) return true;
    // The replica's snapshot in force at `step` is its last one at or before it.
    const QList<int>& steps = _snapshotSteps.value(o.replica);
    int inForce = -1;
    for (int s : steps)
        if (s <= step) inForce = s;
    return o.step == inForce;
}

// Separates branches within one lineage by walking back through the bases. If B and C both come
// from A, and B was deleted while C was kept, then A and B are on the deleted line, but C and
// anything based on C are not.
bool History::_onDeletedLine(const Write& w, const Removal& r) const {
    QSet<QString> removedLine;
    for (const QString& sha : r.files)
        for (const Write* x = write(sha); x; x = x->base ? write(*x->base) : nullptr)
            removedLine.insert(x->sha);
    for (const Write* x = &w; x; x = x->base ? write(*x->base) : nullptr) {
        if (removedLine.contains(x->sha)) return true;
        if (r.kept.contains(x->sha)) return false;
    }
    return true; // related to neither: the deletion may have reached it
}

bool History::_deleted(const Write& w) const {
    for (const Removal& r : _removals) {
        if (r.rename) continue;
        // The step must be strictly later, so a deletion does not cover a write made after it or
        // in the same step.
        if (r.step > w.step && r.lineages.contains(w.lineage) && _onDeletedLine(w, r)) return true;
        if (!r.folder) continue;
        const QStringList dirs = aliases(r.path);
        for (const Observation& o : _seen.value(w.lineage))
            if (_atOrAfter(o, r.step) && std::max(o.step, r.step) >= w.step &&
                _underAny(o.path, dirs))
                return true;
    }
    return false;
}

// Being named as a base is enough to count as replaced, even if the newer write is uncertain. If B
// overwrites A and B is never confirmed, neither of them is required.
QList<const History::Write*> History::required() const {
    QSet<QString> replaced;
    for (const Write& w : _writes)
        if (w.base) replaced.insert(*w.base);
    QList<const Write*> out;
    for (const Write& w : _writes) {
        if (!w.certain || replaced.contains(w.sha)) continue;
        if (!_deleted(w)) out.append(&w);
    }
    return out;
}

// Returns the first recorded removal that fits, by lineage, by the server path or by a folder
// where the lineage was once seen. Steps are not compared, and the path test works even for an
// unknown hash.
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

} // namespace velmora::fuzz
