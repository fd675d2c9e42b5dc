// Randomised, seeded runs of two devices and the server's own user against a
// real velmora-devserver that injects faults: local changes (renames and
// moves of files and folders, a file replaced by a folder and the reverse, a
// folder of hundreds of files in one go), server changes, syncs (some killed
// half-way), devices syncing continuously while the rest goes on, server
// restarts, the server down or stopped under a sync, the server put back
// from an older copy of its data, another account of the company signing in
// on a device, a device's user leaving server folders out of its sync (and
// taking them back) and adding and dropping ignore patterns; then a quiet
// phase without faults until the devices settle (where a device asks before
// many deletions, its user says "delete them"), and the checks of checker.h.
//
//   sync_fuzz [--seeds N | --seed S] [--first-seed S] [--steps N] [--rate R]
//             [--weight MOVE=W]... [--bulk-files N] [--keep] [--verbose]
//
// Each move has a weight (0 leaves it out); --help lists them with their
// defaults.
//
// A failing seed prints its steps (enough to replay it: the same seed makes
// the same choices) and the violations; the last line is "N passed, N failed".
#include "app/instance_lock.h"
#include "checker.h"
#include "common/hashing.h"
#include "dev_server.h"
#include "history.h"
#include "replicas.h"
#include "selections.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <climits>
#include <cstdio>
#include <functional>
#include <random>

using namespace velmora;
using namespace velmora::fuzz;

namespace {

const QString kEmail = QStringLiteral("ana@fuzz.test");
const QString kPassword = QStringLiteral("fuzz-password-1");
// Another user of the same company, who signs in on the devices now and then.
const QString kOtherEmail = QStringLiteral("luis@fuzz.test");
const QString kOtherPassword = QStringLiteral("fuzz-password-2");

// The moves and their default weights: the steps, then the kinds of change an
// actor (a device's user or the server's) makes.
const QList<QPair<QString, int>> kDefaultWeights = {
    {"local", 40},      // a change in a device's folder
    {"server", 18},     // a change on the server (the web, another program)
    {"sync", 27},       // a device's `sync --once`, or a pause while it syncs continuously
    {"kill", 10},       // a `sync --once` killed half-way
    {"restart", 5},     // the server restarted
    {"bulk", 2},        // a folder of --bulk-files tiny files made at once on a device
    {"watch", 6},       // a device starts or stops syncing continuously
    {"outage", 3},      // the server down while devices sync
    {"server-dies", 3}, // the server stopped under a `sync --once`
    {"snapshot", 3},    // a copy of the server's data taken
    {"restore", 2},     // the server put back from such a copy
    {"visit", 3},       // another account signs in on a device and syncs there
    {"select", 4},      // a device leaves a server folder out of its sync, or takes one back
    {"ignore", 3},      // a device adds an ignore pattern, or drops one
    {"new-file", 27},   // the changes
    {"edit", 25},          {"delete-file", 10}, {"new-folder", 10}, {"delete-folder", 7},
    {"rename-folder", 7},  {"move-folder", 6},  {"move-file", 8}, // renamed in place or moved
    {"file-to-folder", 3}, // a file replaced by a folder of its name
    {"folder-to-file", 3}, // and the reverse
};

struct Options {
    quint64 firstSeed = 1;
    int seeds = 1;
    int steps = 40;
    double rate = 0.08;
    int stallMs = 2500;
    int requestTimeoutMs = 1500;
    int bulkFiles = 230; // past the 200 of one page of the server's file list
    QHash<QString, int> weights;
    bool keep = false;
    bool verbose = false;

    int w(const char* move) const { return weights.value(QLatin1String(move)); }
};

void print(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    // Flushing per line shows progress at once even when the output goes to a pipe, and keeps the
    // lines already printed if the process is killed.
    std::fflush(stdout);
}

// The seeded choices of one run.
class Dice {
public:
    explicit Dice(quint64 seed)
        : _rng(seed) {}
    int below(int n) { return n <= 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(_rng); }
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(_rng) < p; }
    template <class C> auto pick(const C& items) { return items[below(int(items.size()))]; }
    // An index drawn by weight (the last one when all weigh nothing).
    int weighted(const QList<int>& weights) {
        int total = 0;
        for (int w : weights)
            total += w;
        int x = below(total), i = 0;
        for (int w : weights) {
            if (x < w && w > 0) return i;
            x -= w;
            ++i;
        }
        return i - 1;
    }
    quint64 next() { return _rng(); }

private:
    // Every choice advances this one generator, so adding, dropping or reordering a single draw
    // changes all later choices of a seed. The standard does not fix how the distributions use the
    // generator, so another standard library may also choose differently.
    std::mt19937_64 _rng;
};

// A top-level path gives an empty string, which stands for the root in join() and when folder ids
// are looked up.
QString parentOf(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(u'/');
    return slash < 0 ? QString() : rel.left(slash);
}
QString nameOf(const QString& rel) {
    // Without a slash lastIndexOf gives -1, so the name starts at 0 and the whole path is
    // returned.
    return rel.mid(rel.lastIndexOf(u'/') + 1);
}
QString join(const QString& dir, const QString& name) {
    // The root must not add a slash, or "/name" would not match the relative paths in the
    // snapshots.
    return dir.isEmpty() ? name : dir + u'/' + name;
}

// One seed: the world, the random steps, the quiet phase and the checks.
class SeedRun {
public:
    SeedRun(quint64 seed, const Options& o)
        : _seed(seed)
        , _o(o)
        , _dice(seed) {}

    bool run() {
        QElapsedTimer clock;
        clock.start();
        if (!_setUp()) return false;
        // A fault of the suite itself fails this seed, not the whole run.
        int n = 1;
        try {
            for (; n <= _o.steps; ++n)
                _randomStep(n);
            if (_quietPhase()) _check();
        } catch (const std::exception& e) {
            _violations << QStringLiteral("the suite failed at step %1: %2")
                               .arg(std::min(n, _o.steps))
                               .arg(QString::fromUtf8(e.what()));
        }
        _log(QStringLiteral("seed %1 took %2 s")
                 .arg(_seed)
                 .arg(clock.elapsed() / 1000.0, 0, 'f', 1));
        if (_o.keep) {
            _dir.setAutoRemove(false);
            _server.keepData();
            _log(QStringLiteral("kept: %1 (server data: %2)").arg(_dir.path(), _server.dataDir()));
        }
        return _violations.isEmpty();
    }

    const QStringList& log() const { return _steps; }
    const QStringList& violations() const { return _violations; }

private:
    // ---- set-up -------------------------------------------------------------------

    QStringList _faultArgs() const {
        // Each start its own fault sequence, all derived from the seed.
        return {QStringLiteral("--faults"),
                QStringLiteral("%1:%2").arg(_seed * 1000 + quint64(_restarts)).arg(_o.rate),
                QStringLiteral("--fault-stall-ms"), QString::number(_o.stallMs)};
    }

