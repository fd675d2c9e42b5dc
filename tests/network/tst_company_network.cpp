// The real client on a company network, against programs we did not write:
// nginx terminating TLS in front of the development server (the REST API on
// "/", the realtime socket on "/app/"), the server's own TLS, certificates
// the client must refuse, and tinyproxy between the client and the server.
// The client is the real velmora-cloudcmd, so all three of its channels (the
// REST requests, the transfers and the WebSocket) are on the path.

#include "api/api_client.h"
#include "api/network.h"
#include "common/hashing.h"

#include "async_test.h"
#include "cloudcmd_process.h"
#include "company_network.h"
#include "dev_server.h"
#include "http_helper.h"
#include "test_certificates.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

const QByteArray kPassword = "password-1";

QByteArray randomBytes(qsizetype size) {
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32*>(b.data()), size / 4);
    return b;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every file below `root` with its content's hash.
QMap<QString, QString> treeOf(const QString& root) {
    QMap<QString, QString> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path), Sha256::of(readFile(path)));
    }
    return out;
}

// One installation of the command line: its own HOME (settings, sync record,
// keychain entry) and sync folder.
struct Device {
    QTemporaryDir home;
    QTemporaryDir root;
    QList<QPair<QString, QString>> env;

    CloudCmdResult run(const QStringList& args, const QByteArray& input = {},
                       int timeoutMs = 120000) const {
        CloudCmdRun r;
        r.args = args;
        r.home = home.path();
        r.input = input;
        r.env = env;
        r.timeoutMs = timeoutMs;
        return runCloudCmd(r);
    }
    QString describe(const CloudCmdResult& r) const {
        return QStringLiteral("exit %1\nout: %2\nerr: %3")
            .arg(r.code)
            .arg(QString::fromUtf8(r.out), QString::fromUtf8(r.err));
    }
};

// `events` left running: the JSON lines it prints as editing events come.
class Listener {
public:
    Listener(const Device& device, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), device.home.path());
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        for (const auto& [k, v] : device.env)
            env.insert(k, v);
        _p.setProcessEnvironment(env);
        _p.start(cloudCmdExecutable(), args);
    }
    ~Listener() {
        _p.terminate();
        if (!_p.waitForFinished(5000)) _p.kill();
        _p.waitForFinished(2000);
    }
    // Waits until the standard error (or out) holds `text`.
    bool waitFor(const QByteArray& text, bool onOut, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            _err += _p.readAllStandardError();
            _out += _p.readAllStandardOutput();
            if ((onOut ? _out : _err).contains(text)) return true;
            if (_p.state() == QProcess::NotRunning) return false;
            QTest::qWait(50);
        }
        return false;
    }
    QString said() const { return QString::fromUtf8("out: " + _out + "\nerr: " + _err); }

private:
    QProcess _p;
    QByteArray _out, _err;
};

// A development server with two colleagues: Ana owns the folder "Equipo"
// with one file, which Luis may see and edit.
struct Company {
    QTemporaryDir certDir;
    TestCa ca{certDir.path()};
    CertFiles serverCert = ca.issue(QStringLiteral("server"), {"localhost", "127.0.0.1"});
    DevServer server;
    qint64 folderId = 0;
    qint64 fileId = 0;

