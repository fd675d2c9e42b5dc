// The portable listing (the one Windows uses) beside the native one: a
// shortcut is a file like any other; only real links are passed over.
#include "platform/file_stamp.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace velmora;

using Lister = std::function<std::vector<DirEntry>(const QString&)>;
// Lets QVariant carry the function type, which QTest::addColumn and QFETCH need in order to pass a
// Lister through the data table.
Q_DECLARE_METATYPE(Lister)

class TstFileListing : public QObject {
    Q_OBJECT

private slots:
    void linksAndShortcuts_data() {
        QTest::addColumn<Lister>("list");
        QTest::newRow("native") << Lister([](const QString& p) { return listDirectory(p); });
        QTest::newRow("portable") << Lister(
            [](const QString& p) { return portable::listDirectory(p); });
    }
    void linksAndShortcuts() {
        QFETCH(Lister, list);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("carpeta"));
        for (const char* name : {"Informe.lnk", "plano.txt"}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        // On Unix both calls make symbolic links with absolute targets, one to a file and one to a
        // directory, so a lister that followed links would report File and Directory instead of
        // Link.
        QVERIFY(QFile::link(dir.filePath("plano.txt"), dir.filePath("enlace.txt")));
        QVERIFY(QFile::link(dir.filePath("carpeta"), dir.filePath("enlace-carpeta")));
        QMap<QString, DirEntry::Type> types;
        for (const DirEntry& e : list(dir.path()))
            types.insert(e.name, e.type);
        // Each fallback differs from the expected type, so an entry missing from the listing fails
        // the comparison: Other where a file or directory is due, File where a link is.
        QCOMPARE(types.value("Informe.lnk", DirEntry::Type::Other), DirEntry::Type::File);
        QCOMPARE(types.value("plano.txt", DirEntry::Type::Other), DirEntry::Type::File);
        QCOMPARE(types.value("carpeta", DirEntry::Type::Other), DirEntry::Type::Directory);
        QCOMPARE(types.value("enlace.txt", DirEntry::Type::File), DirEntry::Type::Link);
        QCOMPARE(types.value("enlace-carpeta", DirEntry::Type::File), DirEntry::Type::Link);
        QVERIFY(portable::fileStamp(dir.filePath("Informe.lnk")));
        // The link's target exists and is a regular file, so an empty result here shows that the
        // link itself is judged.
        QVERIFY(!portable::fileStamp(dir.filePath("enlace.txt")));
    }
};

QTEST_GUILESS_MAIN(TstFileListing)
#include "tst_file_listing.moc"