    bool _setUp() {
        _server.setExtraArgs(_faultArgs());
        if (!_server.start() || !_server.addUser(kEmail, QStringLiteral("Ana"), kPassword) ||
            !_server.addUser(kOtherEmail, QStringLiteral("Luis"), kOtherPassword)) {
            _violations << QStringLiteral("set-up: %1").arg(_server.errorString());
            return false;
        }
        // The sessions of the web and of the other account are made before
        // any copy of the server's data, so every copy knows them.
        const QString token = _server.login(kEmail, kPassword);
        _web = std::make_unique<ServerActor>(_server.restUrl(), token, _o.requestTimeoutMs);
        _otherWeb = std::make_unique<ServerActor>(
            _server.restUrl(), _server.login(kOtherEmail, kOtherPassword), _o.requestTimeoutMs);
        if (!_otherFiles()) return false;
        _a = std::make_unique<Device>(QStringLiteral("A"), _dir.path(), _server.restUrl(),
                                      _o.requestTimeoutMs);
        _b = std::make_unique<Device>(QStringLiteral("B"), _dir.path(), _server.restUrl(),
                                      _o.requestTimeoutMs);
        for (Device* d : {_a.get(), _b.get()}) {
            const auto r = d->login(kEmail, kPassword);
            if (r.code != 0) {
                _violations << QStringLiteral("set-up: %1 could not sign in: %2")
                                   .arg(d->name(), QString::fromUtf8(r.err.trimmed()));
                return false;
            }
        }
        _log(
            QStringLiteral("seed %1: server %2, fault rate %3, stalls %4 ms, client time-out %5 ms")
                .arg(_seed)
                .arg(_server.restUrl())
                .arg(_o.rate)
                .arg(_o.stallMs)
                .arg(_o.requestTimeoutMs));
        return true;
    }

    // The other account's own files, made through its own session (the
    // faults may refuse a request: tried again).
    bool _otherFiles() {
        QString why;
        qint64 folder = 0;
        bool made = false;
        // A request the faults answered after doing its work, or an earlier
        // visit, may have made them already: what is there is not made again.
        const auto there = _otherWeb->state(&why);
        if (there && there->folderIds.contains(QStringLiteral("carpeta de luis"))) {
            folder = there->folderIds.value(QStringLiteral("carpeta de luis"));
            made = true;
        }
        for (int i = 0; i < 12 && !made; ++i) {
            made = _otherWeb->createFolder(QStringLiteral("carpeta de luis"), std::nullopt, &why,
                                           &folder);
            if (made) break;
            const auto now = _otherWeb->state(&why);
            if (now && now->folderIds.contains(QStringLiteral("carpeta de luis"))) {
                folder = now->folderIds.value(QStringLiteral("carpeta de luis"));
                made = true;
            }
        }
        const QList<QPair<QString, std::optional<qint64>>> files = {
            {QStringLiteral("Informe de luis.txt"), std::nullopt},
            {QStringLiteral("notas 1-1.md"), std::nullopt}, // a name like the devices' own
            {QStringLiteral("plan de luis.md"), folder}};
        for (const auto& [name, where] : files) {
            const QByteArray bytes = QStringLiteral("velmora-fuzz seed=%1 account=luis file=%2\n")
                                         .arg(_seed)
                                         .arg(name)
                                         .toUtf8();
            const QString path = where ? QStringLiteral("carpeta de luis/") + name : name;
            bool sent = there && there->snapshot.files.value(path) == Sha256::of(bytes);
            for (int i = 0; i < 12 && made && !sent; ++i)
                sent = _otherWeb->upload(where, name, bytes, std::nullopt, &why);
            if (!sent) {
                _violations << QStringLiteral("set-up: luis's files: %1").arg(why);
                return false;
            }
            _otherOwn.insert(where ? QStringLiteral("carpeta de luis/") + name : name,
                             Sha256::of(bytes));
        }
        return true;
    }

    // ---- the random phase ---------------------------------------------------------

    void _randomStep(int n) {
        Device& d = _dice.chance(0.5) ? *_a : *_b;
        static const char* const moves[] = {
            "local",  "server",      "sync",     "kill",    "restart", "bulk",   "watch",
            "outage", "server-dies", "snapshot", "restore", "visit",   "select", "ignore"};
        QList<int> weights;
        for (const char* m : moves)
            weights << _o.w(m);
        switch (_dice.weighted(weights)) {
        case 0:
            _localChange(d, n);
            break;
        case 1:
            _serverChange(n);
            break;
        case 2:
            _sync(d, n, std::nullopt);
            break;
        case 3:
            // A cycle takes from a few tens of milliseconds to a second or
            // two with megabytes to move: most kills land inside one.
            _sync(d, n, _dice.between(10, 400));
            break;
        case 4:
            _restart(n);
            break;
        case 5:
            _bulk(d, n);
            break;
        case 6:
            _toggleWatch(d, n);
            break;
        case 7:
            _outage(n);
            break;
        case 8:
            _serverDies(n);
            break;
        case 9:
            _copyServer(n);
            break;
        case 10:
            _restoreServer(n);
            break;
        case 11:
            _visit(d, n);
            break;
        case 12:
            _select(d, n);
            break;
        default:
            _ignore(d, n);
            break;
        }
        // A device syncing continuously may have changed its folder at any
        // moment of the step.
        for (Device* x : {_a.get(), _b.get()})
            if (x->watching()) _history.observe(n, x->name(), x->snapshot());
        _faultLog();
    }

    // Unique, self-describing content: who wrote it where and when, then
    // filler of a random length (sometimes megabytes, so that a kill or a cut
    // can land inside a transfer).
    QByteArray _content(int n, const QString& actor, const QString& path, bool tiny = false) {
        const qint64 size = tiny                ? _dice.between(0, 40)
                            : _dice.chance(0.1) ? _dice.between(1 << 20, 12 << 20)
                                                : _dice.between(0, 20000);
        QByteArray bytes = QStringLiteral("velmora-fuzz seed=%1 step=%2 actor=%3 path=%4 n=%5\n")
                               .arg(_seed)
                               .arg(n)
                               .arg(actor, path)
                               .arg(++_contents)
                               .toUtf8();
        std::mt19937_64 filler(_dice.next());
        const qsizetype head = bytes.size();
        bytes.resize(head + size);
        for (qsizetype i = head; i < bytes.size(); ++i)
            bytes[i] = char('a' + filler() % 26);
        return bytes;
    }

    // The counter makes each name new within the run: the fifth name, made at step 12, may be
    // "Informe 12-5.md". The stems bring spaces and non-ASCII letters into the paths, so encoding
    // is exercised on disk, in requests and in comparisons.
    QString _newName(int n, bool file) {
        static const QStringList stems = {"f", "Informe", "notas", "ñandú", "café con leche"};
        static const QStringList exts = {".txt", ".md", ".dat", ".csv"};
        const QString stem = file ? _dice.pick(stems) : QStringLiteral("carpeta");
        return QStringLiteral("%1 %2-%3%4")
            .arg(stem)
            .arg(n)
            .arg(++_names)
            .arg(file ? _dice.pick(exts) : QString());
    }

    // A folder of the view, or the root (empty).
    QString _anyFolder(const Snapshot& view, double rootShare = 0.35) {
        // A share of 0 means that a folder is returned whenever the view has one, as chance(0) is
        // never true. Deletes, renames and folder moves use that, because the root itself cannot
        // be their subject.
        if (view.folders.isEmpty() || _dice.chance(rootShare)) return {};
        QStringList folders = view.folders.values();
        // The order of a QSet can differ from one process to the next, so without sorting the same
        // seed could pick another folder on replay.
        folders.sort();
        return _dice.pick(folders);
    }
    // Half the time one of the first few files: the devices and the server
    // then often change the same file between two syncs (conflicts).
    QString _anyFile(const Snapshot& view) {
        // The view must hold at least one file; _chooseChange() turns file operations into NewFile
        // when it has none.
        QStringList files = view.files.keys(); // sorted
        if (files.size() > 3 && _dice.chance(0.5)) files = files.mid(0, 3);
        return _dice.pick(files);
    }

