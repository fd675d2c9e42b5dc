// Sync benchmarks: each figure of the client beside its baseline, measured in
// the same run on the same data (files under --dir, a velmora-devserver on
// loopback with a fresh data directory).
//
//   sync_bench [--quick | --scale F] [--dir DIR] [--only NAME[,NAME…]]
//
// NAME: hash, first-push, no-change, once, small-first-push, transfer, big-sync, memory,
// record-memory, tls, moves, speed-limit. --quick scales
// every size down 10×. "tls" runs the first push of small files and a transfer
// through nginx with TLS (HTTP/1.1, then HTTP/2) beside the same on plain HTTP. Sizes can also be
// set one by one (see usage()).
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "api/http_transfer.h"
#include "api/network.h"
#include "async_test.h"
#include "cloudcmd_process.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "company_network.h"
#include "dev_server.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "test_certificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::DevServer;
using velmora::test::runTask;

namespace {

constexpr int kLong = 24 * 3600 * 1000; // no task of a benchmark is cut short
const QString kEmail = QStringLiteral("bench@velmora.test");
const QString kPassword = QStringLiteral("bench-password-1");

struct Sizes {
    qint64 hashBytes = 1LL << 30;      // hashing: one file
    int treeFiles = 2000;              // first push: number of files
    qint64 treeBytes = 1LL << 30;      // first push: total size
    int smallFiles = 100000;           // no-change push: number of small files
    int smallFirstFiles = 10000;       // first push of small files
    qint64 transferBytes = 1LL << 30;  // upload and download: one file
    qint64 memoryBytes = 2LL << 30;    // peak memory: one file pushed
    int tlsFiles = 2000;               // over TLS: first push of small files
    qint64 tlsBytes = 256LL << 20;     // over TLS: upload and download of one file
    qint64 moveBigBytes = 100LL << 20; // moves: the folder renamed
    int moveManyFiles = 1000;          // moves: the files of the folder moved
    qint64 limitBytes = 32LL << 20;    // under a speed limit: each figure's bytes
};

double mbps(qint64 bytes, double seconds) {
    return seconds > 0 ? double(bytes) / seconds / 1e6 : 0;
}

void line(const char* format, auto... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

[[noreturn]] void die(const QString& why) {
    std::fprintf(stderr, "sync_bench: %s\n", qPrintable(why));
    std::exit(1);
}

// Writes `size` pseudo-random bytes (incompressible, cheap to make).
void writeRandom(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) die("cannot write " + path);
    QByteArray block(4 << 20, Qt::Uninitialized);
    QRandomGenerator gen(quint32(qHash(path)));
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, block.size());
        gen.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        if (f.write(block.constData(), n) != n) die("cannot write " + path);
        left -= n;
    }
}

// Runs a program to its end; the wall time in seconds, or dies.
double timeProgram(const QString& program, const QStringList& args, const QString& cwd = {},
                   QByteArray* out = nullptr) {
    QProcess p;
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted(30000)) die("cannot run " + program);
    p.waitForFinished(-1);
    const double s = t.nsecsElapsed() / 1e9;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        die(program + " failed: " + QString::fromLocal8Bit(p.readAllStandardError()));
    if (out) *out = p.readAllStandardOutput();
    return s;
}

double timeShell(const QString& script, const QString& cwd = {}) {
    return timeProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, cwd);
}

// Writes every dirty page out before a timed part that writes to disk, so
// that no figure pays for the write-back of what an earlier part wrote.
void settleDisk() {
    timeProgram(QStringLiteral("sync"), {});
}

// A server with the bench user, for one figure.
struct Server {
    DevServer dev;
    QString token;
    std::shared_ptr<ApiClient> api;
    Server() {
        if (!dev.start() || !dev.addUser(kEmail, QStringLiteral("Bench"), kPassword))
            die(dev.errorString());
        token = dev.login(kEmail, kPassword);
        if (token.isEmpty()) die("login failed");
        api = std::make_shared<ApiClient>(dev.restUrl(), token);
    }
};

// The statuses an engine goes through, with their times; the push of a run is
// the last `syncing` → `synced` interval.
struct StatusClock {
    SyncState state;
    QElapsedTimer clock;
    QList<QPair<SyncStatus, qint64>> seen;
    StatusClock() {
        clock.start();
        // Only changes of the status itself: the count of uploads notifies too.
        QObject::connect(&state, &SyncState::changed, &state, [this] {
            if (seen.isEmpty() || seen.last().first != state.status())
                seen.append({state.status(), clock.nsecsElapsed()});
        });
    }
    void reset() { seen.clear(); }
    void resetTo(SyncStatus s) { seen = {{s, clock.nsecsElapsed()}}; }
    // Seconds of the last syncing → synced interval.
    double lastPush() const {
        for (qsizetype i = seen.size() - 1; i > 0; --i)
            if (seen[i].first == SyncStatus::synced && seen[i - 1].first == SyncStatus::syncing)
                return (seen[i].second - seen[i - 1].second) / 1e9;
        return -1;
    }
};

std::shared_ptr<SyncEngine> makeEngine(Server& s, const QString& root, const QString& appDir,
                                       SyncState* state) {
    auto engine =
        SyncEngine::create(s.api, QStringLiteral("bench"), QStringLiteral("bench-device"),
                           std::make_unique<Manifest>(appDir + "/manifest.json"), root, state);
    engine->setTimings(50ms, std::chrono::hours(24));
    return engine;
}

void startOrDie(const std::shared_ptr<SyncEngine>& engine, SyncState& state) {
    runTask(engine->start(), kLong);
    if (state.status() != SyncStatus::synced)
        die("engine start: " + state.statusName() + " " + state.message());
}

// One debounced push: a change of a name the push passes over triggers it.
double debouncedPush(const QString& root, StatusClock& clock) {
    clock.resetTo(clock.state.status());
    const QString trigger = root + "/.DS_Store";
    QFile f(trigger);
    if (!f.open(QIODevice::WriteOnly)) die("cannot write " + trigger);
    f.close();
    QElapsedTimer t;
    t.start();
    while (!(clock.seen.size() >= 3 && clock.seen.last().first == SyncStatus::synced)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (t.elapsed() > kLong) die("no push");
        if (clock.seen.size() >= 1 && clock.seen.last().first == SyncStatus::error)
            die("push failed: " + clock.state.message());
    }
    QFile::remove(trigger);
    return clock.lastPush();
}

