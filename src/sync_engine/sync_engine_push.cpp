// The upstream half: scan the root, upload what changed, keep a conflicted
// copy when both sides changed, carry local deletions to the server.
#include "api/chunked_upload.h"
#include "common/app_log.h"
#include "common/errors.h"
#include "common/file_errors.h"
#include "common/hashing.h"
#include "platform/replace_file.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"
#include "sync_engine/sync_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <deque>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <utility>

namespace velmora {

namespace {

// One entry of the scan, in the order the push looks at them: a directory
// before everything inside it, entries in the order the file system lists them.
// What the scan cannot see into (a link, a directory it could not list or
// that lies too deep) is an entry too: nothing below it counts as deleted.
struct ScanItem {
    enum class Kind { File, Directory, Link, Unlisted, TooDeep };
    QString rel;
    Kind kind = Kind::File;
    FileStamp stamp;
    QString error; // why an Unlisted directory could not be listed

    bool isDir() const { return kind == Kind::Directory; }
    bool isFile() const { return kind == Kind::File; }
};

// One directory's entries, or why it could not be listed.
struct Listing {
    std::vector<DirEntry> entries;
    QString error;
};

Listing listOrError(const QString& dir) {
    Listing l;
    try {
        l.entries = listDirectory(dir);
    } catch (const std::exception& e) {
        l.error = errorText(e);
    }
    return l;
}

void layOut(const QString& rel, QHash<QString, Listing>& listings, std::vector<ScanItem>& out) {
    using Kind = ScanItem::Kind;
    Listing listing = listings.take(rel);
    if (!listing.error.isEmpty()) {
        out.push_back(ScanItem{rel, Kind::Unlisted, {}, listing.error});
        return;
    }
    for (DirEntry& e : listing.entries) {
        const QString childRel = joinPath(rel, e.name);
        if (e.type == DirEntry::Type::Directory) {
            if (pathDepth(childRel) > kMaxFolderDepth) {
                out.push_back(ScanItem{childRel, Kind::TooDeep, {}, {}});
                continue;
            }
            out.push_back(ScanItem{childRel, Kind::Directory, e.stamp, {}});
            layOut(childRel, listings, out);
        } else if (e.type == DirEntry::Type::Link) {
            out.push_back(ScanItem{childRel, Kind::Link, {}, {}});
        } else if (e.type == DirEntry::Type::File && !isSkippedName(e.name)) {
            out.push_back(ScanItem{childRel, Kind::File, e.stamp, {}});
        }
    }
}

// The scan of the tree below `root`. The directories of one depth are listed
// side by side on the thread pool (the listing is mostly one stat per entry,
// and both cores can do it), then the listings are laid out in the order of
// a depth-first walk: a directory before what it holds, entries in the order
// the file system lists them. Nothing blocks a pool thread: each depth is
// awaited here.
QCoro::Task<std::vector<ScanItem>> walk(QString root) {
    auto listOne = [root](const QString& rel) {
        return listOrError(rel.isEmpty() ? root : root + u'/' + rel);
    };
    QHash<QString, Listing> listings;
    QStringList level{QString()};
    while (!level.isEmpty()) {
        QFuture<Listing> listing = QtConcurrent::mapped(level, listOne);
        co_await listing;
        const QList<Listing> listed = listing.results();
        QStringList next;
        for (qsizetype i = 0; i < level.size(); ++i) {
            for (const DirEntry& e : listed[i].entries) {
                const QString child = joinPath(level[i], e.name);
                if (e.type == DirEntry::Type::Directory && pathDepth(child) <= kMaxFolderDepth)
                    next << child;
            }
            listings.insert(level[i], listed[i]);
        }
        level = std::move(next);
    }
    std::vector<ScanItem> out;
    layOut(QString(), listings, out);
    co_return out;
}

// What the user leaves out (a folder not synchronised here, an ignored name)
// is neither sent nor, when recorded, taken for deleted here: it goes from
// the scan to what the scan did not see, with everything below it.
void leaveOut(std::vector<ScanItem>& items, QSet<QString>& unseen,
              const std::function<bool(const QString&, bool)>& leavesOut) {
    std::vector<ScanItem> kept;
    kept.reserve(items.size());
    QString skipping;
    for (ScanItem& it : items) {
        if (!skipping.isEmpty() && isAtOrBelow(it.rel, skipping)) continue;
        skipping.clear();
        if (!it.rel.isEmpty() && leavesOut(it.rel, it.isDir())) {
            unseen.insert(it.rel);
            skipping = it.rel;
            continue;
        }
        kept.push_back(std::move(it));
    }
    items = std::move(kept);
}

struct Hashed {
    QString hash;
    qint64 size = 0;
    qint64 hashedAtNs = 0;
    QString error;
    // Not read ahead: a new file that is sent whole is hashed as it is read
    // for sending (see SyncEngine::_planUpload), so it is read once, not twice.
    bool atSend = false;
    bool fromCache = false; // vouched for by the hash cache: not read at all
};

Hashed hashJob(const QString& path) {
    Hashed h;
    h.hashedAtNs = nowNs();
    try {
        const FileDigest d = hashFile(path);
        h.hash = d.sha256;
        h.size = d.size;
    } catch (const std::exception& e) {
        h.error = errorText(e);
    }
    return h;
}

// Hashes the files of a scan ahead of the push, on the thread pool (both
// cores), while the push works through them in order on the event loop. A
// file whose hash the cache vouches for is not read at all, nor one that
// `hashedAtSend` names.
class HashPipeline {
public:
    using Predicate = std::function<bool(const ScanItem&)>;
    HashPipeline(const std::vector<ScanItem>& items, const QString& root, const HashCache& cache,
                 Predicate hashedAtSend)
        : _items(items)
        , _root(root)
        , _cache(cache)
        , _hashedAtSend(std::move(hashedAtSend)) {}

    QCoro::Task<Hashed> get(size_t i) {
        _fill(i);
        Slot& slot = _slots[i - _base];
        if (slot.ready) co_return std::move(*slot.ready);
        QFuture<Hashed> future = std::move(*slot.job);
        slot.job.reset();
        --_jobs;
        co_return co_await future;
    }

    // The hash of item i when the cache vouches for it: known now, without a
    // wait (most files of most pushes).
    const Hashed* vouched(size_t i) {
        _fill(i);
        const Slot& slot = _slots[i - _base];
        return slot.ready && slot.ready->fromCache ? &*slot.ready : nullptr;
    }

private:
    // What is known of one item: its hash, or the job computing it.
    struct Slot {
        std::optional<Hashed> ready;
        std::optional<QFuture<Hashed>> job;
    };

    // Items are asked for in order: those before `from` are done with (a
    // job of one passed over is left to end on its own).
    void _dropBefore(size_t from) {
        while (!_slots.empty() && _base < from) {
            if (_slots.front().job) --_jobs;
            _slots.pop_front();
            ++_base;
        }
        if (_slots.empty()) _base = _next = std::max(_next, from);
    }

    void _fill(size_t from) {
        const int window = std::max(4, QThreadPool::globalInstance()->maxThreadCount() * 3);
        // Files the cache vouches for start no job: without a bound on the
        // items looked at too, the first call would go through the whole
        // tree and hold a result for every file.
        constexpr size_t kItemsAhead = 4096;
        _dropBefore(from);
        while (_next < _items.size() && _jobs < window && _next < from + kItemsAhead) {
            const ScanItem& it = _items[_next];
            Slot slot;
            if (it.isFile()) {
                if (auto hit = _cache.lookup(it.rel, it.stamp)) {
                    slot.ready = Hashed{std::move(*hit), it.stamp.size, 0, {}, false, true};
                } else if (_hashedAtSend(it)) {
                    slot.ready = Hashed{{}, it.stamp.size, 0, {}, true};
                } else {
                    const QString path = _root + u'/' + it.rel;
                    slot.job = QtConcurrent::run([path] { return hashJob(path); });
                    ++_jobs;
                }
            }
            _slots.push_back(std::move(slot));
            ++_next;
        }
    }