    // ---- changes, chosen alike for a device and for the server ------------------

    struct Change {
        enum Op {
            NewFile,
            Edit,
            DeleteFile,
            NewFolder,
            DeleteFolder,
            RenameFolder,
            MoveFolder,
            MoveFile,
            FileToFolder, // `to` is the new file in the new folder
            FolderToFile
        };
        Op op = NewFile;
        QString path;
        QString to;       // renames and moves
        QByteArray bytes; // new files and edits

        QString describe(const Snapshot& view) const {
            switch (op) {
            case NewFile:
                return QStringLiteral("create file %1 (%2 bytes)").arg(path).arg(bytes.size());
            case Edit:
                return QStringLiteral("edit file %1 (%2 bytes)").arg(path).arg(bytes.size());
            case DeleteFile:
                return QStringLiteral("delete file %1").arg(path);
            case NewFolder:
                return QStringLiteral("create folder %1").arg(path);
            case DeleteFolder:
                return QStringLiteral("delete folder %1 (%2 files in it)")
                    .arg(path)
                    .arg(view.filesUnder(path).size());
            case RenameFolder:
                return QStringLiteral("rename folder %1 to %2").arg(path, to);
            case MoveFolder:
                return QStringLiteral("move folder %1 to %2").arg(path, to);
            case MoveFile:
                return QStringLiteral("move file %1 to %2").arg(path, to);
            case FileToFolder:
                return QStringLiteral("replace file %1 by a folder, with %2 (%3 bytes)")
                    .arg(path, to)
                    .arg(bytes.size());
            case FolderToFile:
                return QStringLiteral("replace folder %1 (%2 files in it) by a file (%3 bytes)")
                    .arg(path)
                    .arg(view.filesUnder(path).size())
                    .arg(bytes.size());
            }
            return {};
        }
    };

    // A free place for `name` in `dir`, or one under a new name.
    QString _freePath(const Snapshot& view, const QString& dir, const QString& name, int n,
                      bool file, const QString& avoid) {
        const QString p = join(dir, name);
        // Only the given view is consulted, so another replica may already use the path, and that
        // clash is left for the sync to resolve. A fresh name needs no such test because of its
        // counter.
        if (p != avoid && !view.files.contains(p) && !view.folders.contains(p)) return p;
        return join(dir, _newName(n, file));
    }

    Change _chooseChange(const Snapshot& view, int n, const QString& actor) {
        Change c;
        static const char* const changes[] = {
            "new-file",      "edit",        "delete-file", "new-folder",     "delete-folder",
            "rename-folder", "move-folder", "move-file",   "file-to-folder", "folder-to-file"};
        QList<int> weights;
        for (const char* m : changes)
            weights << _o.w(m);
        c.op = Change::Op(_dice.weighted(weights));
        const bool needsFile = c.op == Change::Edit || c.op == Change::DeleteFile ||
                               c.op == Change::MoveFile || c.op == Change::FileToFolder;
        const bool needsFolder = c.op == Change::DeleteFolder || c.op == Change::RenameFolder ||
                                 c.op == Change::MoveFolder || c.op == Change::FolderToFile;
        if (needsFile && view.files.isEmpty()) c.op = Change::NewFile;
        if (needsFolder && view.folders.isEmpty()) c.op = Change::NewFolder;
        switch (c.op) {
        case Change::NewFile:
            c.path = join(_anyFolder(view), _newName(n, true));
            c.bytes = _content(n, actor, c.path);
            break;
        case Change::Edit:
            c.path = _anyFile(view);
            c.bytes = _content(n, actor, c.path);
            break;
        case Change::DeleteFile:
            c.path = _anyFile(view);
            break;
        case Change::NewFolder:
            c.path = join(_anyFolder(view), _newName(n, false));
            break;
        case Change::DeleteFolder:
            c.path = _anyFolder(view, 0);
            break;
        case Change::RenameFolder:
            c.path = _anyFolder(view, 0);
            c.to = join(parentOf(c.path), _newName(n, false));
            break;
        case Change::MoveFolder: { // into another folder, or to the top
            c.path = _anyFolder(view, 0);
            QString target = _anyFolder(view);
            if (isUnder(target, c.path)) target.clear();
            c.to = _freePath(view, target, nameOf(c.path), n, false, c.path);
            break;
        }
        case Change::MoveFile: { // renamed in place, or moved (under its name or another)
            c.path = _anyFile(view);
            const QString target = _dice.chance(0.5) ? parentOf(c.path) : _anyFolder(view);
            const QString name = _dice.chance(0.6) ? _newName(n, true) : nameOf(c.path);
            c.to = _freePath(view, target, name, n, true, c.path);
            break;
        }
        case Change::FileToFolder:
            c.path = _anyFile(view);
            c.to = join(c.path, _newName(n, true));
            c.bytes = _content(n, actor, c.to);
            break;
        case Change::FolderToFile:
            c.path = _anyFolder(view, 0);
            c.bytes = _content(n, actor, c.path);
            break;
        }
        return c;
    }

    // What the change means for the checks; `ok` false when it may not have
    // been carried out.
    void _record(const Change& c, const Snapshot& view, int n, const QString& actor, bool ok) {
        const QMap<QString, QString> file{{c.path, view.files.value(c.path)}};
        switch (c.op) {
        case Change::NewFile:
            _history.recordWrite(n, actor, c.path, Sha256::of(c.bytes), std::nullopt, ok);
            break;
        case Change::Edit:
            _history.recordWrite(n, actor, c.path, Sha256::of(c.bytes), view.files.value(c.path),
                                 ok);
            break;
        case Change::DeleteFile:
            _history.recordRemoval({n, actor, c.path, false, false, file, {}, ok}, view);
            break;
        case Change::NewFolder:
            _history.recordFolder({n, actor, c.path});
            break;
        case Change::DeleteFolder:
            _history.recordRemoval({n, actor, c.path, true, false, view.filesUnder(c.path), {}, ok},
                                   view);
            break;
        case Change::RenameFolder:
        case Change::MoveFolder:
            _history.recordRemoval(
                {n, actor, c.path, true, true, view.filesUnder(c.path), c.to, ok}, view);
            break;
        case Change::MoveFile:
            _history.recordRemoval({n, actor, c.path, false, true, file, c.to, ok}, view);
            break;
        case Change::FileToFolder:
            _history.recordRemoval({n, actor, c.path, false, false, file, {}, ok}, view);
            _history.recordWrite(n, actor, c.to, Sha256::of(c.bytes), std::nullopt, ok);
            break;
        case Change::FolderToFile:
            _history.recordRemoval({n, actor, c.path, true, false, view.filesUnder(c.path), {}, ok},
                                   view);
            _history.recordWrite(n, actor, c.path, Sha256::of(c.bytes), std::nullopt, ok);
            break;
        }
    }

    bool _applyLocally(Device& d, const Change& c, QString* why) {
        switch (c.op) {
        case Change::NewFile:
        case Change::Edit:
            return d.writeFile(c.path, c.bytes, why);
        case Change::DeleteFile:
            return d.removeFile(c.path, why);
        case Change::NewFolder:
            return d.makeFolder(c.path, why);
        case Change::DeleteFolder:
            return d.removeFolder(c.path, why);
        case Change::RenameFolder:
        case Change::MoveFolder:
        case Change::MoveFile:
            return d.rename(c.path, c.to, why);
        case Change::FileToFolder:
            return d.removeFile(c.path, why) && d.writeFile(c.to, c.bytes, why);
        case Change::FolderToFile:
            return d.removeFolder(c.path, why) && d.writeFile(c.path, c.bytes, why);
        }
        return false;
    }

