// Selective sync and ignored names: the pure rules as tables, then the
// engine on the scripted server carrying them out.
#include "async_test.h"
#include "common/app_log.h"
#include "engine_rig.h"
#include "platform/app_paths.h"
#include "sync_engine/ignore_rules.h"
#include "sync_engine/sync_selection.h"
#include "temp_world.h"

#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

// The data tables carry their values through Qt's meta types, so the enum is declared as one
// before it serves as a column and in QFETCH. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(LeftOutCopyAction)

namespace {

// A trashed folder counts as one name, "Fotos" and not the files in it, because the listing does
// not descend. Hidden names are included, and a trash that does not exist yet gives an empty list.
QStringList trashed() {
    QStringList names = QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files"))
                            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Sorted, so that a comparison with an expected list does not hang on the order of the
    // directory.
    names.sort();
    return names;
}

// Removes the whole Trash folder and not just its "files" part, so nothing else kept beside the
// files outlives a test either.
void emptyTrash() {
    QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash")).removeRecursively();
}

// An engine whose choice lives in a settings file of its own.
struct SelectionRig : Rig {
    // Members are built in the order they are declared, and the store below is constructed from
    // these settings, so this line must stay above it. The folder itself comes from the base
    // class, which is built before both.
    QSettings settings{dir.filePath("settings.ini"), QSettings::IniFormat};
    std::shared_ptr<SelectionStore> store =
        std::make_shared<SelectionStore>(settings, QStringLiteral("acct"), root());
    // The test and the engine share one store: a later exclude() or include() by the test is what
    // the engine's next run goes by. No test has to hand the choice over again.
    SelectionRig() { engine->setSelectionStore(store); }
    // Writes a key as it stands, with no account or folder in front, and syncs at once so the
    // value is in the file before the engine runs. Call it before start() if the first run is to
    // obey it.
    void setGlobal(const char* key, const QVariant& value) {
        settings.setValue(QString::fromLatin1(key), value);
        settings.sync();
    }
    // "Fotos" (id 5) on the server with two files, synchronised here.
    void syncedFotos() {
        // Three places have to agree for the folder to count as synchronised: the server's tree
        // and blobs, the files on disk, and the record of the last run. Change a content here and
        // its hash and size must change in all of them.
        cloud.tree = bj::array{FakeCloud::folder(5, "Fotos", std::nullopt)};
        cloud.blobs.insert("u1", "uno");
        cloud.blobs.insert("u2", "dos");
        write("Fotos/a.jpg", "uno");
        write("Fotos/sub/b.jpg", "dos");
        // The recorded hashes are those of the bytes just written, so both files count as
        // unedited. A test makes an unsent edit by writing over one of them afterwards; 3 is the
        // length of "uno" and of "dos".
        record({{"Fotos/a.jpg", "u1", Sha256::of("uno"), 3},
                {"Fotos/sub/b.jpg", "u2", Sha256::of("dos"), 3}},
               {{"Fotos", 5}, {"Fotos/sub", 6}});
        cloud.tree.push_back(FakeCloud::folder(6, "sub", 5));
        // The folder ids 5 and 6 place a.jpg in "Fotos" and b.jpg in "Fotos/sub", as on disk. The
        // feed gets no events, so these records are where a run can learn of the files.
        cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.jpg", "u1", "uno", 5, 1),
                                      FakeCloud::fileRecord("b.jpg", "u2", "dos", 6, 2)};
    }
    // Counts the requests and not what is left on the server, so even a deletion that was tried in
    // vain shows up.
    int serverDeletions() const { return cloud.requestsTo("DELETE", "/").size(); }
    // An upload counts from its first request on, so one begun and never completed is counted too.
    int uploads() const { return cloud.requestsTo("POST", "/upload/initiate").size(); }
};

} // namespace

