// The window with a big folder open, against velmora-devserver on loopback:
// time from opening the folder to the first frame that shows its rows, the
// filter and the orders over all rows (each to the next frame; goal: one
// frame), and the window's peak memory (goal < 150 MiB with 10,000 files).
//
//   window_bench [--files N]   (default 10,000; needs a display or
//                               QT_QPA_PLATFORM=offscreen)
#include "api/chunked_upload.h"
#include "app/app_state.h"
#include "async_test.h"
#include "bench_loop.h"
#include "dev_server.h"
#include "platform/app_paths.h"
#include "platform/secret_store.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_state.h"
#include "ui/files_page.h"
#include "ui/home_page.h"
#include "ui/login_page.h"
#include "ui/ui_module.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

using namespace velmora;
using velmora::test::runTask;

namespace {

// The account is created with this password, then signed in to twice, by the seeding client and by
// the login form, so all three must share it.
constexpr char kPassword[] = "password-1";

// A line of /proc/self/status in MiB ("VmHWM", "VmRSS").
double statusMiB(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // The key is passed with its colon. For "VmHWM:" and a line holding 153600 kB, the cut drops
    // the key and the tab after it, trimming and splitting leave 153600, and dividing by 1024
    // gives 150 MiB.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key) + 1).trimmed().split(' ').constFirst().toDouble() / 1024.0;
    return -1;
}

using velmora::bench::msSince;
using velmora::bench::waitUntil;

// Both times count from the same start, so `frame` includes `call`: 5 ms of model work and a swap
// 12 ms later give 5 and 17.
struct Timed {
    double call = 0;  // the change itself (the models' work)
    double frame = 0; // to the end of the next frame drawn
};

// A change, timed alone and to the end of the next frame the window draws.
template <class F> Timed toNextFrame(QQuickWindow* window, F change) {
    // The condition never holds, so this turns the event loop for the full 200 ms and lets frames
    // owed to the previous change go by before the connection below can count them.
    waitUntil([] { return false; }, 200); // a quiet window first
    bool drawn = false;
    const QMetaObject::Connection c =
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { drawn = true; });
    Timed out;
    QElapsedTimer t;
    t.start();
    change();
    out.call = msSince(t);
    // Asks for a frame even when the change altered nothing visible, as in the idle measurement;
    // otherwise the wait below could run to its 60 s limit.
    window->update();
    waitUntil([&] { return drawn; }, 60000);
    out.frame = msSince(t);
    // The handler holds a reference to the local `drawn`, so it must be gone before this function
    // returns.
    QObject::disconnect(c);
    return out;
}