    bool _applyOnServer(const ServerActor::State& st, const Change& c, QString* why) {
        auto folderId = [&](const QString& path) {
            return path.isEmpty() ? std::nullopt : std::optional<qint64>(st.folderIds.value(path));
        };
        const auto& file = st.files.value(c.path);
        bj::object body;
        switch (c.op) {
        case Change::NewFile:
            return _web->upload(folderId(parentOf(c.path)), nameOf(c.path), c.bytes, std::nullopt,
                                why);
        case Change::Edit:
            return _web->upload(folderId(parentOf(c.path)), nameOf(c.path), c.bytes, file.uuid,
                                why);
        case Change::DeleteFile:
            return _web->deleteFile(file.uuid, why);
        case Change::NewFolder:
            return _web->createFolder(nameOf(c.path), folderId(parentOf(c.path)), why);
        case Change::DeleteFolder:
            return _web->deleteFolder(st.folderIds.value(c.path), why);
        case Change::RenameFolder:
        case Change::MoveFolder:
            if (nameOf(c.to) != nameOf(c.path)) body["name"] = json::toJson(nameOf(c.to));
            if (parentOf(c.to) != parentOf(c.path))
                body["parent_id"] = json::orNull(folderId(parentOf(c.to)));
            return _web->patch(QStringLiteral("folders"), st.folderIds.value(c.path), body, why);
        case Change::MoveFile:
            if (nameOf(c.to) != nameOf(c.path)) body["name"] = json::toJson(nameOf(c.to));
            if (parentOf(c.to) != parentOf(c.path))
                body["folder_id"] = json::orNull(folderId(parentOf(c.to)));
            return _web->patch(QStringLiteral("files"), file.id, body, why);
        case Change::FileToFolder: {
            qint64 id = 0;
            return _web->deleteFile(file.uuid, why) &&
                   _web->createFolder(nameOf(c.path), folderId(parentOf(c.path)), why, &id) &&
                   _web->upload(id, nameOf(c.to), c.bytes, std::nullopt, why);
        }
        case Change::FolderToFile:
            return _web->deleteFolder(st.folderIds.value(c.path), why) &&
                   _web->upload(folderId(parentOf(c.path)), nameOf(c.path), c.bytes, std::nullopt,
                                why);
        }
        return false;
    }

    void _localChange(Device& d, int n) {
        const Snapshot view = d.snapshot();
        const Change c = _chooseChange(view, n, d.name());
        // A device syncing continuously may have changed the file since the
        // snapshot (placed another version, set its bytes aside as a
        // conflicted copy): an edit or a deletion replaces what the folder
        // holds when it is made, read again right before.
        const bool replacesFile =
            c.op == Change::Edit || c.op == Change::DeleteFile || c.op == Change::FileToFolder;
        const Snapshot replaced = replacesFile && d.watching() ? d.snapshot() : view;
        QString why;
        const bool ok = _applyLocally(d, c, &why);
        _record(c, replaced, n, d.name(), ok);
        _log(QStringLiteral("step %1: %2 %3%4")
                 .arg(n)
                 .arg(d.name(), c.describe(view), ok ? QString() : " FAILED: " + why));
        if (ok) _noteMove(d, c, view, n);
        _history.observe(n, d.name(), d.snapshot());
    }

    void _serverChange(int n) {
        QString why;
        const auto state = _web->state(&why);
        // Choosing needs the existing items and their ids, so the step is dropped when the tree
        // stays unreadable. Faults are expected here, so this is no violation.
        if (!state) {
            _log(QStringLiteral("step %1: server change skipped, the tree could not be read: %2")
                     .arg(n)
                     .arg(why));
            return;
        }
        const Change c = _chooseChange(state->snapshot, n, QStringLiteral("server"));
        const bool ok = _applyOnServer(*state, c, &why);
        // A request can fail after the server has done the work, so a failed one is still
        // recorded, as uncertain.
        _record(c, state->snapshot, n, QStringLiteral("server"), ok);
        _log(QStringLiteral("step %1: server %2%3")
                 .arg(n)
                 .arg(c.describe(state->snapshot), ok ? QString() : " FAILED: " + why));
        // The change's faults are taken from the log first, so that they do not mix with those of
        // the read that follows.
        _faultLog();
        _observeServer(n);
    }

    // Whether no device but `d` syncs continuously (nothing else changes the
    // server or the folders while `d` runs).
    bool _alone(const Device& d) const {
        for (const Device* x : {_a.get(), _b.get()})
            if (x != &d && x->watching()) return false;
        return true;
    }

    QString _outcome(const test::CloudCmdResult& r) const {
        QString outcome;
        if (r.killed)
            outcome = QStringLiteral("killed after %1 ms").arg(r.elapsedMs);
        else if (r.timedOut)
            outcome = QStringLiteral("DID NOT FINISH in %1 ms").arg(r.elapsedMs);
        else
            outcome = QStringLiteral("exit %1 in %2 ms").arg(r.code).arg(r.elapsedMs);
        const QString err =
            QString::fromUtf8(r.err.trimmed()).replace(u'\n', QStringLiteral(" | "));
        return outcome + (err.isEmpty() ? QString() : QStringLiteral(": ") + err.left(300));
    }

    // A `sync --once` of `d` as its user runs it, judged by what it says:
    // `duringRun` is called from inside the run (the server stopped under it).
    // `ended` runs as soon as the sync has ended, before the suite's own
    // requests (which wait in an event loop, where a timer of the move
    // would fire).
    void _runOnce(Device& d, int n, std::optional<int> killAfterMs, const QString& what,
                  bool serverDown = false, const std::function<void()>& ended = nullptr) {
        const Snapshot before = d.snapshot();
        const bool alone = _alone(d);
        const auto r = d.sync(killAfterMs);
        if (ended) ended();
        _log(QStringLiteral("step %1: %2 sync%3 -> %4").arg(n).arg(d.name(), what, _outcome(r)));
        _noteChosen(d, r);
        if (r.timedOut)
            _violations
                << QStringLiteral("step %1: %2's sync --once did not finish").arg(n).arg(d.name());
        if (_o.verbose && !r.out.isEmpty())
            _log(QStringLiteral("    output: ") +
                 QString::fromUtf8(r.out.trimmed())
                     .replace(u'\n', QStringLiteral("\n    output: ")));
        _faultLog();
        const Snapshot after = d.snapshot();
        _history.observe(n, d.name(), after);
        if (serverDown && !_server.isRunning()) {
            if (!r.killed && !r.timedOut)
                _history.recordRun({n, d.name(), r.code, true, alone, before, after, std::nullopt,
                                    QStringLiteral("sync --once")});
            return;
        }
        if (!_server.isRunning()) _startServer(n);
        QString why;
        const auto st = _web->state(&why);
        if (st) _history.observe(n, QStringLiteral("server"), st->snapshot);
        _faultLog(QStringLiteral("read by the suite"));
        if (!r.killed && !r.timedOut)
            _history.recordRun({n, d.name(), r.code, false, alone, before, after,
                                st ? std::optional<Snapshot>(st->snapshot) : std::nullopt,
                                QStringLiteral("sync --once")});
        if (!r.killed && !r.timedOut && r.code == 0 && alone && st) _noteSynced(d, n, after, *st);
    }

    // ---- the server's identity of moved items -------------------------------------