void benchHash(const Sizes& z, const QString& dir) {
    const QString file = dir + "/hash.bin";
    writeRandom(file, z.hashBytes);
    timeProgram("cat", {file, "/dev/null"}); // both read it from the page cache
    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        const FileDigest d = hashFile(file);
        ours = std::min(ours, t.nsecsElapsed() / 1e9);
        QByteArray out;
        theirs = std::min(theirs, timeProgram("openssl", {"dgst", "-sha256", file}, {}, &out));
        if (!out.contains(d.sha256.toLatin1())) die("hashes differ from openssl's");
    }
    const double a = mbps(z.hashBytes, ours), b = mbps(z.hashBytes, theirs);
    line("hashing %.0f MiB:         hashFile %7.0f MB/s   openssl dgst -sha256 %7.0f MB/s   "
         "ratio %.2f (goal >= 0.90)",
         z.hashBytes / 1048576.0, a, b, a / b);
    QFile::remove(file);
}

// A tree of `count` files of `total` bytes in all, sizes varied around the mean,
// in nested folders of 100 files.
void makeTree(const QString& root, int count, qint64 total) {
    const qint64 mean = total / count;
    qint64 left = total;
    for (int i = 0; i < count; ++i) {
        qint64 size = i + 1 == count ? left
                                     : mean / 2 + qint64(QRandomGenerator::global()->bounded(
                                                      quint32(std::max<qint64>(1, mean))));
        size = std::clamp<qint64>(size, 0, left);
        left -= size;
        writeRandom(
            QStringLiteral("%1/d%2/s%3/f%4.bin").arg(root).arg(i / 1000).arg(i / 100 % 10).arg(i),
            size);
    }
}

// Uploads files one after another from a shared list (one of several lanes).
QCoro::Task<void> uploadLane(std::shared_ptr<ApiClient> api, const QStringList* files,
                             qsizetype* next) {
    while (*next < files->size()) {
        const QString path = files->at((*next)++);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) die("cannot read " + path);
        const QByteArray content = f.readAll();
        const QString name = QString::number(*next) + ".bin";
        QCoro::Task<UploadDone> upload = uploadBytes(api, std::nullopt, name, content);
        co_await std::move(upload);
    }
}

// The same files uploaded with nothing else (no scan, no hashing, no
// manifest, no folders), six at a time like the push: the rate at which the
// server on these cores takes uploads, which bounds any push.
double uploadsAlone(const QStringList& files) {
    Server s;
    settleDisk();
    QElapsedTimer t;
    t.start();
    qsizetype next = 0;
    std::vector<QCoro::Task<void>> lanes;
    for (int i = 0; i < 6; ++i)
        lanes.push_back(uploadLane(s.api, &files, &next));
    for (auto& lane : lanes)
        runTask(std::move(lane), kLong);
    return t.nsecsElapsed() / 1e9;
}

void benchFirstPush(const Sizes& z, const QString& dir) {
    const QString root = dir + "/tree";
    QDir(root).removeRecursively();
    makeTree(root, z.treeFiles, z.treeBytes);
    timeShell("find . -type f -print0 | xargs -0 cat > /dev/null", root);

    // Hashing alone, the way the push does it (thread pool, both cores).
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    QElapsedTimer t;
    t.start();
    QtConcurrent::blockingMapped(files, [](const QString& f) { return hashFile(f).size; });
    const double hashOnly = t.nsecsElapsed() / 1e9;
    const double sha256sum =
        timeShell("find . -type f -print0 | xargs -0 sha256sum > /dev/null", root);

    Server s;
    StatusClock clock;
    QTemporaryDir app(dir + "/app-XXXXXX");
    auto engine = makeEngine(s, root, app.path(), &clock.state);
    settleDisk();
    t.restart();
    startOrDie(engine, clock.state);
    const double start = t.nsecsElapsed() / 1e9;
    // connecting, pull (syncing, synced), push (syncing, synced)
    const double push = clock.lastPush();
    runTask(engine->stop(), kLong);
    const double alone = uploadsAlone(files);
    line("first push %d files / %.0f MiB: engine start %.2f s (push %.2f s, of it hashing "
         "alone %.2f s on %d threads; the uploads alone %.2f s)   sha256sum %.2f s   ratio %.2f "
         "(goal: < 1, faster)",
         z.treeFiles, z.treeBytes / 1048576.0, start, push, hashOnly,
         QThreadPool::globalInstance()->maxThreadCount(), alone, sha256sum, push / sha256sum);
    QDir(root).removeRecursively();
}

// `count` small files under `root`, a hundred to a folder.
void writeSmallTree(const QString& root, int count) {
    QDir(root).removeRecursively();
    for (int i = 0; i < count; ++i) {
        const QString path =
            QStringLiteral("%1/d%2/s%3/f%4.txt").arg(root).arg(i / 10000).arg(i / 100 % 100).arg(i);
        if (i % 100 == 0) QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) die("cannot write " + path);
        f.write(QByteArray::number(i) + " small file content\n");
    }
}

void benchNoChange(const Sizes& z, const QString& dir) {
    const QString root = dir + "/small";
    writeSmallTree(root, z.smallFiles);
    Server s;
    StatusClock clock;
    QTemporaryDir app(dir + "/app-XXXXXX");
    auto engine = makeEngine(s, root, app.path(), &clock.state);
    QElapsedTimer t;
    t.start();
    startOrDie(engine, clock.state);
    const double first = t.nsecsElapsed() / 1e9;
    // The feed's events of the first push are read, as the next periodic
    // cycle would (here a day away): until then every push first looks
    // through the feed for this device's last upload.
    runTask(engine->syncNow(), kLong);
    debouncedPush(root, clock); // warm-up
    double push = 1e9;
    for (int i = 0; i < 3; ++i)
        push = std::min(push, debouncedPush(root, clock));
    runTask(engine->stop(), kLong);

    // The same tree in a git repository (the manifest and cache live elsewhere).
    timeShell("git init -q . && git add -A && git -c user.email=b@b -c user.name=b commit -qm t",
              root);
    timeShell("git status --porcelain > /dev/null", root); // warm-up
    double git = 1e9;
    for (int i = 0; i < 3; ++i)
        git = std::min(git, timeShell("git status --porcelain > /dev/null", root));
    line("no-change push over %d small files: push %.3f s (first push %.1f s)   git status "
         "%.3f s   ratio %.2f (goal <= 1)",
         z.smallFiles, push, first, git, push / git);
    QDir(root).removeRecursively();
}

double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty()    ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One whole process: its wall time and its peak resident set. The peak is
// GNU time's: a child forked from this (large) process would report this
// process's high-water mark as its own.
struct ProcessFigures {
    double seconds = 0;
    double peakMiB = 0;
    int code = -1;
};

