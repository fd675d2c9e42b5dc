// Renames and moves made here reach the server as renames and moves, on the
// scripted server: what is asked, what is not (no deletion, no upload), what
// the record holds after, and what a server without moves or a refusal gets.
#include "async_test.h"
#include "common/app_log.h"
#include "engine_rig.h"
#include "platform/app_paths.h"
#include "platform/file_stamp.h"
#include "temp_world.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <functional>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// How the scripted server answers PATCH of a file or folder.
enum class Answer {
    // A file's listing record follows the move too, so a later listing agrees with the answer.
    Moves,    // it moves the item and shows it at its new place
    NoRoute,  // 405: a server without moves
    OldPlace, // 200 with the item where it was: members it does not know ignored
    Refused,  // 403: no right to move it
};

// One row of moves_data. Rows fill it by position, so the order of the fields matters. The counts
// cover only requests sent after the first start has settled, not the ones that start makes.
struct MoveCase {
    std::function<void(Rig&)> change; // made here while the engine is stopped or watching
    Answer answer = Answer::Moves;
    // May be empty, and moves() then skips it. It runs after the local change and before the
    // engine gets to see either.
    std::function<void(FakeCloud&)> server; // the server's own changes, before the push
    QStringList patches;                    // "PATH BODY" of each PATCH, in order
    int deletes = 0;
    int uploads = 0;
    // A UUID given out during the test is written "nuevo". The lists are compared as they stand,
    // so rows must be written in sorted order, where capitals come first: "Proj/b.txt" before
    // "doc.txt".
    QStringList recorded; // "path=uuid" of every entry afterwards, sorted
    QStringList folders;  // "path=id", sorted
};

// Makes the parent of the target first, since a rename does not create it: moving doc.txt to
// Nueva/doc.txt also creates Nueva. It is a real rename, not a copy and a delete, so the item
// stays the same one on disk.
bool move(Rig& r, const QString& from, const QString& to) {
    QDir().mkpath(QFileInfo(r.path(to)).absolutePath());
    return QDir().rename(r.path(from), r.path(to));
}

// The world every case starts from: doc.txt at the top, Proj (5) with a.txt
// and b.txt, and the empty Dest (6), all synchronised.
void world(Rig& r) {
    using F = FakeCloud;
    // Local path, UUID, server id and id of the parent folder, with nullopt for the top level.
    // doc.txt has to stay first, because two rows of moves_data reach it as fileRecords[0].
    const QList<std::tuple<QString, QString, qint64, std::optional<qint64>>> files{
        {"doc.txt", "u1", 41, std::nullopt},
        {"Proj/a.txt", "u2", 42, 5},
        {"Proj/b.txt", "u3", 43, 5}};
    QList<Rig::Row> rows;
    for (const auto& [rel, uuid, id, folder] : files) {
        // The path serves as the content, so the three files differ in hash. The same bytes go to
        // the disk, the record, the blobs and the listing. All four have to agree, or the first
        // start would find work to do.
        const QByteArray content = rel.toUtf8();
        r.write(rel, content);
        rows.append({rel, uuid, Sha256::of(content), content.size()});
        r.cloud.blobs.insert(uuid, content);
        r.cloud.fileRecords.push_back(F::fileRecord(baseName(rel), uuid, content, folder, id));
    }
    QDir().mkpath(r.path("Dest"));
    // The ids here must match those in cloud.tree just below and the folder ids of the files
    // above.
    r.record(rows, {{"Proj", 5}, {"Dest", 6}});
    r.cloud.tree =
        bj::array{F::folder(5, "Proj", std::nullopt), F::folder(6, "Dest", std::nullopt)};
}

