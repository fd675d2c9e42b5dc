/*
 * Checks the sync record and its journal on real temporary folders, then the sync status, the name
 * rules and the hash cache, in four test classes run one after another by main(). The record is
 * changed in memory and written by saveSync(), while put(), drop(), noteSent() and
 * journalFolders() leave lines in a journal beside it that the next loadSync() replays. A killed
 * run is played by letting a Manifest go out of scope unsaved and loading a new one from the same
 * path. Tests that touch the disk make their own temporary folder, so no test depends on another
 * having run.
 */
#include "common/errors.h"
#include "platform/file_stamp.h"
#include "sync_engine/hash_cache.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_names.h"
#include "sync_engine/sync_state.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <vector>

using namespace velmora;

namespace {
using Change = std::pair<const char*, std::function<void(Manifest&)>>;
// One table serves both the data function and the test, which pass only an index between them. A
// new way of changing the record belongs here, and gets its row by itself.
const std::vector<Change>& changes() {
    static const std::vector<Change> table{
        {"file entry replaced in place",
         [](Manifest& m) {
             // The key stays and only the value changes, so neither the number of files nor their
             // order gives this change away.
             m.files.insert("a.txt", ManifestEntry{QStringLiteral("u1"), QStringLiteral("h9"), 9});
         }},
        {"file removed", [](Manifest& m) { m.files.remove("b.txt"); }},
        {"files cleared", [](Manifest& m) { m.files.clear(); }},
        {"folder id changed", [](Manifest& m) { m.folders.insert("Ventas", 8); }},
        {"folder moved below another", [](Manifest& m) { m.folders.moveBelow("Ventas", "Otra"); }},
        {"folders moved away",
         [](Manifest& m) {
             // The contents leave through another object's constructor, with no call to a changing
             // method on m.folders.
             FolderIndex taken = std::move(m.folders);
             Q_UNUSED(taken);
         }},
        {"folders replaced by a copy of other contents",
         [](Manifest& m) {
             FolderIndex other;
             // Both indexes have had one insert by now, so a plain count of changes kept in each
             // object would read the same before and after the assignment.
             other.insert("Compras", 3);
             m.folders = other;
         }},
        {"cursor", [](Manifest& m) { m.cursor = 5; }},
        {"event at the cursor",
         [](Manifest& m) {
             m.cursor = 5;
             // Saves the cursor first, so that the mark is the only thing left to write. If the
             // next save took the record for unchanged, the file would lack the mark and differ
             // from encode().
             m.saveSync();
             m.cursorEvent = CursorEvent{5, QStringLiteral("0123456789abcdef")};
         }},
        {"root", [](Manifest& m) { m.root = QStringLiteral("/otra"); }},
        {"time of the last full comparison", [](Manifest& m) { m.healedAt = 1700000000000; }},
        {"account",
         [](Manifest& m) {
             m.account = SyncAccount{QStringLiteral("https://b"), 2};
         }},
    };
    return table;
}

// Makes the folders above the path as needed. A failed QVERIFY returns from this helper only; the
// calling test goes on, already marked as failed. The file is closed on return, so the bytes are
// there for the next read.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
// A file that cannot be opened reads as empty, the same as an empty one. Where the difference
// matters the tests ask QFile::exists.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// Covers reading, writing and replaying the record, and the rules on when a save may be skipped
// and whose record may be used.
class TstManifest : public QObject {
    Q_OBJECT
private slots:
    void missingFileIsAnEmptyManifest() {
        QTemporaryDir dir;
        Manifest m(dir.filePath("app/sub/manifest.json"));
        // Values set before the load, to show that loading replaces what is in memory even when
        // there is no file to read.
        m.cursor = 9;
        m.files.insert("x", {});
        m.loadSync();
        QCOMPARE(m.cursor, 0);
        QVERIFY(m.files.isEmpty());
        QVERIFY(m.folders.isEmpty());
        m.saveSync(); // creates the directory
        // An unset root, account or time leaves no member behind, not even a null one.
        QCOMPARE(readFile(m.file), QByteArray(R"({"cursor":0,"files":{},"folders":{}})"));
    }