ProcessFigures measureProcess(const QString& program, const QStringList& args,
                              const QStringList& extraEnv = {}, const QString& cwd = {}) {
    QTemporaryFile peak;
    if (!peak.open()) die("cannot make a temporary file");
    QList<QByteArray> argv8{
        "/usr/bin/time",           "-f", "%M", "-o", QFile::encodeName(peak.fileName()),
        QFile::encodeName(program)};
    for (const QString& a : args)
        argv8 << a.toUtf8();
    std::vector<char*> argv;
    for (QByteArray& a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QList<QByteArray> env8;
    for (char** e = environ; *e; ++e) {
        const QByteArray kv(*e);
        bool replaced = false;
        for (const QString& x : extraEnv)
            if (kv.startsWith(x.section(u'=', 0, 0).toUtf8() + '=')) replaced = true;
        if (!replaced) env8 << kv;
    }
    for (const QString& x : extraEnv)
        env8 << x.toUtf8();
    std::vector<char*> envp;
    for (QByteArray& e : env8)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const QByteArray dir = QFile::encodeName(cwd);
    const QByteArray here = QFile::encodeName(QDir::currentPath());
    if (!cwd.isEmpty() && ::chdir(dir.constData()) != 0) die("cannot enter " + cwd);
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    if (!cwd.isEmpty() && ::chdir(here.constData()) != 0) die("cannot go back");
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die("cannot run /usr/bin/time (scripts/setup installs it)");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProcessFigures f;
    f.seconds = t.nsecsElapsed() / 1e9;
    f.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // time writes "Command exited with non-zero status N" first when it did.
    const QList<QByteArray> lines = peak.readAll().trimmed().split('\n');
    f.peakMiB = lines.last().trimmed().toDouble() / 1024.0;
    return f;
}

// A home of its own for velmora-cloudcmd, signed in to the bench server.
struct CliHome {
    QTemporaryDir home;
    QStringList env() const {
        return {QStringLiteral("HOME=") + home.path(),
                QStringLiteral("XDG_CONFIG_HOME=") + home.path() + QStringLiteral("/.config"),
                QStringLiteral("XDG_DATA_HOME=") + home.path() + QStringLiteral("/.local/share")};
    }
    CliHome(const QString& dir, Server& s)
        : home(dir + "/home-XXXXXX") {
        velmora::test::CloudCmdRun run;
        run.home = home.path();
        run.env = {
            {QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config")},
            {QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share")}};
        run.args = {QStringLiteral("--server"), s.dev.restUrl(), QStringLiteral("login"), kEmail};
        run.input = kPassword.toUtf8() + '\n';
        const auto r = velmora::test::runCloudCmd(run);
        if (r.code != 0) die("cloudcmd login: " + QString::fromUtf8(r.err));
    }
};

// The whole `velmora-cloudcmd sync --once` process over a tree that nothing
// changed since the last run, beside `git status` on the same tree (its
// repository outside it, like the client's record).
void benchOnce(const Sizes& z, const QString& dir) {
    const QString root = dir + "/once";
    writeSmallTree(root, z.smallFiles);
    Server s;
    CliHome home(dir, s);
    const QString cmd = velmora::test::cloudCmdExecutable();
    const QStringList args{QStringLiteral("sync"), root, QStringLiteral("--once")};
    QElapsedTimer t;
    t.start();
    if (measureProcess(cmd, args, home.env()).code != 0) die("first sync --once failed");
    const double first = t.nsecsElapsed() / 1e9;
    // The next run is the first after that comparison: from then on the
    // runs are the ones an hourly cron or a script makes all day.
    QList<double> walls, peaks;
    for (int i = 0; i < 6; ++i) {
        const ProcessFigures f = measureProcess(cmd, args, home.env());
        if (f.code != 0) die("sync --once failed");
        if (i == 0) continue; // warm-up
        walls << f.seconds;
        peaks << f.peakMiB;
    }
    const QString gitDir = dir + "/once.git";
    QDir(gitDir).removeRecursively();
    const QString git = QStringLiteral("git --git-dir=%1 --work-tree=%2 ").arg(gitDir, root);
    timeShell(QStringLiteral("git init -q --bare %1 && %2 add -A && %2 -c user.email=b@b -c "
                             "user.name=b commit -qm t")
                  .arg(gitDir, git));
    QList<double> gitWalls, gitPeaks;
    for (int i = 0; i < 6; ++i) {
        const ProcessFigures f = measureProcess(
            QStringLiteral("/usr/bin/git"),
            {QStringLiteral("--git-dir=") + gitDir, QStringLiteral("--work-tree=") + root,
             QStringLiteral("status"), QStringLiteral("--porcelain")});
        if (i == 0) continue;
        gitWalls << f.seconds;
        gitPeaks << f.peakMiB;
    }
    line("no-change sync --once over %d files (whole process, median of 5): %.3f s, peak %.1f "
         "MiB (first run %.1f s)   git status %.3f s, %.1f MiB   ratio %.2f (goal: <= 0.5 s, <= "
         "64 MiB)",
         z.smallFiles, median(walls), *std::max_element(peaks.begin(), peaks.end()), first,
         median(gitWalls), median(gitPeaks), median(walls) / median(gitWalls));
    QDir(gitDir).removeRecursively();
    QDir(root).removeRecursively();
}

// The resident set of a continuous `velmora-cloudcmd sync` once its first
// run is over: with `count` recorded files, and with none (the idle process).
double continuousRssMiB(Server& s, const QString& dir, const QString& root) {
    CliHome home(dir, s);
    const QString cmd = velmora::test::cloudCmdExecutable();
    // The first run records the files; the continuous one starts from that.
    if (measureProcess(cmd, {QStringLiteral("sync"), root, QStringLiteral("--once")}, home.env())
            .code != 0)
        die("sync --once failed");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& kv : home.env())
        env.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
    p.setProcessEnvironment(env);
    p.start(cmd, {QStringLiteral("sync"), root});
    if (!p.waitForStarted(30000)) die("cannot run " + cmd);
    QByteArray out;
    QElapsedTimer t;
    t.start();
    // The status lines: the first run ends with "synced".
    while (!out.contains("\"status\":\"synced\"") && t.elapsed() < 600000) {
        p.waitForReadyRead(1000);
        out += p.readAllStandardOutput();
    }
    QThread::msleep(1500); // what the end of the run frees is given back
    double rss = -1;
    QFile f(QStringLiteral("/proc/%1/status").arg(p.processId()));
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& l : f.readAll().split('\n'))
            if (l.startsWith("VmRSS:"))
                rss = l.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    ::kill(pid_t(p.processId()), SIGTERM);
    p.waitForFinished(60000);
    if (rss < 0) die("no resident set read");
    return rss;
}

void benchRecordMemory(const Sizes& z, const QString& dir) {
    Server s;
    const QString empty = dir + "/record-empty";
    QDir(empty).removeRecursively();
    QDir().mkpath(empty);
    const double idle = continuousRssMiB(s, dir, empty);
    Server s2; // a server of its own: the files are another account's
    const QString root = dir + "/record";
    writeSmallTree(root, z.smallFiles);
    const double full = continuousRssMiB(s2, dir, root);
    line("continuous sync with %d recorded files: %.1f MiB resident, %.1f MiB over the idle "
         "process (%.1f MiB)   goal <= 64 MiB over idle",
         z.smallFiles, full, full - idle, idle);
    QDir(root).removeRecursively();
    QDir(empty).removeRecursively();
}

// The first push of many small files: the files per second the client and
// the server reach together, where each file is a few requests.
// Seconds an engine's start takes to bring `root` to the server: its first
// push, on a fresh record.
double firstPushSeconds(Server& s, const QString& root, const QString& dir) {
    StatusClock clock;
    QTemporaryDir app(dir + "/app-XXXXXX");
    auto engine = makeEngine(s, root, app.path(), &clock.state);
    QElapsedTimer t;
    t.start();
    startOrDie(engine, clock.state);
    const double seconds = t.nsecsElapsed() / 1e9;
    runTask(engine->stop(), kLong);
    return seconds;
}

void benchSmallFirstPush(const Sizes& z, const QString& dir) {
    const QString root = dir + "/small-first";
    writeSmallTree(root, z.smallFirstFiles);
    Server s;
    const double first = firstPushSeconds(s, root, dir);
    line("first push of %d small files: %.2f s, %.0f files/s (goal: >= 2000 files/s)",
         z.smallFirstFiles, first, z.smallFirstFiles / first);
    QDir(root).removeRecursively();
}

// One round of the transfer figure: ours then curl's, upload and download of
// the same file; the seconds of each.
struct TransferRound {
    double upOurs, downOurs, upCurl, downCurl;
};

TransferRound transferRound(const Sizes& z, const QString& dir, Server& s, const QString& file,
                            const QString& expected, int round) {
    TransferRound r{};
    // Ours: chunks read from disk, then a streamed download to a file.
    auto in = std::make_shared<QFile>(file);
    if (!in->open(QIODevice::ReadOnly)) die("cannot read " + file);
    ChunkReader reader = [in](qint64 offset, qint64 length) {
        in->seek(offset);
        return in->read(length);
    };
    const QString ours = QStringLiteral("ours-%1.bin").arg(round);
    settleDisk();
    QElapsedTimer t;
    t.start();
    const UploadDone done = runTask(uploadInChunks(s.api,
                                                   UploadTarget{std::nullopt, ours, z.transferBytes,
                                                                std::nullopt, std::nullopt},
                                                   reader),
                                    kLong);
    r.upOurs = t.nsecsElapsed() / 1e9;
    const QString uuid = done.uuid.value();
    if (done.hash != expected) die("upload hash differs");
    QFile out(dir + "/down-ours.bin");
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) die("cannot write");
    settleDisk();
    t.restart();
    const DownloadResult got = runTask(s.api->downloadTo(uuid, &out), kLong);
    out.flush();
    r.downOurs = t.nsecsElapsed() / 1e9;
    out.close();
    if (got.sha256 != expected) die("download hash differs");
    QFile::remove(out.fileName());

    // curl: the same requests (initiate, 10 MiB multipart chunks on one
    // connection, complete; one download), chunks cut beforehand.
    const QString api = s.dev.restUrl() + "/api/v1";
    const QString auth = "Authorization: Bearer " + s.token;
    const QString chunks = dir + "/chunks";
    QDir(chunks).removeRecursively();
    QDir().mkpath(chunks);
    timeProgram("split", {"-b", "10485760", "-d", "-a", "5", file, chunks + "/c"});
    QByteArray reply;
    timeProgram("curl",
                {"-sf", "-X", "POST", api + "/files/upload/initiate", "-H", auth, "-H",
                 "Content-Type: application/json", "-d",
                 QStringLiteral("{\"name\":\"curl-%1.bin\",\"size\":%2,\"chunk_size\":10485760}")
                     .arg(round)
                     .arg(z.transferBytes)},
                {}, &reply);
    const QString upload =
        json::optString(json::asObject(json::asObject(json::parse(reply)).at("data")),
                        "upload_uuid")
            .value();
    QFile cfg(dir + "/curl.cfg");
    if (!cfg.open(QIODevice::WriteOnly | QIODevice::Truncate)) die("cannot write curl.cfg");
    const QStringList parts = QDir(chunks).entryList(QDir::Files, QDir::Name);
    for (int i = 0; i < parts.size(); ++i) {
        if (i) cfg.write("next\n");
        cfg.write(QStringLiteral("url = \"%1/files/upload/%2/chunk\"\nheader = \"%3\"\nheader = "
                                 "\"Expect:\"\nform = \"index=%4\"\nform = "
                                 "\"chunk=@%5;filename=chunk;type=application/octet-stream\"\n"
                                 "output = /dev/null\nfail\nsilent\n")
                      .arg(api, upload, auth)
                      .arg(i)
                      .arg(chunks + "/" + parts[i])
                      .toUtf8());
    }
    cfg.close();
    settleDisk();
    t.restart();
    timeProgram("curl", {"-K", cfg.fileName()});
    timeProgram("curl",
                {"-sf", "-X", "POST", api + "/files/upload/" + upload + "/complete", "-H", auth},
                {}, &reply);
    r.upCurl = t.nsecsElapsed() / 1e9;
    QDir(chunks).removeRecursively();
    settleDisk();
    r.downCurl = timeProgram(
        "curl", {"-sf", "-H", auth, "-o", dir + "/down-curl.bin", api + "/sync/download/" + uuid});
    QFile::remove(dir + "/down-curl.bin");
    return r;
}

// One big file brought to the server by one device's first run, then down
// to another device's first run: the two starts' seconds.
QPair<double, double> bigSyncRound(const QString& dir, const QString& file, int round) {
    Server s;
    const QString rootA = dir + QStringLiteral("/big-a-%1").arg(round);
    const QString rootB = dir + QStringLiteral("/big-b-%1").arg(round);
    QDir(rootA).removeRecursively();
    QDir(rootB).removeRecursively();
    QDir().mkpath(rootA);
    QDir().mkpath(rootB);
    if (!QFile::copy(file, rootA + "/grande.bin")) die("cannot copy " + file);
    timeProgram("cat", {rootA + "/grande.bin", "/dev/null"}); // in the page cache, as curl's
    QTemporaryDir appA(dir + "/app-XXXXXX"), appB(dir + "/app-XXXXXX");
    SyncState stateA, stateB;
    auto a = makeEngine(s, rootA, appA.path(), &stateA);
    auto b = makeEngine(s, rootB, appB.path(), &stateB);
    settleDisk();
    QElapsedTimer t;
    t.start();
    startOrDie(a, stateA);
    const double up = t.nsecsElapsed() / 1e9;
    runTask(a->stop(), kLong);
    settleDisk();
    t.restart();
    startOrDie(b, stateB);
    const double down = t.nsecsElapsed() / 1e9;
    runTask(b->stop(), kLong);
    if (QFileInfo(rootB + "/grande.bin").size() != QFileInfo(file).size()) die("not downloaded");
    QDir(rootA).removeRecursively();
    QDir(rootB).removeRecursively();
    return {up, down};
}

void benchTransfer(const Sizes& z, const QString& dir) {
    const QString file = dir + "/transfer.bin";
    writeRandom(file, z.transferBytes);
    const QString expected = hashFile(file).sha256;
    Server s;
    // Three rounds, ours and curl's taking turns; the best time of each, as
    // a machine shared with other work slows some runs down.
    TransferRound best{1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
        const TransferRound r = transferRound(z, dir, s, file, expected, round);
        best = {std::min(best.upOurs, r.upOurs), std::min(best.downOurs, r.downOurs),
                std::min(best.upCurl, r.upCurl), std::min(best.downCurl, r.downCurl)};
    }
    QFile::remove(file);
    const double u = mbps(z.transferBytes, best.upOurs), uc = mbps(z.transferBytes, best.upCurl);
    const double d = mbps(z.transferBytes, best.downOurs),
                 dc = mbps(z.transferBytes, best.downCurl);
    line("upload %.0f MiB:           uploadInChunks %7.0f MB/s   curl %7.0f MB/s   ratio %.2f "
         "(goal >= 0.80)",
         z.transferBytes / 1048576.0, u, uc, u / uc);
    line("download %.0f MiB:         downloadTo     %7.0f MB/s   curl %7.0f MB/s   ratio %.2f "
         "(goal >= 0.80)",
         z.transferBytes / 1048576.0, d, dc, d / dc);
}

// ---- speed limits ------------------------------------------------------------
//
// The settings page's limits as the transfers meet them: "1024" KB/s in a
// field is http::setSpeedLimits({1024 * 1024, …}) (AppState::setSpeedLimits).
// One file up and down through the API, then an engine's first push and a
// second engine's first pull of several files (uploads and downloads under
// way at once share the limit); each without a limit, then at 1 MiB/s.

constexpr qint64 kLimit = 1LL << 20; // 1 MiB/s, "1024" in the field

double mibps(qint64 bytes, double seconds) {
    return seconds > 0 ? double(bytes) / seconds / 1048576.0 : 0;
}

struct LimitFigures {
    double upFile = 0, downFile = 0, push = 0, pull = 0; // seconds
    qint64 pulled = 0;                                   // bytes the pull brought
};

qint64 bytesUnder(const QString& root) {
    qint64 n = 0;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        n += QFileInfo(it.next()).size();
    return n;
}

// On a fresh server: one file up and down, then the tree pushed and pulled.
LimitFigures limitRound(const QString& dir, const QString& file, qint64 bytes, const QString& tree,
                        http::SpeedLimits limits, int round) {
    Server s;
    LimitFigures f;
    auto in = std::make_shared<QFile>(file);
    if (!in->open(QIODevice::ReadOnly)) die("cannot read " + file);
    ChunkReader reader = [in](qint64 offset, qint64 length) {
        in->seek(offset);
        return in->read(length);
    };
    QElapsedTimer t;
    http::setSpeedLimits({limits.upload, 0});
    t.start();
    const UploadDone done =
        runTask(uploadInChunks(s.api,
                               UploadTarget{std::nullopt, QStringLiteral("limit-%1.bin").arg(round),
                                            bytes, std::nullopt, std::nullopt},
                               reader),
                kLong);
    f.upFile = t.nsecsElapsed() / 1e9;
    QFile out(dir + "/limit-down.bin");
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) die("cannot write");
    http::setSpeedLimits({0, limits.download});
    t.restart();
    runTask(s.api->downloadTo(done.uuid.value(), &out), kLong);
    f.downFile = t.nsecsElapsed() / 1e9;
    out.close();
    QFile::remove(out.fileName());

    // The engine: its first cycle pushes the tree into a folder of its own
    // on the server; a second engine's first cycle brings it down.
    const QString name = QStringLiteral("limite-%1").arg(round);
    const QString pushRoot = dir + "/push-" + name;
    QDir(pushRoot).removeRecursively();
    QDir().mkpath(pushRoot);
    timeShell(QStringLiteral("cp -r '%1/.' '%2/%3'").arg(tree, pushRoot, name));
    {
        StatusClock clock;
        const auto engine = makeEngine(s, pushRoot, pushRoot + ".app", &clock.state);
        QDir().mkpath(pushRoot + ".app");
        http::setSpeedLimits({limits.upload, 0});
        t.restart();
        startOrDie(engine, clock.state);
        f.push = t.nsecsElapsed() / 1e9;
        runTask(engine->stop(), kLong);
    }
    {
        const QString pullRoot = dir + "/pull-" + name;
        QDir(pullRoot).removeRecursively();
        QDir().mkpath(pullRoot);
        QDir().mkpath(pullRoot + ".app");
        StatusClock clock;
        const auto engine = makeEngine(s, pullRoot, pullRoot + ".app", &clock.state);
        http::setSpeedLimits({0, limits.download});
        t.restart();
        startOrDie(engine, clock.state);
        f.pull = t.nsecsElapsed() / 1e9;
        runTask(engine->stop(), kLong);
        f.pulled = bytesUnder(pullRoot); // the tree and the file sent alone
        QDir(pullRoot).removeRecursively();
    }
    http::setSpeedLimits({});
    return f;
}