// Qt Test runs each private slot as a test and feeds a slot from the one of the same name ending
// in _data, row by row. There is one object for the whole run, so _world outlives every test,
// while each engine test builds a rig of its own.
class TstSyncSelection : public QObject {
    Q_OBJECT
    TempWorld _world;

private slots:
    void initTestCase() { AppLog::init(logDirectory()); }
    // Qt Test calls this before each test and before each row of a table. The trash is shared by
    // them all: without this, a "Fotos" trashed in one row would still be found by trashed() in
    // the next.
    void init() { emptyTrash(); }

    // ---- the ignore patterns ---------------------------------------------------------

    void ignorePatterns_data() {
        // The names and types here must match the QFETCH lines of the test, and each row must give
        // its values in this order.
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QString>("rel");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("ignored");
        // With no patterns of the user's, a match can only come from the built-in rules.
        const QStringList none;
        // The built-in ones, at any depth.
        QTest::newRow("Thumbs.db") << none << "Fotos/Thumbs.db" << false << true;
        QTest::newRow("desktop.ini") << none << "desktop.ini" << false << true;
        QTest::newRow("editor backup") << none << "a/notas.txt~" << false << true;
        QTest::newRow("vim swap") << none << ".notas.txt.swp" << false << true;
        QTest::newRow("download in progress") << none << "iso/debian.iso.part" << false << true;
        // The program's own temporary names have to be covered as well, or a run could take a
        // half-written file for one of the user's.
        QTest::newRow("our own temporary") << none << "a/.velmora-Ab12Cd.tmp" << false << true;
        QTest::newRow("office lock") << none << "~$Informe.docx" << false << true;
        QTest::newRow("libreoffice lock") << none << ".~lock.Informe.odt#" << false << true;
        // The whole name has to match: a known name at its beginning is not enough.
        QTest::newRow("a name that only looks alike") << none << "Thumbs.db.txt" << false << false;
        // Likewise the extension counts only at the end of the name.
        QTest::newRow("swp inside a name") << none << "a.swp.txt" << false << false;
        // The user's own.
        const QStringList logs{"*.log"};
        // A pattern without a slash is held against the name alone, here "run.log", however deep
        // the file lies.
        QTest::newRow("glob anywhere") << logs << "a/b/c/run.log" << false << true;
        // The star may take "run", but then ".log" would have to end the name, and ".gz" follows.
        QTest::newRow("glob, other extension") << logs << "a/run.log.gz" << false << false;
        const QStringList anchored{"/build"};
        // A leading slash ties the pattern to the top of the synchronised folder, so "build"
        // matches and "src/build" in the next row does not.
        QTest::newRow("anchored at the top") << anchored << "build" << true << true;
        QTest::newRow("anchored: not deeper") << anchored << "src/build" << true << false;
        // The path itself does not match "/build"; its first folder does, and an ignored folder
        // takes everything below it along.
        QTest::newRow("anchored: what is inside goes along")
            << anchored << "build/out/x.o" << false << true;
        const QStringList foldersOnly{"cache/"};
        // The slash at the end restricts the pattern to folders. This row and the next have the
        // same path and differ only in isDir, which alone decides.
        QTest::newRow("folder pattern, a folder") << foldersOnly << "a/cache" << true << true;
        QTest::newRow("folder pattern, a file") << foldersOnly << "a/cache" << false << false;
        // isDir is false because it speaks of x.bin. That "a/cache" is a folder follows from
        // something lying inside it, so the pattern applies to it all the same.
        QTest::newRow("folder pattern, inside it")
            << foldersOnly << "a/cache/x.bin" << false << true;
        const QStringList inner{"docs/*.pdf"};
        // A slash in the middle anchors the pattern just as a leading one does: "docs" must be at
        // the top.
        QTest::newRow("inner slash anchors") << inner << "docs/a.pdf" << false << true;
        QTest::newRow("inner slash: not deeper") << inner << "x/docs/a.pdf" << false << false;
        // The star does not cross a slash, so it cannot stand for "sub/a".
        QTest::newRow("star stays inside a name") << inner << "docs/sub/a.pdf" << false << false;
        // The first pattern wants exactly two digits, so "informe-07.txt" matches and
        // "informe-7a.txt" fails at the "a". The second takes any first character except "a".
        const QStringList sets{"informe-[0-9][0-9].txt", "[!a]*.bak"};
        QTest::newRow("set") << sets << "informe-07.txt" << false << true;
        QTest::newRow("set, no match") << sets << "informe-7a.txt" << false << false;
        QTest::newRow("negated set") << sets << "b.bak" << false << true;
        QTest::newRow("negated set, no match") << sets << "a.bak" << false << false;
        const QStringList question{"?.tmp2"};
        QTest::newRow("question mark") << question << "x.tmp2" << false << true;
        // A question mark stands for exactly one character, and "xy" has two.
        QTest::newRow("question mark is one character") << question << "xy.tmp2" << false << false;
        const QStringList invalid{"[abc", "", "a//b"};
        // An open set, an empty pattern and an empty path component are each passed over. None of
        // them may end up matching everything, nor make the constructor fail.
        QTest::newRow("invalid patterns count for nothing") << invalid << "abc" << false << false;
    }
    void ignorePatterns() {
        QFETCH(QStringList, patterns);
        QFETCH(QString, rel);
        QFETCH(bool, isDir);
        QFETCH(bool, ignored);
        QCOMPARE(IgnoreRules(patterns).ignores(rel, isDir), ignored);
    }

