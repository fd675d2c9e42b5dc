// The real velmora-cloudcmd against a real velmora-devserver, as a script
// meets it: help is never taken as data, each exit code means one thing,
// and a command that fails changes nothing (no folder made, no setting
// saved, nothing on the server).
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "async_test.h"
#include "cloudcmd_process.h"
#include "common/json.h"
#include "dev_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::CloudCmdResult;
using velmora::test::CloudCmdRun;
using velmora::test::DevServer;
using velmora::test::runTask;

namespace {

const QString kPassword = QStringLiteral("contraseña-de-prueba-1");
const QString kMissingUuid = QStringLiteral("00000000-0000-4000-8000-000000000000");

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// One computer: its HOME and the directory the program runs in.
struct Computer {
    QTemporaryDir home;
    QTemporaryDir cwd;

    CloudCmdResult run(const QStringList& args, const QByteArray& input = {}) const {
        CloudCmdRun r;
        r.args = args;
        r.home = home.path();
        r.input = input;
        r.workingDir = cwd.path();
        r.timeoutMs = 120000;
        return velmora::test::runCloudCmd(r);
    }
    QByteArray settings() const {
        QFile f(home.filePath(".config/Velmora/velmora-cloud.conf"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // What a mistaken command could have made here: the program's
    // directory and the home's own entries (not the program's records).
    QStringList made() const {
        QStringList names;
        for (const QString& base : {cwd.path(), home.path()}) {
            QDirIterator it(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            while (it.hasNext()) {
                const QString path = it.next();
                const QString name = QFileInfo(path).fileName();
                if (base == home.path() && (name == ".config" || name == ".local" ||
                                            name == "Library" || name == ".cache"))
                    continue;
                names << QDir(base).relativeFilePath(path);
            }
        }
        names.sort();
        return names;
    }
};

QString shellQuoted(const QString& s) {
    return u'\'' + QString(s).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
}

} // namespace

class TstCloudCmdExit : public QObject {
    Q_OBJECT

    DevServer _server;
    Computer _pc; // signed in as Ana
    std::shared_ptr<ApiClient> _web;
    QString _uuid; // Ana's "informe.txt" on the server
    QString _email = QStringLiteral("ana@velmora.test");

    // The names on the server at the root of Ana's area.
    QStringList serverNames() {
        QStringList names;
        const FolderListing root = runTask(_web->folders(std::nullopt));
        for (const RemoteFolder& f : root.folders)
            names << "folder:" + f.name;
        for (const RemoteFile& f : root.files)
            names << "file:" + f.name.value_or(QString());
        names.sort();
        return names;
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session with a Secret Service");
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY(_server.addUser(_email, QStringLiteral("Ana"), kPassword));
        QVERIFY(_server.addUser("luis@velmora.test", QStringLiteral("Luis"), kPassword));
        _web = std::make_shared<ApiClient>(_server.restUrl(), _server.login(_email, kPassword));
        _uuid = runTask(uploadBytes(_web, std::nullopt, "informe.txt", "contenido del informe"))
                    .uuid.value_or(QString());
        QVERIFY(!_uuid.isEmpty());
        const CloudCmdResult login =
            _pc.run({"--server", _server.restUrl(), "login", _email}, kPassword.toUtf8() + '\n');
        QVERIFY2(login.code == 0, login.err.constData());
        writeFile(_pc.home.filePath("local.txt"), "un archivo de aquí");
    }

    // {home}: the computer's home; {file}: a file there; {uuid}: a file on
    // the server; {missing}: a UUID the server does not have.
    void exitCodes_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");  // a line of stdout starts with it ("" for none)
        QTest::addColumn<QString>("err");  // stderr holds it; "" for an empty stderr
        QTest::addColumn<bool>("changes"); // the server, the settings or the folders may change

        // Help, however asked, is help: it runs nothing.
        for (const QStringList& a :
             {QStringList{"mkdir", "--help"}, QStringList{"sync", "--help"},
              QStringList{"search", "--help"}, QStringList{"login", "--help"},
              QStringList{"rm-folder", "-h"}, QStringList{"help", "get"},
              QStringList{"sync", "{home}", "--once", "-h"}})
            QTest::addRow("%s", qPrintable(a.join(u' ')))
                << a << 0 << "Uso: velmora-cloudcmd [OPCIONES] " + a.at(a.first() == "help") << ""
                << false;
        QTest::newRow("-h") << QStringList{"-h"} << 0 << "Uso: velmora-cloudcmd"
                            << "" << false;
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "velmora-cloudcmd 0."
                                   << "" << false;

        // Wrong usage: 2, with the command's usage.
        QTest::newRow("unknown option") << QStringList{"mkdir", "Nueva", "--parent", "3"} << 2 << ""
                                        << "opción desconocida: --parent" << false;
        QTest::newRow("an option as a name") << QStringList{"search", "-informe"} << 2 << ""
                                             << "opción desconocida: -i" << false;
        QTest::newRow("missing argument") << QStringList{"rm"} << 2 << ""
                                          << "faltan argumentos: UUID" << false;
        QTest::newRow("not a number") << QStringList{"rm-folder", "todas"} << 2 << ""
                                      << "CARPETA_ID no es un número: todas" << false;
        QTest::newRow("unknown command") << QStringList{"borrar"} << 2 << ""
                                         << "orden desconocida: borrar" << false;

        // A target that does not exist: 1, saying what.
        QTest::newRow("rm of a missing uuid")
            << QStringList{"rm", "{missing}"} << 1 << ""
            << "El archivo {missing} no existe en el servidor" << false;
        QTest::newRow("rm-folder 9999") << QStringList{"rm-folder", "9999"} << 1 << ""
                                        << "La carpeta 9999 no existe en el servidor" << false;
        QTest::newRow("get of a missing uuid")
            << QStringList{"get", "{missing}", "{home}/copia.txt"} << 1 << ""
            << "El archivo {missing} no existe en el servidor" << false;
        QTest::newRow("ls 9999") << QStringList{"ls", "9999"} << 1 << ""
                                 << "La carpeta 9999 no existe en el servidor" << false;
        QTest::newRow("mkdir in 9999") << QStringList{"mkdir", "Nueva", "9999"} << 1 << ""
                                       << "La carpeta 9999 no existe en el servidor" << false;
        for (const char* c : {"lock", "unlock", "lock-status"})
            QTest::addRow("%s 9999", c) << QStringList{c, "9999"} << 1 << ""
                                        << "El archivo 9999 no existe en el servidor" << false;

        // Input checked before anything is saved or made.
        QTest::newRow("sync of a missing folder")
            << QStringList{"sync", "{home}/no-existe", "--once"} << 1 << ""
            << "La carpeta {home}/no-existe no existe; para crearla, vuelve a ejecutar con "
               "--create"
            << false;
        QTest::newRow("sync of a file") << QStringList{"sync", "{file}", "--once"} << 1 << ""
                                        << "{file} no es una carpeta (es un archivo)" << false;
        QTest::newRow("sync --create under a file")
            << QStringList{"sync", "{file}/dentro", "--once", "--create"} << 1 << ""
            << "No se puede crear la carpeta {file}/dentro: {file} no es una carpeta" << false;
        QTest::newRow("ftp server") << QStringList{"--server", "ftp://x", "ls"} << 1 << ""
                                    << "La dirección debe empezar por http:// o https://" << false;
        QTest::newRow("server with a query")
            << QStringList{"--server", "http://127.0.0.1:1/?a=b", "whoami"} << 1 << ""
            << "debe ser http(s)://servidor[:puerto][/ruta]" << false;

        // Done: 0. Without a terminal no progress is written.
        QTest::newRow("get") << QStringList{"get", "{uuid}", "{home}/copia.txt"} << 0
                             << "{\"path\":"
                             << "" << true;
        QTest::newRow("put") << QStringList{"put", "{file}"} << 0 << "{\"uuid\":"
                             << "" << true;
        QTest::newRow("a folder named --help")
            << QStringList{"mkdir", "--", "--help"} << 0 << "{\"id\":"
            << "" << true;
    }
    void exitCodes() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(bool, changes);
        const auto fill = [this](QString s) {
            return s.replace("{home}", _pc.home.path())
                .replace("{file}", _pc.home.filePath("local.txt"))
                .replace("{uuid}", _uuid)
                .replace("{missing}", kMissingUuid);
        };
        for (QString& a : args)
            a = fill(a);
        const QByteArray settings = _pc.settings();
        const QStringList made = _pc.made();
        const QStringList onServer = serverNames();

        const CloudCmdResult r = _pc.run(args);
        QVERIFY2(r.code == code, r.err.constData());
        const QString stdOut = QString::fromUtf8(r.out), stdErr = QString::fromUtf8(r.err);
        if (out.isEmpty())
            QVERIFY2(stdOut.isEmpty(), qPrintable(stdOut));
        else
            QVERIFY2(stdOut.startsWith(fill(out)), qPrintable(stdOut));
        if (err.isEmpty())
            QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
        else
            QVERIFY2(stdErr.contains(fill(err)), qPrintable(stdErr));
        if (code == 2) QVERIFY2(stdErr.contains("Uso: velmora-cloudcmd"), qPrintable(stdErr));
        if (!changes) {
            QCOMPARE(_pc.made(), made);
            QCOMPARE(serverNames(), onServer);
            QCOMPARE(_pc.settings(), settings);
        }
        if (args.endsWith("--help") && args.first() == "mkdir" && args.contains("--"))
            QVERIFY(serverNames().contains("folder:--help"));
    }

    // No session: 3, for every command that needs one; the ones that do not
    // still work.
    void withoutSessionExitThree_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::newRow("whoami") << QStringList{"whoami"} << 3;
        QTest::newRow("ls") << QStringList{"ls"} << 3;
        QTest::newRow("sync") << QStringList{"sync", "{home}", "--once"} << 3;
        QTest::newRow("get") << QStringList{"get", "{missing}", "{home}/x"} << 3;
        QTest::newRow("activity") << QStringList{"activity"} << 0;
        QTest::newRow("logout") << QStringList{"logout"} << 0;
        QTest::newRow("wrong usage first") << QStringList{"ls", "--x"} << 2;
    }
    void withoutSessionExitThree() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        Computer other;
        for (QString& a : args)
            a.replace("{home}", other.home.path()).replace("{missing}", kMissingUuid);
        const CloudCmdResult r = other.run(QStringList{"--server", _server.restUrl()} + args);
        QVERIFY2(r.code == code, r.err.constData());
        if (code == 3) QVERIFY2(r.err.contains("login CORREO"), r.err.constData());
        // Nothing was stored as the sync folder of nobody.
        QVERIFY(!other.settings().contains("root_folder"));
    }

