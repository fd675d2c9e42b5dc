// The ZIP writer, checked by the unzip tool people will open the archive with.
#include "common/zip_writer.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

namespace {

// unzip's exit code and output for ARGS on FILE.
std::pair<int, QByteArray> unzip(const QStringList& args) {
    QProcess p;
    // Names are UTF-8: unzip turns them into the locale's characters.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("unzip"), args);
    if (!p.waitForFinished(30000)) return {-1, {}};
    return {p.exitCode(), p.readAllStandardOutput()};
}

} // namespace

class TstZipWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
            QSKIP("unzip is not installed (scripts/setup installs it)");
    }

    // The standard check value of CRC-32 and the empty input.
    void crc32() {
        QCOMPARE(ZipWriter::crc32("123456789"), 0xCBF43926u);
        QCOMPARE(ZipWriter::crc32(QByteArray()), 0u);
    }

    // Entries of every shape come out as they went in: an empty one, a
    // non-ASCII name in a folder, bytes of every value, one larger than any
    // buffer along the way.
    void unzipReadsEveryEntry() {
        QTemporaryDir dir;
        const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
        QByteArray binary;
        for (int i = 0; i < 256 * 7; ++i)
            binary.append(char(i % 256));
        QByteArray large;
        for (int i = 0; i < 300000; ++i)
            large.append(char('a' + (i * 7) % 26));
        const QList<std::pair<QString, QByteArray>> entries = {
            {QStringLiteral("vacío.txt"), QByteArray()},
            {QStringLiteral("carpeta/añadido — ñ.log"), "línea 1\nlínea 2\n"},
            {QStringLiteral("binario.bin"), binary},
            {QStringLiteral("grande.txt"), large},
        };
        {
            QFile f(zipPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
            ZipWriter zip(&f);
            for (const auto& [name, content] : entries)
                zip.add(name, content, QDateTime(QDate(2024, 5, 1), QTime(10, 15, 30)));
            zip.finish();
        }
        const auto [testCode, testOut] = unzip({QStringLiteral("-t"), zipPath});
        QVERIFY2(testCode == 0, testOut.constData());
        QVERIFY2(testOut.contains("No errors detected"), testOut.constData());
        const QString out = dir.filePath(QStringLiteral("out"));
        const auto [code, log] = unzip({QStringLiteral("-q"), zipPath, QStringLiteral("-d"), out});
        QVERIFY2(code == 0, log.constData());
        for (const auto& [name, content] : entries) {
            QFile f(out + u'/' + name);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
            QCOMPARE(f.readAll(), content);
        }
        // The stamps as written (local time, two-second steps).
        const auto [listCode, listing] = unzip({QStringLiteral("-l"), zipPath});
        QCOMPARE(listCode, 0);
        QVERIFY2(listing.contains("2024-05-01 10:15") || listing.contains("05-01-2024 10:15"),
                 listing.constData());
    }

    // A device that refuses a write fails the archive (nothing half-written
    // passes for a complete one).
    void refusedWriteRaises() {
        QBuffer readOnly;
        QVERIFY(readOnly.open(QIODevice::ReadOnly));
        ZipWriter zip(&readOnly);
        zip.add(QStringLiteral("a.txt"), "x");
        QVERIFY_THROWS_EXCEPTION(std::exception, zip.finish());
    }
};

QTEST_GUILESS_MAIN(TstZipWriter)
#include "tst_zip_writer.moc"
