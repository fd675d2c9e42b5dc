// Two-way sync end to end: two engines in this process, each with its own
// session, sync root and manifest, against a real velmora-devserver; and the
// velmora-cloudcmd program itself. After every scenario both roots and the
// server must hold the same folders and the same files with the same hashes.
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "async_test.h"
#include "common/hashing.h"
#include "common/json.h"
#include "dev_server.h"
#include "http_helper.h"
#include "platform/file_stamp.h"
#include "sync_engine/conflicted_copies.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "temp_world.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::DevServer;
using velmora::test::runTask;

namespace {

const QString kEmail = QStringLiteral("ana@velmora.test");
const QString kPassword = QStringLiteral("contraseña-de-prueba-1");
// The longest wait, in milliseconds, for both roots and the server to agree; waitUntil takes it by
// default.
constexpr int kConvergeMs = 60000;

// Live engines cycle fast; driven ones move only when the test says so.
constexpr std::chrono::milliseconds kLiveDebounce = 100ms;
// Also the unit of the quiet periods in the tests: three periods, 1500 ms, leave room for several
// cycles of each engine.
constexpr std::chrono::milliseconds kLivePeriod = 500ms;
// One hour is far longer than the waits in these tests, so an engine with these timings moves on
// start() and syncNow() and not by its timers.
constexpr std::chrono::milliseconds kNever = 1h;

// Throws because the helpers below run outside the test function, where QFAIL could not end the
// test. RUN_ACTION turns the exception into a failure, and converged and holds turn it into a
// reason.
[[noreturn]] void fail(const QString& why) {
    throw std::runtime_error(why.toStdString());
}

// Creates missing parent folders first, so a test can write a nested path in one call. A short
// write fails like a file that cannot be opened.
void writeFile(const QString& path, const QByteArray& content) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) fail("cannot create the folder of " + path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        fail("cannot write " + path + ": " + f.errorString());
}

// Fills whole 32-bit words in one go and the last 0 to 3 bytes one by one. For size 10, size / 4
// is 2, so fillRange sets 8 bytes and the loop sets bytes 8 and 9.
QByteArray randomBytes(qsizetype size) {
    QByteArray b(size, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(b.data());
    QRandomGenerator::global()->fillRange(words, size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        b[i] = char(QRandomGenerator::global()->generate());
    return b;
}

// The text form has to match that of hashFile and of the server's listing, because trees compare
// hashes as strings.
QString hashOf(const QByteArray& bytes) {
    return Sha256::of(bytes);
}

// What a place holds: relative path -> SHA-256 of a file, or kDir for a folder.
using Tree = QMap<QString, QString>;
// Cannot be mistaken for a SHA-256 digest, so a folder and a file at the same path count as
// different.
const QString kDir = QStringLiteral("<dir>");

// Hidden and system entries are included, so a file an engine left behind shows up as a
// difference. A root that does not exist gives an empty tree, just as an empty root does.
Tree localTree(const QString& root) {
    Tree t;
    if (!QFileInfo(root).isDir()) return t;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        const QString rel = base.relativeFilePath(path);
        // Asked before isDir(), which follows links: a link to a folder would otherwise pass for a
        // real folder.
        if (fi.isSymLink()) {
            t.insert(rel, QStringLiteral("<link>"));
        } else if (fi.isDir()) {
            t.insert(rel, kDir);
        } else {
            // Engines may replace or remove files during the walk. The marker equals no server
            // hash, so the comparison fails and a polling caller looks again.
            try {
                t.insert(rel, hashFile(path).sha256);
            } catch (const std::exception&) {
                t.insert(rel, QStringLiteral("<unreadable>")); // vanished meanwhile
            }
        }
    }
    return t;
}

// The uuid stays with a file through new versions and renames, and the tests use it to see whether
// a file survived. Renaming goes by id, deleting and uploading a version by uuid.
struct ServerFile {
    qint64 id = 0;
    QString uuid;
    QString path;
    QString hash;
};

// A snapshot put together from two listings, the folder tree and then the files. It does not
// follow later changes, so tests take a new one whenever they want the present state.
struct ServerView {
    QMap<QString, qint64> folders; // path -> id
    QList<ServerFile> files;

    // Gives the same shape as localTree, so the two can be compared directly. Should two server
    // files share a path, the last one listed takes the entry.
    Tree tree() const {
        Tree t;
        for (auto it = folders.begin(); it != folders.end(); ++it)
            t.insert(it.key(), kDir);
        for (const ServerFile& f : files)
            t.insert(f.path, f.hash);
        return t;
    }
    // Tells a file that was kept from one that was deleted and uploaded again: the trees would be
    // equal, these sets would not.
    QSet<QString> uuids() const {
        QSet<QString> s;
        for (const ServerFile& f : files)
            s.insert(f.uuid);
        return s;
    }
    // The reference leads into `files` and lasts only as long as this view. With a temporary view,
    // copy the result or use it up within the same expression, as the rows below do.
    const ServerFile& file(const QString& path) const {
        for (const ServerFile& f : files)
            if (f.path == path) return f;
        fail("no server file at " + path);
    }
    // Fails on an unknown path, where QMap::value alone would answer 0 and a request would go out
    // with a false id.
    qint64 folder(const QString& path) const {
        if (!folders.contains(path)) fail("no server folder at " + path);
        return folders.value(path);
    }
};

// The user's whole area as the server lists it, with the paths the folder
// tree gives.
ServerView serverView(const std::shared_ptr<ApiClient>& api) {
    // One unreadable record fails the whole view, because leaving it out would look like a folder
    // missing on the server.
    const Records<RemoteFolder> tree = runTask(api->folderTree());
    if (!tree.unreadable.isEmpty()) fail("unreadable folder in the tree");
    QHash<qint64, std::pair<QString, std::optional<qint64>>> records;
    for (const RemoteFolder& r : tree.items)
        records.insert(r.id, {r.name, r.parentId});
    QHash<qint64, QString> paths;
    // Climbs from a folder to the top and joins the names on the way back, caching each finished
    // path: Sub with parent Viejo, which has none, gives "Viejo/Sub". A parent that is not in the
    // listing ends the climb, so its child counts as a top folder. The depth limit turns a loop of
    // parents into a failure instead of endless recursion.
    std::function<QString(qint64, int)> pathOf = [&](qint64 id, int depth) -> QString {
        if (depth > 64) fail("folder tree with a cycle");
        if (paths.contains(id)) return paths.value(id);
        // value() returns a temporary; binding it to a const reference keeps it alive for the rest
        // of the lambda, so both names stay usable after the recursive call.
        const auto& [name, parent] = records.value(id);
        const QString p =
            parent && records.contains(*parent) ? pathOf(*parent, depth + 1) + u'/' + name : name;
        paths.insert(id, p);
        return p;
    };
    ServerView view;
    for (auto it = records.begin(); it != records.end(); ++it)
        view.folders.insert(pathOf(it.key(), 0), it.key());

    const Records<RemoteFile> files = runTask(api->files(std::nullopt));
    // A full page could hide further files, and those would look deleted. 199 entries pass, 200
    // fail.
    if (files.count() >= 200) fail("more server files than one listing page holds");
    if (!files.unreadable.isEmpty()) fail("unreadable file in the listing");
    for (const RemoteFile& r : files.items) {
        ServerFile f;
        f.id = r.id.value();
        f.uuid = r.uuid;
        f.hash = r.hash.value_or(QString());
        const QString name = r.name.value();
        // A file whose folder is not in the tree gets a path with a leading slash, such as
        // "/x.txt". No local tree holds such a path, so the mismatch shows up as a difference.
        f.path = r.folderId ? pathOf(*r.folderId, 0) + u'/' + name : name;
        view.files.append(f);
    }
    return view;
}

// Goes through the paths of both trees in sorted order and compares the first 10 characters of
// each value; a path missing on one side shows as "-". An empty result means the trees agree, and
// callers use it as the equality test.
QString describeDiff(const QString& what, const Tree& got, const Tree& want) {
    QStringList lines;
    QSet<QString> keys;
    for (auto it = got.begin(); it != got.end(); ++it)
        keys.insert(it.key());
    for (auto it = want.begin(); it != want.end(); ++it)
        keys.insert(it.key());
    QStringList sorted(keys.begin(), keys.end());
    sorted.sort();
    for (const QString& k : sorted) {
        const QString g = got.value(k, QStringLiteral("-")).left(10);
        const QString w = want.value(k, QStringLiteral("-")).left(10);
        if (g != w) lines << QStringLiteral("  %1: %2, server %3").arg(k, g, w);
    }
    return lines.isEmpty() ? QString() : what + QStringLiteral(" differs:\n") + lines.join(u'\n');
}

// The id of the process whose command line holds `argument`, or 0.
qint64 processWithArgument(const QString& argument) {
    // The kernel separates the arguments in cmdline with NUL bytes, so splitting there compares
    // whole arguments and a longer path that merely contains this one does not match.
    const QByteArray wanted = argument.toLocal8Bit();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        // Only the entries of /proc with a numeric name are processes; others, such as sys, are
        // passed over.
        if (!ok) continue;
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (f.open(QIODevice::ReadOnly) && f.readAll().split('\0').contains(wanted)) return pid;
    }
    return 0;
}

// Runs the event loop (the engines keep working) until `done` holds.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = kConvergeMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (done()) return true;
        QTest::qWait(150);
    }
    // Asked once more after the deadline, so a condition that came true during the last 150 ms
    // wait still counts.
    return done();
}

// One client: its own session, sync root, manifest and status.
struct Client {
    explicit Client(QString name)
        : name(std::move(name)) {}
    // Stops the engine while the directory, the session and the SyncState still exist, since
    // members are destroyed only after this body has run.
    ~Client() { shutDown(); }

