// (m): a rename or move made in a device's folder keeps the server's item.
//
// A move is judged on the server right after the device's sync that sent
// it (or, when none did before the quiet phase, in the end), and only when
// nothing may have turned it into a new item by then. A new item is right
// when the file was also edited (a move and an edit before one push go up as
// a deletion and an upload), when anyone else renamed, moved, edited or
// deleted the item (or a folder around it, or wrote where it went) between
// the device's sync of it and then (or earlier, on another device that had
// not sent it by the device's sync), when a conflict took it in, and when the
// server went back to an older copy (the item the device knew may be gone
// there).
#include "checker.h"

#include <QRegularExpression>
#include <algorithm>
#include <limits>

namespace velmora::fuzz {

namespace {

// One path at or below the other.
bool related(const QString& a, const QString& b) {
    return isUnder(a, b) || isUnder(b, a);
}

bool anyRelated(const QStringList& places, const QStringList& paths) {
    return std::any_of(places.cbegin(), places.cend(), [&](const QString& p) {
        return std::any_of(paths.cbegin(), paths.cend(),
                           [&](const QString& q) { return related(p, q); });
    });
}

// Some path of `places` at or below some of `dirs`.
bool anyUnder(const QStringList& places, const QStringList& dirs) {
    return std::any_of(places.cbegin(), places.cend(), [&](const QString& p) {
        return std::any_of(dirs.cbegin(), dirs.cend(),
                           [&](const QString& d) { return isUnder(p, d); });
    });
}

// The path a conflicted copy stands beside ("notas (conflicted copy 2).txt"
// beside "notas.txt", a folder's copy beside the folder), or empty.
QString conflictOriginal(const QString& path) {
    static const QRegularExpression mark(QStringLiteral(" \\(conflicted copy( \\d+)?\\)"));
    QString original = path;
    original.remove(mark);
    return original == path ? QString() : original;
}

QString describeMove(const NotedMove& m) {
    const QString was =
        m.folder ? QStringLiteral("folder id %1").arg(m.identity.id)
                 : QStringLiteral("file id %1, UUID %2").arg(m.identity.id).arg(m.identity.uuid);
    return QStringLiteral("step %1: %2 moved %3 %4 to %5 (in step with the server since step %6 "
                          "as %7)")
               .arg(m.step)
               .arg(m.device, m.folder ? QStringLiteral("folder") : QStringLiteral("file"), m.from,
                    m.to)
               .arg(m.syncedAt)
               .arg(was) +
           (m.pushedAt ? QStringLiteral(", after its sync of step %1").arg(*m.pushedAt)
                       : QStringLiteral(", in the end"));
}

} // namespace

void History::recordPush(const QString& device, int step, const ServerView& server) {
    for (NotedMove& m : _moves)
        if (m.device == device && m.step < step && !m.pushedAt) {
            m.pushedAt = step;
            m.atPush = server;
        }
}

ServerView Checker::_judgedAgainst(const NotedMove& m) const {
    if (m.pushedAt) return m.atPush;
    const Snapshot& end = _replicas.last().snapshot;
    return {end.files, end.folders, _context.serverIds.value_or(ServerIds{})};
}

QString Checker::whyNotJudged(const NotedMove& m) const {
    // What happens after the sync that sent the move keeps the server's item
    // or takes it away (a deletion), never makes a new one in its place:
    // only what came before counts. (A server put back from a copy taken
    // before that sync, even before the device's sync of the item, may lack
    // the item the device knew.)
    const int until = m.pushedAt.value_or(std::numeric_limits<int>::max());
    // What the other device did before the device's sync counts too, unless
    // a sync of its own that succeeded had sent it by then: the server's
    // changes are there at once, the device's own are in what it synced.
    const auto within = [&](const QString& actor, int step) {
        if (step > until) return false;
        if (step > m.syncedAt) return true;
        if (actor == m.device || actor == QLatin1String("server")) return false;
        const auto& runs = _history.runs();
        return std::none_of(runs.cbegin(), runs.cend(), [&](const History::Run& r) {
            return r.device == actor && r.code == 0 && !r.serverDown && r.step > step &&
                   r.step <= m.syncedAt;
        });
    };
    for (const History::Restore& r : _history.restores())
        if (r.step <= until) return QStringLiteral("the server went back to a copy");
    const auto& removals = _history.removals();
    const auto own = std::find_if(removals.cbegin(), removals.cend(), [&](const auto& r) {
        return r.rename && r.step == m.step && r.actor == m.device && r.path == m.from &&
               r.to == m.to;
    });
    if (own == removals.cend()) return QStringLiteral("no such move in the history");
    // The files it took along (a file: itself).
    const QSet<int> lineages = own->lineages;
    // Every name the item may have had anywhere, before the move and after.
    QStringList places = _history.aliases(m.from);
    for (const QString& p : _history.aliases(m.to))
        if (!places.contains(p)) places << p;
    const QStringList destinations = _history.aliases(m.to);
    // For a folder, what its own device did inside it afterwards (new files,
    // edits, deletions, renames of what it holds) leaves it the same folder;
    // what it did to the folder or around it does not.
    const auto insideByItsDevice = [&](const QString& actor, const QStringList& paths) {
        return m.folder && actor == m.device && !anyUnder(destinations, paths);
    };

    for (auto r = removals.cbegin(); r != removals.cend(); ++r) {
        if (r == own || !within(r->actor, r->step)) continue;
        const QStringList paths = _history.aliases(r->path);
        if (insideByItsDevice(r->actor, paths)) continue;
        if (r->lineages.intersects(lineages) || anyRelated(places, paths))
            return QStringLiteral("%1 %2 %3 at step %4")
                .arg(r->actor, r->rename ? QStringLiteral("moved") : QStringLiteral("deleted"),
                     r->path)
                .arg(r->step);
    }
    for (const History::Write& w : _history.writes()) {
        if (!within(w.actor, w.step)) continue;
        if (insideByItsDevice(w.actor, {w.path})) continue;
        if (lineages.contains(w.lineage) || anyRelated(places, {w.path}))
            return QStringLiteral("%1 wrote %2 at step %3").arg(w.actor, w.path).arg(w.step);
    }
    for (const MadeFolder& f : _history.folders()) {
        if (!within(f.actor, f.step)) continue;
        // Its own device may make the folder it moves the item into.
        const bool clash =
            f.actor == m.device ? destinations.contains(f.path) : anyRelated(places, {f.path});
        if (clash)
            return QStringLiteral("%1 made folder %2 at step %3").arg(f.actor, f.path).arg(f.step);
    }
    const ServerView end = _judgedAgainst(m);
    for (auto it = end.files.cbegin(); it != end.files.cend(); ++it) {
        const QString original = conflictOriginal(it.key());
        if (original.isEmpty()) continue;
        const auto lineage = _history.lineageOf(it.value());
        if ((lineage && lineages.contains(*lineage)) || anyRelated(places, {original}))
            return QStringLiteral("a conflicted copy %1").arg(it.key());
    }
    for (const QString& f : end.folders) {
        const QString original = conflictOriginal(f);
        if (!original.isEmpty() && anyRelated(places, {original}))
            return QStringLiteral("a conflicted copy %1").arg(f);
    }
    return {};
}

QList<const NotedMove*> Checker::judgedMoves() const {
    QList<const NotedMove*> out;
    for (const NotedMove& m : _history.moves())
        if (whyNotJudged(m).isEmpty()) out.append(&m);
    return out;
}

void Checker::_identityKept(QStringList& out) const {
    for (const NotedMove* m : judgedMoves()) {
        if (!m->pushedAt && !_context.serverIds) continue;
        const ServerView end = _judgedAgainst(*m);
        const ServerIds& ids = end.ids;
        if (m->folder) {
            // Gone from where it went: the other checks judge what became
            // of its files.
            if (!end.folders.contains(m->to)) continue;
            const qint64 now = ids.folders.value(m->to);
            if (now != m->identity.id)
                out << QStringLiteral("(m) move lost the server identity: %1; the server's "
                                      "folder there is id %2")
                           .arg(describeMove(*m))
                           .arg(now);
            continue;
        }
        // Where the file went, or else wherever its lineage ended.
        const auto lineage = _history.lineageOf(m->sha);
        const auto ofIt = [&](const QString& sha) {
            return lineage && _history.lineageOf(sha) == lineage;
        };
        QStringList at;
        if (ofIt(end.files.value(m->to)))
            at << m->to;
        else
            for (auto it = end.files.cbegin(); it != end.files.cend(); ++it)
                if (ofIt(it.value())) at << it.key();
        if (at.isEmpty()) continue; // lost: (c) and (f) judge that
        const bool kept = std::any_of(at.cbegin(), at.cend(), [&](const QString& p) {
            return ids.files.value(p) == m->identity;
        });
        if (kept) continue;
        const ServerIdentity now = ids.files.value(at.first());
        out << QStringLiteral("(m) move lost the server identity: %1; the server's file at %2 is "
                              "id %3, UUID %4")
                   .arg(describeMove(*m), at.first())
                   .arg(now.id)
                   .arg(now.uuid);
    }
}

} // namespace velmora::fuzz
