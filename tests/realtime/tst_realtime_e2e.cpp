// Two signed-in users against a real velmora-devserver: locks seen by the
// other user, the read-only guard on the other's synced copy, lock expiry,
// reconnection after a server restart, and a big folder whose rows in view
// learn their locks first.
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

// A folder of Ana's that Luis may edit.
qint64 sharedFolder(const Member& ana, const Member& luis, const QString& name) {
    const qint64 folder = runTask(ana.api->createFolder(name, std::nullopt)).value_or(0);
    runTask(ana.api->grantAcl(folder, {"VIEW", "DOWNLOAD", "UPLOAD", "EDIT"}, luis.id,
                              QStringLiteral("user")));
    return folder;
}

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
        const qint64 folder = sharedFolder(ana, luis, QStringLiteral("Equipo"));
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

    // The rows come before any channel; the rows in view (and after a scroll
    // the new ones) learn their locks before rows far from view, and every
    // row ends subscribed with its lock right.
    void bigFolderRowsInViewFirst() {
        constexpr int kFiles = 300;
        constexpr int kInFlight = RealtimeConnection::kParallelSubscriptions;
        velmora::test::DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("ana@example.test", "Ana", "password-1"));
        QVERIFY(server.addUser("luis@example.test", "Luis", "password-1"));
        Member ana(server.restUrl(), QStringLiteral("ana@example.test"));
        Member luis(server.restUrl(), QStringLiteral("luis@example.test"));
        const qint64 folder = sharedFolder(ana, luis, QStringLiteral("Escaneos"));
        for (int i = 0; i < kFiles; ++i)
            runTask(uploadBytes(ana.api, folder, QStringLiteral("scan-%1.pdf").arg(i),
                                QByteArray::number(i)));
        const FolderListing listing = runTask(ana.api->folders(folder));
        QCOMPARE(listing.files.size(), kFiles);
        QStringList uuids;
        for (const RemoteFile& f : listing.files)
            uuids << f.uuid;
        runTask(ana.api->acquireLock(*listing.files.at(250).id));
        runTask(ana.api->acquireLock(*listing.files.at(20).id));

        AWAIT_DONE(luis.svc.connect(luis.api, luis.id));
        const QStringList firstView = uuids.mid(240, 20);
        const QStringList scrolledTo = uuids.mid(150, 20);
        auto* model = qobject_cast<FileListModel*>(luis.svc.filesModel());
        qsizetype subscribedWhenShown = -1;
        QStringList known; // in the order the rows learnt their locks
        connect(model, &QAbstractItemModel::modelReset, this, [&] {
            subscribedWhenShown = luis.svc.subscribedChannels().size();
            luis.svc.prioritise(firstView);
        });
        connect(model, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex& at) {
            const FileRow& row = model->rows().at(at.row());
            if (!row->lockKnown() || known.contains(row->uuid())) return;
            known << row->uuid();
            if (known.size() == 40) luis.svc.prioritise(scrolledTo); // the user scrolls
        });
        AWAIT_DONE(luis.svc.loadFolder(folder));

        QCOMPARE(subscribedWhenShown, 0);
        const QStringList firstLearnt = known.mid(0, firstView.size() + kInFlight);
        for (const QString& uuid : firstView)
            QVERIFY2(firstLearnt.contains(uuid), qPrintable(uuid));
        const QStringList learntAfterScroll = known.mid(40, scrolledTo.size() + 2 * kInFlight);
        for (const QString& uuid : scrolledTo)
            QVERIFY2(learntAfterScroll.contains(uuid), qPrintable(uuid));

        QCOMPARE(luis.svc.subscribedChannels().size(), kFiles);
        QCOMPARE(known.size(), kFiles);
        for (int i = 0; i < kFiles; ++i)
            QCOMPARE(luis.row(uuids.at(i))->locked(), i == 250 || i == 20);
        QCOMPARE(luis.row(uuids.at(250))->lockedBy(),
                 std::optional<QString>(QStringLiteral("Ana")));
        // The last row of the background is as live as the first in view.
        runTask(ana.api->acquireLock(*listing.files.at(kFiles - 1).id));
        QTRY_VERIFY_WITH_TIMEOUT(luis.row(uuids.constLast())->locked(), 5000);
    }
};

QTEST_GUILESS_MAIN(TstRealtimeE2E)
#include "tst_realtime_e2e.moc"
