// The real client against a server that allows a few requests per window
// for each session and answers the rest with 429 and Retry-After, as a
// company's API usually does: a folder of 200 files ends with every row
// live, and a first sync of 300 small files ends complete and correct. Both
// run at once, each with its own session.
//
// In use the window is a minute (60 requests); here it is a second (kLimit
// requests), so the waits the server names (whole seconds, rounded up) stay
// short while over 900 requests still meet the limit window after window.

#include "api/api_client.h"
#include "api/network.h"
#include "common/hashing.h"

#include "async_test.h"
#include "cloudcmd_process.h"
#include "dev_server.h"
#include "http_helper.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using namespace velmora::test;

namespace {

const QByteArray kPassword = "password-1";
constexpr int kListedFiles = 200;
constexpr int kSyncedFiles = 300;
constexpr int kLimit = 10;
constexpr int kWindowSeconds = 1;
// Either client alone needs many windows' worth of requests: neither gets
// through without being refused, again and again.
static_assert(kListedFiles >= 10 * kLimit && kSyncedFiles >= 10 * kLimit);

QProcessEnvironment environmentFor(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    return env;
}

} // namespace

class TstRateLimit : public QObject {
    Q_OBJECT
private slots:
    void busyServerStillServesEverything() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(server.addUser("luis@example.test", "Luis", kPassword));
        NetworkSettings direct;
        direct.proxy.kind = ProxySetting::Kind::None;
        applyNetworkSettings(direct);

        // Ana's folder of 200 files, made before the limit is turned on.
        auto ana = std::make_shared<ApiClient>(server.restUrl(),
                                               server.login("ana@example.test", kPassword));
        const qint64 folder =
            runTask(ana->createFolder(QStringLiteral("Escaneos"), std::nullopt)).value_or(0);
        QVERIFY(folder > 0);
        for (int i = 0; i < kListedFiles; ++i)
            runTask(ana->uploadWhole(folder,
                                     QStringLiteral("scan-%1.pdf").arg(i, 3, 10, QChar('0')),
                                     QByteArray::number(i)));
        const FolderListing listed = runTask(ana->folders(folder));
        QCOMPARE(listed.files.size(), kListedFiles);
        const qint64 lastFileId = listed.files.last().id.value_or(0);
        auto luisSetUp = std::make_shared<ApiClient>(server.restUrl());
        const User luisUser =
            runTask(luisSetUp->login(QStringLiteral("luis@example.test"),
                                     QString::fromLatin1(kPassword), QStringLiteral("t")));
        runTask(ana->grantAcl(folder, {"VIEW", "EDIT"}, luisUser.id.value_or(0),
                              QStringLiteral("user")));
        server.setExtraArgs({QStringLiteral("--rate-limit"), QString::number(kLimit),
                             QStringLiteral("--rate-limit-window"),
                             QString::number(kWindowSeconds)});
        QVERIFY2(server.restart(), qPrintable(server.errorString()));

        // Two installations, each signed in (a session, so a quota, of its own).
        QTemporaryDir anaHome, luisHome, luisRoot;
        for (const auto& [home, email] :
             {std::pair{&anaHome, "ana@example.test"}, std::pair{&luisHome, "luis@example.test"}}) {
            CloudCmdRun login;
            login.home = home->path();
            login.args = {"--server", server.restUrl(), "--proxy",
                          "none",     "login",          QLatin1String(email)};
            login.input = kPassword + "\n";
            const CloudCmdResult r = runCloudCmd(login);
            QVERIFY2(r.code == 0, r.err.constData());
        }

        // Ana opens the folder: every row gets its lock state and its channel.
        QProcess events;
        events.setProcessEnvironment(environmentFor(anaHome.path()));
        events.start(cloudCmdExecutable(), {"events", QString::number(folder)});

        // Meanwhile Luis's first sync of 300 small files.
        for (int i = 0; i < kSyncedFiles; ++i) {
            const QString path =
                luisRoot.filePath(QStringLiteral("d%1/f%2.txt").arg(i / 50).arg(i));
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("nota " + QByteArray::number(i));
        }
        QProcess sync;
        sync.setProcessEnvironment(environmentFor(luisHome.path()));
        sync.start(cloudCmdExecutable(), {"sync", luisRoot.path(), "--once"});

        QByteArray eventsErr;
        QElapsedTimer t;
        t.start();
        const int limitMs = 10 * 60 * 1000;
        while ((sync.state() != QProcess::NotRunning || !eventsErr.contains("Escuchando")) &&
               t.elapsed() < limitMs && events.state() != QProcess::NotRunning) {
            QTest::qWait(500);
            eventsErr += events.readAllStandardError();
        }
        const QString said =
            QString::fromUtf8("events: " + eventsErr + "\nsync: " + sync.readAllStandardError());
        QVERIFY2(
            eventsErr.contains(QStringLiteral("Escuchando %1 archivos").arg(kListedFiles).toUtf8()),
            qPrintable(said));
        QVERIFY2(sync.state() == QProcess::NotRunning && sync.exitCode() == 0, qPrintable(said));
        qInfo("both done after %lld s", t.elapsed() / 1000);
        // The limit held: Luis's 300 uploads, each a request of his session,
        // cannot pass in fewer than kSyncedFiles / kLimit windows.
        const qint64 fewestWindowsMs = (kSyncedFiles / kLimit - 1) * kWindowSeconds * 1000;
        QVERIFY2(t.elapsed() >= fewestWindowsMs,
                 qPrintable(
                     QStringLiteral("the sync was not held to %1 requests a window").arg(kLimit)));

        // The rows are live: a colleague's lock on the last of them reaches Ana.
        auto luis = std::make_shared<ApiClient>(server.restUrl(),
                                                server.login("luis@example.test", kPassword));
        AWAIT_DONE(luis->acquireLock(lastFileId));
        QByteArray eventsOut;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (eventsOut += events.readAllStandardOutput()).contains("\"FileEditingStarted\""),
            eventsOut.constData(), 15000);

        // Luis's 300 files are all on the server, byte for byte.
        QSet<QString> hashes;
        for (qint64 page = 1;; ++page) {
            AWAIT_OK(const FilePage p, luis->filesPage(page, 100));
            for (const RemoteFile& f : p.records.items)
                if (f.hash) hashes.insert(*f.hash);
            if (page >= p.lastPage) break;
        }
        for (int i = 0; i < kSyncedFiles; ++i)
            QVERIFY2(hashes.contains(Sha256::of("nota " + QByteArray::number(i))),
                     qPrintable(QStringLiteral("f%1.txt is missing").arg(i)));

        events.terminate();
        events.waitForFinished(5000);
    }
};

QTEST_GUILESS_MAIN(TstRateLimit)
#include "tst_rate_limit.moc"