    // `tls`: the server serves HTTPS and WSS itself; else it is reached
    // through `front` (an address it announces).
    bool start(bool tls, const QString& front = QString()) {
        QStringList args;
        if (tls)
            args << QStringLiteral("--tls-cert") << serverCert.cert << QStringLiteral("--tls-key")
                 << serverCert.key;
        if (!front.isEmpty()) {
            const QString realtime =
                QString(front).replace(QLatin1String("https://"), QLatin1String("wss://"));
            args << QStringLiteral("--public-url") << front
                 << QStringLiteral("--public-realtime-url") << realtime;
        }
        server.setExtraArgs(args);
        if (!server.start()) return false;
        if (!server.addUser("ana@example.test", "Ana", kPassword) ||
            !server.addUser("luis@example.test", "Luis", kPassword))
            return false;
        // Set up straight on the server, as an administrator would.
        NetworkSettings trustTestCa;
        trustTestCa.caFile = ca.files().cert;
        trustTestCa.proxy.kind = ProxySetting::Kind::None;
        applyNetworkSettings(trustTestCa);
        auto ana = std::make_shared<ApiClient>(server.restUrl(),
                                               server.login("ana@example.test", kPassword));
        auto luis = std::make_shared<ApiClient>(server.restUrl());
        const User l = runTask(luis->login(QStringLiteral("luis@example.test"),
                                           QString::fromLatin1(kPassword), QStringLiteral("t")));
        folderId = runTask(ana->createFolder(QStringLiteral("Equipo"), std::nullopt)).value_or(0);
        runTask(ana->grantAcl(folderId, {"VIEW", "DOWNLOAD", "EDIT"}, l.id.value_or(0),
                              QStringLiteral("user")));
        const UploadDone plan =
            runTask(ana->uploadWhole(folderId, QStringLiteral("plan.txt"), "plan"));
        const FolderListing listing = runTask(ana->folders(folderId));
        fileId = listing.files.isEmpty() ? 0 : listing.files.first().id.value_or(0);
        return folderId > 0 && fileId > 0 && plan.uuid;
    }

    // nginx in front, on a port the server announces, with the server's
    // certificate; front() puts another certificate there, on the same port.
    ReverseProxy nginx;
    quint16 frontPort = 0;
    bool startBehindNginx() {
        frontPort = freePort();
        return start(false, QStringLiteral("https://localhost:%1").arg(frontPort)) &&
               front(serverCert);
    }
    bool front(const CertFiles& cert) {
        return nginx.start(
            {cert.cert, cert.key, server.restPort(), server.realtimePort(), frontPort});
    }
    QString errorString() const { return server.errorString() + u'\n' + nginx.errorString(); }
};

// Signs a device in at `url` through the network options given.
CloudCmdResult signIn(const Device& d, const QString& url, const QString& email,
                      const QStringList& network) {
    return d.run(QStringList{"--server", url} + network + QStringList{"login", email},
                 kPassword + "\n");
}

} // namespace

class TstCompanyNetwork : public QObject {
    Q_OBJECT

    // Sign-in, a listing, a 25 MiB file from one device to another, and a
    // lock seen live by a colleague: everything a person does, at `url`.
    void _dayAtTheOffice(Company& c, const QString& url, const QStringList& network,
                         const QList<QPair<QString, QString>>& env = {}) {
        Device anaPc, anaLaptop, luisPc;
        for (Device* d : {&anaPc, &anaLaptop, &luisPc})
            d->env = env;
        const QStringList withCa = QStringList{"--ca-file", c.ca.files().cert} + network;
        for (const auto& [d, email] :
             {std::pair{&anaPc, "ana@example.test"}, std::pair{&anaLaptop, "ana@example.test"},
              std::pair{&luisPc, "luis@example.test"}}) {
            const CloudCmdResult r = signIn(*d, url, QLatin1String(email), withCa);
            QVERIFY2(r.code == 0, qPrintable(d->describe(r)));
        }
        // The settings were stored: later commands name none of them.
        const CloudCmdResult ls = anaPc.run({"ls"});
        QVERIFY2(ls.code == 0 && ls.out.contains("Equipo"), qPrintable(anaPc.describe(ls)));

        QVERIFY(writeFile(anaPc.root.filePath("grande.bin"), randomBytes(25 << 20)));
        QVERIFY(writeFile(anaPc.root.filePath("notas/leeme.txt"), "hola"));
        CloudCmdResult sync = anaPc.run({"sync", anaPc.root.path(), "--once"});
        QVERIFY2(sync.code == 0, qPrintable(anaPc.describe(sync)));
        sync = anaLaptop.run({"sync", anaLaptop.root.path(), "--once"});
        QVERIFY2(sync.code == 0, qPrintable(anaLaptop.describe(sync)));
        const QMap<QString, QString> sent = treeOf(anaPc.root.path());
        QCOMPARE(treeOf(anaLaptop.root.path()), sent);
        QVERIFY(sent.contains(QStringLiteral("Equipo/plan.txt"))); // and the server's own came

        Listener luis(luisPc, {"events", QString::number(c.folderId)});
        QVERIFY2(luis.waitFor("Escuchando 1 archivos", false, 30000), qPrintable(luis.said()));
        const CloudCmdResult lock = anaPc.run({"lock", QString::number(c.fileId)});
        QVERIFY2(lock.code == 0, qPrintable(anaPc.describe(lock)));
        QVERIFY2(luis.waitFor("\"FileEditingStarted\"", true, 15000), qPrintable(luis.said()));
        QVERIFY2(luis.waitFor("\"locked_by\":\"Ana\"", true, 1000), qPrintable(luis.said()));
    }

private slots:
    void initTestCase() {
        QVERIFY2(ReverseProxy::available(), "nginx is missing: run scripts/setup");
        QVERIFY2(ForwardProxy::available(), "tinyproxy is missing: run scripts/setup");
    }

