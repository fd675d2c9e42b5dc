// Realtime figures against velmora-devserver on loopback:
//  - lock to row: from one user's acquire to the other user's row showing the
//    lock (median and 99th percentile over 200 locks; goal p99 < 50 ms);
//  - loadFolder of a folder of 200 files whose channels are not subscribed
//    yet (lock status and authorisation of each; goal < 1 s);
//  - big folders (2,000 and 10,000 files) opened the way the window opens
//    them: time to the rows (goal < 300 ms), time until the rows in view have
//    their locks (goal < 300 ms), time until rows in the middle that the user
//    scrolls to have theirs, time until every row is subscribed, and the
//    lock-to-row latency while the rest subscribes in the background (goal
//    p99 < 50 ms).
//
//   realtime_bench [--big-only] [--files N]...
#include "api/chunked_upload.h"
#include "api/network.h"
#include "async_test.h"
#include "bench_loop.h"
#include "dev_server.h"
#include "realtime/realtime_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <algorithm>
#include <cstdio>

using namespace velmora;
using velmora::bench::msSince;
using velmora::bench::waitUntil;
using velmora::test::runTask;

namespace {

constexpr int kFiles = 200;
constexpr int kRowsInView = 30; // rows a window of 800 px shows, with a margin

struct Session {
    std::shared_ptr<ApiClient> api;
    qint64 id = 0;
};

Session signIn(const QString& url, const QString& email) {
    Session s;
    s.api = std::make_shared<ApiClient>(url);
    const User user =
        runTask(s.api->login(email, QStringLiteral("password-1"), QStringLiteral("bench")));
    s.id = user.id.value_or(0);
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

const char* verdict(bool met) {
    return met ? "ok" : "MISSED";
}

// A folder of Ana's that Luis may edit, with `count` small files.
qint64 sharedFolder(const Session& ana, const Session& luis, const QString& name, int count) {
    const qint64 folderId = runTask(ana.api->createFolder(name, std::nullopt)).value_or(0);
    runTask(ana.api->grantAcl(folderId, {"VIEW", "DOWNLOAD", "UPLOAD", "EDIT"}, luis.id,
                              QStringLiteral("user")));
    for (int i = 0; i < count; ++i)
        runTask(uploadBytes(ana.api, folderId, QStringLiteral("f%1.txt").arg(i, 5, 10, QChar(u'0')),
                            QByteArray::number(i)));
    return folderId;
}

bool allKnown(const QList<FileRow>& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const FileRow& r) { return r->lockKnown(); });
}

// ---- the figures of 200 files --------------------------------------------------------

int smallFolder(const Session& ana, const Session& luis) {
    const qint64 folderId = sharedFolder(ana, luis, QStringLiteral("Bench"), kFiles);

    // loadFolder of 200 files not yet subscribed, each time on a fresh service.
    std::vector<double> loads;
    for (int round = 0; round < 5; ++round) {
        RealtimeService svc;
        runTask(svc.connect(luis.api, luis.id));
        QElapsedTimer t;
        t.start();
        runTask(svc.loadFolder(folderId));
        loads.push_back(msSince(t));
        if (svc.subscribedChannels().size() != kFiles) {
            std::fprintf(stderr, "realtime_bench: %lld of %d channels subscribed\n",
                         qlonglong(svc.subscribedChannels().size()), kFiles);
            return 1;
        }
        svc.dispose();
    }

    // Lock to row.
    RealtimeService anaSvc, luisSvc;
    runTask(anaSvc.connect(ana.api, ana.id));
    runTask(luisSvc.connect(luis.api, luis.id));
    runTask(anaSvc.loadFolder(folderId));
    runTask(luisSvc.loadFolder(folderId));
    std::vector<double> latencies;
    for (int i = 0; i < kFiles; ++i) {
        const FileRow mine = anaSvc.files().at(i);
        const FileRow theirs = luisSvc.rowByUuid(mine->uuid());
        QElapsedTimer t;
        t.start();
        runTask(anaSvc.acquire(mine));
        if (!waitUntil([&] { return theirs->locked(); }, 5000)) {
            std::fprintf(stderr, "realtime_bench: lock %d never reached the other row\n", i);
            return 1;
        }
        latencies.push_back(msSince(t));
        runTask(anaSvc.release(mine));
        waitUntil([&] { return !theirs->locked(); }, 5000);
    }

    const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    const double loadMedian = percentile(loads, 0.5);
    std::printf(
        "lock to row, %d locks:        median %6.2f ms   p99 %6.2f ms   (goal: p99 < 50 ms) %s\n",
        kFiles, median, p99, verdict(p99 < 50));
    std::printf("loadFolder, %d new files:     median %6.1f ms   (min %.1f, max %.1f; goal: < 1000 "
                "ms) %s\n",
                kFiles, loadMedian, *std::min_element(loads.begin(), loads.end()),
                *std::max_element(loads.begin(), loads.end()), verdict(loadMedian < 1000));
    std::fflush(stdout);
    return 0;
}

// ---- big folders ------------------------------------------------------------------------

struct BigFolderFigures {
    double listing = -1;           // of rowsShown: until the contents request's last byte
    double rowsShown = -1;         // loadFolder start -> rows in the model
    double inViewKnown = -1;       // loadFolder start -> the top rows know their locks
    double scrolledKnown = -1;     // the user scrolls to the middle -> those rows know theirs
    double allSubscribed = -1;     // loadFolder start -> every channel subscribed, every lock known
    std::vector<double> lockToRow; // while the background runs
};