    // `sync --once --verbose`: one JSON line per file operation, the same
    // records `activity --json` keeps, and at the end the run's own summary
    // on stderr (a second run moves nothing and says so).
    // Asked to end (SIGTERM, as a service manager does; Ctrl-C is the same)
    // while the first run of a continuous sync is still sending: the run
    // ends at its next step and the program exits normally, instead of
    // dying where it stood. The next sync is not refused as already
    // running, and sends what was left.
    void askedToEndDuringTheFirstRun() {
        Computer pc;
        const CloudCmdResult in =
            pc.run({"--server", _server.restUrl(), "login", _email}, kPassword.toUtf8() + '\n');
        QVERIFY2(in.code == 0, in.err.constData());
        const QString dir = pc.home.filePath("Velmora");
        for (int i = 0; i < 4; ++i)
            writeFile(dir + QStringLiteral("/lento %1.bin").arg(i),
                      QByteArray(160 * 1024, 'a' + i));
        // Slow uploads: the first run is still under way when it is asked to end.
        QSettings settings(pc.home.filePath(".config/Velmora/velmora-cloud.conf"),
                           QSettings::IniFormat);
        settings.setValue("upload_limit_kbps", 64);
        settings.sync();
        CloudCmdRun run;
        run.args = {"sync", dir};
        run.home = pc.home.path();
        run.workingDir = pc.cwd.path();
        run.terminateAfterMs = 1500;
        const CloudCmdResult asked = runCloudCmd(run);
        QVERIFY(!asked.timedOut);
        QVERIFY2(asked.code == 0, asked.err.constData());

        settings.remove("upload_limit_kbps");
        settings.sync();
        const CloudCmdResult again = pc.run({"sync", dir, "--once"});
        QVERIFY2(again.code == 0, again.err.constData());
        QStringList sent;
        for (const RemoteFile& f : runTask(_web->folders(std::nullopt)).files)
            if (f.name && f.name->startsWith("lento ")) sent << *f.name;
        QCOMPARE(sent.size(), 4);
    }

