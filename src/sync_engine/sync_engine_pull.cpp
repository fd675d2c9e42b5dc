// The downstream half: the server's folder tree, the change feed, on-demand
// downloads and local path look-ups.
#include "api/errors.h"
#include "platform/replace_file.h"
#include "sync_engine/hashing.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace velmora {

namespace bj = boost::json;

namespace {

constexpr qsizetype kPageSize = 500;

// Resolves the relative path of one folder of the tree. A folder whose name
// would not stay one component inside the root, or that sits in a cycle of
// parents, has no path, and neither do the folders below it.
std::optional<QString> resolveFolderPath(qint64 id, const QHash<qint64, bj::object>& records,
                                         QHash<qint64, std::optional<QString>>& paths,
                                         QSet<qint64>& visiting) {
    if (auto it = paths.constFind(id); it != paths.constEnd()) return *it;
    auto rec = records.constFind(id);
    if (rec == records.constEnd()) return std::nullopt;
    if (visiting.contains(id)) return std::nullopt; // a cycle
    visiting.insert(id);
    const QString name = json::stringIf(*rec, "name").value_or(QString());
    const auto parentId = json::intIf(*rec, "parent_id");
    std::optional<QString> result;
    if (isSafeComponent(name)) {
        if (parentId && records.contains(*parentId)) {
            if (auto parent = resolveFolderPath(*parentId, records, paths, visiting))
                result = *parent + u'/' + name;
        } else {
            // A parent missing from the tree puts the folder at the top.
            result = name;
        }
    }
    visiting.remove(id);
    paths.insert(id, result);
    return result;
}

// Keeps the permissions of the file being replaced; a new file gets the usual
// read-write for its owner, read for the others.
void carryPermissions(QFile& tmp, const QString& target) {
    const QFileInfo old(target);
    if (old.exists())
        tmp.setPermissions(old.permissions());
    else
        tmp.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                           QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
}

} // namespace

// ---- Folder tree --------------------------------------------------------------

QCoro::Task<void> SyncEngine::_loadFolderTree() {
    _requireRoot();
    const bj::array tree = co_await _api->folderTree();
    QHash<qint64, bj::object> records;
    QList<qint64> order;
    for (const bj::value& v : tree) {
        const bj::object& rec = json::asObject(v, "folder");
        const auto id = json::optInt(rec, "id");
        if (!id) throw TypeError(QStringLiteral("folder: falta el id"));
        if (!json::optString(rec, "name"))
            throw TypeError(QStringLiteral("folder: falta el nombre"));
        if (!records.contains(*id)) order.append(*id);
        records.insert(*id, rec);
    }
    QHash<qint64, std::optional<QString>> resolved;
    QSet<qint64> visiting;
    QList<QPair<qint64, QString>> paths;
    for (qint64 id : order) {
        if (auto p = resolveFolderPath(id, records, resolved, visiting)) paths.append({id, *p});
    }

    _folderPaths.clear();
    _folderIds.clear();
    _manifest->folders.clear();
    for (const auto& [id, path] : paths) {
        _folderPaths.insert(id, path);
        _folderIds.insert(path, id);
    }
    for (const auto& [id, path] : paths)
        if (_folderIds.value(path) == id) _manifest->folders.insert(path, id);
    _saveManifest();

    for (const auto& [id, path] : paths) {
        const QString local = _fsPath(path);
        if (!QFileInfo(local).isDir() && !QDir().mkpath(local))
            throw Error(tr("No se pudo crear la carpeta %1").arg(local));
    }
}

// ---- Pull ---------------------------------------------------------------------

QCoro::Task<void> SyncEngine::_pull() {
    _requireRoot();
    if (_state) _state->update(SyncStatus::syncing);
    qint64 since = _manifest->cursor;
    for (;;) {
        const bj::array events = co_await _api->changes(since);
        for (const bj::value& v : events) {
            const bj::object& event = json::asObject(v, "event");
            const auto id = json::optInt(event, "id");
            if (!id) throw TypeError(QStringLiteral("event: falta el id"));
            try {
                co_await _applyEvent(event);
            } catch (const NetworkError&) {
                // The connection broke (mid-download, say): the pull ends here
                // and its cursor is not stored, so the next pull fetches this
                // file again instead of passing over it for good.
                throw;
            } catch (const std::exception&) {
                // One event that cannot be applied is passed over for good.
            }
            since = *id;
        }
        if (events.size() < size_t(kPageSize)) break;
    }
    _manifest->cursor = since;
    _saveManifest();
    if (_state) _state->update(SyncStatus::synced);
}

QCoro::Task<void> SyncEngine::_applyEvent(const bj::object& event) {
    const QString eventType = json::stringIf(event, "event_type").value_or(QString());
    bj::object metadata;
    if (const bj::value* md = json::find(event, "metadata"); md && !md->is_null())
        metadata = json::asObject(*md, "metadata");
    if (json::stringIf(event, "resource_type") == QStringLiteral("folder"))
        co_await _applyFolderEvent(eventType, std::move(metadata));
    else
        co_await _applyFileEvent(eventType, std::move(metadata));
}

