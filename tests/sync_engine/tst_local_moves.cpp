// Moves told apart from deletions by the identity of what is on disk.
#include "sync_engine/local_moves.h"

#include <QTest>

using namespace velmora;

namespace {

// "path#inode" or "path#inode:size:mtime" (device 1); inode 0 is no identity.
QList<StampedPath> items(const QStringList& specs) {
    QList<StampedPath> out;
    for (const QString& spec : specs) {
        // value() gives an empty string for a part that is not there, so a spec without "#" ends
        // up with inode 0 instead of failing.
        const QStringList parts = spec.split(u'#');
        const QStringList nums = parts.value(1).split(u':');
        FileStamp s;
        // One device for all items, so in these rows a match can hang only on inode, size and
        // time.
        s.device = 1;
        s.inode = nums.value(0).toULongLong();
        // "Proj#1" becomes inode 1, size 10, time 5. Two bare specs with one number therefore
        // agree in everything compared, and a row spells out size and time only where they matter.
        s.size = nums.value(1, QStringLiteral("10")).toLongLong();
        s.mtimeNs = nums.value(2, QStringLiteral("5")).toLongLong();
        s.ctimeNs = 99; // a rename changes it: never compared
        out.append(StampedPath{parts.value(0), s});
    }
    return out;
}

// Keeps the order of the moves, so the comparisons in find() check the order too, not just which
// moves were found.
QStringList shown(const QList<LocalMove>& moves) {
    QStringList out;
    for (const LocalMove& m : moves)
        out << m.from + QStringLiteral(" -> ") + m.to;
    return out;
}

} // namespace

