/*
 * Drives RealtimeService from outside against two scripted servers in this process, one for REST
 * and one for the websocket. A Rig joins them to the service, with an opener and a read-only guard
 * that only write down what they were asked in a shared Seen. A test sets the Backend's knobs,
 * runs an operation to its end and compares the service's state, the requests received and Seen.
 * Connecting comes before loading, and loading before anything that needs a row, because rows and
 * channels come from a listing. Renewal and close checks are set to a minute, so a test about
 * either one shortens it.
 */
#include "async_test.h"
#include "common/app_log.h"
#include "fake_http_server.h"
#include "fake_ws_server.h"
#include "platform/app_paths.h"
#include "platform/default_app.h"
#include "platform/readonly_guard.h"
#include "realtime/realtime_service.h"
#include "temp_world.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace velmora;
using velmora::test::FakeHttpServer;
using velmora::test::FakeWsServer;
using Response = velmora::test::ScriptedResponse;
using Request = velmora::test::RecordedRequest;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// The user id given to connect. A started event that carries this id is the user's own and is
// ignored; the events of others here use id 4.
constexpr qint64 kMe = 3;

bj::object file(qint64 id, const char* uuid, const char* name) {
    return bj::object{
        {"id", id}, {"uuid", uuid}, {"name", name}, {"size", 5}, {"mime_type", "text/plain"}};
}

// The REST side: folders, tree, locks, search, downloads, uploads and the
// channel authorisation, with knobs for failures and delays.
struct Backend {
    FakeHttpServer http;
    QHash<QString, bj::object> listing; // "" (root) or a folder id -> {folders, files}
    // Keyed like the listing. A slow folder lets a later load overtake an earlier one.
    QHash<QString, int> listingDelayMs;
    bj::array tree;
    QHash<qint64, bj::object> lockStatus; // default: unlocked
    QSet<qint64> lockStatusFails;
    QHash<qint64, int> lockStatusDelayMs;
    // Called when the status request arrives, before its answer is built. Together with a delay
    // for that file, it lets a test send an event that overtakes the answer.
    std::function<void(qint64)> onLockStatusAsked;
    // Only 409 has an effect; with any other value the lock is granted.
    int acquireStatus = 200;
    // Keeps a release on its way long enough for others of the same file to begin.
    int releaseDelayMs = 0;
    // Content by UUID; a UUID that is not here answers 404.
    QHash<QString, QByteArray> downloads;
    bj::array searchFiles;
    bool searchFails = false;

    Backend() {
        // File u-10 is listed both here and in folder 1, which is how the tests see a channel kept
        // from one folder to the next.
        listing[""] = bj::object{
            {"folders",
             bj::array{bj::object{{"id", 1}, {"name", "Informes"}, {"parent_id", nullptr}}}},
            {"files", bj::array{file(10, "u-10", "a.docx"), file(11, "u-11", "b.xlsx")}}};
        listing["1"] = bj::object{
            {"folders", bj::array{bj::object{{"id", 2}, {"name", "2024"}, {"parent_id", 1}}}},
            {"files", bj::array{file(10, "u-10", "a.docx"), file(12, "u-12", "c.txt")}}};
        // The folders are null here, not an empty list, so each test that loads folder 2 also
        // covers that form.
        listing["2"] =
            bj::object{{"folders", nullptr}, {"files", bj::array{file(13, "u-13", "d.pdf")}}};
        // The last three entries are broken on purpose: 5 and 6 are each other's parent, and 7
        // names a parent, 99, that is not in the tree. Walking up from any of them never reaches
        // the root.
        tree = bj::array{bj::object{{"id", 1}, {"name", "Informes"}, {"parent_id", nullptr}},
                         bj::object{{"id", 2}, {"name", "2024"}, {"parent_id", 1}},
                         bj::object{{"id", 5}, {"name", "x"}, {"parent_id", 6}},
                         bj::object{{"id", 6}, {"name", "y"}, {"parent_id", 5}},
                         bj::object{{"id", 7}, {"name", "huérfana"}, {"parent_id", 99}}};
        http.setHandler([this](const Request& r) { return handle(r); });
    }

    Response handle(const Request& r) {
        const QString path = QString::fromUtf8(r.path);
        // The parts pick out the id in the middle of a path: /api/v1/files/10/lock gives five of
        // them, with "10" at index 3, and the renewal's path has a sixth.
        const QStringList seg = path.split(u'/', Qt::SkipEmptyParts);
        // The channel data is JSON text inside JSON, hence the doubled escaping. The same answer
        // serves every channel, as the fake websocket side is not sent anything that depends on
        // it.
        if (path == QLatin1String("/api/broadcasting/auth"))
            return Response::raw(200,
                                 "{\"auth\":\"k:sig\",\"channel_data\":\"{\\\"user_id\\\":3}\"}",
                                 "application/json");
        if (path == QLatin1String("/api/v1/folders")) {
            QString parent;
            // A request without parent_id leaves the text empty, which is the key of the root's
            // listing.
            for (const auto& [k, v] : r.queryItems)
                if (k == QLatin1String("parent_id")) parent = v;
            // Asked with contains() first, because operator[] would add an empty listing and turn
            // an unknown folder into an empty one.
            if (!listing.contains(parent))
                return Response::json(404, bj::object{{"message", "No"}});
            return Response::data(listing[parent]).delay(listingDelayMs.value(parent));
        }
        if (path == QLatin1String("/api/v1/folders/tree")) return Response::data(tree);
        if (path == QLatin1String("/api/v1/files")) {
            if (searchFails) return Response::json(500, bj::object{{"message", "Fallo"}});
            return Response::data(searchFiles);
        }
        if (seg.size() == 5 && seg[2] == QLatin1String("files") &&
            seg[4] == QLatin1String("lock")) {
            const qint64 id = seg[3].toLongLong();
            if (r.method == "GET") {
                // Runs even for a file whose status is set to fail, since the failure is decided
                // after it.
                if (onLockStatusAsked) onLockStatusAsked(id);
                if (lockStatusFails.contains(id))
                    return Response::json(500, bj::object{{"message", "Fallo"}});
                return Response::data(lockStatus.value(id, bj::object{{"locked", false},
                                                                      {"locked_by", nullptr},
                                                                      {"owned_by_me", false}}))
                    .delay(lockStatusDelayMs.value(id));
            }
            if (r.method == "POST") {
                if (acquireStatus == 409)
                    return Response::json(409, bj::object{{"message", "Bloqueado"}});
                return Response::data(bj::object{{"locked", true}});
            }
            if (r.method == "DELETE") return Response::data(nullptr).delay(releaseDelayMs);
        }
        if (seg.size() == 6 && seg[5] == QLatin1String("renew"))
            return Response::data(bj::object{});
        // The UUID is the fifth part here and the key of the content; a file without content
        // answers 404, which is how a failed fallback download is made.
        if (seg.size() == 5 && seg[3] == QLatin1String("download")) {
            if (!downloads.contains(seg[4]))
                return Response::json(404, bj::object{{"message", "No"}});
            return Response::raw(200, downloads[seg[4]]);
        }
        // Every upload gets the same identifier, so the tests can write the paths of the chunks
        // and of the completion in full.
        if (path.endsWith(QLatin1String("/upload/initiate")))
            return Response::data(bj::object{{"upload_uuid", "up-1"}});
        if (path.endsWith(QLatin1String("/chunk"))) return Response::data(bj::object{});
        if (path.endsWith(QLatin1String("/complete"))) return Response::data(bj::object{});
        // A request no branch foresees is not answered as a success, so a wrong path shows up in
        // the test.
        return Response::noScript();
    }

    // Compares the whole path, so /api/v1/folders does not count requests for
    // /api/v1/folders/tree. Each match adds true, that is 1.
    int count(const char* method, const QString& path) const {
        int n = 0;
        for (const Request& r : http.requests())
            n += r.method == method && QString::fromUtf8(r.path) == path;
        return n;
    }
    // Compares only the beginning of the path. Asked for POST and .../10/lock it also finds
    // .../10/lock/renew, so an empty result means that neither was sent.
    QList<Request> matching(const char* method, const QString& prefix) const {
        QList<Request> out;
        for (const Request& r : http.requests())
            if (r.method == method && QString::fromUtf8(r.path).startsWith(prefix)) out << r;
        return out;
    }
};