    void loads_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<QByteArray>("expectedFiles"); // re-encoded files member
        // A whole number written as a decimal is accepted. "files" is missing here and loads as
        // empty.
        QTest::newRow("float cursor")
            << QByteArray(R"({"cursor":12.0})") << qint64(12) << QByteArray("{}");
        QTest::newRow("null members")
            << QByteArray(R"({"cursor":null,"files":null,"folders":null})") << qint64(0)
            << QByteArray("{}");
        // An absent hash and a null one are the same on loading, and both are written back as
        // null.
        QTest::newRow("uuid null, size 5")
            << QByteArray(R"({"cursor":3,"files":{"a.txt":{"uuid":null,"size":5}}})") << qint64(3)
            << QByteArray(R"({"a.txt":{"uuid":null,"hash":null,"size":5}})");
        QTest::newRow("no size") << QByteArray(R"({"files":{"a":{"uuid":"u","hash":"h"}}})")
                                 << qint64(0)
                                 << QByteArray(R"({"a":{"uuid":"u","hash":"h","size":0}})");
        // The record is read without a JSON tree when it is as save() writes
        // it, the plain way otherwise: both give the same record.
        QTest::newRow("members not known here, of every kind")
            << QByteArray(R"({"extra":{"a":[1,{"b":null}]},"files":{"a":{"uuid":"u","hash":"h",)"
                          R"("size":1,"more":[{"x":1}],"note":"n"}},"cursor":4,"list":[1,2]})")
            << qint64(4) << QByteArray(R"({"a":{"uuid":"u","hash":"h","size":1}})");
        // The cursor 7.9 is cut to 7, not rounded to 8, and the size 2.0 is written back as 2.
        // "sending" appears only on the file that has it: "b" is written without the member.
        QTest::newRow("a version on its way, sizes written as decimals")
            << QByteArray(R"({"cursor":7.9,"files":{"a":{"uuid":"u","hash":"h","size":2.0,)"
                          R"("sending":"s"},"b":{"uuid":"v","hash":null,"size":3}}})")
            << qint64(7)
            << QByteArray(R"({"a":{"uuid":"u","hash":"h","size":2,"sending":"s"},)"
                          R"("b":{"uuid":"v","hash":null,"size":3}})");
        // The second entry replaces the first whole. Nothing is merged.
        QTest::newRow("a path given twice")
            << QByteArray(R"({"files":{"a":{"uuid":"u1","size":1},"a":{"uuid":"u2","size":2}}})")
            << qint64(0) << QByteArray(R"({"a":{"uuid":"u2","hash":null,"size":2}})");
    }
    void loads() {
        QFETCH(QByteArray, text);
        QFETCH(qint64, cursor);
        QFETCH(QByteArray, expectedFiles);
        // decode() and encode() work on memory alone, so the path is never opened.
        Manifest m(QStringLiteral("unused"));
        m.decode(text);
        QCOMPARE(m.cursor, cursor);
        const QByteArray encoded = m.encode();
        // Only the files member is compared as text, so rows need not spell out the rest of the
        // record.
        const auto top = json::asObject(json::parse(encoded));
        QCOMPARE(json::dump(top.at("files")), expectedFiles);
    }

