/*
 * Judges the end of a fuzz run by comparing what the replicas hold, what the history says the
 * actors did, and the events in the server's feed. violations() passes one list through the checks
 * in turn, and each adds a line of text per broken promise, so an empty list means that all of
 * them held. Content is identified by its SHA-256, which the history traces back to the write it
 * came from. The last replica has to be the server, since the others are measured against it. The
 * context supplies the excuses: devices held back, folders left out, content kept elsewhere, and a
 * second account if there is one.
 */
#include "checker.h"

#include <algorithm>

namespace velmora::fuzz {

namespace bj = boost::json;

Checker::Checker(const History& history, QList<Replica> replicas, const bj::array& feed,
                 Context context)
    : _history(history)
    , _replicas(std::move(replicas))
    , _feed(feed)
    , _context(std::move(context)) {}

// No check stops the ones after it, so a single fault may well be reported under several letters.
QStringList Checker::violations() const {
    QStringList out;
    _sameEverywhere(out);
    _wholeWrites(out);
    _nothingLost(out);
    _trashExplained(out);
    // With any device held back the check is dropped altogether, since such a device need not have
    // caught up with the deletions and may still have the files.
    if (_context.held.isEmpty()) _deletionsStick(out);
    _keptSomewhere(out);
    _successIsTrue(out);
    _restoreKeepsNewer(out);
    _otherAccount(out);
    _identityKept(out);
    _ignoredStayHere(out);
    _leftOutStaysAway(out);
    return out;
}

// True if the content is one of the second account's own files. Without a second account nothing
// is.
bool Checker::_othersContent(const QString& sha) const {
    if (!_context.other) return false;
    const auto& own = _context.other->own;
    return std::find(own.cbegin(), own.cend(), sha) != own.cend();
}

QString Checker::_describe(const QString& sha) const {
    const History::Write* w = _history.write(sha);
    if (!w) return QStringLiteral("bytes nobody wrote (%1)").arg(sha.left(12));
    // Actor and path go into a single arg() call, so a "%1" inside a file name is not taken for a
    // place to fill in.
    return QStringLiteral("the write of step %1 by %2 to %3").arg(w->step).arg(w->actor, w->path);
}

void Checker::_sameEverywhere(QStringList& out) const {
    // Comparing each device with the server is enough: two that both equal it also equal each
    // other. The list must not be empty.
    const Replica& ref = _replicas.last(); // the server
    for (const Replica& r : _replicas) {
        // The server is recognised by its address in the list, so r has to stay a reference; with
        // a copy it would be compared with itself.
        if (&r == &ref || _context.held.contains(r.name)) continue;
        // Folders are compared on their own and in both directions, so an empty folder missing on
        // one side is noticed too.
        for (const QString& f : r.snapshot.folders)
            if (!ref.snapshot.folders.contains(f))
                out << QStringLiteral("(a) folder %1 is in %2, not in %3").arg(f, r.name, ref.name);
        for (const QString& f : ref.snapshot.folders)
            if (!r.snapshot.folders.contains(f))
                out << QStringLiteral("(a) folder %1 is in %2, not in %3").arg(f, ref.name, r.name);
        for (auto it = r.snapshot.files.cbegin(); it != r.snapshot.files.cend(); ++it) {
            const auto theirs = ref.snapshot.files.constFind(it.key());
            if (theirs == ref.snapshot.files.cend())
                out << QStringLiteral("(a) file %1 is in %2, not in %3 (%4)")
                           .arg(it.key(), r.name, ref.name, _describe(it.value()));
            else if (*theirs != it.value())
                out << QStringLiteral("(a) file %1 differs: %2 has %3, %4 has %5")
                           .arg(it.key(), r.name, _describe(it.value()), ref.name,
                                _describe(*theirs));
        }
        // Only absence is left to look for here, as differing contents were reported by the loop
        // above.
        for (auto it = ref.snapshot.files.cbegin(); it != ref.snapshot.files.cend(); ++it)
            if (!r.snapshot.files.contains(it.key()))
                out << QStringLiteral("(a) file %1 is in %2, not in %3 (%4)")
                           .arg(it.key(), ref.name, r.name, _describe(it.value()));
    }
}

// A file cut short or mixed from two versions has a hash that no write produced. The second
// account's content is let through because _otherAccount() reports it.
void Checker::_wholeWrites(QStringList& out) const {
    for (const Replica& r : _replicas)
        for (auto it = r.snapshot.files.cbegin(); it != r.snapshot.files.cend(); ++it)
            if (!_history.written(it.value()) && !_othersContent(it.value()))
                out << QStringLiteral("(b) %1: %2 holds bytes no actor wrote whole (sha256 %3)")
                           .arg(r.name, it.key(), it.value());
}

void Checker::_nothingLost(QStringList& out) const {
    // Gathered by content and not by path: a write that survives under another name, such as a
    // conflict copy, is not lost. Trash and version history do not count here, unlike in
    // _keptSomewhere().
    QSet<QString> present;
    for (const Replica& r : _replicas)
        for (const QString& sha : r.snapshot.files)
            present.insert(sha);
    for (const History::Write* w : _history.required()) {
        if (present.contains(w->sha)) continue;
        QString line = QStringLiteral("(c) lost: %1 (file lineage %2) is nowhere in the end")
                           .arg(_describe(w->sha))
                           .arg(w->lineage);
        // A hint for the reader, not an excuse: the loss is reported either way. With a deletion
        // at step 4 and a write to the same lineage at step 9, the line also names step 4. Renames
        // are passed over.
        for (const History::Removal& r : _history.removals())
            if (!r.rename && r.lineages.contains(w->lineage) && r.step < w->step)
                line += QStringLiteral("; the file was deleted earlier, at step %1 by %2 (%3)")
                            .arg(r.step)
                            .arg(r.actor, r.path);
        out << line;
    }
}

void Checker::_deletionsStick(QStringList& out) const {
    for (const History::Deleted& d : _history.stickyDeletions()) {
        // Made where its device left the file out then or later: a left-out
        // or ignored item is never deleted on the server, so a deletion not
        // carried yet may never go up, and the file come back once it is
        // synchronised again.
        const Selections& sel = _context.selections;
        // Both paths are asked about, because the user may have removed a whole folder:
        // removal->path is then the folder and d.path a file in it, and either may have been left
        // out.
        if (sel.excludedSince(d.removal->actor, d.path, d.removal->step) ||
            sel.excludedSince(d.removal->actor, d.removal->path, d.removal->step))
            continue;
        for (const Replica& r : _replicas) {
            // Looks the content up in reverse, so a deleted file is found even if it came back
            // under another name. An empty result means this replica does not have it.
            const QString back = r.snapshot.files.key(d.sha);
            if (back.isEmpty()) continue;
            out << QStringLiteral("(e) deletion undone: %1 deleted %2%3 at step %4 (%5); it is "
                                  "back in %6 as %7")
                       .arg(d.removal->actor,
                            d.removal->folder ? QStringLiteral("folder ") + d.removal->path +
                                                    QStringLiteral(" with ")
                                              : QString(),
                            d.path)
                       .arg(d.removal->step)
                       .arg(_describe(d.sha), r.name, back);
            // One line for each deletion is enough; the first replica holding the file stands for
            // the rest.
            break;
        }
    }
}

void Checker::_keptSomewhere(QStringList& out) const {
    // Starts with what is kept outside the replicas, so a content counts as gone only if it is in
    // neither place.
    QSet<QString> present = _context.kept;
    for (const Replica& r : _replicas)
        for (const QString& sha : r.snapshot.files)
            present.insert(sha);
    for (const QString& sha : _history.mustBeKept())
        if (!present.contains(sha))
            out << QStringLiteral("(f) gone everywhere: %1 is on no replica, in no trash and in "
                                  "no version history, and no device's user threw it away")
                       .arg(_describe(sha));
}

void Checker::_successIsTrue(QStringList& out) const {
    for (const History::Run& run : _history.runs()) {
        // A run that reported a failure promised nothing.
        if (run.code != 0) continue;
        const QString who =
            QStringLiteral("step %1: %2's %3")
                .arg(run.step)
                .arg(run.device, run.output.isEmpty() ? QStringLiteral("sync") : run.output);
        // With no server all through the run, success cannot be true, and there is no need to
        // compare any files.
        if (run.serverDown) {
            out << QStringLiteral("(g) %1 said it succeeded though the server was down all "
                                  "through it")
                       .arg(who);
            continue;
        }
        // If others were at work during the run, the server may differ through no fault of this
        // one. Without a copy of its state there is nothing to compare with.
        if (!run.alone || !run.server) continue;
        QStringList missing;
        for (auto it = run.after.files.cbegin(); it != run.after.files.cend(); ++it) {
            // For a file that was not there before, value() gives an empty string, so new files
            // are skipped here as well as changed ones.
            if (run.before.files.value(it.key()) != it.value()) continue; // the run changed it
            if (_context.selections.excluded(run.device, it.key(), run.step)) continue;
            // A file the server lacks also yields an empty string and so counts as missing, just
            // like one with other content.
            if (run.server->files.value(it.key()) != it.value()) missing << it.key();
        }
        // Names at most five files but gives the full count: with seven missing, the line says 7,
        // lists five and ends in an ellipsis.
        if (!missing.isEmpty())
            out << QStringLiteral("(g) %1 said it succeeded (exit 0), but %2 file(s) of the "
                                  "folder are not so on the server: %3")
                       .arg(who)
                       .arg(missing.size())
                       .arg(missing.mid(0, 5).join(QStringLiteral(", ")) +
                            (missing.size() > 5 ? QStringLiteral(", …") : QString()));
    }
}

void Checker::_restoreKeepsNewer(QStringList& out) const {
    for (const History::LostAfterRestore& l : _history.lostAfterRestore()) {
        // A loss that _goneIntoLeftOut() accounts for is no fault of the restore.
        if (_goneIntoLeftOut(l)) continue;
        out << QStringLiteral("(h) the server went back at step %1 to its copy of step %2; %3 "
                              "held %4 then and lost it by step %5, though no user deleted it")
                   .arg(l.restore.step)
                   .arg(l.restore.snapshotStep)
                   .arg(l.device, _describe(l.write->sha))
                   .arg(l.goneAt);
    }
}

void Checker::_otherAccount(QStringList& out) const {
    for (const History::Visit& v : _history.visits()) {
        const QString who = QStringLiteral("step %1: the sync of %2 on %3 (exit %4)")
                                .arg(v.step)
                                .arg(v.account, v.device)
                                .arg(v.code);
        // Another account's sync must leave the device's folder exactly as it was. This loop finds
        // what was deleted or overwritten, the next one what was added.
        for (auto it = v.before.files.cbegin(); it != v.before.files.cend(); ++it) {
            const auto now = v.after.files.constFind(it.key());
            if (now == v.after.files.cend())
                out << QStringLiteral("(i) %1 deleted %2 (%3)")
                           .arg(who, it.key(), _describe(it.value()));
            else if (*now != it.value())
                out << QStringLiteral("(i) %1 overwrote %2 (%3)")
                           .arg(who, it.key(), _describe(it.value()));
        }
        for (auto it = v.after.files.cbegin(); it != v.after.files.cend(); ++it)
            if (!v.before.files.contains(it.key()))
                out << QStringLiteral("(i) %1 put %2 into the folder").arg(who, it.key());
        if (!v.ownFolder) {
            // The folder is on record for the device's account: a sync of
            // another account that does not fail took it over.
            if (v.code == 0)
                out << QStringLiteral("(i) %1 was not refused the folder of %2's account")
                           .arg(who, v.device);
            continue;
        }
        // Only what must never be there: its own files may rightly be
        // missing after an exit 0 (a download that fails holds the feed at
        // its event for a few runs without failing them).
        for (auto it = v.own.files.cbegin(); it != v.own.files.cend(); ++it)
            if (_history.written(it.value()))
                out << QStringLiteral("(i) %1 put %2 into its own folder as %3")
                           .arg(who, _describe(it.value()), it.key());
    }
    // What follows compares the final state with the second account's space, so it needs one.
    if (!_context.other) return;
    const Account& other = *_context.other;
    // A file whose content was changed is reported as gone as well, since only the exact hash
    // counts.
    for (auto it = other.own.cbegin(); it != other.own.cend(); ++it)
        if (other.server.files.value(it.key()) != it.value())
            out << QStringLiteral("(i) %1's file %2 is gone from its space")
                       .arg(other.name, it.key());
    // The two directions of a leak: first the history's content in the second account's space,
    // then that account's content on one of the replicas.
    for (auto it = other.server.files.cbegin(); it != other.server.files.cend(); ++it)
        if (_history.written(it.value()))
            out << QStringLiteral("(i) %1's space holds %2 as %3")
                       .arg(other.name, _describe(it.value()), it.key());
    for (const Replica& r : _replicas)
        for (auto it = r.snapshot.files.cbegin(); it != r.snapshot.files.cend(); ++it)
            if (_othersContent(it.value()))
                out << QStringLiteral("(i) %1 holds %2's file as %3")
                           .arg(r.name, other.name, it.key());
}

void Checker::_trashExplained(QStringList& out) const {
    // The folder tree as the feed built it, so a trashed file's place is known
    // as it was when it was trashed.
    QHash<qint64, QPair<QString, std::optional<qint64>>> folders;
    // Climbs from a folder to the top and puts each name in front: 6 "sub" with parent 5 "Fotos"
    // gives "Fotos/sub". It ends at an id not in the map, and the limit of 64 keeps a loop among
    // the parents from running for ever.
    auto pathOf = [&](std::optional<qint64> id) {
        QStringList parts;
        for (int depth = 0; id && folders.contains(*id) && depth < 64; ++depth) {
            parts.prepend(folders.value(*id).first);
            id = folders.value(*id).second;
        }
        return parts.join(u'/');
    };
    // The events must be taken in feed order, because each path is worked out from the tree as it
    // stands at that moment.
    for (const bj::value& v : _feed) {
        const bj::object& e = v.as_object();
        const QString type = json::toQString(e.at("event_type").as_string());
        const bj::object& md = e.at("metadata").as_object();
        // A missing key and a null one mean the same: no parent, so the item lies at the top.
        const auto optId = [&](const char* key) {
            const bj::value* x = md.if_contains(key);
            return x && !x->is_null() ? std::optional<qint64>(x->to_number<qint64>())
                                      : std::nullopt;
        };
        if (json::toQString(e.at("resource_type").as_string()) == QLatin1String("folder")) {
            // Other folder events replace the entry, so a rename or move changes the paths worked
            // out later. A deleted folder keeps its entry, so a file trashed after its folder
            // still gets its full path.
            if (type != QLatin1String("folder_deleted"))
                folders.insert(*optId("id"),
                               {json::toQString(md.at("name").as_string()), optId("parent_id")});
            continue;
        }
        if (type != QLatin1String("file_deleted")) continue;
        const QString dir = pathOf(optId("folder_id"));
        const QString name = json::toQString(md.at("name").as_string());
        const QString path = dir.isEmpty() ? name : dir + u'/' + name;
        const QString sha = json::toQString(md.at("hash_sha256").as_string());
        // The history is asked about content and path together; an empty answer means that nothing
        // a user did accounts for this deletion.
        if (_history.explainTrash(sha, path).isEmpty())
            out << QStringLiteral("(d) the server trashed %1 (%2, event %3) though no user "
                                  "deleted it")
                       .arg(path, _describe(sha))
                       .arg(e.at("id").to_number<qint64>());
    }
}

} // namespace velmora::fuzz