// Plays the server for one PATCH. The kind of item and its id come from the path:
// "/api/v1/files/42" is file 42. Only the Moves answer goes past the switch, to echo the request
// and update the listing.
ScriptedResponse answerPatch(const RecordedRequest& q, Answer answer, FakeCloud& cloud) {
    const bool folder = q.path.contains("/folders/");
    const qint64 id = q.path.mid(q.path.lastIndexOf('/') + 1).toLongLong();
    bj::object body = json::asObject(q.json());
    switch (answer) {
    case Answer::NoRoute:
        return ScriptedResponse::json(405, bj::object{{"message", "Método no permitido"}});
    case Answer::Refused:
        return ScriptedResponse::json(403, bj::object{{"message", "No tienes permiso para esto"}});
    case Answer::OldPlace: {
        // The name is a fixed one that no row asks for, so the answer differs from the request
        // even when the parent is the same. Renaming Proj at the top asks for a null parent and
        // gets one back, and only the name shows that nothing moved.
        bj::object old{{"id", id}, {"name", "viejo"}};
        old[folder ? "parent_id" : "folder_id"] = nullptr;
        return ScriptedResponse::data(old);
    }
    case Answer::Moves:
        break;
    }
    body["id"] = id;
    // Only file records are changed. A moved folder keeps its old name and parent in cloud.tree.
    if (!folder) {
        // The listing follows, as on a real server.
        for (bj::value& v : cloud.fileRecords)
            if (v.as_object().at("id") == bj::value(id)) {
                // at() throws on a missing member, so a PATCH of a file has to carry both name and
                // folder_id, even for a plain rename.
                v.as_object()["name"] = body.at("name");
                v.as_object()["folder_id"] = body.at("folder_id");
            }
    }
    return ScriptedResponse::data(body);
}

// The record as sorted "path=uuid" lines, whatever order the manifest iterates in. An entry with
// no UUID shows as "-", so it cannot pass for a synchronised one.
QStringList recordedFiles(const Rig& r) {
    QStringList out;
    for (const auto& [rel, e] : r.engine->manifest().files)
        // The scripted server's new UUIDs follow the order of the uploads.
        out << rel + u'=' +
                   (e.uuid && e.uuid->startsWith(QStringLiteral("srv-"))
                        ? QStringLiteral("nuevo")
                        : e.uuid.value_or(QStringLiteral("-")));
    out.sort();
    return out;
}

QStringList recordedFolders(const Rig& r) {
    QStringList out;
    for (const auto& [rel, id] : r.engine->manifest().folders)
        out << rel + u'=' + QString::number(id);
    out.sort();
    return out;
}

} // namespace

// Lets QTest carry a MoveCase as a column and QFETCH read it back. The macro has to stand outside
// any namespace and after the complete type.
Q_DECLARE_METATYPE(MoveCase)

class TstSyncEngineMoves : public QObject {
    Q_OBJECT
    TempWorld _world;

private slots:
    // QTest runs this before the other tests, and a skip here skips them all. The moves below are
    // told apart from a deletion plus a new file by file identity, so without it the expected
    // requests would not hold.
    void initTestCase() {
        AppLog::init(logDirectory());
        if (!stampsAreReliable()) QSKIP("no file identities on this platform");
    }