    // "type" stands for JSON that can be read but holds the wrong kind of value, "format" for text
    // that is not one valid JSON document.
    void malformedFilesFailToLoad_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder id is a string") << QByteArray(R"({"folders":{"A":"7"}})") << "type";
        QTest::newRow("file record not an object") << QByteArray(R"({"files":{"a":3}})") << "type";
        QTest::newRow("top level list") << QByteArray("[1]") << "type";
        QTest::newRow("not json") << QByteArray("{\"cursor\":") << "format";
        // The byte 0xff never occurs in UTF-8.
        QTest::newRow("not utf-8") << QByteArray("{\"files\":{\"\xff\":{}}}") << "format";
        // 1e300 is a valid JSON number but far beyond the roughly 9.2e18 a qint64 can hold, so it
        // is refused instead of being clamped.
        QTest::newRow("a size out of range")
            << QByteArray(R"({"files":{"a":{"size":1e300}}})") << "type";
        // A null is refused for a folder's id, although loads() shows it accepted for the cursor,
        // for the whole folders member and for a file's uuid.
        QTest::newRow("a folder id null") << QByteArray(R"({"folders":{"A":null}})") << "type";
        QTest::newRow("files a list") << QByteArray(R"({"files":[]})") << "type";
        // true is not taken for 1.
        QTest::newRow("a cursor that is true") << QByteArray(R"({"cursor":true})") << "type";
        QTest::newRow("a uuid that is a number")
            << QByteArray(R"({"files":{"a":{"uuid":5}}})") << "type";
        // The first object is complete and valid by itself, so the reader has to look past its end
        // to refuse this.
        QTest::newRow("text after the record") << QByteArray(R"({"cursor":1} {})") << "format";
    }
    void malformedFilesFailToLoad() {
        QFETCH(QByteArray, text);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        writeFile(dir.filePath("manifest.json"), text);
        Manifest m(dir.filePath("manifest.json"));
        // The two kinds are told apart by the exception's type. An exception of another type is
        // not caught here.
        try {
            m.loadSync();
            QFAIL("load should fail");
        } catch (const TypeError&) {
            QCOMPARE(kind, QStringLiteral("type"));
        } catch (const JsonFormatError&) {
            QCOMPARE(kind, QStringLiteral("format"));
        }
        // Nothing is repaired or moved aside.
        QCOMPARE(readFile(dir.filePath("manifest.json")), text);
    }

    void orderIsKeptAndTheSameTextIsWrittenBack() {
        QTemporaryDir dir;
        // The paths are out of alphabetical order on purpose: a sorted map would write a.txt
        // before z.txt. "Año 2024" must come back as plain UTF-8, not as an escape.
        const QByteArray text =
            R"({"cursor":41,"files":{"z.txt":{"uuid":"u1","hash":"aa","size":1},)"
            R"("Ventas/b.pdf":{"uuid":null,"hash":null,"size":0},"a.txt":{"uuid":"u3","hash":"cc","size":3}},)"
            R"("folders":{"Ventas":7,"Año 2024":3}})";
        writeFile(dir.filePath("manifest.json"), text);
        Manifest m(dir.filePath("manifest.json"));
        m.loadSync();
        QCOMPARE(m.files.keys(), (QList<QString>{"z.txt", "Ventas/b.pdf", "a.txt"}));
        m.saveSync();
        QCOMPARE(readFile(m.file), text);

        // Replacing keeps the place; removing and adding again goes to the end.
        m.files.insert("z.txt", ManifestEntry{QStringLiteral("u9"), QStringLiteral("ff"), 9});
        m.files.remove("Ventas/b.pdf");
        m.files.insert("Ventas/b.pdf", ManifestEntry{});
        QCOMPARE(m.files.keys(), (QList<QString>{"z.txt", "a.txt", "Ventas/b.pdf"}));
        // The lookup by uuid follows the replacement: z.txt now answers to u9, and u1 leads
        // nowhere.
        QCOMPARE(m.files.firstPathOf("u9"), std::optional<QString>("z.txt"));
        QVERIFY(!m.files.firstPathOf("u1"));
    }

    void unchangedSavesLeaveTheFileAloneButNeverMissAChange() {
        QTemporaryDir dir;
        Manifest m(dir.filePath("manifest.json"));
        m.files.insert("a.txt", ManifestEntry{QStringLiteral("u1"), QStringLiteral("h1"), 1});
        m.saveSync();
        // The stamp tells a rewrite from no write at all, which comparing the contents could not:
        // the bytes would be the same either way.
        const auto first = fileStamp(m.file);
        QVERIFY(first);
        m.saveSync(); // same text: not written again
        QCOMPARE(fileStamp(m.file), first);

        // Someone else wrote the file: the next save writes ours back.
        writeFile(m.file, R"({"cursor":99})");
        // Nothing changed in memory since the last save, so skipping on that ground alone would
        // leave the foreign text in place. The file on disk has to be looked at too.
        m.saveSync();
        QCOMPARE(readFile(m.file), m.encode());

        // A change in memory is always written.
        m.cursor = 5;
        m.saveSync();
        // A second Manifest knows only what the file says, so this proves the write and not the
        // value still in memory.
        Manifest back(m.file);
        back.loadSync();
        QCOMPARE(back.cursor, 5);
        QFile::remove(m.file);
        m.saveSync(); // gone: written again
        QVERIFY(QFile::exists(m.file));
    }

    // An unchanged record is not even encoded again; each way of changing it
    // must still reach the file.
    void everyKindOfChangeIsWritten_data() {
        QTest::addColumn<int>("change");
        for (int i = 0; i < int(changes().size()); ++i)
            QTest::newRow(changes()[size_t(i)].first) << i;
    }
    void everyKindOfChangeIsWritten() {
        QFETCH(int, change);
        QTemporaryDir dir;
        Manifest m(dir.filePath("manifest.json"));
        // The record every row starts from. It holds what the changes act on: a.txt to replace,
        // b.txt to remove, Ventas to renumber or move, and a root to alter.
        m.files.insert("a.txt", ManifestEntry{QStringLiteral("u1"), QStringLiteral("h1"), 1});
        m.files.insert("b.txt", ManifestEntry{QStringLiteral("u2"), QStringLiteral("h2"), 2});
        m.folders.insert("Ventas", 7);
        m.root = QStringLiteral("/r");
        m.saveSync();
        // The second save has nothing to write. The change made next must get the record out of
        // that settled state.
        m.saveSync();
        const QByteArray before = readFile(m.file);

        changes()[size_t(change)].second(m);
        m.saveSync();
        // Makes sure the row did change the text. Otherwise the comparison below would hold even
        // if nothing had been written.
        QVERIFY(m.encode() != before);
        QCOMPARE(readFile(m.file), m.encode());
    }

    // Every tree load records each folder again where it already is, and a
    // push records files as they were: that is no change, and a record of
    // 100,000 files is then neither encoded nor written again.
    void theSameValuesAgainAreNoChange() {
        Manifest m(QStringLiteral("unused.json"));
        m.files.insert("a.txt", ManifestEntry{QStringLiteral("u1"), QStringLiteral("h1"), 1});
        m.folders.insert("Ventas", 7);
        m.folders.insert("Ventas/2024", 8);
        // The versions are what is compared here, since nothing is saved: a value set again must
        // not raise them.
        const quint64 files = m.files.version();
        const quint64 folders = m.folders.version();
        m.files.insert("a.txt", ManifestEntry{QStringLiteral("u1"), QStringLiteral("h1"), 1});
        m.folders.insert("Ventas", 7);
        m.folders.insert("Ventas/2024", 8);
        QCOMPARE(m.files.version(), files);
        QCOMPARE(m.folders.version(), folders);
        // Same path, but its id goes from 8 to 9: that is a change, and it replaces the id instead
        // of adding a second one.
        m.folders.insert("Ventas/2024", 9);
        QVERIFY(m.folders.version() != folders);
        QCOMPARE(m.folders.idOf("Ventas/2024"), std::optional<qint64>(9));
    }

    // The time of the last full comparison lives in the record; a record
    // started afresh (another root, a server adopted) has never been compared.
    void timeOfTheLastComparisonRoundTrips() {
        QTemporaryDir dir;
        Manifest m(dir.filePath("manifest.json"));
        m.healedAt = 1700000000123;
        m.saveSync();
        Manifest back(m.file);
        back.loadSync();
        QCOMPARE(back.healedAt, std::optional<qint64>(1700000000123));
        back.resetFor(QStringLiteral("/otra"));
        QVERIFY(!back.healedAt);
        writeFile(m.file, R"({"cursor":3})");
        // A file without the time gives none, not a time of 0.
        back.loadSync();
        QVERIFY(!back.healedAt);
    }

    // A run killed after placing files and before saving: the next load
    // finds what the journal says was placed, moved or deleted on disk.
    void journalReplaysChangesOfAKilledRun() {
        QTemporaryDir dir;
        const QString path = dir.filePath("manifest.json");
        const ManifestEntry a{QStringLiteral("ua"), QStringLiteral("ha"), 1};
        const ManifestEntry b{QStringLiteral("ub"), QStringLiteral("hb"), 2};
        {
            Manifest m(path);
            m.root = QStringLiteral("/raiz");
            // Put before the save, so viejo.txt is in the saved record. Its later drop is known
            // only to the journal, and the replay has to take it out again.
            m.put("viejo.txt", a);
            m.saveSync();
            QVERIFY(!QFile::exists(m.journalFile())); // a save empties it
            // Replayed in order: a.txt in, viejo.txt out, b.txt in, a.txt out, a2.txt in. That
            // leaves b.txt and a2.txt, as compared below; in another order a.txt could come back.
            m.put("a.txt", a);
            m.drop("viejo.txt");
            m.put("b.txt", b);
            m.drop("a.txt");
            m.put("a2.txt", a);
        } // killed: never saved again
        {
            QFile j(path + ".journal");
            QVERIFY(j.open(QIODevice::Append));
            // The first line is well formed but names /otra, while this record's root is /raiz, so
            // it is passed over. The second stops in the middle with no line end, as a kill during
            // a write would leave it, and must not make the load fail.
            j.write("{\"put\":\"otra.txt\",\"root\":\"/otra\",\"entry\":{\"uuid\":\"x\"}}\n"
                    "{\"put\":\"roto.txt\",\"ro"); // another root's line, then one torn
        }
        Manifest again(path);
        again.loadSync();
        QCOMPARE(again.files.keys(), (QList<QString>{"b.txt", "a2.txt"}));
        QCOMPARE(*again.files.find("a2.txt"), a);
        // The save takes what was replayed into the record and removes the journal, so the next
        // Manifest gets the same files from the record alone.
        again.saveSync();
        QVERIFY(!QFile::exists(again.journalFile()));
        Manifest third(path);
        third.loadSync();
        QCOMPARE(third.files.keys(), (QList<QString>{"b.txt", "a2.txt"}));
        // Another root forgets it.
        third.put("c.txt", b);
        // The put just before left a line in the journal. It goes with the old root, so no later
        // load can replay it.
        third.resetFor(QStringLiteral("/nueva"));
        QVERIFY(!QFile::exists(third.journalFile()));
    }

    // Folders made, moved or forgotten since the last save, then a kill:
    // the next load knows them, so the feed's events about a folder this
    // device made (and about the files it sent into it) are its own. Made
    // alone (journalFolders) or before a file's line, a change is there.
    void foldersMadeSinceTheSaveSurviveAKill_data() {
        QTest::addColumn<bool>("clearedFirst"); // the map emptied, then filled again
        QTest::newRow("made, moved and forgotten") << false;
        QTest::newRow("emptied and made again") << true;
    }
    void foldersMadeSinceTheSaveSurviveAKill() {
        QFETCH(bool, clearedFirst);
        QTemporaryDir dir;
        const QString path = dir.filePath("manifest.json");
        const ManifestEntry x{std::nullopt, QStringLiteral("hx"), 1};
        {
            Manifest m(path);
            m.root = QStringLiteral("/raiz");
            m.folders.insert("A", 1);
            m.folders.insert("A/Sub", 2);
            m.folders.insert("B", 3);
            m.saveSync();
            // A, A/Sub and B are in the saved record, so the journal must carry the emptying as
            // well: expected are only C and D, not the five together.
            if (clearedFirst) m.folders.clear();
            m.folders.insert("C", 4);
            m.journalFolders(); // made on the server, nothing sent into it yet
            m.folders.insert("D", 5);
            m.put("D/x.txt", x); // the folder goes before the file's line
            if (!clearedFirst) {
                m.folders.removePath("B");
                // The folder below moves along and keeps its id: A/Sub with 2 becomes A2/Sub with
                // 2.
                m.folders.moveBelow("A", "A2");
                // No file line follows these two changes, so without this call the journal would
                // not have them when the run is killed.
                m.journalFolders();
            }
        } // killed: never saved again
        Manifest again(path);
        again.loadSync();
        QList<QPair<QString, qint64>> folders;
        for (const auto& [p, id] : again.folders)
            folders.append({p, id});
        // Sorted because the order in which the folders are walked is not under test, only the
        // pairs.
        std::sort(folders.begin(), folders.end());
        const QList<QPair<QString, qint64>> expected =
            clearedFirst
                ? QList<QPair<QString, qint64>>{{"C", 4}, {"D", 5}}
                : QList<QPair<QString, qint64>>{{"A2", 1}, {"A2/Sub", 2}, {"C", 4}, {"D", 5}};
        QCOMPARE(folders, expected);
        QCOMPARE(*again.files.find("D/x.txt"), x);
    }

    // The bytes of this device's last upload since the cursor (the event the
    // feed owes): kept over a killed run by the journal and over a save by
    // the record, the last upload's and not the first's; forgotten once
    // the cursor is past them.
    void lastUploadSurvivesAKillAndASave() {
        QTemporaryDir dir;
        const QString path = dir.filePath("manifest.json");
        {
            Manifest m(path);
            m.root = QStringLiteral("/r");
            m.cursor = 40;
            m.saveSync();
            // Noted with the cursor at 40, which is why sentAfter is 40 below. The second call
            // replaces h1 with h2 and does not queue it.
            m.noteSent(QStringLiteral("h1"));
            m.noteSent(QStringLiteral("h2"));
        } // killed: never saved again
        Manifest again(path);
        again.loadSync();
        QCOMPARE(again.sentAfter, std::optional<qint64>(40));
        QCOMPARE(again.sentHash, std::optional<QString>(QStringLiteral("h2")));
        again.saveSync();
        Manifest third(path);
        third.loadSync();
        // The cursor is still at 40, so the upload is still owed by the feed, and the save has
        // kept it.
        QVERIFY(third.sentSince(40));
        QCOMPARE(third.sentHash, std::optional<QString>(QStringLiteral("h2")));
        third.cursor = 41;
        third.saveSync();
        // Looks at the raw text, so that the members are gone from the file itself and not merely
        // ignored on loading.
        QVERIFY(!readFile(path).contains("sent_"));
    }

    // The record names its account after the root; a journal line of
    // another account is not replayed into it.
    void recordNamesItsAccount() {
        QTemporaryDir dir;
        const ManifestEntry a{QStringLiteral("ua"), QStringLiteral("ha"), 1};
        Manifest m(dir.filePath("manifest.json"));
        m.root = QStringLiteral("/r");
        m.account = SyncAccount{QStringLiteral("https://nube.test"), 12};
        m.saveSync();
        QCOMPARE(readFile(m.file),
                 QByteArray("{\"cursor\":0,\"files\":{},\"folders\":{},\"root\":\"/r\","
                            "\"server\":\"https://nube.test\",\"user\":12}"));
        // Writes a journal line under the record's own root and account, the one that must be
        // replayed.
        m.put("a.txt", a);
        {
            QFile j(m.journalFile());
            QVERIFY(j.open(QIODevice::Append));
            // Root and server are the record's own and only the user differs, 13 against 12. So
            // b.txt stays out just because the user is compared too.
            j.write("{\"put\":\"b.txt\",\"root\":\"/r\",\"server\":\"https://nube.test\","
                    "\"user\":13,\"entry\":{\"uuid\":\"x\"}}\n");
        }
        Manifest back(m.file);
        back.loadSync();
        QCOMPARE(back.account, m.account);
        QCOMPARE(back.files.keys(), QList<QString>{"a.txt"});
    }

    // The record remembers what the event at its cursor was; a record
    // written before it did (or whose mark describes another cursor, or
    // cannot be read) loads with none, and the check of the server falls
    // back to whether its feed reaches the cursor at all.
    void cursorEventRoundTrips_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("fingerprint"); // empty: none
        QTest::newRow("remembered")
            << QByteArray(R"({"cursor":41,"files":{},"folders":{},"root":"/r",)"
                          R"("cursor_event":{"id":41,"fingerprint":"0123456789abcdef"}})")
            << "0123456789abcdef";
        QTest::newRow("written before the mark was kept")
            << QByteArray(R"({"cursor":41,"files":{},"folders":{},"root":"/r"})") << "";
        // The mark describes event 40 while the cursor is at 41, so it says nothing about the
        // event at the cursor.
        QTest::newRow("of another cursor")
            << QByteArray(R"({"cursor":41,"files":{},"folders":{},)"
                          R"("cursor_event":{"id":40,"fingerprint":"0123456789abcdef"}})")
            << "";
        // A broken mark is dropped and the load goes on, unlike a broken files or folders member,
        // which makes it fail.
        QTest::newRow("unreadable")
            << QByteArray(R"({"cursor":41,"files":{},"folders":{},"cursor_event":"x"})") << "";
        QTest::newRow("without its fingerprint")
            << QByteArray(R"({"cursor":41,"files":{},"folders":{},"cursor_event":{"id":41}})")
            << "";
    }
    void cursorEventRoundTrips() {
        QFETCH(QByteArray, text);
        QFETCH(QString, fingerprint);
        QTemporaryDir dir;
        writeFile(dir.filePath("manifest.json"), text);
        Manifest m(dir.filePath("manifest.json"));
        m.loadSync();
        QCOMPARE(m.cursor, 41);
        // No fingerprint reads as an empty string, which is what the rows without one expect.
        QCOMPARE(m.cursorFingerprint().value_or(QString()), fingerprint);
        // Only the remembered mark can be written back to the same text; the other rows would lose
        // theirs or never had one.
        if (!fingerprint.isEmpty()) {
            // Written back as it was read, and read back the same.
            QFile::remove(m.file);
            m.saveSync();
            QCOMPARE(readFile(m.file), text);
            Manifest back(m.file);
            back.loadSync();
            QCOMPARE(back.cursorEvent, m.cursorEvent);
        }
        // A record started afresh forgets it.
        m.resetFor(QStringLiteral("/otra"));
        QVERIFY(!m.cursorFingerprint());
    }

    // What an engine of one account may do with a record it finds.
    void recordUse_data() {
        QTest::addColumn<QString>("server"); // of the record; empty: it names no account
        QTest::addColumn<qint64>("user");
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<int>("use");
        const QString s = QStringLiteral("https://nube.test");
        // The enum travels as int, so it needs no registration as a test column type.
        const int resume = int(Manifest::Use::Resume), adopt = int(Manifest::Use::Adopt),
                  refuse = int(Manifest::Use::Refuse);
        // The account decides before the root does. With the same account, another root means
        // adopting the record instead of resuming it; with another account it is refused whatever
        // else holds.
        QTest::newRow("this account, this root") << s << qint64(12) << "/r" << false << resume;
        QTest::newRow("this account, another root") << s << qint64(12) << "/o" << false << adopt;
        QTest::newRow("names no account") << QString() << qint64(0) << "/r" << false << adopt;
        // A record with no account is resumed only when it has no files. With one file in it, the
        // row above expects it to be adopted.
        QTest::newRow("names no account, empty")
            << QString() << qint64(0) << "/r" << true << resume;
        QTest::newRow("another user") << s << qint64(13) << "/r" << false << refuse;
        // Being empty does not help here: a record that names another account is refused all the
        // same.
        QTest::newRow("another user, empty") << s << qint64(13) << "/r" << true << refuse;
        // User 12 on another server is someone else, so the id is compared together with its
        // server.
        QTest::newRow("this user id on another server")
            << QStringLiteral("https://otra.test") << qint64(12) << "/r" << false << refuse;
    }
    void recordUse() {
        QFETCH(QString, server);
        QFETCH(qint64, user);
        QFETCH(QString, root);
        QFETCH(bool, empty);
        QFETCH(int, use);
        Manifest m(QStringLiteral("unused"));
        m.root = root;
        if (!server.isEmpty()) m.account = SyncAccount{server, user};
        if (!empty) m.files.insert("a.txt", ManifestEntry{QStringLiteral("u"), {}, 0});
        // The one asking is the same in every row: user 12 of nube.test with the root /r. Only the
        // record varies.
        QCOMPARE(int(m.useFor(SyncAccount{QStringLiteral("https://nube.test"), 12}, "/r")), use);
    }

    void firstPathOfFollowsMapOrder() {
        Manifest m(QStringLiteral("unused"));
        // Two paths share one uuid, and "b" goes in first, so an alphabetical lookup would give
        // "a" and fail. Once "b" is removed, the lookup must fall back to the other path instead
        // of finding nothing.
        m.files.insert("b", ManifestEntry{QStringLiteral("u"), {}, 0});
        m.files.insert("a", ManifestEntry{QStringLiteral("u"), {}, 0});
        QCOMPARE(m.files.firstPathOf("u"), std::optional<QString>("b"));
        m.files.remove("b");
        QCOMPARE(m.files.firstPathOf("u"), std::optional<QString>("a"));
    }

    void rootIsATrailingMemberAndSavesAreAtomic() {
        QTemporaryDir dir;
        Manifest m(dir.filePath("manifest.json"));
        m.root = QStringLiteral("/home/ana/Velmora");
        m.saveSync();
        QCOMPARE(readFile(m.file),
                 QByteArray(R"({"cursor":0,"files":{},"folders":{},"root":"/home/ana/Velmora"})"));
        Manifest back(m.file);
        back.loadSync();
        QCOMPARE(back.root, m.root);
        // No temporary file stays beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"manifest.json"});
    }
};

