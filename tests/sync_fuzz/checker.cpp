/*
 * Compares the final contents of several replicas with the recorded history and returns readable
 * lines for what does not fit. The checks run one after another over the same members and append
 * to a shared output list, so one fault may show up under several letters. Three of them start
 * from the snapshots or the history's lists and match by content hash; the trash check instead
 * replays the event feed to rebuild folder paths. Writes are put into words through one helper
 * that looks the hash up in the history.
 */
#include "checker.h"

namespace velmora::fuzz {

namespace bj = boost::json;

// The history is held by reference and must outlive the checker, while the feed is copied and the
// replicas are moved in. The list must not be empty, and its last entry must be the server,
// because the comparison uses that entry as its reference.
Checker::Checker(const History& history, QList<Replica> replicas, const bj::array& feed)
    : _history(history)
    , _replicas(std::move(replicas))
    , _feed(feed) {}

QStringList Checker::violations() const {
    QStringList out;
    _sameEverywhere(out);
    _wholeWrites(out);
    _nothingLost(out);
    _trashExplained(out);
    _deletionsStick(out);
    return out;
}

// An unknown hash still gives usable text, cut to its first 12 characters, so callers can pass
// hashes found in a snapshot without checking them first.
QString Checker::_describe(const QString& sha) const {
    const History::Write* w = _history.write(sha);
    if (!w) return QStringLiteral("bytes nobody wrote (%1)").arg(sha.left(12));
    return QStringLiteral("the write of step %1 by %2 to %3").arg(w->step).arg(w->actor, w->path);
}

// Comparing with one reference is enough: if two clients differ from each other, at least one of
// them also differs from the server.
void Checker::_sameEverywhere(QStringList& out) const {
    const Replica& ref = _replicas.last(); // the server
    for (const Replica& r : _replicas) {
        // Both references point into the same list, so equal addresses mean the reference itself.
        if (&r == &ref) continue;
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
        // This reverse pass looks for missing paths alone, since differing content at a shared
        // path was already reported by the loop above.
        for (auto it = ref.snapshot.files.cbegin(); it != ref.snapshot.files.cend(); ++it)
            if (!r.snapshot.files.contains(it.key()))
                out << QStringLiteral("(a) file %1 is in %2, not in %3 (%4)")
                           .arg(it.key(), ref.name, r.name, _describe(it.value()));
    }
}

void Checker::_wholeWrites(QStringList& out) const {
    for (const Replica& r : _replicas)
        for (auto it = r.snapshot.files.cbegin(); it != r.snapshot.files.cend(); ++it)
            if (!_history.written(it.value()))
                out << QStringLiteral("(b) %1: %2 holds bytes no actor wrote whole (sha256 %3)")
                           .arg(r.name, it.key(), it.value());
}

// Content counts as surviving at any path in any replica, so a renamed file or a conflict copy is
// enough to satisfy this check.
void Checker::_nothingLost(QStringList& out) const {
    QSet<QString> present;
    for (const Replica& r : _replicas)
        for (const QString& sha : r.snapshot.files)
            present.insert(sha);
    for (const History::Write* w : _history.required()) {
        if (present.contains(w->sha)) continue;
        QString line = QStringLiteral("(c) lost: %1 (file lineage %2) is nowhere in the end")
                           .arg(_describe(w->sha))
                           .arg(w->lineage);
        // An earlier deletion does not excuse the loss; it is added as a hint for the reader. With
        // a delete at step 3 and a write to the same lineage at step 5, the line for the lost
        // write also names step 3.
        for (const History::Removal& r : _history.removals())
            if (!r.rename && r.lineages.contains(w->lineage) && r.step < w->step)
                line += QStringLiteral("; the file was deleted earlier, at step %1 by %2 (%3)")
                            .arg(r.step)
                            .arg(r.actor, r.path);
        out << line;
    }
}

// The search goes by content, not by the deleted path, so a file that returns under another name
// is found too. An empty key means the replica does not hold the hash.
void Checker::_deletionsStick(QStringList& out) const {
    for (const History::Deleted& d : _history.stickyDeletions()) {
        for (const Replica& r : _replicas) {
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
            // One line per deletion is enough, so the first replica in list order that holds the
            // file is the one named.
            break;
        }
    }
}

void Checker::_trashExplained(QStringList& out) const {
    // The folder tree as the feed built it, so a trashed file's place is known
    // as it was when it was trashed.
    QHash<qint64, QPair<QString, std::optional<qint64>>> folders;
    // Climbs from a folder to the root by parent ids. With 7 stored as ("b", 3) and 3 as ("a",
    // none), id 7 gives "a/b". An unknown id ends the climb, and the depth limit of 64 stops it if
    // the parents form a loop.
    auto pathOf = [&](std::optional<qint64> id) {
        QStringList parts;
        for (int depth = 0; id && folders.contains(*id) && depth < 64; ++depth) {
            parts.prepend(folders.value(*id).first);
            id = folders.value(*id).second;
        }
        return parts.join(u'/');
    };
    // Feed order matters: a file event is resolved against the folders as the events before it
    // left them.
    for (const bj::value& v : _feed) {
        const bj::object& e = v.as_object();
        const QString type = json::toQString(e.at("event_type").as_string());
        const bj::object& md = e.at("metadata").as_object();
        // A missing key and an explicit null both become nullopt, which pathOf turns into an empty
        // path, the root.
        const auto optId = [&](const char* key) {
            const bj::value* x = md.if_contains(key);
            return x && !x->is_null() ? std::optional<qint64>(x->to_number<qint64>())
                                      : std::nullopt;
        };
        if (json::toQString(e.at("resource_type").as_string()) == QLatin1String("folder")) {
            // A later event for the same id overwrites name and parent, which is how renames and
            // moves take effect. Deleted folders stay in the map, so a file trashed after its
            // folder's own deletion event still gets its full path.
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
        // An empty answer means that no recorded removal accounts for this hash or this path.
        if (_history.explainTrash(sha, path).isEmpty())
            out << QStringLiteral("(d) the server trashed %1 (%2, event %3) though no user "
                                  "deleted it")
                       .arg(path, _describe(sha))
                       .arg(e.at("id").to_number<qint64>());
    }
}

} // namespace velmora::fuzz