void benchSpeedLimit(const Sizes& z, const QString& dir) {
    const qint64 bytes = z.limitBytes;
    const QString file = dir + "/limit.bin";
    writeRandom(file, bytes);
    // The engine's tree: a few files below its upload-whole size, so that
    // several go up (and come down) at once.
    constexpr int kTreeFiles = 6;
    const QString tree = dir + "/limit-tree";
    for (int i = 0; i < kTreeFiles; ++i)
        writeRandom(QStringLiteral("%1/parte-%2.bin").arg(tree).arg(i), bytes / kTreeFiles);
    const qint64 treeBytes = bytes / kTreeFiles * kTreeFiles;
    const LimitFigures free = limitRound(dir, file, bytes, tree, {}, 0);
    const LimitFigures held = limitRound(dir, file, bytes, tree, {kLimit, kLimit}, 1);
    QFile::remove(file);
    QDir(tree).removeRecursively();
    const double goal = kLimit / 1048576.0;
    const auto row = [&](const char* what, qint64 n, double limited, double unlimited) {
        const double r = mibps(n, limited);
        line("%-34s limited %6.2f MiB/s (goal %.2f-%.2f%s)   unlimited %8.1f MiB/s", what, r,
             0.9 * goal, 1.1 * goal, r >= 0.9 * goal && r <= 1.1 * goal ? "" : ", MISSED",
             mibps(n, unlimited));
    };
    line("speed limit %.2f MiB/s each way (\"1024\" KB/s), %.0f MiB per figure", goal,
         bytes / 1048576.0);
    row("upload, one file (uploadInChunks):", bytes, held.upFile, free.upFile);
    row("download, one file (downloadTo):", bytes, held.downFile, free.downFile);
    row("upload, first push (engine):", treeBytes, held.push, free.push);
    line("%-34s limited %6.2f MiB/s (goal %.2f-%.2f%s)   unlimited %8.1f MiB/s",
         "download, first pull (engine):", mibps(held.pulled, held.pull), 0.9 * goal, 1.1 * goal,
         std::abs(mibps(held.pulled, held.pull) - goal) <= 0.1 * goal ? "" : ", MISSED",
         mibps(free.pulled, free.pull));
}

