/*
 * Drives both sides of a sync test and reads back what each one holds. A device is a home folder
 * of its own with the synced folder inside: commands run as separate processes against that home,
 * while the user's edits go straight to the disk. The server is read and changed over HTTP, apart
 * from its trashed files and older versions, which come from its database. Device folders and
 * server listings both end up as a Snapshot keyed by relative path, so the two can be compared
 * directly. Failures are mostly reported through the `why` text plus false or an empty optional.
 */
#include "replicas.h"

#include "api/chunked_upload.h"
#include "async_test.h"
#include "common/hashing.h"
#include "sync_engine/sync_names.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace velmora::fuzz {

// ---- Device ---------------------------------------------------------------------

Device::Device(QString name, const QString& baseDir, QString serverUrl, int requestTimeoutMs)
    : _name(std::move(name))
    , _home(baseDir + u'/' + _name + QStringLiteral("-home"))
    , _root(_home + QStringLiteral("/Velmora"))
    , _serverUrl(std::move(serverUrl))
    , _requestTimeoutMs(requestTimeoutMs) {
    // Makes the home on the way, since the synced folder lies inside it. Device names must differ
    // under one base folder, or two devices would share a home.
    QDir().mkpath(_root);
}

// The one-shot commands all come through here, so they get the same home and request timeout. Only
// sync passes a kill time; the others run to their end or to the limit of 180 seconds.
test::CloudCmdResult Device::_run(const QStringList& args, const QByteArray& input,
                                  std::optional<int> killAfterMs) {
    test::CloudCmdRun run;
    run.args = args;
    run.home = _home;
    run.input = input;
    run.env = {{QStringLiteral("VELMORA_REQUEST_TIMEOUT_MS"), QString::number(_requestTimeoutMs)}};
    run.timeoutMs = 180000;
    run.killAfterMs = killAfterMs;
    return test::runCloudCmd(run);
}

// The password goes in as a line of input, not as an argument, so it does not show in the process
// list. Sync and logout name no server, so a login has to come before them.
test::CloudCmdResult Device::login(const QString& email, const QString& password) {
    return _run({QStringLiteral("--server"), _serverUrl, QStringLiteral("login"), email},
                password.toUtf8() + '\n', std::nullopt);
}

test::CloudCmdResult Device::logout() {
    return _run({QStringLiteral("logout")}, {}, std::nullopt);
}

test::CloudCmdResult Device::command(const QStringList& args) {
    return _run(args, {}, std::nullopt);
}

// An empty `root` means the device's usual folder. With --once the command ends after one pass,
// unlike the process of startWatch, which runs until it is stopped.
test::CloudCmdResult Device::sync(std::optional<int> killAfterMs, bool allowMassDelete,
                                  const QString& root) {
    // --create: a device's other folder is made by its first sync, as the
    // engine makes it (it refuses where its record says files were).
    QStringList args{QStringLiteral("sync"), root.isEmpty() ? _root : root,
                     QStringLiteral("--once"), QStringLiteral("--create")};
    if (allowMassDelete) args << QStringLiteral("--allow-mass-delete");
    return _run(args, {}, killAfterMs);
}

// Does nothing when a watch is already held, even if its process has ended by itself: stopWatch
// must clear it before a new one can start.
bool Device::startWatch(QString* why) {
    if (_watch) return true;
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _home);
    // With these set, programs that follow the XDG rules would use the suite's own folders instead
    // of the ones below HOME, and devices would share their state.
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.insert(QStringLiteral("VELMORA_REQUEST_TIMEOUT_MS"), QString::number(_requestTimeoutMs));
    p->setProcessEnvironment(env);
    // A file, not a pipe: nobody reads a pipe while the suite waits, and a
    // full one would stall the device.
    p->setStandardOutputFile(_watchLog(), QIODevice::Append);
    // Both streams append to one log, which also outlives a restart of the watch. Readers
    // therefore take a watchMark first and read from there on.
    p->setStandardErrorFile(_watchLog(), QIODevice::Append);
    p->start(test::cloudCmdExecutable(),
             {QStringLiteral("sync"), _root, QStringLiteral("--create")});
    if (!p->waitForStarted(10000)) {
        *why = p->errorString();
        return false;
    }
    _watch = std::move(p);
    return true;
}

