// Two signed-in users against a real velmora-devserver: locks seen by the
// other user, the read-only guard on the other's synced copy, lock expiry and
// reconnection after a server restart.
#include "api/chunked_upload.h"
#include "async_test.h"
#include "dev_server.h"
#include "platform/default_app.h"
#include "platform/readonly_guard.h"
#include "realtime/realtime_service.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::runTask;
using namespace std::chrono_literals;
namespace bj = boost::json;

namespace {

struct NoOpener : DefaultAppOpener {
    QCoro::Task<bool> open(QString) override { co_return true; }
};

// One signed-in user with a live folder view; its "synced copy" of every
// file is a real file in a temporary folder, guarded by the real guard.
struct Member {
    std::shared_ptr<ApiClient> api;
    qint64 id = 0;
    QTemporaryDir syncRoot;
    RealtimeService svc;

    Member(const QString& restUrl, const QString& email) {
        api = std::make_shared<ApiClient>(restUrl);
        const velmora::User user =
            runTask(api->login(email, QStringLiteral("password-1"), QStringLiteral("test")));
        id = user.id.value_or(0);
        svc.setOpener(std::make_unique<NoOpener>());
        svc.setConnectionTimings(5000ms, 30000ms, 100ms, 500ms);
        svc.onResolveLocalPath = [this](const QString& uuid) {
            return std::optional<QString>(syncRoot.filePath(uuid));
        };
    }
    FileRow row(const QString& uuid) const { return svc.rowByUuid(uuid); }
    QString copy(const QString& uuid) const { return syncRoot.filePath(uuid); }
};

bool writable(const QString& path) {
    return QFile::permissions(path) & QFile::WriteOwner;
}

} // namespace

class TstRealtimeE2E : public QObject {
    Q_OBJECT
private slots:
    void twoUsers() {
        velmora::test::DevServer server(velmora::test::DevServer::Options{2, 0, {}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("ana@example.test", "Ana", "password-1"));
        QVERIFY(server.addUser("luis@example.test", "Luis", "password-1"));
        Member ana(server.restUrl(), QStringLiteral("ana@example.test"));
        Member luis(server.restUrl(), QStringLiteral("luis@example.test"));

        // A folder of Ana's that Luis may edit, with one file.
        const qint64 folder =
            runTask(ana.api->createFolder(QStringLiteral("Equipo"), std::nullopt)).value_or(0);
        runTask(ana.api->grantAcl(folder, {"VIEW", "DOWNLOAD", "UPLOAD", "EDIT"}, luis.id,
                                  QStringLiteral("user")));
        const QString uuid =
            runTask(uploadBytes(ana.api, folder, QStringLiteral("plan.txt"), "plan"))
                .uuid.value_or(QString());
        QVERIFY(!uuid.isEmpty());
        QFile(luis.copy(uuid)).open(QIODevice::WriteOnly);

        AWAIT_DONE(ana.svc.connect(ana.api, ana.id));
        AWAIT_DONE(luis.svc.connect(luis.api, luis.id));
        // The subscription is live once the server confirms it; a lock taken
        // before that would be announced before Luis listens.
        QSignalSpy confirmed(&luis.svc, &RealtimeService::subscriptionConfirmed);
        AWAIT_DONE(ana.svc.loadFolder(folder));
        AWAIT_DONE(luis.svc.loadFolder(folder));
        QTRY_COMPARE(confirmed.size(), 1);
        QVERIFY(ana.row(uuid) && luis.row(uuid));

        // Ana locks: Luis sees who, and his synced copy turns read-only.
        AWAIT_DONE(ana.svc.acquire(ana.row(uuid)));
        QTRY_COMPARE_WITH_TIMEOUT(luis.row(uuid)->lockedBy(),
                                  std::optional<QString>(QStringLiteral("Ana")), 5000);
        QVERIFY(luis.row(uuid)->locked() && !luis.row(uuid)->ownedByMe());
        QTRY_VERIFY(!writable(luis.copy(uuid)));
        QCOMPARE(luis.svc.notifications(), QStringList{"Ana está editando \"plan.txt\""});
        QVERIFY(ana.svc.notifications().isEmpty()); // her own event is ignored

        // She releases: writable again.
        AWAIT_DONE(ana.svc.release(ana.row(uuid)));
        QTRY_VERIFY_WITH_TIMEOUT(!luis.row(uuid)->locked(), 5000);
        QTRY_VERIFY(writable(luis.copy(uuid)));

        // A lock left to run out (renewal every 30 s, time-to-live 2 s).
        QSignalSpy expired(&luis.svc, &RealtimeService::eventApplied);
        AWAIT_DONE(ana.svc.acquire(ana.row(uuid)));
        QTRY_VERIFY_WITH_TIMEOUT(luis.row(uuid)->locked(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const auto& args : expired)
                    if (args.at(0).toString() == QLatin1String("FileLockExpired")) return true;
                return false;
            }(),
            10000);
        QVERIFY(!luis.row(uuid)->locked());
        QTRY_VERIFY(!ana.row(uuid)->ownedByMe());
        QTRY_VERIFY(writable(luis.copy(uuid)));

        // The server goes away and comes back: both reconnect by themselves
        // and events flow again.
        confirmed.clear();
        QSignalSpy anaLost(&ana.svc, &RealtimeService::connectionLost);
        QSignalSpy luisLost(&luis.svc, &RealtimeService::connectionLost);
        QVERIFY2(server.restart(), qPrintable(server.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(anaLost.size() >= 1 && luisLost.size() >= 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(ana.svc.connected() && luis.svc.connected(), 15000);
        QVERIFY(luis.svc.subscribedChannels().contains(uuid));
        QTRY_COMPARE(confirmed.size(), 1); // on the new connection
        AWAIT_DONE(ana.svc.acquire(ana.row(uuid)));
        QTRY_VERIFY_WITH_TIMEOUT(luis.row(uuid)->locked(), 5000);
        QTRY_VERIFY(!writable(luis.copy(uuid)));
        AWAIT_DONE(ana.svc.release(ana.row(uuid)));
        QTRY_VERIFY_WITH_TIMEOUT(!luis.row(uuid)->locked(), 5000);
    }
};

QTEST_GUILESS_MAIN(TstRealtimeE2E)
#include "tst_realtime_e2e.moc"
