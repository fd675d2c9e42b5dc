/*
 * Checks how a path is handed to the system's opener and how a local file is made read-only. The
 * command-line cases need no Windows: cmdStartArguments builds the line, and a small reader of
 * cmd's rules takes it apart again, so the path is compared after a round trip. The Linux cases
 * start a real child process, a script named xdg-open that is alone on PATH, records its arguments
 * and ends with a chosen exit code. The guard case looks at real permission bits in a temporary
 * folder.
 */
#include "async_test.h"
#include "platform/default_app.h"
#include "platform/readonly_guard.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

namespace {

// Reads a command line the way cmd does for the characters that matter: a
// double quotation mark toggles quoting; outside quotes & | < > ^ ( ) are
// syntax; % and ! are expanded everywhere. Yields the quoted arguments, or
// none when anything in the line would be read as syntax.
std::optional<QStringList> cmdQuotedArguments(const QString& line) {
    QStringList quoted;
    bool inQuotes = false;
    QString current;
    for (const QChar c : line) {
        // Tested before the quoting state because quotation marks do not stop these two from being
        // expanded: a quoted "50% x" still yields nothing.
        if (c == u'%' || c == u'!') return std::nullopt;
        if (c == u'"') {
            // Only a closing mark stores an argument, even an empty one. From /c start ""
            // "C:/v/a.docx" come an empty text and then C:/v/a.docx; the unquoted words are
            // checked but left out.
            if (inQuotes) quoted << current;
            current.clear();
            inQuotes = !inQuotes;
            continue;
        }
        // Inside quotes & and its like are plain text, so "A & B" stays whole, while one & outside
        // rejects the line. Control characters count only outside, so the refusal of the
        // line-break row below rests on cmdStartArguments alone.
        if (inQuotes) {
            current += c;
        } else if (QStringLiteral("&|<>^()").contains(c) || c.unicode() < 0x20) {
            return std::nullopt;
        }
    }
    // An odd number of marks leaves an argument open to the end of the line, as in "a" "b without
    // its last mark.
    if (inQuotes) return std::nullopt;
    return quoted;
}

} // namespace

class TstDefaultApp : public QObject {
    Q_OBJECT
private slots:
    // Names chosen on the server reach cmd only as one literal argument.
    void cmdQuoting_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("passed");
        QTest::newRow("plain") << R"(C:\Users\ana\Velmora\Informe.docx)" << true;
        QTest::newRow("spaces") << R"(C:\Users\ana\Mis documentos\Informe final.docx)" << true;
        QTest::newRow("ampersand") << R"(C:\v\A & B.docx)" << true;
        QTest::newRow("command after ampersand") << R"(C:\v\x&calc.exe&.docx)" << true;
        QTest::newRow("pipe") << R"(C:\v\a|b.txt)" << true;
        QTest::newRow("caret") << R"(C:\v\a^b.txt)" << true;
        QTest::newRow("redirections") << R"(C:\v\a>b<c.txt)" << true;
        QTest::newRow("parentheses") << R"(C:\v\Presupuesto (v2).xlsx)" << true;
        QTest::newRow("non-ASCII") << R"(C:\v\Año ñandú – café 日本.docx)" << true;
        QTest::newRow("UNC") << R"(\\servidor\compartido\a b.docx)" << true;
        QTest::newRow("forward slashes") << "C:/v/a & b.docx" << true;
        // From this row on no line at all is expected: the path holds something that quoting
        // cannot neutralise, is not a full path, or ends in a backslash right before the closing
        // mark.
        QTest::newRow("percent") << R"(C:\v\50% descuento.docx)" << false;
        QTest::newRow("variable") << R"(C:\v\%PATH%.docx)" << false;
        QTest::newRow("exclamation") << R"(C:\v\!x!.docx)" << false;
        QTest::newRow("quotation mark") << "C:\\v\\a\" & calc & \".docx" << false;
        QTest::newRow("line break") << "C:\\v\\a\r\ncalc.docx" << false;
        QTest::newRow("relative") << "Informe.docx" << false;
        QTest::newRow("option-like") << "/k calc" << false;
        QTest::newRow("drive without separator") << "C:Informe.docx" << false;
        QTest::newRow("trailing backslash") << R"(C:\v\)" << false;
        QTest::newRow("empty") << "" << false;
    }
    void cmdQuoting() {
        QFETCH(QString, path);
        QFETCH(bool, passed);
        const std::optional<QString> line = cmdStartArguments(path);
        QCOMPARE(line.has_value(), passed);
        if (!passed) return;
        // The start command takes its first quoted argument as a window title. Without the empty
        // pair the path itself would become the title and nothing would be opened.
        QCOMPARE(*line, QStringLiteral("/c start \"\" \"") + path + u'"');
        const std::optional<QStringList> args = cmdQuotedArguments(*line);
        QVERIFY2(args, qPrintable(*line));
        // The empty window title, then the path, intact.
        QCOMPARE(*args, (QStringList{QString(), path}));
    }

