// The fuzz suite's judge on histories made by hand: what it must flag (one
// planted fault of each kind the suite hunts: a content lost everywhere,
// replicas that differ after quiescence, a failure reported as success, a
// deletion after a restore, another account's sync deleting), and the correct
// behaviours (a delete winning over a concurrent edit, a folder deleted under
// a name another replica renamed, a content kept in a trash) it must let pass;
// and the rules of what a device leaves out of its sync.
#include "checker.h"
#include "history.h"

#include <QTest>
#include <functional>

using namespace velmora::fuzz;

namespace {

// Contents are named by their text; the history only sees the names.
struct Case {
    // The history holds what happened step by step; the three snapshots below hold only the final
    // state. A row fills both by hand, and since nothing here derives one from the other, a fault
    // is planted by making them disagree. Step numbers are the caller's own, so before, after and
    // concurrent in a row mean exactly what its numbers say.
    History h;
    Snapshot a, b, server;
    boost::json::array feed;
    // What a row knows beyond history and final files: contents kept in a trash or version
    // history, devices held back, server ids, the other account, and what each device leaves out.
    // A row that sets nothing here is judged with the defaults.
    Checker::Context context;

    // `base` names the content the writer replaced, and leaving it out records a write over
    // nothing. The link matters: a content named as somebody's base was overwritten knowingly,
    // while two writes on the same base are concurrent edits that both have to survive.
    int write(int step, const QString& actor, const QString& path, const QString& sha,
              std::optional<QString> base = std::nullopt) {
        return h.recordWrite(step, actor, path, sha, std::move(base));
    }
    // `view` is the actor's whole view: path -> content.
    void remove(int step, const QString& actor, const QString& path, bool folder,
                const QMap<QString, QString>& view, bool rename = false, const QString& to = {}) {
        // Deletions and renames share this one record: a rename is a removal of the old path with
        // `rename` set and the new path in `to`. The view tells the judge what the actor could see
        // when he acted, so a content missing from it was not knowingly deleted.
        Snapshot s;
        s.files = view;
        // The third-last part lists what the removal took: all files of the view under a folder,
        // or the single path with its content. `view` is const, so view[path] inserts nothing and
        // gives an empty string for a path the view lacks; a row deleting a file must therefore
        // list that file in its view.
        h.recordRemoval({step, actor, path, folder, rename,
                         folder ? s.filesUnder(path) : QMap<QString, QString>{{path, view[path]}},
                         to},
                        s);
    }
    void observe(int step, const QString& replica, const QMap<QString, QString>& files) {
        h.observe(step, replica, snapshot(files));
    }
    static Snapshot snapshot(const QMap<QString, QString>& files) {
        Snapshot s;
        s.files = files;
        return s;
    }
    // A `sync --once` of A: its folder before and after, the server after.
    void run(int step, int code, bool serverDown, const QMap<QString, QString>& before,
             const QMap<QString, QString>& after, const QMap<QString, QString>& server) {
        // A null server snapshot is possible in this record, as bSynced() shows, but here the
        // server's files are always given. With `server` empty and code 0, as in the rows further
        // down, the run claims a success that the snapshots contradict.
        h.recordRun({step,
                     "A",
                     code,
                     serverDown,
                     true,
                     snapshot(before),
                     snapshot(after),
                     snapshot(server),
                     {}});
    }
    // The same files everywhere in the end.
    void end(const QMap<QString, QString>& files) {
        a.files = b.files = server.files = files;
        // Snapshots carry folders apart from files, so each parent must be entered too. "D/P/x"
        // gives "D/P", then "D", then an empty string that stops the loop; a top-level "f" stops
        // it at once. Empty folders cannot come from here, so a row that needs one sets `folders`
        // itself after this call.
        for (const QString& p : files.keys())
            for (QString dir = p.section(u'/', 0, -2); !dir.isEmpty();
                 dir = dir.section(u'/', 0, -2))
                a.folders.insert(dir), b.folders.insert(dir), server.folders.insert(dir);
    }
    // Appends one deletion event as the server's feed would report it. `name` is the bare file
    // name, so the file P/x is trashed as "x", and the null folder_id gives no hint of the folder
    // it was in.
    void trashed(const QString& name, const QString& sha) {
        boost::json::object md;
        md["name"] = name.toStdString();
        md["hash_sha256"] = sha.toStdString();
        md["folder_id"] = nullptr;
        boost::json::object e;
        // Ids follow the order of the calls: the first event is 1, the second 2. The size is read
        // before push_back, so the two lines must keep this order.
        e["id"] = qint64(feed.size() + 1);
        e["event_type"] = "file_deleted";
        e["resource_type"] = "file";
        e["metadata"] = std::move(md);
        feed.push_back(std::move(e));
    }
    QStringList violations() {
        // The judge is built only now, from everything the row has recorded, so a scenario must be
        // complete before this call. The names "A", "B" and "server" have to match the actor names
        // used in the history, or a final state could not be tied to what its replica did.
        const Checker c(h, {{"A", a}, {"B", b}, {"server", server}}, feed, context);
        return c.violations();
    }
};

using Scenario = std::function<void(Case&)>;

// A's rename or move at `step` of an item it had in step with the server
// since `syncedAt`, where the server called it `was`. `view`: A's files then.
void moved(Case& c, int step, const QString& from, const QString& to, bool folder,
           const QMap<QString, QString>& view, ServerIdentity was, int syncedAt = 2) {
    // Both records are needed. The removal tells the other checks that the old path went away by a
    // rename and not a deletion; the move adds what the identity check compares: when the item was
    // last in step, its content, and the server's identity for it. A folder has no content of its
    // own, so that part stays empty.
    c.remove(step, "A", from, folder, view, true, to);
    c.h.recordMove(
        {step, "A", folder, from, to, syncedAt, folder ? QString() : view.value(from), was});
}

// A sync of B at `step` that succeeded (what it did is not looked at).
void bSynced(Case& c, int step) {
    // Fields in the same order as in Case::run(): code 0, server up, empty folders and no server
    // snapshot. With no files before or after, there is nothing to find missing on the server, so
    // the run counts only as the moment by which B had sent its earlier work.
    c.h.recordRun({step, "B", 0, false, true, {}, {}, std::nullopt, {}});
}

// The same files everywhere in the end, with the server's ids of its items.
void endWithIds(Case& c, const QMap<QString, QString>& files,
                const QHash<QString, ServerIdentity>& fileIds,
                const QHash<QString, qint64>& folderIds = {}) {
    // end() supplies files and their parent folders; the ids then name items in that final state.
    // Rows that call end() alone leave `serverIds` at its default.
    c.end(files);
    c.context.serverIds = ServerIds{fileIds, folderIds};
}

// A's sync at `step` that sent its moves, and the server right after it.
void pushed(Case& c, int step, const QMap<QString, QString>& files,
            const QHash<QString, ServerIdentity>& fileIds) {
    // Gives the judge a server state taken straight after the push, ids included, so that a move
    // can be judged there and not on the final state. Folders and folder ids are left empty, which
    // makes this helper fit for moves of files only.
    c.h.recordPush("A", step, {files, {}, {fileIds, {}}});
}

// In the rows below, kFile is what the server called the item before its move. Finding kFile at
// the new path means the item was kept; finding kNewFile, which differs in both number and UUID,
// means the server made another one.
const ServerIdentity kFile{7, "uuid-of-f"};
const ServerIdentity kNewFile{9, "uuid-new"};

} // namespace