// Each row lists what is gone and what is new as specs, then the moves expected from them. Nothing
// touches the disk: the stamps are made up by items().
class TstLocalMoves : public QObject {
    Q_OBJECT

private slots:
    void find_data() {
        QTest::addColumn<QStringList>("goneFiles");
        QTest::addColumn<QStringList>("newFiles");
        QTest::addColumn<QStringList>("goneFolders");
        QTest::addColumn<QStringList>("newFolders");
        QTest::addColumn<QStringList>("folderMoves");
        QTest::addColumn<QStringList>("fileMoves");
        const QStringList none;
        QTest::newRow("file renamed")
            << QStringList{"doc.txt#7"} << QStringList{"informe.txt#7"} << none << none << none
            << QStringList{"doc.txt -> informe.txt"};
        QTest::newRow("file moved into another folder")
            << QStringList{"a/doc.txt#7"} << QStringList{"b/doc.txt#7"} << none << none << none
            << QStringList{"a/doc.txt -> b/doc.txt"};
        // Inode and size agree, but the time goes from 5 to 6, and that alone rules the move out.
        QTest::newRow("same identity, other content: a new file on a reused inode")
            << QStringList{"doc.txt#7:10:5"} << QStringList{"otro.txt#7:10:6"} << none << none
            << none << none;
        QTest::newRow("same identity, other size")
            << QStringList{"doc.txt#7:10:5"} << QStringList{"otro.txt#7:11:5"} << none << none
            << none << none;
        QTest::newRow("no identity on this platform")
            << QStringList{"doc.txt#0"} << QStringList{"otro.txt#0"} << none << none << none
            << none;
        // Either new path could be the old file, so neither is picked.
        QTest::newRow("hard links: two found with one identity prove nothing")
            << QStringList{"doc.txt#7"} << QStringList{"x.txt#7", "y.txt#7"} << none << none << none
            << none;
        // Proj/sub and both files also match by number, but their new places already follow from
        // Proj -> Nuevo. Listing them as well would move them twice.
        QTest::newRow("folder renamed: its files go along, no move of their own")
            << QStringList{"Proj/a.txt#11", "Proj/sub/b.txt#12"}
            << QStringList{"Nuevo/a.txt#11", "Nuevo/sub/b.txt#12"}
            << QStringList{"Proj#1", "Proj/sub#2"} << QStringList{"Nuevo#1", "Nuevo/sub#2"}
            << QStringList{"Proj -> Nuevo"} << none;
        // a.txt no longer matches (10:5 against 20:9), yet the folder's own stamp does, and that
        // is enough.
        QTest::newRow("folder renamed with a file edited inside: still along")
            << QStringList{"Proj/a.txt#11:10:5"} << QStringList{"Nuevo/a.txt#11:20:9"}
            << QStringList{"Proj#1"} << QStringList{"Nuevo#1"} << QStringList{"Proj -> Nuevo"}
            << none;
        // After Proj -> Nuevo, b.txt would be expected at Nuevo/b.txt. It is at the top instead,
        // so it gets its own move, written from its old path and not from Nuevo/b.txt.
        QTest::newRow("folder renamed and one of its files moved out")
            << QStringList{"Proj/a.txt#11", "Proj/b.txt#12"}
            << QStringList{"Nuevo/a.txt#11", "b.txt#12"} << QStringList{"Proj#1"}
            << QStringList{"Nuevo#1"} << QStringList{"Proj -> Nuevo"}
            << QStringList{"Proj/b.txt -> b.txt"};
        // C has number 3, which no gone folder had, so it is simply new. A/s would have followed
        // to B/s but is at C/s, hence a second move.
        QTest::newRow("sub-folder moved elsewhere inside a renamed folder")
            << none << none << QStringList{"A#1", "A/s#2"} << QStringList{"B#1", "C/s#2", "C#3"}
            << QStringList{"A -> B", "A/s -> C/s"} << none;
        // X/A comes before X in the input, so the expected order cannot be the input's: X has to
        // exist before A can go below it.
        QTest::newRow("a folder into one renamed meanwhile: the rename first")
            << none << none << QStringList{"Y#1", "A#2"} << QStringList{"X/A#2", "X#1"}
            << QStringList{"Y -> X", "A -> X/A"} << none;
        // The file system gives a deleted folder's number to the next one
        // made: that new folder is not the old one moved.
        QTest::newRow("a folder deleted, another made on its number: no move")
            << QStringList{"Vieja/a.txt#11"} << none << QStringList{"Vieja#1:10:5"}
            << QStringList{"Nueva#1:10:9"} << none << none;
        // The folder's time differs (5 and 9), and so does the file's (5 and 7), so the file
        // cannot vouch for the folder.
        QTest::newRow("made on its number, with a file made on a file's number: no move")
            << QStringList{"Vieja/a.txt#11:10:5"} << QStringList{"Nueva/a.txt#11:10:7"}
            << QStringList{"Vieja#1:10:5"} << QStringList{"Nueva#1:10:9"} << none << none;
        // Both times are 0 and so equal, but a zero time counts as unknown, not as a match.
        QTest::newRow("a folder recorded without its time (an older cache): its files only")
            << none << none << QStringList{"Vieja#1:10:0"} << QStringList{"Nueva#1:10:0"} << none
            << none;
        // The folder's time went from 5 to 9 as in the reused number above. The difference is
        // a.txt, which matches fully under the same name in both folders.
        QTest::newRow("folder renamed, then a file added to it: its file vouches for it")
            << QStringList{"Proj/a.txt#11"} << QStringList{"Nuevo/a.txt#11", "Nuevo/otro.txt#13"}
            << QStringList{"Proj#1:10:5"} << QStringList{"Nuevo#1:10:9"}
            << QStringList{"Proj -> Nuevo"} << none;
        QTest::newRow("folder identities that do not match: no move")
            << none << none << QStringList{"A#1"} << QStringList{"B#2"} << none << none;
    }
    void find() {
        QFETCH(QStringList, goneFiles);
        QFETCH(QStringList, newFiles);
        QFETCH(QStringList, goneFolders);
        QFETCH(QStringList, newFolders);
        QFETCH(QStringList, folderMoves);
        QFETCH(QStringList, fileMoves);
        // The four lists have one type, so swapped arguments would still compile: files before
        // folders, gone before new.
        const LocalMoves got = findLocalMoves(items(goneFiles), items(newFiles), items(goneFolders),
                                              items(newFolders));
        QCOMPARE(shown(got.folders), folderMoves);
        QCOMPARE(shown(got.files), fileMoves);
    }
};

// Gives a main() with a QCoreApplication and no GUI. The .moc is included below because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TstLocalMoves)
#include "tst_local_moves.moc"