QCoro::Task<QString> SyncEngine::_hashOf(QString rel, QString localPath) {
    if (const auto stamp = fileStamp(localPath)) {
        if (auto cached = _hashCache.lookup(rel, *stamp)) co_return *cached;
    }
    auto job = [localPath] { return hashFile(localPath); };
    QFuture<FileDigest> hashing = QtConcurrent::run(job);
    const FileDigest d = co_await hashing;
    co_return d.sha256;
}

QCoro::Task<DownloadResult> SyncEngine::_downloadInto(QString uuid, QString localPath) {
    const QString dir = QFileInfo(localPath).absolutePath();
    if (!QDir().mkpath(dir)) throw Error(tr("No se pudo crear la carpeta %1").arg(dir));
    // Downloaded beside the target under a name the push passes over, then
    // renamed over it: a failed download never leaves a truncated file.
    QTemporaryFile tmp(dir + QStringLiteral("/.velmora-XXXXXX.tmp"));
    if (!tmp.open()) throw Error(tr("No se pudo escribir en %1: %2").arg(dir, tmp.errorString()));
    const DownloadResult got = co_await _api->downloadTo(uuid, &tmp);
    if (!tmp.flush())
        throw Error(tr("No se pudo escribir %1: %2").arg(localPath, tmp.errorString()));
    carryPermissions(tmp, localPath);
    tmp.close();
    QString why;
    if (!replaceFile(tmp.fileName(), localPath, &why))
        throw Error(tr("No se pudo escribir %1: %2").arg(localPath, why));
    tmp.setAutoRemove(false);
    co_return got;
}

QCoro::Task<void> SyncEngine::_applyFileEvent(QString eventType, bj::object md) {
    const auto name = json::optString(md, "name");
    const auto uuid = json::optString(md, "uuid");
    const auto hash = json::optString(md, "hash_sha256");
    if (!name || !uuid) co_return;
    // A name that would leave its folder, or one that is never synchronised,
    // is not recorded: no server file is ever deleted for its name alone.
    if (!isSafeComponent(*name) || isSkippedName(*name)) co_return;
    const auto folderId = json::optInt(md, "folder_id");
    QString rel = *name;
    if (folderId && _folderPaths.contains(*folderId))
        rel = _folderPaths.value(*folderId) + u'/' + *name;

    if (eventType == QStringLiteral("file_deleted")) {
        // Deleted where we recorded it (a file moved first is found by UUID).
        const QString at = _manifest->files.firstPathOf(*uuid).value_or(rel);
        const ManifestEntry* entry = _manifest->files.find(at);
        const QString local = _fsPath(at);
        if (QFileInfo(local).isFile()) {
            // Only content that was synchronised goes: a local edit not yet
            // pushed, or a file never recorded, stays and is uploaded anew.
            if (entry && entry->uuid == uuid && entry->hash &&
                co_await _hashOf(at, local) == *entry->hash) {
                if (!QFile::remove(local)) throw Error(tr("No se pudo borrar %1").arg(local));
                _hashCache.remove(at);
            }
        }
        if (!entry || entry->uuid == uuid || !entry->uuid) _manifest->files.remove(at);
        co_return;
    }

    // A known file at a new place (renamed or moved on the server): move the
    // local copy along instead of leaving a stale one behind.
    if (const auto oldRel = _manifest->files.firstPathOf(*uuid); oldRel && *oldRel != rel) {
        const ManifestEntry old = *_manifest->files.find(*oldRel);
        const QString oldLocal = _fsPath(*oldRel);
        const QString newLocal = _fsPath(rel);
        _manifest->files.remove(*oldRel);
        _hashCache.remove(*oldRel);
        if (QFileInfo(oldLocal).isFile()) {
            if (!QFileInfo::exists(newLocal)) {
                QDir().mkpath(QFileInfo(newLocal).absolutePath());
                if (QFile::rename(oldLocal, newLocal) && !_manifest->files.contains(rel))
                    _manifest->files.insert(rel, old);
            } else if (old.hash && co_await _hashOf(*oldRel, oldLocal) == *old.hash) {
                QFile::remove(oldLocal); // an unchanged stale copy
            }
            // Otherwise the old copy holds local edits: it stays, unrecorded,
            // and the next push uploads it as a new file.
        }
    }

    const QString local = _fsPath(rel);
    const ManifestEntry* entry = _manifest->files.find(rel);
    const bool exists = QFileInfo(local).isFile();
    if (entry && entry->uuid == uuid && entry->hash == hash && exists) co_return;

    if (exists) {
        const QString localHash = co_await _hashOf(rel, local);
        if (hash && localHash == *hash) {
            // Already the server's content.
            _manifest->files.insert(rel, ManifestEntry{uuid, hash, QFileInfo(local).size()});
            co_return;
        }
        entry = _manifest->files.find(rel);
        if (!(entry && entry->hash == localHash)) {
            // Content that never reached the server is kept as a conflicted copy.
            const QString copy = _fsPath(conflictedCopyPath(rel));
            QString why;
            if (!replaceFile(local, copy, &why))
                throw Error(tr("No se pudo guardar una copia de %1: %2").arg(local, why));
        }
    }

    const DownloadResult got = co_await _downloadInto(*uuid, local);
    _hashCache.remove(rel);
    // The entry records the bytes received (the event's hash when they agree).
    _manifest->files.insert(rel, ManifestEntry{uuid, got.sha256, got.size});
}