    void moves_data() {
        QTest::addColumn<MoveCase>("c");
        QTest::addColumn<bool>("restart"); // the change made while no engine ran
        // Each case becomes two rows with the same expectations: the engine must reach the same
        // requests and record whether it was running during the change or found it at its next
        // start.
        auto rows = [](const char* name, const MoveCase& c) {
            QTest::newRow((QByteArray(name) + " (watching)").constData()) << c << false;
            QTest::newRow((QByteArray(name) + " (after a restart)").constData()) << c << true;
        };
        const QStringList all{"Proj/a.txt=u2", "Proj/b.txt=u3", "doc.txt=u1"};
        const QStringList folders{"Dest=6", "Proj=5"};
        rows("file renamed", {[](Rig& r) { QVERIFY(move(r, "doc.txt", "informe.txt")); },
                              Answer::Moves,
                              {},
                              {R"(/api/v1/files/41 {"name":"informe.txt","folder_id":null})"},
                              0,
                              0,
                              {"Proj/a.txt=u2", "Proj/b.txt=u3", "informe.txt=u1"},
                              folders});
        rows("file moved into another folder",
             {[](Rig& r) { QVERIFY(move(r, "Proj/a.txt", "Dest/a.txt")); },
              Answer::Moves,
              {},
              {R"(/api/v1/files/42 {"name":"a.txt","folder_id":6})"},
              0,
              0,
              {"Dest/a.txt=u2", "Proj/b.txt=u3", "doc.txt=u1"},
              folders});
        // The PATCH names folder 100, the id the server gives to Nueva, so the folder has to be
        // created there before the file can be moved into it.
        rows("file moved into a folder made here",
             {[](Rig& r) { QVERIFY(move(r, "doc.txt", "Nueva/doc.txt")); },
              Answer::Moves,
              {},
              {R"(/api/v1/files/41 {"name":"doc.txt","folder_id":100})"},
              0,
              0,
              {"Nueva/doc.txt=u1", "Proj/a.txt=u2", "Proj/b.txt=u3"},
              {"Dest=6", "Nueva=100", "Proj=5"}});
        // One PATCH for the folder is all that is expected. Its files keep their UUIDs and are
        // only recorded under the new path, with no request of their own.
        rows("folder renamed with its files",
             {[](Rig& r) { QVERIFY(move(r, "Proj", "Proyecto")); },
              Answer::Moves,
              {},
              {R"(/api/v1/folders/5 {"name":"Proyecto","parent_id":null})"},
              0,
              0,
              {"Proyecto/a.txt=u2", "Proyecto/b.txt=u3", "doc.txt=u1"},
              {"Dest=6", "Proyecto=5"}});
        // The move and the edit are separate: one PATCH for the folder, one upload for a.txt. Its
        // UUID must still be u2, as a file uploaded anew would show as "nuevo".
        rows("folder moved into another, one file edited in it",
             {[](Rig& r) {
                  QVERIFY(move(r, "Proj", "Dest/Proj"));
                  r.write("Dest/Proj/a.txt", "editado aquí");
              },
              Answer::Moves,
              {},
              {R"(/api/v1/folders/5 {"name":"Proj","parent_id":6})"},
              0,
              1, // the edit, as a new version of u2
              {"Dest/Proj/a.txt=u2", "Dest/Proj/b.txt=u3", "doc.txt=u1"},
              {"Dest/Proj=5", "Dest=6"}});
        rows("server without moves: deleted and uploaded as before",
             {[](Rig& r) { QVERIFY(move(r, "doc.txt", "informe.txt")); },
              Answer::NoRoute,
              {},
              {R"(/api/v1/files/41 {"name":"informe.txt","folder_id":null})"},
              1,
              1,
              {"Proj/a.txt=u2", "Proj/b.txt=u3", "informe.txt=nuevo"},
              folders});
        // The files are not tried one by one after the folder's PATCH fails to take effect, hence
        // a single PATCH. The folder comes back with the new id 100.
        rows("server that ignores the move: deleted and uploaded as before",
             {[](Rig& r) { QVERIFY(move(r, "Proj", "Proyecto")); },
              Answer::OldPlace,
              {},
              {R"(/api/v1/folders/5 {"name":"Proyecto","parent_id":null})"},
              3, // two files and the folder
              2,
              {"Proyecto/a.txt=nuevo", "Proyecto/b.txt=nuevo", "doc.txt=u1"},
              {"Dest=6", "Proyecto=100"}});
        // The record keeps the old path although the file already lies in Dest. That difference is
        // what lets a later push find the move again.
        rows("refused: nothing deleted or sent, it waits",
             {[](Rig& r) { QVERIFY(move(r, "Proj/a.txt", "Dest/a.txt")); },
              Answer::Refused,
              {},
              {R"(/api/v1/files/42 {"name":"a.txt","folder_id":6})"},
              0,
              0,
              all,
              folders});
        // The erased record is doc.txt, the first that world() adds. No PATCH is expected, because
        // there is nothing left on the server to move.
        rows("deleted on the server meanwhile: the moved copy goes up as new",
             {[](Rig& r) { QVERIFY(move(r, "doc.txt", "informe.txt")); },
              Answer::Moves,
              [](FakeCloud& c) { c.fileRecords.erase(c.fileRecords.begin()); },
              {},
              0,
              1,
              {"Proj/a.txt=u2", "Proj/b.txt=u3", "informe.txt=nuevo"},
              folders});
        // Only the hash in the listing of doc.txt changes. Zero uploads means that the local
        // content is not sent over the server's edit.
        rows("edited on the server meanwhile: moved, the edit comes with it",
             {[](Rig& r) { QVERIFY(move(r, "doc.txt", "informe.txt")); },
              Answer::Moves,
              [](FakeCloud& c) {
                  c.fileRecords[0].as_object()["hash_sha256"] =
                      json::toJson(Sha256::of("versión del servidor"));
              },
              {R"(/api/v1/files/41 {"name":"informe.txt","folder_id":null})"},
              0,
              0,
              {"Proj/a.txt=u2", "Proj/b.txt=u3", "informe.txt=u1"},
              folders});
    }