    void overTls_data() {
        QTest::addColumn<bool>("behindNginx");
        QTest::newRow("behind nginx") << true;
        QTest::newRow("the server's own TLS") << false;
    }
    void overTls() {
        QFETCH(bool, behindNginx);
        Company c;
        if (behindNginx) {
            QVERIFY2(c.startBehindNginx(), qPrintable(c.errorString()));
            const ReverseProxy& nginx = c.nginx;
            _dayAtTheOffice(c, nginx.url(), {});
            // nginx carried the API, the transfers and the socket's upgrade.
            // (The socket's line is written when it closes.)
            QTRY_VERIFY(nginx.accessLog().contains("GET /app/"));
            const QByteArray log = nginx.accessLog();
            QVERIFY(log.contains("POST /api/v1/auth/login"));
            QVERIFY(log.contains("/chunk"));
            QVERIFY(log.contains("GET /api/v1/sync/download/"));
        } else {
            QVERIFY2(c.start(true), qPrintable(c.server.errorString()));
            QVERIFY(c.server.restUrl().startsWith(QLatin1String("https://")));
            _dayAtTheOffice(c, QString(c.server.restUrl()).replace("127.0.0.1", "localhost"), {});
        }
    }

    // A certificate the client must not trust: the sign-in fails in words
    // that say why and stores nothing; a device already signed in syncs
    // nothing and touches no file.
    void untrustedServer_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another host's") << "wrong host"
                                        << "su certificado es para otro nombre de servidor";
        QTest::newRow("unknown authority") << "self-signed"
                                           << "su certificado lo firma una autoridad desconocida";
        QTest::newRow("expired") << "expired"
                                 << "su certificado ha caducado";
    }
    void untrustedServer() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        Company c;
        QVERIFY2(c.startBehindNginx(), qPrintable(c.errorString()));
        const QString url = c.nginx.url();

        // Signed in and synchronised while the certificate was good.
        Device pc;
        const QStringList withCa{"--ca-file", c.ca.files().cert};
        CloudCmdResult r = signIn(pc, url, "ana@example.test", withCa);
        QVERIFY2(r.code == 0, qPrintable(pc.describe(r)));
        QVERIFY(writeFile(pc.root.filePath("a.txt"), "uno"));
        r = pc.run({"sync", pc.root.path(), "--once"});
        QVERIFY2(r.code == 0, qPrintable(pc.describe(r)));
        const QMap<QString, QString> before = treeOf(pc.root.path());

        CertFiles bad;
        if (kind == QLatin1String("wrong host"))
            bad = c.ca.issue(QStringLiteral("other"), {"intranet.example"});
        else if (kind == QLatin1String("self-signed"))
            bad = TestCa::selfSigned(c.certDir.path(), QStringLiteral("stray"), {"localhost"});
        else
            bad = c.ca.issue(QStringLiteral("old"), {"localhost"}, -48h, -24h);
        QVERIFY2(c.front(bad), qPrintable(c.errorString()));
        const QString expected =
            QStringLiteral("No se puede confiar en el servidor localhost: %1").arg(reason);

        // A new sign-in: refused, nothing stored.
        Device fresh;
        r = signIn(fresh, url, "ana@example.test", withCa);
        QVERIFY2(r.code == 1 && QString::fromUtf8(r.err).contains(expected),
                 qPrintable(fresh.describe(r)));
        r = fresh.run({"whoami"});
        QVERIFY2(r.code != 0, qPrintable(fresh.describe(r)));

        // A change here is not sent, nothing arrives, no file is touched.
        QVERIFY(writeFile(pc.root.filePath("b.txt"), "dos"));
        r = pc.run({"sync", pc.root.path(), "--once"});
        QVERIFY2(r.code != 0 && QString::fromUtf8(r.err).contains(expected),
                 qPrintable(pc.describe(r)));
        QMap<QString, QString> after = treeOf(pc.root.path());
        after.remove(QStringLiteral("b.txt"));
        QCOMPARE(after, before);
        QVERIFY(QFile::exists(pc.root.filePath("b.txt")));
    }

    // Through tinyproxy, named in the settings or by the environment.
    void throughProxy_data() {
        QTest::addColumn<bool>("fromEnvironment");
        QTest::newRow("proxy setting") << false;
        QTest::newRow("system, from the environment") << true;
    }
    void throughProxy() {
        QFETCH(bool, fromEnvironment);
        Company c;
        QVERIFY2(c.startBehindNginx(), qPrintable(c.errorString()));
        const ReverseProxy& nginx = c.nginx;
        ForwardProxy proxy;
        QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
        if (fromEnvironment)
            _dayAtTheOffice(c, nginx.url(), {"--proxy", "system"},
                            {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.com"}});
        else
            _dayAtTheOffice(c, nginx.url(), {"--proxy", proxy.url()});
        // Every connection went through the proxy's tunnel.
        const QByteArray log = proxy.log();
        QVERIFY2(log.contains(QStringLiteral("CONNECT localhost:%1").arg(c.frontPort).toUtf8()),
                 log.constData());
    }

    void proxyAskingForCredentials() {
        Company c;
        QVERIFY2(c.startBehindNginx(), qPrintable(c.errorString()));
        const ReverseProxy& nginx = c.nginx;
        ForwardProxy proxy;
        QVERIFY2(proxy.start(QStringLiteral("marta"), QStringLiteral("s3creta")),
                 qPrintable(proxy.errorString()));
        const QString where = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
        const QStringList ca{"--ca-file", c.ca.files().cert};
        struct Row {
            QString proxy;
            QString error; // empty: signed in
        };
        const QList<Row> rows{
            {proxy.url(), QStringLiteral("El proxy %1 pide usuario y contraseña").arg(where)},
            // tinyproxy turns a wrong password on a tunnel down with a 401,
            // where a proxy would answer 407: the client cannot tell more.
            {QStringLiteral("http://marta:mal@%1").arg(where),
             QStringLiteral("El proxy %1 no abrió la conexión con el servidor").arg(where)},
            {QStringLiteral("http://marta:s3creta@%1").arg(where), QString()},
        };
        for (const Row& row : rows) {
            Device d;
            const CloudCmdResult r =
                signIn(d, nginx.url(), "ana@example.test", ca + QStringList{"--proxy", row.proxy});
            if (row.error.isEmpty()) {
                QVERIFY2(r.code == 0, qPrintable(d.describe(r)));
                // The password went to the keychain, not to the settings file.
                QDirIterator it(d.home.path(), QDir::Files | QDir::Hidden,
                                QDirIterator::Subdirectories);
                while (it.hasNext())
                    QVERIFY2(!readFile(it.next()).contains("s3creta"), qPrintable(it.filePath()));
                const CloudCmdResult me = d.run({"whoami"});
                QVERIFY2(me.code == 0, qPrintable(d.describe(me)));
            } else {
                QVERIFY2(r.code == 1 && QString::fromUtf8(r.err).contains(row.error),
                         qPrintable(d.describe(r)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TstCompanyNetwork)
#include "tst_company_network.moc"