    QString name;
    // Declared before root and manifestFile, whose initialisers call dir.filePath().
    QTemporaryDir dir;
    QString root = dir.filePath(QStringLiteral("root"));
    // Lies beside the root and not inside it, so it is not synchronised itself, and the root can
    // be renamed or replaced without touching it.
    QString manifestFile = dir.filePath(QStringLiteral("app/manifest.json"));
    // Made once per client, so each engine built later presents itself as the same device.
    QString deviceUuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::shared_ptr<ApiClient> api;
    // Engines get it as a raw pointer and one after another share it, so it has to outlive them
    // all.
    std::unique_ptr<SyncState> state = std::make_unique<SyncState>();
    std::shared_ptr<SyncEngine> engine;

    // A new engine on this client's manifest file (the home page builds one
    // for every root it is given).
    std::shared_ptr<SyncEngine> build(const QString& rootDir, std::chrono::milliseconds debounce,
                                      std::chrono::milliseconds period) {
        // The previous engine has to be gone before another one works on the same manifest file.
        // The member `root` is left as it is: a test that moves the client to rootDir sets it
        // itself, or the comparisons keep looking at the old place.
        shutDown();
        engine = SyncEngine::create(api, QStringLiteral("e2e-") + name, deviceUuid,
                                    std::make_unique<Manifest>(manifestFile), rootDir, state.get());
        engine->setTimings(debounce, period);
        return engine;
    }
    void shutDown() {
        // No engine was built yet, or it is already shut down, so a second call does nothing.
        if (!engine) return;
        // Waits for stop() and then for idle(), so that work under way can end before the pointer
        // is dropped. Exceptions end here because the destructor calls this method, and one that
        // escaped a destructor would end the program.
        try {
            runTask(engine->stop());
            runTask(engine->idle(), 60000);
        } catch (const std::exception&) {
        }
        engine.reset();
    }
    // Needs an engine made by build(). The test goes on only when the cycle is over, which lets
    // the driven tests fix the order in which a and b act.
    void syncNow() { runTask(engine->syncNow(), 60000); }
    QString path(const QString& rel) const { return root + u'/' + rel; }
    void write(const QString& rel, const QByteArray& content) const {
        writeFile(path(rel), content);
    }
    QString status() const {
        return state->statusName() +
               (state->message().isEmpty() ? QString() : QStringLiteral(": ") + state->message());
    }
};

// A server with one user, two clients of that user and a third session that
// stands for changes made on the server (the web, another program).
struct World {
    // Declared first and therefore destroyed last, after both clients have stopped their engines.
    DevServer server;
    std::shared_ptr<ApiClient> web;
    Client a{QStringLiteral("a")};
    Client b{QStringLiteral("b")};
    QString error;

    // Reports failure through `error` and the return value, so that the test can print the reason
    // with QVERIFY2.
    bool up() {
        if (!server.start() || !server.addUser(kEmail, QStringLiteral("Ana"), kPassword)) {
            error = server.errorString();
            return false;
        }
        for (Client* c : {&a, &b}) {
            // Each client logs in on its own and works with its own token, as two separate devices
            // of one user would.
            const QString token = server.login(kEmail, kPassword);
            if (token.isEmpty()) {
                error = QStringLiteral("login failed: ") + server.errorString();
                return false;
            }
            c->api = std::make_shared<ApiClient>(server.restUrl(), token);
        }
        web = std::make_shared<ApiClient>(server.restUrl(), server.login(kEmail, kPassword));
        return true;
    }

    // Both engines built and started on their roots.
    bool startBoth(std::chrono::milliseconds debounce, std::chrono::milliseconds period) {
        // a has finished starting before b begins, so the two first cycles do not mix.
        for (Client* c : {&a, &b}) {
            c->build(c->root, debounce, period);
            try {
                runTask(c->engine->start(), 60000);
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
                return false;
            }
            // start() can finish without the client being in sync, as it does when the root is
            // missing, so the status is checked as well.
            if (c->state->status() != SyncStatus::synced) {
                error = c->name + QStringLiteral(" did not start: ") + c->status();
                return false;
            }
        }
        return true;
    }

    ServerView view() const { return serverView(web); }

    // Both roots hold exactly what the server holds.
    bool converged(QString* why) const {
        // Compares both roots with one server snapshot. `why` may be null; otherwise it also gets
        // the two statuses, even on success, so the last attempt can be printed after a timeout.
        // An exception, for instance from a server that is down, counts as not converged, and a
        // polling caller tries again.
        try {
            const Tree s = view().tree();
            const QString d = describeDiff(QStringLiteral("root of a"), localTree(a.root), s) +
                              describeDiff(QStringLiteral("root of b"), localTree(b.root), s);
            if (why)
                *why =
                    d + QStringLiteral("\nstatus a: %1; status b: %2").arg(a.status(), b.status());
            return d.isEmpty();
        } catch (const std::exception& e) {
            if (why) *why = QString::fromUtf8(e.what());
            return false;
        }
    }

    // Present and absent paths, on the server (and so everywhere once converged).
    bool holds(const QStringList& present, const QStringList& absent, QString* why) const {
        // Takes a server snapshot of its own and checks paths only, folders and files alike, not
        // content. Unlike in converged, `why` must not be null.
        try {
            const Tree s = view().tree();
            for (const QString& p : present)
                if (!s.contains(p)) {
                    *why = QStringLiteral("missing on the server: ") + p;
                    return false;
                }
            for (const QString& p : absent)
                if (s.contains(p)) {
                    *why = QStringLiteral("still on the server: ") + p;
                    return false;
                }
            return true;
        } catch (const std::exception& e) {
            *why = QString::fromUtf8(e.what());
            return false;
        }
    }
};

// What the client's watch saw, carried by its debounced push alone (no tree
// load, no pull before it), as a device in continuous mode does; false when
// no push ran.
bool pushOnly(Client& c) {
    int runs = 0;
    const QMetaObject::Connection counting =
        QObject::connect(c.engine.get(), &SyncEngine::runFinished, [&runs] { ++runs; });
    c.engine->setTimings(200ms, kNever);
    const bool ran = waitUntil([&] { return runs > 0; }, 20000);
    QObject::disconnect(counting);
    c.engine->setTimings(kNever, kNever);
    runTask(c.engine->idle(), 60000);
    return ran;
}

using Action = std::function<void(World&)>;
using Files = QMap<QString, QByteArray>; // relative path -> content

// For the rows of changeReachesEveryone that need no preparation.
void noAction(World&) {}

// Runs an action and turns its failure into a test failure.
#define RUN_ACTION(action, world)                                                                  \
    do {                                                                                           \
        try {                                                                                      \
            action(world);                                                                         \
        } catch (const std::exception& e) {                                                        \
            QFAIL(e.what());                                                                       \
        }                                                                                          \
    } while (false)

// `why_` is overwritten at each attempt, so a timeout prints the last difference. For use directly
// in a test function, because QVERIFY2 leaves the function it stands in.
#define VERIFY_CONVERGED(world)                                                                    \
    do {                                                                                           \
        QString why_;                                                                              \
        QVERIFY2(waitUntil([&] { return (world).converged(&why_); }), qPrintable(why_));           \
    } while (false)

// Runs the real program with HOME set to `home`, while this test's event loop
// keeps serving.
struct ProcessResult {
    // -1 also stands for a program that crashed or was killed at the time limit, so a comparison
    // with 0 or 1 fails in those cases too.
    int code = -1;
    QByteArray out, err;
};
ProcessResult runProgram(const QStringList& args, const QString& home, const QByteArray& input = {},
                         int timeoutMs = 60000) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    // If these stayed set, they would lead the program to directories outside `home`; without them
    // the defaults below HOME apply.
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    p.setProcessEnvironment(env);
    // Whichever comes first, the end of the program or the timer, ends the loop; the state
    // afterwards tells which one it was. finished is connected before start(), so it cannot be
    // missed.
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    p.start(QStringLiteral(VELMORA_CLOUDCMD_PATH), args);
    p.write(input);
    // Gives the program an end of input after the given bytes, so it cannot wait for more.
    p.closeWriteChannel();
    loop.exec();
    // Still running means the timer ended the loop. The output so far is returned along with -1,
    // to help explain the failure.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        return {-1, p.readAllStandardOutput(), p.readAllStandardError()};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// The status lines of `velmora-cloudcmd sync`: one JSON object per line with
// exactly status, label, message and pending, in this order.
QStringList statusesOf(const QByteArray& out, QString* why) {
    QStringList statuses;
    // trimmed() drops the last newline, which would add an empty line. Wholly empty output still
    // gives one empty line, which is no JSON object, so an empty result comes with a reason in
    // `why`.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    for (const QByteArray& line : lines) {
        try {
            const bj::value v = json::parse(line);
            const bj::object& o = v.as_object();
            QStringList keys;
            // Boost.JSON objects keep their members in the order they were read, so comparing the
            // lists checks the order as well as the names.
            for (const auto& kv : o)
                keys << QString::fromUtf8(kv.key().data(), qsizetype(kv.key().size()));
            if (keys != QStringList{"status", "label", "message", "pending"}) {
                *why = QStringLiteral("members %1 in: %2")
                           .arg(keys.join(u','), QString::fromUtf8(line));
                return {};
            }
            statuses << json::toQString(o.at("status").as_string());
        } catch (const std::exception& e) {
            *why = QStringLiteral("not a status line (%1): %2")
                       .arg(QString::fromUtf8(e.what()), QString::fromUtf8(line));
            return {};
        }
    }
    return statuses;
}

} // namespace

// Lets QTest carry Action, a std::function, through the QVariant behind addColumn and QFETCH.
Q_DECLARE_METATYPE(Action)