    // The device's folder and the server right after a sync of it that
    // succeeded with nothing else going on: what its record holds, each item
    // with the server's id.
    struct Synced {
        int step = 0;
        Snapshot device, server;
        ServerIds ids;
    };

    void _noteSynced(const Device& d, int n, const Snapshot& after, const ServerActor::State& st) {
        _history.recordPush(d.name(), n, {st.snapshot.files, st.snapshot.folders, idsOf(st)});
        _synced.insert(d.name(), {n, after, st.snapshot, idsOf(st)});
    }

    static ServerIds idsOf(const ServerActor::State& st) {
        ServerIds ids;
        for (auto it = st.files.cbegin(); it != st.files.cend(); ++it)
            ids.files.insert(it.key(), {it->id, it->uuid});
        for (auto it = st.folderIds.cbegin(); it != st.folderIds.cend(); ++it)
            ids.folders.insert(it.key(), *it);
        return ids;
    }

    // A rename or move of a file or folder just as the device's last such
    // sync left it, in its folder and on the server: the server's id of it,
    // which the move must keep.
    void _noteMove(const Device& d, const Change& c, const Snapshot& view, int n) {
        const bool folder = c.op == Change::RenameFolder || c.op == Change::MoveFolder;
        if (!folder && c.op != Change::MoveFile) return;
        const auto s = _synced.constFind(d.name());
        if (s == _synced.cend()) return;
        NotedMove m{n, d.name(), folder, c.path, c.to, s->step, {}, {}};
        if (folder) {
            if (!view.folders.contains(c.path) || !s->device.folders.contains(c.path) ||
                !s->ids.folders.contains(c.path))
                return;
            m.identity.id = s->ids.folders.value(c.path);
        } else {
            m.sha = view.files.value(c.path);
            if (s->device.files.value(c.path) != m.sha || s->server.files.value(c.path) != m.sha)
                return;
            m.identity = s->ids.files.value(c.path);
        }
        _log(QStringLiteral("    the server's %1 there: id %2%3")
                 .arg(folder ? QStringLiteral("folder") : QStringLiteral("file"))
                 .arg(m.identity.id)
                 .arg(folder ? QString() : QStringLiteral(", UUID ") + m.identity.uuid));
        _history.recordMove(std::move(m));
    }

    void _sync(Device& d, int n, std::optional<int> killAfterMs) {
        if (d.watching()) {
            // Its own continuous sync has the folder: the user waits a moment.
            const int ms = _dice.between(300, 2500);
            _log(QStringLiteral("step %1: %2 syncs continuously; %3 ms pass")
                     .arg(n)
                     .arg(d.name())
                     .arg(ms));
            QThread::msleep(ulong(ms));
            return;
        }
        _runOnce(d, n, killAfterMs,
                 killAfterMs ? QStringLiteral(" (kill at %1 ms)").arg(*killAfterMs) : QString());
    }

    void _restart(int n) {
        // Counted before the arguments are built: seed 7 starts with fault seed 7000, and its
        // second restart uses 7002. Seeds do not overlap below 1000 restarts.
        ++_restarts;
        _server.setExtraArgs(_faultArgs());
        const bool ok = _server.restart();
        _log(QStringLiteral("step %1: server restart%2")
                 .arg(n)
                 .arg(ok ? QString() : " FAILED: " + _server.errorString()));
        if (!ok) _violations << QStringLiteral("step %1: the server did not restart").arg(n);
    }

    // Starts the stopped server again, on its ports and with a new sequence
    // of faults.
    bool _startServer(int n) {
        ++_restarts;
        _server.setExtraArgs(_faultArgs());
        if (_server.start()) return true;
        _violations << QStringLiteral("step %1: the server did not start again: %2")
                           .arg(n)
                           .arg(_server.errorString());
        return false;
    }

    // ---- the wider moves ----------------------------------------------------------

    // Hundreds of tiny files made at once (an unpacked archive, a copied
    // folder): the server's file list then takes several pages, and names
    // sorting first push every other file past the first one.
    void _bulk(Device& d, int n) {
        const Snapshot view = d.snapshot();
        const QString dir = join(_anyFolder(view), QStringLiteral("lote %1").arg(n));
        int made = 0;
        QString why;
        for (int i = 0; i < _o.bulkFiles; ++i) {
            const QString path =
                join(dir, QStringLiteral("000 lote %1-%2.txt").arg(n).arg(i, 3, 10, QChar(u'0')));
            const QByteArray bytes = _content(n, d.name(), path, true);
            const bool ok = d.writeFile(path, bytes, &why);
            _history.recordWrite(n, d.name(), path, Sha256::of(bytes), std::nullopt, ok);
            made += ok ? 1 : 0;
        }
        _log(QStringLiteral("step %1: %2 creates folder %3 with %4 files%5")
                 .arg(n)
                 .arg(d.name(), dir)
                 .arg(made)
                 .arg(made == _o.bulkFiles ? QString() : " (some FAILED: " + why + ")"));
        _history.observe(n, d.name(), d.snapshot());
    }

    void _toggleWatch(Device& d, int n) {
        if (d.watching()) {
            const bool kill = _dice.chance(0.3);
            const int code = d.stopWatch(kill);
            _log(QStringLiteral("step %1: %2 stops syncing continuously (%3)")
                     .arg(n)
                     .arg(d.name(), kill ? QStringLiteral("killed")
                                         : QStringLiteral("asked to end, exit %1").arg(code)));
        } else {
            QString why;
            const bool ok = d.startWatch(&why);
            _log(QStringLiteral("step %1: %2 starts syncing continuously%3")
                     .arg(n)
                     .arg(d.name(), ok ? QString() : " FAILED: " + why));
        }
        _history.observe(n, d.name(), d.snapshot());
    }

    // The server down (the network gone, the server stopped for maintenance):
    // a device's `sync --once` must not say it succeeded, nor may a device
    // syncing continuously say "synced" after a change it could not send.
    void _outage(int n) {
        _server.stop();
        _log(QStringLiteral("step %1: the server goes down").arg(n));
        QThread::msleep(300); // a cycle that had already ended says so before the mark below
        for (Device* d : {_a.get(), _b.get()}) {
            if (d->watching()) {
                const Snapshot before = d->snapshot();
                const qint64 mark = d->watchMark();
                const QString path = _newName(n, true);
                const QByteArray bytes = _content(n, d->name(), path);
                QString why;
                const bool ok = d->writeFile(path, bytes, &why);
                _history.recordWrite(n, d->name(), path, Sha256::of(bytes), std::nullopt, ok);
                QThread::msleep(2500); // past the watch's wait before it sends a change
                const QStringList said = d->watchStatusesSince(mark);
                _log(QStringLiteral("step %1: %2 creates file %3 while syncing continuously; it "
                                    "says: %4")
                         .arg(n)
                         .arg(d->name(), path, said.join(QStringLiteral(", "))));
                if (ok)
                    _history.recordRun(
                        {n, d->name(), said.contains(QStringLiteral("synced")) ? 0 : 1, true, false,
                         before, d->snapshot(), std::nullopt, QStringLiteral("continuous sync")});
                _history.observe(n, d->name(), d->snapshot());
            } else if (_dice.chance(0.7)) {
                _runOnce(*d, n, std::nullopt, QStringLiteral(" (server down)"), true);
            }
        }
        if (_startServer(n)) _log(QStringLiteral("step %1: the server is back").arg(n));
    }