// Gives 0 when there was no watch, the exit code after an orderly end, and -1 when the process was
// killed or crashed. A process that ignores SIGTERM for 60 seconds is killed and so gives -1 too.
int Device::stopWatch(bool kill) {
    if (!_watch) return 0;
    if (_watch->state() != QProcess::NotRunning) {
        if (kill) {
            _watch->kill();
        } else {
            _watch->terminate(); // SIGTERM
            if (!_watch->waitForFinished(60000)) _watch->kill();
        }
        _watch->waitForFinished(10000);
    }
    const bool normal = _watch->exitStatus() == QProcess::NormalExit;
    const int code = normal ? _watch->exitCode() : -1;
    _watch.reset();
    // A requested kill gives -1 even if the process had already ended normally, so its exit code
    // is not mistaken for the result of a stop.
    return kill ? -1 : code;
}

// A byte offset into the log, 0 while there is no log yet. Take it before the action whose
// statuses are wanted.
qint64 Device::watchMark() const {
    return QFileInfo(_watchLog()).size();
}

// A line still being written when the log is read does not parse and is left out; a later call
// with the same mark picks it up whole.
QStringList Device::watchStatusesSince(qint64 mark) const {
    QFile f(_watchLog());
    if (!f.open(QIODevice::ReadOnly) || !f.seek(mark)) return {};
    return printedStatuses(f.readAll());
}

// Statuses come back in the order printed, repeats included. Both streams share the log, so lines
// that are not JSON objects are expected here and skipped one at a time.
QStringList printedStatuses(const QByteArray& out) {
    QStringList statuses;
    for (const QByteArray& line : out.split('\n')) {
        try {
            const bj::value v = json::parse(QByteArrayView(line));
            if (const auto status = json::stringIf(json::asObject(v), "status"))
                statuses << *status;
        } catch (...) {
            // not a status line (a message on the error stream)
        }
    }
    return statuses;
}

namespace {

// A device that syncs on its own (the continuous mode) may move or delete a
// file between the listing and its reading: a file gone by then is not part
// of what the folder holds.
std::optional<QString> hashIfThere(const QString& path) {
    try {
        return hashFile(path).sha256;
    } catch (const Error&) {
        // Only a file that is really gone is forgiven. One that is still there but cannot be read
        // is a real error and goes on to the caller.
        if (!QFileInfo::exists(path)) return std::nullopt;
        throw;
    }
}

} // namespace

// The trash is compared by content because a trashed file may be given another name there. Two
// files with the same bytes count as one entry.
QSet<QString> Device::trashContents() const {
    QSet<QString> out;
    QDirIterator it(_home + QStringLiteral("/.local/share/Trash/files"), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const std::optional<QString> sha = hashIfThere(it.next());
        if (sha) out.insert(*sha);
    }
    return out;
}

namespace {

// `cache` keeps the hashes of files not changed since they were read.
Snapshot scan(const QString& dir, QHash<QString, QPair<QString, QString>>* cache) {
    Snapshot s;
    const QDir root(dir);
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = root.relativeFilePath(info.filePath());
        if (info.isDir()) {
            s.folders.insert(rel);
        } else if (!isSkippedName(info.fileName())) {
            // Size and time are taken before the file is hashed. If it changes in between, the
            // cache holds the old stamp with the new hash, and the next scan sees another stamp
            // and reads the file again. A file of 5 bytes changed at millisecond 1000 has the
            // stamp "5/1000".
            const QString stamp = QStringLiteral("%1/%2")
                                      .arg(info.size())
                                      .arg(info.lastModified().toMSecsSinceEpoch());
            // An unknown path gives an empty pair, whose stamp never equals a real one, so it
            // falls through to the hashing.
            const auto known = cache ? cache->value(rel) : QPair<QString, QString>();
            if (cache && known.first == stamp) {
                s.files.insert(rel, known.second);
            } else {
                const std::optional<QString> sha = hashIfThere(info.filePath());
                if (!sha) continue;
                if (cache) cache->insert(rel, {stamp, *sha});
                s.files.insert(rel, *sha);
            }
        }
    }
    return s;
}

} // namespace