void SyncEngine::_rekeyFolder(const QString& oldPath, const QString& newPath) {
    const QString oldPrefix = oldPath + u'/';
    auto moved = [&](const QString& p) { return newPath + p.mid(oldPath.size()); };

    for (const QString& p : _manifest->files.keys()) {
        if (!p.startsWith(oldPrefix)) continue;
        const ManifestEntry e = *_manifest->files.find(p);
        _manifest->files.remove(p);
        _manifest->files.insert(moved(p), e);
        _hashCache.remove(p);
    }
    for (const QString& p : _manifest->folders.keys()) {
        if (!p.startsWith(oldPrefix)) continue;
        const qint64 id = *_manifest->folders.find(p);
        _manifest->folders.remove(p);
        _manifest->folders.insert(moved(p), id);
    }
    for (auto it = _folderPaths.begin(); it != _folderPaths.end(); ++it) {
        if (it.value().startsWith(oldPrefix)) {
            _folderIds.remove(it.value());
            it.value() = moved(it.value());
            _folderIds.insert(it.value(), it.key());
        }
    }
}

QCoro::Task<void> SyncEngine::_applyFolderEvent(QString eventType, bj::object md) {
    const auto id = json::optInt(md, "id");
    const auto name = json::optString(md, "name");
    if (!id || !name) co_return;

    if (eventType == QStringLiteral("folder_deleted")) {
        if (!_folderPaths.contains(*id)) co_return;
        const QString path = _folderPaths.value(*id);
        const QString local = _fsPath(path);
        if (QFileInfo(local).isDir()) {
            QDir d;
            if (!d.rmdir(local) && !QDir(local).removeRecursively())
                throw Error(tr("No se pudo borrar la carpeta %1").arg(local));
        }
        _folderPaths.remove(*id);
        _folderIds.remove(path);
        _manifest->folders.remove(path);
        co_return;
    }

    if (!isSafeComponent(*name)) co_return;
    const auto parentId = json::optInt(md, "parent_id");
    const QString newPath = parentId && _folderPaths.contains(*parentId)
                                ? _folderPaths.value(*parentId) + u'/' + *name
                                : *name;
    const auto oldPath =
        _folderPaths.contains(*id) ? std::optional<QString>(_folderPaths.value(*id)) : std::nullopt;
    if (oldPath && *oldPath != newPath) {
        if (newPath.startsWith(*oldPath + u'/')) co_return; // into itself: no defined place
        const QString oldLocal = _fsPath(*oldPath);
        const QString newLocal = _fsPath(newPath);
        if (QFileInfo(oldLocal).isDir() && !QFileInfo::exists(newLocal)) {
            QDir().mkpath(QFileInfo(newLocal).absolutePath());
            if (!QDir().rename(oldLocal, newLocal))
                throw Error(tr("No se pudo mover la carpeta %1").arg(oldLocal));
        }
        _folderIds.remove(*oldPath);
        _manifest->folders.remove(*oldPath);
        // What the manifest knew below the old place now lives below the new one.
        _rekeyFolder(*oldPath, newPath);
    } else if (!oldPath) {
        const QString local = _fsPath(newPath);
        if (!QFileInfo(local).isDir() && !QDir().mkpath(local))
            throw Error(tr("No se pudo crear la carpeta %1").arg(local));
    }
    _folderPaths.insert(*id, newPath);
    _folderIds.insert(newPath, *id);
    _manifest->folders.insert(newPath, *id);
}

// ---- Services for the editing sessions -----------------------------------------

QCoro::Task<std::optional<QString>> SyncEngine::ensureLocal(QString uuid, QString relativePath) {
    auto self = shared_from_this();
    if (!isSafeRelativePath(relativePath)) co_return std::nullopt;
    const QString local = _fsPath(relativePath);
    if (QFileInfo(local).isFile()) co_return local;
    try {
        _requireRoot();
        const DownloadResult got = co_await _downloadInto(uuid, local);
        _manifest->files.insert(relativePath, ManifestEntry{uuid, got.sha256, got.size});
        _saveManifest();
        co_return local;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

std::optional<QString> SyncEngine::resolveLocalPath(const QString& uuid) const {
    if (const auto rel = _manifest->files.firstPathOf(uuid)) return _fsPath(*rel);
    return std::nullopt;
}

} // namespace velmora