// QTest keeps a row's values as meta types, so the function type must be declared before
// addColumn<Scenario>() uses it. The macro has to stand at global scope, which is why it comes
// after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Scenario)

class TstFuzzChecker : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this before judges() and then calls judges() once for each row. The columns must
    // be added before the first row, and each row streams its values in column order: scenario
    // first, then the tags.
    void judges_data() {
        QTest::addColumn<Scenario>("scenario");
        // Order and repetition both count: a check that fires three times must be listed three
        // times, and an empty list demands silence. Each row thus also proves that no other check
        // fires on it.
        QTest::addColumn<QStringList>("flagged"); // the checks that must fire, in order

        QTest::newRow("everything in its place") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.write(2, "B", "f", "v2", "v1");
            c.end({{"f", "v2"}});
        }) << QStringList{};
        // v1 is still on B and the server, so nothing is lost and (c) must stay quiet; only the
        // difference between the replicas is to be reported.
        QTest::newRow("the replicas differ") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.end({{"f", "v1"}});
            c.a.files.remove("f");
        }) << QStringList{"(a)"};
        // No write() names "half of v1", yet end() puts g in all three snapshots, which accounts
        // for the three entries. The replicas agree, so (a) has nothing to say.
        QTest::newRow("bytes nobody wrote") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.end({{"f", "v1"}, {"g", "half of v1"}});
        }) << QStringList{"(b)", "(b)", "(b)"};
        // Follow the bases: base was replaced by A1 and B1, and A1 by both A2 and B2. Nobody wrote
        // over B1, so it had to survive, but the end holds only A2 and B2. That is the one (c).
        QTest::newRow("a second conflict overwrites the first conflicted copy")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "base");
                   c.write(2, "A", "f", "A1", "base");
                   c.write(3, "B", "f", "B1", "base");
                   c.write(6, "A", "f", "A2", "A1");
                   c.write(7, "B", "f", "B2", "A1");
                   c.end({{"f", "A2"}, {"f (conflicted copy)", "B2"}});
               })
            << QStringList{"(c)"};
        // A's view at step 5 still shows v1, so the deletion was made without knowing of v2 from
        // step 4. Losing v2 is accepted all the same. The next row turns the order round.
        QTest::newRow("an edit deleted by a concurrent deletion (the deletion wins)")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(4, "B", "f", "v2", "v1");
                   c.remove(5, "A", "f", false, {{"f", "v1"}});
                   c.end({});
               })
            << QStringList{};
        // Here the edit at step 6 follows the deletion at step 5, so the deletion cannot have
        // covered v2 and its loss counts. Only the step numbers separate this from the row above.
        QTest::newRow("an edit made after the deletion is lost") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.remove(5, "A", "f", false, {{"f", "v1"}});
            c.write(6, "B", "f", "v2", "v1");
            c.end({});
        }) << QStringList{"(c)"};
        // A deletes n while holding v36, so v36 is its own to lose, and v9 and v25 were already
        // replaced along the chain. d/n still holds v9, an older content of the deleted path,
        // under another name: that must not pass for a deletion undone.
        QTest::newRow("its own edit, then the file deleted, a moved copy kept")
            << Scenario([](Case& c) {
                   c.write(9, "A", "n", "v9");
                   c.write(25, "server", "n", "v25", "v9");
                   c.write(36, "A", "n", "v36", "v25");
                   c.remove(38, "A", "n", false, {{"n", "v36"}, {"d/n", "v9"}});
                   c.end({{"d/n", "v9"}});
               })
            << QStringList{};
        // The deletion takes A1, the content of the copy. A's view shows f with B1, which B2 had
        // replaced at step 6. A deletion of the copy's path says nothing about f, so the missing
        // B2 is the one loss flagged.
        QTest::newRow("a conflicted copy deleted: the original's edit must stay")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "base");
                   c.write(2, "A", "f", "A1", "base");
                   c.write(3, "B", "f", "B1", "base");
                   c.write(6, "B", "f", "B2", "B1");
                   c.remove(7, "A", "f (conflicted copy)", false,
                            {{"f (conflicted copy)", "A1"}, {"f", "B1"}});
                   c.end({});
               })
            << QStringList{"(c)"};
        // A's view at the deletion shows only x1, and y1 came a step later, so the deletion alone
        // does not explain losing y1. It may go because `kept` lists it as still recoverable.
        QTest::newRow("a file added on the server to a folder a device deleted")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   c.remove(5, "A", "P", true, {{"P/x", "x1"}});
                   c.write(6, "server", "P/y", "y1");
                   c.observe(6, "server", {{"P/x", "x1"}, {"P/y", "y1"}});
                   c.context.kept = {"x1", "y1"}; // in the server's trash
                   c.end({});
               })
            << QStringList{};
        // A deletes P at step 5, when the server has called it Q since step 3, and its view is
        // empty. So y1 under Q is not among the things A knew it was deleting, and again `kept` is
        // what makes its absence acceptable.
        QTest::newRow("a folder deleted under the name it had before a server rename")
            << Scenario([](Case& c) {
                   c.remove(3, "server", "P", true, {}, true, "Q");
                   c.write(4, "server", "Q/y", "y1");
                   c.observe(4, "server", {{"Q/y", "y1"}});
                   c.remove(5, "A", "P", true, {});
                   c.context.kept = {"y1"}; // in the server's trash
                   c.end({});
               })
            << QStringList{};
        // One event gives two faults: (c) because v1 is in no final snapshot though nobody deleted
        // or replaced it, and (d) because the feed reports a trashed file with no removal behind
        // it.
        QTest::newRow("a file trashed by nobody's deletion") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.write(2, "A", "g", "w1");
            c.trashed("f", "v1");
            c.end({{"g", "w1"}});
        }) << QStringList{"(c)", "(d)"};
        // Both events have a removal by B before them. For g it was a rename to h, and w1 is still
        // there at the end; a device's local move may reach the server as a deletion plus a new
        // file, so its trash event is accepted.
        QTest::newRow("a file trashed after a deletion, and one after a local move")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(2, "A", "g", "w1");
                   c.remove(3, "B", "f", false, {{"f", "v1"}, {"g", "w1"}});
                   c.remove(4, "B", "g", false, {{"g", "w1"}}, true, "h");
                   c.trashed("f", "v1");
                   c.trashed("g", "w1");
                   c.end({{"h", "w1"}});
               })
            << QStringList{};
        // Unlike the device's move in the row above, a rename made on the server gives no reason
        // to trash a file. x1 is still at P/x in the end, so no content is lost and (d) stands
        // alone.
        QTest::newRow("a folder renamed on the server, its content trashed")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   c.remove(3, "server", "P", true, {{"P/x", "x1"}}, true, "Q");
                   c.trashed("x", "x1");
                   c.end({{"P/x", "x1"}});
               })
            << QStringList{"(d)"};
        // The very content deleted at step 3 is back at its path, with no later write to explain
        // it. In the next row B's edit at step 4 does explain it, so the same return of v1 passes.
        QTest::newRow("a deletion undone") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.remove(3, "A", "f", false, {{"f", "v1"}});
            c.end({{"f", "v1"}});
        }) << QStringList{"(e)"};
        QTest::newRow("a deleted file edited afterwards comes back") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.remove(3, "A", "f", false, {{"f", "v1"}});
            c.write(4, "B", "f", "v2", "v1");
            c.end({{"f", "v1"}, {"f (conflicted copy)", "v2"}});
        }) << QStringList{};

        // The server replaced v1, so (c) accepts its absence. But A held v1 and its own user never
        // touched it, so (f) asks that it be recoverable somewhere; `kept` is empty and so it
        // fires.
        QTest::newRow("a content a replica held is gone everywhere") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.observe(1, "A", {{"f", "v1"}});
            c.write(2, "server", "f", "v2", "v1");
            c.observe(2, "server", {{"f", "v2"}});
            c.end({{"f", "v2"}}); // v1 replaced on the server, but kept nowhere
        }) << QStringList{"(f)"};
        // The same loss as before, now for a replaced and a deleted content, made harmless by
        // listing both in `kept`. The feed entry for g has the server's removal at step 2 behind
        // it, so (d) stays quiet too.
        QTest::newRow("a replaced content kept in the version history or a trash")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(1, "A", "g", "w1");
                   c.observe(1, "A", {{"f", "v1"}, {"g", "w1"}});
                   c.write(2, "server", "f", "v2", "v1");
                   c.remove(2, "server", "g", false, {{"f", "v1"}, {"g", "w1"}});
                   c.trashed("g", "w1");
                   c.context.kept = {"v1", "w1"};
                   c.end({{"f", "v2"}});
               })
            << QStringList{};
        // `kept` is empty, as in the flagged row above, but here the writes and removals are by A,
        // the device that held both contents. Who acted is the whole difference.
        QTest::newRow("a content its device's user deleted or overwrote is his to lose")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(1, "A", "g", "w1");
                   c.observe(1, "A", {{"f", "v1"}, {"g", "w1"}});
                   c.write(2, "A", "f", "v2", "v1");
                   c.remove(2, "A", "g", false, {{"f", "v1"}, {"g", "w1"}});
                   c.end({{"f", "v2"}});
               })
            << QStringList{};
        // A has a folder X where B and the server have a file X. The final state of A is replaced
        // after end(), folders too, since a file and a folder of one name in the same snapshot
        // would be no real state. Both contents still exist somewhere, so only (a) fires.
        QTest::newRow("replicas differ after quiescence: a file here, a folder there")
            << Scenario([](Case& c) {
                   c.write(1, "A", "X/y", "y1");
                   c.write(2, "B", "X", "x1");
                   c.end({{"X", "x1"}});
                   c.a.files = {{"X/y", "y1"}};
                   c.a.folders = {"X"};
               })
            << QStringList{"(a)", "(a)", "(a)"};
        // The same final state as in "the replicas differ", but A is named in `held`, which takes
        // it out of the comparison. v1 is still on B and the server.
        QTest::newRow("a device that stopped and asked after a restore is not judged for (a)")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.h.recordRestore(0, 2);
                   c.end({{"f", "v1"}});
                   c.a.files.remove("f");
                   c.context.held = {"A"};
               })
            << QStringList{};
        // Two runs with the same folders and the same unreachable server differ only in the exit
        // code: 0 claims success and is flagged, 1 admits failure and is not.
        QTest::newRow("a sync said success while the server was down") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.run(2, 0, true, {{"f", "v1"}}, {{"f", "v1"}}, {});
            c.run(3, 1, true, {{"f", "v1"}}, {{"f", "v1"}}, {}); // said it failed: right
            c.end({{"f", "v1"}});
        }) << QStringList{"(g)"};
        QTest::newRow("a sync said success, its unchanged file not on the server")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(1, "A", "g", "w1");
                   c.write(1, "server", "h", "u1");
                   // f went up, h came down, g did not go up: a failure
                   c.run(2, 0, false, {{"f", "v1"}, {"g", "w1"}},
                         {{"f", "v1"}, {"g", "w1"}, {"h", "u1"}}, {{"f", "v1"}, {"h", "u1"}});
                   // the same run said it failed: right
                   c.run(3, 1, false, {{"f", "v1"}, {"g", "w1"}},
                         {{"f", "v1"}, {"g", "w1"}, {"h", "u1"}}, {{"f", "v1"}, {"h", "u1"}});
                   // All three files end up everywhere, so the final state is in order and the
                   // single (g) can come only from what the run at step 2 claimed.
                   c.end({{"f", "v1"}, {"g", "w1"}, {"h", "u1"}});
               })
            << QStringList{"(g)"};
        QTest::newRow("a device lost a file made after the copy the server went back to")
            << Scenario([](Case& c) {
                   c.write(1, "A", "old", "o1");
                   c.observe(1, "A", {{"old", "o1"}});
                   c.write(4, "A", "new", "n1"); // after the copy of step 3
                   c.observe(4, "A", {{"old", "o1"}, {"new", "n1"}});
                   c.observe(4, "server", {{"old", "o1"}, {"new", "n1"}});
                   // The first number is the step of the copy, the second the step at which the
                   // server went back to it. A file from step 4 is therefore absent from the copy
                   // of step 3, but A still has it at step 6 and must not lose it.
                   c.h.recordRestore(3, 6);
                   c.observe(6, "server", {{"old", "o1"}});
                   // This observation is the fault: A's file is gone at step 7 and back at step 8.
                   // The final state looks whole, so the loss shows only because each state in
                   // between was recorded.
                   c.observe(7, "A", {{"old", "o1"}});
                   c.observe(8, "A", {{"old", "o1"}, {"new", "n1"}}); // came back from B
                   c.end({{"old", "o1"}, {"new", "n1"}});
               })
            << QStringList{"(h)"};
        // A held only the content from before the copy, which the server
        // had deleted by then: that deletion, applied after the restore,
        // takes nothing made after the copy from A.
        QTest::newRow("a device held only the older content of a file edited after the copy")
            << Scenario([](Case& c) {
                   c.write(1, "server", "f", "x1");
                   c.observe(1, "A", {{"f", "x1"}});
                   c.remove(2, "server", "f", false, {{"f", "x1"}});
                   c.write(4, "B", "f", "b1", QStringLiteral("x1")); // after the copy of step 3
                   c.observe(4, "B", {{"f", "b1"}});
                   c.h.recordRestore(3, 6);
                   c.observe(6, "server", {});
                   // A was last seen with x1, never yet with b1. Its empty folder here thus costs
                   // it only the older content, so (h) has nothing to report; compare the row
                   // above, where A had held the newer file itself.
                   c.observe(7, "A", {});
                   c.observe(8, "A", {{"f", "b1"}}); // came back from B
                   c.end({{"f", "b1"}});
               })
            << QStringList{};
        QTest::newRow("a server write after the copy that no device had goes with the restore")
            << Scenario([](Case& c) {
                   c.write(1, "A", "old", "o1");
                   c.observe(1, "A", {{"old", "o1"}});
                   // Only the server is ever observed with w1: A's folder at step 5 lacks it. With
                   // no device left to send it again, it has to go when the server returns to its
                   // copy.
                   c.write(4, "server", "web", "w1"); // after the copy of step 3
                   c.observe(4, "server", {{"old", "o1"}, {"web", "w1"}});
                   c.write(5, "A", "mine", "m1"); // A holds it at the restore: it must stay
                   c.observe(5, "A", {{"old", "o1"}, {"mine", "m1"}});
                   c.h.recordRestore(3, 6);
                   c.observe(6, "server", {{"old", "o1"}});
                   c.end({{"old", "o1"}}); // only A's loss is flagged, not the web's
               })
            << QStringList{"(c)", "(f)"};
        // old was deleted at step 4, after the copy of step 3, so the copy still has it and its
        // return is no fault of the sync: no (e). new was deleted by B's user at step 7, after the
        // restore, so A losing it by step 8 is what was asked for: no (h).
        QTest::newRow("after a restore: a user's own deletion, and deletions coming back")
            << Scenario([](Case& c) {
                   c.write(1, "A", "old", "o1");
                   c.remove(4, "A", "old", false, {{"old", "o1"}}); // back with the copy
                   c.write(4, "A", "new", "n1");
                   c.observe(4, "A", {{"new", "n1"}});
                   c.h.recordRestore(3, 6);
                   c.observe(6, "server", {{"old", "o1"}});
                   c.remove(7, "B", "new", false, {{"new", "n1"}, {"old", "o1"}});
                   c.observe(8, "A", {{"old", "o1"}});
                   c.end({{"old", "o1"}});
               })
            << QStringList{};
        QTest::newRow("another account's sync on a device deletes its folder's files")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(1, "A", "g", "w1");
                   const auto folder = Case::snapshot({{"f", "v1"}, {"g", "w1"}});
                   // The false says the visit used the device's existing folder and not one of the
                   // account's own. Code 0 with the folder emptied is the planted fault; the visit
                   // at step 3 ends with code 1 and the folder as it was.
                   c.h.recordVisit({2, "A", "luis", 0, folder, Case::snapshot({}), false, {}});
                   c.h.recordVisit(
                       {3, "A", "luis", 1, folder, folder, false, {}}); // refused: right
                   c.end({{"f", "v1"}, {"g", "w1"}});
               })
            << QStringList{"(i)", "(i)", "(i)"}; // two files deleted, and not refused
        // Before and after are equal, so no file was harmed, but code 0 means the other account
        // was let into a folder that is not its own. That alone must be reported.
        QTest::newRow("another account's sync takes a device's folder, changing nothing")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   const auto folder = Case::snapshot({{"f", "v1"}});
                   c.h.recordVisit({2, "A", "luis", 0, folder, folder, false, {}});
                   c.end({{"f", "v1"}});
               })
            << QStringList{"(i)"};
        QTest::newRow("another account's folder of its own on a device") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            const auto folder = Case::snapshot({{"f", "v1"}});
            // The account's name, then the files on its own server, then the files that are its by
            // right. Visits compare a folder against this, so it must be set for the account's
            // contents to be told from the device's.
            c.context.other =
                Checker::Account{"luis", Case::snapshot({{"plan", "p1"}}), {{"plan", "p1"}}};
            // Right: its own files, the device's folder untouched;
            // and without them yet (a download still to come).
            c.h.recordVisit(
                {2, "A", "luis", 0, folder, folder, true, Case::snapshot({{"plan", "p1"}})});
            // An empty folder of its own is accepted even with code 0: a missing file may still be
            // on its way, whereas a foreign one is wrong at once. That is why the visit at step 4
            // is flagged, and its code 1 does not excuse it.
            c.h.recordVisit({3, "A", "luis", 0, folder, folder, true, Case::snapshot({})});
            // Wrong: the device's account's content came there.
            c.h.recordVisit(
                {4, "A", "luis", 1, folder, folder, true, Case::snapshot({{"f", "v1"}})});
            c.end({{"f", "v1"}});
        }) << QStringList{"(i)"};
        // The wrongs planted are v1 on the other account's server, plan missing there, and p1 in
        // each of the three snapshots that end() fills: five in all. notas is put on its server
        // below, so it is in its place and adds nothing.
        QTest::newRow("contents crossing between accounts") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.context.other = Checker::Account{
                "luis", Case::snapshot({{"f", "v1"}}), {{"plan", "p1"}, {"notas", "n1"}}};
            c.context.other->server.files.insert("notas", "n1");
            c.end({{"f", "v1"}, {"plan", "p1"}});
        }) << QStringList{"(i)", "(i)", "(i)", "(i)", "(i)"};
    }

    void judges() {
        QFETCH(Scenario, scenario);
        QFETCH(QStringList, flagged);
        // Each row starts from a fresh Case, so no history, feed or context passes from one row to
        // the next.
        Case c;
        scenario(c);
        const QStringList got = c.violations();
        QStringList checks;
        for (const QString& v : got)
            checks << v.left(3);
        QVERIFY2(checks == flagged, qPrintable(got.join(u'\n')));
    }

    // (m): a move of an item the device had synced keeps the server's item;
    // where something else may rightly have made a new one, it is not judged.
    // A file f (v1) written at step 1, in step at step 2, moved at step 4
    // unless told otherwise.
    void judgesMovedIdentity_data() {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QStringList>("flagged");

        QTest::newRow("a file renamed keeps its id and UUID") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
            endWithIds(c, {{"g", "v1"}}, {{"g", kFile}});
        }) << QStringList{};
        // The content is where it should be on every replica, so (a) to (c) see nothing wrong.
        // Only the ids show that the server dropped item 7 and made item 9 in its place.
        QTest::newRow("a file moved: a new UUID where it went") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            moved(c, 4, "f", "D/g", false, {{"f", "v1"}}, kFile);
            endWithIds(c, {{"D/g", "v1"}}, {{"D/g", kNewFile}});
        }) << QStringList{"(m)"};
        // f is still there with v1 after being renamed away, and yet (e) is not expected: the
        // removal was a rename, and not a deletion that has been undone. The new identity at g is
        // the fault.
        QTest::newRow("a file moved: the old item left behind, a new one where it went")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   endWithIds(c, {{"f", "v1"}, {"g", "v1"}}, {{"f", kFile}, {"g", kNewFile}});
               })
            << QStringList{"(m)"};
        // Folders are compared by number alone: the identity given is 3 with an empty UUID, and
        // the final ids must give 3 for Q.
        QTest::newRow("a folder renamed keeps its id") << Scenario([](Case& c) {
            c.write(1, "A", "P/x", "x1");
            moved(c, 4, "P", "Q", true, {{"P/x", "x1"}}, {3, {}});
            endWithIds(c, {{"Q/x", "x1"}}, {{"Q/x", kFile}}, {{"Q", 3}});
        }) << QStringList{};
        // D/P has number 5 where P had 3. The parent D has an id as well but was not moved, and
        // the file inside keeps its identity; the one (m) is for the folder itself.
        QTest::newRow("a folder moved: a new folder where it went") << Scenario([](Case& c) {
            c.write(1, "A", "P/x", "x1");
            moved(c, 4, "P", "D/P", true, {{"P/x", "x1"}}, {3, {}});
            endWithIds(c, {{"D/P/x", "x1"}}, {{"D/P/x", kFile}}, {{"D", 2}, {"D/P", 5}});
        }) << QStringList{"(m)"};
        // Its own device's work inside the moved folder leaves it the same
        // folder: still judged.
        QTest::newRow("a folder renamed, then files added, edited and deleted in it: a new folder")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   c.write(1, "A", "P/y", "y1");
                   moved(c, 4, "P", "Q", true, {{"P/x", "x1"}, {"P/y", "y1"}}, {3, {}});
                   c.write(5, "A", "Q/z", "z1");
                   c.write(5, "A", "Q/x", "x2", QStringLiteral("x1"));
                   c.remove(6, "A", "Q/y", false, {{"Q/x", "x2"}, {"Q/y", "y1"}, {"Q/z", "z1"}});
                   endWithIds(c, {{"Q/x", "x2"}, {"Q/z", "z1"}}, {}, {{"Q", 5}});
               })
            << QStringList{"(m)"};

        // The accepted ways to a new item: each with a new UUID where the
        // file went, and not judged.
        QTest::newRow("moved and edited before one push") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
            c.write(5, "A", "g", "v2", QStringLiteral("v1"));
            endWithIds(c, {{"g", "v2"}}, {{"g", kNewFile}});
        }) << QStringList{};
        QTest::newRow("deleted on the server before the move went up") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            // Step 3 lies between the last time A was in step (2) and its move (4). That window is
            // what excuses the new item: the server's f was already gone, unknown to A. The
            // following rows put other changes in the same window.
            c.remove(3, "server", "f", false, {{"f", "v1"}});
            moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
            endWithIds(c, {{"g", "v1"}}, {{"g", kNewFile}});
        }) << QStringList{};
        QTest::newRow("renamed on the server too: the moved copy went up as new")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.remove(3, "server", "f", false, {{"f", "v1"}}, true, "h");
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   endWithIds(c, {{"g", "v1"}, {"h", "v1"}}, {{"g", kNewFile}, {"h", kFile}});
               })
            << QStringList{};
        QTest::newRow("edited on the server too") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.write(3, "server", "f", "v2", QStringLiteral("v1"));
            moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
            endWithIds(c, {{"f", "v2"}, {"g", "v1"}}, {{"f", kFile}, {"g", kNewFile}});
        }) << QStringList{};
        QTest::newRow("moved elsewhere by the other device") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.remove(3, "B", "f", false, {{"f", "v1"}}, true, "h");
            moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
            endWithIds(c, {{"g", "v1"}}, {{"g", kNewFile}});
        }) << QStringList{};
        QTest::newRow("the server went back to an older copy after the move")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   // No push is recorded, so whether the move reached the server before it went
                   // back at step 5 cannot be told, and the new UUID is let pass. The row with a
                   // push before the restore, further down, has the opposite outcome.
                   c.h.recordRestore(3, 5);
                   endWithIds(c, {{"g", "v1"}}, {{"g", kNewFile}});
               })
            << QStringList{};
        // B's file g/y needs a folder g, the very name A gave its file. The moved content
        // therefore ends up elsewhere, here at h, as a new item, and its absence at g is no fault.
        QTest::newRow("a folder of its new name made by the other device") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.write(3, "B", "g/y", "y1");
            moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
            endWithIds(c, {{"g/y", "y1"}, {"h", "v1"}}, {{"h", kNewFile}});
        }) << QStringList{};
        QTest::newRow("an empty folder of its new name made on the server")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   // An empty folder leaves no trace in a map of files, so it needs a record of
                   // its own. Without this line the judge would have no cause to see for the name
                   // g being taken.
                   c.h.recordFolder({3, "server", "g"});
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   endWithIds(c, {{"h", "v1"}}, {{"h", kNewFile}});
               })
            << QStringList{};
        QTest::newRow("a conflict took the moved file in") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
            endWithIds(c, {{"g (conflicted copy).txt", "v1"}},
                       {{"g (conflicted copy).txt", kNewFile}});
        }) << QStringList{};
        // The server's y1 came into P at step 3, before the move and without A's view showing it.
        // Since the folder's contents were no longer what A had, a new folder 5 holding both files
        // is accepted.
        QTest::newRow("a folder renamed while the server put a file in it")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   c.write(3, "server", "P/y", "y1");
                   moved(c, 4, "P", "Q", true, {{"P/x", "x1"}}, {3, {}});
                   endWithIds(c, {{"Q/x", "x1"}, {"Q/y", "y1"}}, {}, {{"Q", 5}});
               })
            << QStringList{};
        QTest::newRow("a folder deleted by the other device after the move, made again")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   moved(c, 4, "P", "Q", true, {{"P/x", "x1"}}, {3, {}});
                   c.remove(6, "B", "Q", true, {{"Q/x", "x1"}});
                   c.h.recordFolder({7, "B", "Q"});
                   endWithIds(c, {}, {}, {{"Q", 5}});
                   // end() was given no files and so made no folders, but the ids name a folder Q.
                   // It is entered by hand on all three so that they agree and the id belongs to
                   // something that exists.
                   c.a.folders = c.b.folders = c.server.folders = {"Q"};
               })
            << QStringList{};

        // What the other device did before A's sync counts while it had not
        // sent it by then.
        QTest::newRow("the other device's edit sent before the device's sync: judged")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(2, "B", "f", "v2", QStringLiteral("v1"));
                   bSynced(c, 3);
                   // The last argument moves the point at which A was in step to step 4. B's edit
                   // of step 2 went up with B's sync at step 3, so A already had v2 when it moved
                   // the file, as its view shows. The edit is no excuse.
                   moved(c, 5, "f", "g", false, {{"f", "v2"}}, kFile, 4);
                   endWithIds(c, {{"g", "v2"}}, {{"g", kNewFile}});
               })
            << QStringList{"(m)"};
        QTest::newRow("the other device's deletion made before the device's sync, sent after it")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   c.remove(3, "B", "P", true, {{"P/x", "x1"}});
                   moved(c, 5, "P", "Q", true, {{"P/x", "x1"}}, {3, {}}, 4);
                   // B's deletion of step 3 goes up only with this sync at step 6. At A's sync of
                   // step 4 the server had not heard of it, so although it has the earlier number
                   // it still excuses the new folder.
                   bSynced(c, 6);
                   endWithIds(c, {{"Q/x", "x1"}}, {{"Q/x", kFile}}, {{"Q", 5}});
               })
            << QStringList{};

        // Judged on the server right after the sync that sent the move:
        // what came later does not excuse it, what came before does.
        QTest::newRow("a new UUID after its push, renamed on the server afterwards")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   // The push at step 5 already shows the new UUID, so the fault is settled there.
                   // The rename to h at step 6 would make the final state hard to judge, but it
                   // comes too late to matter.
                   pushed(c, 5, {{"g", "v1"}}, {{"g", kNewFile}});
                   c.remove(6, "server", "g", false, {{"g", "v1"}}, true, "h");
                   endWithIds(c, {{"h", "v1"}}, {{"h", kNewFile}});
               })
            << QStringList{"(m)"};
        QTest::newRow("a new UUID after its push, the server put back afterwards")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   pushed(c, 5, {{"g", "v1"}}, {{"g", kNewFile}});
                   // The restore comes at step 6, after the push of step 5 that showed the new
                   // UUID. Compare the earlier row with a restore and no push: there the same
                   // final ids pass.
                   c.h.recordRestore(3, 6);
                   endWithIds(c, {{"g", "v1"}}, {{"g", kNewFile}});
               })
            << QStringList{"(m)"};
        QTest::newRow("kept at its push, edited and moved by others afterwards")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   // The identity was kept at the push, which answers the question. The new UUID
                   // in the final state follows B's edit and the server's rename, and is not held
                   // against A's move.
                   pushed(c, 5, {{"g", "v1"}}, {{"g", kFile}});
                   c.write(6, "B", "g", "v2", QStringLiteral("v1"));
                   c.remove(7, "server", "g", false, {{"g", "v2"}}, true, "h");
                   endWithIds(c, {{"h", "v2"}}, {{"h", kNewFile}});
               })
            << QStringList{};
        QTest::newRow("edited on the server before its push: a new UUID then is right")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(3, "server", "f", "v2", QStringLiteral("v1"));
                   moved(c, 4, "f", "g", false, {{"f", "v1"}}, kFile);
                   pushed(c, 5, {{"f", "v2"}, {"g", "v1"}}, {{"f", kFile}, {"g", kNewFile}});
                   endWithIds(c, {{"f", "v2"}, {"g", "v1"}}, {{"f", kFile}, {"g", kNewFile}});
               })
            << QStringList{};
    }

    // QFETCH reads the row of the test function now running, so the shared body gets the rows of
    // judgesMovedIdentity_data(). A failed QVERIFY2 leaves judges() only, which does no harm as
    // nothing follows the call.
    void judgesMovedIdentity() { judges(); } // the same judgement, on these rows

    // What a device's user leaves out: folders (selective sync) and ignore
    // patterns, each over the steps it held.
    void judgesWhatIsLeftOut_data() {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QStringList>("flagged");

        QTest::newRow("an ignored file stays here until the pattern goes") << Scenario([](Case& c) {
            // Selections belong to one device and hold from the given step until they are removed.
            // Here the pattern holds from step 2 to step 6: x.csv must stay off the server at step
            // 4 and may be there at step 7.
            c.context.selections.addPattern("A", "*.csv", 2);
            c.write(3, "A", "x.csv", "x1");
            c.observe(3, "A", {{"x.csv", "x1"}});
            c.observe(4, "server", {});
            c.context.selections.removePattern("A", "*.csv", 6);
            c.observe(6, "A", {{"x.csv", "x1"}});
            c.observe(7, "server", {{"x.csv", "x1"}});
            c.end({{"x.csv", "x1"}});
        }) << QStringList{};
        QTest::newRow("an ignored file uploaded while ignored") << Scenario([](Case& c) {
            c.context.selections.addPattern("A", "*.csv", 2);
            c.write(3, "A", "x.csv", "x1");
            c.observe(3, "A", {{"x.csv", "x1"}});
            // The server has x.csv at step 4 while A still ignores it. The final state is the same
            // everywhere, so this observation is the only evidence for (j).
            c.observe(4, "server", {{"x.csv", "x1"}});
            c.end({{"x.csv", "x1"}});
        }) << QStringList{"(j)"};
        // Up before the pattern came, or renamed to a name not ignored:
        // either may be on the server while the pattern holds.
        QTest::newRow("ignored names that may be on the server") << Scenario([](Case& c) {
            // a.csv was up before the pattern of step 2, so it may stay. b.csv was made under the
            // pattern and never reaches the server by that name; the rename at step 4 takes it out
            // of the pattern's reach.
            c.write(1, "A", "a.csv", "a1");
            c.observe(1, "A", {{"a.csv", "a1"}});
            c.context.selections.addPattern("A", "*.csv", 2);
            c.write(3, "A", "b.csv", "b1");
            c.observe(3, "A", {{"a.csv", "a1"}, {"b.csv", "b1"}});
            c.remove(4, "A", "b.csv", false, {{"a.csv", "a1"}, {"b.csv", "b1"}}, true, "b.txt");
            c.observe(4, "A", {{"a.csv", "a1"}, {"b.txt", "b1"}});
            c.observe(5, "server", {{"a.csv", "a1"}, {"b.txt", "b1"}});
            c.end({{"a.csv", "a1"}, {"b.txt", "b1"}});
        }) << QStringList{};
        // `lote*/` takes folders only; `/carpeta*/` the top folders only.
        QTest::newRow("folder patterns, anchored or not") << Scenario([](Case& c) {
            c.context.selections.addPattern("A", "lote*/", 1);
            c.context.selections.addPattern("A", "/carpeta*/", 1);
            // Two of the four are ignored: d/lote 3/a.txt, in a matching folder below the top, and
            // carpeta 1/x.txt, in a matching top folder. d/lote.txt is a file, and y/carpeta 2 is
            // not at the top, so both may be on the server.
            const QMap<QString, QString> files = {{"d/lote 3/a.txt", "a1"},
                                                  {"d/lote.txt", "l1"},
                                                  {"carpeta 1/x.txt", "x1"},
                                                  {"y/carpeta 2/z.txt", "z1"}};
            for (auto it = files.cbegin(); it != files.cend(); ++it)
                c.write(2, "A", it.key(), it.value());
            c.observe(2, "A", files);
            c.observe(3, "server", files);
            c.end(files);
        }) << QStringList{"(j)", "(j)"};

        QTest::newRow("a server file brought down into a folder left out") << Scenario([](Case& c) {
            c.write(1, "server", "F/s", "s1");
            c.write(1, "server", "F/t", "t1");
            c.observe(1, "server", {{"F/s", "s1"}, {"F/t", "t1"}});
            c.observe(1, "A", {{"F/t", "t1"}}); // held before: it may stay
            c.context.selections.leaveOut("A", "F", 2);
            c.observe(2, "A", {{"F/t", "t1"}});
            c.write(3, "A", "F/mine", "m1"); // its own, made there
            // Three files lie in the folder left out since step 2, but only F/s is wrong: it came
            // from the server and A did not have it before. B holds the same file at step 3
            // without blame, since it left nothing out.
            c.observe(3, "A", {{"F/s", "s1"}, {"F/t", "t1"}, {"F/mine", "m1"}});
            c.observe(3, "B", {{"F/s", "s1"}, {"F/t", "t1"}});
            c.context.selections.takeBack("A", "F", 5);
            c.end({{"F/s", "s1"}, {"F/t", "t1"}, {"F/mine", "m1"}});
        }) << QStringList{"(k)"};
        QTest::newRow("a folder left out below another, then both taken back")
            << Scenario([](Case& c) {
                   c.write(1, "server", "P/Q/s", "s1");
                   c.context.selections.leaveOut("A", "P/Q", 2);
                   // Leaving out P covers P/Q, so taking P back must end both. If P/Q still
                   // counted as left out at step 6, the file seen there would be flagged with (k).
                   c.context.selections.leaveOut("A", "P", 3); // takes P/Q in
                   c.context.selections.takeBack("A", "P", 5); // and back with it
                   c.observe(6, "A", {{"P/Q/s", "s1"}});
                   c.end({{"P/Q/s", "s1"}});
               })
            << QStringList{};
        // A sync that said it succeeded leaves out what its device leaves
        // out; the rest must be on the server.
        QTest::newRow("a sync's success leaves the left-out and the ignored here")
            << Scenario([](Case& c) {
                   c.context.selections.leaveOut("A", "F", 1);
                   c.context.selections.addPattern("A", "*.csv", 1);
                   c.write(2, "A", "F/kept", "k1");
                   c.write(2, "A", "x.csv", "x1");
                   const QMap<QString, QString> left = {{"F/kept", "k1"}, {"x.csv", "x1"}};
                   // The server is empty and the run claims success, which is right: neither file
                   // was meant to go up. At step 5 the same holds for them, but g matches nothing
                   // left out, so its absence from the server makes that success false.
                   c.run(3, 0, false, left, left, {});
                   c.write(4, "A", "g", "g1");
                   QMap<QString, QString> here = left;
                   here.insert("g", "g1");
                   c.run(5, 0, false, here, here, {});
                   c.end(here);
               })
            << QStringList{"(g)"};
        // The files are back with the contents deleted at step 3, which would be (e) elsewhere.
        // But the deletions were made while both paths were outside A's sync, so the server need
        // not have learnt of them.
        QTest::newRow("a deletion where the file was ignored or left out may not go up")
            << Scenario([](Case& c) {
                   c.write(1, "A", "x.csv", "x1");
                   c.write(1, "A", "F/y", "y1");
                   const QMap<QString, QString> view = {{"x.csv", "x1"}, {"F/y", "y1"}};
                   c.context.selections.addPattern("A", "*.csv", 2);
                   c.context.selections.leaveOut("A", "F", 2);
                   c.remove(3, "A", "x.csv", false, view);
                   c.remove(3, "A", "F/y", false, view);
                   c.end(view); // back once synchronised again
               })
            << QStringList{};
        // Deleted here, then its folder left out before the deletion went
        // up: the server keeps it, and taken back it comes down again. The
        // same deletion with the folder left out on the other device stays.
        QTest::newRow("a deletion still to go up when its folder is left out")
            << Scenario([](Case& c) {
                   c.write(1, "A", "F/y", "y1");
                   c.write(1, "A", "G/z", "z1");
                   const QMap<QString, QString> view = {{"F/y", "y1"}, {"G/z", "z1"}};
                   c.remove(2, "A", "F", true, view);
                   c.remove(2, "A", "G", true, view);
                   c.context.selections.leaveOut("A", "F", 4);
                   c.context.selections.takeBack("A", "F", 6);
                   // The same step and the same kind of selection as for F, but on B. A made the
                   // deletion and still synchronises G, so nothing stops it going up, and z1 in
                   // the final state is the one (e).
                   c.context.selections.leaveOut("B", "G", 4);
                   c.end(view);
               })
            << QStringList{"(e)"};
        QTest::newRow("after a restore, a file gone with a folder left out, back later")
            << Scenario([](Case& c) {
                   c.write(4, "A", "F/n", "n1"); // after the copy of step 3
                   c.observe(4, "A", {{"F/n", "n1"}});
                   c.observe(4, "server", {{"F/n", "n1"}});
                   c.h.recordRestore(3, 6);
                   c.observe(6, "server", {});
                   c.context.selections.leaveOut("A", "F", 7);
                   // n1 is newer than the copy and A had it, so its loss here would be (h) as in
                   // the earlier restore row. Leaving F out at step 7 explains it instead, and
                   // once F is taken back at step 9 the file may return.
                   c.observe(8, "A", {}); // its copy went to the trash
                   c.context.selections.takeBack("A", "F", 9);
                   c.observe(10, "A", {{"F/n", "n1"}});
                   c.end({{"F/n", "n1"}});
               })
            << QStringList{};
    }

    void judgesWhatIsLeftOut() { judges(); }
};

// Runs the tests under a QCoreApplication, with no display needed. The include after it brings in
// the moc code for the class, which has to be compiled here because the Q_OBJECT class is defined
// in this source and not in a header.
QTEST_GUILESS_MAIN(TstFuzzChecker)
#include "tst_fuzz_checker.moc"