// The status and its message are set in one step, so a listener never sees a new status with an
// old message.
class TstSyncState : public QObject {
    Q_OBJECT
private slots:
    void updateSetsBothAndNotifiesOnce() {
        SyncState s;
        QSignalSpy spy(&s, &SyncState::changed);
        QCOMPARE(s.status(), SyncStatus::disconnected);
        // Two updates make two signals. Had status and message been announced separately, the
        // count would be higher.
        s.update(SyncStatus::synced, QStringLiteral("Conflicto en \"a\": se guardó una copia"));
        // The status stays synced and only the message goes. That still counts as a change, and
        // leaving the message out clears it.
        s.update(SyncStatus::synced);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(s.message(), QString());
        // One signal up and one down take the count from 2 to 4.
        s.incrementPending();
        s.decrementPending();
        QCOMPARE(spy.count(), 4);
    }

    // Fixes the exact texts shown to the user, one row for each status named here. The two with an
    // ellipsis use the single character U+2026, not three dots.
    void labels_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("label");
        QTest::newRow("disconnected") << int(SyncStatus::disconnected) << "Desconectado";
        QTest::newRow("connecting")
            << int(SyncStatus::connecting) << QStringLiteral("Conectando\u2026");
        QTest::newRow("syncing") << int(SyncStatus::syncing)
                                 << QStringLiteral("Sincronizando\u2026");
        QTest::newRow("synced") << int(SyncStatus::synced) << "Sincronizado";
        QTest::newRow("paused") << int(SyncStatus::paused) << "Pausado";
        QTest::newRow("error") << int(SyncStatus::error) << "Error";
    }
    void labels() {
        QFETCH(int, status);
        QFETCH(QString, label);
        QCOMPARE(syncStatusLabel(SyncStatus(status)), label);
    }
};