// Opens the folder as the window does: rows, then the rows in view first; once
// those are known the user scrolls to the middle. Meanwhile Ana locks and
// releases rows already live, and the time each lock takes to reach Luis's
// row is kept.
BigFolderFigures openBigFolder(const Session& ana, const Session& luis, qint64 folderId,
                               int count) {
    BigFolderFigures out;
    RealtimeService anaSvc, luisSvc;
    runTask(anaSvc.connect(ana.api, ana.id));
    runTask(anaSvc.loadFolder(folderId));
    runTask(luisSvc.connect(luis.api, luis.id));
    auto* model = qobject_cast<FileListModel*>(luisSvc.filesModel());

    QElapsedTimer clock;
    // The listing is timed inside this very load: its reply, seen finishing
    // on the process's network manager (which hears of it before the load
    // that awaits it goes on).
    const QMetaObject::Connection listed = QObject::connect(
        &velmora::network(), &QNetworkAccessManager::finished, model, [&](QNetworkReply* reply) {
            const QUrl url = reply->url();
            if (out.listing < 0 && url.path().endsWith(QLatin1String("/folders")) &&
                QUrlQuery(url).queryItemValue(QStringLiteral("parent_id")) ==
                    QString::number(folderId))
                out.listing = msSince(clock);
        });
    QObject::connect(model, &QAbstractItemModel::modelReset, model, [&] {
        out.rowsShown = msSince(clock);
        QStringList inView;
        for (int i = 0; i < std::min(kRowsInView, model->count()); ++i)
            inView << model->rows().at(i)->uuid();
        luisSvc.prioritise(inView);
    });
    clock.start();
    auto loading = velmora::test::settle(luisSvc.loadFolder(folderId), 0);

    const auto rowsFrom = [&](int first) { return model->rows().mid(first, kRowsInView); };
    waitUntil([&] { return model->count() == count && allKnown(rowsFrom(0)); }, 600000);
    out.inViewKnown = msSince(clock);
    QObject::disconnect(listed);

    // The user scrolls to the middle.
    const QList<FileRow> middle = rowsFrom(count / 2);
    QStringList middleUuids;
    for (const FileRow& r : middle)
        middleUuids << r->uuid();
    QElapsedTimer scrolled;
    scrolled.start();
    luisSvc.prioritise(middleUuids);
    waitUntil([&] { return allKnown(middle); }, 600000);
    out.scrolledKnown = msSince(scrolled);

    // Locks on live rows while the rest subscribes.
    for (int i = 0; !loading->done && i < 400; ++i) {
        const FileRow mine = anaSvc.files().at(i % kRowsInView);
        const FileRow theirs = luisSvc.rowByUuid(mine->uuid());
        QElapsedTimer t;
        t.start();
        runTask(ana.api->acquireLock(mine->id()));
        if (!waitUntil([&] { return theirs->locked(); }, 5000)) break;
        out.lockToRow.push_back(msSince(t));
        runTask(ana.api->releaseLock(mine->id()));
        waitUntil([&] { return !theirs->locked(); }, 5000);
    }
    waitUntil([&] { return loading->done; }, 3600000);
    out.allSubscribed = msSince(clock);
    if (luisSvc.subscribedChannels().size() != count || !allKnown(model->rows()))
        std::fprintf(stderr, "realtime_bench: %lld of %d channels subscribed\n",
                     qlonglong(luisSvc.subscribedChannels().size()), count);
    anaSvc.dispose();
    luisSvc.dispose();
    return out;
}

void printBigFolder(int count, const BigFolderFigures& f) {
    const double p99 = percentile(f.lockToRow, 0.99);
    std::printf("folder of %d files:\n", count);
    std::printf("  rows shown                 %8.1f ms   (goal: < 300 ms) %s\n", f.rowsShown,
                verdict(f.rowsShown < 300));
    std::printf("    of which the listing     %8.1f ms\n", f.listing);
    std::printf("  rows in view know locks    %8.1f ms   (goal: < 300 ms) %s\n", f.inViewKnown,
                verdict(f.inViewKnown < 300));
    std::printf("  scrolled-to rows know them %8.1f ms   after the scroll\n", f.scrolledKnown);
    std::printf("  every row subscribed       %8.1f ms\n", f.allSubscribed);
    std::printf("  lock to row meanwhile      median %.2f ms  p99 %.2f ms over %zu locks "
                "(goal: p99 < 50 ms) %s\n",
                percentile(f.lockToRow, 0.5), p99, f.lockToRow.size(),
                verdict(!f.lockToRow.empty() && p99 < 50));
    std::fflush(stdout);
}

int run(const QStringList& args) {
    QList<int> bigCounts;
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args.at(i) == QLatin1String("--files")) bigCounts << args.at(i + 1).toInt();
    if (bigCounts.isEmpty()) bigCounts = {2000, 10000};

    velmora::test::DevServer server;
    if (!server.start() || !server.addUser("ana@bench.test", "Ana", "password-1") ||
        !server.addUser("luis@bench.test", "Luis", "password-1")) {
        std::fprintf(stderr, "realtime_bench: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const Session ana = signIn(server.restUrl(), QStringLiteral("ana@bench.test"));
    const Session luis = signIn(server.restUrl(), QStringLiteral("luis@bench.test"));
    if (!args.contains(QStringLiteral("--big-only")))
        if (const int failed = smallFolder(ana, luis)) return failed;
    for (int count : bigCounts) {
        const qint64 folderId = sharedFolder(ana, luis, QStringLiteral("Big %1").arg(count), count);
        printBigFolder(count, openBigFolder(ana, luis, folderId, count));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        return run(app.arguments());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "realtime_bench: %s\n", e.what());
        return 1;
    }
}