    const std::vector<ScanItem>& _items;
    QString _root;
    const HashCache& _cache;
    Predicate _hashedAtSend;
    std::deque<Slot> _slots; // items _base, _base + 1, … up to _next
    size_t _base = 0;
    size_t _next = 0;
    int _jobs = 0; // slots with a job under way
};

// A file written to while it was read for sending: what was read may hold
// blocks of two versions, so the upload is abandoned before it is completed
// and the next push sends the file as it is then.
class ChangedWhileSent : public Error {
public:
    using Error::Error;
};

ChangedWhileSent changedWhileSent(const QString& rel) {
    return ChangedWhileSent(
        QStringLiteral("push: %1 cambió mientras se enviaba; se enviará de nuevo").arg(rel));
}

// The hash to record for an upload: that of the bytes sent, unless the
// server says it holds other bytes; then its word is recorded, and the next
// push finds the file changed here and sends it again as a new version.
QString landedHash(const QString& rel, const QString& sentHash, const UploadDone& done) {
    if (!done.hash || *done.hash == sentHash) return sentHash;
    AppLog::log(QStringLiteral("push: el servidor guardó otro contenido para %1 (%2, enviado %3)")
                    .arg(rel, done.hash->left(10), sentHash.left(10)));
    return *done.hash;
}

// A change of `rel` held back while the server's version may have changed unseen.
void logWaitingForServer(const QString& rel) {
    AppLog::log(QStringLiteral("push: %1 espera a conocer la versión del servidor").arg(rel));
}

// Why the scan could not look into a directory.
QString unseenLine(const ScanItem& item) {
    if (item.kind == ScanItem::Kind::TooDeep)
        return QStringLiteral("Carpeta «%1»: está a más de %2 niveles")
            .arg(item.rel, QString::number(kMaxFolderDepth));
    return QStringLiteral("Carpeta «%1»: no se pudo leer (%2)").arg(item.rel, item.error);
}

QString prefix(const std::optional<QString>& s) {
    return s ? s->left(10) : QString();
}

// "upload: REL (uuid=…, folder=…, N bytes)". Every value goes in one arg()
// call: a name holding "%1" stays as it is.
QString uploadLine(const QString& rel, const std::optional<QString>& uuid,
                   std::optional<qint64> folderId, qint64 size) {
    return QStringLiteral("upload: %1 (uuid=%2, folder=%3, %4 bytes)")
        .arg(rel, uuid.value_or(QStringLiteral("null")),
             folderId ? QString::number(*folderId) : QStringLiteral("null"), QString::number(size));
}

// Small files are uploaded whole (initiate, their one chunk, complete) ahead of
// the push's turn, a few at a time, so that the requests of several files are
// on their way together instead of one round trip after another. What a file
// sent ahead holds in memory (its content, one chunk at most) is bounded too.
// Fewer uploads than transfer threads: a file opened meanwhile still finds one.
constexpr size_t kUploadsAhead = 6;
constexpr qint64 kUploadBytesAhead = 3 * SyncEngine::kChunkSize;

} // namespace

// An upload the scan decided on, waiting for its turn. Everything the push
// shows of an upload (its log lines, `pending`, the bytes counted, the manifest
// entry) happens at its turn, in scan order, as if the uploads ran one after
// the other. Only a small file's upload itself may have run ahead; if an
// earlier upload fails or the engine stops, the uploads already under way are
// waited for and those that reached the server are recorded.
struct SyncEngine::PushUpload {
    QString rel;
    QString local;
    QString changeLine;
    std::optional<QString> fileUuid;
    std::optional<qint64> folderId;
    // A new version: the server's version it was made from (see StaleBaseError).
    std::optional<QString> baseHash;
    // Sent ahead: the content as read, its hash, or why it could not be read.
    bool ahead = false;
    qint64 size = 0;
    QString sentHash;
    QString readError;
    bool changedWhileRead = false;                  // not sent: see ChangedWhileSent
    std::optional<QCoro::Task<UploadDone>> sending; // yields what the completion says
    // What the scan found (for a new file whose upload fails).
    QString scanHash;
    qint64 scanSize = 0;
};

SyncEngine::PushUpload SyncEngine::_planUpload(QString rel, QString local, QString changeLine,
                                               std::optional<QString> fileUuid,
                                               std::optional<qint64> folderId,
                                               std::optional<QString> baseHash, qint64 scannedSize,
                                               QString scanHash, const FileStamp* unhashed) {
    PushUpload u{rel, local, changeLine, fileUuid, folderId,     baseHash, false,
                 0,   {},    {},         false,    std::nullopt, scanHash, scannedSize};
    if (scannedSize > kChunkSize) return u; // chunk by chunk from disk at its turn
    const qint64 readAtNs = nowNs();
    const std::optional<FileStamp> before = fileStamp(local);
    QFile file(local);
    if (!file.open(QIODevice::ReadOnly)) {
        u.ahead = true;
        u.readError =
            tr("No se pudo leer %1: %2").arg(local, fileErrorReason(file, lastSystemError()));
        return u;
    }
    if (file.size() > kChunkSize) return u; // it grew: read at its turn
    const QByteArray whole = file.readAll();
    u.ahead = true;
    u.size = file.size();
    if (whole.size() != u.size) {
        u.readError =
            tr("No se pudo leer %1: %2").arg(local, fileErrorReason(file, lastSystemError()));
        return u;
    }
    const std::optional<FileStamp> after = fileStamp(local);
    if (!before || after != before) {
        u.changedWhileRead = true; // written to meanwhile: these bytes are not sent
        return u;
    }
    u.sentHash = Sha256::of(whole);
    // Not hashed by the scan: the hash of what was read stands for the
    // scanned file if the file is still as it was scanned.
    if (unhashed && after == *unhashed) _hashCache.record(rel, *unhashed, readAtNs, u.sentHash);
    _recordSending(u);
    u.sending = _api->uploadWhole(folderId, baseName(rel), whole, fileUuid, u.baseHash);
    return u;
}

void SyncEngine::_logUpload(const PushUpload& u) {
    AppLog::log(uploadLine(u.rel, u.fileUuid, u.folderId, u.size));
}

void SyncEngine::_recordSending(const PushUpload& u) {
    // What leaves is on record before it leaves: if the run is killed before
    // the server's answer is recorded, the next run knows these bytes as its
    // own when the server shows them, and a deletion made here meanwhile
    // goes to the server instead of bringing the file back. The same holds
    // when the upload fails: its answer may have been lost after the work was
    // done. A new file is recorded without a UUID (adopted when the feed shows
    // the server has exactly these bytes, sent again by the next push
    // otherwise); a new version as the one on its way (`sending`), the
    // synchronised one kept.
    const QString hash = u.sentHash.isEmpty() ? u.scanHash : u.sentHash;
    if (hash.isEmpty()) return;
    const ManifestEntry* e = _manifest->files.find(u.rel);
    if (u.fileUuid) {
        if (!e || e->uuid != u.fileUuid) return;
        ManifestEntry onItsWay = *e;
        onItsWay.sending = hash;
        _manifest->put(u.rel, onItsWay);
        return;
    }
    if (e && e->uuid) return;
    _manifest->put(u.rel,
                   ManifestEntry{std::nullopt, hash, u.sentHash.isEmpty() ? u.scanSize : u.size});
}

void SyncEngine::_recordUpload(const PushUpload& u, const UploadDone& done) {
    const QString landed = landedHash(u.rel, u.sentHash, done);
    _manifest->put(u.rel, ManifestEntry{done.uuid ? done.uuid : u.fileUuid, landed, u.size});
    _manifest->noteSent(landed); // the feed owes its event: see _ownUploadLost
    _report(ActivityEntry::Kind::Uploaded, u.rel);
}

QCoro::Task<void> SyncEngine::_uploadTurn(PushUpload& u) {
    AppLog::log(u.changeLine);
    if (!u.ahead) {
        _recordSending(u);
        // A new file not hashed by the scan is hashed as it is sent (read
        // once): on record as sent once all of it is read, before the
        // server is asked to complete it.
        std::function<void(const QString&, qint64)> hashed;
        if (u.scanHash.isEmpty())
            hashed = [this, &u](const QString& hash, qint64 size) {
                u.sentHash = hash;
                u.size = size;
                _recordSending(u);
            };
        const ManifestEntry entry = co_await _uploadChanged(u.rel, u.local, u.size, u.fileUuid,
                                                            u.folderId, u.baseHash, hashed);
        _manifest->put(u.rel, entry);
        _manifest->noteSent(entry.hash);
        _report(ActivityEntry::Kind::Uploaded, u.rel);
        co_return;
    }
    if (!u.readError.isEmpty()) throw Error(u.readError);
    if (u.changedWhileRead) throw changedWhileSent(u.rel);
    _logUpload(u);
    if (_state) {
        _state->incrementPending();
        _state->addBytesToSend(u.size);
    }
    UploadDone done;
    try {
        done = co_await std::move(*u.sending);
        u.sending.reset();
        if (_state && u.size > 0) _state->addBytesSent(u.size);
    } catch (...) {
        if (_state) _state->decrementPending();
        throw;
    }
    if (_state) _state->decrementPending();
    _recordUpload(u, done);
}

QCoro::Task<void> SyncEngine::_settleUploads(std::deque<PushUpload>& uploads, size_t keep) {
    while (uploads.size() > keep) {
        // Stopped: no upload starts its turn any more.
        if (!_running) {
            co_await _finishAhead(uploads);
            co_return;
        }
        PushUpload u = std::move(uploads.front());
        uploads.pop_front();
        std::exception_ptr failure;
        try {
            co_await _uploadTurn(u);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        std::optional<StaleBaseError> stale;
        try {
            std::rethrow_exception(failure);
        } catch (const ChangedWhileSent& e) {
            // Not a failure: the file is being written, and the change that
            // wrote it brings another push.
            AppLog::log(errorText(e));
            _notSent(tr("«%1» cambió mientras se enviaba; se enviará de nuevo").arg(u.rel));
            continue;
        } catch (const StaleBaseError& e) {
            stale = e;
        } catch (...) {
        }
        if (stale) {
            co_await _versionRefused(u, *stale);
            continue;
        }
        // It is on record as sent (see _recordSending): it may still have
        // reached the server.
        if (const auto why = _itemFailure(failure)) {
            // This file only: the push goes on with the others.
            const QString line = tr("Archivo «%1»: no se pudo subir (%2)").arg(u.rel, *why);
            _passOver(QStringLiteral("upload:") + u.rel, line, u.rel, *why);
            _notSent(line);
            continue;
        }
        // The push ends here: the uploads after this one never get their turn.
        co_await _finishAhead(uploads);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> SyncEngine::_versionRefused(const PushUpload& u, const StaleBaseError& e) {
    // Another version reached the server after the one this one was made
    // from (another device sent the file at the same time): sent anyway it
    // would have replaced that one unseen. Both are kept, as in any
    // conflict: the content here goes to a conflicted copy, the server's
    // version comes down.
    const QString localHash = u.sentHash.isEmpty() ? u.scanHash : u.sentHash;
    AppLog::log(QStringLiteral("push: el servidor ya tiene otra versión de %1 (%2, base %3)")
                    .arg(u.rel, e.currentHash().left(10), prefix(u.baseHash)));
    const ManifestEntry theirs{u.fileUuid ? u.fileUuid : std::optional<QString>(e.fileUuid()),
                               e.currentHash(), 0};
    co_await _resolveConflict(u.rel, theirs, localHash);
}

QCoro::Task<void> SyncEngine::_finishAhead(std::deque<PushUpload>& uploads) {
    // What was sent ahead is waited for (nothing of the push outlives it). An
    // upload that reached the server is logged and recorded as at its turn:
    // the manifest then matches the server, so the next push neither sends it
    // again nor takes it for a conflict. One that failed stays on record as
    // sent (see _recordSending).
    for (PushUpload& later : uploads) {
        if (!later.sending) continue;
        try {
            const UploadDone done = co_await std::move(*later.sending);
            AppLog::log(later.changeLine);
            _logUpload(later);
            _recordUpload(later, done);
        } catch (...) {
        }
        later.sending.reset();
    }
    uploads.clear();
}

qint64 SyncEngine::_bytesAhead(const std::deque<PushUpload>& uploads) {
    qint64 bytes = 0;
    for (const PushUpload& u : uploads)
        if (u.sending) bytes += u.size;
    return bytes;
}

// One push: the tree as scanned, its hashes on their way, the uploads under
// way and what the scan saw.
struct SyncEngine::PushRun {
    std::vector<ScanItem> items;
    std::unique_ptr<HashPipeline> hashes; // over `items`, which stay in place
    std::deque<PushUpload> uploads;
    QSet<QString> seenFiles;
    QSet<QString> seenFolders;
    QSet<QString> unseen; // what the scan could not look into
    // Folders this push does not make on the server, nor anything in them
    // (also in `unseen`: nothing in them counts as deleted).
    QSet<QString> heldBack;
    // Where items moved here are now while their move waits: neither made
    // nor sent as new (what is below a folder of them is in `heldBack`).
    QSet<QString> movesWaiting;
    // Files where a recorded folder was, sent once the folder is gone.
    struct InPlaceOfFolder {
        size_t index;
        Hashed hashed;
    };
    std::vector<InPlaceOfFolder> inPlaceOfFolders;

    bool held(const QString& rel) const {
        if (heldBack.isEmpty()) return false;
        for (QString p = parentPath(rel); !p.isEmpty(); p = parentPath(p))
            if (heldBack.contains(p)) return true;
        return false;
    }
    void holdBack(const QString& rel) {
        heldBack.insert(rel);
        unseen.insert(rel);
    }
};

QCoro::Task<void> SyncEngine::_push() {
    auto self = shared_from_this();
    if (!_running) co_return;
    try {
        if (_state) _state->update(SyncStatus::syncing);
        // The watch's push may be the first to meet a server put back from
        // an older copy while this engine ran: it would delete by UUIDs that
        // server lost and make folders under ids it uses again. It stops at
        // the question instead; only a pull adopts such a server (reading
        // its feed from the start).
        co_await _cursorStillHolds(false);
        co_await _sentStillHolds();
        PushRun run;
        co_await _scanTree(run);
        leaveOut(run.items, run.unseen,
                 [this](const QString& rel, bool isDir) { return leavesOut(rel, isDir); });
        for (const QString& folder : _leftOutFolders)
            run.unseen.insert(folder);
        run.seenFiles.reserve(qsizetype(run.items.size()));
        // Moves among what is synchronised: one into a folder left out or
        // to an ignored name is the item gone from here.
        co_await _pushMovesOf(run);
        run.hashes = std::make_unique<HashPipeline>(
            run.items, _rootDir, _hashCache, [this](const ScanItem& it) {
                // A file the server never confirmed is sent whatever its hash
                // (decidePush): its hash is taken as it is read for sending,
                // whole or chunk by chunk, so it is read once.
                const ManifestEntry* e = _manifest->files.find(it.rel);
                return !(e && e->uuid);
            });
        if (!co_await _pushItems(run)) {
            // The tree was not read to its end: nothing is deleted, what was
            // sent is recorded.
            _saveManifest();
            _hashCache.save();
            co_return;
        }
        co_await _finishPush(run);
    } catch (const std::exception& e) {
        _pushFailed(e);
    }
}

QCoro::Task<void> SyncEngine::_scanTree(PushRun& run) {
    const QString root = _rootDir;
    // The tree is walked on the thread pool. The server's listing is read
    // only when a decision first needs it (see _needServerListing).
    QCoro::Task<std::vector<ScanItem>> walking = walk(root);
    _serverListing.reset();
    std::exception_ptr rootGone;
    try {
        _requireRoot();
    } catch (...) {
        rootGone = std::current_exception();
    }
    run.items = co_await std::move(walking); // never left running
    if (rootGone) std::rethrow_exception(rootGone);
    if (std::any_of(run.items.begin(), run.items.end(),
                    [](const ScanItem& it) { return it.kind == ScanItem::Kind::Unlisted; })) {
        // A listing failed while the root was being checked (a drive still
        // being mounted, a folder renamed meanwhile): the scan that counts is
        // the one made after the root was found in place.
        QCoro::Task<std::vector<ScanItem>> again = walk(root);
        run.items = co_await std::move(again);
    }
}

QCoro::Task<bool> SyncEngine::_pushItems(PushRun& run) {
    std::exception_ptr failure;
    bool stopped = false;
    try {
        for (size_t i = 0; i < run.items.size(); ++i) {
            // A stopped engine (the window closing) ends its push between
            // files: what is under way finishes, nothing new starts.
            if (!_running) {
                stopped = true;
                break;
            }
            const ScanItem& item = run.items[i];
            if (item.kind == ScanItem::Kind::Unlisted && item.rel.isEmpty())
                throw Error(item.error); // the root itself: nothing can be told
            if (run.held(item.rel) || run.movesWaiting.contains(item.rel)) continue;
            if (item.isDir()) {
                co_await _pushFolder(run, item.rel);
            } else if (item.isFile()) {
                // Most files of most pushes: the cache vouches for a hash the
                // record holds as the server's. Nothing to wait for.
                if (const Hashed* h = run.hashes->vouched(i)) {
                    const ManifestEntry* e = _manifest->files.find(item.rel);
                    if (e && e->uuid && e->hash == h->hash) {
                        run.seenFiles.insert(item.rel);
                        continue;
                    }
                }
                co_await _pushFile(run, i);
            } else {
                _passOverUnseen(run, i);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Uploads still under way settle before anything else happens; a failure
    // among them came earlier in the scan than one of the loop.
    co_await _settleUploads(run.uploads, 0);
    if (failure) std::rethrow_exception(failure);
    co_return !stopped && _running;
}

QCoro::Task<void> SyncEngine::_pushMovesOf(PushRun& run) {
    QList<StampedPath> files;
    QList<StampedPath> folders;
    for (const ScanItem& it : run.items) {
        if (it.isFile())
            files.append(StampedPath{it.rel, it.stamp});
        else if (it.isDir())
            folders.append(StampedPath{it.rel, it.stamp});
    }
    const MovesHeld held = co_await _pushMoves(std::move(files), std::move(folders));
    run.seenFiles += held.keptFiles;
    run.unseen += held.keptFolders;
    run.movesWaiting = held.waiting;
    for (const QString& rel : held.waitingFolders)
        run.heldBack.insert(rel);
}

void SyncEngine::_passOverUnseen(PushRun& run, size_t i) {
    const ScanItem& item = run.items[i];
    if (item.kind == ScanItem::Kind::Link)
        _behindLink(item.rel);
    else
        _passOver(QStringLiteral("unseen:") + item.rel, unseenLine(item));
    run.unseen.insert(item.rel);
}

QCoro::Task<void> SyncEngine::_pushFolder(PushRun& run, QString rel) {
    // A folder the server does not have yet is created after the uploads
    // before it, as in a push made one file at a time.
    if (!_folderKnownOnServer(rel)) co_await _settleUploads(run.uploads, 0);
    // A file recorded at its place: the server file makes way first.
    if (_manifest->files.contains(rel) && !co_await _folderReplacesFile(rel)) {
        run.holdBack(rel);
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await _ensureFolder(rel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Refused (its name, a place taken there): this folder and what it
        // holds wait, the rest of the push goes on.
        const auto why = _itemFailure(failure);
        if (!why) std::rethrow_exception(failure);
        const QString line =
            tr("Carpeta «%1»: no se pudo crear en el servidor (%2)").arg(rel, *why);
        _passOver(QStringLiteral("mkdir-server:") + rel, line, rel, *why);
        // What it holds stays here only: this run did not sync it.
        _notSent(line);
        run.holdBack(rel);
        co_return;
    }
    run.seenFolders.insert(rel);
}

QCoro::Task<bool> SyncEngine::_folderReplacesFile(QString rel) {
    co_await _needServerListing();
    const ManifestEntry recorded = *_manifest->files.find(rel);
    const ServerView server = _serverViewOf(recorded.uuid);
    const ManifestEntry entry = recorded.landed(server.hash);
    const FileToFolderAction action = decideFileBecameFolder(entry, server.hash, server.unsettled);
    AppLog::log(QStringLiteral("push: %1 es ahora una carpeta").arg(rel));
    switch (action) {
    case FileToFolderAction::Wait:
        logWaitingForServer(rel);
        co_return false;
    case FileToFolderAction::Forget:
        _manifest->drop(rel);
        co_return true;
    case FileToFolderAction::KeepServerCopy: {
        // The server's version stays here beside the folder, and goes up
        // again as a file of its own.
        if (const auto copy = co_await _conflictCopyFor(rel, *server.hash)) {
            try {
                co_await _downloadReplacing(*entry.uuid, *copy, std::nullopt);
            } catch (const std::exception& e) {
                AppLog::log(QStringLiteral("conflicto: no se pudo descargar %1: %2")
                                .arg(rel, errorText(e)));
                _report(ActivityEntry::Kind::Failed, rel, errorText(e));
                if (_endsTheRun(e)) throw;
                _notSent(tr("Carpeta «%1»: no se pudo descargar la versión del servidor del "
                            "archivo que ocupa su lugar (%2)")
                             .arg(rel, errorText(e)));
                co_return false;
            }
            AppLog::log(
                QStringLiteral("conflicto: %1 del servidor guardado como %2").arg(rel, *copy));
            _report(ActivityEntry::Kind::ConflictCopy, *copy);
            _notice = tr("Conflicto en \"%1\": se guardó una copia").arg(baseName(rel));
        }
        break;
    }
    case FileToFolderAction::DeleteFile:
        break;
    }
    switch (co_await _deleteServerFile(rel, *entry.uuid)) {
    case DeleteOutcome::Done:
        co_return true;
    case DeleteOutcome::Restore: {
        // The server keeps its file: the folder cannot take its place there.
        const QString line =
            tr("Carpeta «%1»: el servidor no permite borrar el archivo que ocupa su lugar")
                .arg(rel);
        _passOver(QStringLiteral("mkdir-server:") + rel, line);
        _notSent(line);
        co_return false;
    }
    case DeleteOutcome::Retry:
        // The folder and what it holds stay here only until the next push
        // gets the server file out of the way: this run did not sync them.
        _notSent(tr("Carpeta «%1»: espera a que se borre en el servidor el archivo que ocupa su "
                    "lugar")
                     .arg(rel));
        co_return false;
    }
    co_return false;
}

QCoro::Task<void> SyncEngine::_pushFile(PushRun& run, size_t i) {
    const ScanItem& item = run.items[i];
    run.seenFiles.insert(item.rel);
    Hashed h = co_await run.hashes->get(i);
    if (const ManifestEntry* e = _manifest->files.find(item.rel); h.atSend && e && e->uuid) {
        // Recorded meanwhile: what is decided now needs the hash.
        const QString path = localPath(item.rel);
        QFuture<Hashed> hashing = QtConcurrent::run(&hashJob, path);
        h = co_await hashing;
    }
    if (!h.error.isEmpty()) {
        // Seen, so not deleted anywhere; the next push reads it again.
        const QString line = tr("Archivo «%1»: no se pudo leer (%2)").arg(item.rel, h.error);
        _passOver(QStringLiteral("read:") + item.rel, line, item.rel, h.error);
        _notSent(line);
        co_return;
    }
    if (!h.fromCache && !h.atSend) _hashCache.record(item.rel, item.stamp, h.hashedAtNs, h.hash);

    const ManifestEntry* found = _manifest->files.find(item.rel);
    if (!found && _manifest->folders.contains(item.rel)) {
        // A folder that became a file here: the folder's deletion comes
        // first, with the other deletions (it may have to stay).
        run.inPlaceOfFolders.push_back({i, h});
        co_return;
    }
    // The common case first, without a copy of the entry: decidePush's "unchanged".
    if (found && found->uuid && found->hash == h.hash) co_return;
    co_await _needServerListing();
    const ServerView server = _serverViewOf(found ? found->uuid : std::nullopt);
    const std::optional<ManifestEntry> entry =
        found ? std::optional<ManifestEntry>(_landed(item.rel, server.hash)) : std::nullopt;

    const PushAction action = decidePush(entry, h.hash, server.hash, server.unsettled);
    if (action == PushAction::Unchanged) co_return;
    if (action == PushAction::Wait) {
        _waitForServer(item.rel);
        co_return;
    }
    const QString changeLine =
        QStringLiteral("push: cambio en %1 (local=%2, manifest=%3, server=%4)")
            .arg(item.rel, h.atSend ? QStringLiteral("al enviar") : h.hash.left(10),
                 entry && entry->hash ? prefix(entry->hash) : QStringLiteral("nuevo"),
                 server.hash ? prefix(server.hash) : QStringLiteral("-"));
    if (action == PushAction::Conflict) {
        co_await _settleUploads(run.uploads, 0);
        AppLog::log(changeLine);
        co_await _resolveConflict(item.rel, *entry, h.hash);
        co_return;
    }
    std::optional<QString> fileUuid =
        action == PushAction::UploadVersion ? entry->uuid : std::nullopt;
    // The server's version this one replaces, as recorded here: the server
    // refuses the new version if another one landed since.
    std::optional<QString> baseHash =
        action == PushAction::UploadVersion ? entry->hash : std::nullopt;
    const std::optional<qint64> folderId = _manifest->folders.idOf(parentPath(item.rel));
    if (action == PushAction::UploadNew) {
        // Sent without a file UUID onto a name the server holds, it would
        // become a new version of that file: the server's file is looked at first.
        const auto& places = _serverListing->places;
        const auto held = places.constFind(_placeOnServer(folderId, baseName(item.rel)));
        const std::optional<ServerVersion> atPlace =
            held != places.constEnd() ? std::optional(*held) : std::nullopt;
        if (atPlace && h.atSend) {
            QFuture<Hashed> hashing = QtConcurrent::run(&hashJob, localPath(item.rel));
            h = co_await hashing;
            if (!h.error.isEmpty()) co_return; // gone or unreadable meanwhile: the next push
        }
        const NewFileAction onPlace =
            decideNewFile(entry, h.hash, atPlace, !_serverListing->complete);
        if (onPlace == NewFileAction::UploadVersion) {
            fileUuid = atPlace->uuid;
            baseHash = atPlace->hash;
        } else if (onPlace != NewFileAction::Upload) {
            co_await _settleUploads(run.uploads, 0);
            co_await _meetServerFile(item.rel, onPlace, atPlace, h.hash, h.size);
            co_return;
        }
    }
    const qint64 size = std::min(h.size, kChunkSize);
    std::deque<PushUpload>& uploads = run.uploads;
    while (!uploads.empty() &&
           (uploads.size() >= kUploadsAhead || _bytesAhead(uploads) + size > kUploadBytesAhead))
        co_await _settleUploads(uploads, uploads.size() - 1);
    uploads.push_back(_planUpload(item.rel, localPath(item.rel), changeLine, fileUuid, folderId,
                                  baseHash, h.size, h.hash, h.atSend ? &item.stamp : nullptr));
}

QCoro::Task<void> SyncEngine::_finishPush(PushRun& run) {
    // Deletions reach the server only after the whole tree was read.
    _hashCache.retainOnly(run.seenFiles);
    co_await _carryDeletions(run.seenFiles, run.seenFolders, run.unseen);
    co_await _uploadInPlaceOfFolders(run);
    // The folders this push made on the server are known by their identity
    // from now on: renamed before the next push, each is moved there, not
    // deleted and made again.
    for (const ScanItem& it : run.items)
        if (it.isDir() && _manifest->folders.contains(it.rel) && !_hashCache.folderStamp(it.rel))
            _hashCache.recordFolder(it.rel, it.stamp);
    _saveManifest();
    _hashCache.save();
    if (!_heldDeletions.isEmpty()) {
        if (_state)
            _state->update(SyncStatus::error,
                           tr("Se eliminarían %1 archivos del servidor. Confirma para continuar.")
                               .arg(_heldDeletions.size()));
        emit massDeletionHeld(_heldDeletions.size());
        co_return;
    }
    _synced();
}

QCoro::Task<void> SyncEngine::_uploadInPlaceOfFolders(PushRun& run) {
    for (const PushRun::InPlaceOfFolder& waiting : run.inPlaceOfFolders) {
        const ScanItem& item = run.items[waiting.index];
        const Hashed& h = waiting.hashed;
        // Still recorded: its deletion waits, or it stays on the server for
        // what it holds (and the file made way for it as a conflicted copy).
        if (_manifest->folders.contains(item.rel)) {
            AppLog::log(QStringLiteral("push: %1 espera a que se borre la carpeta de ese nombre")
                            .arg(item.rel));
            // Still a file here, so not made way for: it is on this computer
            // only (the folder's deletion got no answer, or waits for the
            // user's word), and this run did not sync it.
            if (QFileInfo(localPath(item.rel)).isFile())
                _notSent(tr("Archivo «%1»: espera a que se borre en el servidor la carpeta que "
                            "ocupa su lugar")
                             .arg(item.rel));
            continue;
        }
        if (!QFileInfo(localPath(item.rel)).isFile()) continue;
        const QString changeLine =
            QStringLiteral("push: cambio en %1 (local=%2, manifest=nuevo, server=-)")
                .arg(item.rel, h.atSend ? QStringLiteral("al enviar") : h.hash.left(10));
        const std::optional<qint64> folderId = _manifest->folders.idOf(parentPath(item.rel));
        run.uploads.push_back(_planUpload(item.rel, localPath(item.rel), changeLine, std::nullopt,
                                          folderId, std::nullopt, h.size, h.hash,
                                          h.atSend ? &item.stamp : nullptr));
        co_await _settleUploads(run.uploads, 0);
    }
}

void SyncEngine::_pushFailed(const std::exception& e) {
    _noteBusyServer(e);
    _noteNoAnswer(e);
    // What reached the server before the failure is recorded at once: the
    // next run may be another process.
    try {
        _saveManifest();
    } catch (const std::exception&) {
    }
    // A stopped engine leaves the status to whoever comes next.
    if (!_running) return;
    _runFailure = errorText(e);
    if (_state) _state->update(SyncStatus::error, *_runFailure);
}

QCoro::Task<void> SyncEngine::_needServerListing() {
    if (_serverListing) co_return;
    if (_healListing) {
        _serverListing = std::move(_healListing);
        _healListing.reset();
        co_return;
    }
    try {
        const ServerFiles all = co_await _listServerFiles();
        _serverListing = _serverListingOf(all);
    } catch (const std::exception& e) {
        // Nothing known: every decision that needs the server's side waits
        // for the next push, and this run did not do what it was for.
        _noteNoAnswer(e);
        _runFailure =
            tr("No se pudo leer el listado de archivos del servidor: %1").arg(errorText(e));
        AppLog::log(QStringLiteral("push: ") + *_runFailure);
        _serverListing = ServerListing{};
    }
}

QString SyncEngine::_placeOnServer(std::optional<qint64> folderId, const QString& name) const {
    return (folderId ? QString::number(*folderId) : QString()) + u'/' + nameKey(name, _nameRule);
}

SyncEngine::ServerListing SyncEngine::_serverListingOf(const ServerFiles& all) const {
    ServerListing l;
    l.complete = all.complete;
    l.hashes.reserve(all.files.size());
    for (const RemoteFile& f : all.files) {
        if (f.hash) l.hashes.insert(f.uuid, *f.hash);
        if (f.id) l.ids.insert(f.uuid, *f.id);
        // Of two files with one place here, the first listed holds it.
        if (!f.name) continue;
        const QString place = _placeOnServer(f.folderId, *f.name);
        if (!l.places.contains(place))
            l.places.insert(place, ServerVersion{f.uuid, f.hash, f.size});
    }
    return l;
}

void SyncEngine::_keepListingForPush(const ServerFiles& all) {
    _healListing = _serverListingOf(all);
}

SyncEngine::ServerView SyncEngine::_serverViewOf(const std::optional<QString>& uuid) const {
    ServerView view;
    const bool listed = uuid && _serverListing && _serverListing->hashes.contains(*uuid);
    if (listed) view.hash = _serverListing->hashes.value(*uuid);
    // Not in a listing read only in part: it may be on a page that was not.
    view.unsettled = !_serverListing || (!listed && !_serverListing->complete) ||
                     (uuid && *uuid == _pendingUuid);
    return view;
}

GoneAction SyncEngine::_goneAction(const ManifestEntry& entry) const {
    const ServerView server = _serverViewOf(entry.uuid);
    return decideGone(entry.landed(server.hash), server.hash, server.unsettled);
}

ManifestEntry SyncEngine::_landed(const QString& rel, const std::optional<QString>& serverHash) {
    // A version this device sent, seen on the server: synchronised.
    const ManifestEntry& entry = *_manifest->files.find(rel);
    const ManifestEntry landed = entry.landed(serverHash);
    if (!(landed == entry)) _manifest->put(rel, landed);
    return landed;
}

bool SyncEngine::_folderKnownOnServer(const QString& rel) const {
    const auto id = _manifest->folders.idOf(rel);
    if (!id) return false;
    // A folder the server's last tree no longer lists was deleted there (its
    // deletion not applied here yet): what is still here goes into a new one.
    return _treeLoadedAt == 0 || _serverFolderIds.contains(*id);
}

QCoro::Task<void> SyncEngine::_ensureFolder(QString rel) {
    if (_folderKnownOnServer(rel)) co_return;
    const QString name = baseName(rel);
    const QString parent = parentPath(rel);
    std::optional<qint64> parentId;
    if (!parent.isEmpty()) {
        co_await _ensureFolder(parent);
        parentId = _manifest->folders.idOf(parent);
    }
    const std::optional<qint64> id = co_await _api->createFolder(name, parentId);
    if (!id) throw TypeError(QStringLiteral("folder: falta el id"));
    _manifest->folders.insert(rel, *id);
    _manifest->journalFolders(); // a kill now must not make it a stranger's folder
    _serverFolderIds.insert(*id);
}

QCoro::Task<ManifestEntry>
SyncEngine::_uploadChanged(QString rel, QString local, qint64 scannedSize,
                           std::optional<QString> fileUuid, std::optional<qint64> folderId,
                           std::optional<QString> baseHash,
                           std::function<void(const QString&, qint64)> hashed) {
    // The state of the file as it is opened: each chunk read must leave it
    // so, or the bytes sent could mix two versions (see ChangedWhileSent).
    const qint64 openedAtNs = nowNs();
    const std::optional<FileStamp> opened = fileStamp(local);
    auto file = std::make_shared<QFile>(local);
    if (!file->open(QIODevice::ReadOnly))
        throw Error(
            tr("No se pudo leer %1: %2").arg(local, fileErrorReason(*file, lastSystemError())));
    if (!opened) throw changedWhileSent(rel);
    const qint64 size = file->size();
    // A file of one chunk or less is read once: the bytes hashed are the bytes
    // sent. Larger files go chunk by chunk from disk, hashing what is sent
    // (each chunk is read, on the thread pool, while the one before is sent).
    struct Sent {
        Sha256 sha;
        std::optional<QString> hex;
        QString digest() {
            if (!hex) hex = sha.hex();
            return *hex;
        }
    };
    auto sent = std::make_shared<Sent>();
    QByteArray whole;
    if (size <= kChunkSize) {
        whole = file->readAll();
        if (whole.size() != size)
            throw Error(
                tr("No se pudo leer %1: %2").arg(local, fileErrorReason(*file, lastSystemError())));
        if (fileStamp(local) != opened) throw changedWhileSent(rel);
    }
    Q_UNUSED(scannedSize);

    AppLog::log(uploadLine(rel, fileUuid, folderId, size));

    ChunkReader reader = [file, sent, whole, local, rel, opened](qint64 offset, qint64 length) {
        QByteArray bytes;
        if (!whole.isNull() || length == 0) {
            bytes = whole.mid(offset, length);
        } else {
            if (!file->seek(offset)) return QByteArray();
            bytes = file->read(length);
            // Thrown before this chunk leaves: the upload is never completed.
            if (fileStamp(local) != opened) throw changedWhileSent(rel);
        }
        sent->sha.add(bytes);
        return bytes;
    };
    std::function<void()> beforeComplete = [sent, hashed, size, local, rel, opened] {
        // A chunk is read while the one before is sent: a write after the
        // last read still ends the upload before it is completed.
        if (fileStamp(local) != opened) throw changedWhileSent(rel);
        if (hashed) hashed(sent->digest(), size);
    };
    QPointer<SyncState> state = _state;
    UploadProgress progress = [state, last = qint64(0)](qint64 total) mutable {
        if (state) state->addBytesSent(total - last);
        last = total;
    };

    if (_state) {
        _state->incrementPending();
        _state->addBytesToSend(size);
    }
    UploadDone done;
    try {
        UploadTarget target{folderId, baseName(rel), size, fileUuid, baseHash};
        done = co_await uploadInChunks(_api, std::move(target), std::move(reader),
                                       std::move(progress), std::move(beforeComplete));
    } catch (...) {
        if (_state) _state->decrementPending();
        throw;
    }
    if (_state) _state->decrementPending();

    const QString hash = sent->digest();
    // Every chunk was read with the file as it was opened: what was sent is
    // what it holds, and the next push need not read it again.
    _hashCache.record(rel, *opened, openedAtNs, hash);
    co_return ManifestEntry{done.uuid ? done.uuid : fileUuid, landedHash(rel, hash, done), size};
}

QCoro::Task<void> SyncEngine::_resolveConflict(QString rel, ManifestEntry entry,
                                               QString localHash) {
    // The server's version is downloaded first; only once it is complete does
    // the local content go to a conflicted copy and the download take its
    // place. A failure changes nothing: the next push finds the same conflict.
    try {
        const DownloadResult got = co_await _downloadReplacing(*entry.uuid, rel, localHash);
        _manifest->put(rel, ManifestEntry{entry.uuid, got.sha256, got.size});
        _report(ActivityEntry::Kind::Downloaded, rel);
    } catch (const std::exception& e) {
        AppLog::log(
            QStringLiteral("conflicto: no se pudo descargar %1: %2").arg(rel, errorText(e)));
        _report(ActivityEntry::Kind::Failed, rel, errorText(e));
        if (_endsTheRun(e)) throw;
        // The local content stays here, not sent.
        _notSent(tr("Archivo «%1»: conflicto sin resolver; no se pudo descargar la versión del "
                    "servidor (%2)")
                     .arg(rel, errorText(e)));
    }
}

QCoro::Task<void> SyncEngine::_meetServerFile(QString rel, NewFileAction action,
                                              std::optional<ServerVersion> atPlace,
                                              QString localHash, qint64 size) {
    switch (action) {
    case NewFileAction::Upload:
    case NewFileAction::UploadVersion:
        break;
    case NewFileAction::Wait:
        _waitForServer(rel);
        break;
    case NewFileAction::Adopt:
        AppLog::log(QStringLiteral("push: %1 ya está en el servidor con este contenido").arg(rel));
        _manifest->put(rel, ManifestEntry{atPlace->uuid, localHash, size});
        break;
    case NewFileAction::Conflict:
        // Two files were made at one place: the local one is kept as a
        // conflicted copy and the server's takes the place. Until the
        // server's comes down, the local one stays here unsent.
        AppLog::log(QStringLiteral("push: conflicto en %1 (nuevo aquí; el servidor tiene %2)")
                        .arg(rel, prefix(atPlace->hash)));
        const ManifestEntry theirs{atPlace->uuid, atPlace->hash, 0};
        co_await _resolveConflict(rel, theirs, localHash);
        break;
    }
}

void SyncEngine::_synced() {
    if (!_state) return;
    // A server that does not answer: nothing is in sync until it does.
    if (_unreachable) {
        _state->update(SyncStatus::error, *_unreachable);
        return;
    }
    // What ended a step of the run is its outcome, whatever came after it.
    if (_runFailure) {
        _state->update(SyncStatus::error, *_runFailure);
        return;
    }
    // Files this run could not send or fetch: the run reached its end, so
    // it is "synced", but never without saying which files are still only
    // on one side (at every run, not only the first time one fails); a
    // single run of the command line ends with exit 1 for them.
    if (!_unsent.isEmpty()) {
        const QString& first = _unsent.first();
        _state->update(SyncStatus::synced, _unsent.size() == 1
                                               ? first
                                               : tr("%1 archivos no se pudieron sincronizar. %2")
                                                     .arg(QString::number(_unsent.size()), first));
        return;
    }
    _state->update(SyncStatus::synced, _notice.isEmpty() ? _selectionNotice : _notice);
}

void SyncEngine::_waitForServer(const QString& rel) {
    logWaitingForServer(rel);
    // Waiting on a listing that could not be read whole is no passing wait
    // (an event of the feed about to be applied): the run says so.
    if (_serverListing && !_serverListing->complete)
        _notSent(
            tr("Archivo «%1»: espera a poder leer el listado de archivos del servidor").arg(rel));
}

void SyncEngine::_notSent(const QString& line) {
    _unsent.append(line);
}

bool SyncEngine::_endsTheRun(const std::exception& e) {
    return dynamic_cast<const NetworkError*>(&e) || dynamic_cast<const WriteError*>(&e);
}

std::optional<QString> SyncEngine::_itemFailure(const std::exception_ptr& failure) {
    // A refusal of this one file, or a local failure to read it, stays with
    // the file. A lost connection, an expired session, a rate limit or a
    // server that is down ends the push.
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError&) {
        return std::nullopt;
    } catch (const ApiException& e) {
        static const QList<int> kWholeServer{401, 429, 502, 503, 504};
        if (kWholeServer.contains(e.status())) return std::nullopt;
        return errorText(e);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return std::nullopt;
    }
}

bool SyncEngine::_unseen(const QString& rel, const QSet<QString>& unseen) {
    // Below something the scan could not look into, or behind a link that is
    // there now: not seen is not deleted.
    for (QString p = rel; !p.isEmpty(); p = parentPath(p))
        if (unseen.contains(p)) return true;
    // Nor is what the user leaves out (whether it was a file or a folder).
    if (leavesOut(rel, false) || leavesOut(rel, true)) return true;
    return _behindLink(rel);
}

QCoro::Task<void> SyncEngine::_carryDeletions(const QSet<QString>& seenFiles,
                                              const QSet<QString>& seenFolders,
                                              const QSet<QString>& unseen) {
    // A recorded file not seen is decided on the server's side too. Every
    // recorded file seen (most pushes): nothing is gone, and the record is
    // gone through once.
    bool allSeen = true;
    for (const auto& [rel, entry] : _manifest->files) {
        if (seenFiles.contains(rel)) continue;
        allSeen = false;
        break;
    }
    if (!allSeen) co_await _needServerListing();
    QList<QString> goneFiles;
    qsizetype deleting = 0;
    for (const auto& [rel, entry] : _manifest->files) {
        if (allSeen) break;
        if (seenFiles.contains(rel) || _unseen(rel, unseen)) continue;
        goneFiles << rel;
        if (_goneAction(entry) == GoneAction::DeleteOnServer && !_restoring.contains(rel))
            ++deleting;
    }
    QList<QString> goneFolders;
    for (const auto& [rel, id] : _manifest->folders)
        if (!seenFolders.contains(rel) && !_unseen(rel, unseen)) goneFolders << rel;
    // Deepest first: a folder is looked at once what was in it is settled.
    std::stable_sort(
        goneFolders.begin(), goneFolders.end(),
        [](const QString& a, const QString& b) { return pathDepth(a) > pathDepth(b); });

    // Too many at once (an emptied mount point, a folder moved away by
    // mistake): nothing is deleted until the user says so.
    const bool confirmed = _allowMassDelete || std::exchange(_deletionsConfirmed, false);
    _heldDeletions.clear();
    _heldFolders.clear();
    if (!confirmed &&
        needsDeleteConfirmation(deleting, _manifest->files.size(), _massDeleteLimits)) {
        for (const QString& rel : goneFiles)
            if (_goneAction(*_manifest->files.find(rel)) == GoneAction::DeleteOnServer &&
                !_restoring.contains(rel))
                _heldDeletions << rel;
        _heldFolders = goneFolders; // held with them: a restore brings them back too
        AppLog::log(QStringLiteral("push: se retienen %1 borrados en el servidor hasta que se "
                                   "confirmen")
                        .arg(_heldDeletions.size()));
        co_return;
    }
    for (const QString& rel : goneFiles) {
        // The user had it restored: brought back again, never deleted.
        if (_restoring.contains(rel)) {
            co_await _restoreFromServer(rel, *_manifest->files.find(rel));
            continue;
        }
        co_await _deleteOnServer(rel);
    }
    for (const QString& rel : goneFolders) {
        // A folder of a file still being restored stays on the server.
        if (std::any_of(_restoring.begin(), _restoring.end(),
                        [&](const QString& f) { return isAtOrBelow(f, rel); })) {
            try {
                _tree.makeDirs(rel);
            } catch (const OutsideRoot&) {
            }
            continue;
        }
        co_await _deleteFolderOnServer(rel);
    }
    // Restored, or seen here again.
    _restoring.removeIf([&](const QString& rel) {
        return seenFiles.contains(rel) || QFileInfo(localPath(rel)).isFile() ||
               !_manifest->files.contains(rel);
    });
}

QCoro::Task<void> SyncEngine::_deleteOnServer(const QString& rel) {
    const ManifestEntry entry = *_manifest->files.find(rel);
    switch (_goneAction(entry)) {
    case GoneAction::Forget:
        if (!entry.uuid && entry.hash) co_await _deleteLandedUpload(rel, *entry.hash);
        _manifest->files.remove(rel);
        co_return;
    case GoneAction::Wait:
        logWaitingForServer(rel);
        co_return;
    case GoneAction::Restore:
        AppLog::log(QStringLiteral("push: %1 cambió en el servidor; se recupera en vez de borrarlo")
                        .arg(rel));
        // A folder on its way became a file here: it comes back with that
        // folder, which then stays (see _deleteFolderOnServer).
        for (QString p = parentPath(rel); !p.isEmpty(); p = parentPath(p))
            if (const QFileInfo fi(localPath(p)); fi.exists() && !fi.isDir()) co_return;
        co_await _restoreFromServer(rel, entry);
        co_return;
    case GoneAction::DeleteOnServer:
        break;
    }
    if (co_await _deleteServerFile(rel, *entry.uuid) == DeleteOutcome::Restore)
        co_await _restoreFromServer(rel, entry);
}

QCoro::Task<void> SyncEngine::_deleteLandedUpload(QString rel, QString hash) {
    // Without this the next pull would find them new there and bring the
    // file back, or the folder deleted here would keep them as someone
    // else's. The same bytes under the same name in the same folder are
    // taken for this device's own: nothing of anyone else's is lost by
    // deleting them.
    const QString parent = parentPath(rel);
    const std::optional<qint64> folderId =
        parent.isEmpty() ? std::nullopt : _manifest->folders.idOf(parent);
    if (!parent.isEmpty() && !folderId) co_return; // its folder never reached the server
    const qint64 key = folderId.value_or(0);
    if (!_landedListings.contains(key)) {
        try {
            _landedListings.insert(key, co_await _api->folders(folderId));
        } catch (const NetworkError&) {
            throw;
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("push: no se pudo leer la carpeta de %1 del servidor: %2")
                            .arg(rel, errorText(e)));
            co_return;
        }
    }
    for (const RemoteFile& f : _landedListings.value(key).files) {
        if (!f.name || f.hash != hash ||
            nameKey(*f.name, _nameRule) != nameKey(baseName(rel), _nameRule))
            continue;
        if (_manifest->files.firstPathOf(f.uuid)) continue; // recorded: another file's
        AppLog::log(
            QStringLiteral("push: %1 llegó al servidor aunque no se supo; se borra allí").arg(rel));
        co_await _deleteServerFile(rel, f.uuid);
        co_return;
    }
}

QCoro::Task<DeleteOutcome> SyncEngine::_deleteServerFile(QString rel, QString uuid) {
    std::optional<int> status;
    try {
        status = co_await _api->deleteFileStatus(uuid);
    } catch (const NetworkError&) {
    }
    const DeleteOutcome outcome = classifyDeletion(status);
    switch (outcome) {
    case DeleteOutcome::Done:
        AppLog::log(QStringLiteral("push: borrado en el servidor %1").arg(rel));
        _manifest->drop(rel);
        _report(ActivityEntry::Kind::DeletedOnServer, rel);
        break;
    case DeleteOutcome::Retry:
        // The entry stays: the next push tries again.
        AppLog::log(
            QStringLiteral("push: no se pudo borrar %1 en el servidor (%2); se reintentará")
                .arg(rel, status ? QString::number(*status) : QStringLiteral("sin respuesta")));
        break;
    case DeleteOutcome::Restore:
        break;
    }
    co_return outcome;
}

QCoro::Task<void> SyncEngine::_restoreFromServer(const QString& rel, const ManifestEntry& entry) {
    // The server keeps the file (the user may not delete it): it comes back
    // here rather than leaving the two sides apart.
    AppLog::log(QStringLiteral("push: el servidor no permite borrar %1; se recupera").arg(rel));
    try {
        const DownloadResult got = co_await _downloadReplacing(*entry.uuid, rel, std::nullopt);
        _manifest->put(rel, ManifestEntry{entry.uuid, got.sha256, got.size});
        _report(ActivityEntry::Kind::Downloaded, rel);
    } catch (const std::exception& e) {
        // Still recorded: the next push asks again.
        AppLog::log(QStringLiteral("push: no se pudo recuperar %1: %2").arg(rel, errorText(e)));
        _report(ActivityEntry::Kind::Failed, rel, errorText(e));
        if (dynamic_cast<const WriteError*>(&e)) throw; // the disk: the run ends
    }
}

QCoro::Task<GoneFolderContent> SyncEngine::_goneFolderContent(QString rel, qint64 id,
                                                              FolderListing& listing) {
    GoneFolderContent content;
    try {
        listing = co_await _api->folders(id);
        // A folder in it that cannot be read may be anyone's.
        content.known = listing.unreadableFolders == 0;
    } catch (const ApiException& e) {
        content.missing = e.status() == 404 || e.status() == 410;
    } catch (const std::exception& e) {
        // Not known: nothing is deleted on its word.
        AppLog::log(QStringLiteral("push: no se pudo leer la carpeta %1 del servidor: %2")
                        .arg(rel, errorText(e)));
    }
    for (const RemoteFile& f : listing.files) {
        // This device's own, as recorded, whose deletion is still to come;
        // anything else (a file added by someone, a version this device
        // never saw, a file moved there) is not this device's to delete.
        const auto at = _manifest->files.firstPathOf(f.uuid);
        const ManifestEntry* e = at ? _manifest->files.find(*at) : nullptr;
        if (e && isAtOrBelow(*at, rel) && e->landed(f.hash).hash == f.hash)
            ++content.pending;
        else
            ++content.unseen;
    }
    for (const RemoteFolder& f : listing.folders) {
        const auto at = _manifest->folders.pathOf(f.id);
        if (at && isAtOrBelow(*at, rel))
            ++content.pending;
        else
            ++content.unseen;
    }
    const QFileInfo here(localPath(rel));
    content.backHere = here.isDir() && !here.isSymLink();
    co_return content;
}

QCoro::Task<void> SyncEngine::_placeKeptFolder(QString rel, FolderListing listing) {
    // Its place here first: a file there (one that took the folder's place
    // here) becomes a conflicted copy.
    co_await _makeWayForFolder(rel, true);
    bool made = false;
    try {
        made = _tree.makeDirs(rel);
    } catch (const OutsideRoot&) {
    }
    if (!made) {
        _passOver(QStringLiteral("mkdir:") + rel,
                  QStringLiteral("Carpeta «%1»: no se pudo crear").arg(rel));
        co_return;
    }
    _placeKeys.reset();
    const std::optional<qint64> id = _manifest->folders.idOf(rel);
    for (RemoteFile f : listing.files) {
        f.folderId = id; // where it was listed
        // This device's own, its deletion still to come: not brought back.
        if (const auto at = _manifest->files.firstPathOf(f.uuid); at && isAtOrBelow(*at, rel)) {
            const ManifestEntry* e = _manifest->files.find(*at);
            if (e && e->landed(f.hash).hash == f.hash) continue;
        }
        const auto place = _placeOf(f);
        if (!place) continue;
        const ServerVersion version{f.uuid, f.hash, f.size};
        try {
            co_await _applyServerFile(*place, version);
        } catch (const NetworkError&) {
            throw;
        } catch (const std::exception& e) {
            // The feed or the next full reconciliation brings it.
            _passOver(QStringLiteral("keep:") + *place,
                      tr("Archivo «%1»: no se pudo descargar (%2)").arg(*place, errorText(e)),
                      *place, errorText(e));
        }
    }
    for (const RemoteFolder& f : listing.folders) {
        if (_manifest->folders.containsId(f.id)) continue; // placed by the tree
        const QString path = joinPath(rel, f.name);
        if (refusedNameReason(f.name, _nameRule) || pathDepth(path) > kMaxFolderDepth) continue;
        _manifest->folders.insert(path, f.id);
        _serverFolderIds.insert(f.id);
        FolderListing inner;
        try {
            inner = co_await _api->folders(f.id);
        } catch (const NetworkError&) {
            throw;
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("push: no se pudo leer la carpeta %1 del servidor: %2")
                            .arg(path, errorText(e)));
        }
        co_await _placeKeptFolder(path, inner);
    }
}

QCoro::Task<void> SyncEngine::_deleteFolderOnServer(const QString& rel) {
    const auto id = _manifest->folders.idOf(rel);
    if (!id) co_return;
    // Deleting a folder on the server takes everything in it: what it holds
    // is read right before, and anything this device never recorded there
    // keeps it.
    FolderListing listing;
    const GoneFolderContent content = co_await _goneFolderContent(rel, *id, listing);
    switch (decideGoneFolder(content)) {
    case GoneFolderAction::Forget:
        _manifest->folders.removePath(rel);
        co_return;
    case GoneFolderAction::Wait:
        AppLog::log(
            QStringLiteral("push: la carpeta %1 espera a que se borre lo que tiene").arg(rel));
        co_return;
    case GoneFolderAction::Keep:
        AppLog::log(QStringLiteral("push: la carpeta %1 tiene en el servidor %2 elementos que "
                                   "este equipo no conocía; se conserva y se vuelve a traer")
                        .arg(rel, QString::number(content.unseen)));
        co_await _placeKeptFolder(rel, listing);
        co_return;
    case GoneFolderAction::DeleteOnServer:
        break;
    }
    std::optional<int> status;
    try {
        status = co_await _api->deleteFolderStatus(*id);
    } catch (const NetworkError&) {
    }
    switch (classifyDeletion(status)) {
    case DeleteOutcome::Done:
        AppLog::log(QStringLiteral("push: carpeta borrada en el servidor %1").arg(rel));
        _manifest->folders.removePath(rel);
        _report(ActivityEntry::Kind::DeletedOnServer, rel);
        break;
    case DeleteOutcome::Retry:
        break;
    case DeleteOutcome::Restore:
        try {
            _tree.makeDirs(rel);
        } catch (const OutsideRoot&) {
        }
        break;
    }
}

QCoro::Task<void> SyncEngine::confirmMassDeletion() {
    auto self = shared_from_this();
    if (_heldDeletions.isEmpty()) co_return;
    AppLog::log(QStringLiteral("push: borrados confirmados (%1)").arg(_heldDeletions.size()));
    _heldDeletions.clear();
    _deletionsConfirmed = true;
    std::shared_ptr<SyncRun> run = _enqueue(Work::Push);
    if (!run->done) co_await qCoro(run.get(), &SyncRun::finished);
}

QCoro::Task<void> SyncEngine::restoreMassDeletion() {
    auto self = shared_from_this();
    const QList<QString> held = std::exchange(_heldDeletions, {});
    const QList<QString> folders = std::exchange(_heldFolders, {});
    if (held.isEmpty()) co_return;
    AppLog::log(QStringLiteral("push: se recuperan %1 archivos del servidor").arg(held.size()));
    co_await _acquire();
    // The folders first, the recorded ones gone with the files included: a
    // folder that is here again is not deleted on the server by a later push,
    // not even when a file of it could not be brought back.
    QStringList dirs = folders;
    for (const QString& rel : held)
        if (!parentPath(rel).isEmpty()) dirs << parentPath(rel);
    for (const QString& dir : dirs) {
        try {
            _tree.makeDirs(dir);
        } catch (const OutsideRoot&) {
        }
    }
    for (const QString& rel : held) {
        if (const ManifestEntry* e = _manifest->files.find(rel); e && e->uuid) {
            co_await _restoreFromServer(rel, *e);
            // Not here yet: the pushes that follow bring it back, never delete it.
            if (!QFileInfo(localPath(rel)).isFile()) _restoring.insert(rel);
        }
    }
    try {
        _saveManifest();
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("push: ") + errorText(e));
    }
    _release();
    _synced();
}

} // namespace velmora
