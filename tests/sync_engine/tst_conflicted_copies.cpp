// The conflicted copies of a sync folder, found from the engine's record and
// its watch on a real folder, and the two answers carried out on disk.
#include "common/errors.h"
#include "sync_engine/conflicted_copies.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_names.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

namespace {

void write(const QString& path, const QByteArray& content) {
    test::writeTestFile(path, content);
}
QByteArray read(const QString& path) {
    return test::readTestFile(path);
}

QStringList copyPaths(const ConflictedCopies& c) {
    QStringList out;
    for (const ConflictedCopy& copy : c.copies())
        out << copy.copy;
    return out;
}

} // namespace

class TestConflictedCopies : public QObject {
    Q_OBJECT

private slots:
    // What the record names is a copy only while it is on disk; the record
    // is read again only once it changed.
    void foundFromTheRecord() {
        QTemporaryDir dir;
        const QString root = dir.path();
        write(root + "/Ventas/Informe.docx", "a");
        write(root + "/Ventas/Informe (conflicted copy).docx", "b");
        write(root + "/plan (conflicted copy 2).txt", "c");
        ManifestFiles files;
        for (const char* rel : {"Ventas/Informe.docx", "Ventas/Informe (conflicted copy).docx",
                                "plan (conflicted copy 2).txt", "gone (conflicted copy).txt",
                                "Informe (conflicted copy 1).docx"})
            files.insert(QString::fromUtf8(rel), ManifestEntry{});
        ConflictedCopies found(root);
        QVERIFY(found.noteRecord(files));
        QCOMPARE(
            found.copies(),
            (QList<ConflictedCopy>{{"Ventas/Informe.docx", "Ventas/Informe (conflicted copy).docx"},
                                   {"plan.txt", "plan (conflicted copy 2).txt"}}));
        QVERIFY(!found.noteRecord(files));

        // Removed from disk: gone from the list at the next look, even with
        // the record unchanged.
        QVERIFY(QFile::remove(root + "/plan (conflicted copy 2).txt"));
        QVERIFY(found.noteRecord(files));
        QCOMPARE(copyPaths(found), QStringList{"Ventas/Informe (conflicted copy).docx"});
    }

    // A copy the engine has not recorded yet comes with the watch's report;
    // a folder that went away takes its copies along.
    void foundFromTheWatch() {
        QTemporaryDir dir;
        const QString root = dir.path();
        ConflictedCopies found(root);
        write(root + "/A/x (conflicted copy).txt", "1");
        QVERIFY(found.noteChange(root + "/A/x (conflicted copy).txt"));
        QVERIFY(!found.noteChange(root + "/A/x (conflicted copy).txt"));
        write(root + "/A/y.txt", "2");
        QVERIFY(!found.noteChange(root + "/A/y.txt"));
        QVERIFY(!found.noteChange(dir.path() + "-other/z (conflicted copy).txt"));
        QCOMPARE(copyPaths(found), QStringList{"A/x (conflicted copy).txt"});
        QVERIFY(QDir(root + "/A").removeRecursively());
        QVERIFY(found.noteChange(root + "/A"));
        QVERIFY(found.copies().isEmpty());
        // The root named (the watch lost count): every copy known is looked at.
        write(root + "/B/z (conflicted copy).txt", "3");
        QVERIFY(found.noteChange(root + "/B/z (conflicted copy).txt"));
        QVERIFY(QFile::remove(root + "/B/z (conflicted copy).txt"));
        QVERIFY(found.noteChange(root));
        QVERIFY(found.copies().isEmpty());
    }

    void anotherRootForgetsTheCopies() {
        QTemporaryDir one, two;
        write(one.path() + "/x (conflicted copy).txt", "1");
        ConflictedCopies found(one.path());
        QVERIFY(found.noteChange(one.path() + "/x (conflicted copy).txt"));
        found.setRoot(two.path());
        QVERIFY(found.copies().isEmpty());
    }