    // The server stopped while a `sync --once` runs (a crash, a deployment).
    void _serverDies(int n) {
        Device& d = _a->watching() ? *_b : _b->watching() ? *_a : _dice.chance(0.5) ? *_a : *_b;
        if (d.watching()) return _outage(n);
        const int ms = _dice.between(20, 800);
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [this] { _server.stop(); });
        timer.start(ms);
        // A sync that ended first is not followed by a stop in the middle of
        // the suite's read of the server, which would then wait for ever.
        _runOnce(d, n, std::nullopt, QStringLiteral(" (the server stops at %1 ms)").arg(ms), false,
                 [&timer] { timer.stop(); });
    }

    // A copy of the server's data, as a backup takes it (the server stopped
    // for it, so the copy is whole).
    void _copyServer(int n) {
        _server.stop();
        const QString to = _dir.path() + QStringLiteral("/server-copy-%1").arg(n);
        QString why;
        const bool ok = copyTree(_server.dataDir(), to, &why);
        if (ok) _copies.append({n, to});
        _log(QStringLiteral("step %1: a copy of the server's data is taken%2")
                 .arg(n)
                 .arg(ok ? QString() : " FAILED: " + why));
        _startServer(n);
    }

    // The server's data put back from an older copy (a restored backup, a
    // failed-over replica), on the same ports.
    void _restoreServer(int n) {
        if (_copies.isEmpty()) return _copyServer(n);
        const auto [from, dir] = _copies[_dice.below(int(_copies.size()))];
        _server.stop();
        // What the devices hold as the server goes back (nothing reaches the
        // server meanwhile, so nothing changes there either).
        for (Device* d : {_a.get(), _b.get()})
            _history.observe(n, d->name(), d->snapshot());
        QString why;
        const bool ok =
            QDir(_server.dataDir()).removeRecursively() && copyTree(dir, _server.dataDir(), &why);
        _log(QStringLiteral("step %1: the server goes back to its copy of step %2%3")
                 .arg(n)
                 .arg(from)
                 .arg(ok ? QString() : " FAILED: " + why));
        if (!ok) {
            _violations << QStringLiteral("step %1: the server's copy could not be put back: %2")
                               .arg(n)
                               .arg(why);
            return;
        }
        _history.recordRestore(from, n);
        if (!_startServer(n)) return;
        // A device that signed in after the copy has a session the server
        // no longer knows: its user signs in again.
        for (Device* d : {_a.get(), _b.get()}) {
            if (_signedInAt.value(d->name()) <= from) continue;
            const bool watched = d->watching();
            if (watched) d->stopWatch(false);
            const auto r = d->login(kEmail, kPassword);
            _signedInAt.insert(d->name(), n);
            _synced.remove(d->name());
            _log(QStringLiteral("step %1: %2 signs in again (exit %3)")
                     .arg(n)
                     .arg(d->name())
                     .arg(r.code));
            QString whyNot;
            if (watched) d->startWatch(&whyNot);
        }
        _observeServer(n);
    }

    // Whether the device's user has chosen its folder: a sync of hers that
    // printed a status got past the point where the folder is stored as her
    // account's (a sync refused, or stopped before, prints none).
    void _noteChosen(const Device& d, const test::CloudCmdResult& r) {
        if (!printedStatuses(r.out).isEmpty()) _chosen.insert(d.name());
    }
    bool _hasChosen(const Device& d) const {
        return _chosen.contains(d.name()) || !d.watchStatusesSince(0).isEmpty();
    }

    // Another account of the company on a device: its user signs out, a
    // colleague signs in on the same HOME and syncs; then the owner signs in
    // again. Once the owner has chosen the device's folder, the colleague
    // may try that same folder (and must be refused, with nothing left
    // behind that stops the owner later), or choose a folder of its own
    // beside it. A folder nobody chose yet is anyone's to choose, so then the
    // colleague takes one of its own: taking the owner's would make it the
    // colleague's, rightly refused to the owner for the rest of the run.
    void _visit(Device& d, int n) {
        const bool watched = d.watching();
        if (watched) d.stopWatch(false);
        const bool ownFolder = !_hasChosen(d) || _dice.chance(0.4);
        const QString folder = ownFolder ? d.otherRoot() : d.root();
        const Snapshot before = d.snapshot();
        _history.observe(n, d.name(), before);
        d.logout();
        const auto in = d.login(kOtherEmail, kOtherPassword);
        if (in.code != 0) {
            _log(QStringLiteral("step %1: luis could not sign in on %2: %3")
                     .arg(n)
                     .arg(d.name(), QString::fromUtf8(in.err.trimmed())));
        } else {
            const auto r = d.sync(std::nullopt, false, folder);
            _log(QStringLiteral("step %1: luis signs in on %2 and syncs %3 -> %4")
                     .arg(n)
                     .arg(d.name(),
                          ownFolder ? QStringLiteral("a folder of his own")
                                    : QStringLiteral("its folder"),
                          _outcome(r)));
            const Snapshot after = d.snapshot();
            _history.recordVisit({n, d.name(), QStringLiteral("luis"), r.code, before, after,
                                  ownFolder, ownFolder ? Device::snapshotOf(folder) : Snapshot()});
            d.logout();
        }
        const auto back = d.login(kEmail, kPassword);
        _signedInAt.insert(d.name(), n);
        _synced.remove(d.name()); // a new session: its record is not known to be the same
        _log(QStringLiteral("step %1: ana signs in on %2 again (exit %3)")
                 .arg(n)
                 .arg(d.name())
                 .arg(back.code));
        _faultLog();
        _history.observe(n, d.name(), d.snapshot());
        QString why;
        if (watched) d.startWatch(&why);
    }

    // ---- what a device's user leaves out -------------------------------------------

    // A command on a device's settings, with its continuous sync stopped
    // around it, as for a sign-in; tried again while the faults refuse the
    // server's folder tree. Whether it was carried out.
    bool _settingsCommand(Device& d, int n, const QStringList& args, const QString& what) {
        const bool watched = d.watching();
        if (watched) d.stopWatch(false);
        _history.observe(n, d.name(), d.snapshot());
        test::CloudCmdResult r;
        for (int attempt = 0; attempt < 4; ++attempt) {
            r = d.command(args);
            if (r.code == 0) break;
        }
        _log(QStringLiteral("step %1: %2 %3 -> %4").arg(n).arg(d.name(), what, _outcome(r)));
        _faultLog();
        _history.observe(n, d.name(), d.snapshot());
        QString why;
        if (watched) d.startWatch(&why);
        return r.code == 0;
    }

    // Half the time a folder left out is taken back; otherwise a server
    // folder (a top one or one further down) is left out.
    void _select(Device& d, int n) {
        const QStringList out = _selections.leftOutNow(d.name());
        if (!out.isEmpty() && _dice.chance(0.5)) {
            QStringList sorted = out;
            sorted.sort();
            const QString folder = _dice.pick(sorted);
            if (_settingsCommand(d, n, {QStringLiteral("selective"), QStringLiteral("add"), folder},
                                 QStringLiteral("takes back folder %1").arg(folder)))
                _selections.takeBack(d.name(), folder, n);
            return;
        }
        QString why;
        const auto st = _web->state(&why);
        _faultLog(QStringLiteral("read by the suite"));
        QStringList folders;
        if (st)
            for (const QString& f : st->snapshot.folders)
                if (!_selections.leftOut(d.name(), f, INT_MAX)) folders << f;
        if (folders.isEmpty()) {
            _log(QStringLiteral("step %1: %2 has no server folder to leave out%3")
                     .arg(n)
                     .arg(d.name(), st ? QString() : QStringLiteral(" (") + why + u')'));
            return;
        }
        folders.sort();
        QStringList top;
        for (const QString& f : folders)
            if (!f.contains(u'/')) top << f;
        const QString folder =
            !top.isEmpty() && _dice.chance(0.6) ? _dice.pick(top) : _dice.pick(folders);
        if (_settingsCommand(d, n, {QStringLiteral("selective"), QStringLiteral("remove"), folder},
                             QStringLiteral("leaves folder %1 out").arg(folder)))
            _selections.leaveOut(d.name(), folder, n);
    }

    // Patterns that meet the suite's names: files by their extension or
    // their stem, the bulk move's folders, every top folder.
    void _ignore(Device& d, int n) {
        static const QStringList kPatterns = {"*.csv", "notas*", "lote*/", "ñandú*.md",
                                              "/carpeta*/"};
        const QStringList now = _selections.patternsNow(d.name());
        QStringList free;
        for (const QString& p : kPatterns)
            if (!now.contains(p)) free << p;
        const bool drop = free.isEmpty() || (!now.isEmpty() && _dice.chance(0.5));
        const QString pattern = drop ? _dice.pick(now) : _dice.pick(free);
        const QString action = drop ? QStringLiteral("remove") : QStringLiteral("add");
        if (!_settingsCommand(
                d, n, {QStringLiteral("ignore"), action, pattern},
                (drop ? QStringLiteral("stops ignoring %1") : QStringLiteral("ignores %1"))
                    .arg(pattern)))
            return;
        if (drop)
            _selections.removePattern(d.name(), pattern, n);
        else
            _selections.addPattern(d.name(), pattern, n);
    }

    // Before the devices settle, their users take every folder back and
    // drop every pattern: the comparison then holds for everything, and
    // what was left out must come down and go up.
    void _takeAllBack(int step) {
        for (Device* d : {_a.get(), _b.get()}) {
            for (const QString& folder : _selections.leftOutNow(d->name())) {
                const auto r =
                    d->command({QStringLiteral("selective"), QStringLiteral("add"), folder});
                _log(QStringLiteral("quiet phase: %1 takes back folder %2 -> %3")
                         .arg(d->name(), folder, _outcome(r)));
                if (r.code == 0) _selections.takeBack(d->name(), folder, step);
            }
            for (const QString& pattern : _selections.patternsNow(d->name())) {
                const auto r =
                    d->command({QStringLiteral("ignore"), QStringLiteral("remove"), pattern});
                _log(QStringLiteral("quiet phase: %1 stops ignoring %2 -> %3")
                         .arg(d->name(), pattern, _outcome(r)));
                if (r.code == 0) _selections.removePattern(d->name(), pattern, step);
            }
        }
    }

    void _observeServer(int n) {
        QString why;
        // If the server cannot be read, this observation is left out and the run goes on.
        if (const auto st = _web->state(&why))
            _history.observe(n, QStringLiteral("server"), st->snapshot);
        _faultLog(QStringLiteral("read by the suite")); // the reads' own faults
    }

    // The server's log since the last call: the faults it injected into the
    // step's requests (or, marked, into the suite's own reads).
    void _faultLog(const QString& mark = {}) {
        // Taking the output also empties the buffer, so each line is logged once and belongs to
        // the requests made since the last call.
        for (const QByteArray& line : _server.takeStandardError().split('\n'))
            if (!line.trimmed().isEmpty())
                _log(QStringLiteral("    server: ") + QString::fromUtf8(line) +
                     (mark.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(mark)));
    }

    // ---- the quiet phase and the checks ---------------------------------------

    struct World {
        // Comparing two worlds compares each replica with its own earlier state. Whether the
        // replicas agree with one another is left to the checker.
        Snapshot a, b, server;
        bool operator==(const World&) const = default;
    };
    std::optional<World> _world() {
        QString why;
        const auto st = _web->state(&why, 3);
        if (!st) return std::nullopt;
        return World{_a->snapshot(), _b->snapshot(), st->snapshot};
    }

    bool _quietPhase() {
        for (Device* d : {_a.get(), _b.get()})
            if (d->watching()) {
                const int code = d->stopWatch(false);
                _log(QStringLiteral("quiet phase: %1 stops syncing continuously (exit %2)")
                         .arg(d->name())
                         .arg(code));
            }
        _server.setExtraArgs({});
        if (!_server.restart()) {
            _violations << QStringLiteral("quiet phase: the server did not restart: %1")
                               .arg(_server.errorString());
            return false;
        }
        _log(QStringLiteral("quiet phase: server restarted without faults"));
        // A device killed while it was creating its instance lock leaves a
        // lock file that names no owner, taken over only once it is old
        // enough; the quiet rounds start after that, or a fast run of them
        // would all find the device "already syncing".
        QThread::msleep(quint64(InstanceLock::kUnownedAge) + 100);
        const int step = _o.steps + 1;
        _takeAllBack(step);
        // After the server went back, a device may rightly stop and ask
        // rather than guess: failing round after round without touching its
        // folder, it is held (not at quiescence, so not compared).
        QHash<QString, int> refusals;
        for (int round = 1; round <= 6; ++round) {
            const auto before = _world();
            bool failed = false;
            for (Device* d : {_a.get(), _b.get()}) {
                const Snapshot mine = d->snapshot();
                auto r = d->sync();
                _logQuietRun(round, *d, r, false);
                // The mass-deletion guard asks before many deletions (here or
                // on the server); the devices' users made the deletions the
                // history holds, so they say "delete them", as the window's
                // button or the flag the message names would. Deletions no
                // user made that get through this way are still caught as
                // trashed or lost files.
                if (r.code != 0 && r.err.contains("--allow-mass-delete")) {
                    r = d->sync(std::nullopt, true);
                    _logQuietRun(round, *d, r, true);
                }
                const Snapshot after = d->snapshot();
                const bool refused = r.code != 0 && after == mine;
                refusals[d->name()] = refused ? refusals.value(d->name()) + 1 : 0;
                const bool held = !_history.restores().isEmpty() && refusals[d->name()] >= 2;
                failed = failed || (r.code != 0 && !held);
                if (held)
                    _held.insert(d->name());
                else
                    _held.remove(d->name());
                _history.observe(step, d->name(), after);
            }
            _faultLog();
            const auto after = _world();
            if (after) _history.observe(step, QStringLiteral("server"), after->server);
            if (!failed && before && after && *before == *after) {
                for (const QString& d : _held)
                    _log(QStringLiteral("quiet phase: %1 stops and asks after the server went "
                                        "back; left out of the comparison")
                             .arg(d));
                return true;
            }
        }
        _violations << QStringLiteral(
            "(convergence) the devices still changed something (or failed) "
            "after 6 quiet rounds");
        return true;
    }

    void _logQuietRun(int round, const Device& d, const test::CloudCmdResult& r, bool confirmed) {
        const QString err =
            QString::fromUtf8(r.err.trimmed()).replace(u'\n', QStringLiteral(" | "));
        _log(QStringLiteral("quiet round %1: %2 sync%3 -> %4 in %5 ms%6")
                 .arg(round)
                 .arg(d.name(),
                      confirmed ? QStringLiteral(" (its user confirms the deletions: "
                                                 "--allow-mass-delete)")
                                : QString(),
                      r.timedOut ? QStringLiteral("DID NOT FINISH")
                                 : QStringLiteral("exit %1").arg(r.code))
                 .arg(r.elapsedMs)
                 .arg(err.isEmpty() ? QString() : QStringLiteral(": ") + err.left(300)));
    }

    void _check() {
        QString why;
        const auto st = _web->state(&why, 3);
        const auto feed = _web->changes(&why);
        const auto other = _otherWeb->state(&why, 3);
        if (!st || !feed || !other) {
            _violations << QStringLiteral("check: the server could not be read: %1").arg(why);
            return;
        }
        // The trash and the versions are read from the store itself, the
        // server stopped (the API shows neither).
        _server.stop();
        auto kept = serverKeptContents(_server.dataDir(), kEmail, &why);
        if (!kept) {
            _violations
                << QStringLiteral("check: the server's store could not be read: %1").arg(why);
            return;
        }
        for (Device* d : {_a.get(), _b.get()})
            kept->unite(d->trashContents());
        Checker::Context context;
        context.kept = *kept;
        context.other = Checker::Account{QStringLiteral("luis"), other->snapshot, _otherOwn};
        context.held = _held;
        context.serverIds = idsOf(*st);
        context.selections = _selections;
        const Checker checker(_history,
                              {{QStringLiteral("A"), _a->snapshot()},
                               {QStringLiteral("B"), _b->snapshot()},
                               {QStringLiteral("server"), st->snapshot}},
                              *feed, context);
        _violations << checker.violations();
        for (const NotedMove& m : _history.moves()) {
            const QString why = checker.whyNotJudged(m);
            _log(QStringLiteral("end: %1's move of step %2 (%3 to %4) %5")
                     .arg(m.device)
                     .arg(m.step)
                     .arg(m.from, m.to,
                          why.isEmpty() ? QStringLiteral("judged for its server identity")
                                        : QStringLiteral("not judged: ") + why));
        }
        _log(QStringLiteral("end: %1 folders, %2 files; %3 writes, %4 of them required to "
                            "survive, %5 contents to be kept")
                 .arg(st->snapshot.folders.size())
                 .arg(st->snapshot.files.size())
                 .arg(_history.writes().size())
                 .arg(_history.required().size())
                 .arg(_history.mustBeKept().size()));
    }

    void _log(const QString& line) {
        // Every line is kept even when it is not printed, so that main() can show the steps of a
        // failing seed afterwards.
        _steps << line;
        if (_o.verbose) print(line);
    }

    quint64 _seed;
    Options _o;
    Dice _dice;
    QTemporaryDir _dir;
    test::DevServer _server;
    std::unique_ptr<ServerActor> _web;
    std::unique_ptr<ServerActor> _otherWeb; // luis's own session
    QMap<QString, QString> _otherOwn;       // luis's files: path -> sha256
    std::unique_ptr<Device> _a, _b;
    QHash<QString, int> _signedInAt;    // per device: the step of its last sign-in
    QList<QPair<int, QString>> _copies; // copies of the server's data: step, place
    QSet<QString> _held;                // devices that stopped and asked
    QSet<QString> _chosen;              // devices whose user has chosen their folder
    QHash<QString, Synced> _synced;     // per device: its last sync in step with the server
    Selections _selections;             // what the devices' users left out
    History _history;
    QStringList _steps;
    QStringList _violations;
    // Counters for the whole seed. They only grow, which keeps fault seeds, contents and names
    // from repeating.
    int _restarts = 0;
    int _contents = 0;
    int _names = 0;
};

