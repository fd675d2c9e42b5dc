// Randomised, seeded runs of two devices and the server's own user against a
// real velmora-devserver that injects faults: local changes, server changes,
// syncs (some killed half-way), server restarts; then a quiet phase without
// faults until the devices settle, and checks that the replicas agree, that
// every file holds a whole written content, that no write was lost and that
// nothing was deleted without a user deleting it.
//
//   sync_fuzz [--seeds N | --seed S] [--first-seed S] [--steps N] [--rate R]
//             [--keep] [--verbose]
//
// A failing seed prints its steps (enough to replay it: the same seed makes
// the same choices) and the violations; the last line is "N passed, N failed".
#include "app/instance_lock.h"
#include "checker.h"
#include "common/hashing.h"
#include "dev_server.h"
#include "history.h"
#include "replicas.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <random>

using namespace velmora;
using namespace velmora::fuzz;

namespace {

// Both devices and the server actor sign in to this one account, so all three work on the same
// tree.
const QString kEmail = QStringLiteral("ana@fuzz.test");
const QString kPassword = QStringLiteral("fuzz-password-1");

// Settings shared by all seeds of one process. The two times have no command-line switch; with a
// stall of 2500 ms against a client time-out of 1500 ms, the client gives up on a stalled request
// before the stall is over.
struct Options {
    quint64 firstSeed = 1;
    int seeds = 1;
    int steps = 40;
    double rate = 0.08;
    int stallMs = 2500;
    int requestTimeoutMs = 1500;
    bool keep = false;
    bool verbose = false;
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
    // Yields 0 to n - 1. For n of 1 or less it returns 0 without drawing, since an empty range is
    // not valid for the distribution.
    int below(int n) { return n <= 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(_rng); }
    // Both ends are included.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(_rng) < p; }
    // Returns a copy of the item. The collection must not be empty, because below(0) still gives
    // index 0.
    template <class C> auto pick(const C& items) { return items[below(int(items.size()))]; }
    // An index drawn by weight.
    int weighted(std::initializer_list<int> weights) {
        // Walks the weights, taking each off the drawn number until it fits. With {40, 18, 27, 10,
        // 5} the total is 100; a draw of 63 becomes 23, then 5, which is below 27, so the result
        // is index 2.
        int total = 0;
        for (int w : weights)
            total += w;
        int x = below(total), i = 0;
        for (int w : weights) {
            if (x < w) return i;
            x -= w;
            ++i;
        }
        // A draw always falls within a positive total, so this is reached only when the weights
        // add up to nothing.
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

    // The order matters: the checks are meaningful only after the quiet phase has let the devices
    // settle, and they are left out when the server could not be brought back for it. The seed
    // passes if no stage left a violation, so a failed set-up must record one before it returns.
    bool run() {
        QElapsedTimer clock;
        clock.start();
        if (!_setUp()) return false;
        for (int n = 1; n <= _o.steps; ++n)
            _randomStep(n);
        if (_quietPhase()) _check();
        _log(QStringLiteral("seed %1 took %2 s")
                 .arg(_seed)
                 .arg(clock.elapsed() / 1000.0, 0, 'f', 1));
        if (_o.keep) {
            // The temporary directory would otherwise be deleted together with this object at the
            // end of the seed.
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
        // The arguments are set before the start because a running process cannot pick them up.
        _server.setExtraArgs(_faultArgs());
        if (!_server.start() || !_server.addUser(kEmail, QStringLiteral("Ana"), kPassword)) {
            _violations << QStringLiteral("set-up: %1").arg(_server.errorString());
            return false;
        }
        const QString token = _server.login(kEmail, kPassword);
        _web = std::make_unique<ServerActor>(_server.restUrl(), token, _o.requestTimeoutMs);
        _a = std::make_unique<Device>(QStringLiteral("A"), _dir.path(), _server.restUrl(),
                                      _o.requestTimeoutMs);
        _b = std::make_unique<Device>(QStringLiteral("B"), _dir.path(), _server.restUrl(),
                                      _o.requestTimeoutMs);
        // Each device signs in with its own home, so the two hold separate sessions of the same
        // user. Without a session none of its later syncs could work, so one failure ends the
        // seed.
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

    // ---- the random phase ---------------------------------------------------------

    void _randomStep(int n) {
        // The weights add up to 100 and read as percentages: local change, server change, full
        // sync, killed sync, server restart. Their order must match the cases below.
        switch (_dice.weighted({40, 18, 27, 10, 5})) {
        case 0:
            _localChange(_dice.chance(0.5) ? *_a : *_b, n);
            break;
        case 1:
            _serverChange(n);
            break;
        case 2:
            _sync(_dice.chance(0.5) ? *_a : *_b, n, std::nullopt);
            break;
        case 3:
            // A cycle takes from a few tens of milliseconds to a second or
            // two with megabytes to move: most kills land inside one.
            _sync(_dice.chance(0.5) ? *_a : *_b, n, _dice.between(10, 400));
            break;
        default:
            _restart(n);
            break;
        }
    }

    // Unique, self-describing content: who wrote it where and when, then
    // filler of a random length (sometimes megabytes, so that a kill or a cut
    // can land inside a transfer).
    QByteArray _content(int n, const QString& actor, const QString& path) {
        // One content in ten has 1 to 12 MiB of filler, the rest at most 20000 bytes. Even with no
        // filler the heading line keeps the file from being empty.
        const qint64 size =
            _dice.chance(0.1) ? _dice.between(1 << 20, 12 << 20) : _dice.between(0, 20000);
        // The running number alone makes each content of a run different. The history depends on
        // that, as it finds a write by the hash of its bytes.
        QByteArray bytes = QStringLiteral("velmora-fuzz seed=%1 step=%2 actor=%3 path=%4 n=%5\n")
                               .arg(_seed)
                               .arg(n)
                               .arg(actor, path)
                               .arg(++_contents)
                               .toUtf8();
        // The filler has a generator of its own, seeded by one draw, so the main dice advance by
        // the same amount whether the file has ten bytes or ten million.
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
        // The order of these values is tied to the weights in _chooseChange(), which casts the
        // drawn index to Op.
        enum Op {
            NewFile,
            Edit,
            DeleteFile,
            NewFolder,
            DeleteFolder,
            RenameFolder,
            MoveFolder,
            MoveFile
        };
        Op op = NewFile;
        QString path;
        QString to;       // renames and moves
        QByteArray bytes; // new files and edits

        // `view` is the state before the change, so the count for a deleted folder covers the
        // files about to go.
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
        // The weights follow the order of Op and add up to 100. A draw of 75 passes the first
        // four, which total 72, and leaves 3, below the 7 of DeleteFolder.
        c.op = Change::Op(_dice.weighted({27, 25, 10, 10, 7, 7, 6, 8}));
        const bool needsFile =
            c.op == Change::Edit || c.op == Change::DeleteFile || c.op == Change::MoveFile;
        const bool needsFolder = c.op == Change::DeleteFolder || c.op == Change::RenameFolder ||
                                 c.op == Change::MoveFolder;
        // At the start of a run the view is empty, so operations that need an existing item become
        // creations instead of picking from an empty list.
        if (needsFile && view.files.isEmpty()) c.op = Change::NewFile;
        if (needsFolder && view.folders.isEmpty()) c.op = Change::NewFolder;
        switch (c.op) {
        case Change::NewFile:
            c.path = join(_anyFolder(view), _newName(n, true));
            // The path is chosen first because it is written into the content.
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
            // A folder cannot go into its own subtree, so such a move goes to the top. If it
            // already lies there, the path would stay the same and _freePath() gives it a new
            // name, which makes the move a rename.
            if (isUnder(target, c.path)) target.clear();
            c.to = _freePath(view, target, nameOf(c.path), n, false, c.path);
            break;
        }
        case Change::MoveFile: { // renamed in place, or moved (under its name or another)
            c.path = _anyFile(view);
            // Place and name are drawn independently. When both come out unchanged, the target
            // equals the source and _freePath() supplies a new name, so each MoveFile really
            // changes the path.
            const QString target = _dice.chance(0.5) ? parentOf(c.path) : _anyFolder(view);
            const QString name = _dice.chance(0.6) ? _newName(n, true) : nameOf(c.path);
            c.to = _freePath(view, target, name, n, true, c.path);
            break;
        }
        }
        return c;
    }

    // What the change means for the checks; `ok` false when it may not have
    // been carried out.
    void _record(const Change& c, const Snapshot& view, int n, const QString& actor, bool ok) {
        // The one file that a file deletion or move concerns, with its hash from before the
        // change. The other cases do not use it.
        const QMap<QString, QString> file{{c.path, view.files.value(c.path)}};
        switch (c.op) {
        case Change::NewFile:
            // The hash comes from the bytes that were meant to be written, not from reading them
            // back, so the write is known even if its outcome is not. `ok` goes in as its
            // certainty.
            _history.recordWrite(n, actor, c.path, Sha256::of(c.bytes), std::nullopt, ok);
            break;
        case Change::Edit:
            // The content found in the view is the base, which ties the edit to the file it was
            // made on.
            _history.recordWrite(n, actor, c.path, Sha256::of(c.bytes), view.files.value(c.path),
                                 ok);
            break;
        case Change::DeleteFile:
            // Removal is filled by position: the two flags are `folder` and `rename`, and the last
            // value is `certain`. A member inserted in the middle of the struct would shift the
            // later values.
            _history.recordRemoval({n, actor, c.path, false, false, file, {}, ok}, view);
            break;
        // A new folder has no content that could be lost, so the history takes no note of it.
        case Change::NewFolder:
            break;
        case Change::DeleteFolder:
            _history.recordRemoval({n, actor, c.path, true, false, view.filesUnder(c.path), {}, ok},
                                   view);
            break;
        // Content leaves the old path in both cases, so they are recorded as removals of all files
        // below it, with the new path for following them.
        case Change::RenameFolder:
        case Change::MoveFolder:
            _history.recordRemoval(
                {n, actor, c.path, true, true, view.filesUnder(c.path), c.to, ok}, view);
            break;
        case Change::MoveFile:
            _history.recordRemoval({n, actor, c.path, false, true, file, c.to, ok}, view);
            break;
        }
    }

    bool _applyLocally(Device& d, const Change& c, QString* why) {
        switch (c.op) {
        case Change::NewFile:
        // On disk a creation and an edit are the same full rewrite; the difference lies in what
        // _record() notes.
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
        }
        return false;
    }

    // `st` must be the state the change was chosen from, since the ids and uuids for its paths are
    // looked up there.
    bool _applyOnServer(const ServerActor::State& st, const Change& c, QString* why) {
        auto folderId = [&](const QString& path) {
            // The top level has no id, so an empty path becomes an absent one rather than a
            // lookup.
            return path.isEmpty() ? std::nullopt : std::optional<qint64>(st.folderIds.value(path));
        };
        // For paths that name no file this is a default FileInfo, which the folder and creation
        // cases leave alone.
        const auto& file = st.files.value(c.path);
        bj::object body;
        switch (c.op) {
        case Change::NewFile:
            return _web->upload(folderId(parentOf(c.path)), nameOf(c.path), c.bytes, std::nullopt,
                                why);
        case Change::Edit:
            // The uuid makes the upload replace that file's content; NewFile passes none.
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
            // Only what changes is sent, so a plain rename carries no parent. The body is not
            // empty, because _chooseChange() gives a target that differs from the source in name,
            // parent or both.
            if (nameOf(c.to) != nameOf(c.path)) body["name"] = json::toJson(nameOf(c.to));
            if (parentOf(c.to) != parentOf(c.path))
                body["parent_id"] = json::orNull(folderId(parentOf(c.to)));
            return _web->patch(QStringLiteral("folders"), st.folderIds.value(c.path), body, why);
        case Change::MoveFile:
            // Files name their parent `folder_id` where folders use `parent_id`.
            if (nameOf(c.to) != nameOf(c.path)) body["name"] = json::toJson(nameOf(c.to));
            if (parentOf(c.to) != parentOf(c.path))
                body["folder_id"] = json::orNull(folderId(parentOf(c.to)));
            return _web->patch(QStringLiteral("files"), file.id, body, why);
        }
        return false;
    }

    void _localChange(Device& d, int n) {
        // The same view serves for choosing the change and for recording it; a later one would no
        // longer show what was edited or removed.
        const Snapshot view = d.snapshot();
        const Change c = _chooseChange(view, n, d.name());
        QString why;
        const bool ok = _applyLocally(d, c, &why);
        _record(c, view, n, d.name(), ok);
        _log(QStringLiteral("step %1: %2 %3%4")
                 .arg(n)
                 .arg(d.name(), c.describe(view), ok ? QString() : " FAILED: " + why));
        // The change is recorded before the device is observed, so a new content is already known
        // when the snapshot shows it. A failed change is observed too, as it may have been done in
        // part.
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

    void _sync(Device& d, int n, std::optional<int> killAfterMs) {
        const auto r = d.sync(killAfterMs);
        QString outcome;
        if (r.killed)
            outcome = QStringLiteral("killed after %1 ms").arg(r.elapsedMs);
        else if (r.timedOut)
            outcome = QStringLiteral("DID NOT FINISH in %1 ms").arg(r.elapsedMs);
        else
            outcome = QStringLiteral("exit %1 in %2 ms").arg(r.code).arg(r.elapsedMs);
        const QString err =
            QString::fromUtf8(r.err.trimmed()).replace(u'\n', QStringLiteral(" | "));
        _log(
            QStringLiteral("step %1: %2 sync%3 -> %4%5")
                .arg(n)
                .arg(d.name(),
                     killAfterMs ? QStringLiteral(" (kill at %1 ms)").arg(*killAfterMs) : QString(),
                     outcome, err.isEmpty() ? QString() : QStringLiteral(": ") + err.left(300)));
        // An error exit is a normal outcome while faults are injected and is only logged. Hanging
        // is not, whatever the server does.
        if (r.timedOut)
            _violations
                << QStringLiteral("step %1: %2's sync --once did not finish").arg(n).arg(d.name());
        if (_o.verbose && !r.out.isEmpty())
            _log(QStringLiteral("    output: ") +
                 QString::fromUtf8(r.out.trimmed())
                     .replace(u'\n', QStringLiteral("\n    output: ")));
        _faultLog();
        // A sync can change both sides, even one that failed or was killed, so the device and the
        // server are both observed.
        _history.observe(n, d.name(), d.snapshot());
        _observeServer(n);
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
        // Empty arguments drop the fault options, which take effect with the restart.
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
        // One past the last random step, so the observations of the quiet phase sort after all
        // changes.
        const int step = _o.steps + 1;
        // A syncs before B, so a change waiting on B takes several rounds: B uploads it in the
        // first, A fetches it in the second, and the third shows that nothing moves any more.
        for (int round = 1; round <= 6; ++round) {
            const auto before = _world();
            bool failed = false;
            for (Device* d : {_a.get(), _b.get()}) {
                const auto r = d->sync();
                const QString err =
                    QString::fromUtf8(r.err.trimmed()).replace(u'\n', QStringLiteral(" | "));
                _log(QStringLiteral("quiet round %1: %2 sync -> %3 in %4 ms%5")
                         .arg(round)
                         .arg(d->name(), r.timedOut ? QStringLiteral("DID NOT FINISH")
                                                    : QStringLiteral("exit %1").arg(r.code))
                         .arg(r.elapsedMs)
                         .arg(err.isEmpty() ? QString() : QStringLiteral(": ") + err.left(300)));
                failed = failed || r.code != 0;
                _history.observe(step, d->name(), d->snapshot());
            }
            _faultLog();
            const auto after = _world();
            if (after) _history.observe(step, QStringLiteral("server"), after->server);
            // Settled means that both syncs succeeded, both worlds could be read and no replica
            // changed. A failed round does not count even if nothing changed, since the failure
            // may be what kept a change back.
            if (!failed && before && after && *before == *after) return true;
        }
        _violations << QStringLiteral(
            "(convergence) the devices still changed something (or failed) "
            "after 6 quiet rounds");
        // Not settling is already noted as a violation, and the checks still run because they can
        // show what was lost or left different.
        return true;
    }

    void _check() {
        QString why;
        // The state and the feed are read after the last sync and without faults, so a failure
        // here is a violation and not something to skip.
        const auto st = _web->state(&why, 3);
        const auto feed = _web->changes(&why);
        if (!st || !feed) {
            _violations << QStringLiteral("check: the server could not be read: %1").arg(why);
            return;
        }
        // The labels are the ones the replicas were observed under during the run, so final states
        // and earlier observations can be matched by name.
        const Checker checker(_history,
                              {{QStringLiteral("A"), _a->snapshot()},
                               {QStringLiteral("B"), _b->snapshot()},
                               {QStringLiteral("server"), st->snapshot}},
                              *feed);
        _violations << checker.violations();
        _log(QStringLiteral("end: %1 folders, %2 files; %3 writes, %4 of them required to survive")
                 .arg(st->snapshot.folders.size())
                 .arg(st->snapshot.files.size())
                 .arg(_history.writes().size())
                 .arg(_history.required().size()));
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
    // Members are destroyed in reverse order: the devices and the server actor go before the
    // server, and the directory they work in goes last.
    QTemporaryDir _dir;
    test::DevServer _server;
    std::unique_ptr<ServerActor> _web;
    std::unique_ptr<Device> _a, _b;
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
    p.addOption({"keep", "Keep the temporary directories."});
    p.addOption({"verbose", "Print every step as it runs."});
    // process() itself ends the program for --help and for unknown options, so the empty result
    // below stands for bad values alone.
    p.process(app);
    Options o;
    bool ok1 = true, ok2 = true, ok3 = true, ok4 = true;
    o.seeds = p.value("seeds").toInt(&ok1);
    o.firstSeed = p.value("first-seed").toULongLong(&ok2);
    // A single seed overrides both --first-seed and --seeds, and its own parse result replaces
    // that of --first-seed.
    if (p.isSet("seed")) {
        o.firstSeed = p.value("seed").toULongLong(&ok2);
        o.seeds = 1;
    }
    o.steps = p.value("steps").toInt(&ok3);
    o.rate = p.value("rate").toDouble(&ok4);
    o.keep = p.isSet("keep");
    o.verbose = p.isSet("verbose");
    // Text that is not a number fails the conversion and is refused together with values out of
    // range. Zero steps are allowed and leave just the set-up, the quiet phase and the checks.
    if (!ok1 || !ok2 || !ok3 || !ok4 || o.seeds < 1 || o.steps < 0 || o.rate < 0 || o.rate > 1)
        return std::nullopt;
    return o;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto options = parseOptions(app);
    if (!options) {
        std::fputs("sync_fuzz: --seeds, --seed, --first-seed and --steps take numbers, --rate "
                   "one from 0 to 1\n",
                   stderr);
        // A status of its own, so that wrong usage is not taken for a failing seed, which gives 1.
        return 2;
    }
    // A device keeps its session between its processes only in a keychain.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        print("sync_fuzz: skipped, no D-Bus session with a Secret Service (run it under "
              "scripts/test or scripts/fuzz-sync)");
        // 77 is the customary status for a skipped test, so a harness that knows it reports
        // neither a pass nor a failure.
        return 77;
    }
    int passed = 0, failed = 0;
    for (int i = 0; i < options->seeds; ++i) {
        // Seeds are consecutive: --first-seed 5 with --seeds 3 runs 5, 6 and 7.
        const quint64 seed = options->firstSeed + quint64(i);
        // Each seed has its own server and directories, so an earlier seed leaves nothing behind
        // that could change a later one, and a failing seed can be run alone.
        SeedRun run(seed, *options);
        if (run.run()) {
            ++passed;
            print(QStringLiteral("seed %1: passed").arg(seed));
            continue;
        }
        ++failed;
        print(QStringLiteral("seed %1: FAILED").arg(seed));
        // With --verbose the steps have been printed as they ran.
        if (!options->verbose)
            for (const QString& line : run.log())
                print(QStringLiteral("  ") + line);
        for (const QString& v : run.violations())
            print(QStringLiteral("  VIOLATION ") + v);
        // The steps and the rate are part of the command because both shape the run; the seed
        // alone would replay it only with the defaults.
        print(QStringLiteral("  replay: sync_fuzz --seed %1 --steps %2 --rate %3")
                  .arg(seed)
                  .arg(options->steps)
                  .arg(options->rate));
    }
    print(QStringLiteral("%1 passed, %2 failed").arg(passed).arg(failed));
    return failed == 0 ? 0 : 1;
}