    // Keeping one's own version: the original holds the copy's bytes and
    // the copy is gone; with the original gone the copy takes its name.
    // Keeping the server's: the copy is gone, the original untouched.
    void answers_data() {
        QTest::addColumn<bool>("keepMine");
        QTest::addColumn<bool>("originalThere");
        QTest::addColumn<QByteArray>("originalAfter");
        QTest::newRow("mine over the original") << true << true << QByteArray("mío");
        QTest::newRow("mine, original gone") << true << false << QByteArray("mío");
        QTest::newRow("server's") << false << true << QByteArray("servidor");
        QTest::newRow("server's, original gone") << false << false << QByteArray("<none>");
    }
    void answers() {
        QFETCH(bool, keepMine);
        QFETCH(bool, originalThere);
        QFETCH(QByteArray, originalAfter);
        QTemporaryDir dir;
        const LocalTree tree(dir.path());
        const QString copy = "Ventas/Informe (conflicted copy 2).docx";
        write(tree.pathOf(copy), "mío");
        if (originalThere) write(tree.pathOf("Ventas/Informe.docx"), "servidor");
        if (keepMine)
            QCOMPARE(takeConflictedCopy(tree, copy), QStringLiteral("Ventas/Informe.docx"));
        else
            removeConflictedCopy(tree, copy);
        QVERIFY(!QFileInfo::exists(tree.pathOf(copy)));
        QCOMPARE(read(tree.pathOf("Ventas/Informe.docx")), originalAfter);
    }

    // A copy whose name was cut to fit belongs to the long name beside it,
    // not to a file that happens to have the cut name: keeping one's own
    // version replaces the long one and leaves that other file alone.
    void shortenedCopyBelongsToItsLongOriginal() {
        QTemporaryDir dir;
        const LocalTree tree(dir.path());
        const QString original = "Ventas/" + QString(251, u'a') + ".txt";
        const QString copy = conflictedCopyPath(original);
        const QString cut = *conflictOriginalPath(copy); // what the name alone says
        QVERIFY(cut != original);
        write(tree.pathOf(original), "servidor");
        write(tree.pathOf(copy), "mío");
        write(tree.pathOf(cut), "otro archivo");
        QCOMPARE(conflictOriginalIn(tree, copy), std::optional<QString>(original));
        ConflictedCopies found(dir.path());
        QVERIFY(found.noteChange(tree.pathOf(copy)));
        QCOMPARE(found.copies(), (QList<ConflictedCopy>{{original, copy}}));
        QCOMPARE(takeConflictedCopy(tree, copy), original);
        QCOMPARE(read(tree.pathOf(original)), QByteArray("mío"));
        QCOMPARE(read(tree.pathOf(cut)), QByteArray("otro archivo"));
        QVERIFY(!QFileInfo::exists(tree.pathOf(copy)));
    }

    // What cannot be done changes nothing and says why.
    void refusedAnswers_data() {
        QTest::addColumn<bool>("keepMine");
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("said");
        QTest::newRow("not a copy, mine") << true << "Informe.docx"
                                          << "no es una copia";
        QTest::newRow("not a copy, server's") << false << "Informe.docx"
                                              << "no es una copia";
        QTest::newRow("copy gone") << true << "otro (conflicted copy).docx"
                                   << "ya no está";
        QTest::newRow("original is a folder") << true << "Carpeta (conflicted copy)"
                                              << "es ahora una carpeta";
    }
    void refusedAnswers() {
        QFETCH(bool, keepMine);
        QFETCH(QString, copy);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const LocalTree tree(dir.path());
        write(tree.pathOf("Informe.docx"), "servidor");
        write(tree.pathOf("Carpeta (conflicted copy)"), "mío");
        write(tree.pathOf("Carpeta/dentro.txt"), "x");
        try {
            if (keepMine)
                takeConflictedCopy(tree, copy);
            else
                removeConflictedCopy(tree, copy);
            QFAIL("the answer was carried out");
        } catch (const Error& e) {
            QVERIFY2(e.text().contains(said), qPrintable(e.text()));
        }
        QCOMPARE(read(tree.pathOf("Informe.docx")), QByteArray("servidor"));
        QCOMPARE(read(tree.pathOf("Carpeta (conflicted copy)")), QByteArray("mío"));
        QCOMPARE(read(tree.pathOf("Carpeta/dentro.txt")), QByteArray("x"));
    }
};

QTEST_GUILESS_MAIN(TestConflictedCopies)
#include "tst_conflicted_copies.moc"