    void syncSaysWhatItMoved() {
        Computer pc;
        const auto luis = std::make_shared<ApiClient>(
            _server.restUrl(), _server.login("luis@velmora.test", kPassword));
        runTask(uploadBytes(luis, std::nullopt, "del servidor 1.txt", "s1"));
        runTask(uploadBytes(luis, std::nullopt, "del servidor 2.txt", "s2"));
        runTask(uploadBytes(luis, std::nullopt, "ambos.txt", "versión del servidor"));
        const QString dir = pc.home.filePath("Velmora de Luis");
        writeFile(dir + "/aquí 1.txt", "a1");
        writeFile(dir + "/aquí 2.txt", "a2");
        writeFile(dir + "/Sub/aquí 3.txt", "a3");
        writeFile(dir + "/ambos.txt", "versión de aquí");
        const CloudCmdResult in =
            pc.run({"--server", _server.restUrl(), "login", "luis@velmora.test"},
                   kPassword.toUtf8() + '\n');
        QVERIFY2(in.code == 0, in.err.constData());

        const CloudCmdResult r = pc.run({"sync", dir, "--once", "--verbose"});
        QVERIFY2(r.code == 0, r.err.constData());
        QStringList operations; // "kind path" of the verbose lines, in order
        QHash<QString, int> kinds;
        for (const QByteArray& line : r.out.split('\n')) {
            if (line.isEmpty()) continue;
            const bj::object o = json::asObject(json::parse(line));
            if (o.contains("status")) continue;
            QStringList keys;
            for (const auto& kv : o)
                keys << QString::fromUtf8(kv.key().data(), qsizetype(kv.key().size()));
            QCOMPARE(keys,
                     (QStringList{"time", "kind", "label", "path", "old_path", "reason", "local"}));
            const QString kind = json::toQString(o.at("kind").as_string());
            operations << kind + ' ' + json::toQString(o.at("path").as_string());
            ++kinds[kind];
        }
        QVERIFY2(operations.contains("downloaded del servidor 1.txt") &&
                     operations.contains("downloaded del servidor 2.txt") &&
                     operations.contains("uploaded aquí 1.txt") &&
                     operations.contains("uploaded Sub/aquí 3.txt") &&
                     operations.contains("conflict_copy ambos (conflicted copy).txt"),
                 qPrintable(operations.join(u'\n')));
        // The summary counts exactly those operations.
        const QRegularExpression summary(
            QStringLiteral("^(\\d+) subidos?, (\\d+) descargados?, (\\d+) en conflicto"),
            QRegularExpression::MultilineOption);
        const auto m = summary.match(QString::fromUtf8(r.err));
        QVERIFY2(m.hasMatch(), r.err.constData());
        QCOMPARE(m.captured(1).toInt(), kinds.value("uploaded"));
        QCOMPARE(m.captured(2).toInt(), kinds.value("downloaded"));
        QCOMPARE(m.captured(3).toInt(), kinds.value("conflict_copy"));
        QCOMPARE(kinds.value("conflict_copy"), 1);

        // The recent activity holds the same entries, newest first.
        const CloudCmdResult activity = pc.run({"activity", "--json"});
        QCOMPARE(activity.code, 0);
        QStringList recorded;
        const bj::value list = json::parse(activity.out.trimmed());
        for (const bj::value& v : json::asArray(list))
            recorded.prepend(json::toQString(v.as_object().at("kind").as_string()) + ' ' +
                             json::toQString(v.as_object().at("path").as_string()));
        QCOMPARE(recorded, operations);

        const CloudCmdResult again = pc.run({"sync", dir, "--once", "--verbose"});
        QVERIFY2(again.code == 0, again.err.constData());
        QCOMPARE(again.err, QByteArray("0 subidos, 0 descargados, 0 en conflicto\n"));
        QVERIFY2(!again.out.contains("\"kind\""), again.out.constData());

        // A folder that is not there yet is made only when asked.
        const QString fresh = pc.home.filePath("Nueva/Velmora");
        const CloudCmdResult made = pc.run({"sync", fresh, "--once", "--create"});
        QVERIFY2(made.code == 0, made.err.constData());
        QVERIFY(QFileInfo(fresh + "/del servidor 1.txt").isFile());
        QVERIFY(pc.settings().contains("Nueva/Velmora"));
    }