Snapshot Device::snapshot() {
    return scan(_root, &_hashes);
}

// Scans without the cache: its keys are paths relative to the synced folder, and the same relative
// path in another folder would mix up two files.
Snapshot Device::snapshotOf(const QString& dir) {
    return scan(dir, nullptr);
}

// Replaces the content in place. A parent folder that cannot be made shows up as a failure to open
// the file.
bool Device::writeFile(const QString& rel, const QByteArray& bytes, QString* why) {
    QDir().mkpath(QFileInfo(path(rel)).absolutePath());
    QFile f(path(rel));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        *why = f.errorString();
        return false;
    }
    _hashes.remove(rel); // a rewrite within the same millisecond keeps size and time
    return true;
}

bool Device::removeFile(const QString& rel, QString* why) {
    QFile f(path(rel));
    if (!f.remove()) {
        *why = f.errorString();
        return false;
    }
    return true;
}

bool Device::makeFolder(const QString& rel, QString* why) {
    if (!QDir().mkpath(path(rel))) {
        *why = QStringLiteral("mkpath failed");
        return false;
    }
    return true;
}

// A folder that does not exist counts as removed, while removeFile fails on a missing file. After
// a failure, part of the contents may already be gone.
bool Device::removeFolder(const QString& rel, QString* why) {
    if (!QDir(path(rel)).removeRecursively()) {
        *why = QStringLiteral("removeRecursively failed");
        return false;
    }
    return true;
}

bool Device::rename(const QString& from, const QString& to, QString* why) {
    QDir().mkpath(QFileInfo(path(to)).absolutePath());
    if (!QDir().rename(path(from), path(to))) {
        *why = QStringLiteral("rename failed");
        return false;
    }
    // A rename keeps size and time, so a file moved onto a cached path could match the old stamp
    // and get the wrong hash. A moved folder changes the path of all it holds, hence the whole
    // cache goes.
    _hashes.clear(); // paths moved
    return true;
}

// ---- ServerActor ----------------------------------------------------------------

ServerActor::ServerActor(QString url, QString token, int requestTimeoutMs)
    : _url(std::move(url))
    , _token(std::move(token))
    , _http(_url)
    , _api(std::make_shared<ApiClient>(_url, _token)) {
    // This limit holds for uploads, which go through _api. The other requests use _http and its
    // fixed 30 seconds.
    _api->setTimeout(std::chrono::milliseconds(requestTimeoutMs));
    // The suite's own reads outlast any stall the faults make, but never
    // hang the run: one that gets no answer is asked again.
    _http.setTransferTimeout(30000);
}

// A reply can have status 200 and still be cut off: 200 bytes under a Content-Length of 500 is
// refused. Without that header the length reads as 0 and the test passes. For a request that
// changes something, false does not prove that the server left it undone.
bool ServerActor::_ok(const test::HttpReply& r, QString* why) {
    const bool cut = r.body.size() < r.header("Content-Length").toLongLong();
    if (r.error == QNetworkReply::NoError && !cut && r.status >= 200 && r.status < 300) return true;
    *why = QStringLiteral("HTTP %1 %2").arg(r.status).arg(QString::fromUtf8(r.body.left(200)));
    return false;
}