std::optional<Options> parseOptions(const QCoreApplication& app) {
    QCommandLineParser p;
    p.addHelpOption();
    p.addOption({"seeds", "How many seeds to run.", "N", "1"});
    p.addOption({"seed", "Run this one seed.", "S"});
    p.addOption({"first-seed", "The first seed.", "S", "1"});
    p.addOption({"steps", "Random steps per seed.", "N", "40"});
    p.addOption({"rate", "Share of the sync requests that fail.", "R", "0.08"});
    QString moves;
    for (const auto& [name, weight] : kDefaultWeights)
        moves += QStringLiteral(" %1=%2").arg(name).arg(weight);
    p.addOption({"weight",
                 "The weight of a move (0 leaves it out); repeat for several. Moves and "
                 "their defaults:" +
                     moves,
                 "MOVE=W"});
    p.addOption({"bulk-files", "Files of the bulk move's folder.", "N", "230"});
    p.addOption({"keep", "Keep the temporary directories."});
    p.addOption({"verbose", "Print every step as it runs."});
    p.process(app);
    Options o;
    bool ok1 = true, ok2 = true, ok3 = true, ok4 = true;
    o.seeds = p.value("seeds").toInt(&ok1);
    o.firstSeed = p.value("first-seed").toULongLong(&ok2);
    if (p.isSet("seed")) {
        o.firstSeed = p.value("seed").toULongLong(&ok2);
        o.seeds = 1;
    }
    o.steps = p.value("steps").toInt(&ok3);
    o.rate = p.value("rate").toDouble(&ok4);
    o.keep = p.isSet("keep");
    o.verbose = p.isSet("verbose");
    bool ok5 = true;
    o.bulkFiles = p.value("bulk-files").toInt(&ok5);
    for (const auto& [name, weight] : kDefaultWeights)
        o.weights.insert(name, weight);
    for (const QString& given : p.values("weight")) {
        const QString name = given.section(u'=', 0, 0);
        bool ok = false;
        const int weight = given.section(u'=', 1).toInt(&ok);
        if (!o.weights.contains(name) || !ok || weight < 0) return std::nullopt;
        o.weights.insert(name, weight);
    }
    if (!ok1 || !ok2 || !ok3 || !ok4 || !ok5 || o.seeds < 1 || o.steps < 0 || o.rate < 0 ||
        o.rate > 1 || o.bulkFiles < 0)
        return std::nullopt;
    return o;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto options = parseOptions(app);
    if (!options) {
        std::fputs("sync_fuzz: --seeds, --seed, --first-seed, --steps and --bulk-files take "
                   "numbers, --rate one from 0 to 1, --weight MOVE=W a move of --help and a "
                   "number\n",
                   stderr);
        return 2;
    }
    // A device keeps its session between its processes only in a keychain.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        print("sync_fuzz: skipped, no D-Bus session with a Secret Service (run it under "
              "scripts/test or scripts/fuzz-sync)");
        return 77;
    }
    int passed = 0, failed = 0;
    for (int i = 0; i < options->seeds; ++i) {
        const quint64 seed = options->firstSeed + quint64(i);
        SeedRun run(seed, *options);
        if (run.run()) {
            ++passed;
            print(QStringLiteral("seed %1: passed").arg(seed));
            continue;
        }
        ++failed;
        print(QStringLiteral("seed %1: FAILED").arg(seed));
        if (!options->verbose)
            for (const QString& line : run.log())
                print(QStringLiteral("  ") + line);
        for (const QString& v : run.violations())
            print(QStringLiteral("  VIOLATION ") + v);
        QString weights;
        for (const auto& [name, weight] : kDefaultWeights)
            if (options->weights.value(name) != weight)
                weights +=
                    QStringLiteral(" --weight %1=%2").arg(name).arg(options->weights.value(name));
        print(QStringLiteral("  replay: sync_fuzz --seed %1 --steps %2 --rate %3 --bulk-files %4%5")
                  .arg(seed)
                  .arg(options->steps)
                  .arg(options->rate)
                  .arg(options->bulkFiles)
                  .arg(weights));
    }
    print(QStringLiteral("%1 passed, %2 failed").arg(passed).arg(failed));
    return failed == 0 ? 0 : 1;
}