// How a client reaches the server in one column of the TLS figures.
enum class Path { Plain, Tls11, Tls2 };

struct PathFigures {
    double smallFilesPerSecond = 0;
    double uploadMBps = 0;
    double downloadMBps = 0;
};

// A fresh server reached as `path` (behind nginx for TLS): a first push of
// small files by the engine, then one file up and down.
PathFigures benchPath(const Sizes& z, const QString& dir, Path path, const QString& bigFile) {
    Server s;
    QTemporaryDir certs(dir + "/certs-XXXXXX");
    velmora::test::TestCa ca(certs.path());
    const velmora::test::CertFiles cert = ca.issue("server", {"localhost", "127.0.0.1"});
    velmora::test::ReverseProxy nginx;
    NetworkSettings network;
    network.proxy.kind = ProxySetting::Kind::None;
    network.http2 = path == Path::Tls2;
    if (path != Path::Plain) {
        if (!nginx.start({cert.cert, cert.key, s.dev.restPort(), s.dev.realtimePort()}))
            die("nginx: " + nginx.errorString());
        network.caFile = ca.files().cert;
        s.api = std::make_shared<ApiClient>(nginx.url(), s.token);
    }
    applyNetworkSettings(network);

    PathFigures f;
    const QString root = dir + "/tls-small";
    writeSmallTree(root, z.tlsFiles);
    f.smallFilesPerSecond = z.tlsFiles / firstPushSeconds(s, root, dir);
    QDir(root).removeRecursively();

    auto in = std::make_shared<QFile>(bigFile);
    if (!in->open(QIODevice::ReadOnly)) die("cannot read " + bigFile);
    ChunkReader reader = [in](qint64 offset, qint64 length) {
        in->seek(offset);
        return in->read(length);
    };
    settleDisk();
    QElapsedTimer t;
    t.start();
    const UploadDone done = runTask(uploadInChunks(s.api,
                                                   UploadTarget{std::nullopt, "big.bin", z.tlsBytes,
                                                                std::nullopt, std::nullopt},
                                                   reader),
                                    kLong);
    f.uploadMBps = mbps(z.tlsBytes, t.nsecsElapsed() / 1e9);
    QFile out(dir + "/tls-down.bin");
    if (!out.open(QIODevice::WriteOnly)) die("cannot write " + out.fileName());
    settleDisk();
    t.restart();
    runTask(s.api->downloadTo(done.uuid.value(), &out), kLong);
    f.downloadMBps = mbps(z.tlsBytes, t.nsecsElapsed() / 1e9);
    out.close();
    QFile::remove(out.fileName());
    return f;
}