// The name rules are pure text functions: nothing here looks at the disk.
class TstSyncNames : public QObject {
    Q_OBJECT
private slots:
    void conflictedCopies_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("copy");
        QTest::newRow("no extension") << "README"
                                      << "README (conflicted copy)";
        // A leading dot starts the name and not an extension, so the mark goes to the end.
        // Otherwise it would read " (conflicted copy).env".
        QTest::newRow("dot file") << ".env"
                                  << ".env (conflicted copy)";
        // Only the last dot starts the extension, so ".final" stays with the name.
        QTest::newRow("two dots") << "informe.final.pdf"
                                  << "informe.final (conflicted copy).pdf";
        QTest::newRow("in a folder") << "Ventas/Informe.docx"
                                     << "Ventas/Informe (conflicted copy).docx";
        // The dot in v1.2 belongs to the folder. Searching the whole path for the last dot would
        // cut the folder's name in two.
        QTest::newRow("dotted folder") << "v1.2/notas"
                                       << "v1.2/notas (conflicted copy)";
    }
    void conflictedCopies() {
        QFETCH(QString, path);
        QFETCH(QString, copy);
        QCOMPARE(conflictedCopyPath(path), copy);
    }

    // Being skipped and being a fit path component are separate questions: .DS_Store is skipped
    // yet fit, while ".." is unfit and not skipped.
    void names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("skipped");
        QTest::addColumn<QString>("owns"); // document an owner file stands for
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "Informe.docx" << false << QString() << true;
        QTest::newRow(".DS_Store") << ".DS_Store" << true << QString() << true;
        // The owner file's name is the document's name with "~$" in front, so taking that off
        // gives the document.
        QTest::newRow("office owner") << "~$Informe.docx" << true << "Informe.docx" << true;
        // Here both the ".~lock." in front and the "#" at the end have to go.
        QTest::newRow("libreoffice owner")
            << ".~lock.Informe.odt#" << true << "Informe.odt" << true;
        QTest::newRow("tmp") << "copia.tmp" << true << QString() << true;
        QTest::newRow("TMP is not tmp") << "copia.TMP" << false << QString() << true;
        QTest::newRow("ds_store lower") << ".ds_store" << false << QString() << true;
        // One component must not lead elsewhere: ".." would climb a folder, and either slash would
        // split the name in two. An empty name is refused as well.
        QTest::newRow("dot dot") << ".." << false << QString() << false;
        QTest::newRow("slash") << "a/b" << false << QString() << false;
        QTest::newRow("backslash") << "a\\b" << false << QString() << false;
        QTest::newRow("empty") << "" << false << QString() << false;
    }
    void names() {
        QFETCH(QString, name);
        QFETCH(bool, skipped);
        QFETCH(QString, owns);
        QFETCH(bool, safe);
        QCOMPARE(isSkippedName(name), skipped);
        QCOMPARE(ownerFileTarget(name).value_or(QString()), owns);
        QCOMPARE(isSafeComponent(name), safe);
    }
};