// Each attempt reads everything afresh and the first complete one is returned. `why` may still
// hold the message of an earlier failed attempt, so go by the return value.
std::optional<ServerActor::State> ServerActor::state(QString* why, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        const test::HttpReply tree = _http.get(QStringLiteral("/api/v1/folders/tree"), _token);
        const bj::value folders = tree.data();
        if (!_ok(tree, why) || !folders.is_array()) continue;
        bj::array listed;
        bool whole = false;
        for (int n = 1; n < 1000; ++n) {
            const test::HttpReply list =
                _http.get(QStringLiteral("/api/v1/files?per_page=1000&page=%1").arg(n), _token);
            const bj::value page = list.data();
            if (!_ok(list, why) || !page.is_object() || !page.as_object().contains("data")) break;
            const bj::array& data = page.as_object().at("data").as_array();
            for (const bj::value& v : data)
                listed.push_back(v);
            // A page that is not full is the last. 2500 files take pages of 1000, 1000 and 500;
            // 2000 files take a third, empty page to find the end.
            if (data.size() < 1000) {
                whole = true;
                break;
            }
        }
        // A partial list is thrown away, since the files missing from it would look deleted.
        if (!whole) continue;

        State st;
        QHash<qint64, QPair<QString, std::optional<qint64>>> records;
        for (const bj::value& v : folders.as_array()) {
            const bj::object& o = v.as_object();
            records.insert(o.at("id").to_number<qint64>(),
                           {json::toQString(o.at("name").as_string()),
                            o.at("parent_id").is_null()
                                ? std::nullopt
                                : std::optional<qint64>(o.at("parent_id").to_number<qint64>())});
        }
        // Builds a path by climbing the parents: with folder 1 "a" at the top and folder 2 "b"
        // inside it, pathOf(2, 0) gives "a/b". A parent not in the list ends the climb, and the
        // depth limit stops it if the parents form a loop.
        std::function<QString(qint64, int)> pathOf = [&](qint64 id, int depth) -> QString {
            const auto rec = records.value(id);
            if (!rec.second || !records.contains(*rec.second) || depth > 64) return rec.first;
            return pathOf(*rec.second, depth + 1) + u'/' + rec.first;
        };
        for (auto it = records.cbegin(); it != records.cend(); ++it) {
            const QString p = pathOf(it.key(), 0);
            st.snapshot.folders.insert(p);
            st.folderIds.insert(p, it.key());
            st.folderPaths.insert(it.key(), p);
        }
        // Needs folderPaths complete, as a file names its folder only by id.
        for (const bj::value& v : listed) {
            const bj::object& o = v.as_object();
            const QString name = json::toQString(o.at("name").as_string());
            const QString p =
                o.at("folder_id").is_null()
                    ? name
                    : st.folderPaths.value(o.at("folder_id").to_number<qint64>()) + u'/' + name;
            const FileInfo f{o.at("id").to_number<qint64>(),
                             json::toQString(o.at("uuid").as_string()),
                             json::toQString(o.at("hash_sha256").as_string())};
            // Both maps get the same key, so a path found in the snapshot can be looked up in
            // `files` for the id and UUID that deleteFile and patch need.
            st.snapshot.files.insert(p, f.sha);
            st.files.insert(p, f);
        }
        return st;
    }
    return std::nullopt;
}

// Reads the change log from its start. A failure on a later page drops the pages already read, so
// the caller gets the whole log or nothing.
std::optional<bj::array> ServerActor::changes(QString* why) {
    bj::array all;
    qint64 since = 0;
    for (;;) {
        const test::HttpReply r = _http.get(
            QStringLiteral("/api/v1/sync/changes?since=%1&limit=1000").arg(since), _token);
        const bj::value data = r.data();
        if (!_ok(r, why) || !data.is_array()) return std::nullopt;
        const bj::array& page = data.as_array();
        for (const bj::value& e : page) {
            // The last id seen is where the next page starts. This relies on the server listing
            // entries in rising id order, after `since`.
            since = e.as_object().at("id").to_number<qint64>();
            all.push_back(e);
        }
        if (page.size() < 1000) return all;
    }
}

bool ServerActor::upload(std::optional<qint64> folderId, const QString& name,
                         const QByteArray& bytes, std::optional<QString> fileUuid, QString* why) {
    try {
        UploadTarget target{folderId, name, bytes.size(), std::move(fileUuid), std::nullopt};
        // The reader holds its own copy of the bytes (shared, so cheap) and does not depend on the
        // caller's. A range past the end is cut short: of 10 bytes, 4 asked from offset 8 give 2.
        auto reader = [bytes](qint64 offset, qint64 length) { return bytes.mid(offset, length); };
        test::runTask(uploadInChunks(_api, target, reader), 120000);
        return true;
    } catch (const std::exception& e) {
        *why = QString::fromUtf8(e.what());
        return false;
    }
}

