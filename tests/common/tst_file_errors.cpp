// Failures of this computer's files in the user's words: real failed
// operations, each through the one table, with the system's own (English)
// text kept in the activity log only.

#include "common/app_log.h"
#include "common/file_errors.h"
#include "common/scope_exit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <unistd.h>

using namespace velmora;

// Two routes lead to the same wording: real failed opens go through fileErrorReason(), which also
// logs the system's text, and bare codes go straight to errnoReason().
class TstFileErrors : public QObject {
    Q_OBJECT
private slots:
    // An operation is a verb, a space and a path relative to the temporary folder, where only
    // "carpeta" and "archivo.txt" exist beforehand.
    void failedOperationsInWords_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("reason");
        QTest::newRow("write in a missing folder") << "write no/informe.txt"
                                                   << "no existe el archivo o la carpeta";
        QTest::newRow("read a missing file") << "read falta.txt"
                                             << "no existe el archivo o la carpeta";
        QTest::newRow("write onto a folder") << "write carpeta"
                                             << "es una carpeta";
        QTest::newRow("a file on the way") << "write archivo.txt/dentro.txt"
                                           << "una parte de la ruta no es una carpeta";
        // 300 characters exceed the 255-byte limit on one name that common Linux file systems
        // have.
        QTest::newRow("a name too long")
            << "write " + QString(300, u'n') << "el nombre es demasiado largo";
        QTest::newRow("a read-only disk") << "write disco/informe.txt"
                                          << "el disco es de solo lectura";
    }
    void failedOperationsInWords() {
        QFETCH(QString, operation);
        QFETCH(QString, reason);
        QTemporaryDir dir, logDir;
        QVERIFY(QDir(dir.path()).mkdir("carpeta"));
        QFile plain(dir.filePath("archivo.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        bool mounted = false;
        // Declared after dir, so it runs before dir is destroyed: the mount must be gone before
        // the folder can be removed. It also covers the early returns of QSKIP and a failed
        // QVERIFY, and does nothing while mounted is false.
        const ScopeExit unmount([&] {
            if (mounted) QProcess::execute("umount", {dir.filePath("disco")});
        });
        if (operation.contains("disco/")) {
            if (::geteuid() != 0) QSKIP("a read-only disk needs root and tmpfs");
            QVERIFY(QDir(dir.path()).mkdir("disco"));
            mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", "ro,size=64k", "tmpfs",
                                                  dir.filePath("disco")}) == 0;
            if (!mounted) QSKIP("no tmpfs could be mounted here");
        }
        AppLog::init(logDir.path());
        // Runs before logDir is deleted, so the log no longer points into a folder that is going
        // away, nor carries over into the next row.
        const ScopeExit logOff([] { AppLog::init(QString()); });

        const bool write = operation.startsWith("write ");
        // Takes everything after the first space, so "write disco/informe.txt" gives
        // "disco/informe.txt" and a path with spaces would stay whole.
        QFile f(dir.filePath(operation.section(u' ', 1)));
        // Successful calls do not clear errno, so a code left over from the setup could otherwise
        // pass for the cause of this failure. The code is fetched right after open() for the same
        // reason: later calls may overwrite it.
        errno = 0;
        QVERIFY(!f.open(write ? QIODevice::WriteOnly : QIODevice::ReadOnly));
        const QString said = fileErrorReason(f, lastSystemError());
        QCOMPARE(said, reason);

        // What the system said stays in the log, beside the file's name.
        QFile log(AppLog::path());
        // The log is read while logging is still on, so the line must already have reached the
        // file when fileErrorReason() returns.
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString logged = QString::fromUtf8(log.readAll());
        QVERIFY2(logged.contains(f.fileName() + QStringLiteral(": ") + f.errorString()),
                 qPrintable(logged));
    }

    // Codes no test here can bring about.
    void codesInWords_data() {
        QTest::addColumn<int>("code"); // errno
        QTest::addColumn<QString>("reason");
        QTest::newRow("no space") << ENOSPC << "no queda espacio en el disco";
        QTest::newRow("quota") << EDQUOT << "se alcanzó la cuota de disco de este usuario";
        QTest::newRow("failing disk") << EIO << "el disco falló (error de entrada/salida)";
        QTest::newRow("no permission") << EACCES << "no hay permiso";
        QTest::newRow("too big") << EFBIG << "el archivo es más grande de lo que este disco admite";
        // The number is formatted from the constant because errno values differ between platforms.
        QTest::newRow("a code of no row")
            << EOWNERDEAD << QStringLiteral("error del sistema (código %1)").arg(EOWNERDEAD);
    }
    void codesInWords() {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QCOMPARE(errnoReason(code), reason);
    }

    // When the system gave no code, Qt's kind of failure is all there is.
    void noCodeTellsTheKind() {
        QTemporaryDir dir;
        // The folder "no" is missing, so the open really fails, but the empty error_code withholds
        // the cause. The answer is therefore the general "no se pudo abrir" and not the
        // missing-file text the same path gets above.
        QFile f(dir.filePath("no/informe.txt"));
        QVERIFY(!f.open(QIODevice::WriteOnly));
        QCOMPARE(fileErrorReason(f, std::error_code()), QStringLiteral("no se pudo abrir"));
    }
};

QTEST_GUILESS_MAIN(TstFileErrors)
#include "tst_file_errors.moc"
