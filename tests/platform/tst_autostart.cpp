// Starting at login: the desktop entry's text, and the switch writing and
// removing it under the user's XDG config folder.
#include "common/errors.h"
#include "platform/autostart.h"
#include "temp_world.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

using namespace velmora;

class TstAutostart : public QObject {
    Q_OBJECT
private slots:
    // What a desktop reads back from Exec= is the path as it was: reserved
    // characters quoted, the escapes inside quotes, then the key's own
    // escaping of backslashes, and "%" never read as a field code.
    void execArgument_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/velmora-cloud"
                               << "/usr/bin/velmora-cloud";
        QTest::newRow("space") << "/opt/Velmora Cloud/velmora-cloud"
                               << "\"/opt/Velmora Cloud/velmora-cloud\"";
        QTest::newRow("dollar and quote") << "/home/a$b/\"x\"/vc"
                                          << "\"/home/a\\\\$b/\\\\\"x\\\\\"/vc\"";
        QTest::newRow("backslash") << "/tmp/a\\b/vc"
                                   << "\"/tmp/a\\\\\\\\b/vc\"";
        QTest::newRow("percent") << "/tmp/100%/vc"
                                 << "/tmp/100%%/vc";
        QTest::newRow("percent and space") << "/tmp/100 %/vc"
                                           << "\"/tmp/100 %%/vc\"";
    }
    void execArgument() {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(desktopExecArgument(path), exec);
    }

    // A desktop reads the entry as an INI-like group; the one value that
    // carries the program must name it.
    void entryIsADesktopEntry() {
        const QString text = autostartDesktopEntry(QStringLiteral("/usr/bin/velmora-cloud"));
        QVERIFY(text.startsWith(QLatin1String("[Desktop Entry]\n")));
        const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
        QVERIFY(lines.contains(QLatin1String("Type=Application")));
        QVERIFY(lines.contains(QLatin1String("Exec=/usr/bin/velmora-cloud")));
        QVERIFY(lines.contains(QLatin1String("X-GNOME-Autostart-enabled=true")));
        for (const QString& line : lines.mid(1))
            QVERIFY2(line.contains(u'='), qPrintable(line));
    }

    // On, off, and off again; the folder is made when missing; XDG_CONFIG_HOME
    // is followed.
    void switchWritesAndRemovesTheEntry() {
        test::TempWorld world;
        const QString config = world.path(QStringLiteral("conf"));
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        const QString entry = config + QStringLiteral("/autostart/velmora-cloud.desktop");
        QCOMPARE(autostartLocation(), entry);
        QVERIFY(!startsAtLogin());
        setStartAtLogin(true, QStringLiteral("/opt/Velmora Cloud/velmora-cloud"));
        QVERIFY(startsAtLogin());
        QFile f(entry);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("Exec=\"/opt/Velmora Cloud/velmora-cloud\"\n"));
        f.close();
        setStartAtLogin(false, QString());
        QVERIFY(!QFileInfo::exists(entry));
        setStartAtLogin(false, QString()); // nothing to remove is no failure
        QVERIFY(!startsAtLogin());
        qunsetenv("XDG_CONFIG_HOME");
    }

    // A folder that cannot be written says so and changes nothing.
    void unwritableFolderIsAnError() {
        if (geteuid() == 0) QSKIP("root writes anywhere");
        test::TempWorld world;
        const QString config = world.path(QStringLiteral("conf"));
        QVERIFY(QDir().mkpath(config + QStringLiteral("/autostart")));
        QFile::setPermissions(config + QStringLiteral("/autostart"),
                              QFile::ReadOwner | QFile::ExeOwner);
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        try {
            setStartAtLogin(true, QStringLiteral("/usr/bin/velmora-cloud"));
            QFAIL("no error");
        } catch (const Error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(
                         QStringLiteral("No se pudo activar el inicio automático")),
                     e.what());
        }
        QVERIFY(!startsAtLogin());
        QFile::setPermissions(config + QStringLiteral("/autostart"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_GUILESS_MAIN(TstAutostart)
#include "tst_autostart.moc"
