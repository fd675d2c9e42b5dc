/*
 * Checks the application log: how a time is written, which directory is chosen from the
 * environment, how lines are appended, and what happens when the directory cannot be created. The
 * log is set up through static calls and so outlives a single test. Tests that change the
 * environment therefore hold a guard, set the variables, call init() with the directory derived
 * from them, and then log and inspect the file.
 */
#include "common/app_log.h"
#include "platform/app_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using namespace std::chrono;

namespace {
// Restores the variables the log looks at when a test ends.
class EnvGuard {
public:
    EnvGuard() {
        // Whether a variable was set is kept apart from its value, because qgetenv() gives an
        // empty array both for an unset variable and for an empty one.
        for (const char* v : kVars)
            _saved.append({v, qEnvironmentVariableIsSet(v), qgetenv(v)});
    }
    ~EnvGuard() {
        for (const auto& s : _saved) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
        // Comes after the variables are restored, since the directory is derived from them.
        // Without it the log would still point into the test's temporary directory.
        AppLog::init(logDirectory());
    }
    // Call it after a guard exists, or the values are lost. Without it the HOME of the machine
    // would win over the variable a row is about.
    static void clear() {
        for (const char* v : kVars)
            qunsetenv(v);
    }

private:
    static constexpr const char* kVars[] = {"HOME", "USERPROFILE", "APPDATA"};
    struct Saved {
        const char* name;
        bool set;
        QByteArray value;
    };
    QList<Saved> _saved;
};
} // namespace

class TstAppLog : public QObject {
    Q_OBJECT
private slots:
    void timestamp_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("fraction");
        QTest::newRow("whole second") << qint64(0) << ".000";
        QTest::newRow("milliseconds only") << qint64(123000) << ".123";
        // Six digits appear when the microseconds are not a multiple of 1000, otherwise three:
        // 123456 gives .123456, while 123000 gives .123 and 5000 gives .005.
        QTest::newRow("with microseconds") << qint64(123456) << ".123456";
        QTest::newRow("one microsecond") << qint64(1) << ".000001";
        QTest::newRow("leading zero kept") << qint64(5000) << ".005";
    }
    void timestamp() {
        QFETCH(qint64, micros);
        QFETCH(QString, fraction);
        const auto base = system_clock::time_point(seconds(1714558530)); // a whole second
        const QString text = AppLog::timestamp(base + microseconds(micros));
        // Local date and time without zone designator, then the fraction.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\."))
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        // Date, "T" and time take 19 characters (10 + 1 + 8), so the fraction with its point
        // starts at index 19.
        QCOMPARE(text.mid(19), fraction);
        // The expected text is also built in local time, so the comparison holds in whatever time
        // zone the test runs.
        QCOMPARE(text.left(19),
                 QDateTime::fromSecsSinceEpoch(1714558530).toString(Qt::ISODate).left(19));
    }

    void directoryFallbacks_data() {
        QTest::addColumn<QStringList>("set"); // variables given, in this order of preference
        QTest::addColumn<QString>("expected");
        QTest::newRow("HOME wins") << QStringList{"HOME", "USERPROFILE", "APPDATA"} << "HOME";
        QTest::newRow("USERPROFILE without HOME")
            << QStringList{"USERPROFILE", "APPDATA"} << "USERPROFILE";
        QTest::newRow("APPDATA last") << QStringList{"APPDATA"} << "APPDATA";
        QTest::newRow("current directory") << QStringList{} << ".";
    }
    void directoryFallbacks() {
        QFETCH(QStringList, set);
        QFETCH(QString, expected);
        EnvGuard guard;
        QTemporaryDir tmp;
        EnvGuard::clear();
        for (const QString& v : set) {
            // The variable's name doubles as its directory's name, so the resulting path tells
            // which variable was used: HOME points to HOME below the temporary directory.
            QDir().mkpath(tmp.filePath(v));
            qputenv(v.toLatin1(), tmp.filePath(v).toUtf8());
        }
        const QString oldCwd = QDir::currentPath();
        // With no variable set the log path is relative, "./Library/Logs/velmora-cloud.log", so
        // the current directory must be the temporary one or the file would land wherever the test
        // was started.
        QDir::setCurrent(tmp.path());
        AppLog::init(logDirectory());
        const QString base = expected == "." ? QStringLiteral(".") : tmp.filePath(expected);
        const QString want = base + "/Library/Logs/velmora-cloud.log";
        QCOMPARE(AppLog::path(), want);
        AppLog::log(QStringLiteral("hola"));
        QDir::setCurrent(tmp.path());
        QVERIFY(QFile::exists(want));
        QDir::setCurrent(oldCwd);
    }

    void linesAreAppendedInUtf8() {
        EnvGuard guard;
        QTemporaryDir tmp;
        // The other variables can stay as they are, because HOME is preferred to them.
        qputenv("HOME", tmp.path().toUtf8());
        AppLog::init(logDirectory());
        AppLog::log(QStringLiteral("sync start OK: rootDir=/tmp/año"));
        AppLog::init(logDirectory()); // a second start appends to the same file
        AppLog::log(QStringLiteral("segunda línea"));
        QFile f(AppLog::path());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size(), 3); // two lines and the empty rest after the last line feed
        QVERIFY(lines[2].isEmpty());
        // Group 1 holds the three further digits of a fraction in microseconds, if present; group
        // 2 is the message after the two spaces. Both lengths must be accepted, as the time is the
        // real one.
        const QRegularExpression shape(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?  (.*)$"));
        const auto m0 = shape.match(QString::fromUtf8(lines[0]));
        const auto m1 = shape.match(QString::fromUtf8(lines[1]));
        QVERIFY2(m0.hasMatch(), lines[0].constData());
        QVERIFY2(m1.hasMatch(), lines[1].constData());
        QCOMPARE(m0.captured(2), QStringLiteral("sync start OK: rootDir=/tmp/año"));
        QCOMPARE(m1.captured(2), QStringLiteral("segunda línea"));
    }

    void unusableDirectorySwitchesLoggingOff() {
        EnvGuard guard;
        QTemporaryDir tmp;
        // HOME is a file: Library/Logs cannot be created below it.
        QFile blocker(tmp.filePath("not-a-dir"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("HOME", blocker.fileName().toUtf8());
        AppLog::init(logDirectory());
        // An empty path is how the log shows that it is off.
        QVERIFY(AppLog::path().isEmpty());
        AppLog::log(QStringLiteral("se pierde")); // must neither fail nor write anywhere
        // The blocking file is still the sole entry, so the lost line created nothing beside it.
        QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList{"not-a-dir"});
    }
};

QTEST_GUILESS_MAIN(TstAppLog)
#include "tst_app_log.moc"