// A hash may be reused only if the file's stamp shows it cannot have changed since it was hashed.
class TstHashCache : public QObject {
    Q_OBJECT
private slots:
    void onlyProvablyUnchangedFilesHit() {
        QTemporaryDir dir;
        const QString file = dir.filePath("cache.bin");
        FileStamp st{10, 1'000'000'000'000, 1'000'000'000'000, 1, 2};
        // Five seconds after the file's last change, long enough for the hash to be kept. The
        // "recent" entry is hashed only one millisecond after it and gets no hit, because a second
        // write that close could leave the same time behind.
        const qint64 later = st.mtimeNs + 5'000'000'000;
        HashCache c(file);
        c.load("/root");
        c.record("a", st, later, "h-a");
        c.record("recent", st, st.mtimeNs + 1'000'000, "h-r"); // hashed in the same tick
        QCOMPARE(c.lookup("a", st), std::optional<QString>("h-a"));
        QVERIFY(!c.lookup("recent", st));
        FileStamp touched = st;
        // One nanosecond in ctime is enough for a miss, even with size and mtime the same.
        touched.ctimeNs += 1;
        QVERIFY(!c.lookup("a", touched));
        FileStamp otherFile = st;
        // Another file put in its place can carry the same size and times; the inode gives it
        // away.
        otherFile.inode = 3;
        QVERIFY(!c.lookup("a", otherFile));
        c.save();

        HashCache same(file);
        // A new object gets its entries only from the file, so this hit proves they were saved.
        same.load("/root");
        QCOMPARE(same.lookup("a", st), std::optional<QString>("h-a"));
        HashCache other(file);
        // The paths are kept relative to the root, so "a" under another root is a different file
        // and must not get this hash.
        other.load("/another/root");
        QVERIFY(!other.lookup("a", st));
        writeFile(file, "garbage");
        HashCache broken(file);
        broken.load("/root"); // ignored, not an error
        QCOMPARE(broken.size(), 0);
    }
};

// Written out by hand because the QTEST_MAIN macros run a single class. The results are joined
// with |=, so every class runs even after a failure, and a later success cannot hide an earlier
// one.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int status = 0;
    TstManifest a;
    status |= QTest::qExec(&a, argc, argv);
    TstSyncState b;
    status |= QTest::qExec(&b, argc, argv);
    TstSyncNames c;
    status |= QTest::qExec(&c, argc, argv);
    TstHashCache d;
    status |= QTest::qExec(&d, argc, argv);
    return status;
}
#include "tst_manifest.moc"
