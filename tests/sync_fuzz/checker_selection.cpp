// The checks of what a device's user leaves out of its sync: selective sync
// and ignore patterns (see Selections).
#include "checker.h"

#include <algorithm>

namespace velmora::fuzz {

void Checker::_ignoredStayHere(QStringList& out) const {
    const Selections& sel = _context.selections;
    const QString server = QStringLiteral("server");
    for (const History::Write& w : _history.writes()) {
        if (w.actor == server) continue;
        const QList<History::Observation> seen = _history.sightings(w.sha);
        for (const History::Observation& up : seen) {
            if (up.replica != server) continue;
            // Each time its device was seen with it until then, it lay under
            // a name ignored there (a rename, a pattern dropped or a folder
            // renamed around it lets it go up).
            bool ignoredThroughout = false;
            bool sentFree = false;
            for (const History::Observation& o : seen) {
                if (o.replica != w.actor || o.step > up.step) continue;
                if (sel.ignored(w.actor, o.path, false, o.step))
                    ignoredThroughout = true;
                else
                    sentFree = true;
            }
            if (!ignoredThroughout || sentFree) continue;
            out << QStringLiteral("(j) %1 is on the server at step %2 as %3, though %4 ignored "
                                  "it all along")
                       .arg(_describe(w.sha))
                       .arg(up.step)
                       .arg(up.path, w.actor);
            break;
        }
    }
}

void Checker::_leftOutStaysAway(QStringList& out) const {
    const Selections& sel = _context.selections;
    for (const History::Write& w : _history.writes()) {
        const QList<History::Observation> seen = _history.sightings(w.sha);
        for (auto device = sel.folders().cbegin(); device != sel.folders().cend(); ++device) {
            if (device.key() == w.actor) continue; // its own write, made there
            // The first time the device held it.
            const History::Observation* first = nullptr;
            for (const History::Observation& o : seen)
                if (o.replica == device.key() && (!first || o.step < first->step)) first = &o;
            if (!first || !sel.leftOut(device.key(), first->path, first->step)) continue;
            out << QStringLiteral("(k) %1 brought %2 down into a folder left out there, as %3 "
                                  "(step %4)")
                       .arg(device.key(), _describe(w.sha), first->path)
                       .arg(first->step);
        }
    }
}

bool Checker::_goneIntoLeftOut(const History::LostAfterRestore& l) const {
    const Selections& sel = _context.selections;
    QStringList paths{l.write->path};
    for (const History::Observation& o : _history.sightings(l.write->sha))
        if (o.replica == l.device && !paths.contains(o.path)) paths << o.path;
    for (int step = l.restore.step; step <= l.goneAt; ++step)
        if (std::any_of(paths.cbegin(), paths.cend(),
                        [&](const QString& p) { return sel.leftOut(l.device, p, step); }))
            return true;
    return false;
}

} // namespace velmora::fuzz
