// The fuzz suite's judge on histories made by hand: what it must flag, and
// the correct behaviours (a delete winning over a concurrent edit, a folder
// deleted under a name another replica renamed) it must let pass.
#include "checker.h"
#include "history.h"

#include <QTest>
#include <functional>

using namespace velmora::fuzz;

namespace {

// Contents are named by their text; the history only sees the names.
struct Case {
    // Scenarios record calls in story order, so a base or a deleter's view names content that an
    // earlier call wrote.
    History h;
    // The final state of each replica. A scenario may still alter one of them after end(), as the
    // row with differing replicas does.
    Snapshot a, b, server;
    boost::json::array feed;

    // The base is the content the writer started from. Left out, the write is recorded as building
    // on nothing, as for a new file.
    int write(int step, const QString& actor, const QString& path, const QString& sha,
              std::optional<QString> base = std::nullopt) {
        return h.recordWrite(step, actor, path, sha, std::move(base));
    }
    // `view` is the actor's whole view: path -> content.
    void remove(int step, const QString& actor, const QString& path, bool folder,
                const QMap<QString, QString>& view, bool rename = false, const QString& to = {}) {
        // Only files are filled in; the snapshot's folder set stays empty. The history gets both
        // the contents taken away and the whole view, so it can tell what the deleter knew of
        // other paths.
        Snapshot s;
        s.files = view;
        // A folder takes along what the view holds under it, a file just its own entry. A single
        // file must therefore be in the view: for a missing key, the const lookup yields an empty
        // name.
        h.recordRemoval({step, actor, path, folder, rename,
                         folder ? s.filesUnder(path) : QMap<QString, QString>{{path, view[path]}},
                         to},
                        s);
    }
    void observe(int step, const QString& replica, const QMap<QString, QString>& files) {
        Snapshot s;
        s.files = files;
        h.observe(step, replica, s);
    }
    // The same files everywhere in the end.
    void end(const QMap<QString, QString>& files) {
        a.files = b.files = server.files = files;
        // Folders follow from the paths by cutting the last part until nothing is left: "d/n"
        // gives "d" and stops, "f" gives none. A folder without files under it is thus absent from
        // the end state.
        for (const QString& p : files.keys())
            for (QString dir = p.section(u'/', 0, -2); !dir.isEmpty();
                 dir = dir.section(u'/', 0, -2))
                a.folders.insert(dir), b.folders.insert(dir), server.folders.insert(dir);
    }
    void trashed(const QString& name, const QString& sha) {
        boost::json::object md;
        md["name"] = name.toStdString();
        md["hash_sha256"] = sha.toStdString();
        // The event carries the bare file name and no folder, which is why the scenario that
        // trashes P/x passes "x".
        md["folder_id"] = nullptr;
        boost::json::object e;
        // Read before the push, so the ids run 1, 2, 3 in feed order.
        e["id"] = qint64(feed.size() + 1);
        e["event_type"] = "file_deleted";
        e["resource_type"] = "file";
        e["metadata"] = std::move(md);
        feed.push_back(std::move(e));
    }
    QStringList violations() {
        // The snapshots go under the same names the scenarios use as actors. The checker is built
        // from the state at this moment, so the scenario has to be finished first.
        const Checker c(h, {{"A", a}, {"B", b}, {"server", server}}, feed);
        return c.violations();
    }
};

using Scenario = std::function<void(Case&)>;

} // namespace

// Test data columns store their values by meta type. The macro specialises a Qt template, so it
// stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Scenario)