// What the platform fakes and hooks saw.
struct Seen {
    // Held by the Rig and by both fakes, which the service owns, so the tests can read it without
    // reaching into the service.
    QStringList opened;
    bool openResult = true;
    QString openFailure; // the opener's reason when openResult is false
    // Path and read-only flag of each call, in order; a test that expects a sequence compares the
    // whole list.
    QList<QPair<QString, bool>> guarded;
    int syncs = 0;
};

struct FakeOpener : DefaultAppOpener {
    std::shared_ptr<Seen> seen;
    explicit FakeOpener(std::shared_ptr<Seen> s)
        : seen(std::move(s)) {}
    QCoro::Task<bool> open(QString path) override {
        // Written down before the result is given, so a failed attempt to open is recorded as
        // well.
        seen->opened << path;
        co_return seen->openResult;
    }
    QString failureReason() const override { return seen->openFailure; }
};

// Leaves the permissions alone. The tests check which calls were made, not their effect on the
// disk.
struct FakeGuard : ReadOnlyGuard {
    std::shared_ptr<Seen> seen;
    explicit FakeGuard(std::shared_ptr<Seen> s)
        : seen(std::move(s)) {}
    QCoro::Task<void> setReadOnly(QString path, bool readOnly) override {
        seen->guarded << qMakePair(path, readOnly);
        co_return;
    }
};

// The service is declared last and so destroyed first, while the servers, the client and the
// folder its callbacks point into still exist.
struct Rig {
    Backend backend;
    FakeWsServer ws;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    QTemporaryDir root; // stands for the sync root
    RealtimeService svc;

    Rig() {
        api = std::make_shared<ApiClient>(backend.http.url(), QStringLiteral("tok"));
        // The key "k" becomes the last part of the address asked for, /app/k, and the port is the
        // one the fake server listens on.
        api->setRealtime(RealtimeSettings{QStringLiteral("127.0.0.1"), ws.port(),
                                          QStringLiteral("k"), QStringLiteral("ws")});
        svc.setOpener(std::make_unique<FakeOpener>(seen));
        svc.setGuard(std::make_unique<FakeGuard>(seen));
        // Renewal interval, then close-check interval. At a minute neither fires within a test
        // unless the test shortens it.
        svc.setTimings(60s, 60s);
        // Short enough for a lost connection to be made again within the time that QTRY waits by
        // default.
        svc.setConnectionTimings(2000ms, 30000ms, 50ms, 200ms);
    }

    // Synced copies live in the temporary root under their UUID's name.
    QString syncedPath(const QString& uuid) const { return root.filePath(uuid); }
    // Sets the three callbacks that the sync engine would provide. With syncedExists false the
    // resolver still names a path, but no file is there. A test that skips this call has no sync
    // folder at all, and one that wants its own onEnsureLocal has to set it afterwards.
    void attachEngine(bool syncedExists = true) {
        if (syncedExists)
            for (const char* u : {"u-10", "u-11", "u-12", "u-13"}) {
                QFile f(syncedPath(QString::fromLatin1(u)));
                f.open(QIODevice::WriteOnly);
            }
        svc.onResolveLocalPath = [this](const QString& uuid) {
            return std::optional<QString>(syncedPath(uuid));
        };
        svc.onEnsureLocal = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
            co_return std::nullopt;
        };
        // The callback keeps its own reference to the record instead of a pointer to the Rig.
        auto seenPtr = seen;
        svc.onSyncNow = [seenPtr]() -> QCoro::Task<void> {
            ++seenPtr->syncs;
            co_return;
        };
    }

    // Looked up anew each time, because a reload replaces the row objects. A row kept in a
    // variable is the old one after the next load.
    FileRow row(const QString& uuid) const { return svc.rowByUuid(uuid); }
    QStringList notifications() const { return svc.notifications(); }

    // "+uuid" / "-uuid" for each subscribe / unsubscribe frame of connection i.
    QStringList channelTrail(int i = -1) const {
        // Frames stay in the order sent, so a test can tell that one channel was left before
        // another was joined. With a negative index they come from the server as a whole,
        // otherwise from that one connection.
        QStringList out;
        const auto& frames = i < 0 ? ws.frames() : ws.connection(i).frames;
        for (const QString& f : frames) {
            const bj::object m = json::parse(f).as_object();
            const QString event = json::stringIf(m, "event").value_or(QString());
            const bj::object* data = json::objectIf(m, "data");
            const QString ch =
                data ? json::stringIf(*data, "channel").value_or(QString()) : QString();
            // Cuts the channel's prefix: presence-file.u-10 becomes u-10. Frames that are neither
            // a subscription nor its end are passed over.
            const QString uuid = ch.mid(QStringLiteral("presence-file.").size());
            if (event == QLatin1String("pusher:subscribe")) out << u'+' + uuid;
            if (event == QLatin1String("pusher:unsubscribe")) out << u'-' + uuid;
        }
        return out;
    }
    void event(const char* uuid, const char* name, const QString& data = QStringLiteral("{}")) {
        ws.sendEvent(QStringLiteral("presence-file.") + QLatin1String(uuid), QLatin1String(name),
                     data);
    }
};

// For channels, whose order is not fixed because several subscriptions are under way at once.
QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

