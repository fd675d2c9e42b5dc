// A broken server or an odd local tree must never hurt the user: nothing is
// written, deleted or looked at through a link, nothing crashes or hangs,
// disk and memory stay bounded, and one bad item never stops the rest. Each
// row is one such world, set up on the scripted server before a start.
#include "async_test.h"
#include "common/app_log.h"
#include "common/errors.h"
#include "engine_rig.h"
#include "platform/app_paths.h"
#include "temp_world.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace velmora;
using namespace velmora::test;

namespace {

// Gives a row's two functions one handle on the rig and on the directory beyond the links. It
// holds the rig by reference, so it must not outlive it, and its const methods can still change
// the rig through that reference.
struct World {
    Rig& r;
    QString outside; // a directory beside the root (where links lead)

    QString out(const QString& name) const { return outside + u'/' + name; }
    // Parent directories are made first, because QFile::link creates just the link itself. A
    // failure stops the whole program: with the link absent, a row could pass without ever having
    // met one.
    void link(const QString& target, const QString& rel) const {
        QDir().mkpath(QFileInfo(r.path(rel)).absolutePath());
        if (!QFile::link(target, r.path(rel))) qFatal("cannot link %s", qPrintable(rel));
    }
    // Takes a full path, not one relative to the root, so it can write on the far side of a link.
    // An existing file is truncated, and the parent directory must already exist.
    static void put(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(file));
        f.write(bytes);
    }
    // A file that cannot be opened gives a marker text, so a comparison tells a deleted file from
    // an emptied one.
    static QByteArray get(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Reads the whole log anew on each call. The runner removes the log file before each row, so
    // what is found here was written during that row. An unreadable log gives an empty string,
    // which makes a contains() check fail.
    QString log() const {
        QFile f(AppLog::path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // No download in progress was left behind.
    bool noTemporaryFiles() const {
        for (const QString& f : r.files())
            if (f.contains(QStringLiteral(".velmora-"))) return false;
        return true;
    }
    // Requests whose path ends with `suffix` answered with `answer`.
    void answer(const QByteArray& suffix, ScriptedResponse reply) const {
        // Both values are captured by copy because the function runs later, during the start, when
        // the arguments of this call are gone. There is one intercept slot, so a second call
        // replaces the first answer instead of adding to it.
        r.cloud.intercept = [suffix, reply](const RecordedRequest& q) {
            return q.path.endsWith(suffix) ? std::optional(reply) : std::nullopt;
        };
    }
    // The id is encoded the way it appears in the request path, so the suffix matches for ids with
    // special characters too.
    void downloadOf(const QString& uuid, ScriptedResponse reply) const {
        answer("/sync/download/" + QUrl::toPercentEncoding(uuid), std::move(reply));
    }
    // The start ended in error, saying so.
    void failedWith(const char* text) const {
        // A failed comparison returns from this helper, not from the check that called it, so
        // checks placed after the call still run.
        QCOMPARE(r.state.status(), SyncStatus::error);
        QVERIFY2(r.state.message().contains(QString::fromUtf8(text)),
                 qPrintable(r.state.message()));
    }
};

// One row of the table: arrange runs before the engine starts, check after the start has finished
// and before the stop. Storing functions puts off the work until the runner has built a fresh rig
// for the row.
struct Case {
    std::function<void(World&)> arrange;
    std::function<void(World&)> check;
};

// Works on its own copy of the event and replaces the announced size, leaving hash and name alone.
// The event must already have a metadata object, since as_object() throws on anything else.
bj::object withSize(bj::object event, qint64 size) {
    event["metadata"].as_object()["size"] = size;
    return event;
}

} // namespace

// Lets a Case travel through addColumn and QFETCH. The macro specializes a Qt template, so it has
// to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Case)

class TstHostileServer : public QObject {
    Q_OBJECT
    TempWorld _world; // the activity log goes to a private HOME

private slots:
    // The log is opened once for all rows. By now the _world member exists, so logDirectory() is
    // asked after the private HOME is in place.
    void initTestCase() { AppLog::init(logDirectory()); }

    // Qt Test pairs this with the slot of the same name without _data and runs that slot once for
    // each row.
    void brokenServerOrOddTree_data() {
        using F = FakeCloud;
        QTest::addColumn<Case>("c");

        // ---- links inside the root ----------------------------------------
        QTest::newRow("a server file is not written through a link")
            << Case{[](World& w) {
                        // The server's folder 12 is named proj, and the same name is a link on
                        // this side. The new file has 12 as its parent, so its place would be
                        // proj/nuevo.txt, which really lies in the outside directory.
                        w.r.cloud.tree = bj::array{F::folder(12, "proj", std::nullopt)};
                        w.link(w.outside, "proj");
                        w.r.cloud.feed
                            << bj::array{w.r.cloud.serverFile(1, "nuevo.txt", "u1", "hola", 12)};
                    },
                    [](World& w) {
                        // Looks at both ends: nothing arrived beyond the link, and the link was
                        // not swapped for a real folder. Having no record entry matters too, since
                        // an entry for a file that was never placed could later read as a local
                        // deletion. Passing over the item is no error, so the status is synced.
                        QVERIFY(!QFileInfo::exists(w.out("nuevo.txt")));
                        QVERIFY(QFileInfo(w.r.path("proj")).isSymLink());
                        QVERIFY(!w.r.entry("proj/nuevo.txt"));
                        QCOMPARE(w.r.state.status(), SyncStatus::synced);
                        QVERIFY(w.log().contains("se omite: Enlace «proj»"));
                        QCOMPARE(w.log().count("Enlace «proj»"), 1); // named once
                    }};
        QTest::newRow("what a link hides is not deleted on the server") << Case{
            [](World& w) {
                // The record says proj/report.txt was synced as u1, but the link now leads to an
                // empty directory. Seen by path alone, the file looks deleted by the user, and a
                // plain comparison would pass that deletion on to the server.
                w.r.cloud.tree = bj::array{F::folder(12, "proj", std::nullopt)};
                w.r.record({{"proj/report.txt", QStringLiteral("u1"), Sha256::of("informe"), 7}},
                           {{"proj", 12}});
                w.link(w.outside, "proj");
            },
            [](World& w) {
                // The record entry has to survive as well: it is what still ties u1 to its path
                // while the link hides it.
                QVERIFY(w.r.cloud.requestsTo("DELETE", "/").isEmpty());
                QVERIFY(w.r.entry("proj/report.txt"));
                QCOMPARE(w.r.state.status(), SyncStatus::synced);
            }};
        QTest::newRow("a server folder deletion leaves what is behind a link") << Case{
            [](World& w) {
                // The file beyond the link holds exactly the recorded bytes (7 of them, same
                // hash). A guard that spares locally edited files would therefore let the deletion
                // through, so the row depends on the link being noticed.
                w.r.record({{"proj/report.txt", QStringLiteral("u1"), Sha256::of("informe"), 7}},
                           {{"proj", 12}});
                World::put(w.out("report.txt"), "informe");
                w.link(w.outside, "proj");
                w.r.cloud.feed << bj::array{
                    F::fileEvent(1, "file_deleted", "report.txt", "u1", Sha256::of("informe"), 12),
                    F::folderEvent(2, "folder_deleted", 12, "proj", std::nullopt)};
            },
            [](World& w) {
                // The two sides part here: the file on disk stays, while its entry goes because
                // the server no longer has it. Cursor 2 shows that both events were used up and
                // will not be asked for again.
                QCOMPARE(World::get(w.out("report.txt")), QByteArray("informe"));
                QVERIFY(QFileInfo(w.r.path("proj")).isSymLink());
                QVERIFY(!w.r.entry("proj/report.txt"));
                QCOMPARE(w.r.engine->manifest().cursor, 2);
            }};
        QTest::newRow("a link in place of a file is not replaced")
            << Case{[](World& w) {
                        // The link is the last component this time, with no linked folder above
                        // it. Its target holds other bytes than the server's file, so a write
                        // through the link would show.
                        World::put(w.out("mio.txt"), "mío");
                        w.link(w.out("mio.txt"), "doc.txt");
                        w.r.cloud.feed
                            << bj::array{w.r.cloud.serverFile(1, "doc.txt", "u1", "del servidor")};
                    },
                    [](World& w) {
                        QCOMPARE(World::get(w.out("mio.txt")), QByteArray("mío"));
                        QVERIFY(QFileInfo(w.r.path("doc.txt")).isSymLink());
                        // The refusal comes before the transfer: not one download was requested.
                        QVERIFY(w.r.cloud.requestsTo("GET", "/sync/download/").isEmpty());
                    }};

        // ---- depth and size ------------------------------------------------
        QTest::newRow("40,000 nested folders")
            << Case{[](World& w) {
                        // Builds a single chain: folder 1 has no parent and folder n lies in
                        // folder n-1. A full path at depth n has 2n-1 characters, so building the
                        // path of all 40,000 would take 1.6 billion characters, and a recursive
                        // walk would go 40,000 calls deep.
                        bj::array tree;
                        tree.reserve(40000);
                        for (qint64 id = 1; id <= 40000; ++id)
                            tree.push_back(
                                F::folder(id, "d", id > 1 ? std::optional(id - 1) : std::nullopt));
                        w.r.cloud.tree = std::move(tree);
                    },
                    [](World& w) {
                        // Folders exist down to exactly kMaxFolderDepth and not one level further,
                        // on disk and in the engine's index alike. The expected log text names 100
                        // outright, while the other checks follow the constant.
                        const QString deepest = QStringList(kMaxFolderDepth, "d").join(u'/');
                        QVERIFY(QFileInfo(w.r.path(deepest)).isDir());
                        QVERIFY(!QFileInfo::exists(w.r.path(deepest + "/d")));
                        QCOMPARE(w.r.engine->folders().size(), qsizetype(kMaxFolderDepth));
                        QVERIFY(w.log().contains("está a más de 100 niveles"));
                        QCOMPARE(w.r.state.status(), SyncStatus::synced);
                    }};
        QTest::newRow("a JSON reply past the bound") << Case{
            [](World& w) {
                // The bound is 1,048,576 bytes and the string inside the reply has 2,097,152. The
                // reply is well-formed JSON, so its size is the one thing that can fail it.
                w.r.api->setMaxReplyBytes(1 << 20);
                const QByteArray big = "{\"data\":[\"" + QByteArray(2 << 20, 'x') + "\"]}";
                w.answer("/sync/changes", ScriptedResponse::raw(200, big, "application/json"));
            },
            [](World& w) { w.failedWith("demasiado grande"); }};

        // ---- downloads -----------------------------------------------------
        QTest::newRow("a download that trickles")
            << Case{[](World& w) {
                        // At least 100 bytes a second are asked for, measured over one second. One
                        // byte each 200 ms would bring the 40 bytes in after 8 seconds, complete
                        // and with the right hash, so the row fails the download on speed alone.
                        w.r.api->setMinimumSpeed(100, std::chrono::seconds(1));
                        const QByteArray content(40, 'x');
                        w.r.cloud.feed
                            << bj::array{w.r.cloud.serverFile(1, "lento.txt", "u1", content)};
                        ScriptedResponse slow = ScriptedResponse::raw(200, content);
                        slow.trickleMs = 200; // 5 bytes a second
                        w.downloadOf("u1", slow);
                    },
                    [](World& w) {
                        // A failed transfer holds the cursor before its event. Items refused by a
                        // rule, such as the Windows names further down, let it move on, since
                        // trying again would not help them.
                        QVERIFY(!w.r.exists("lento.txt"));
                        QVERIFY(w.noTemporaryFiles());
                        QVERIFY(w.log().contains("demasiado lenta"));
                        QCOMPARE(w.r.engine->manifest().cursor, 0); // tried again next cycle
                    }};
        QTest::newRow("a feed reply that trickles")
            << Case{[](World& w) {
                        w.r.api->setMinimumSpeed(100, std::chrono::seconds(1));
                        // An empty list of changes is a harmless answer, so slowness is all that
                        // is wrong with it.
                        ScriptedResponse slow = ScriptedResponse::data(bj::array{});
                        slow.trickleMs = 200;
                        // Without the feed there is nothing to go on with, so the whole start ends
                        // in error. A slow download costs just the one file.
                        w.answer("/sync/changes", slow);
                    },
                    [](World& w) { w.failedWith("demasiado lenta"); }};
        QTest::newRow("a download that never ends")
            << Case{[](World& w) {
                        // The event announces 1000 bytes and their true hash, and the server sends
                        // the same letter without end. The first 1000 bytes are thus correct, and
                        // the reader has to stop because more follow, not because of a wrong hash.
                        w.r.cloud.feed << bj::array{
                            withSize(F::fileEvent(1, "file_created", "mil.bin", "u1",
                                                  Sha256::of(QByteArray(1000, 'y')), std::nullopt),
                                     1000)};
                        ScriptedResponse endless =
                            ScriptedResponse::raw(200, QByteArray(4096, 'y'));
                        endless.endless = true;
                        w.downloadOf("u1", endless);
                    },
                    [](World& w) {
                        QVERIFY(!w.r.exists("mil.bin"));
                        QVERIFY(w.noTemporaryFiles());
                        QVERIFY(w.log().contains("más de lo anunciado (más de 1000 bytes)"));
                    }};
        QTest::newRow("a body shorter than announced; the push still goes on")
            << Case{[](World& w) {
                        const QByteArray content(1000, 'z');
                        w.r.cloud.feed
                            << bj::array{w.r.cloud.serverFile(1, "corto.bin", "u1", content)};
                        // The connection yields 10 of the 1000 bytes. The local file is there
                        // before the start, so its upload belongs to the same cycle as the failed
                        // download.
                        w.downloadOf("u1", ScriptedResponse::raw(200, content).truncatedAfter(10));
                        w.r.write("local.txt", "mío");
                    },
                    [](World& w) {
                        QVERIFY(!w.r.exists("corto.bin"));
                        QVERIFY(w.noTemporaryFiles());
                        // The uuid in the entry shows that the upload was answered. The first half
                        // of the condition guards the second, as entry() may hold nothing.
                        QVERIFY(w.r.entry("local.txt") && w.r.entry("local.txt")->uuid);
                        QCOMPARE(w.r.state.status(), SyncStatus::synced);
                    }};
        QTest::newRow("a redirect to file://")
            << Case{[](World& w) {
                        w.r.cloud.feed << bj::array{w.r.cloud.serverFile(1, "r.txt", "u1", "x")};
                        // A client that followed this would read a file of the local machine and
                        // place it in the root as if it were the download.
                        w.downloadOf("u1", ScriptedResponse::raw(302, {}).header(
                                               "Location", "file:///etc/hostname"));
                        w.r.write("local.txt", "mío");
                    },
                    [](World& w) {
                        QVERIFY(!w.r.exists("r.txt"));
                        QVERIFY(w.noTemporaryFiles());
                        QVERIFY(w.r.entry("local.txt") && w.r.entry("local.txt")->uuid);
                        QCOMPARE(w.r.state.status(), SyncStatus::synced);
                    }};
        QTest::newRow("a UUID that climbs out of the path") << Case{
            [](World& w) {
                // Dots are not percent-encoded, so ".." would stay a live path segment and must be
                // refused as an id. In the longer id each slash becomes %2F, which turns the whole
                // text into one harmless-looking segment below download/.
                w.r.cloud.feed << bj::array{
                    w.r.cloud.serverFile(1, "b.txt", "..", "x"),
                    w.r.cloud.serverFile(2, "a.txt", "../../../../etc/passwd", "x")};
            },
            [](World& w) {
                // Goes through all recorded requests, not just the downloads. The encoded id
                // passes because it contains %2Fetc%2F, not /etc/ with real slashes.
                for (const RecordedRequest& q : w.r.cloud.server.requests())
                    QVERIFY2(q.path.startsWith("/api/v1/") && !q.path.contains("/etc/"),
                             q.path.constData());
                // The first download request belongs to event 2, so event 1 caused none before it.
                // value(0) gives an empty request when the list is empty, which fails the
                // comparison instead of crashing.
                const auto got = w.r.cloud.requestsTo("GET", "/sync/download/");
                QCOMPARE(got.value(0).path,
                         QByteArray("/api/v1/sync/download/..%2F..%2F..%2F..%2Fetc%2Fpasswd"));
                // ".." is no identifier at all: passed over at once.
                QVERIFY(w.log().contains("Identificador no válido"));
            }};

        // ---- the change feed ---------------------------------------------------
        QTest::newRow("a feed page that never advances")
            << Case{[](World& w) {
                        bj::array page; // a full page, whatever `since` asks
                        for (qint64 id = 1; id <= 500; ++id)
                            page.push_back(F::fileEvent(id, "file_deleted", "x",
                                                        QStringLiteral("u%1").arg(id), std::nullopt,
                                                        std::nullopt));
                        w.answer("/sync/changes", ScriptedResponse::data(page));
                    },
                    [](World& w) {
                        // The first page is applied and takes the cursor from 0 to 500. Being
                        // full, it leads to a second request, which brings the same 500 ids and
                        // nothing beyond the cursor, so the loop stops after two requests.
                        QCOMPARE(w.r.cloud.requestsTo("GET", "/sync/changes").size(), 2);
                        w.failedWith("no avanza");
                        QCOMPARE(w.r.engine->manifest().cursor, 500); // what was applied stays
                    }};
        QTest::newRow("numbers out of range")
            << Case{[](World& w) {
                        // 1e30 is far above the largest qint64, about 9.2e18, so converting it
                        // unchecked would be undefined. One event has a bad folder but a readable
                        // id, the other a bad id.
                        bj::object hugeId = w.r.cloud.serverFile(9, "b.txt", "u2", "b");
                        hugeId["id"] = 1e30;
                        bj::object hugeFolder = w.r.cloud.serverFile(2, "c.txt", "u3", "c");
                        hugeFolder["metadata"].as_object()["folder_id"] = 1e30;
                        w.r.cloud.feed
                            << bj::array{w.r.cloud.serverFile(1, "a.txt", "u1", "a"), hugeFolder,
                                         w.r.cloud.serverFile(3, "d.txt", "u4", "d"), hugeId};
                    },
                    [](World& w) {
                        QCOMPARE(w.r.files(), (QStringList{"a.txt", "d.txt"}));
                        // Event 2 can be passed over because its own id is readable, and event 3
                        // then moves the cursor to 3. The event with the unreadable id offers no
                        // number to move to, so 3 is where it stays.
                        QCOMPARE(w.r.engine->manifest().cursor, 3);
                        QCOMPARE(w.r.state.status(), SyncStatus::synced);
                        QVERIFY(w.log().contains("folder_id: número fuera de rango"));
                        QVERIFY(w.log().contains("Evento ilegible"));
                    }};

        // ---- names this system refuses -------------------------------------------
        QTest::newRow("a folder name the file system refuses") << Case{
            [](World& w) {
                // 300 bytes exceed the 255 that common file systems allow for one name. Folder 13
                // and its file show that the refusal stays with folder 12 and what lies in it.
                const std::string longName(300, 'n');
                w.r.cloud.tree = bj::array{F::folder(12, longName.c_str(), std::nullopt),
                                           F::folder(13, "bien", std::nullopt)};
                w.r.cloud.feed << bj::array{w.r.cloud.serverFile(1, "dentro.txt", "u1", "x", 12),
                                            w.r.cloud.serverFile(2, "fuera.txt", "u2", "y", 13)};
            },
            [](World& w) {
                QCOMPARE(w.r.files(), QStringList{"bien/fuera.txt"});
                QCOMPARE(w.r.state.status(), SyncStatus::synced);
                QVERIFY(w.log().contains("nombre demasiado largo"));
                QVERIFY(w.log().contains("Archivo «dentro.txt»: está en una carpeta que se omite"));
            }};
        QTest::newRow("names Windows refuses, on any system")
            << Case{[](World& w) {
                        // The rule is set by hand, before the start, so the row gives the same
                        // result on other systems. The names cover a device name, a device name
                        // with an extension in lower case, a forbidden character and a trailing
                        // dot.
                        w.r.engine->setNameRule(NameRule::Windows);
                        w.r.cloud.feed << bj::array{w.r.cloud.serverFile(1, "CON", "u1", "x"),
                                                    w.r.cloud.serverFile(2, "aux.txt", "u2", "x"),
                                                    w.r.cloud.serverFile(3, "a:b.txt", "u3", "x"),
                                                    w.r.cloud.serverFile(4, "fin.", "u4", "x"),
                                                    w.r.cloud.serverFile(5, "bien.txt", "u5", "x")};
                    },
                    [](World& w) {
                        QCOMPARE(w.r.files(), QStringList{"bien.txt"});
                        // All five events count as handled, four of them by being passed over.
                        QCOMPARE(w.r.engine->manifest().cursor, 5);
                        QVERIFY(w.log().contains("Archivo «CON»: nombre reservado de Windows"));
                    }};
    }

    // The one door for changes below the root: every component is looked at
    // on the file system, so no text of a path gets through a link.
    void localTreeRefusesLinks() {
        // The layout: real holds folder a and the link l to fuera, a/f.txt is a link to a file in
        // fuera, and raiz is a link to real that serves as the root.
        QTemporaryDir base;
        const QString outside = base.filePath("fuera");
        const QString real = base.filePath("real");
        QVERIFY(QDir().mkpath(outside) && QDir().mkpath(real + "/a"));
        World::put(outside + "/f.txt", "ajeno");
        QVERIFY(QFile::link(outside, real + "/l"));
        QVERIFY(QFile::link(outside + "/f.txt", real + "/a/f.txt"));
        // The root itself may be reached through a link.
        QVERIFY(QFile::link(real, base.filePath("raiz")));
        const LocalTree tree(base.filePath("raiz"));

        // The answer is the path up to the first link met, so l/x/y gives l. The last component
        // counts too, and parts that do not exist yet are not links.
        QCOMPARE(tree.linkOn("l/x/y"), std::optional<QString>("l"));
        QCOMPARE(tree.linkOn("a/f.txt"), std::optional<QString>("a/f.txt"));
        QCOMPARE(tree.linkOn("a/falta/x"), std::nullopt);
        QCOMPARE(tree.writable("a/nuevo.txt"), tree.pathOf("a/nuevo.txt"));
        // In turn: a file below a link, the link itself, a file that is a link, a climb out of the
        // root, a detour through .. that ends at the link, and no path at all.
        for (const char* rel : {"l/x.txt", "l", "a/f.txt", "../fuera/x", "a/../l/x", ""})
            QVERIFY_THROWS_EXCEPTION(OutsideRoot, tree.writable(rel));
        QVERIFY_THROWS_EXCEPTION(OutsideRoot, tree.makeDirs("l/nueva"));
        QVERIFY_THROWS_EXCEPTION(OutsideRoot, tree.removeFile("a/f.txt"));
        // The source a is an ordinary folder, so the throw has to come from looking at the
        // destination.
        QVERIFY_THROWS_EXCEPTION(OutsideRoot, tree.rename("a", "l/a"));
        // Throwing is not enough: these two lines show that nothing was created or deleted before
        // the exception.
        QVERIFY(!QFileInfo::exists(outside + "/nueva"));
        QCOMPARE(World::get(outside + "/f.txt"), QByteArray("ajeno"));
        // An ordinary path still works. Without this, a tree that refused everything would pass.
        QVERIFY(tree.makeDirs("a/b/c"));
        QVERIFY(QFileInfo(real + "/a/b/c").isDir());
    }

    void brokenServerOrOddTree() {
        QFETCH(Case, c);
        // Log checks look for text and even count it, so lines from earlier rows must be gone.
        QFile::remove(AppLog::path());
        Rig r;
        QTemporaryDir outside;
        QDir().mkpath(r.root());
        // The temporary directory and the rig are declared before this, so both outlive the
        // references and links that lead to them.
        World w{r, outside.path()};
        c.arrange(w);
        // The start is expected to finish normally even when syncing failed; the failure is then
        // read from the state.
        AWAIT_DONE(r.engine->start()); // never fails, never hangs
        c.check(w);
        // A failed comparison inside check returns from that function alone, so the engine is
        // still stopped before the rig is destroyed.
        AWAIT_DONE(r.engine->stop());
    }
};

// Runs with an event loop but without a display, which timers and sockets need and a build machine
// may lack.
QTEST_GUILESS_MAIN(TstHostileServer)
#include "tst_hostile_server.moc"