    // On a terminal (here a pseudo-terminal made by script(1)) put and get
    // show their progress on stderr; the result on stdout is unchanged.
    void progressOnATerminal() {
        if (QStandardPaths::findExecutable("script").isEmpty()) QSKIP("no script(1)");
        const QString file = _pc.home.filePath("grande.bin");
        writeFile(file, QByteArray(25 << 20, 'g'));
        const auto onTerminal = [this](const QStringList& args) {
            QStringList quoted{shellQuoted(velmora::test::cloudCmdExecutable())};
            for (const QString& a : args)
                quoted << shellQuoted(a);
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HOME", _pc.home.path());
            env.remove("XDG_CONFIG_HOME");
            env.remove("XDG_DATA_HOME");
            p.setProcessEnvironment(env);
            // stdout to a file: only stderr stays on the terminal.
            p.start("script",
                    {"-qec",
                     quoted.join(u' ') + " >" + shellQuoted(_pc.home.filePath("salida.json")),
                     "/dev/null"});
            p.closeWriteChannel();
            if (!p.waitForFinished(120000)) p.kill();
            return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
        };
        const auto [putCode, putTerminal] = onTerminal({"put", file});
        QVERIFY2(putCode == 0, qPrintable(putTerminal));
        QVERIFY2(putTerminal.contains("\rSubiendo grande.bin: 10,5 MB de 26,2 MB (40 %)"),
                 qPrintable(putTerminal));
        QVERIFY2(putTerminal.contains("Subido grande.bin: 26,2 MB"), qPrintable(putTerminal));
        QFile json(_pc.home.filePath("salida.json"));
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QString uuid = json::toQString(
            json::asObject(json::parse(json.readAll().trimmed())).at("uuid").as_string());

        const auto [getCode, getTerminal] =
            onTerminal({"get", uuid, _pc.home.filePath("copia.bin")});
        QVERIFY2(getCode == 0, qPrintable(getTerminal));
        QVERIFY2(getTerminal.contains("Descargado copia.bin: 26,2 MB"), qPrintable(getTerminal));
        QCOMPARE(QFileInfo(_pc.home.filePath("copia.bin")).size(), 25 << 20);

        // A sync's line: its status and what it moved so far.
        QDir().mkpath(_pc.home.filePath("Velmora"));
        const auto [syncCode, syncTerminal] =
            onTerminal({"sync", _pc.home.filePath("Velmora"), "--once"});
        // The end of what it said: the reason of a failure comes last.
        QVERIFY2(syncCode == 0, qPrintable(syncTerminal.right(900)));
        QVERIFY2(syncTerminal.contains(QRegularExpression(
                     "\rSincronizando… · 0 subidos, [1-9][0-9]* descargados?, 0 en conflicto")),
                 qPrintable(syncTerminal));
    }
};

QTEST_GUILESS_MAIN(TstCloudCmdExit)
#include "tst_cloudcmd_exit.moc"