void benchTls(const Sizes& z, const QString& dir) {
    if (!velmora::test::ReverseProxy::available()) die("nginx is missing: run scripts/setup");
    const QString big = dir + "/tls-big.bin";
    writeRandom(big, z.tlsBytes);
    const PathFigures plain = benchPath(z, dir, Path::Plain, big);
    const PathFigures h1 = benchPath(z, dir, Path::Tls11, big);
    const PathFigures h2 = benchPath(z, dir, Path::Tls2, big);
    QFile::remove(big);
    NetworkSettings direct;
    direct.proxy.kind = ProxySetting::Kind::None;
    applyNetworkSettings(direct);
    line("over TLS through nginx (plain HTTP direct | TLS HTTP/1.1 | TLS HTTP/2):");
    line("  first push of %d small files: %6.0f | %6.0f | %6.0f files/s   (HTTP/2 / HTTP/1.1 "
         "%.2f)",
         z.tlsFiles, plain.smallFilesPerSecond, h1.smallFilesPerSecond, h2.smallFilesPerSecond,
         h2.smallFilesPerSecond / h1.smallFilesPerSecond);
    line("  upload %.0f MiB:               %6.0f | %6.0f | %6.0f MB/s", z.tlsBytes / 1048576.0,
         plain.uploadMBps, h1.uploadMBps, h2.uploadMBps);
    line("  download %.0f MiB:             %6.0f | %6.0f | %6.0f MB/s", z.tlsBytes / 1048576.0,
         plain.downloadMBps, h1.downloadMBps, h2.downloadMBps);
}

// A big file up from one device and down to another, through the engines'
// first runs (scan, hash, chunks, the feed, the download into place),
// beside curl's upload and download of the same file; rounds take turns.
void benchBigSync(const Sizes& z, const QString& dir) {
    const QString file = dir + "/big-sync.bin";
    writeRandom(file, z.transferBytes);
    const QString expected = hashFile(file).sha256;
    QList<double> ups, downs, curlUps, curlDowns;
    for (int round = 0; round < 3; ++round) {
        const auto [up, down] = bigSyncRound(dir, file, round);
        ups << up;
        downs << down;
        Server s;
        const TransferRound r = transferRound(z, dir, s, file, expected, round);
        curlUps << r.upCurl;
        curlDowns << r.downCurl;
    }
    QFile::remove(file);
    const double ours = median(ups) + median(downs);
    const double curl = median(curlUps) + median(curlDowns);
    line("%.0f MiB up, then down on a 2nd device (engine starts, median of 3): %.2f s (up %.2f, "
         "down %.2f)   curl up + down %.2f s (%.2f + %.2f)   ratio %.2f (goal <= 1.30)",
         z.transferBytes / 1048576.0, ours, median(ups), median(downs), curl, median(curlUps),
         median(curlDowns), ours / curl);
}

qint64 vmHwmKib() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("VmHWM:")) return l.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}
qint64 vmRssKib() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("VmRSS:")) return l.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// In a child process: the engine's first push of one big file. Prints the
// resident set before (idle, engine built) and the peak after, in KiB.
int memoryChild(const QString& url, const QString& token, const QString& root, const QString& app) {
    auto api = std::make_shared<ApiClient>(url, token);
    SyncState state;
    auto engine =
        SyncEngine::create(api, "bench", "bench-device",
                           std::make_unique<Manifest>(app + "/manifest.json"), root, &state);
    engine->setTimings(24h, 24h);
    // Reset the high-water mark to what the idle process holds now.
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
    clear.close();
    const qint64 idle = vmRssKib();
    const qint64 idleHwm = vmHwmKib();
    runTask(engine->start(), kLong);
    if (state.status() != SyncStatus::synced) die("push: " + state.message());
    std::printf("%lld %lld %lld\n", idle, idleHwm, vmHwmKib());
    runTask(engine->stop(), kLong);
    return 0;
}