    // A folder made here goes up with one push and is renamed before the
    // next: that is a move of the folder the first push made (known by its
    // identity from that push on), not a deletion and a new folder, which
    // would drop what others hang on it (rights, links).
    void folderMadeHereThenRenamedBeforeTheNextPush_data() {
        QTest::addColumn<bool>("restart");
        QTest::newRow("watching") << false;
        QTest::newRow("after a restart") << true;
    }
    void folderMadeHereThenRenamedBeforeTheNextPush() {
        QFETCH(bool, restart);
        Rig r;
        world(r);
        AWAIT_DONE(r.engine->start());
        // Returning nullopt leaves the request to the scripted server, so only PATCH is answered
        // here.
        r.cloud.intercept = [&](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            if (q.method != "PATCH") return std::nullopt;
            return answerPatch(q, Answer::Moves, r.cloud);
        };
        // The spy has to exist before the change is emitted, or a quick run could end unseen. The
        // event names doc.txt, which is still there: it only sets off a run, and the run has to
        // find the real change by itself.
        const auto pushNow = [&r] {
            QSignalSpy runs(r.engine.get(), &SyncEngine::runFinished);
            r.watch->emitChange(r.path("doc.txt"), DirectoryWatch::Change::Removed);
            return runs.wait(5000);
        };
        QVERIFY(QDir().mkpath(r.path("Nueva")));
        QVERIFY(pushNow());
        AWAIT_DONE(r.engine->idle());
        QCOMPARE(r.engine->manifest().folders.idOf("Nueva"), std::optional<qint64>(100));
        r.cloud.tree.push_back(FakeCloud::folder(100, "Nueva", std::nullopt)); // as a server would
        // Marks where the history stands, so that the requests that created Nueva are left out of
        // the counts below.
        const qsizetype before = r.cloud.server.requests().size();
        QVERIFY(move(r, "Nueva", "Otra"));
        if (restart) {
            AWAIT_DONE(r.engine->stop());
            r.make();
            AWAIT_DONE(r.engine->start());
        } else {
            QVERIFY(pushNow());
            AWAIT_DONE(r.engine->idle());
        }
        QStringList patches;
        int deletes = 0;
        for (const auto& q : r.cloud.server.requests().mid(before)) {
            if (q.method == "PATCH") patches << QString::fromUtf8(q.path + ' ' + q.body);
            if (q.method == "DELETE") ++deletes;
        }
        QCOMPARE(patches, QStringList{R"(/api/v1/folders/100 {"name":"Otra","parent_id":null})"});
        QCOMPARE(deletes, 0);
        QCOMPARE(recordedFolders(r), (QStringList{"Dest=6", "Otra=100", "Proj=5"}));
        AWAIT_DONE(r.engine->stop());
    }