bool ServerActor::deleteFile(const QString& uuid, QString* why) {
    return _ok(_http.del(QStringLiteral("/api/v1/sync/files/") + uuid, _token), why);
}

bool ServerActor::deleteFolder(qint64 id, QString* why) {
    return _ok(_http.del(QStringLiteral("/api/v1/folders/%1").arg(id), _token), why);
}

// No parent is sent as null, which puts the folder at the top. `id` may be null when the caller
// does not need it; the answer's content is then not looked at.
bool ServerActor::createFolder(const QString& name, std::optional<qint64> parentId, QString* why,
                               qint64* id) {
    bj::object body;
    body["name"] = json::toJson(name);
    body["parent_id"] = json::orNull(parentId);
    const test::HttpReply r = _http.json("POST", QStringLiteral("/api/v1/folders"), _token, body);
    if (!_ok(r, why)) return false;
    if (id) {
        const bj::value data = r.data();
        // When the id was asked for and the answer has none, the result is false although the
        // server accepted the request.
        const bj::value* v = data.is_object() ? data.as_object().if_contains("id") : nullptr;
        if (!v || !v->is_number()) {
            *why = QStringLiteral("the new folder has no id");
            return false;
        }
        *id = v->to_number<qint64>();
    }
    return true;
}

// `what` is the collection in the address: "folders" with id 7 goes to /api/v1/folders/7. The body
// is sent as given.
bool ServerActor::patch(const QString& what, qint64 id, const bj::object& body, QString* why) {
    return _ok(_http.json("PATCH", QStringLiteral("/api/v1/%1/%2").arg(what).arg(id), _token, body),
               why);
}

// ---- the server's store ------------------------------------------------------------

std::optional<QSet<QString>> serverKeptContents(const QString& dataDir, const QString& email,
                                                QString* why) {
    // Qt keeps connections in a table by name, so a fresh name keeps calls from replacing each
    // other's connection.
    const QString name = QUuid::createUuid().toString();
    std::optional<QSet<QString>> out;
    {
        // This block ends the lives of the query and the database handle before removeDatabase,
        // which needs the connection to be out of use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dataDir + QStringLiteral("/velmora.sqlite"));
        // Read-only, so looking cannot alter the server's data, and a missing database is an error
        // instead of a new empty file.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            *why = db.lastError().text();
        } else {
            QSqlQuery q(db);
            // Collects the hashes of the user's trashed files and of the stored versions of all
            // the user's files, trashed or not. UNION drops duplicates. The address is bound twice
            // because each half has its own placeholder.
            q.prepare(QStringLiteral(
                "SELECT f.hash_sha256 FROM files f JOIN users u ON u.id = f.owner_id "
                "WHERE u.email = ? AND f.trashed_at IS NOT NULL "
                "UNION SELECT v.hash_sha256 FROM file_versions v JOIN files f ON f.id = "
                "v.file_id JOIN users u ON u.id = f.owner_id WHERE u.email = ?"));
            q.addBindValue(email);
            q.addBindValue(email);
            if (!q.exec()) {
                *why = q.lastError().text();
            } else {
                // Set only once the query has run, so an empty set means nothing is kept, while no
                // value means the store could not be read.
                out.emplace();
                while (q.next())
                    out->insert(q.value(0).toString());
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

// Meant for a fresh target: QFile::copy does not overwrite, so a file already there makes the copy
// fail. What was copied before a failure stays.
bool copyTree(const QString& from, const QString& to, QString* why) {
    const QDir src(from);
    if (!QDir().mkpath(to)) {
        *why = QStringLiteral("cannot make %1").arg(to);
        return false;
    }
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString target = to + u'/' + src.relativeFilePath(it.filePath());
        // Folders are made as entries of their own, so empty ones are copied too.
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target)) {
                *why = QStringLiteral("cannot make %1").arg(target);
                return false;
            }
        } else if (!QFile::copy(it.filePath(), target)) {
            *why = QStringLiteral("cannot copy %1 to %2").arg(it.filePath(), target);
            return false;
        }
    }
    return true;
}

} // namespace velmora::fuzz