void benchMemory(const Sizes& z, const QString& dir) {
    const QString root = dir + "/big";
    QDir(root).removeRecursively();
    writeRandom(root + "/grande.bin", z.memoryBytes);
    Server s;
    QTemporaryDir app(dir + "/app-XXXXXX");
    QByteArray out;
    timeProgram(QCoreApplication::applicationFilePath(),
                {"--memory-child", s.dev.restUrl(), s.token, root, app.path()}, {}, &out);
    const QList<QByteArray> v = out.trimmed().split(' ');
    if (v.size() != 3) die("memory child said: " + QString::fromUtf8(out));
    const double idle = v[0].toLongLong() / 1024.0, idleHwm = v[1].toLongLong() / 1024.0,
                 peak = v[2].toLongLong() / 1024.0;
    line("peak memory pushing %.0f MiB: %.1f MiB above the idle process (idle %.1f MiB, "
         "high-water %.1f MiB before, %.1f MiB after)   goal < 64 MiB",
         z.memoryBytes / 1048576.0, peak - std::max(idle, idleHwm), idle, idleHwm, peak);
    QDir(root).removeRecursively();
}

// A TCP relay on loopback in front of the server that counts the bytes of
// one device's connections: up (to the server) and down.
class CountingRelay : public QObject {
public:
    explicit CountingRelay(quint16 serverPort)
        : _port(serverPort) {
        if (!_listener.listen(QHostAddress::LocalHost)) die("relay: cannot listen");
        connect(&_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = _listener.nextPendingConnection()) {
                auto* out = new QTcpSocket(in);
                out->connectToHost(QHostAddress::LocalHost, _port);
                auto pump = [](QTcpSocket* from, QTcpSocket* to, qint64& count) {
                    const QByteArray bytes = from->readAll();
                    count += bytes.size();
                    to->write(bytes);
                };
                connect(in, &QTcpSocket::readyRead, out, [=, this] {
                    if (out->state() == QAbstractSocket::ConnectedState) pump(in, out, up);
                });
                connect(out, &QTcpSocket::connected, in, [=, this] { pump(in, out, up); });
                connect(out, &QTcpSocket::readyRead, in, [=, this] { pump(out, in, down); });
                connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
                connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
                connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
            }
        });
    }
    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(_listener.serverPort());
    }
    void reset() { up = down = 0; }
    qint64 up = 0;
    qint64 down = 0;

private:
    QTcpServer _listener;
    quint16 _port;
};

// A rename of a big folder and a move of a folder of many files on one
// device, and the other device following: the bytes each device sends and
// receives, with move detection and without it (a deletion and a new upload,
// as before).
void benchMoves(const Sizes& z, const QString& dir) {
    struct Figures {
        qint64 aUp = 0, aDown = 0, bUp = 0, bDown = 0;
    };
    auto run = [&](bool moves, const std::function<void(const QString&)>& make,
                   const std::function<void(const QString&)>& change) {
        Server s;
        const quint16 port = quint16(QUrl(s.dev.restUrl()).port());
        CountingRelay relayA(port), relayB(port);
        QTemporaryDir appA(dir + "/app-XXXXXX"), appB(dir + "/app-XXXXXX");
        const QString rootA = dir + "/moves-a", rootB = dir + "/moves-b";
        QDir(rootA).removeRecursively();
        QDir(rootB).removeRecursively();
        make(rootA);
        QDir().mkpath(rootB);
        StatusClock clockA, clockB;
        auto engineFor = [&](CountingRelay& relay, const QString& root, const QString& app,
                             SyncState* state, const QString& device) {
            auto api = std::make_shared<ApiClient>(relay.url(), s.token);
            auto e =
                SyncEngine::create(api, device, device + "-uuid",
                                   std::make_unique<Manifest>(app + "/manifest.json"), root, state);
            e->setTimings(std::chrono::hours(24), std::chrono::hours(24));
            e->setMoveDetection(moves);
            return e;
        };
        auto a = engineFor(relayA, rootA, appA.path(), &clockA.state, QStringLiteral("a"));
        auto b = engineFor(relayB, rootB, appB.path(), &clockB.state, QStringLiteral("b"));
        startOrDie(a, clockA.state);
        startOrDie(b, clockB.state);
        // The feed's events of the first uploads are read once before the
        // change, so the figures are the change's alone.
        runTask(a->syncNow(), kLong);
        runTask(b->syncNow(), kLong);
        relayA.reset();
        relayB.reset();
        change(rootA);
        runTask(a->syncNow(), kLong);
        runTask(b->syncNow(), kLong);
        if (clockA.state.status() != SyncStatus::synced ||
            clockB.state.status() != SyncStatus::synced)
            die("moves: " + clockA.state.message() + " / " + clockB.state.message());
        const Figures f{relayA.up, relayA.down, relayB.up, relayB.down};
        runTask(a->stop(), kLong);
        runTask(b->stop(), kLong);
        QDir(rootA).removeRecursively();
        QDir(rootB).removeRecursively();
        return f;
    };
    auto kib = [](qint64 b) { return b / 1024.0; };
    auto report = [&](const char* what, const Figures& now, const Figures& before) {
        line("%s (KiB): this device up %.1f down %.1f, the other up %.1f down %.1f   without "
             "move detection: up %.1f / down %.1f, other up %.1f / down %.1f   (goal: < 1024 "
             "each way)",
             what, kib(now.aUp), kib(now.aDown), kib(now.bUp), kib(now.bDown), kib(before.aUp),
             kib(before.aDown), kib(before.bUp), kib(before.bDown));
    };
    const qint64 bigBytes = z.moveBigBytes;
    auto makeBig = [&](const QString& root) {
        const int files = 10;
        for (int i = 0; i < files; ++i)
            writeRandom(root + QStringLiteral("/Grande/parte-%1.bin").arg(i), bigBytes / files);
    };
    auto renameBig = [](const QString& root) {
        if (!QDir().rename(root + "/Grande", root + "/Grande renombrada")) die("rename failed");
    };
    const QByteArray renameWhat =
        QStringLiteral("rename of a %1 MiB folder").arg(bigBytes >> 20).toUtf8();
    report(renameWhat.constData(), run(true, makeBig, renameBig), run(false, makeBig, renameBig));

    auto makeMany = [&](const QString& root) {
        QDir().mkpath(root + "/Destino");
        for (int i = 0; i < z.moveManyFiles; ++i)
            writeRandom(root + QStringLiteral("/Muchos/f%1.txt").arg(i), 4096);
    };
    auto moveMany = [](const QString& root) {
        if (!QDir().rename(root + "/Muchos", root + "/Destino/Muchos")) die("move failed");
    };
    const QByteArray moveWhat =
        QStringLiteral("move of a %1-file folder").arg(z.moveManyFiles).toUtf8();
    report(moveWhat.constData(), run(true, makeMany, moveMany), run(false, makeMany, moveMany));
}