    void moves() {
        QFETCH(MoveCase, c);
        QFETCH(bool, restart);
        Rig r;
        world(r);
        QList<ActivityEntry> activity;
        // The callback belongs to one engine object, so it must be set again after r.make(), and
        // before start() so that no entry is missed.
        auto listen = [&] {
            r.engine->onActivity = [&](const ActivityEntry& e) { activity << e; };
        };
        listen();
        AWAIT_DONE(r.engine->start());
        // Shows that world() really is in step. If this start uploaded anything, the counts below
        // would say nothing about the move.
        QVERIFY(r.cloud.requestsTo("POST", "/upload/initiate").isEmpty());
        const qsizetype before = r.cloud.server.requests().size();
        r.cloud.intercept = [&](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
            if (q.method != "PATCH") return std::nullopt;
            return answerPatch(q, c.answer, r.cloud);
        };
        // The change falls between stop() and make(), when no engine can see it, and no event is
        // emitted afterwards. start() alone has to discover it by comparing with the record.
        if (restart) {
            AWAIT_DONE(r.engine->stop());
            c.change(r);
            if (c.server) c.server(r.cloud);
            r.make();
            listen();
            AWAIT_DONE(r.engine->start());
        } else {
            c.change(r);
            if (c.server) c.server(r.cloud);
            QSignalSpy runs(r.engine.get(), &SyncEngine::runFinished);
            r.watch->emitChange(r.path("doc.txt"), DirectoryWatch::Change::Removed);
            QVERIFY(runs.wait(5000));
            // The end of one run need not be the end of the work, so the requests are counted only
            // once the engine is idle.
            AWAIT_DONE(r.engine->idle());
        }
        QStringList patches;
        int deletes = 0;
        int uploads = 0;
        for (const auto& q : r.cloud.server.requests().mid(before)) {
            // Path and body are compared as text, so the order of the members counts too: name
            // first, then the parent.
            if (q.method == "PATCH") patches << QString::fromUtf8(q.path + ' ' + q.body);
            if (q.method == "DELETE") ++deletes;
            // An upload may take several requests, but is counted once, by the one that opens it.
            if (q.path.endsWith("/upload/initiate")) ++uploads;
        }
        QCOMPARE(patches, c.patches);
        QCOMPARE(deletes, c.deletes);
        QCOMPARE(uploads, c.uploads);
        QCOMPARE(recordedFiles(r), c.recorded);
        QCOMPARE(recordedFolders(r), c.folders);
        // Nothing is lost here whatever the server did.
        const QStringList here = r.files();
        // Every case starts with three files and only moves or edits them, so a fourth would be a
        // stray copy and a second a loss.
        QCOMPARE(here.size(), 3);
        const bool moved =
            std::any_of(activity.begin(), activity.end(), [](const ActivityEntry& e) {
                return e.kind == ActivityEntry::Kind::Moved;
            });
        // A Moved entry is expected only if the server was asked and agreed. The row with the file
        // deleted on the server has Answer::Moves but no PATCH, so it must not report one.
        QCOMPARE(moved, c.answer == Answer::Moves && !c.patches.isEmpty());
        if (c.answer == Answer::Refused) {
            // Named where the user looks, and asked again by the next push.
            QVERIFY(r.state.message().contains(QStringLiteral("no se pudo mover")));
            QVERIFY(std::any_of(activity.begin(), activity.end(), [](const ActivityEntry& e) {
                return e.kind == ActivityEntry::Kind::Failed && e.path == "Dest/a.txt";
            }));
            // From here the server allows the move, as if the right had been granted, and the
            // waiting move should go through without any new local change.
            r.cloud.intercept = [&](const RecordedRequest& q) -> std::optional<ScriptedResponse> {
                if (q.method != "PATCH") return std::nullopt;
                return answerPatch(q, Answer::Moves, r.cloud);
            };
            AWAIT_DONE(r.engine->syncNow());
            // Counted over the whole test: the refused PATCH and the accepted one.
            QCOMPARE(r.cloud.requestsTo("PATCH", "/files/42").size(), 2);
            QVERIFY(r.cloud.requestsTo("DELETE", "/").isEmpty());
            QCOMPARE(recordedFiles(r),
                     (QStringList{"Dest/a.txt=u2", "Proj/b.txt=u3", "doc.txt=u1"}));
        }
        // activity is declared after r and so is destroyed before it, while the engine's callback
        // still refers to it. The engine has to be stopped before the function ends.
        AWAIT_DONE(r.engine->stop());
    }
};

// Provides an application object without a GUI, which the signals and timed waits above need for
// their event loop.
QTEST_GUILESS_MAIN(TstSyncEngineMoves)
#include "tst_sync_engine_moves.moc"
