#include "../sync_engine/fake_cloud.h"
#include "app/app_state.h"
#include "async_test.h"
#include "cli/cloudcmd.h"
#include "common/activity_store.h"
#include "common/hashing.h"
#include "common/scope_exit.h"
#include "dev_server.h"
#include "fake_http_server.h"
#include "in_process_cli.h"
#include "platform/secret_store.h"
#include "temp_world.h"

#include <QDirIterator>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <unistd.h>

using namespace velmora;
using velmora::test::FakeHttpServer;
using velmora::test::runTask;
using Response = velmora::test::ScriptedResponse;

namespace {

bj::object user() {
    return bj::object{{"id", 3}, {"name", "Luis"}, {"company", bj::object{{"name", "Acme"}}}};
}

// The command line run in-process on a private settings file.
struct Cli : velmora::test::InProcessCli {
    bj::value json() const { return json::parse(out.trimmed()); }
};

// Runs the real program while the test's event loop keeps serving.
struct ProcessResult {
    // -1 also stands for a process that crashed, which has no exit code of its own to compare.
    int code = -1;
    QByteArray out, err;
};
ProcessResult runProgram(const QStringList& args, const QString& home,
                         const QByteArray& input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    // With both variables unset, the XDG directories fall back to places under HOME. An inherited
    // value would let runs with different homes share their files.
    env.remove("XDG_CONFIG_HOME");
    env.remove("XDG_DATA_HOME");
    p.setProcessEnvironment(env);
    // The fake server answers from this thread's event loop. Blocking in waitForFinished() instead
    // would leave the program waiting for an answer that cannot be sent.
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    // The loop is also the timer's context, so a timer still pending when the function returns is
    // dropped with it.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    p.start(QStringLiteral(VELMORA_CLOUDCMD_PATH), args);
    p.write(input);
    // The child sees end of file once the input is written, so reading past it does not block.
    p.closeWriteChannel();
    loop.exec();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

} // namespace

class TstCloudCmd : public QObject {
    Q_OBJECT
private slots:
    void badUsage_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"frobnicate"};
        QTest::newRow("unknown option") << QStringList{"--verbose", "ls"};
        QTest::newRow("server without url") << QStringList{"--server"};
        QTest::newRow("missing argument") << QStringList{"get", "uuid"};
        QTest::newRow("extra argument") << QStringList{"logout", "now"};
        QTest::newRow("id not a number") << QStringList{"lock", "seven"};
    }
    void badUsage() {
        QFETCH(QStringList, args);
        FakeHttpServer server;
        Cli cli;
        // A session exists, so only the arguments can be at fault.
        runTask(cli.secrets->write("token", "t"));
        // A handler answers however many requests come, so a row does not depend on whether the
        // user is queried before the arguments are checked.
        server.setHandler([](const auto&) { return Response::data(user()); });
        // The URL goes in first and the option before it, giving "--server URL" and then the row's
        // arguments. The row "server without url" thus becomes "--server URL --server", where the
        // last option lacks its value.
        args.prepend(server.url());
        args.prepend("--server");
        QCOMPARE(cli.run(args), 2);
        QVERIFY2(cli.err.contains("Uso: velmora-cloudcmd"), qPrintable(cli.err));
        QVERIFY(cli.out.isEmpty());
    }

    void loginReadsThePasswordLineAndPrintsTheUser() {
        FakeHttpServer server;
        server.enqueue(Response::data(bj::object{{"token", "tk"}, {"user", user()}}));
        Cli cli;
        // The address loses its surrounding blanks, but the password keeps its own: it is the
        // first input line up to the line feed, and the second line is ignored. No token is stored
        // yet, so the login answer is the one queued.
        QCOMPARE(cli.run({"--server", server.url() + "//", "login", " luis@acme.test "},
                         " clave con espacios \nsegunda línea\n"),
                 0);
        QCOMPARE(cli.json(), bj::value(user()));
        const auto body = json::asObject(server.lastRequest().json());
        QCOMPARE(body.at("email").as_string(), "luis@acme.test");
        QCOMPARE(body.at("password").as_string(), " clave con espacios ");
    }

    // Read from this machine's record of the signed-in account: newest
    // first, one line per entry in local time, or JSON objects with every
    // key present. Another account (or none) sees none of it.
    void activityPrintsTheRecentOperations() {
        FakeHttpServer server;
        qint64 userId = 3;
        server.setHandler([&userId](const auto& req) {
            bj::object u = user();
            u["id"] = userId;
            if (req.path.endsWith("/auth/login"))
                return Response::data(bj::object{{"token", "tk"}, {"user", u}});
            return Response::data(u);
        });
        Cli cli;
        QCOMPARE(cli.run({"--server", server.url(), "login", "luis@acme.test"}, "x\n"), 0);
        const QDateTime at(QDate(2027, 1, 2), QTime(10, 15, 30));
        {
            ActivityStore store;
            store.setFile(cli.dir.filePath(
                "data/accounts/" + AppState::accountKeyOf(server.url(), 3) + "/activity.json"));
            store.add({at, ActivityEntry::Kind::Moved, "Ventas/plan.txt", "plan.txt", {}, false});
            store.add(
                {at.addSecs(60), ActivityEntry::Kind::Failed, "roto.txt", {}, "disco lleno", true});
        }
        QCOMPARE(cli.run({"activity"}), 0);
        QCOMPARE(cli.out.split(u'\n', Qt::SkipEmptyParts),
                 (QStringList{"2027-01-02 10:16:30  Error  roto.txt  — disco lleno",
                              "2027-01-02 10:15:30  Movido  Ventas/plan.txt  (antes: plan.txt)"}));

        QCOMPARE(cli.run({"activity", "--json"}), 0);
        const bj::array list = json::asArray(cli.json());
        QCOMPARE(list.size(), 2u);
        QCOMPARE(json::dumpText(list.at(0)),
                 QStringLiteral(R"({"time":"%1","kind":"failed","label":"Error",)"
                                R"("path":"roto.txt","old_path":null,"reason":"disco lleno",)"
                                R"("local":true})")
                     .arg(at.addSecs(60).toUTC().toString(Qt::ISODateWithMs)));
        QCOMPARE(list.at(1).as_object().at("old_path").as_string(), "plan.txt");
        QCOMPARE(list.at(1).as_object().at("local").as_bool(), false);

        QCOMPARE(cli.run({"activity", "--verbose"}), 2);
        QVERIFY(CloudCmd::usage().contains("activity [--json]"));

        // Signed out, or another user: nothing.
        QCOMPARE(cli.run({"logout"}), 0);
        QCOMPARE(cli.run({"activity"}), 0);
        QCOMPARE(cli.out, QString());
        userId = 4;
        QCOMPARE(cli.run({"--server", server.url(), "login", "otro@acme.test"}, "x\n"), 0);
        QCOMPARE(cli.run({"activity"}), 0);
        QCOMPARE(cli.out, QString());
    }

    void activityWithNothingRecordedPrintsNothing() {
        Cli cli;
        QCOMPARE(cli.run({"activity"}), 0);
        QCOMPARE(cli.out, QString());
        QCOMPARE(cli.run({"activity", "--json"}), 0);
        QCOMPARE(cli.out.trimmed(), QStringLiteral("[]"));
    }

    void withoutSessionCommandsFail() {
        Cli cli;
        QCOMPARE(cli.run({"ls"}), 3);
        QVERIFY(cli.err.contains("login"));
    }

    // A session the server no longer takes is no session (exit 3, sign in
    // again); a refusal of anything else is a failure (exit 1).
    void revokedSessionIsExitThree() {
        FakeHttpServer server;
        server.setHandler([](const auto& req) {
            if (req.path.endsWith("/auth/me")) return Response::data(user());
            return Response::json(401, bj::object{{"message", "Unauthenticated."}});
        });
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        QCOMPARE(cli.run({"--server", server.url(), "ls"}), 3);
        QVERIFY2(cli.err.contains("login CORREO"), qPrintable(cli.err));
        QCOMPARE(cli.run({"--server", server.url(), "rm", "u-1"}), 3);
    }

    void serverRefusalIsExitOneWithItsMessage() {
        FakeHttpServer server;
        server.setHandler([](const auto& req) {
            if (req.path.endsWith("/lock"))
                return Response::json(423, bj::object{{"message", "Bloqueado"}});
            return Response::data(user());
        });
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        QCOMPARE(cli.run({"--server", server.url(), "lock", "9"}), 1);
        QCOMPARE(cli.err.trimmed(), QStringLiteral("No se pudo bloquear el archivo 9: Bloqueado"));
    }

    // `sync --once` exits with the outcome of its run: a push that ended
    // part way (the session revoked, the server gone) is exit 1 with the
    // reason, never "synced". A run that reached its end but left a file
    // unsent (the server refused that one) says "synced" naming the file,
    // and is exit 1 all the same: the folder is not in sync.
    void syncOnceExitsWithTheRunsOutcome_data() {
        QTest::addColumn<QString>("fault"); // after two files are sent: "", "revoked", "gone";
                                            // "refused": f5.txt's upload answered 422
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("lastStatus");
        QTest::newRow("every file sent") << QString() << 0 << "synced";
        QTest::newRow("session revoked mid-push") << "revoked" << 1 << "error";
        QTest::newRow("server gone mid-push") << "gone" << 1 << "error";
        QTest::newRow("one file refused") << "refused" << 1 << "synced";
        QTest::newRow("a folder refused") << "folder" << 1 << "synced";
    }
    void syncOnceExitsWithTheRunsOutcome() {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, lastStatus);
        velmora::test::FakeCloud cloud;
        int completed = 0;
        cloud.intercept = [&](const velmora::test::RecordedRequest& r) -> std::optional<Response> {
            if (completed >= 2 && fault == "revoked")
                return Response::json(401, bj::object{{"message", "Unauthenticated."}});
            if (completed >= 2 && fault == "gone") return Response::dropped();
            if (fault == "folder" && r.method == "POST" && r.path.endsWith("/api/v1/folders"))
                return Response::json(422, bj::object{{"message", "Nombre no permitido"}});
            if (fault == "refused" && r.path.endsWith("/initiate") && r.body.contains("f5.txt"))
                return Response::json(422, bj::object{{"message", "Nombre no permitido"}});
            if (r.path.endsWith("/complete")) ++completed;
            return std::nullopt;
        };
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        // Signed in as a known user: the sync folder is this account's.
        QSettings(cli.dir.filePath("s.ini"), QSettings::IniFormat)
            .setValue("user", R"({"id":3,"name":"Ana","email":"ana@acme.test"})");
        const QString root = cli.dir.filePath("Velmora");
        QDir().mkpath(root);
        for (int i = 0; i < 8; ++i) {
            QFile f(root + QStringLiteral("/f%1.txt").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(i));
        }
        if (fault == "folder") {
            QDir().mkpath(root + "/Sub");
            QFile f(root + "/Sub/g.txt");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("g");
        }
        const int exit = cli.run({"--server", cloud.server.url(), "sync", root, "--once"});
        QVERIFY2(exit == code, qPrintable(cli.err));
        QStringList statuses;
        for (const QString& line : cli.out.split(u'\n', Qt::SkipEmptyParts))
            statuses << QString::fromUtf8(
                json::asObject(json::parse(line.toUtf8())).at("status").as_string().c_str());
        // The status before the stop is the run's outcome.
        while (!statuses.isEmpty() && statuses.last() == "disconnected")
            statuses.removeLast();
        QVERIFY2(!statuses.isEmpty(), qPrintable(cli.out));
        QCOMPARE(statuses.last(), lastStatus);
        if (fault == "refused" || fault == "folder") {
            QCOMPARE(completed, fault == "refused" ? 7 : 8);
            QVERIFY2(cli.err.contains(fault == "refused" ? "f5.txt" : "Sub"), qPrintable(cli.err));
        } else if (code) {
            QVERIFY(completed < 8);
            QVERIFY2(!cli.err.trimmed().isEmpty(), qPrintable(cli.out));
        } else {
            QCOMPARE(completed, 8);
        }
    }

    void getStreamsAndNeverLeavesATruncatedFile() {
        FakeHttpServer server;
        // 3 MiB and 3 bytes, 3145731 in all. The first download is cut after 1048576 bytes, well
        // inside the content.
        const QByteArray content = QByteArray(3 << 20, 'v') + "fin";
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        const QString target = cli.dir.filePath("informe.pdf");
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("contenido anterior");
        }
        server.enqueue(Response::data(user())); // me at start
        server.enqueue(Response::raw(200, content).truncatedAfter(1 << 20));
        QCOMPARE(cli.run({"--server", server.url(), "get", "u-1", target}), 1);
        // The broken transfer must leave the earlier file as it was, so new content may not be
        // written over the target before it is complete.
        QFile old(target);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("contenido anterior"));
        old.close();

        // Both answers are queued again because each run starts with its own user query.
        server.enqueue(Response::data(user()));
        server.enqueue(Response::raw(200, content));
        QCOMPARE(cli.run({"--server", server.url(), "get", "u-1", target}), 0);
        const auto o = json::asObject(cli.json());
        QCOMPARE(o.at("size").as_int64(), content.size());
        QCOMPARE(json::toQString(o.at("sha256").as_string()), Sha256::of(content));
        QCOMPARE(hashFile(target).sha256, Sha256::of(content));
        QCOMPARE(server.lastRequest().path, QByteArray("/api/v1/sync/download/u-1"));
        // The pattern also matches longer names that begin with the target's, so a partial file
        // left beside it would appear as a second entry.
        QCOMPARE(QDir(cli.dir.path()).entryList({"informe.pdf*"}, QDir::Files),
                 QStringList{"informe.pdf"});
    }

    // `open` on a file that no application opens (here xdg-open finds none)
    // says why and ends with 1, and no lock was ever asked for: nobody is
    // kept out of a file nobody edits.
    void openThatOpensNothingExitsOne() {
#ifndef Q_OS_LINUX
        QSKIP("xdg-open stands for the desktop's opener");
#endif
        velmora::test::TempWorld world; // the copy goes to its Downloads
        QTemporaryDir bin;
        QFile script(bin.filePath("xdg-open"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexit 3\n"); // "no method available"
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8() + ':' + oldPath);

        FakeHttpServer server;
        server.setHandler([](const velmora::test::RecordedRequest& r) {
            if (r.path.endsWith("/auth/me")) return Response::data(user());
            if (r.path == "/api/v1/folders") {
                bj::object file{{"id", 7}, {"uuid", "u-7"}, {"name", "plano.dwg"}, {"size", 3}};
                return Response::data(
                    bj::object{{"folders", bj::array{}}, {"files", bj::array{file}}});
            }
            if (r.path == "/api/v1/sync/download/u-7") return Response::raw(200, "dwg");
            // A lock would be granted: only the client keeps from asking.
            if (r.path.endsWith("/lock")) return Response::data(bj::object{});
            return Response::json(404, bj::object{{"message", "No encontrado"}});
        });
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        const int code = cli.run({"--server", server.url(), "open", "7"});
        qputenv("PATH", oldPath);
        QCOMPARE(code, 1);
        QCOMPARE(cli.json(), bj::value(bj::object{{"notification",
                                                   "No se pudo abrir \"plano.dwg\": no hay ninguna "
                                                   "aplicación para abrir este tipo de archivo"}}));
        for (const auto& r : server.requests())
            QVERIFY2(!r.path.endsWith("/lock"), r.method + ' ' + r.path);
    }

    void putUploadsInChunksFromDisk() {
        FakeHttpServer server;
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        const QString path = cli.dir.filePath("Presupuesto 2025.xlsx");
        QByteArray content(ApiClient::kChunkSize + 123, 'x');
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        server.setHandler([](const auto& req) {
            if (req.path.endsWith("/initiate"))
                return Response::data(bj::object{{"upload_uuid", "up-1"}});
            if (req.path.endsWith("/complete"))
                return Response::data(
                    bj::object{{"uuid", "f-1"}, {"name", "Presupuesto 2025.xlsx"}});
            if (req.path.endsWith("/chunk")) return Response::data(bj::object{});
            return Response::data(user());
        });
        QCOMPARE(cli.run({"--server", server.url(), "put", path, "12"}), 0);
        QCOMPARE(json::asObject(cli.json()).at("uuid").as_string(), "f-1");
        QList<QByteArray> paths;
        for (const auto& r : server.requests())
            paths << r.path;
        QCOMPARE(paths, (QList<QByteArray>{"/api/v1/auth/me", "/api/v1/files/upload/initiate",
                                           "/api/v1/files/upload/up-1/chunk",
                                           "/api/v1/files/upload/up-1/chunk",
                                           "/api/v1/files/upload/up-1/complete"}));
        const auto init = json::asObject(server.request(1).json());
        QCOMPARE(init.at("name").as_string(), "Presupuesto 2025.xlsx");
        QCOMPARE(init.at("size").as_int64(), content.size());
        QCOMPARE(init.at("folder_id").as_int64(), 12);
        QCOMPARE(server.request(3).multipart().at(1).body.size(), 123);
        QCOMPARE(cli.err, QString()); // no terminal, no progress

        // On a terminal: one line redrawn in place after each chunk, ended
        // when done; stdout holds the result alone.
        cli.progress = true;
        QCOMPARE(cli.run({"--server", server.url(), "put", path}), 0);
        QCOMPARE(json::asObject(cli.json()).at("uuid").as_string(), "f-1");
        QStringList lines = cli.err.split(u'\r', Qt::SkipEmptyParts);
        for (QString& l : lines)
            l = l.trimmed(); // each one covers the longer one before it
        QCOMPARE(lines, (QStringList{"Subiendo Presupuesto 2025.xlsx: 0 bytes de 10,5 MB (0 %)",
                                     "Subiendo Presupuesto 2025.xlsx: 10,5 MB de 10,5 MB (99 %)",
                                     "Subiendo Presupuesto 2025.xlsx: 10,5 MB de 10,5 MB (100 %)",
                                     "Subido Presupuesto 2025.xlsx: 10,5 MB"}));
        QVERIFY(cli.err.endsWith(u'\n'));
    }

    // What the command line says when the address, the network or the disk
    // fails: our sentence, with nothing of the system's English ("Protocol
    // \"\" is unknown", "Connection refused", OpenSSL's text, "No such file
    // or directory"), and exit 1. An address no request can go to is
    // refused before it is stored or anything is sent.
    void failuresAreToldInWords_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text"); // {dir}: the test's folder, {port}: the server's port
        const QString scheme = QStringLiteral("La dirección debe empezar por http:// o https://");
        QTest::newRow("login, empty address") << "empty address" << scheme;
        QTest::newRow("login, no scheme") << "no scheme" << scheme;
        QTest::newRow("login, ftp") << "ftp" << scheme;
        const QString shape = QStringLiteral(
            "La dirección «{address}» no es válida: debe ser http(s)://servidor[:puerto][/ruta]");
        QTest::newRow("login, a query") << "query" << shape;
        QTest::newRow("login, a user") << "user" << shape;
        QTest::newRow("login, refused")
            << "refused"
            << "El servidor 127.0.0.1:{port} rechazó la conexión: ¿está en marcha y es correcto el "
               "puerto?";
        QTest::newRow("login, https to a plain-HTTP server")
            << "https to plain http"
            << "No se pudo establecer una conexión segura con 127.0.0.1:{port}: ¿el servidor usa "
               "http:// en lugar de https://?";
        QTest::newRow("put, no such file")
            << "put missing"
            << "No se pudo leer {dir}/falta.txt: no existe el archivo o la carpeta";
        QTest::newRow("get, no such folder")
            << "get into missing folder"
            << "No se pudo escribir {dir}/no/informe.pdf: no existe el archivo o la carpeta";
        QTest::newRow("get, read-only disk")
            << "get onto read-only disk"
            << "No se pudo escribir {dir}/disco/informe.pdf: el disco es de solo lectura";
        QTest::newRow("get, full disk")
            << "get onto full disk"
            << "No se pudo escribir la descarga: no queda espacio en el disco";
    }
    void failuresAreToldInWords() {
        QFETCH(QString, fault);
        QFETCH(QString, text);
        FakeHttpServer server;
        server.setHandler([](const auto& req) {
            if (req.path.startsWith("/api/v1/sync/download/"))
                return Response::raw(200, QByteArray(2 << 20, 'x'));
            return Response::data(user());
        });
        Cli cli;
        QString address = server.url();
        quint16 port = server.port();
        QStringList args;
        velmora::test::DevServer plain;
        // A small disk of its own, mounted when running as root.
        bool mounted = false;
        const ScopeExit unmount([&] {
            if (mounted) QProcess::execute("umount", {cli.dir.filePath("disco")});
        });
        const auto mount = [&](const QString& options) {
            if (::geteuid() != 0) return false;
            QDir().mkpath(cli.dir.filePath("disco"));
            mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", options, "tmpfs",
                                                  cli.dir.filePath("disco")}) == 0;
            return mounted;
        };
        if (fault == "empty address" || fault == "no scheme" || fault == "ftp" ||
            fault == "query" || fault == "user" || fault == "refused" ||
            fault == "https to plain http") {
            if (fault == "empty address") address = QString();
            if (fault == "no scheme") address = QStringLiteral("127.0.0.1:%1").arg(port);
            if (fault == "ftp") address = QStringLiteral("ftp://127.0.0.1:%1").arg(port);
            if (fault == "query") address = server.url() + "/?cliente=1";
            if (fault == "user") address = QStringLiteral("http://ana@127.0.0.1:%1").arg(port);
            if (fault == "refused") {
                port = velmora::test::closedPort();
                address = QStringLiteral("http://127.0.0.1:%1").arg(port);
            }
            if (fault == "https to plain http") {
                QVERIFY2(plain.start(), qPrintable(plain.errorString()));
                port = plain.restPort();
                address = QStringLiteral("https://127.0.0.1:%1").arg(port);
            }
            args = {"--server", address, "login", "ana@acme.test"};
        } else {
            runTask(cli.secrets->write("token", "t"));
            args = {"--server", address};
            if (fault == "put missing") args << "put" << cli.dir.filePath("falta.txt");
            if (fault == "get into missing folder")
                args << "get"
                     << "u-1" << cli.dir.filePath("no/informe.pdf");
            if (fault == "get onto read-only disk") {
                if (!mount("ro,size=1m")) QSKIP("a read-only disk needs root and tmpfs");
                args << "get"
                     << "u-1" << cli.dir.filePath("disco/informe.pdf");
            }
            if (fault == "get onto full disk") {
                if (!mount("size=1m")) QSKIP("a small disk needs root and tmpfs");
                args << "get"
                     << "u-1" << cli.dir.filePath("disco/informe.pdf");
            }
        }
        const int sentBefore = server.requests().size();
        QCOMPARE(cli.run(args, QStringLiteral("clave\n")), 1);
        text.replace(QStringLiteral("{address}"), address)
            .replace(QStringLiteral("{dir}"), cli.dir.path())
            .replace(QStringLiteral("{port}"), QString::number(port));
        QCOMPARE(cli.err.trimmed(), text);
        if (text.startsWith(QStringLiteral("La dirección"))) {
            QCOMPARE(server.requests().size(), sentBefore);
            // Not stored: the next command still goes where it went.
            QSettings settings(cli.dir.filePath("s.ini"), QSettings::IniFormat);
            QVERIFY(!settings.contains("server_url"));
        }
    }

    // The real program, a restart and the system keychain (a private Secret
    // Service started by the test script).
    void sessionSurvivesRestartThroughTheKeychain() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session with a Secret Service");
        const QByteArray token =
            "tok-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        FakeHttpServer server;
        server.setHandler([&](const auto& req) {
            if (req.path.endsWith("/auth/login"))
                return Response::data(
                    bj::object{{"token", bj::string(token.constData())}, {"user", user()}});
            if (req.header("Authorization") == "Bearer " + token) return Response::data(user());
            return Response::json(401, bj::object{{"message", "Unauthenticated."}});
        });
        QTemporaryDir home;
        const auto login = runProgram({"--server", server.url(), "login", "luis@acme.test"},
                                      home.path(), "secreto\n");
        QVERIFY2(login.code == 0, login.err.constData());

        const auto whoami = runProgram({"whoami"}, home.path());
        QVERIFY2(whoami.code == 0, whoami.err.constData());
        QCOMPARE(json::parse(whoami.out.trimmed()), bj::value(user()));

        // Neither the token nor the password is in any file under HOME.
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray all = f.readAll();
            QVERIFY2(!all.contains(token), qPrintable(f.fileName()));
            QVERIFY2(!all.contains("secreto"), qPrintable(f.fileName()));
        }

        // Another installation (another HOME) does not see this session.
        QTemporaryDir other;
        QCOMPARE(runProgram({"--server", server.url(), "whoami"}, other.path()).code, 3);

        QCOMPARE(runProgram({"logout"}, home.path()).code, 0);
        QCOMPARE(runProgram({"whoami"}, home.path()).code, 3);
    }

    // ---- the settings' commands -------------------------------------------------------

    // What is set is read back, what is unset is the default again, and a
    // proxy's password never comes out.
    void configRoundTripsAndNeverShowsSecrets() {
        Cli cli;
        QCOMPARE(cli.run({"config", "set", "upload_limit_kbps", "512"}), 0);
        QCOMPARE(cli.run({"config", "set", "start_hidden", "sí"}), 0);
        QCOMPARE(cli.run({"config", "set", "big_folder_limit_mb", "2048"}), 0);
        QCOMPARE(cli.run({"config", "set", "proxy", "http://ana:s3creto@proxy.acme:3128"}), 0);
        QCOMPARE(cli.run({"config", "get", "upload_limit_kbps"}), 0);
        QCOMPARE(cli.json(), bj::value(512));
        QCOMPARE(cli.run({"config", "list"}), 0);
        const bj::object all = json::asObject(cli.json());
        QCOMPARE(all.at("start_hidden"), bj::value(true));
        QCOMPARE(all.at("big_folder_limit_mb"), bj::value(2048));
        QCOMPARE(all.at("download_limit_kbps"), bj::value(0));
        QVERIFY2(!cli.out.contains("s3creto"), qPrintable(cli.out));
        QVERIFY(QString::fromUtf8(all.at("proxy").as_string().c_str()).contains("proxy.acme"));
        QCOMPARE(cli.run({"config", "get", "proxy"}), 0);
        QVERIFY2(!cli.out.contains("s3creto"), qPrintable(cli.out));
        QCOMPARE(cli.run({"config", "unset", "big_folder_limit_mb"}), 0);
        QCOMPARE(cli.run({"config", "get", "big_folder_limit_mb"}), 0);
        QCOMPARE(cli.json(), bj::value(500));
        QCOMPARE(cli.run({"config", "unset", "proxy"}), 0);
        QCOMPARE(cli.run({"config", "get", "proxy"}), 0);
        QCOMPARE(cli.json(), bj::value("system"));
    }

    // A value that does not fit its key is refused in words and changes nothing.
    void configRefusesBadValues_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("negative limit")
            << QStringList{"set", "upload_limit_kbps", "--", "-3"} << 1 << "upload_limit_kbps";
        QTest::newRow("not a number")
            << QStringList{"set", "big_folder_limit_mb", "mucho"} << 1 << "mucho";
        QTest::newRow("not a switch")
            << QStringList{"set", "notifications", "quizá"} << 1 << "true o false";
        QTest::newRow("not a proxy")
            << QStringList{"set", "proxy", "ftp://x:21"} << 1 << "ftp://x:21";
        QTest::newRow("no such CA file")
            << QStringList{"set", "ca_file", "/no/existe.pem"} << 1 << "/no/existe.pem";
        QTest::newRow("unknown key") << QStringList{"get", "colour"} << 2 << "colour";
        QTest::newRow("unknown action") << QStringList{"show", "proxy"} << 2 << "show";
        QTest::newRow("set without value") << QStringList{"set", "proxy"} << 2 << "VALOR";
    }
    void configRefusesBadValues() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        Cli cli;
        QCOMPARE(cli.run({"config", "list"}), 0);
        const QString before = cli.out;
        args.prepend("config");
        QCOMPARE(cli.run(args), code);
        QVERIFY2(cli.err.contains(says), qPrintable(cli.err));
        QCOMPARE(cli.run({"config", "list"}), 0);
        QCOMPARE(cli.out, before);
    }

    // selective and ignore steer the next sync: a folder removed is no
    // longer here and still on the server, one added comes back, an
    // ignored file is not sent.
    void selectiveAndIgnoreSteerTheSync() {
        using velmora::test::FakeCloud;
        FakeCloud cloud;
        cloud.tree = bj::array{FakeCloud::folder(5, "Fotos", std::nullopt),
                               FakeCloud::folder(6, "Docs", std::nullopt)};
        cloud.feed << bj::array{cloud.serverFile(1, "a.jpg", "u1", "foto", 5),
                                cloud.serverFile(2, "b.txt", "u2", "doc", 6)};
        cloud.fileRecords = bj::array{FakeCloud::fileRecord("a.jpg", "u1", "foto", 5, 1),
                                      FakeCloud::fileRecord("b.txt", "u2", "doc", 6, 2)};
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        QSettings(cli.dir.filePath("s.ini"), QSettings::IniFormat)
            .setValue("user", R"({"id":3,"name":"Ana","email":"ana@acme.test"})");
        const QString root = cli.dir.filePath("Velmora");
        QDir().mkpath(root);
        const QStringList server{"--server", cloud.server.url()};
        // No sync folder yet: nothing to choose for.
        QCOMPARE(cli.run(server + QStringList{"selective", "remove", "Fotos"}), 1);
        QVERIFY2(cli.err.contains("carpeta de sincronización"), qPrintable(cli.err));
        QVERIFY2(cli.run(server + QStringList{"sync", root, "--once"}) == 0, qPrintable(cli.err));
        QVERIFY(QFileInfo::exists(root + "/Fotos/a.jpg"));

        QCOMPARE(cli.run(server + QStringList{"selective", "remove", "/Fotos/", "Nada"}), 1);
        QVERIFY2(cli.err.contains("Nada"), qPrintable(cli.err));
        QCOMPARE(cli.run(server + QStringList{"selective", "remove", "Fotos"}), 0);
        QCOMPARE(cli.run(server + QStringList{"selective", "list"}), 0);
        const bj::array rows = cli.json().as_array();
        QCOMPARE(rows.size(), 2u);
        QCOMPARE(rows.at(0).as_object().at("path"), bj::value("Docs"));
        QCOMPARE(rows.at(0).as_object().at("sync"), bj::value("yes"));
        QCOMPARE(rows.at(1).as_object().at("path"), bj::value("Fotos"));
        QCOMPARE(rows.at(1).as_object().at("sync"), bj::value("no"));

        QCOMPARE(cli.run({"ignore", "add", "[roto"}), 1);
        QCOMPARE(cli.run({"ignore", "add", "*.log"}), 0);
        QCOMPARE(cli.run({"ignore", "list"}), 0);
        QCOMPARE(json::asObject(cli.json()).at("user"), bj::value(bj::array{"*.log"}));
        QFile log(root + "/Docs/traza.log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("x");
        log.close();

        QVERIFY2(cli.run(server + QStringList{"sync", root, "--once"}) == 0, qPrintable(cli.err));
        QVERIFY(!QFileInfo::exists(root + "/Fotos"));
        QVERIFY(cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(cloud.requestsTo("POST", "/upload/initiate").isEmpty());

        QCOMPARE(cli.run({"ignore", "remove", "*.bak"}), 1);
        QCOMPARE(cli.run(server + QStringList{"selective", "add", "Fotos"}), 0);
        QVERIFY2(cli.run(server + QStringList{"sync", root, "--once"}) == 0, qPrintable(cli.err));
        QVERIFY(QFileInfo::exists(root + "/Fotos/a.jpg"));
        QVERIFY(cloud.requestsTo("DELETE", "/").isEmpty());
        QVERIFY(cloud.requestsTo("POST", "/upload/initiate").isEmpty());
    }

    // A folder left out here that the server has since renamed, moved or
    // deleted can still be taken back (its copy kept here would otherwise
    // stay out of the sync for good); a folder neither on the server nor
    // left out is still refused.
    void selectiveTakesBackAFolderTheServerNoLongerHas() {
        using velmora::test::FakeCloud;
        FakeCloud cloud;
        cloud.tree = bj::array{FakeCloud::folder(5, "Fotos", std::nullopt),
                               FakeCloud::folder(6, "Docs", std::nullopt)};
        Cli cli;
        runTask(cli.secrets->write("token", "t"));
        QSettings(cli.dir.filePath("s.ini"), QSettings::IniFormat)
            .setValue("user", R"({"id":3,"name":"Ana","email":"ana@acme.test"})");
        const QString root = cli.dir.filePath("Velmora");
        QDir().mkpath(root);
        const QStringList server{"--server", cloud.server.url()};
        QVERIFY2(cli.run(server + QStringList{"sync", root, "--once"}) == 0, qPrintable(cli.err));
        QCOMPARE(cli.run(server + QStringList{"selective", "remove", "Fotos"}), 0);

        cloud.tree = bj::array{FakeCloud::folder(6, "Docs", std::nullopt)}; // gone there
        QCOMPARE(cli.run(server + QStringList{"selective", "add", "Fotos", "Nada"}), 1);
        QVERIFY2(cli.err.contains("Nada"), qPrintable(cli.err));
        QVERIFY2(cli.run(server + QStringList{"selective", "add", "/Fotos/"}) == 0,
                 qPrintable(cli.err));

        cloud.tree = bj::array{FakeCloud::folder(5, "Fotos", std::nullopt),
                               FakeCloud::folder(6, "Docs", std::nullopt)}; // back there
        QCOMPARE(cli.run(server + QStringList{"selective", "list"}), 0);
        const bj::array rows = cli.json().as_array();
        QCOMPARE(rows.size(), 2u);
        QCOMPARE(rows.at(1).as_object().at("path"), bj::value("Fotos"));
        QCOMPARE(rows.at(1).as_object().at("sync"), bj::value("yes"));
    }
};

QTEST_GUILESS_MAIN(TstCloudCmd)
#include "tst_cloudcmd.moc"