QString usage() {
    return QStringLiteral(
        "usage: sync_bench [--quick | --scale F] [--dir DIR] [--only NAME[,NAME...]]\n"
        "       [--hash-mib N] [--tree-files N] [--tree-mib N] [--small-files N]\n"
        "       [--transfer-mib N] [--memory-mib N] [--limit-mib N]\n"
        "NAME: hash, first-push, no-change, once, small-first-push, transfer, big-sync, memory, "
        "record-memory, tls, moves, speed-limit (default: all; once and record-memory run "
        "velmora-cloudcmd, which needs a keyring: the bench starts a private one when no "
        "session bus is there)\n");
}

bool want_any(const QStringList& only, std::initializer_list<const char*> names) {
    if (only.isEmpty()) return true;
    for (const char* n : names)
        if (only.contains(QLatin1String(n))) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.value(0) == "--memory-child")
        return memoryChild(args.value(1), args.value(2), args.value(3), args.value(4));
    // The workloads alone, for benchmarks that run other programs on them
    // (bench/peers): "tree DIR COUNT MIB" or "small DIR COUNT".
    if (args.value(0) == "--write-tree") {
        const QString kind = args.value(1), root = args.value(2);
        const int count = args.value(3).toInt();
        if (kind == "tree" && count > 0)
            makeTree(root, count, args.value(4).toLongLong() << 20);
        else if (kind == "small" && count > 0)
            writeSmallTree(root, count);
        else
            die("usage: sync_bench --write-tree tree DIR COUNT MIB | small DIR COUNT");
        return 0;
    }

    Sizes z;
    double scale = 1;
    QString dir = qEnvironmentVariable("VELMORA_BENCH_DIR", "/tmp");
    QStringList only;
    auto value = [&](int& i) {
        if (i + 1 >= args.size()) die(usage());
        return args[++i];
    };
    std::optional<qint64> hashMib, treeMib, transferMib, memoryMib, limitMib;
    std::optional<int> treeFiles, smallFiles;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--quick")
            scale = 0.1;
        else if (a == "--scale")
            scale = value(i).toDouble();
        else if (a == "--dir")
            dir = value(i);
        else if (a == "--only")
            only = value(i).split(',');
        else if (a == "--hash-mib")
            hashMib = value(i).toLongLong();
        else if (a == "--tree-files")
            treeFiles = value(i).toInt();
        else if (a == "--tree-mib")
            treeMib = value(i).toLongLong();
        else if (a == "--small-files")
            smallFiles = value(i).toInt();
        else if (a == "--transfer-mib")
            transferMib = value(i).toLongLong();
        else if (a == "--memory-mib")
            memoryMib = value(i).toLongLong();
        else if (a == "--limit-mib")
            limitMib = value(i).toLongLong();
        else {
            std::fputs(qPrintable(usage()), stderr);
            return 2;
        }
    }
    auto scaled = [scale](qint64 v) { return std::max<qint64>(1, qint64(double(v) * scale)); };
    z.hashBytes = hashMib ? *hashMib << 20 : scaled(z.hashBytes);
    z.treeFiles = treeFiles ? *treeFiles : int(scaled(z.treeFiles));
    z.treeBytes = treeMib ? *treeMib << 20 : scaled(z.treeBytes);
    z.smallFiles = smallFiles ? *smallFiles : int(scaled(z.smallFiles));
    z.smallFirstFiles = int(scaled(z.smallFirstFiles));
    z.transferBytes = transferMib ? *transferMib << 20 : scaled(z.transferBytes);
    z.memoryBytes = memoryMib ? *memoryMib << 20 : scaled(z.memoryBytes);
    z.tlsFiles = int(scaled(z.tlsFiles));
    z.tlsBytes = scaled(z.tlsBytes);
    // Enough seconds at the limit for its pace to show, whatever the scale.
    z.limitBytes = limitMib ? *limitMib << 20 : std::max<qint64>(8LL << 20, scaled(z.limitBytes));

    // velmora-cloudcmd keeps its token in the keychain: without a session
    // bus, the bench runs itself again inside a private one with a
    // throw-away keyring (as scripts/test does for the tests).
    const bool needsKeyring = want_any(only, {"once", "record-memory"});
    if (needsKeyring && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        qEnvironmentVariableIsEmpty("VELMORA_BENCH_KEYRING")) {
        static QTemporaryDir keyring;
        QStringList again{QStringLiteral("--"),
                          QStringLiteral("sh"),
                          QStringLiteral("-c"),
                          QStringLiteral("printf k | HOME=\"$0\" gnome-keyring-daemon --unlock "
                                         "--components=secrets >/dev/null; "
                                         "VELMORA_BENCH_KEYRING=1 exec \"$@\""),
                          keyring.path(),
                          QCoreApplication::applicationFilePath()};
        again << app.arguments().mid(1);
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QStringLiteral("dbus-run-session"), again);
        if (!p.waitForStarted(30000)) die("dbus-run-session is missing: run scripts/setup");
        p.waitForFinished(-1);
        return p.exitCode();
    }
    QTemporaryDir work(dir + "/velmora-sync-bench-XXXXXX");
    if (!work.isValid()) die("cannot make a directory under " + dir);
    line("sync benchmarks in %s, %d threads in the pool (figure   baseline   ratio)",
         qPrintable(work.path()), QThreadPool::globalInstance()->maxThreadCount());
    auto want = [&](const char* name) { return only.isEmpty() || only.contains(name); };
    try {
        if (want("hash")) benchHash(z, work.path());
        if (want("first-push")) benchFirstPush(z, work.path());
        if (want("no-change")) benchNoChange(z, work.path());
        if (want("once")) benchOnce(z, work.path());
        if (want("small-first-push")) benchSmallFirstPush(z, work.path());
        if (want("transfer")) benchTransfer(z, work.path());
        if (want("big-sync")) benchBigSync(z, work.path());
        if (want("memory")) benchMemory(z, work.path());
        if (want("record-memory")) benchRecordMemory(z, work.path());
        if (want("tls")) benchTls(z, work.path());
        if (want("moves")) benchMoves(z, work.path());
        if (want("speed-limit")) benchSpeedLimit(z, work.path());
    } catch (const std::exception& e) {
        die(QString::fromUtf8(e.what()));
    }
    return 0;
}