#ifdef Q_OS_LINUX
    // xdg-open gets the path as one argument, with no shell in between; when
    // it cannot be run the fallback is asked. A failure says why in words.
    void xdgOpen_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("withFallback");
        QTest::addColumn<QString>("reason"); // empty: it opened
        QTest::newRow("started") << true << 0 << true << QString();
        QTest::newRow("no such file") << true << 2 << true << "el archivo no existe";
        QTest::newRow("no application for the type")
            << true << 3 << true << "no hay ninguna aplicación para abrir este tipo de archivo";
        QTest::newRow("the action failed") << true << 4 << true << "la aplicación no pudo abrirlo";
        QTest::newRow("another exit code")
            << true << 9 << true << "xdg-open terminó con el código 9";
        QTest::newRow("missing, the fallback opens") << false << 0 << true << QString();
        QTest::newRow("missing, no fallback")
            << false << 0 << false << "no se encontró el programa xdg-open (paquete xdg-utils)";
    }
    void xdgOpen() {
        QFETCH(bool, present);
        QFETCH(int, exitCode);
        QFETCH(bool, withFallback);
        QFETCH(QString, reason);
        QTemporaryDir bin;
        const QString record = bin.filePath("args");
        if (present) {
            QFile script(bin.filePath("xdg-open"));
            QVERIFY(script.open(QIODevice::WriteOnly));
            // QString::arg fills only numbered markers, so %s and %d reach printf untouched while
            // %1 becomes the record's path and %2 the exit code. The record reads "first
            // argument|number of arguments".
            script.write(QStringLiteral("#!/bin/sh\nprintf '%s|%d' \"$1\" \"$#\" > '%1'\nexit %2\n")
                             .arg(record)
                             .arg(exitCode)
                             .toUtf8());
            // Closed before it is run: the text has to be on disk, and Linux refuses to execute a
            // file that is still open for writing.
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const QByteArray oldPath = qgetenv("PATH");
        // PATH is replaced, not extended. An xdg-open installed on the machine is therefore out of
        // reach, and the "missing" rows really find none.
        qputenv("PATH", bin.path().toUtf8());
        QStringList fallbacks;
        OpenFallback fallback;
        if (withFallback)
            fallback = [&](const QString& p) {
                fallbacks << p;
                return true;
            };
        auto opener = createDefaultAppOpener(fallback);
        // Spaces, both kinds of quotation marks, a command substitution, ; and & are all in one
        // name. Any shell in between would split or run part of it, and the record would differ.
        const QString path = QStringLiteral("/tmp/a b/$(touch x)'\"; &.docx");
        auto s = velmora::test::settle(opener->open(path));
        // Put back before the checks, since a failing check leaves the method at once and later
        // tests would inherit the narrowed PATH.
        qputenv("PATH", oldPath);
        QVERIFY(s->done && !s->error);
        QCOMPARE(*s->value, reason.isEmpty());
        QCOMPARE(opener->failureReason(), reason);
        if (!present) {
            QCOMPARE(fallbacks, withFallback ? QStringList{path} : QStringList{});
            return;
        }
        // A failing exit code does not bring in the fallback; only a program that could not be run
        // does.
        QVERIFY(fallbacks.isEmpty());
        QFile got(record);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(got.readAll()), path + QStringLiteral("|1"));
    }

    void readOnlyGuard() {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.docx");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        auto guard = createReadOnlyGuard();
        const QFile::Permissions anyWrite =
            QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
        AWAIT_DONE(guard->setReadOnly(path, true));
        QCOMPARE(QFile::permissions(path) & anyWrite, QFile::Permissions());
        QVERIFY(QFile::permissions(path) & QFile::ReadOwner);
        AWAIT_DONE(guard->setReadOnly(path, false));
        // Only the owner's bit is checked here; whether the group and others get theirs back is
        // left open.
        QVERIFY(QFile::permissions(path) & QFile::WriteOwner);
        // A missing file is no failure.
        AWAIT_DONE(guard->setReadOnly(dir.filePath("missing"), true));
    }
#endif
};

// The class with Q_OBJECT is defined in a .cpp, so its generated moc code has to be included here,
// after the definition.
QTEST_GUILESS_MAIN(TstDefaultApp)
#include "tst_default_app.moc"
