// Realtime figures against velmora-devserver on loopback:
//  - lock to row: from one user's acquire to the other user's row showing the
//    lock (median and 99th percentile over 200 locks; goal p99 < 50 ms);
//  - loadFolder of a folder of 200 files whose channels are not subscribed
//    yet (lock status and authorisation of each; goal < 1 s).
#include "api/chunked_upload.h"
#include "async_test.h"
#include "dev_server.h"
#include "platform/default_app.h"
#include "realtime/realtime_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

using namespace velmora;
using velmora::test::runTask;
namespace bj = boost::json;

namespace {

constexpr int kFiles = 200;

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

// Runs the event loop until `done` holds; false after `ms`.
template <class F> bool waitUntil(F done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

int run() {
    velmora::test::DevServer server;
    if (!server.start() || !server.addUser("ana@bench.test", "Ana", "password-1") ||
        !server.addUser("luis@bench.test", "Luis", "password-1")) {
        std::fprintf(stderr, "realtime_bench: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const Session ana = signIn(server.restUrl(), QStringLiteral("ana@bench.test"));
    const Session luis = signIn(server.restUrl(), QStringLiteral("luis@bench.test"));
    const qint64 folderId =
        runTask(ana.api->createFolder(QStringLiteral("Bench"), std::nullopt)).value_or(0);
    runTask(ana.api->grantAcl(folderId, {"VIEW", "DOWNLOAD", "UPLOAD", "EDIT"}, luis.id,
                              QStringLiteral("user")));
    for (int i = 0; i < kFiles; ++i)
        runTask(uploadBytes(ana.api, folderId, QStringLiteral("f%1.txt").arg(i, 3, 10, QChar(u'0')),
                            QByteArray::number(i)));

    // loadFolder of 200 files not yet subscribed, each time on a fresh service.
    std::vector<double> loads;
    for (int round = 0; round < 5; ++round) {
        RealtimeService svc;
        runTask(svc.connect(luis.api, luis.id));
        QElapsedTimer t;
        t.start();
        runTask(svc.loadFolder(folderId));
        loads.push_back(double(t.nsecsElapsed()) / 1e6);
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
    int confirmed = 0;
    QObject::connect(&luisSvc, &RealtimeService::subscriptionConfirmed, &luisSvc,
                     [&](const QString&) { ++confirmed; });
    runTask(anaSvc.loadFolder(folderId));
    runTask(luisSvc.loadFolder(folderId));
    if (!waitUntil([&] { return confirmed == kFiles; }, 20000)) {
        std::fprintf(stderr, "realtime_bench: only %d subscriptions confirmed\n", confirmed);
        return 1;
    }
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
        latencies.push_back(double(t.nsecsElapsed()) / 1e6);
        runTask(anaSvc.release(mine));
        waitUntil([&] { return !theirs->locked(); }, 5000);
    }

    const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    const double loadMedian = percentile(loads, 0.5);
    std::printf(
        "lock to row, %d locks:        median %6.2f ms   p99 %6.2f ms   (goal: p99 < 50 ms) %s\n",
        kFiles, median, p99, p99 < 50 ? "ok" : "MISSED");
    std::printf("loadFolder, %d new files:     median %6.1f ms   (min %.1f, max %.1f; goal: < 1000 "
                "ms) %s\n",
                kFiles, loadMedian, *std::min_element(loads.begin(), loads.end()),
                *std::max_element(loads.begin(), loads.end()), loadMedian < 1000 ? "ok" : "MISSED");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "realtime_bench: %s\n", e.what());
        return 1;
    }
}