// Empty when the log cannot be opened, so the check for a line fails and does not crash.
QString logText() {
    QFile f(AppLog::path());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace

class TstRealtimeService : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::TempWorld> _world;

private slots:
    // The temporary world comes first, so that the log's directory is asked for only once it
    // exists.
    void initTestCase() {
        _world = std::make_unique<velmora::test::TempWorld>();
        AppLog::init(logDirectory());
        QVERIFY(!AppLog::path().isEmpty());
    }
    void cleanupTestCase() { _world.reset(); }

    // ---- connection -------------------------------------------------------------

    void connectSettings_data() {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("scheme");
        // The key expected wherever the settings name none.
        const QString def = QString::fromLatin1(RealtimeService::kDefaultKey);
        QTest::newRow("none: host of the base URL, 8080") << ""
                                                          << "127.0.0.1" << 8080 << def << "ws";
        QTest::newRow("port 443 means wss") << R"({"port":443})"
                                            << "127.0.0.1" << 443 << def << "wss";
        // A port with a fraction is cut, not rounded: 1.9 becomes 1.
        QTest::newRow("all given") << R"({"host":"localhost","port":1.9,"key":"kk","scheme":"wss"})"
                                   << "localhost" << 1 << "kk"
                                   << "wss";
    }
    void connectSettings() {
        QFETCH(QString, settings);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, key);
        QFETCH(QString, scheme);
        Rig rig;
        // Replaces the settings the Rig gave the client. Without any, the service has to work out
        // host, port and scheme by itself.
        rig.api->setRealtime(settings.isEmpty() ? std::nullopt
                                                : std::optional(RealtimeSettings::fromJson(
                                                      json::parse(settings).as_object())));
        rig.svc.setConnectionTimings(300ms, 30000ms, 50ms, 200ms);
        // Not AWAIT_DONE, since this connection is meant to fail. What counts is which address was
        // tried, and that can still be read after the error.
        auto s = velmora::test::settle(rig.svc.connect(rig.api, kMe));
        QVERIFY(s->done);
        QVERIFY(s->error); // nothing listens there
        QCOMPARE(rig.svc.host(), host);
        QCOMPARE(rig.svc.port(), port);
        QCOMPARE(rig.svc.key(), key);
        QCOMPARE(rig.svc.reverb()->scheme(), scheme);
        QVERIFY(!rig.svc.connected());
    }

    void connectNotifiesOnce() {
        Rig rig;
        QSignalSpy changed(&rig.svc, &RealtimeService::changed);
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        QVERIFY(rig.svc.connected());
        // One notice for the whole connection, although opening the socket and being accepted by
        // the server are separate steps.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(rig.ws.last().requestUrl.path(), QStringLiteral("/app/k"));
    }

    // ---- loading folders ----------------------------------------------------------

    void loadRootSubscribesEveryFile() {
        Rig rig;
        // Set before the load, as the status is asked for while the folder loads.
        rig.backend.lockStatus[11] =
            bj::object{{"locked", true}, {"locked_by", "Ana"}, {"owned_by_me", false}};
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        // Made after the connection, so that the notice of the connection is not counted with that
        // of the load.
        QSignalSpy changed(&rig.svc, &RealtimeService::changed);
        AWAIT_DONE(rig.svc.loadFolder());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(rig.svc.currentFolderId(), std::nullopt);
        QVERIFY(rig.svc.breadcrumb().isEmpty());
        QCOMPARE(rig.svc.folders().size(), 1);
        QCOMPARE(rig.svc.files().size(), 2);
        QCOMPARE(sorted(rig.svc.subscribedChannels()), (QStringList{"u-10", "u-11"}));
        // Waited for, since the server may read the frames a little after the load has ended on
        // this side.
        QTRY_COMPARE(rig.channelTrail().size(), 2);
        QVERIFY(!rig.row("u-10")->locked());
        QCOMPARE(rig.row("u-11")->lockedBy(), std::optional<QString>(QStringLiteral("Ana")));
        QVERIFY(rig.row("u-11")->locked());
        QVERIFY(rig.seen->guarded.isEmpty()); // loading applies states without the guard
        // The view model shows the same rows.
        auto* model = qobject_cast<FileListModel*>(rig.svc.filesModel());
        QCOMPARE(model->rowCount(), 2);
        // Index 1 is b.xlsx, the second file of the listing, the one Ana has locked.
        QCOMPARE(model->data(model->index(1), FileListModel::LockedByRole).toString(),
                 QStringLiteral("Ana"));
    }

    void breadcrumb_data() {
        QTest::addColumn<qint64>("folder");
        QTest::addColumn<QStringList>("names");
        // Walked from the folder upwards and shown from the top down: 2 has parent 1, which has
        // none, so the names read Informes, 2024.
        QTest::newRow("chain") << qint64(2) << QStringList{"Informes", "2024"};
        // From 5 (x) up to 6 (y), whose parent is 5 again. That one was already visited, so the
        // walk ends with y, x; without the stop it would never end.
        QTest::newRow("loop stops before repeating") << qint64(5) << QStringList{"y", "x"};
        QTest::newRow("missing parent") << qint64(7) << QStringList{"huérfana"};
    }
    void breadcrumb() {
        QFETCH(qint64, folder);
        QFETCH(QStringList, names);
        Rig rig;
        // The listing lacks even the keys for folders and files. The names of the breadcrumb can
        // then only come from the tree, and missing keys have to count as empty lists.
        rig.backend.listing[QString::number(folder)] = bj::object{};
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder(folder));
        QStringList got;
        for (const RemoteFolder& f : rig.svc.breadcrumb())
            got << f.name;
        QCOMPARE(got, names);
        QVERIFY(rig.svc.files().isEmpty());
    }

    void enteringAFolderUnsubscribesStaleChannelsFirst() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.loadFolder(1));
        QTRY_COMPARE(rig.channelTrail().size(), 4);
        // u-10 is listed in both: kept, with no second status or authorisation.
        const QStringList trail = rig.channelTrail();
        // The first two may come in either order, so they are sorted. The last two are compared as
        // sent: u-11 has to be left before u-12 is joined.
        QCOMPARE(sorted(trail.mid(0, 2)), (QStringList{"+u-10", "+u-11"}));
        QCOMPARE(trail.mid(2), (QStringList{"-u-11", "+u-12"}));
        QCOMPARE(rig.backend.count("GET", "/api/v1/files/10/lock"), 1);
        // One authorisation each for u-10, u-11 and u-12 over both loads.
        QCOMPARE(rig.backend.count("POST", "/api/broadcasting/auth"), 3);
        QCOMPARE(sorted(rig.svc.subscribedChannels()), (QStringList{"u-10", "u-12"}));
    }

    // A row's lock is not known until the server told it: a failed status
    // leaves it unknown (never "free") and it is asked again at the next load,
    // on the channel already subscribed.
    void failedLockStatusStillSubscribes() {
        Rig rig;
        rig.backend.lockStatusFails = {10};
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        QVERIFY(rig.svc.subscribedChannels().contains(QStringLiteral("u-10")));
        // The load itself ends without an error: one failed status concerns only its own row.
        QVERIFY(!rig.row("u-10")->lockKnown());
        QVERIFY(rig.row("u-11")->lockKnown());
        rig.backend.lockStatusFails.clear();
        rig.backend.lockStatus[10] =
            bj::object{{"locked", true}, {"locked_by", "Ana"}, {"owned_by_me", false}};
        AWAIT_DONE(rig.svc.loadFolder());
        QVERIFY(rig.row("u-10")->lockKnown());
        QVERIFY(rig.row("u-10")->locked());
        // Totals over both loads. File 10 was asked twice because the first answer failed, file 11
        // once because its state was carried over, and two authorisations mean that no channel was
        // opened again.
        QCOMPARE(rig.backend.count("GET", "/api/v1/files/10/lock"), 2);
        QCOMPARE(rig.backend.count("GET", "/api/v1/files/11/lock"), 1);
        QCOMPARE(rig.backend.count("POST", "/api/broadcasting/auth"), 2);
    }

    // A big folder is worked through a few requests at a time: lock statuses
    // that each take 200 ms never pile up at the server beyond the limit.
    void fewRequestsAtATime() {
        Rig rig;
        bj::array files;
        for (int i = 0; i < 12; ++i) {
            const std::string uuid = "u-big-" + std::to_string(i);
            files.push_back(file(100 + i, uuid.c_str(), "f"));
            // Slow answers keep the requests at the server long enough for an excess to show.
            rig.backend.lockStatusDelayMs[100 + i] = 200;
        }
        rig.backend.listing[""] = bj::object{{"folders", bj::array{}}, {"files", files}};
        QElapsedTimer clock;
        clock.start();
        QList<qint64> asked;
        // Notes when each request arrives, on one clock for all twelve.
        rig.backend.onLockStatusAsked = [&](qint64) { asked << clock.elapsed(); };
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        QCOMPARE(asked.size(), 12);
        QCOMPARE(rig.svc.subscribedChannels().size(), 12);
        // Requests asked less than 200 ms apart were at the server together.
        for (qsizetype i = 0; i < asked.size(); ++i) {
            // Counts the requests that arrived from this one on within 150 ms. The margin of 50 ms
            // below the answer time keeps the next group out: with arrivals at 0, 5 and 202 ms,
            // the window from 0 counts two.
            const auto together = std::count_if(asked.begin(), asked.end(), [&](qint64 t) {
                return t >= asked[i] && t < asked[i] + 150;
            });
            QVERIFY2(together <= RealtimeConnection::kParallelRequests,
                     qPrintable(QStringLiteral("%1 requests at once").arg(together)));
        }
    }

    // The channel is live before the lock is asked, so a change made while
    // the answer travels is not lost; an answer overtaken by an event of the
    // file is older than that event and gives way to it.
    void lockChangedWhileItsStatusIsAsked_data() {
        QTest::addColumn<bool>("statusLocked");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("locked");
        QTest::newRow("locked meanwhile") << false << "FileEditingStarted" << true;
        QTest::newRow("released meanwhile") << true << "FileEditingStopped" << false;
        QTest::newRow("expired meanwhile") << true << "FileLockExpired" << false;
    }
    void lockChangedWhileItsStatusIsAsked() {
        QFETCH(bool, statusLocked);
        QFETCH(QString, event);
        QFETCH(bool, locked);
        Rig rig;
        if (statusLocked)
            rig.backend.lockStatus[10] =
                bj::object{{"locked", true}, {"locked_by", "Ana"}, {"owned_by_me", false}};
        // Long enough for the event, sent when the request arrives, to be handled before the
        // answer.
        rig.backend.lockStatusDelayMs[10] = 300;
        // In the first row the status says free, but Luis's start comes in earlier. The late
        // answer has to be dropped, or the row would end up unlocked. The other rows are the
        // reverse: a late "locked" must not undo the release or the expiry.
        rig.backend.onLockStatusAsked = [&](qint64 id) {
            if (id == 10)
                rig.ws.sendEvent(QStringLiteral("presence-file.u-10"), event,
                                 QStringLiteral(R"({"user":{"id":4,"name":"Luis"}})"));
        };
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        QVERIFY(rig.row("u-10")->lockKnown());
        QCOMPARE(rig.row("u-10")->locked(), locked);
    }

    void failedListingEndsTheLoad() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        QSignalSpy changed(&rig.svc, &RealtimeService::changed);
        AWAIT_THROWS(ApiException, "No", rig.svc.loadFolder(404));
        // The folder asked for becomes the current one before its listing arrives, so it stays set
        // when the listing fails; no changed() is sent in that case.
        QCOMPARE(rig.svc.currentFolderId(), std::optional<qint64>(404));
        QCOMPARE(changed.size(), 0);
        // A record with text for its id and no UUID or name. The load fails as a whole and does
        // not skip the record.
        rig.backend.listing["9"] = bj::object{{"files", bj::array{bj::object{{"id", "x"}}}}};
        AWAIT_THROWS(TypeError, QString(), rig.svc.loadFolder(9));
    }

    // Only the latest of overlapping loads applies: the folder id, the lists
    // and the breadcrumb always describe the same folder.
    void overlappingLoadsApplyOnlyTheLatest() {
        Rig rig;
        rig.backend.listingDelayMs["1"] = 400;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        // A wait of 0 starts the slow load without staying for its end, so the next line runs
        // while its listing is still on the way.
        auto slow = velmora::test::settle(rig.svc.loadFolder(1), 0);
        AWAIT_DONE(rig.svc.loadFolder(2));
        QTRY_VERIFY(slow->done);
        // The overtaken load ends quietly. Its caller gets no error, although nothing of its
        // listing was used.
        QVERIFY(!slow->error);
        QCOMPARE(rig.svc.currentFolderId(), std::optional<qint64>(2));
        QCOMPARE(rig.svc.files().size(), 1);
        QCOMPARE(rig.svc.files().at(0)->uuid(), QStringLiteral("u-13"));
        QCOMPARE(rig.svc.breadcrumb().size(), 2);
        // Nothing of folder 1 was subscribed, neither before nor after its late listing came.
        QCOMPARE(rig.svc.subscribedChannels(), QStringList{"u-13"});
    }

    // ---- events ---------------------------------------------------------------------

    void events_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("data");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("lockedBy");
        QTest::addColumn<QString>("notification");
        QTest::addColumn<int>("guardReadOnly"); // -1: no guard run
        QTest::newRow("started by another user")
            << "FileEditingStarted"
            << R"({"user":{"id":4,"name":"Ana"}})" << true << "Ana"
            << "Ana está editando \"a.docx\"" << 1;
        QTest::newRow("started without user") << "FileEditingStarted"
                                              << "{}" << true << "Otro usuario"
                                              << "Otro usuario está editando \"a.docx\"" << 1;
        // Id 3 is kMe. The row stays as it was, with no notice and no guard call.
        QTest::newRow("started by me is ignored")
            << "FileEditingStarted"
            << R"({"user":{"id":3,"name":"Yo"}})" << false << ""
            << "" << -1;
        // The guard runs although the row was not locked, so a copy left read-only is made
        // writable again in any case.
        QTest::newRow("stopped") << "FileEditingStopped"
                                 << "{}" << false << ""
                                 << "" << 0;
        QTest::newRow("expired") << "FileLockExpired"
                                 << "{}" << false << ""
                                 << "" << 0;
        QTest::newRow("member event ignored") << "pusher_internal:member_added"
                                              << R"({"user_id":4})" << false << ""
                                              << "" << -1;
    }
    void events() {
        QFETCH(QString, event);
        QFETCH(QString, data);
        QFETCH(bool, locked);
        QFETCH(QString, lockedBy);
        QFETCH(QString, notification);
        QFETCH(int, guardReadOnly);
        Rig rig;
        rig.attachEngine();
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        QSignalSpy applied(&rig.svc, &RealtimeService::eventApplied);
        rig.event("u-10", qPrintable(event), data);
        rig.event("u-11", "FileEditingStopped"); // a marker that comes after
        // Events of one connection are handled in order, so once the marker is applied the event
        // before it has been dealt with too. An ignored event leaves a count of 1, an applied one
        // 2.
        QTRY_COMPARE(applied.size(), guardReadOnly < 0 ? 1 : 2);
        const FileRow row = rig.row("u-10");
        QCOMPARE(row->locked(), locked);
        QCOMPARE(row->lockedByText(), lockedBy);
        QVERIFY(!row->ownedByMe());
        QCOMPARE(rig.notifications(),
                 notification.isEmpty() ? QStringList() : QStringList{notification});
        QList<QPair<QString, bool>> expected;
        if (guardReadOnly >= 0) expected << qMakePair(rig.syncedPath("u-10"), guardReadOnly == 1);
        // The marker's own guard call always comes last. An ignored event therefore gives a list
        // with this entry alone.
        expected << qMakePair(rig.syncedPath("u-11"), false);
        QTRY_COMPARE(rig.seen->guarded, expected);
    }

    void expiryOfMyOwnLock() {
        Rig rig;
        rig.attachEngine();
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.acquire(rig.row("u-10")));
        QVERIFY(rig.row("u-10")->ownedByMe());
        // An expiry counts even when the lock is the user's own, unlike a started event, which is
        // ignored then.
        rig.event("u-10", "FileLockExpired");
        QTRY_VERIFY(!rig.row("u-10")->locked());
        QVERIFY(!rig.row("u-10")->ownedByMe());
        QCOMPARE(rig.row("u-10")->lockedBy(), std::nullopt);
        // The session stays, but the engine's report no longer ends it.
        QCOMPARE(rig.svc.editing().size(), 1);
        AWAIT_DONE(rig.svc.handleFileClosed(QStringLiteral("a.docx")));
        // The server has already dropped the lock, so there is nothing to release.
        QCOMPARE(rig.backend.matching("DELETE", "/api/v1/files/10/lock").size(), 0);
        QCOMPARE(rig.seen->syncs, 0);
    }

    // A reload makes new rows: they take over the lock state of the rows they
    // replace, and events of kept channels reach them.
    void reloadedRowsKeepStateAndGetEvents() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        rig.event("u-10", "FileEditingStarted", R"({"user":{"id":4,"name":"Ana"}})");
        QTRY_VERIFY(rig.row("u-10")->locked());
        const FileRow before = rig.row("u-10");
        AWAIT_DONE(rig.svc.loadFolder());
        const FileRow after = rig.row("u-10");
        QVERIFY(after != before);
        QCOMPARE(after->lockedBy(), std::optional<QString>(QStringLiteral("Ana")));
        // Still the single request of the first load: the state came from the old row, not from
        // the server.
        QCOMPARE(rig.backend.count("GET", "/api/v1/files/10/lock"), 1);
        rig.event("u-10", "FileEditingStopped");
        // The channel was opened for the old row, yet the event changes the new one, so the row
        // has to be found when the event arrives.
        QTRY_VERIFY(!after->locked());
    }

    // ---- search ---------------------------------------------------------------------

    void search() {
        Rig rig;
        rig.backend.searchFiles = bj::array{
            bj::object{{"uuid", "u-9"}, {"id", 9}, {"name", "informe.txt"}, {"extra", true}}};
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));

        const int before = int(rig.backend.http.requests().size());
        // Only spaces: the query is empty once trimmed, so no request leaves and the results stay
        // empty.
        AWAIT_DONE(rig.svc.search(QStringLiteral("   ")));
        QCOMPARE(int(rig.backend.http.requests().size()), before);
        QVERIFY(rig.svc.searchResults().isEmpty());

        QSignalSpy changed(&rig.svc, &RealtimeService::changed);
        AWAIT_DONE(rig.svc.search(QStringLiteral(" INFO ")));
        // One when the search begins and one when it ends, so that a view can show it as running.
        QCOMPARE(changed.size(), 2);
        QVERIFY(!rig.svc.searching());
        // Sent trimmed but with its capitals.
        QCOMPARE(rig.backend.matching("GET", "/api/v1/files").constLast().queryItems.at(0),
                 qMakePair(QStringLiteral("q"), QStringLiteral("INFO")));
        // The file comes from the server, the folder from the tree by its name with case ignored,
        // INFO within Informes. Files come first; the unknown field "extra" is dropped, and those
        // the server left out are written as null.
        QStringList got;
        for (const SearchResult& r : rig.svc.searchResults())
            got << (r.kind == SearchResult::Kind::File
                        ? json::dumpText(toJson(r.file))
                        : QStringLiteral("folder ") + json::dumpText(toJson(r.folder)));
        QCOMPARE(
            got,
            (QStringList{
                R"({"id":9,"uuid":"u-9","name":"informe.txt","size":null,"mime_type":null,"folder_id":null,"hash_sha256":null})",
                R"(folder {"id":1,"name":"Informes","parent_id":null})"}));

        rig.backend.searchFails = true;
        // A failed search ends without an error for the caller. It empties the results as a whole,
        // even though the folder Informes would have matched again.
        AWAIT_DONE(rig.svc.search(QStringLiteral("info")));
        QVERIFY(rig.svc.searchResults().isEmpty());
        QVERIFY(!rig.svc.searching());
    }

    // Each hit says where it lies by the folder tree (the root: empty text),
    // or nothing when the tree does not lead there.
    void searchSaysWhereEachHitIs_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QVariant>("folderId"); // of the one file hit; invalid: no file hit
        QTest::addColumn<QVariant>("place");    // invalid: none
        // A null value is valid to QVariant, unlike an empty one. It stands for a file whose
        // folder_id is null, that is one at the root.
        QTest::newRow("file at the root") << "zz" << QVariant::fromValue(nullptr) << QVariant("");
        QTest::newRow("file two levels down")
            << "zz" << QVariant(qint64(2)) << QVariant("Informes / 2024");
        QTest::newRow("file in a folder the tree lacks")
            << "zz" << QVariant(qint64(42)) << QVariant();
        // Folder 7 itself is in the tree, but its parent is not. A path that cannot be followed up
        // to the root gives no place at all, not a partial one.
        QTest::newRow("file under an orphan") << "zz" << QVariant(qint64(7)) << QVariant();
        QTest::newRow("file in a circle of folders") << "zz" << QVariant(qint64(5)) << QVariant();
        // A folder's place names what lies above it, without the folder itself: 2024 lies in
        // Informes.
        QTest::newRow("folder") << "2024" << QVariant() << QVariant("Informes");
        QTest::newRow("top-level folder") << "informes" << QVariant() << QVariant("");
    }
    void searchSaysWhereEachHitIs() {
        QFETCH(QString, query);
        QFETCH(QVariant, folderId);
        QFETCH(QVariant, place);
        Rig rig;
        bj::array hits;
        if (folderId.isValid()) {
            bj::object hit{{"uuid", "u-9"}, {"id", 9}, {"name", "zz.txt"}};
            hit["folder_id"] =
                folderId.isNull() ? bj::value(nullptr) : bj::value(folderId.toLongLong());
            hits.push_back(hit);
        }
        rig.backend.searchFiles = hits;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.search(query));
        // The text "zz" is in no folder's name, and for folder queries the server finds no files,
        // so there is exactly one hit.
        QCOMPARE(rig.svc.searchResults().size(), 1);
        const std::optional<QString> got = rig.svc.searchResults().at(0).place;
        QCOMPARE(got.has_value(), place.isValid());
        if (got) QCOMPARE(*got, place.toString());
        // The view reads it as the result's "place".
        auto* model = qobject_cast<QAbstractItemModel*>(rig.svc.searchResultsModel());
        // The role is found by its name, as a QML view does, so renaming it breaks this check.
        const QHash<int, QByteArray> roles = model->roleNames();
        const QVariant shown = model->data(model->index(0, 0), roles.key("place"));
        // The root's empty text and a missing place have to stay different for the view too: only
        // the latter is null.
        QCOMPARE(shown.isNull(), !place.isValid());
        if (place.isValid()) QCOMPARE(shown.toString(), place.toString());
    }

    // ---- operations -----------------------------------------------------------------

    void uploadChunksReloadsAndSyncs_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<int>>("chunks");
        // No chunk is sent for an empty file, but the upload is still begun and completed.
        QTest::newRow("empty") << qint64(0) << QList<int>{};
        QTest::newRow("exactly 10 MiB") << ApiClient::kChunkSize << QList<int>{0};
        // Chunks are numbered from 0. A full 10 MiB fits in chunk 0 alone; a single byte more
        // needs chunk 1.
        QTest::newRow("one byte more") << ApiClient::kChunkSize + 1 << QList<int>{0, 1};
    }
    void uploadChunksReloadsAndSyncs() {
        QFETCH(qint64, size);
        QFETCH(QList<int>, chunks);
        Rig rig;
        rig.attachEngine();
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder(1));
        QSignalSpy changed(&rig.svc, &RealtimeService::changed);
        AWAIT_DONE(rig.svc.uploadFile(QByteArray(size, 'x'), QStringLiteral("n.bin")));
        const auto initiate = rig.backend.matching("POST", "/api/v1/files/upload/initiate");
        QCOMPARE(initiate.size(), 1);
        QCOMPARE(json::optInt(initiate[0].json().as_object(), "folder_id"),
                 std::optional<qint64>(1));
        // The first part of each chunk request carries the chunk's number.
        QList<int> sent;
        for (const Request& r : rig.backend.matching("POST", "/api/v1/files/upload/up-1/chunk"))
            sent << r.multipart().at(0).body.toInt();
        QCOMPARE(sent, chunks);
        QCOMPARE(rig.backend.matching("POST", "/api/v1/files/upload/up-1/complete").size(), 1);
        // One listing from the load before and one after the upload. The reload also brings the
        // single changed().
        QCOMPARE(rig.backend.count("GET", "/api/v1/folders"), 2); // the reload
        QCOMPARE(changed.size(), 1);
        QCOMPARE(rig.seen->syncs, 1);
    }

    // A file of this computer goes up a chunk at a time from the disk, and
    // the browser's uploads list it with the bytes sent after each chunk
    // until the server has it; one that cannot be read says why and lists
    // nothing.
    void uploadingALocalFileShowsItsProgress() {
        Rig rig;
        rig.attachEngine();
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder(1));
        QTemporaryDir dir;
        const QString path = dir.filePath("vídeo.mp4");
        // Two full chunks of 10 MiB and 5 bytes, 20971525 in all, so the last chunk is a short
        // one.
        const qint64 size = 2 * ApiClient::kChunkSize + 5;
        {
            // The inner block closes the file at its end, so that all the bytes are on disk before
            // the upload reads them.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.write(QByteArray(size, 'v')) == size);
        }
        QList<QList<BrowserUpload>> seen;
        const int listings = rig.backend.count("GET", "/api/v1/folders");
        int listingsWhenDone = -1;
        // Ends the connection when it goes out of scope. It is declared after the lists the
        // callback writes to, so it goes before them.
        QObject listening;
        connect(&rig.svc, &RealtimeService::uploadsChanged, &listening, [&] {
            seen << rig.svc.uploads();
            // An empty list means the upload has just been taken off; the number of listings at
            // that moment shows whether the reload had begun.
            if (seen.constLast().isEmpty())
                listingsWhenDone = rig.backend.count("GET", "/api/v1/folders");
        });
        AWAIT_DONE(rig.svc.uploadLocalFile(path));
        const auto step = [&](qint64 sent) {
            return QList<BrowserUpload>{{1, QStringLiteral("vídeo.mp4"), sent, size}};
        };
        // One state at the start, one after each of the three chunks, then the empty list. The
        // bytes sent end at the true size and not at a multiple of the chunk size.
        QCOMPARE(seen, (QList<QList<BrowserUpload>>{step(0),
                                                    step(ApiClient::kChunkSize),
                                                    step(2 * ApiClient::kChunkSize),
                                                    step(size),
                                                    {}}));
        // Off the list as soon as the server has it, before the folder is listed again.
        QCOMPARE(listingsWhenDone, listings);
        QCOMPARE(rig.backend.count("GET", "/api/v1/folders"), listings + 1);
        QList<int> chunks;
        qint64 bytes = 0;
        for (const Request& r : rig.backend.matching("POST", "/api/v1/files/upload/up-1/chunk")) {
            chunks << r.multipart().at(0).body.toInt();
            // The last part of the request holds the bytes of the chunk; together they have to
            // make up the file.
            bytes += r.multipart().constLast().body.size();
        }
        QCOMPARE(chunks, (QList<int>{0, 1, 2}));
        QCOMPARE(bytes, size);
        QCOMPARE(rig.seen->syncs, 1);

        seen.clear();
        // The file is opened before the upload is listed, so a missing one never shows up in the
        // list, not even for a moment.
        AWAIT_THROWS(Error, QString(), rig.svc.uploadLocalFile(dir.filePath("no está.txt")));
        QVERIFY(seen.isEmpty());
        QVERIFY(rig.svc.uploads().isEmpty());
    }

    void operationsDoNothingWithoutSession() {
        // A service that was never connected has no client. Each call has to end without an error
        // and without effect.
        RealtimeService svc;
        AWAIT_DONE(svc.loadFolder(1));
        AWAIT_DONE(svc.search(QStringLiteral("x")));
        AWAIT_DONE(svc.createFolder(QStringLiteral("x")));
        AWAIT_DONE(svc.acquire(std::make_shared<ListedFile>(1, "u", "n", 0, std::nullopt)));
        // The folder id stays unset, whereas a load that fails on a connected service does change
        // it.
        QCOMPARE(svc.currentFolderId(), std::nullopt);
    }

    // ---- connection losses ------------------------------------------------------------

    void reconnectsAndResubscribesAfterADrop() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        QSignalSpy lost(&rig.svc, &RealtimeService::connectionLost);
        // Cuts the connection without a close code from the server, in contrast to closeWith
        // below.
        rig.ws.drop();
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost.at(0).at(1).toBool(), false); // not final
        QTRY_VERIFY(rig.svc.connected());
        QCOMPARE(rig.ws.connectionCount(), 2);
        // The listed files were authorised again with the new socket id.
        QTRY_COMPARE(sorted(rig.channelTrail(1)), (QStringList{"+u-10", "+u-11"}));
        const auto auth = rig.backend.matching("POST", "/api/broadcasting/auth");
        // Two files on each of two connections. The authorisations carry the socket id, so the
        // earlier ones cannot be used again.
        QCOMPARE(auth.size(), 4);
        QVERIFY(auth.constLast().body.startsWith("socket_id=" +
                                                 rig.ws.connection(1).socketId.toUtf8()));
        QCOMPARE(rig.svc.subscribedChannels().size(), 2);
        // Events flow on the new connection.
        rig.event("u-11", "FileEditingStarted", R"({"user":{"id":4,"name":"Ana"}})");
        QTRY_VERIFY(rig.row("u-11")->locked());
    }

    void keepsTryingWhileTheServerIsAway() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        QSignalSpy changed(&rig.svc, &RealtimeService::changed);
        // Stops listening before closing, so that the very first attempt to reconnect already
        // finds nobody.
        rig.ws.stopListening();
        rig.ws.closeWith(1001, QStringLiteral("restart"));
        QTRY_VERIFY(!rig.svc.connected());
        QVERIFY(changed.size() >= 1);
        QTest::qWait(500); // several failed attempts
        QVERIFY(rig.ws.listenAgain());
        QTRY_VERIFY_WITH_TIMEOUT(rig.svc.connected(), 5000);
        // The failed attempts leave nothing behind: only one of them ends up as an open
        // connection.
        QCOMPARE(rig.ws.openConnections(), 1);
    }

    void finalCloseCodesStopReconnecting_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("final");
        QTest::newRow("4001") << 4001 << true;
        // The last of the first final range; 4100, tested below, is the first code that
        // reconnects, and from 4300 on they are final again.
        QTest::newRow("4099") << 4099 << true;
        QTest::newRow("4300") << 4300 << true;
        QTest::newRow("4100 reconnects") << 4100 << false;
        QTest::newRow("4201 reconnects") << 4201 << false;
    }
    void finalCloseCodesStopReconnecting() {
        QFETCH(int, code);
        QFETCH(bool, final);
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        QSignalSpy lost(&rig.svc, &RealtimeService::connectionLost);
        rig.ws.closeWith(code);
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost.at(0).at(0).toInt(), code);
        QCOMPARE(lost.at(0).at(1).toBool(), final);
        QVERIFY(!rig.svc.connected());
        if (final) {
            // That nothing happens cannot be waited for, so the test lets enough time pass for a
            // wrong attempt to show.
            QTest::qWait(300); // well past the first pauses
            QCOMPARE(rig.ws.connectionCount(), 1);
            QVERIFY(!rig.svc.connected());
        } else {
            QTRY_VERIFY(rig.svc.connected());
            QCOMPARE(rig.ws.connectionCount(), 2);
        }
    }

    void pusherErrorIsNoDisconnection() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        QSignalSpy lost(&rig.svc, &RealtimeService::connectionLost);
        // As a close code, one from this range would be final. Here it is only a message on a
        // connection that stays open, so neither a loss nor a new connection may follow.
        rig.ws.sendText(R"({"event":"pusher:error","data":{"code":4301,"message":"x"}})");
        QTest::qWait(200);
        QCOMPARE(lost.size(), 0);
        QVERIFY(rig.svc.connected());
        QCOMPARE(rig.ws.connectionCount(), 1);
    }

    void secondConnectReplacesTheFirst() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        QTRY_VERIFY(rig.ws.connection(0).closed);
        // The channels belonged to the old connection, so the list starts empty and the next load
        // subscribes both files again.
        QVERIFY(rig.svc.subscribedChannels().isEmpty());
        AWAIT_DONE(rig.svc.loadFolder());
        QTRY_COMPARE(sorted(rig.channelTrail(1)), (QStringList{"+u-10", "+u-11"}));
        // Time for the old connection's end to be mistaken for a loss, which would show as a third
        // connection.
        QTest::qWait(200);
        QCOMPARE(rig.ws.connectionCount(), 2); // closing the old one started no reconnection
    }

    // ---- editing sessions ---------------------------------------------------------------

    void openWithoutSyncFolder() {
        Rig rig;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        // attachEngine() was not called, so no callback can name a local path. The user is told to
        // set up the folder, and neither the application nor the lock is touched.
        AWAIT_DONE(rig.svc.openFile(rig.row("u-10")));
        QCOMPARE(rig.notifications(),
                 QStringList{"Configura primero tu carpeta de sincronización en la sección "
                             "\"Sincronización\""});
        QVERIFY(rig.seen->opened.isEmpty());
        QCOMPARE(rig.backend.matching("POST", "/api/v1/files/10/lock").size(), 0);
    }

    void openFileSources_data() {
        QTest::addColumn<QString>("source");
        QTest::newRow("synced copy") << "synced";
        QTest::newRow("fetched by the engine") << "engine";
        QTest::newRow("fallback copy") << "fallback";
        QTest::newRow("nothing") << "nothing";
    }
    void openFileSources() {
        QFETCH(QString, source);
        Rig rig;
        // Only the "synced" case puts files at the resolved paths; in the others the resolver
        // names a path with nothing there, and the next source is tried.
        rig.attachEngine(source == QLatin1String("synced"));
        QStringList ensured;
        const QString fetched = rig.root.filePath(QStringLiteral("Informes/2024/d.pdf"));
        // Replaces the callback that attachEngine() has just set, so it has to come after that
        // call.
        rig.svc.onEnsureLocal = [&](QString uuid,
                                    QString rel) -> QCoro::Task<std::optional<QString>> {
            ensured << uuid + u' ' + rel;
            if (source != QLatin1String("engine")) co_return std::nullopt;
            QDir().mkpath(QFileInfo(fetched).absolutePath());
            QFile f(fetched);
            f.open(QIODevice::WriteOnly);
            co_return fetched;
        };
        // In the "nothing" case the download is asked for too, but answers 404.
        if (source == QLatin1String("fallback")) rig.backend.downloads["u-13"] = "PDF!";
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder(2));
        const FileRow row = rig.row("u-13");
        AWAIT_DONE(rig.svc.openFile(row));

        // The last resort lies outside the sync folder, which is why the log says that this copy
        // is not synced.
        const QString fallback =
            QDir(qEnvironmentVariable("HOME")).filePath("Downloads/VelmoraCloud/d.pdf");
        QString expected, line;
        if (source == QLatin1String("synced")) {
            expected = rig.syncedPath("u-13");
            line = "openFile \"d.pdf\": desde sincronizada -> " + expected;
            // With a synced copy in place the engine is not asked at all.
            QVERIFY(ensured.isEmpty());
        } else {
            // The relative path is built from the breadcrumb and the name: folder 2 lies in folder
            // 1, so it reads Informes/2024/d.pdf.
            QCOMPARE(ensured, QStringList{"u-13 Informes/2024/d.pdf"});
            if (source == QLatin1String("engine")) {
                expected = fetched;
                line = "openFile \"d.pdf\": descargado a sincronizada -> " + expected;
            } else if (source == QLatin1String("fallback")) {
                expected = fallback;
                line = "openFile \"d.pdf\": DESCARGAS -> " + expected + " (¡no se sincroniza!)";
            } else {
                line = "openFile \"d.pdf\": DESCARGAS -> null (¡no se sincroniza!)";
            }
        }
        // The two leading spaces and the line end tie the match to the whole message, not just a
        // part of it.
        QVERIFY2(logText().contains("  " + line + "\n"), qPrintable(logText()));
        if (source == QLatin1String("nothing")) {
            QCOMPARE(rig.notifications(), QStringList{"No se pudo localizar \"d.pdf\""});
            QVERIFY(rig.seen->opened.isEmpty());
            // Without a file to open there is no lock to take either.
            QCOMPARE(rig.backend.matching("POST", "/api/v1/files/13/lock").size(), 0);
            return;
        }
        if (source == QLatin1String("fallback")) {
            QFile f(fallback);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("PDF!"));
        }
        // Opened once, from the source expected; the row then remembers that path, the lock is
        // shown as "Tú" and the session holds this very row.
        QCOMPARE(rig.seen->opened, QStringList{expected});
        QCOMPARE(row->localPath(), std::optional<QString>(expected));
        QVERIFY(row->ownedByMe());
        QCOMPARE(row->lockedBy(), std::optional<QString>(QStringLiteral("Tú")));
        QCOMPARE(rig.svc.editing(), QList<FileRow>{row});
        QVERIFY(rig.notifications().isEmpty());
    }

    // A file that no application opened is not being edited: the user is
    // told why, no lock is asked for (nobody else is kept out, the row never
    // says "Editando") and no close check waits for it.
    void openerFailureTakesNoLock_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("notification");
        QTest::newRow("the opener says why")
            << "no hay ninguna aplicación para abrir este tipo de archivo"
            << "No se pudo abrir \"a.docx\": no hay ninguna aplicación para abrir este tipo de "
               "archivo";
        QTest::newRow("the opener cannot tell")
            << QString()
            << "No se pudo abrir \"a.docx\": no se pudo iniciar la aplicación predeterminada";
    }
    void openerFailureTakesNoLock() {
        QFETCH(QString, reason);
        QFETCH(QString, notification);
        Rig rig;
        rig.attachEngine();
        // The opener still records the path but reports failure, with the reason of this data row.
        rig.seen->openResult = false;
        rig.seen->openFailure = reason;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        const FileRow row = rig.row("u-10");
        AWAIT_DONE(rig.svc.openFile(row));
        QCOMPARE(rig.notifications(), QStringList{notification});
        QVERIFY(!row->ownedByMe());
        QVERIFY(!row->locked());
        // Opening comes before locking, so a failure at this point leaves the server without any
        // request for the lock.
        QCOMPARE(rig.backend.matching("POST", "/api/v1/files/10/lock").size(), 0);
        QVERIFY(rig.svc.editing().isEmpty());
        // Both timers belong to sessions. Without a session neither may run.
        QVERIFY(!rig.svc.closeChecking());
        QVERIFY(!rig.svc.renewing());
    }

    void lockedByAnotherUser() {
        Rig rig;
        rig.attachEngine();
        // The lock is refused although the file was opened, so the notice has to come from the
        // server's 409.
        rig.backend.acquireStatus = 409;
        rig.backend.lockStatus[10] =
            bj::object{{"locked", true}, {"locked_by", "Ana"}, {"owned_by_me", false}};
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.openFile(rig.row("u-10")));
        QCOMPARE(rig.seen->opened.size(), 1); // opened before the lock was asked for
        QCOMPARE(rig.notifications(),
                 QStringList{"El documento está siendo editado por otro usuario"});
        // The row still shows who holds the lock, and the refused attempt does not make it this
        // user's.
        QCOMPARE(rig.row("u-10")->lockedBy(), std::optional<QString>(QStringLiteral("Ana")));
        QVERIFY(!rig.row("u-10")->ownedByMe());
        QVERIFY(rig.svc.editing().isEmpty());
        QVERIFY(!rig.svc.renewing());
    }

    void onlyTheLatestLockIsRenewed() {
        Rig rig;
        rig.attachEngine();
        rig.svc.setTimings(100ms, 60s);
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.acquire(rig.row("u-10")));
        // The second lock takes over the one renewal timer, within the 100 ms before the first
        // file's renewal would fall due.
        AWAIT_DONE(rig.svc.acquire(rig.row("u-11")));
        // Two renewals show that the timer repeats, and did not just fire once.
        QTRY_VERIFY(rig.backend.matching("POST", "/api/v1/files/11/lock/renew").size() >= 2);
        QCOMPARE(rig.backend.matching("POST", "/api/v1/files/10/lock/renew").size(), 0);
        // Releasing either file ends renewal of both.
        AWAIT_DONE(rig.svc.release(rig.row("u-10")));
        QVERIFY(!rig.svc.renewing());
        const int renewals =
            int(rig.backend.matching("POST", "/api/v1/files/11/lock/renew").size());
        // More than three intervals, so a renewal still running would have added requests.
        QTest::qWait(350);
        QCOMPARE(int(rig.backend.matching("POST", "/api/v1/files/11/lock/renew").size()), renewals);
        // Only the renewal ended. The row of the other file still shows the user's lock.
        QVERIFY(rig.row("u-11")->ownedByMe());
    }

    // A session outlives the folder shown: listed again (after another
    // folder), the file's new row shows the lock and carries the session.
    void sessionFollowsTheFileAcrossReloads() {
        Rig rig;
        rig.attachEngine();
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.acquire(rig.row("u-10")));
        // No answer of the server's overwrites what the session knows.
        rig.backend.lockStatusFails = {10};
        AWAIT_DONE(rig.svc.loadFolder(2));
        // Folder 2 lists only u-13. A row is found by UUID only while its folder is shown,
        // although the session goes on.
        QCOMPARE(rig.row("u-10"), nullptr);
        AWAIT_DONE(rig.svc.loadFolder());
        const FileRow again = rig.row("u-10");
        // The status request for file 10 fails from here on, so the ownership can only come from
        // the session.
        QVERIFY(again->ownedByMe());
        QCOMPARE(rig.svc.editing(), QList<FileRow>{again});
        AWAIT_DONE(rig.svc.release(again));
        QVERIFY(rig.svc.editing().isEmpty());
        QVERIFY(!again->locked());
    }

    void isFileOpen_data() {
        QTest::addColumn<QString>("ownerFile");
        QTest::addColumn<bool>("open");
        // The owner files that office programs put beside an open document are what counts: Office
        // writes ~$ before the name, LibreOffice puts .~lock. before it and # after it.
        QTest::newRow("Office") << "~$Informe.docx" << true;
        QTest::newRow("LibreOffice") << ".~lock.Informe.docx#" << true;
        // An owner file in the same folder is not enough; its name has to belong to this document.
        QTest::newRow("another document's") << "~$Otro.docx" << false;
        QTest::newRow("none") << "" << false;
    }
    void isFileOpen() {
        QFETCH(QString, ownerFile);
        QFETCH(bool, open);
        QTemporaryDir dir;
        QFile doc(dir.filePath("Informe.docx"));
        QVERIFY(doc.open(QIODevice::WriteOnly));
        if (!ownerFile.isEmpty()) {
            QFile owner(dir.filePath(ownerFile));
            QVERIFY(owner.open(QIODevice::WriteOnly));
        }
        // The document exists in every row, so the answer depends only on the owner file beside
        // it.
        QCOMPARE(RealtimeService::isFileOpen(dir.filePath("Informe.docx")), open);
    }

    void closeCheckReleasesClosedDocumentsAndStops() {
        Rig rig;
        rig.attachEngine();
        // Only the close check is made fast; at a minute, renewal stays out of the way.
        rig.svc.setTimings(60s, 100ms);
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        // Named after the synced copy, which is called u-10 here, and not after the a.docx that
        // the user sees.
        const QString owner = rig.root.filePath("~$u-10");
        // There before the file is opened, since the first tick would otherwise take the document
        // for closed. The temporary QFile closes at once, but the empty file remains.
        QFile(owner).open(QIODevice::WriteOnly);
        AWAIT_DONE(rig.svc.openFile(rig.row("u-10")));
        QVERIFY(rig.svc.closeChecking());
        QTest::qWait(350); // several ticks: the document is still open
        QVERIFY(rig.row("u-10")->ownedByMe());
        QVERIFY(QFile::remove(owner));
        QTRY_COMPARE(rig.notifications(), QStringList{"Se liberó \"a.docx\" (archivo cerrado)"});
        QVERIFY(!rig.row("u-10")->locked());
        QVERIFY(rig.svc.editing().isEmpty());
        QCOMPARE(rig.backend.matching("DELETE", "/api/v1/files/10/lock").size(), 1);
        QTRY_VERIFY(!rig.svc.closeChecking()); // stops itself at the next tick
        // Ending a session this way starts no sync, whereas handleFileClosed starts one.
        QCOMPARE(rig.seen->syncs, 0);
        // A lock taken by hand on a file with no local copy stays.
        rig.svc.onResolveLocalPath = {};
        // Without a resolver there is no path to look beside, so the check cannot tell that the
        // file was closed and leaves the lock alone.
        AWAIT_DONE(rig.svc.acquire(rig.row("u-11")));
        QVERIFY(rig.svc.closeChecking()); // started again
        QTest::qWait(350);
        QVERIFY(rig.row("u-11")->ownedByMe());
    }

    void handleFileClosed() {
        Rig rig;
        rig.attachEngine();
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.acquire(rig.row("u-10")));
        // The engine reports by file name. A name that no session has changes nothing and starts
        // no sync.
        AWAIT_DONE(rig.svc.handleFileClosed(QStringLiteral("otro.docx")));
        QCOMPARE(rig.seen->syncs, 0);
        QVERIFY(rig.row("u-10")->ownedByMe());
        AWAIT_DONE(rig.svc.handleFileClosed(QStringLiteral("a.docx")));
        QCOMPARE(rig.notifications(), QStringList{"Se liberó \"a.docx\" (archivo cerrado)"});
        // Only the report that ended a session starts a sync, once.
        QCOMPARE(rig.seen->syncs, 1);
        QVERIFY(!rig.row("u-10")->locked());
        QVERIFY(rig.svc.editing().isEmpty());
    }

    // The close check, the engine's report and the lock control end the same
    // session at once: one release reaches the server, one notice the user.
    void overlappingReleasesAreOne() {
        Rig rig;
        rig.attachEngine();
        // Holds the first DELETE at the server while the other two calls begin, so that all three
        // really overlap.
        rig.backend.releaseDelayMs = 300;
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        AWAIT_DONE(rig.svc.acquire(rig.row("u-10")));
        // Each call is started with a wait of 0 and not followed to its end. There is no owner
        // file beside u-10, so the check finds the document closed and begins the release.
        auto tick = velmora::test::settle(rig.svc.checkClosedFiles(), 0);
        auto closed = velmora::test::settle(rig.svc.handleFileClosed(QStringLiteral("a.docx")), 0);
        auto control = velmora::test::settle(rig.svc.release(rig.row("u-10")), 0);
        QTRY_VERIFY(tick->done && closed->done && control->done);
        // The calls that came second and third end normally; finding a release already under way
        // is no error.
        QVERIFY(!tick->error && !closed->error && !control->error);
        QCOMPARE(rig.backend.matching("DELETE", "/api/v1/files/10/lock").size(), 1);
        QCOMPARE(rig.notifications(), QStringList{"Se liberó \"a.docx\" (archivo cerrado)"});
        QVERIFY(!rig.row("u-10")->locked());
    }

    void guardFollowsTheLock() {
        Rig rig;
        rig.attachEngine();
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        AWAIT_DONE(rig.svc.loadFolder());
        const QString path = rig.syncedPath("u-10");
        AWAIT_DONE(rig.svc.acquire(rig.row("u-10")));
        AWAIT_DONE(rig.svc.release(rig.row("u-10")));
        rig.event("u-10", "FileEditingStarted", R"({"user":{"id":4,"name":"Ana"}})");
        rig.event("u-10", "FileEditingStopped");
        // In order: taking the lock, releasing it, Ana's start and Ana's stop. Only a lock of
        // another user makes the copy read-only; the user's own leaves it writable for editing.
        QTRY_COMPARE(rig.seen->guarded,
                     (QList<QPair<QString, bool>>{
                         {path, false}, {path, false}, {path, true}, {path, false}}));
        // Without a synced copy there is nothing to guard.
        rig.svc.onResolveLocalPath = {};
        rig.event("u-10", "FileEditingStarted", R"({"user":{"id":4,"name":"Ana"}})");
        // The row still follows the event when there is no copy. Waiting for that first makes the
        // unchanged count below mean something.
        QTRY_VERIFY(rig.row("u-10")->locked());
        QCOMPARE(rig.seen->guarded.size(), 4);
    }

    void fallbackCopyStaysInItsFolder_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << "..";
        QTest::newRow("dot") << ".";
        // From Downloads/VelmoraCloud two steps up lead to the home folder, where the check below
        // looks for fuera.txt.
        QTest::newRow("climbs out") << "../../fuera.txt";
        QTest::newRow("sub-path") << "a/b.txt";
        // With the backslash read as a separator this one would land in Downloads, one step up,
        // the other place looked at below.
        QTest::newRow("backslash") << "..\\fuera.txt";
        QTest::newRow("empty") << "";
    }
    void fallbackCopyStaysInItsFolder() {
        QFETCH(QString, name);
        Rig rig;
        // The content is there to be downloaded, so an empty result can only come from the name.
        rig.backend.downloads["u-x"] = "data";
        AWAIT_DONE(rig.svc.connect(rig.api, kMe));
        // Made by hand because no listing holds such a name.
        auto row = std::make_shared<ListedFile>(99, "u-x", name, 4, std::nullopt);
        // A refused name gives no path and no exception.
        AWAIT_OK(const std::optional<QString> path, rig.svc.downloadToDownloads(row));
        QCOMPARE(path, std::nullopt);
        QVERIFY(!QFile::exists(QDir(qEnvironmentVariable("HOME")).filePath("Downloads/fuera.txt")));
        QVERIFY(!QFile::exists(QDir(qEnvironmentVariable("HOME")).filePath("fuera.txt")));
    }

    // A file row from a server record: what the live folder view accepts.
    void fileRowFromRecord_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("ok");
        // Numbers with a fraction are cut: id 7.9 becomes 7 and size 3.5 becomes 3.
        QTest::newRow("full") << R"({"id":7.9,"uuid":"u","name":"n","size":3.5,"mime_type":"x/y"})"
                              << true;
        QTest::newRow("size null") << R"({"id":7,"uuid":"u","name":"n","size":null})" << true;
        QTest::newRow("no id") << R"({"uuid":"u","name":"n"})" << false;
        QTest::newRow("id text") << R"({"id":"7","uuid":"u","name":"n"})" << false;
        QTest::newRow("name number") << R"({"id":7,"uuid":"u","name":1})" << false;
        // Only shown: a type that is not text is no type.
        QTest::newRow("mime number") << R"({"id":7,"uuid":"u","name":"n","mime_type":1})" << true;
    }
    void fileRowFromRecord() {
        QFETCH(QString, record);
        QFETCH(bool, ok);
        const bj::object o = json::parse(record).as_object();
        // Goes through both steps from record to row. A record without the required texts gives no
        // RemoteFile, which is turned into the same TypeError that the bad ids have to end in.
        auto rowOf = [](const bj::object& record) {
            const std::optional<RemoteFile> file = RemoteFile::fromJson(record);
            if (!file) throw TypeError(QStringLiteral("uuid, name: faltan"));
            return ListedFile::fromRemote(*file);
        };
        if (!ok) {
            QVERIFY_THROWS_EXCEPTION(TypeError, rowOf(o));
            return;
        }
        const FileRow row = rowOf(o);
        QCOMPARE(row->id(), qint64(7));
        // A size that is null or left out counts as 0; the one row that has a number expects 3.
        QCOMPARE(row->size(), qint64(o.contains("size") && !o.at("size").is_null() ? 3 : 0));
        // A new row starts unlocked and without a holder or a local path, since the record says
        // nothing of either.
        QVERIFY(!row->locked() && !row->ownedByMe() && !row->lockedBy() && !row->localPath());
    }
};

QTEST_GUILESS_MAIN(TstRealtimeService)
#include "tst_realtime_service.moc"