class TstSyncE2e : public QObject {
    Q_OBJECT
    // The engines of this process delete to the system's trash: a private HOME.
    velmora::test::TempWorld _world;

private slots:
    // Two accounts: Ana shares "Proyectos" with Luis. His sync folder holds it
    // and follows her edits; while he holds it read-only nothing of his goes
    // up and nothing is lost (what he adds stays here with the reason, what he
    // deletes comes back); with write rights his edits reach her; revoked, what
    // he only synchronised goes, and what he changed without it reaching her
    // stays with him and goes up into his own area.
    void sharedFolderBetweenTwoAccounts() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser(kEmail, QStringLiteral("Ana"), kPassword));
        const QString luisEmail = QStringLiteral("luis@velmora.test");
        QVERIFY(server.addUser(luisEmail, QStringLiteral("Luis"), kPassword));
        auto ana = std::make_shared<ApiClient>(server.restUrl(), server.login(kEmail, kPassword));
        Client luis(QStringLiteral("luis"));
        luis.api =
            std::make_shared<ApiClient>(server.restUrl(), server.login(luisEmail, kPassword));
        std::optional<qint64> luisId;
        for (const Person& p : runTask(ana->companyPeople()).users)
            if (p.name == QLatin1String("Luis")) luisId = p.id;
        QVERIFY(luisId);

        const std::optional<qint64> projects =
            runTask(ana->createFolder(QStringLiteral("Proyectos"), std::nullopt));
        QVERIFY(projects);
        const UploadDone plan =
            runTask(ana->uploadWhole(*projects, QStringLiteral("plan.md"), "v1"));
        QVERIFY(plan.uuid);
        auto grant = [&](QStringList codes) {
            runTask(ana->grantAcl(*projects, std::move(codes), *luisId, QStringLiteral("user")));
        };
        auto anasPlan = [&] { return runTask(ana->download(*plan.uuid)); };
        auto local = [&](const QString& rel) {
            QFile f(luis.path(rel));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
        };
        grant({"VIEW", "DOWNLOAD"});
        runTask(luis.api->uploadWhole(std::nullopt, QStringLiteral("mio.txt"), "de Luis"));

        luis.build(luis.root, kNever, kNever);
        runTask(luis.engine->start(), 60000);
        QCOMPARE(luis.state->status(), SyncStatus::synced);
        QCOMPARE(local("Proyectos/plan.md"), QByteArray("v1"));
        QCOMPARE(local("mio.txt"), QByteArray("de Luis"));
        QString why;
        QVERIFY2(
            describeDiff("luis", localTree(luis.root), serverView(luis.api).tree()).isEmpty(),
            qPrintable(describeDiff("luis", localTree(luis.root), serverView(luis.api).tree())));

        // Her edit reaches him.
        runTask(ana->uploadWhole(*projects, QStringLiteral("plan.md"), "v2", plan.uuid));
        luis.syncNow();
        QCOMPARE(local("Proyectos/plan.md"), QByteArray("v2"));

        // Read-only: a file he adds stays here, said why; one he deletes comes back.
        luis.write("Proyectos/nuevo.txt", "mío");
        QVERIFY(QFile::remove(luis.path("Proyectos/plan.md")));
        luis.syncNow();
        luis.syncNow();
        QCOMPARE(local("Proyectos/nuevo.txt"), QByteArray("mío"));
        QCOMPARE(local("Proyectos/plan.md"), QByteArray("v2"));
        QCOMPARE(anasPlan(), QByteArray("v2"));
        QVERIFY2(luis.state->message().contains(QStringLiteral("solo lectura")),
                 qPrintable(luis.status()));
        QVERIFY(!runTask(ana->folders(*projects)).files.isEmpty());
        QCOMPARE(runTask(ana->folders(*projects)).files.size(), 1);

        // With write rights what he holds goes up, and his edits reach her.
        grant({"VIEW", "DOWNLOAD", "UPLOAD", "EDIT"});
        luis.syncNow();
        luis.write("Proyectos/plan.md", "v3 de Luis");
        luis.syncNow();
        QCOMPARE(anasPlan(), QByteArray("v3 de Luis"));
        QCOMPARE(runTask(ana->folders(*projects)).files.size(), 2); // nuevo.txt too
        QVERIFY2(
            describeDiff("luis", localTree(luis.root), serverView(luis.api).tree()).isEmpty(),
            qPrintable(describeDiff("luis", localTree(luis.root), serverView(luis.api).tree())));

        // Read-only again, an edit of his waits here; then the share goes.
        grant({"VIEW", "DOWNLOAD"});
        luis.write("Proyectos/plan.md", "v4 sin subir");
        luis.syncNow();
        QCOMPARE(anasPlan(), QByteArray("v3 de Luis"));
        const QList<Permission> entries = runTask(ana->aclEntries(*projects));
        QCOMPARE(entries.size(), 1);
        runTask(ana->revokeAcl(entries.first().id));
        luis.syncNow();
        luis.syncNow();
        QCOMPARE(local("Proyectos/plan.md"), QByteArray("v4 sin subir"));
        QVERIFY(!QFileInfo::exists(luis.path("Proyectos/nuevo.txt")));
        QCOMPARE(local("mio.txt"), QByteArray("de Luis"));
        // His kept edit is his own now; hers are untouched.
        const ServerView his = serverView(luis.api);
        QCOMPARE(his.file("Proyectos/plan.md").hash, hashOf("v4 sin subir"));
        QVERIFY(his.folder("Proyectos") != *projects);
        QCOMPARE(anasPlan(), QByteArray("v3 de Luis"));
        QCOMPARE(runTask(ana->folders(*projects)).files.size(), 2);
        QVERIFY2(describeDiff("luis", localTree(luis.root), his.tree()).isEmpty(),
                 qPrintable(describeDiff("luis", localTree(luis.root), his.tree())));
    }

    // Ana renames and moves a folder she shares with Bob, in her sync folder:
    // the server keeps the folder and its file (ids, UUID, versions), so
    // Bob's permission and lock hold, the public link answers with the file,
    // and her other device moves its copy instead of downloading it.
    void sharedFolderMovedHereKeepsWhatHangsOnIt() {
        if (!stampsAreReliable()) QSKIP("no file identities on this platform");
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser(kEmail, QStringLiteral("Ana"), kPassword));
        const QString bobEmail = QStringLiteral("bob@velmora.test");
        QVERIFY(server.addUser(bobEmail, QStringLiteral("Bob"), kPassword));
        const QString anaToken = server.login(kEmail, kPassword);
        auto ana = std::make_shared<ApiClient>(server.restUrl(), anaToken);
        auto bob = std::make_shared<ApiClient>(server.restUrl(), server.login(bobEmail, kPassword));
        std::optional<qint64> bobId;
        for (const Person& p : runTask(ana->companyPeople()).users)
            if (p.name == QLatin1String("Bob")) bobId = p.id;
        QVERIFY(bobId);
        const std::optional<qint64> shared =
            runTask(ana->createFolder(QStringLiteral("Shared"), std::nullopt));
        const std::optional<qint64> dest =
            runTask(ana->createFolder(QStringLiteral("Dest"), std::nullopt));
        QVERIFY(shared && dest);
        const UploadDone v1 = runTask(ana->uploadWhole(*shared, QStringLiteral("doc.txt"), "v1"));
        const UploadDone v2 =
            runTask(ana->uploadWhole(*shared, QStringLiteral("doc.txt"), "v2", v1.uuid));
        QVERIFY(v2.id && v2.uuid == v1.uuid);
        runTask(
            ana->grantAcl(*shared, {"VIEW", "DOWNLOAD", "EDIT"}, *bobId, QStringLiteral("user")));
        runTask(bob->acquireLock(*v2.id));
        const ShareLink link = runTask(ana->createShareLink(*v2.id, QStringLiteral("file")));
        velmora::test::Http http(server.restUrl());
        auto versions = [&] {
            return http
                .send("GET", QStringLiteral("/api/v1/files/%1/versions").arg(*v2.id), anaToken)
                .body;
        };
        const QByteArray versionsBefore = versions();

        Client a(QStringLiteral("a")), b(QStringLiteral("b"));
        for (Client* c : {&a, &b}) {
            c->api = std::make_shared<ApiClient>(server.restUrl(), server.login(kEmail, kPassword));
            c->build(c->root, kNever, kNever);
            runTask(c->engine->start(), 60000);
            QCOMPARE(c->state->status(), SyncStatus::synced);
        }
        const auto stampB = fileStamp(b.path("Shared/doc.txt"));
        QVERIFY(stampB);

        // Renamed and moved in one go, here.
        QVERIFY(QDir().rename(a.path("Shared"), a.path("Dest/Compartida")));
        a.syncNow();
        QCOMPARE(a.state->status(), SyncStatus::synced);

        // The same folder and file on the server, at the new place.
        bool found = false;
        for (const RemoteFolder& f : runTask(ana->folderTree()).items)
            if (f.id == *shared) {
                found = true;
                QCOMPARE(f.name, QStringLiteral("Compartida"));
                QCOMPARE(f.parentId, dest);
            }
        QVERIFY(found);
        const FolderListing inIt = runTask(ana->folders(*shared));
        QCOMPARE(inIt.files.size(), 1);
        QCOMPARE(inIt.files.first().id, v2.id);
        QCOMPARE(inIt.files.first().uuid, *v1.uuid);
        QCOMPARE(versions(), versionsBefore);
        // Bob still sees it, with his rights and his lock.
        QCOMPARE(runTask(bob->folders(*shared)).files.size(), 1);
        QCOMPARE(runTask(ana->aclEntries(*shared)).size(), 1);
        const LockStatus lock = runTask(bob->lockStatus(*v2.id));
        QVERIFY(lock.locked && lock.ownedByMe);
        // The public link answers with the file.
        const velmora::test::HttpReply viaLink =
            http.send("GET", QStringLiteral("/s/") + link.token);
        QCOMPARE(viaLink.status, 200);
        QCOMPARE(viaLink.body, QByteArray("v2"));

        // Her other device moves its copy: the same file on disk, not a download.
        b.syncNow();
        QVERIFY(!QFileInfo::exists(b.path("Shared")));
        const auto moved = fileStamp(b.path("Dest/Compartida/doc.txt"));
        QVERIFY(moved);
        QCOMPARE(moved->inode, stampB->inode);
        QCOMPARE(b.state->status(), SyncStatus::synced);
    }

    // A change on one side reaches the other client and the server through
    // the engines' own triggers (watch and debounce, periodic cycle).
    void changeReachesEveryone_data() {
        // `prepare` has to converge before `change` runs; present and absent describe the server
        // after the change. The last column is false for the rows that delete files, since there a
        // uuid is meant to disappear.
        QTest::addColumn<Action>("prepare");
        QTest::addColumn<Action>("change");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<bool>("serverKeepsEveryFile");

        QTest::newRow("new file at the root")
            << Action(noAction) << Action([](World& w) { w.a.write("nota.txt", "hola\n"); })
            << QStringList{"nota.txt"} << QStringList{} << true;
        // The empty folder has no file to bring it along, so the engines must carry folders in
        // their own right.
        QTest::newRow("new file in nested new folders, and an empty folder")
            << Action(noAction) << Action([](World& w) {
                   w.a.write("Proyectos/2024/Q1/plan.md", "# Plan\n");
                   QDir().mkpath(w.a.path("Proyectos/Vacía/Sub"));
               })
            << QStringList{"Proyectos", "Proyectos/2024/Q1/plan.md", "Proyectos/Vacía/Sub"}
            << QStringList{} << true;
        QTest::newRow("edit") << Action([](World& w) {
            w.a.write("informe.txt", "v1");
        }) << Action([](World& w) { w.a.write("informe.txt", "versión 2, más larga"); })
                              << QStringList{"informe.txt"} << QStringList{} << true;
        // Old and new content are 4 bytes each, so an engine that looked at sizes alone would miss
        // the edit. The edit also starts on b, in a file b received from a.
        QTest::newRow("edit on the other client, same size")
            << Action([](World& w) { w.a.write("Notas/lista.txt", "aaaa"); })
            << Action([](World& w) { w.b.write("Notas/lista.txt", "bbbb"); })
            << QStringList{"Notas/lista.txt"} << QStringList{} << true;
        // queda.txt shows that only the deleted file disappears and not its neighbour.
        QTest::newRow("file deleted") << Action([](World& w) {
            w.a.write("borrar.txt", "x");
            w.a.write("queda.txt", "y");
        }) << Action([](World& w) {
            if (!QFile::remove(w.a.path("borrar.txt"))) fail("cannot delete");
        }) << QStringList{"queda.txt"} << QStringList{"borrar.txt"}
                                      << false;
        QTest::newRow("folder with files deleted")
            << Action([](World& w) {
                   w.a.write("Viejo/a.txt", "a");
                   w.a.write("Viejo/Sub/b.txt", "b");
                   w.a.write("Nuevo/c.txt", "c");
               })
            << Action([](World& w) {
                   if (!QDir(w.a.path("Viejo")).removeRecursively()) fail("cannot delete");
               })
            << QStringList{"Nuevo/c.txt"}
            << QStringList{"Viejo", "Viejo/a.txt", "Viejo/Sub", "Viejo/Sub/b.txt"} << false;
        // 25 << 20 is 26,214,400 bytes. Random content makes a piece that is lost, repeated or out
        // of place change the hash.
        QTest::newRow("25 MiB file")
            << Action(noAction)
            << Action([](World& w) { w.a.write("Media/video.bin", randomBytes(25 << 20)); })
            << QStringList{"Media/video.bin"} << QStringList{} << true;
        QTest::newRow("server: new file in a new folder")
            << Action(noAction) << Action([](World& w) {
                   const auto folder = runTask(w.web->createFolder("Compartido", std::nullopt));
                   runTask(
                       uploadBytes(w.web, folder, "desde la web.txt", "subido desde el navegador"));
               })
            << QStringList{"Compartido", "Compartido/desde la web.txt"} << QStringList{} << true;
        // Base is made through client a first, so the server already has the parent folder when
        // the web session creates Hijo in it.
        QTest::newRow("server: new empty folder")
            << Action([](World& w) { w.a.write("Base/x.txt", "x"); }) << Action([](World& w) {
                   runTask(w.web->createFolder("Hijo", w.view().folder("Base")));
               })
            << QStringList{"Base/Hijo", "Base/x.txt"} << QStringList{} << true;
        QTest::newRow("server: new version") << Action([](World& w) {
            w.a.write("plan.txt", "uno");
        }) << Action([](World& w) {
            const ServerFile f = w.view().file("plan.txt");
            // Passing the uuid uploads a new version of the existing file, not a second file of
            // the same name, which is why this row expects the uuid to remain.
            runTask(uploadBytes(w.web, std::nullopt, "plan.txt", "dos, desde la web", f.uuid));
        }) << QStringList{"plan.txt"} << QStringList{}
                                             << true;
        // Both files hold the same bytes, so the deletion must be matched by file and not by
        // content. Dentro has to stay, although it is now empty.
        QTest::newRow("server: file deleted") << Action([](World& w) {
            w.a.write("adiós.txt", "chao");
            w.a.write("Dentro/adiós.txt", "chao");
        }) << Action([](World& w) {
            runTask(w.web->deleteFile(w.view().file("Dentro/adiós.txt").uuid));
        }) << QStringList{"adiós.txt", "Dentro"}
                                              << QStringList{"Dentro/adiós.txt"} << false;
        QTest::newRow("server: folder with files deleted")
            << Action([](World& w) {
                   w.a.write("Archivo/2019/a.txt", "a");
                   w.a.write("Archivo/b.txt", "b");
                   w.a.write("c.txt", "c");
               })
            << Action([](World& w) { runTask(w.web->deleteFolder(w.view().folder("Archivo"))); })
            << QStringList{"c.txt"}
            << QStringList{"Archivo", "Archivo/2019", "Archivo/2019/a.txt", "Archivo/b.txt"}
            << false;
        // The uuid must survive: an engine that answered the rename by deleting the file and
        // uploading it again would give the right tree but fail the last column.
        QTest::newRow("server: file renamed")
            << Action([](World& w) { w.a.write("Docs/viejo nombre.txt", "contenido"); })
            << Action([](World& w) {
                   runTask(w.web->renameFile(w.view().file("Docs/viejo nombre.txt").id,
                                             "nombre nuevo.txt"));
               })
            << QStringList{"Docs/nombre nuevo.txt"} << QStringList{"Docs/viejo nombre.txt"} << true;
        // The renamed folder holds a subfolder with a file, a file of its own and an empty folder,
        // and each of them has to move along.
        QTest::newRow("server: folder renamed")
            << Action([](World& w) {
                   w.a.write("Clientes/Acme/contrato.pdf", "pdf");
                   w.a.write("Clientes/lista.txt", "lista");
                   QDir().mkpath(w.a.path("Clientes/Vacía"));
               })
            << Action([](World& w) {
                   runTask(w.web->renameFolder(w.view().folder("Clientes"), "Socios"));
               })
            << QStringList{"Socios/Acme/contrato.pdf", "Socios/lista.txt", "Socios/Vacía"}
            << QStringList{"Clientes", "Clientes/Acme/contrato.pdf", "Clientes/lista.txt"} << true;
        QTest::newRow("server: nested folder and a file in it renamed")
            << Action([](World& w) {
                   w.a.write("A/B/c.txt", "c");
                   w.a.write("A/B/D/e.txt", "e");
               })
            << Action([](World& w) {
                   // Both ids come from a view taken before the first rename, and an id does not
                   // change with the path. The absent list names A/B2/D/e.txt too, the path that
                   // would exist if only the folder's rename had arrived.
                   const ServerView v = w.view();
                   runTask(w.web->renameFolder(v.folder("A/B"), "B2"));
                   runTask(w.web->renameFile(v.file("A/B/D/e.txt").id, "e2.txt"));
               })
            << QStringList{"A/B2/c.txt", "A/B2/D/e2.txt"}
            << QStringList{"A/B", "A/B/c.txt", "A/B2/D/e.txt"} << true;
    }
    void changeReachesEveryone() {
        QFETCH(Action, prepare);
        QFETCH(Action, change);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        QFETCH(bool, serverKeepsEveryFile);

        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kLiveDebounce, kLivePeriod), qPrintable(w.error));
        RUN_ACTION(prepare, w);
        // The prepared files must be everywhere first; otherwise the change could act on something
        // that the server or the other client does not have yet.
        VERIFY_CONVERGED(w);
        const QSet<QString> before = w.view().uuids();

        RUN_ACTION(change, w);
        QString why;
        // Convergence alone is not enough: if the engines brought a deleted file back, all three
        // places would agree again, and only the absent list would show it.
        QVERIFY2(waitUntil([&] { return w.converged(&why) && w.holds(present, absent, &why); }),
                 qPrintable(why));
        // And it stays so: the next cycles of both engines change nothing.
        QTest::qWait(3 * int(kLivePeriod.count()));
        QVERIFY2(w.converged(&why) && w.holds(present, absent, &why), qPrintable(why));
        if (serverKeepsEveryFile) {
            // A test for a subset: the server may have gained uuids, but each one from before the
            // change must still be there.
            const QSet<QString> after = w.view().uuids();
            QVERIFY2(after.contains(before), "a server file was deleted");
        }
        for (const Client* c : {&w.a, &w.b})
            QVERIFY2(c->state->status() != SyncStatus::error, qPrintable(c->status()));
    }

    // A file changed on both sides before either side saw the other's change:
    // the server keeps the first version pushed at the original name, the
    // other side's content survives as the conflicted copy, everywhere.
    void bothSidesChangedLeaveAConflictedCopy_data() {
        // The first column decides whether both sides share a base version; the second, whether
        // b's debounced push or an explicit syncNow comes upon the conflict.
        QTest::addColumn<bool>("synchronisedBefore");
        QTest::addColumn<bool>("foundByDebouncedPush");
        QTest::newRow("edited on both, found by the pull") << true << false;
        QTest::newRow("edited on both, found by the push") << true << true;
        QTest::newRow("created on both with the same name") << false << false;
    }
    void bothSidesChangedLeaveAConflictedCopy() {
        QFETCH(bool, synchronisedBefore);
        QFETCH(bool, foundByDebouncedPush);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        // With these timings nothing moves by itself, so the test alone decides which side pushes
        // first.
        QVERIFY2(w.startBoth(kNever, kNever), qPrintable(w.error));
        if (foundByDebouncedPush) {
            // b runs nothing but its debounced push.
            w.b.engine->setTimings(200ms, kNever);
        }
        const QString rel = QStringLiteral("Ventas/Informe.docx");
        const QString copy = QStringLiteral("Ventas/Informe (conflicted copy).docx");
        QDir().mkpath(w.a.path("Ventas"));
        if (synchronisedBefore) {
            w.a.write(rel, "base");
            w.a.syncNow();
            w.b.syncNow();
            // Makes sure that b really holds the base version, so its later edit is a change to a
            // known file and not a new file.
            QCOMPARE(localTree(w.b.root).value(rel), hashOf("base"));
        } else {
            w.a.syncNow(); // the folder only
            w.b.syncNow();
        }

        const QByteArray fromA = "cambios de a";
        const QByteArray fromB = "cambios de b, otro tamaño";
        w.a.write(rel, fromA);
        // a pushes before b writes, so a's content takes the original name and b edits without
        // having seen it.
        w.a.syncNow();
        w.b.write(rel, fromB);
        if (foundByDebouncedPush) {
            // Waits for the copy before any explicit syncNow, so that the debounced push alone has
            // to find the conflict. A full cycle could otherwise find it first and the row would
            // test nothing new.
            QVERIFY2(waitUntil([&] { return QFileInfo::exists(w.b.path(copy)); }, 20000),
                     qPrintable(w.b.status()));
        }
        // b goes first, so its conflicted copy reaches the server before a fetches; the second
        // round passes on whatever the first left over.
        for (int i = 0; i < 2; ++i) {
            w.b.syncNow();
            w.a.syncNow();
        }

        QString why;
        QVERIFY2(w.converged(&why), qPrintable(why));
        // The result is spelled out, because dropping b's content everywhere would also count as
        // converged.
        Tree want;
        want.insert(QStringLiteral("Ventas"), kDir);
        want.insert(rel, hashOf(fromA));
        want.insert(copy, hashOf(fromB));
        const QString d = describeDiff(QStringLiteral("server"), w.view().tree(), want);
        QVERIFY2(d.isEmpty(), qPrintable(d));
    }

    // A folder renamed and another deleted on a, carried by a's next push (no
    // pull between), while b and the web had added files to both: the files
    // a never saw stay on the server in the old folders, which keep nothing
    // else, and reach both devices; what a had recorded goes as a wanted it.
    // Sent as a move, the rename takes the others' files along on the
    // server (as a rename there would), and they come down into P2 here.
    // Sent as a deletion and a new folder (a server without moves), P stays
    // on the server for what this device never saw. Either way nothing of
    // theirs goes to the trash.
    void folderRenamedOrDeletedWhileOthersAddToIt_data() {
        QTest::addColumn<bool>("asMove");
        QTest::newRow("the rename sent as a move") << true;
        QTest::newRow("the rename sent as a deletion and a new folder") << false;
    }
    void folderRenamedOrDeletedWhileOthersAddToIt() {
        QFETCH(bool, asMove);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kNever, kNever), qPrintable(w.error));
        w.a.engine->setMoveDetection(asMove);
        w.a.write("P/a.txt", "de a");
        w.a.write("P/Sub/s.txt", "de a, más abajo");
        w.a.write("Old/o.txt", "viejo");
        w.a.syncNow();
        w.b.syncNow();
        VERIFY_CONVERGED(w);

        w.b.write("P/new-d2.txt", "de b");
        w.b.write("Old/new-old.txt", "de b, en Old");
        w.b.syncNow();
        runTask(uploadBytes(w.web, w.view().folder("P"), "from-bob.txt", "de Bob"));

        QVERIFY(QDir().rename(w.a.path("P"), w.a.path("P2")));
        QVERIFY(QDir(w.a.path("Old")).removeRecursively());
        QVERIFY2(pushOnly(w.a), qPrintable(w.a.status()));
        for (int i = 0; i < 2; ++i) {
            w.b.syncNow();
            w.a.syncNow();
        }

        QString why;
        QVERIFY2(w.converged(&why), qPrintable(why));
        const QString others = asMove ? QStringLiteral("P2") : QStringLiteral("P");
        Tree want{{others + "/new-d2.txt", hashOf("de b")},
                  {others + "/from-bob.txt", hashOf("de Bob")},
                  {"P2", kDir},
                  {"P2/a.txt", hashOf("de a")},
                  {"P2/Sub", kDir},
                  {"P2/Sub/s.txt", hashOf("de a, más abajo")},
                  {"Old", kDir},
                  {"Old/new-old.txt", hashOf("de b, en Old")}};
        if (!asMove) want.insert("P", kDir);
        const QString d = describeDiff(QStringLiteral("server"), w.view().tree(), want);
        QVERIFY2(d.isEmpty(), qPrintable(d));
        for (const Client* c : {&w.a, &w.b})
            QVERIFY2(c->state->status() == SyncStatus::synced, qPrintable(c->status()));
    }

    // A file that became a folder, or a folder that became a file, on a
    // (carried by a's next push, no pull between), while b held the old
    // kind: b unchanged, b with an edit it has not sent, or b with an edit
    // sent before a's push. Everything converges and nothing of anyone's is
    // lost: what could not keep its place is a conflicted copy.
    void typeChangesConverge_data() {
        QTest::addColumn<bool>("fileBecomesFolder");
        QTest::addColumn<int>("otherSide"); // 0 nothing, 1 an edit held, 2 an edit sent first
        QTest::addColumn<Files>("want");    // the whole server afterwards (a folder: empty content)
        const QByteArray mine = "de a";
        const QByteArray theirs = "de b, sin subir";
        QTest::newRow("file to folder here") << true << 0 << Files{{"X", {}}, {"X/in.txt", mine}};
        QTest::newRow("file to folder here, the other device edited it, not sent")
            << true << 1 << Files{{"X", {}}, {"X/in.txt", mine}, {"X (conflicted copy)", theirs}};
        QTest::newRow("file to folder here, the other device edited it and sent it first")
            << true << 2 << Files{{"X", {}}, {"X/in.txt", mine}, {"X (conflicted copy)", theirs}};
        QTest::newRow("folder to file here") << false << 0 << Files{{"X", mine}};
        QTest::newRow("folder to file here, the other device added to it, not sent")
            << false << 1
            << Files{
                   {"X", mine}, {"X (conflicted copy)", {}}, {"X (conflicted copy)/b.txt", theirs}};
        QTest::newRow("folder to file here, the other device added to it and sent it first")
            << false << 2 << Files{{"X", {}}, {"X/b.txt", theirs}, {"X (conflicted copy)", mine}};
    }
    void typeChangesConverge() {
        QFETCH(bool, fileBecomesFolder);
        QFETCH(int, otherSide);
        QFETCH(Files, want);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kNever, kNever), qPrintable(w.error));
        if (fileBecomesFolder)
            w.a.write("X", "el archivo de antes");
        else
            w.a.write("X/old.txt", "dentro de la carpeta de antes");
        w.a.syncNow();
        w.b.syncNow();
        VERIFY_CONVERGED(w);

        if (otherSide > 0) {
            w.b.write(fileBecomesFolder ? "X" : "X/b.txt", "de b, sin subir");
            if (otherSide == 2) w.b.syncNow();
        }
        if (fileBecomesFolder) {
            QVERIFY(QFile::remove(w.a.path("X")));
            w.a.write("X/in.txt", "de a");
        } else {
            QVERIFY(QDir(w.a.path("X")).removeRecursively());
            w.a.write("X", "de a");
        }
        QVERIFY2(pushOnly(w.a), qPrintable(w.a.status()));
        for (int i = 0; i < 3; ++i) {
            w.b.syncNow();
            w.a.syncNow();
        }

        QString why;
        QVERIFY2(w.converged(&why), qPrintable(why));
        Tree wanted;
        for (auto it = want.begin(); it != want.end(); ++it)
            wanted.insert(it.key(), it.value().isNull() ? kDir : hashOf(it.value()));
        const QString d = describeDiff(QStringLiteral("server"), w.view().tree(), wanted);
        QVERIFY2(d.isEmpty(), qPrintable(d));
        for (const Client* c : {&w.a, &w.b})
            QVERIFY2(c->state->status() == SyncStatus::synced, qPrintable(c->status()));
    }

    // The user's word on a conflicted copy, end to end: keeping their own
    // version makes the copy's content the server's version of the file;
    // keeping the server's leaves it as it is. Either way the copy is gone
    // on both sides and nothing else changes.
    void conflictChoiceReachesTheServer_data() {
        QTest::addColumn<bool>("keepMine");
        QTest::addColumn<bool>("originalGone");
        QTest::newRow("keep my version") << true << false;
        QTest::newRow("keep my version, the original deleted since") << true << true;
        QTest::newRow("keep the server's version") << false << false;
    }
    void conflictChoiceReachesTheServer() {
        QFETCH(bool, keepMine);
        QFETCH(bool, originalGone);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kNever, kNever), qPrintable(w.error));
        const QString rel = QStringLiteral("Ventas/Informe.docx");
        const QString copy = QStringLiteral("Ventas/Informe (conflicted copy).docx");
        w.a.write(rel, "base");
        w.a.syncNow();
        w.b.syncNow();
        const QByteArray fromA = "cambios de a";
        const QByteArray fromB = "cambios de b, otro tamaño";
        w.a.write(rel, fromA);
        w.a.syncNow();
        w.b.write(rel, fromB);
        w.b.syncNow();
        w.a.syncNow();
        QCOMPARE(localTree(w.b.root).value(copy), hashOf(fromB));
        QCOMPARE(w.view().tree().value(copy), hashOf(fromB));

        ConflictedCopies found(w.b.root);
        found.noteRecord(w.b.engine->manifest().files);
        QCOMPARE(found.copies(), (QList<ConflictedCopy>{{rel, copy}}));

        if (originalGone) {
            QVERIFY(QFile::remove(w.b.path(rel)));
            w.b.syncNow();
            w.a.syncNow();
            QVERIFY(!w.view().tree().contains(rel));
        }
        if (keepMine)
            runTask(keepLocalVersion(w.b.engine, copy), 60000);
        else
            runTask(keepServerVersion(w.b.engine, copy), 60000);
        w.b.syncNow();
        w.a.syncNow();

        Tree want;
        want.insert(QStringLiteral("Ventas"), kDir);
        if (keepMine)
            want.insert(rel, hashOf(fromB));
        else if (!originalGone)
            want.insert(rel, hashOf(fromA));
        QString why;
        QVERIFY2(w.converged(&why), qPrintable(why));
        const QString d = describeDiff(QStringLiteral("server"), w.view().tree(), want);
        QVERIFY2(d.isEmpty(), qPrintable(d));
        QVERIFY(found.recheck());
        QVERIFY(found.copies().isEmpty());
        QCOMPARE(w.b.state->status(), SyncStatus::synced);
    }

    // A choice that cannot be carried out loses nothing: the copy stays and
    // the user is told why.
    void conflictChoiceThatFailsKeepsTheCopy() {
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kNever, kNever), qPrintable(w.error));
        const QString copy = QStringLiteral("Informe (conflicted copy).docx");
        w.b.write(copy, "mío");
        // The original's place holds a folder now.
        w.b.write(QStringLiteral("Informe.docx/dentro.txt"), "x");
        try {
            runTask(keepLocalVersion(w.b.engine, copy), 60000);
            QFAIL("a folder was replaced by the copy");
        } catch (const Error& e) {
            QVERIFY2(e.text().contains(QStringLiteral("Informe.docx")), qPrintable(e.text()));
        }
        QCOMPARE(localTree(w.b.root).value(copy), hashOf("mío"));
        QCOMPARE(localTree(w.b.root).value(QStringLiteral("Informe.docx/dentro.txt")), hashOf("x"));
    }

    // Two files whose names differ only in case, made on a POSIX device, are
    // one place on a device under Windows' name rules: it takes the one the
    // server made first and passes the other over, saying so; its edit goes
    // to the file it took; nothing is overwritten or deleted anywhere.
    void windowsNamesDeviceLosesNothingOfACaseCollision() {
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        w.a.build(w.a.root, kNever, kNever);
        w.b.build(w.b.root, kNever, kNever);
        w.b.engine->setNameRule(NameRule::Windows);
        for (Client* c : {&w.a, &w.b}) {
            runTask(c->engine->start(), 60000);
            QCOMPARE(c->state->status(), SyncStatus::synced);
        }
        const Files made{{"Ventas/Informe.docx", "de a, con mayúscula"},
                         {"Ventas/informe.docx", "de a, en minúsculas y más largo"}};
        for (auto it = made.begin(); it != made.end(); ++it)
            w.a.write(it.key(), it.value());
        w.a.syncNow();
        const ServerView before = w.view();
        const ServerFile upper = before.file("Ventas/Informe.docx");
        const ServerFile lower = before.file("Ventas/informe.docx");
        const ServerFile& kept = upper.id < lower.id ? upper : lower;
        const ServerFile& other = upper.id < lower.id ? lower : upper;

        w.b.syncNow();
        Tree wantB{{"Ventas", kDir}, {kept.path, hashOf(made.value(kept.path))}};
        QString d = describeDiff(QStringLiteral("root of b"), localTree(w.b.root), wantB);
        QVERIFY2(d.isEmpty(), qPrintable(d));
        QVERIFY2(w.b.state->message().contains(QStringLiteral("«%1»").arg(other.path)) &&
                     w.b.state->message().contains(QStringLiteral("«%1»").arg(kept.path)),
                 qPrintable(w.b.status()));

        const QByteArray edit = "editado en b, el que se quedó";
        w.b.write(kept.path, edit);
        w.b.syncNow();
        w.a.syncNow();
        w.b.syncNow();

        // The edit went to the file b took, as a new version of it; the other
        // is as a made it; a has both.
        const ServerView after = w.view();
        QCOMPARE(after.uuids(), before.uuids());
        QCOMPARE(after.file(kept.path).uuid, kept.uuid);
        QCOMPARE(after.file(kept.path).hash, hashOf(edit));
        QCOMPARE(after.file(other.path).hash, hashOf(made.value(other.path)));
        const Tree wantA{{"Ventas", kDir},
                         {kept.path, hashOf(edit)},
                         {other.path, hashOf(made.value(other.path))}};
        d = describeDiff(QStringLiteral("root of a"), localTree(w.a.root), wantA);
        QVERIFY2(d.isEmpty(), qPrintable(d));
        wantB[kept.path] = hashOf(edit);
        d = describeDiff(QStringLiteral("root of b"), localTree(w.b.root), wantB);
        QVERIFY2(d.isEmpty(), qPrintable(d));
        for (const Client* c : {&w.a, &w.b})
            QVERIFY2(c->state->status() == SyncStatus::synced, qPrintable(c->status()));
    }

    // Another root for the same manifest file: the new root receives the
    // server's files, what it already held is kept, and nothing is deleted on
    // the server — neither when moving to it nor when coming back.
    void anotherRootDeletesNothing_data() {
        // inNewRoot lists what the new root holds before the engine sees it, and `expected` what
        // the server must hold afterwards, in the new root and again after the return.
        QTest::addColumn<Files>("inNewRoot");
        QTest::addColumn<bool>("newRootExists");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty folder") << Files{} << true << QStringList{"uno.txt", "Dir/dos.txt"};
        QTest::newRow("folder not there yet")
            << Files{} << false << QStringList{"uno.txt", "Dir/dos.txt"};
        QTest::newRow("folder holding other files")
            << Files{{"propio.txt", "mío"}, {"Dir/tres.txt", "3"}} << true
            << QStringList{"uno.txt", "Dir/dos.txt", "propio.txt", "Dir/tres.txt"};
        // The server's "1" has to keep the name uno.txt, while "otro contenido" lives on as the
        // conflicted copy.
        QTest::newRow("folder holding a different file of the same name")
            << Files{{"uno.txt", "otro contenido"}} << true
            << QStringList{"uno.txt", "uno (conflicted copy).txt", "Dir/dos.txt"};
    }
    void anotherRootDeletesNothing() {
        QFETCH(Files, inNewRoot);
        QFETCH(bool, newRootExists);
        QFETCH(QStringList, expected);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kNever, kNever), qPrintable(w.error));
        w.a.write("uno.txt", "1");
        w.a.write("Dir/dos.txt", "2");
        w.a.syncNow();
        w.b.syncNow();
        // Kept for its uuids: the checks below compare with this state after each move.
        const ServerView before = w.view();
        QCOMPARE(before.files.size(), 2);

        const QString firstRoot = w.a.root;
        const QString newRoot = w.a.dir.filePath("otra carpeta");
        if (newRootExists) QVERIFY(QDir().mkpath(newRoot));
        for (auto it = inNewRoot.begin(); it != inNewRoot.end(); ++it)
            writeFile(newRoot + u'/' + it.key(), it.value());

        // The manifest still records uno.txt and Dir/dos.txt, which the new root may lack. Taking
        // their absence for deletions would remove them from the server.
        w.a.build(newRoot, kNever, kNever);
        AWAIT_DONE(w.a.engine->start());
        QCOMPARE(w.a.state->status(), SyncStatus::synced);
        // build() does not change this member; without the assignment, converged would go on
        // comparing the old root.
        w.a.root = newRoot;
        w.a.syncNow();
        w.b.syncNow();
        QVERIFY2(w.view().uuids().contains(before.uuids()), "a server file was deleted");
        QString why;
        QVERIFY2(w.converged(&why), qPrintable(why));
        QVERIFY2(w.holds(expected, {}, &why), qPrintable(why));
        // Holds also for the row whose root came with its own uno.txt: the server's content takes
        // the name there.
        QCOMPARE(localTree(newRoot).value("uno.txt"), hashOf("1"));

        // Back to the first root, which still holds what it held.
        w.a.build(firstRoot, kNever, kNever);
        AWAIT_DONE(w.a.engine->start());
        QCOMPARE(w.a.state->status(), SyncStatus::synced);
        // The first root lacks what was added meanwhile, such as propio.txt. That has to arrive as
        // a download and must not be taken for a deletion.
        w.a.root = firstRoot;
        w.a.syncNow();
        w.b.syncNow();
        QVERIFY2(w.view().uuids().contains(before.uuids()), "a server file was deleted");
        QVERIFY2(w.converged(&why), qPrintable(why));
        QVERIFY2(w.holds(expected, {}, &why), qPrintable(why));
    }

    // A root that is gone (an unplugged drive) while the manifest records
    // files is no "delete everything": the server keeps every file, the root
    // is not recreated, the status says error; once it is back, all is well.
    void unpluggedRootDeletesNothing_data() {
        QTest::addColumn<bool>("whileRunning");
        QTest::newRow("gone while the engine runs") << true;
        QTest::newRow("gone before the engine starts") << false;
    }
    void unpluggedRootDeletesNothing() {
        QFETCH(bool, whileRunning);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kLiveDebounce, kLivePeriod), qPrintable(w.error));
        w.a.write("a.txt", "a");
        w.a.write("Dir/b.txt", "b");
        VERIFY_CONVERGED(w);
        const ServerView before = w.view();
        QCOMPARE(before.files.size(), 2);

        // Within the same temporary directory, so the rename moves the whole root in one step and
        // a does not see its files go one by one.
        const QString away = w.a.dir.filePath("desenchufada");
        // The engine stops first, so in this case it does not witness the root disappearing and
        // can only find it missing at its next start.
        if (!whileRunning) w.a.shutDown();
        QVERIFY(QDir().rename(w.a.root, away));
        if (whileRunning) {
            QVERIFY2(waitUntil([&] { return w.a.state->status() == SyncStatus::error; }, 20000),
                     qPrintable(w.a.status()));
            QTest::qWait(4 * int(kLivePeriod.count())); // several cycles with the root gone
        } else {
            // A missing root is treated differently here than in anotherRootDeletesNothing, where
            // the folder is created: the manifest already holds files for this root, so its
            // absence must be an error. start() still has to finish, with the failure shown in the
            // status.
            w.a.build(w.a.root, kLiveDebounce, kLivePeriod);
            AWAIT_DONE(w.a.engine->start());
            QTest::qWait(2 * int(kLivePeriod.count()));
        }
        QCOMPARE(w.a.state->statusName(), QStringLiteral("error"));
        QVERIFY(!w.a.state->message().isEmpty());
        QVERIFY2(!QFileInfo::exists(w.a.root), "the missing root was recreated");
        // Neither the server nor b may have lost anything; a deletion pushed by a would show in
        // the first comparison, and in the second once b had followed it.
        QCOMPARE(w.view().tree(), before.tree());
        QCOMPARE(localTree(w.b.root), before.tree());

        // Plugged in again.
        QVERIFY(QDir().rename(away, w.a.root));
        // An engine that was running has to recover unaided; in the other case a fresh one is
        // built, as a restart of the application would do.
        if (!whileRunning) {
            w.a.build(w.a.root, kLiveDebounce, kLivePeriod);
            AWAIT_DONE(w.a.engine->start());
        }
        // The old files alone could match without a doing anything. A new file proves that a
        // pushes again.
        w.a.write("después.txt", "de vuelta");
        QString why;
        QVERIFY2(waitUntil([&] {
                     return w.converged(&why) &&
                            w.holds({"después.txt", "a.txt", "Dir/b.txt"}, {}, &why);
                 }),
                 qPrintable(why));
        QVERIFY2(w.view().uuids().contains(before.uuids()), "a server file was deleted");
        QVERIFY2(w.a.state->status() != SyncStatus::error, qPrintable(w.a.status()));
    }

    // A server that cannot be reached is no sync under way: once a request
    // has failed (at once for a stopped server, after the request time-out
    // for one that accepts connections and never answers) the status is
    // "Error" with why, and stays so while the engine keeps asking with
    // growing waits; once the server is back the engine goes on by itself,
    // and the change made meanwhile reaches the server.
    void unreachableServerIsAnErrorUntilItIsBack_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("server stopped") << "stop";
        QTest::newRow("server frozen (connections never answered)") << "freeze";
        QTest::newRow("server down when the engine starts") << "down at start";
    }
    void unreachableServerIsAnErrorUntilItIsBack() {
        QFETCH(QString, how);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        Client& c = w.a;
        c.api->setTimeout(1500ms);
        const auto cut = [&] {
            if (how == QLatin1String("freeze")) return w.server.freeze();
            w.server.stop();
            return true;
        };
        const auto bringBack = [&] {
            return how == QLatin1String("freeze") ? w.server.thaw() : w.server.restart();
        };
        c.build(c.root, kLiveDebounce, kLivePeriod);
        c.engine->setRetryDelays(200ms, 1000ms);
        if (how == QLatin1String("down at start")) {
            QVERIFY(cut());
            QDir().mkpath(c.root);
            c.write("nota.txt", "escrita sin servidor");
            runTask(c.engine->start(), 60000);
        } else {
            runTask(c.engine->start(), 60000);
            QCOMPARE(c.state->status(), SyncStatus::synced);
            QVERIFY(cut());
            c.write("nota.txt", "escrita sin servidor");
        }
        const auto unreachable = [&] {
            return c.state->status() == SyncStatus::error &&
                   c.state->message().startsWith(
                       QStringLiteral("No se puede conectar con el servidor: ")) &&
                   c.state->message().endsWith(
                       QStringLiteral(" Se volverá a intentar automáticamente."));
        };
        QVERIFY2(waitUntil(unreachable, 20000), qPrintable(c.status()));

        // Several attempts go by (the periodic cycle every half second, the
        // debounced push of the change): none says "Sincronizando…".
        QStringList seen;
        const QMetaObject::Connection watching =
            QObject::connect(c.state.get(), &SyncState::changed, [&] { seen << c.status(); });
        QTest::qWait(4000);
        QObject::disconnect(watching);
        QVERIFY2(unreachable(), qPrintable(c.status()));
        for (const QString& status : seen)
            QVERIFY2(status.startsWith(QLatin1String("error: No se puede conectar")),
                     qPrintable(seen.join(u'\n')));

        QVERIFY2(bringBack(), qPrintable(w.server.errorString()));
        // Watching again too: a start that had found no server went through.
        QVERIFY2(
            waitUntil(
                [&] { return c.state->status() == SyncStatus::synced && c.engine->isWatching(); },
                30000),
            qPrintable(c.status()));
        QVERIFY(!c.engine->serverUnreachable());
        QString why;
        QVERIFY2(waitUntil([&] { return w.holds({QStringLiteral("nota.txt")}, {}, &why); }),
                 qPrintable(why));
    }

    // The server goes away in the middle of a download: the file is either
    // the old content or absent, never cut short, and no partial file stays
    // behind; once the server is back, the clients catch up.
    void interruptedDownloadLeavesNoTruncatedFile_data() {
        QTest::addColumn<bool>("hadOldVersion");
        QTest::newRow("new file") << false;
        QTest::newRow("new version of a file the client holds") << true;
    }
    void interruptedDownloadLeavesNoTruncatedFile() {
        QFETCH(bool, hadOldVersion);
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QVERIFY2(w.startBoth(kNever, kNever), qPrintable(w.error));
        const QString rel = QStringLiteral("Grande/datos.bin");
        const QByteArray old = "versión anterior";
        // Synchronised beforehand, so the folder is already there on b and the watcher knows where
        // to look for the download.
        QDir().mkpath(w.a.path("Grande"));
        if (hadOldVersion) w.a.write(rel, old);
        w.a.syncNow();
        w.b.syncNow();

        // 160 << 20 is 167,772,160 bytes, which gives a watcher that looks about every 200
        // microseconds time to catch the download under way.
        w.a.write(rel, randomBytes(160 << 20));
        w.a.syncNow();

        // Kill the server as soon as b has received part of the content. A
        // thread of its own watches, because the event loop is kept busy by
        // the download itself.
        const qint64 pid = processWithArgument(w.server.dataDir());
        // Besides showing that the server was found, this keeps 0 away from kill(), where it would
        // signal this test's own process group.
        QVERIFY(pid > 0);
        // Shared between two threads, hence atomic: `stop` tells the watcher to end, and `cut`
        // tells the test that the kill took place.
        std::atomic<bool> cut = false, stop = false;
        // The download may go to an unnamed file (O_TMPFILE): it is found
        // among this process's open files.
        std::thread watcher([&, dir = w.b.path("Grande").toStdString() + '/'] {
            namespace fs = std::filesystem;
            while (!stop) {
                std::error_code ec;
                for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
                    const std::string target = fs::read_symlink(fd.path(), ec).string();
                    // Passes over links that cannot be read, files outside b's folder and
                    // datos.bin itself, the version b may already hold. What remains is the file
                    // being downloaded; even without a name, its link target begins with the
                    // folder's path.
                    if (ec || target.rfind(dir, 0) != 0 || target == dir + "datos.bin") continue;
                    // The size is read through the descriptor's link, which works for a file
                    // without a name. Above 0 means that content has begun to arrive, so the kill
                    // falls inside the download.
                    if (fs::file_size(fd.path(), ec) > 0 && !ec) {
                        ::kill(pid_t(pid), SIGKILL);
                        cut = true;
                        return;
                    }
                }
                std::this_thread::sleep_for(200us);
            }
        });
        // The server dies during this cycle, so its outcome is left open and only its end is
        // checked below.
        auto failed = velmora::test::settle(w.b.engine->syncNow(), 60000);
        // The watcher is stopped and joined before the first check. A failing QVERIFY returns from
        // the function, and destroying a thread that is still joinable would end the whole
        // program.
        stop = true;
        watcher.join();
        QVERIFY(failed->done);
        // Had the download finished before the watcher saw it, the checks below would pass without
        // proving anything.
        QVERIFY2(cut, "the download was not caught under way");

        Tree b = localTree(w.b.root);
        if (hadOldVersion)
            QCOMPARE(b.value(rel), hashOf(old));
        else
            QVERIFY2(!b.contains(rel), "a truncated file was left");
        // Hidden and system entries are listed too, so a partial file shows up under whatever name
        // it was left.
        QCOMPARE(QDir(w.b.path("Grande")).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 hadOldVersion ? QStringList{"datos.bin"} : QStringList{});

        QVERIFY2(w.server.restart(), qPrintable(w.server.errorString()));
        // b goes first, since it is the one with a download to make up for.
        for (int i = 0; i < 2; ++i) {
            w.b.syncNow();
            w.a.syncNow();
        }
        QString why;
        QVERIFY2(w.converged(&why), qPrintable(why));
        QCOMPARE(w.view().tree().value(rel), localTree(w.a.root).value(rel));
    }

    // The program itself: `sync DIR --once` prints its status changes as JSON
    // lines and exits 0 after one complete cycle; a second sync on the same
    // settings is refused while one runs.
    void cloudcmdSyncOnce() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session with a Secret Service");
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QTemporaryDir home;
        const QString dir = home.filePath("Velmora");
        writeFile(dir + "/Local/desde el programa.txt", "hola");
        runTask(uploadBytes(w.web, std::nullopt, "desde la web.txt", "web"));

        const auto login = runProgram({"--server", w.server.restUrl(), "login", kEmail},
                                      home.path(), kPassword.toUtf8() + '\n');
        QVERIFY2(login.code == 0, login.err.constData());

        const auto once = runProgram({"sync", dir, "--once"}, home.path());
        QVERIFY2(once.code == 0, once.err.constData());
        QString why;
        const QStringList statuses = statusesOf(once.out, &why);
        QVERIFY2(!statuses.isEmpty(), qPrintable(why));
        QCOMPARE(statuses.first(), QStringLiteral("connecting"));
        QVERIFY2(statuses.contains("syncing") && statuses.contains("synced"),
                 qPrintable(statuses.join(u',')));
        QVERIFY2(!statuses.contains("error"), once.out.constData());
        QCOMPARE(statuses.last(), QStringLiteral("disconnected"));
        Tree want = w.view().tree();
        QCOMPARE(localTree(dir), want);
        QVERIFY(want.contains("Local/desde el programa.txt"));
        QVERIFY(want.contains("desde la web.txt"));

        // A continuous sync holds the settings; a second one is refused.
        QProcess running;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.remove("XDG_CONFIG_HOME");
        env.remove("XDG_DATA_HOME");
        running.setProcessEnvironment(env);
        running.start(QStringLiteral(VELMORA_CLOUDCMD_PATH), {"sync", dir});
        QByteArray runningOut;
        QVERIFY2(waitUntil(
                     [&] {
                         runningOut += running.readAllStandardOutput();
                         return runningOut.contains("\"status\":\"synced\"") ||
                                running.state() == QProcess::NotRunning;
                     },
                     30000),
                 runningOut.constData());
        QCOMPARE(running.state(), QProcess::Running);
        const auto second = runProgram({"sync", dir, "--once"}, home.path());
        QCOMPARE(second.code, 1);
        QVERIFY2(!second.err.trimmed().isEmpty(), second.out.constData());
        QVERIFY2(!second.out.contains("\"connecting\""), second.out.constData());

        running.terminate();
        QVERIFY(running.waitForFinished(30000));
        QCOMPARE(running.exitStatus(), QProcess::NormalExit);
        QCOMPARE(running.exitCode(), 0);
        runningOut += running.readAllStandardOutput();
        const QStringList runningStatuses = statusesOf(runningOut, &why);
        QVERIFY2(!runningStatuses.isEmpty(), qPrintable(why));
        QCOMPARE(runningStatuses.last(), QStringLiteral("disconnected"));

        // Released at the end: the next one runs.
        QCOMPARE(runProgram({"sync", dir, "--once"}, home.path()).code, 0);

        // A root that cannot be made is refused before the sync starts:
        // exit 1 with the message, and the sync folder stays the one it was.
        writeFile(home.filePath("un archivo"), "x");
        const auto bad = runProgram({"sync", home.filePath("un archivo/sub"), "--once", "--create"},
                                    home.path());
        QCOMPARE(bad.code, 1);
        QVERIFY2(bad.out.isEmpty(), bad.out.constData());
        QVERIFY(!bad.err.trimmed().isEmpty());
        QCOMPARE(w.view().tree(), want);
        QCOMPARE(runProgram({"sync", dir, "--once"}, home.path()).code, 0);
        QCOMPARE(localTree(dir), want);
    }

    // A server that went back — its data restored from an older copy, or a new
    // empty one with the same user, or restored and then written to by another
    // device so that its new events pass this device's cursor under ids it
    // already read — stops `sync --once` with exit 1 before anything is
    // deleted anywhere; `--accept-server-state` then joins the folder with it:
    // everything here stays and what the server lacks goes up.
    void cloudcmdStopsAtAServerThatWentBack_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("restored from an older copy") << "restored";
        QTest::newRow("replaced by an empty one") << "replaced";
        QTest::newRow("restored, then written to by another device") << "written";
    }
    void cloudcmdStopsAtAServerThatWentBack() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session with a Secret Service");
        QFETCH(QString, how);
        const bool replaced = how == "replaced";
        const bool written = how == "written";
        namespace fs = std::filesystem;
        World w;
        QVERIFY2(w.up(), qPrintable(w.error));
        QTemporaryDir home;
        const QString dir = home.filePath("Velmora");
        for (int i = 0; i < 5; ++i)
            writeFile(dir + QStringLiteral("/antes/%1.txt").arg(i), QByteArray::number(i));
        const auto login = runProgram({"--server", w.server.restUrl(), "login", kEmail},
                                      home.path(), kPassword.toUtf8() + '\n');
        QVERIFY2(login.code == 0, login.err.constData());
        QCOMPARE(runProgram({"sync", dir, "--once"}, home.path()).code, 0);
        // Its cursor past its own uploads: the copy holds the event at it.
        if (written) QCOMPARE(runProgram({"sync", dir, "--once"}, home.path()).code, 0);

        // The copy the server goes back to.
        w.server.stop();
        const fs::path data = w.server.dataDir().toStdString();
        const fs::path copy = home.filePath("copia").toStdString();
        fs::copy(data, copy, fs::copy_options::recursive);
        QVERIFY(w.server.restart());
        // Only a few files after the copy: too few for the listing to tell.
        const int after = written ? 4 : 20;
        for (int i = 0; i < after; ++i)
            writeFile(dir + QStringLiteral("/después/%1.txt").arg(i), QByteArray::number(i));
        QCOMPARE(runProgram({"sync", dir, "--once"}, home.path()).code, 0);
        if (written) QCOMPARE(runProgram({"sync", dir, "--once"}, home.path()).code, 0);
        QCOMPARE(w.view().files.size(), 5 + after);
        const Tree here = localTree(dir);

        w.server.stop();
        fs::remove_all(data);
        if (!replaced) fs::copy(copy, data, fs::copy_options::recursive);
        QVERIFY(w.server.restart());
        if (replaced) {
            QVERIFY(w.server.addUser(kEmail, QStringLiteral("Ana"), kPassword));
            QCOMPARE(runProgram({"--server", w.server.restUrl(), "login", kEmail}, home.path(),
                                kPassword.toUtf8() + '\n')
                         .code,
                     0);
        }
        w.web = std::make_shared<ApiClient>(w.server.restUrl(), w.server.login(kEmail, kPassword));
        int onServer = replaced ? 0 : 5;
        if (written) {
            // Another device of the user writes after the restore: new events
            // under the ids this device already read.
            QTemporaryDir other;
            const QString otherDir = other.filePath("Velmora");
            QCOMPARE(runProgram({"--server", w.server.restUrl(), "login", kEmail}, other.path(),
                                kPassword.toUtf8() + '\n')
                         .code,
                     0);
            QCOMPARE(runProgram({"sync", otherDir, "--once", "--create"}, other.path()).code, 0);
            for (int i = 0; i < 8; ++i)
                writeFile(otherDir + QStringLiteral("/otro/%1.txt").arg(i), "otro");
            QCOMPARE(runProgram({"sync", otherDir, "--once"}, other.path()).code, 0);
            onServer += 8;
        }
        QCOMPARE(w.view().files.size(), onServer);

        const auto stopped = runProgram({"sync", dir, "--once"}, home.path());
        QCOMPARE(stopped.code, 1);
        QVERIFY2(stopped.err.contains("El servidor tiene menos de lo que este equipo ya "
                                      "sincronizó") &&
                     stopped.err.contains("--accept-server-state"),
                 stopped.err.constData());
        QCOMPARE(localTree(dir), here);
        QCOMPARE(w.view().files.size(), onServer);

        const auto joined =
            runProgram({"sync", dir, "--once", "--accept-server-state"}, home.path());
        QVERIFY2(joined.code == 0, joined.err.constData());
        const Tree now = localTree(dir);
        for (auto it = here.cbegin(); it != here.cend(); ++it)
            QCOMPARE(now.value(it.key()), it.value());
        QCOMPARE(now.size(), here.size() + (written ? 9 : 0)); // the other's folder and files
        QCOMPARE(w.view().tree(), now);
        // And the next sync needs no flag.
        QCOMPARE(runProgram({"sync", dir, "--once"}, home.path()).code, 0);
    }
};

// Runs the tests with a QCoreApplication, which is enough for the event loop the engines need and
// requires no display.
QTEST_GUILESS_MAIN(TstSyncE2e)
#include "tst_sync_e2e.moc"