class TstFuzzChecker : public QObject {
    Q_OBJECT

private slots:
    // Nothing is judged here: each row only stores its lambda, which judges() later runs on a
    // fresh Case.
    void judges_data() {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QStringList>("flagged"); // the checks that must fire, in order

        // v1 is gone in the end, but v2 was based on it, so it counts as replaced and not as lost.
        QTest::newRow("everything in its place") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.write(2, "B", "f", "v2", "v1");
            c.end({{"f", "v2"}});
        }) << QStringList{};
        // B and the server still hold v1, so no content is lost and the difference is the sole
        // complaint.
        QTest::newRow("the replicas differ") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.end({{"f", "v1"}});
            c.a.files.remove("f");
        }) << QStringList{"(a)"};
        // One unknown content sits in three snapshots and is reported once for each.
        QTest::newRow("bytes nobody wrote") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.end({{"f", "v1"}, {"g", "half of v1"}});
        }) << QStringList{"(b)", "(b)", "(b)"};
        // A1 lives on through A2, and B2 is based on A1. Nothing was based on B1 and no file holds
        // it at the end, so B1 is the one loss.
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
        // The edit at step 4 precedes the deletion at step 5, though A's view still shows v1. The
        // next row swaps that order and must be flagged.
        QTest::newRow("an edit deleted by a concurrent deletion (the deletion wins)")
            << Scenario([](Case& c) {
                   c.write(1, "A", "f", "v1");
                   c.write(4, "B", "f", "v2", "v1");
                   c.remove(5, "A", "f", false, {{"f", "v1"}});
                   c.end({});
               })
            << QStringList{};
        QTest::newRow("an edit made after the deletion is lost") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.remove(5, "A", "f", false, {{"f", "v1"}});
            c.write(6, "B", "f", "v2", "v1");
            c.end({});
        }) << QStringList{"(c)"};
        // v9 at d/n is an old version under another path. It must not pass for the deleted n
        // coming back, nor v36 for a lost edit.
        QTest::newRow("its own edit, then the file deleted, a moved copy kept")
            << Scenario([](Case& c) {
                   c.write(9, "A", "n", "v9");
                   c.write(25, "server", "n", "v25", "v9");
                   c.write(36, "A", "n", "v36", "v25");
                   c.remove(38, "A", "n", false, {{"n", "v36"}, {"d/n", "v9"}});
                   c.end({{"d/n", "v9"}});
               })
            << QStringList{};
        // B2 is written before the deletion at step 7, but that deletion is of another path, and
        // A's view still has B1 at f. It cannot excuse the loss of B2.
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
        // The observation shows the server still holding P/x at step 6, so A's deletion of step 5
        // had not arrived there when P/y was added. The two are concurrent and the deletion may
        // win.
        QTest::newRow("a file added on the server to a folder a device deleted")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   c.remove(5, "A", "P", true, {{"P/x", "x1"}});
                   c.write(6, "server", "P/y", "y1");
                   c.observe(6, "server", {{"P/x", "x1"}, {"P/y", "y1"}});
                   c.end({});
               })
            << QStringList{};
        // A deletes P with an empty view, while y was only ever written under Q. The recorded
        // rename from P to Q is what links the deletion to Q/y.
        QTest::newRow("a folder deleted under the name it had before a server rename")
            << Scenario([](Case& c) {
                   c.remove(3, "server", "P", true, {}, true, "Q");
                   c.write(4, "server", "Q/y", "y1");
                   c.observe(4, "server", {{"Q/y", "y1"}});
                   c.remove(5, "A", "P", true, {});
                   c.end({});
               })
            << QStringList{};
        // Two checks fire for one event: v1 has vanished, and no recorded removal accounts for the
        // trashing.
        QTest::newRow("a file trashed by nobody's deletion") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.write(2, "A", "g", "w1");
            c.trashed("f", "v1");
            c.end({{"g", "w1"}});
        }) << QStringList{"(c)", "(d)"};
        // A rename is recorded as a removal with a target. B's move of g to h therefore explains
        // the trashed g, while w1 survives at h.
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
        // Unlike the local move above, a rename made on the server does not justify trashing the
        // content. P/x is still there at the end, so only the feed gives it away.
        QTest::newRow("a folder renamed on the server, its content trashed")
            << Scenario([](Case& c) {
                   c.write(1, "A", "P/x", "x1");
                   c.remove(3, "server", "P", true, {{"P/x", "x1"}}, true, "Q");
                   c.trashed("x", "x1");
                   c.end({{"P/x", "x1"}});
               })
            << QStringList{"(d)"};
        // No write follows the deletion, so nothing justifies f being back, even with bytes the
        // history knows.
        QTest::newRow("a deletion undone") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.remove(3, "A", "f", false, {{"f", "v1"}});
            c.end({{"f", "v1"}});
        }) << QStringList{"(e)"};
        // The edit at step 4 follows the deletion at step 3, which makes the return of v1
        // acceptable beside v2 in the copy.
        QTest::newRow("a deleted file edited afterwards comes back") << Scenario([](Case& c) {
            c.write(1, "A", "f", "v1");
            c.remove(3, "A", "f", false, {{"f", "v1"}});
            c.write(4, "B", "f", "v2", "v1");
            c.end({{"f", "v1"}, {"f (conflicted copy)", "v2"}});
        }) << QStringList{};
    }

    void judges() {
        QFETCH(Scenario, scenario);
        QFETCH(QStringList, flagged);
        Case c;
        scenario(c);
        const QStringList got = c.violations();
        QStringList checks;
        // The first three characters are the check's label, such as "(c)". Comparing whole lists
        // makes order and repeats count, and a failure prints the full messages.
        for (const QString& v : got)
            checks << v.left(3);
        QVERIFY2(checks == flagged, qPrintable(got.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TstFuzzChecker)
#include "tst_fuzz_checker.moc"