    // Case matters unless the second argument says otherwise: "*.LOG" leaves "run.log" alone by
    // default and catches it when true is passed.
    void ignoreCaseFollowsTheDrive() {
        const QStringList patterns{"*.LOG"};
        QVERIFY(!IgnoreRules(patterns).ignores("run.log", false));
        QVERIFY(IgnoreRules(patterns, true).ignores("run.log", false));
    }

    void patternErrors_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "*.log" << true;
        QTest::newRow("anchored folder") << "/build/" << true;
        // Blanks alone count as an empty pattern.
        QTest::newRow("empty") << "   " << false;
        // Once the slash is taken as anchor or folder mark, no name is left to match.
        QTest::newRow("only a slash") << "/" << false;
        QTest::newRow("empty component") << "a//b" << false;
        // Paths are relative to the synchronised folder, so a pattern climbing out of it could
        // never match.
        QTest::newRow("dot dot") << "../x" << false;
        // In the source the backslash is doubled; the pattern tested holds a single one.
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("open set") << "[abc" << false;
        // A "]" directly after the opening bracket is a member of the set and does not close it.
        // The set here holds "]" and "a", and the second "]" closes it.
        QTest::newRow("closed set holding ]") << "[]a]" << true;
    }
    void patternErrors() {
        QFETCH(QString, pattern);
        QFETCH(bool, valid);
        // patternError() gives a value only when something is wrong, hence the negation.
        QCOMPARE(!IgnoreRules::patternError(pattern).has_value(), valid);
    }

    void patternLinesDropBlanksAndRepeats() {
        // The lines are trimmed before they are compared: the last "*.log" still carries a
        // carriage return and is a repeat of the first only without it. What is left keeps the
        // order of first appearance.
        QCOMPARE(IgnoreRules::patternLines(" *.log \n\n/build/\n*.log\r\n"),
                 (QStringList{"*.log", "/build/"}));
    }

    // ---- the decisions of selective sync ----------------------------------------------

    void leftOutCopy_data() {
        // An item gives its path, whether it is an ordinary file, the hash last synchronised and
        // the hash found here now. The folder may go to the trash only if no item holds something
        // the server lacks.
        QTest::addColumn<bool>("dirExists");
        QTest::addColumn<QList<LeftOutItem>>("items");
        QTest::addColumn<LeftOutCopyAction>("action");
        QTest::addColumn<QString>("unsynced");
        const QString h1 = Sha256::of("1"), h2 = Sha256::of("2");
        QTest::newRow("not here") << false << QList<LeftOutItem>{} << LeftOutCopyAction::Nothing
                                  << "";
        // An empty folder holds nothing to lose, so it goes as well.
        QTest::newRow("empty") << true << QList<LeftOutItem>{} << LeftOutCopyAction::Trash << "";
        QTest::newRow("all synchronised")
            << true << QList<LeftOutItem>{{"F/a", true, h1, h1}, {"F/b", true, h2, h2}}
            << LeftOutCopyAction::Trash << "";
        // One edited file is enough to keep the whole folder: F/a is unchanged, but F/b was h1
        // when synchronised and is h2 now. The result names the file that held it back.
        QTest::newRow("edited here")
            << true << QList<LeftOutItem>{{"F/a", true, h1, h1}, {"F/b", true, h1, h2}}
            << LeftOutCopyAction::Keep << "F/b";
        // Both hashes are empty here, which must not pass for "equal, therefore synchronised".
        QTest::newRow("never sent") << true << QList<LeftOutItem>{{"F/new", true, {}, {}}}
                                    << LeftOutCopyAction::Keep << "F/new";
        // There is a recorded hash but none of the present content. What cannot be read cannot be
        // shown to be on the server, so the folder stays.
        QTest::newRow("unreadable") << true << QList<LeftOutItem>{{"F/a", true, h1, {}}}
                                    << LeftOutCopyAction::Keep << "F/a";
        // Something that is not an ordinary file has no content to compare, so it keeps the folder
        // too.
        QTest::newRow("a link") << true << QList<LeftOutItem>{{"F/l", false, {}, {}}}
                                << LeftOutCopyAction::Keep << "F/l";
        // These files were never sent either, yet they are made by the system and hold no work of
        // the user's, so they do not keep the folder.
        QTest::newRow("system litter holds nothing")
            << true
            << QList<LeftOutItem>{{"F/Thumbs.db", true, {}, {}},
                                  {"F/x/.DS_Store", true, {}, {}},
                                  {"F/desktop.ini", true, {}, {}}}
            << LeftOutCopyAction::Trash << "";
        // Being ignored is no reason to let a file go. An ignored file is never sent, so this may
        // be the only copy, unlike the system litter above.
        QTest::newRow("an ignored file of the user's is kept")
            << true << QList<LeftOutItem>{{"F/notas.txt~", true, {}, {}}} << LeftOutCopyAction::Keep
            << "F/notas.txt~";
    }
    void leftOutCopy() {
        QFETCH(bool, dirExists);
        QFETCH(QList<LeftOutItem>, items);
        QFETCH(LeftOutCopyAction, action);
        QFETCH(QString, unsynced);
        const LeftOutCopy copy = decideLeftOutCopy(dirExists, items);
        QCOMPARE(copy.action, action);
        QCOMPARE(copy.unsynced, unsynced);
    }

    void leftOutBy_data() {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<QString>("by");
        QTest::newRow("the folder") << "Fotos"
                                    << "Fotos";
        QTest::newRow("inside") << "Fotos/2024/a.jpg"
                                << "Fotos";
        // Whole path components are compared. A plain test for the beginning "Fotos" would wrongly
        // take in "Fotos2/a.jpg".
        QTest::newRow("a longer name is another folder") << "Fotos2/a.jpg"
                                                         << "";
        // Both "Docs" and "Docs/Viejo" are left out and both contain the path; the answer is the
        // upper one.
        QTest::newRow("the topmost of two") << "Docs/Viejo/x"
                                            << "Docs";
        QTest::newRow("outside") << "a.txt"
                                 << "";
        QTest::newRow("the top itself") << ""
                                        << "";
    }
    void leftOutBy() {
        QFETCH(QString, rel);
        QFETCH(QString, by);
        const QSet<QString> folders{"Fotos", "Docs", "Docs/Viejo"};
        // No folder and an empty name compare as equal here, so "" in the table means "not left
        // out". The namespace is spelled out because the slot of the same name hides the function.
        QCOMPARE(velmora::leftOutBy(rel, folders).value_or(QString()), by);
    }

    void foldersBack_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("now");
        QTest::addColumn<QStringList>("back");
        // "B" is still on the list, so only "A" has come back.
        QTest::newRow("checked again")
            << QStringList{"A", "B"} << QStringList{"B"} << QStringList{"A"};
        // "A/x" has gone from the list, but "A" now covers it, so it is still left out and nothing
        // comes back.
        QTest::newRow("still below one left out")
            << QStringList{"A/x"} << QStringList{"A"} << QStringList{};
        // "A" is back even though a part of it stays out; "A/x" is not reported.
        QTest::newRow("the parent checked, the child still out")
            << QStringList{"A", "A/x"} << QStringList{"A/x"} << QStringList{"A"};
        QTest::newRow("nothing before") << QStringList{} << QStringList{"A"} << QStringList{};
    }
    void foldersBack() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, now);
        QFETCH(QStringList, back);
        QCOMPARE(velmora::foldersBack(before, QSet<QString>(now.begin(), now.end())), back);
    }

    void bigNewFolders_data() {
        QTest::addColumn<QList<qint64>>("fresh");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QStringList>("waiting");
        QTest::addColumn<QList<qint64>>("bytes");
        // Tree: 1 Videos (400) / 2 Videos/2024 (300); 3 Docs (10); 4 Docs/Nuevo (900).
        QTest::newRow("a new folder counted with what is below it")
            << QList<qint64>{1, 2} << qint64(600) << QStringList{"Videos"} << QList<qint64>{700};
        // 400 + 300 is exactly 700, and only a sum above the limit has to wait.
        QTest::newRow("at the limit comes down")
            << QList<qint64>{1, 2} << qint64(700) << QStringList{} << QList<qint64>{};
        // "Docs" is known already, so the question is about "Docs/Nuevo" alone, with its own 900
        // bytes.
        QTest::newRow("a new folder inside a known one")
            << QList<qint64>{4} << qint64(500) << QStringList{"Docs/Nuevo"} << QList<qint64>{900};
        QTest::newRow("known folders are never asked about")
            << QList<qint64>{} << qint64(1) << QStringList{} << QList<qint64>{};
        // A limit of 0 switches the question off, whatever the sizes.
        QTest::newRow("no limit") << QList<qint64>{1, 2, 3, 4} << qint64(0) << QStringList{}
                                  << QList<qint64>{};
        // "Docs" comes to 10 + 900 = 910. "Docs/Nuevo" is over the limit by itself too, but the
        // question about its parent already covers it.
        QTest::newRow("only the topmost new one")
            << QList<qint64>{3, 4} << qint64(100) << QStringList{"Docs"} << QList<qint64>{910};
    }
    void bigNewFolders() {
        QFETCH(QList<qint64>, fresh);
        QFETCH(qint64, limit);
        QFETCH(QStringList, waiting);
        QFETCH(QList<qint64>, bytes);
        const QList<QPair<qint64, QString>> tree{
            {1, "Videos"}, {2, "Videos/2024"}, {3, "Docs"}, {4, "Docs/Nuevo"}};
        // Each number counts only the files directly in that folder; adding up what lies below is
        // the work of the function under test.
        const QHash<qint64, qint64> bytesIn{{1, 400}, {2, 300}, {3, 10}, {4, 900}};
        QStringList paths;
        QList<qint64> sizes;
        for (const WaitingFolder& w : velmora::bigNewFolders(
                 tree, QSet<qint64>(fresh.begin(), fresh.end()), bytesIn, limit)) {
            paths << w.path;
            sizes << w.bytes;
        }
        QCOMPARE(paths, waiting);
        QCOMPARE(sizes, bytes);
    }

    void storeKeepsOneChoicePerAccountAndFolder() {
        // Declared before the settings so that it is destroyed after them: QSettings writes
        // pending changes when it goes, and its file's folder must still exist then.
        QTemporaryDir dir;
        QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
        SelectionStore mine(settings, "a1", "/home/ana/Velmora");
        mine.exclude("Fotos/2024");
        mine.exclude("Fotos"); // takes the one below along
        mine.addWaiting({"Videos", 123});
        mine.addWaiting({"Fotos/Grande", 9}); // inside one left out: nothing to ask
        QCOMPARE(mine.read().excluded, QStringList{"Fotos"});
        QCOMPARE(mine.read().waiting, (QList<WaitingFolder>{{"Videos", 123}}));
        // Another account, another folder: everything synchronised.
        QVERIFY(SelectionStore(settings, "a2", "/home/ana/Velmora").read().excluded.isEmpty());
        // The same account with another folder on disk is a choice of its own.
        QVERIFY(SelectionStore(settings, "a1", "/otra").read().excluded.isEmpty());
        // A change made through another handle (the command line) is read.
        SelectionStore(settings, "a1", "/home/ana/Velmora").include("Videos");
        // include() takes a folder off the waiting list as well as off the excluded one, and
        // read() sees the change although another store object made it.
        QVERIFY(mine.read().waiting.isEmpty());
        mine.include("Fotos");
        QVERIFY(mine.read().excluded.isEmpty());
        // The limit: 500 MB unless set; 0 never asks.
        QCOMPARE(mine.read().bigFolderLimitBytes, 500LL * 1024 * 1024);
        // Given as text, the way an INI file hands its values back. The key has no account in it,
        // so the limit holds for all of them.
        settings.setValue("big_folder_limit_mb", "0");
        settings.sync();
        QCOMPARE(mine.read().bigFolderLimitBytes, 0);
    }

    // ---- the engine ------------------------------------------------------------------

    void leftOutFolderGoesOnlyWhenNothingUnsynced_data() {
        // An empty extraRel adds nothing. Otherwise the file is written after the folder was set
        // up as synchronised, so a new path is a file never sent and "Fotos/a.jpg" is an edit.
        QTest::addColumn<QString>("extraRel");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<bool>("kept");
        QTest::newRow("only what was synchronised") << "" << QByteArray() << false;
        QTest::newRow("system litter beside it") << "Fotos/Thumbs.db" << QByteArray("x") << false;
        QTest::newRow("a file never sent") << "Fotos/sub/nuevo.txt" << QByteArray("mío") << true;
        QTest::newRow("an edit not sent") << "Fotos/a.jpg" << QByteArray("editada") << true;
    }
    void leftOutFolderGoesOnlyWhenNothingUnsynced() {
        QFETCH(QString, extraRel);
        QFETCH(QByteArray, extra);
        QFETCH(bool, kept);
        SelectionRig r;
        r.syncedFotos();
        if (!extraRel.isEmpty()) r.write(extraRel, extra);
        // Excluded before the first run, so the engine meets a folder that is on disk and on
        // record but no longer wanted.
        r.store->exclude("Fotos");
        AWAIT_DONE(r.engine->start());
        // Never deleted on the server, nothing of it sent.
        QCOMPARE(r.serverDeletions(), 0);
        QCOMPARE(r.uploads(), 0);
        // A copy kept back is no failure: the run ends as synchronised and only the message speaks
        // of it.
        QCOMPARE(r.state.status(), SyncStatus::synced);
        if (kept) {
            QVERIFY(r.exists("Fotos/a.jpg"));
            QVERIFY(r.exists(extraRel));
            // One entry for the folder, not one for each file in it. Its unsynced path must be the
            // very file that was added or edited.
            QCOMPARE(r.engine->keptLeftOutCopies().size(), 1);
            QCOMPARE(r.engine->keptLeftOutCopies().first().unsynced, extraRel);
            QVERIFY2(r.state.message().contains(extraRel), qPrintable(r.state.message()));
            QVERIFY(trashed().isEmpty());
        } else {
            QVERIFY(!r.exists("Fotos"));
            // The folder is moved in one piece, so its files do not appear singly in the trash.
            QCOMPARE(trashed(), QStringList{"Fotos"});
            // The record has to go together with the files. A file on record but missing from disk
            // would look like one the user deleted here.
            QVERIFY(r.engine->manifest().files.isEmpty());
            QVERIFY(r.engine->keptLeftOutCopies().isEmpty());
        }
        // A second run neither makes the folder again nor deletes it anywhere.
        AWAIT_DONE(r.engine->syncNow());
        // The outcome has to be stable: a kept copy is still there, and a trashed one has not been
        // downloaded again.
        QCOMPARE(r.exists("Fotos"), kept);
        QCOMPARE(r.serverDeletions(), 0);
        QCOMPARE(r.uploads(), 0);
        AWAIT_DONE(r.engine->stop());
    }

    void serverChangesInALeftOutFolderStayThere() {
        SelectionRig r;
        r.cloud.tree = bj::array{FakeCloud::folder(5, "Fotos", std::nullopt)};
        r.cloud.blobs.insert("u9", "raíz");
        r.write("suelto.jpg", "raíz");
        // The size is taken from the bytes, since "raíz" has four letters but five bytes in UTF-8.
        // The 10 at the end goes with the feed below, whose events begin at 11.
        r.record({{"suelto.jpg", "u9", Sha256::of("raíz"), int(QByteArray("raíz").size())}},
                 {{"Fotos", 5}}, 10);
        r.store->exclude("Fotos");
        using F = FakeCloud;
        // Three ways for something to arrive in the folder: a new file, a new subfolder, and a
        // synchronised file moved in from the top.
        r.cloud.feed << bj::array{
            r.cloud.serverFile(11, "nueva.jpg", "u1", "nueva", 5),
            F::folderEvent(12, "folder_created", 6, "2024", 5),
            // A synchronised file moved into it on the server: it leaves
            // this device, and stays on the server.
            F::fileEvent(13, "file_updated", "suelto.jpg", "u9", Sha256::of("raíz"), 5)};
        // The tree must also show the subfolder that event 12 creates, so that listing and feed
        // agree.
        r.cloud.tree.push_back(F::folder(6, "2024", 5));
        AWAIT_DONE(r.engine->start());
        QVERIFY(r.cloud.requestsTo("GET", "/sync/download/").isEmpty());
        QVERIFY(!r.exists("Fotos"));
        QVERIFY(!r.exists("suelto.jpg"));
        // The moved file leaves by way of the trash. It had lain at the top, so it is found there
        // under its own name.
        QCOMPARE(trashed(), QStringList{"suelto.jpg"});
        QVERIFY(r.engine->manifest().files.isEmpty());
        QCOMPARE(r.serverDeletions(), 0);
        // Opening one of its files for editing makes no copy in it.
        AWAIT_OK(const auto local, r.engine->ensureLocal("u1", "Fotos/nueva.jpg"));
        // The call succeeds and yields nothing: a left-out file is not an error, it just has no
        // local copy.
        QVERIFY(!local);
        AWAIT_DONE(r.engine->stop());
    }

    void aFolderCheckedAgainComesDown() {
        SelectionRig r;
        r.syncedFotos();
        r.store->exclude("Fotos");
        AWAIT_DONE(r.engine->start());
        // Makes sure the folder really went, or the checks below would pass on the old files.
        QVERIFY(!r.exists("Fotos"));
        r.store->include("Fotos");
        AWAIT_DONE(r.engine->syncNow());
        // The feed has no events for these two files. The engine must find them through the
        // server's own listing, which is why syncedFotos() fills in the tree and the records.
        QCOMPARE(r.read("Fotos/a.jpg"), QByteArray("uno"));
        QCOMPARE(r.read("Fotos/sub/b.jpg"), QByteArray("dos"));
        QCOMPARE(r.serverDeletions(), 0);
        QCOMPARE(r.uploads(), 0);
        QVERIFY(r.engine->manifest().files.contains("Fotos/sub/b.jpg"));
        AWAIT_DONE(r.engine->stop());
    }

    void ignoredLocalItemsNeverReachTheServer() {
        SelectionRig r;
        r.setGlobal(SelectionStore::kIgnorePatternsKey, QStringList{"*.log", "/build/"});
        r.cloud.blobs.insert("u1", "del servidor");
        // Recorded, and deleted here since: an ignored name is not deleted
        // on the server either.
        r.record({{"viejo.log", "u1", Sha256::of("del servidor"), 12}}, {}, 10);
        // Ignored through its top folder by "/build/". The next file lies in a "build" below
        // "src", which the leading slash does not reach, so it must be sent.
        r.write("build/out.o", "x");
        r.write("src/build/keep.c", "c");
        r.write("notas.txt~", "x");
        r.write("Thumbs.db", "x");
        r.write("a.log", "x");
        r.write("informe.txt", "y");
        // An ignored name arriving from the server still comes down.
        r.cloud.feed << bj::array{r.cloud.serverFile(11, "servidor.log", "u2", "suyo")};
        AWAIT_DONE(r.engine->start());
        QStringList sent;
        // The request carries the bare name and not the path, so src/build/keep.c appears as
        // "keep.c".
        for (int i = 0; i < r.uploads(); ++i)
            sent << QString::fromStdString(
                std::string(initiateBody(r.cloud, i).at("name").as_string()));
        sent.sort();
        QCOMPARE(sent, (QStringList{"informe.txt", "keep.c"}));
        QCOMPARE(r.read("servidor.log"), QByteArray("suyo"));
        QCOMPARE(r.serverDeletions(), 0);
        // No folder "build" at the top on the server; the one below "src" is.
        const auto made = r.cloud.requestsTo("POST", "/folders");
        // These two are "src" and the "build" inside it, both needed to hold keep.c.
        QCOMPARE(made.size(), 2);
        // A change of an ignored file sends nothing.
        QSignalSpy runs(r.engine.get(), &SyncEngine::runFinished);
        r.write("b.log", "x");
        r.watch->emitChange(r.path("b.log"), DirectoryWatch::Change::Modified);
        // wait() returns false when no signal came within 400 ms, which is what is wanted. The spy
        // was made after start(), so the first run does not count.
        QVERIFY(!runs.wait(400));
        AWAIT_DONE(r.engine->stop());
    }

    void bigNewFolderWaitsForTheUsersYes() {
        SelectionRig r;
        // The limit is in MB, so "Videos" with its 2 MB is over it and "Docs" with five bytes is
        // far below.
        r.setGlobal(SelectionStore::kBigFolderLimitKey, "1");
        using F = FakeCloud;
        r.cloud.tree =
            bj::array{F::folder(7, "Videos", std::nullopt), F::folder(8, "Docs", std::nullopt)};
        bj::object big = F::fileRecord("peli.mp4", "u1", "fotogramas", 7, 1);
        // Only the record claims 2 MB; the blob is ten bytes. The limit is thus crossed without
        // moving real data, and the decision rests on the size the server states.
        big["size"] = 2 * 1024 * 1024;
        r.cloud.fileRecords = bj::array{big, F::fileRecord("a.txt", "u2", "texto", 8, 2)};
        r.cloud.feed << bj::array{r.cloud.serverFile(1, "peli.mp4", "u1", "fotogramas", 7),
                                  r.cloud.serverFile(2, "a.txt", "u2", "texto", 8)};
        // The spy must exist before start(), or the question asked during the first run would be
        // missed.
        QSignalSpy asked(r.engine.get(), &SyncEngine::bigFolderWaiting);
        AWAIT_DONE(r.engine->start());
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().at(0).toString(), QStringLiteral("Videos"));
        // The question is kept in the store with its size, not just signalled.
        QCOMPARE(r.store->read().waiting, (QList<WaitingFolder>{{"Videos", 2 * 1024 * 1024}}));
        QVERIFY(!r.exists("Videos"));
        // A folder that waits does not hold up the others: "Docs" is just as new and comes down in
        // the same run.
        QCOMPARE(r.read("Docs/a.txt"), QByteArray("texto"));
        QVERIFY2(r.state.message().contains("Videos"), qPrintable(r.state.message()));
        QCOMPARE(r.serverDeletions(), 0);
        // Yes: it comes down.
        r.store->include("Videos");
        AWAIT_DONE(r.engine->syncNow());
        QCOMPARE(r.read("Videos/peli.mp4"), QByteArray("fotogramas"));
        // Still the one question from the first run: a folder the user has accepted is not asked
        // about again.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(r.serverDeletions(), 0);
        AWAIT_DONE(r.engine->stop());
    }
};

// The tests need an event loop for signals and awaited calls but no display.
QTEST_GUILESS_MAIN(TstSyncSelection)
#include "tst_sync_selection.moc"