int run(int count) {
    test::DevServer server;
    if (!server.start() || !server.addUser("ana@bench.test", "Ana", kPassword)) {
        std::fprintf(stderr, "window_bench: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    {
        auto api = std::make_shared<ApiClient>(server.restUrl());
        runTask(api->login(QStringLiteral("ana@bench.test"), QString::fromLatin1(kPassword),
                           QStringLiteral("bench")));
        const qint64 folder =
            runTask(api->createFolder(QStringLiteral("Escaneos"), std::nullopt)).value_or(0);
        // Each file's content is its own index in digits, so 10,000 files have just four sizes, 1
        // to 4 bytes, and the sort by size meets long runs of ties.
        for (int i = 0; i < count; ++i)
            runTask(uploadBytes(api, folder,
                                QStringLiteral("scan-%1.pdf").arg(i, 5, 10, QChar(u'0')),
                                QByteArray::number(i)));
    }

    // Declared before the objects whose settings and data lie in it, so the directory is removed
    // after they are destroyed.
    QTemporaryDir home;
    auto settings = std::make_unique<QSettings>(home.path() + "/velmora.ini", QSettings::IniFormat);
    AppState app(std::move(settings), std::make_shared<MemorySecretStore>());
    runTask(app.init());
    runTask(app.setServerUrl(server.restUrl()));
    SyncState sync;
    RealtimeService realtime;
    realtime.setKey(server.realtimeKey());
    SyncSession syncSession(home.path() + "/data");
    // Declared after the four objects it is given pointers to, so the engine and its QML are
    // destroyed first.
    QQmlApplicationEngine engine;
    setUpEngine(engine, {&app, &sync, &realtime, &syncSession});
    engine.load(QUrl(QString::fromLatin1(kRootView)));
    // A failed QML load shows here only as an empty list of root objects.
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    window->resize(1280, 800);
    window->show();
    // An unexposed window need not render, and every frame measurement below depends on
    // frameSwapped.
    if (!QTest::qWaitForWindowExposed(window)) return 1;

    auto* login = window->findChild<LoginPage*>();
    login->setEmail(QStringLiteral("ana@bench.test"));
    login->setPassword(QString::fromLatin1(kPassword));
    login->submit();
    waitUntil([&] { return window->findChild<HomePage*>() != nullptr; }, 30000);
    FilesPage* page = window->findChild<HomePage*>()->files();
    // The seeded folder is the account's only one, so a size of 1 means the list has arrived and
    // its first entry is the folder to open.
    waitUntil([&] { return realtime.connected() && realtime.folders().size() == 1; }, 30000);
    const qint64 folderId = realtime.folders().constFirst().id;
    QTest::qWait(500);
    const double before = statusMiB("VmRSS:");

    bool shown = false;
    QElapsedTimer opened;
    // Rows count as shown at a frame swapped once the service holds all `count` files; frames of
    // the still empty list are passed over.
    const QMetaObject::Connection frames =
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            if (!shown && realtime.files().size() == count) shown = true;
        });
    double rowsDrawn = -1;
    opened.start();
    page->openFolder(folderId);
    waitUntil([&] { return shown; }, 600000);
    rowsDrawn = msSince(opened);
    // Dropped so that the check does not add its work to the frames timed later.
    QObject::disconnect(frames);
    // The changes below are timed after the last channel is subscribed, so background subscribing
    // does not mix with their figures. This time also runs from the opening and includes
    // `rowsDrawn`.
    waitUntil([&] { return realtime.subscribedChannels().size() == count; }, 3600000);
    const double subscribed = msSince(opened);

    // The cost of a bare frame, to read the other frame times against.
    const Timed idle = toNextFrame(window, [] {});
    // Of the names numbered 00000 to 09999, 3,439 contain a 7.
    const Timed filtered = toNextFrame(window, [&] { page->setFolderFilter(QStringLiteral("7")); });
    const Timed unfiltered = toNextFrame(window, [&] { page->setFolderFilter(QString()); });
    const Timed byName = toNextFrame(window, [&] {
        page->setSortOrder(QStringLiteral("name"));
        page->setSortDescending(true);
    });
    // The descending flag set by the previous step still holds here, so the order of these steps
    // matters.
    const Timed bySize = toNextFrame(window, [&] { page->setSortOrder(QStringLiteral("size")); });
    const Timed asListed = toNextFrame(window, [&] {
        page->setSortOrder(QStringLiteral("server"));
        page->setSortDescending(false);
    });
    QTest::qWait(500);

    // The high-water mark covers the whole life of the process, so seeding and signing in count
    // towards it as well as the open folder.
    const double peak = statusMiB("VmHWM:");
    std::printf("window with a folder of %d files:\n", count);
    std::printf("  rows drawn after opening   %8.1f ms\n", rowsDrawn);
    std::printf("  every row subscribed       %8.1f ms\n", subscribed);
    std::printf("  a frame with no change                       %6.1f ms\n", idle.frame);
    // The verdict judges the model time alone: 12 ms in the models and 30 ms to the frame still
    // prints ok.
    for (const auto& [what, t] :
         {std::pair{"filter \"7\"", filtered}, std::pair{"filter cleared", unfiltered},
          std::pair{"sort by name (desc.)", byName}, std::pair{"sort by size", bySize},
          std::pair{"back to server order", asListed}})
        std::printf("  %-22s models %6.1f ms, next frame %6.1f ms   (goal: models < 16 ms) %s\n",
                    what, t.call, t.frame, t.call < 16 ? "ok" : "MISSED");
    std::printf("  memory before opening      %8.1f MiB\n", before);
    std::printf("  peak memory                %8.1f MiB   (goal: < 150 MiB) %s\n", peak,
                peak < 150 ? "ok" : "MISSED");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    // Set before the application object and any path lookup, so that settings and data go to the
    // temporary home and not the user's own.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QApplication qapp(argc, argv);
    setApplicationIdentity();
    // Qt Quick Controls takes its style when first loaded, so this must come before run() loads
    // the QML.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    int count = 10000;
    const QStringList args = qapp.arguments();
    // A trailing --files with no value after it leaves the default of 10,000.
    if (const qsizetype i = args.indexOf(QStringLiteral("--files")); i >= 0 && i + 1 < args.size())
        count = args.at(i + 1).toInt();
    try {
        return run(count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "window_bench: %s\n", e.what());
        return 1;
    }
}
