// The downstream half: the server's folder tree (reconciled by id), the change
// feed, the full reconciliation that heals what a lost event left behind,
// on-demand downloads and local path look-ups. What to do with each file is
// decided in sync_decisions; this file carries it out.
#include "common/app_log.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "platform/replace_file.h"
#include "sync_engine/sync_decisions.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <limits>
#include <qcoro/qcorofuture.h>

namespace velmora {

namespace {

constexpr qsizetype kPageSize = 500;
constexpr int kListingPageSize = 1000;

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
    // A tree with a folder that cannot be read is not a tree to place files by.
    const Records<RemoteFolder> tree = co_await _api->folderTree();
    if (!tree.unreadable.isEmpty())
        throw TypeError(QStringLiteral("carpeta ilegible en el árbol: %1 (%2)")
                            .arg(tree.unreadable.first().reason, tree.unreadable.first().excerpt));
    QList<ServerFolder> folders;
    folders.reserve(tree.items.size());
    for (const RemoteFolder& f : tree.items)
        folders.append(ServerFolder{f.id, f.name, f.parentId});
    // What is recorded here keeps its place against a newcomer of the same
    // name key.
    QSet<qint64> recorded;
    for (const auto& [path, id] : _manifest->folders)
        recorded.insert(id);
    QHash<QString, QString> takenByFiles;
    if (_nameRule != NameRule::Posix)
        for (const auto& [rel, entry] : _manifest->files)
            takenByFiles.insert(nameKey(rel, _nameRule), rel);
    const FolderPlacement placed = placeFolders(folders, _nameRule, recorded, takenByFiles);
    _treeLoadedAt = ++_exchanges;
    _serverFolderIds.clear();
    for (const ServerFolder& f : folders)
        _serverFolderIds.insert(f.id);
    _passedOverFolders.clear();
    _foldersGaveWay = false;
    for (const FolderPlacement::PassedOver& p : placed.passedOver) {
        _passedOverFolders.insert(p.id);
        if (!p.keptPath.isEmpty()) _foldersGaveWay = true;
        if (p.cause) _passOverServerItem(p.id, p.name, p.reason, p.keptPath);
    }
    _reconcileFolders(placed.paths);
    _placeKeys.reset();
    _saveManifest();
    // A folder new to this device where a file of it is (a file that became
    // a folder elsewhere), or where a file is still recorded too (a run
    // ended between the two): the file makes way first.
    for (const auto& [id, path] : placed.paths) {
        if (!QFileInfo(localPath(path)).isFile()) continue;
        if (recorded.contains(id) && !_manifest->files.contains(path)) continue;
        try {
            co_await _makeWayForFolder(path, true);
        } catch (const std::exception& e) {
            _passOver(
                QStringLiteral("mkdir:") + path,
                QStringLiteral("Carpeta «%1»: no se pudo crear (%2)").arg(path, errorText(e)));
        }
    }
    _makeFolders(placed.paths);
}

void SyncEngine::_makeFolders(const QList<QPair<qint64, QString>>& paths) {
    // Each folder on its own: one the file system refuses, or one behind a
    // link, stays out and the others are made.
    for (const auto& [id, path] : paths) {
        if (_behindLink(path) || QFileInfo(localPath(path)).isDir()) continue;
        try {
            if (_tree.makeDirs(path)) continue;
        } catch (const OutsideRoot&) {
        }
        _passOver(QStringLiteral("mkdir:") + path,
                  QStringLiteral("Carpeta «%1»: no se pudo crear").arg(path));
    }
}

void SyncEngine::_reconcileFolders(const QList<QPair<qint64, QString>>& serverPaths) {
    FolderIndex& index = _manifest->folders;
    // Folders that now live elsewhere on the server are moved here, parents
    // before children (a folder's new parent is in place before it arrives).
    QList<QPair<qint64, QString>> moves;
    for (const auto& [id, path] : serverPaths)
        if (const auto known = index.pathOf(id); known && *known != path) moves.append({id, path});
    std::stable_sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) {
        return pathDepth(a.second) < pathDepth(b.second);
    });
    for (const auto& [id, newPath] : moves) {
        // Earlier moves may have carried this folder along already.
        const auto oldPath = index.pathOf(id);
        if (oldPath && *oldPath != newPath) _moveFolderLocally(*oldPath, newPath);
    }
    // Then the tree as the server has it. Folders the server no longer lists
    // stay known until their deletion is applied (by the change feed, or by a
    // full reconciliation): forgetting them here would make the push take
    // their files for new ones.
    for (const auto& [id, path] : serverPaths)
        index.insert(path, id);
}

void SyncEngine::_moveFolderLocally(const QString& oldPath, const QString& newPath) {
    if (_behindLink(oldPath) || _behindLink(newPath)) {
        // Nothing is moved through a link: the files recorded at the old
        // place find their new one through their UUIDs.
        _manifest->folders.removePath(oldPath);
        return;
    }
    const QString oldLocal = localPath(oldPath);
    const QString newLocal = localPath(newPath);
    const bool oldThere = QFileInfo(oldLocal).isDir();
    const bool newTaken = QFileInfo::exists(newLocal);
    if (oldThere && newTaken) {
        // Both exist: the old directory stays as it is, with its entries, and
        // its files find their new place through their UUIDs (moved, or
        // kept beside as new files when something is in the way).
        AppLog::log(
            QStringLiteral("pull: %1 ya existe; %2 se queda donde está").arg(newPath, oldPath));
        _manifest->folders.removePath(oldPath);
        return;
    }
    if (oldThere) {
        bool moved = false;
        try {
            moved = _tree.makeDirs(parentPath(newPath)) && _tree.rename(oldPath, newPath);
        } catch (const OutsideRoot& e) {
            AppLog::log(QStringLiteral("pull: ") + errorText(e));
        }
        if (!moved) {
            AppLog::log(
                QStringLiteral("pull: no se pudo mover la carpeta %1 a %2").arg(oldPath, newPath));
            _manifest->folders.removePath(oldPath);
            return;
        }
        AppLog::log(QStringLiteral("pull: carpeta movida %1 -> %2").arg(oldPath, newPath));
        _report(ActivityEntry::Kind::Moved, newPath, oldPath);
    }
    // Moved now, or earlier by a run that ended before it recorded it, or gone
    // here (a local deletion the push carries to the server under the new name):
    // what the manifest knew below the old place lives below the new one.
    _rekeyFiles(oldPath, newPath);
    _manifest->folders.moveBelow(oldPath, newPath);
}

void SyncEngine::_rekeyFiles(const QString& oldPath, const QString& newPath) {
    for (const QString& p : _manifest->files.keys()) {
        if (!isAtOrBelow(p, oldPath)) continue;
        const ManifestEntry e = *_manifest->files.find(p);
        _manifest->files.remove(p);
        _manifest->files.insert(rebase(p, oldPath, newPath), e);
        _hashCache.remove(p);
    }
}

// ---- Pull ---------------------------------------------------------------------

QCoro::Task<void> SyncEngine::_pull() {
    _requireRoot();
    _pendingUuid.clear();
    _placeKeys.reset();
    if (_state) _state->update(SyncStatus::syncing);
    qint64 since = _manifest->cursor;
    bool stalled = false;
    while (!stalled) {
        const Records<ChangeEvent> events = co_await _api->changes(since);
        const quint64 page = ++_exchanges;
        const qint64 pageStart = since;
        // An event that cannot be read, or whose id is no number we can go
        // on from, is passed over; so is one already applied (the cursor
        // never goes back).
        for (const UnreadableRecord& bad : events.unreadable)
            _passOver(
                QStringLiteral("event:") + bad.excerpt,
                QStringLiteral("Evento ilegible del registro de cambios: %1").arg(bad.excerpt));
        for (const ChangeEvent& event : events.items) {
            if (event.id <= since) continue;
            if (!co_await _applyEventOrCount(event, page)) {
                stalled = true; // tried again from here next time
                break;
            }
            since = event.id;
        }
        if (events.count() < kPageSize) break;
        // A full page that took the cursor nowhere would come back the same
        // for ever.
        if (!stalled && since == pageStart) {
            _manifest->cursor = since; // what was applied stays applied
            _saveManifest();
            throw Error(tr("El servidor devolvió una página de cambios que no avanza (desde %1)")
                            .arg(pageStart));
        }
    }
    co_await _placeWaiting();
    _manifest->cursor = since;
    _saveManifest();
    if (_state) _state->update(SyncStatus::synced, _notice);
}

QCoro::Task<bool> SyncEngine::_applyEventOrCount(const ChangeEvent& event, quint64 page) {
    std::exception_ptr failure;
    try {
        if (event.unreadable) throw TypeError(*event.unreadable);
        co_await _applyEvent(event, page);
        _forgetAttempts(event.id);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return _afterFailedEvent(event, failure);
}

namespace {

// What became of an event that could not be applied.
struct EventFailure {
    bool malformed = false;    // it will never say what it means
    std::optional<int> status; // the server's answer, when it refused
    QString why;
};

EventFailure classify(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TypeError& e) {
        // An event that does not say what it means (a number out of range,
        // a member of the wrong kind) never will: no attempt can help.
        return {true, std::nullopt, errorText(e)};
    } catch (const OutsideRoot& e) {
        return {true, std::nullopt, errorText(e)}; // the place is behind a link: left alone
    } catch (const ApiException& e) {
        return {false, e.status(), errorText(e)};
    } catch (const std::exception& e) {
        return {false, std::nullopt, errorText(e)};
    }
}

} // namespace

bool SyncEngine::_afterFailedEvent(const ChangeEvent& event, const std::exception_ptr& error) {
    const EventFailure failure = classify(error);
    const QString& what = event.label;
    if (failure.malformed) {
        _forgetAttempts(event.id);
        _passOver(QStringLiteral("event:%1").arg(event.id),
                  QStringLiteral("«%1»: %2").arg(what, failure.why), _eventPath(event),
                  failure.why);
        return true;
    }
    if (failure.status == 404 || failure.status == 410) {
        // The file is no longer on the server (a later event says what became
        // of it): nothing to fetch.
        AppLog::log(QStringLiteral("pull: %1 ya no está en el servidor").arg(what));
        _forgetAttempts(event.id);
        return true;
    }
    const int attempts = _countAttempt(event.id);
    if (attempts < kMaxEventAttempts) {
        // The feed waits at this event: the next cycle tries it again, and
        // nothing after it is applied out of order meanwhile. Until then the
        // push does not send a version of that file over one it has not seen.
        _pendingUuid = event.fileUuid;
        // Told once, not at every attempt of every cycle.
        if (attempts == 1) _report(ActivityEntry::Kind::Failed, _eventPath(event), failure.why);
        AppLog::log(QStringLiteral("pull: no se pudo aplicar %1 (intento %2 de %3): %4")
                        .arg(what, QString::number(attempts), QString::number(kMaxEventAttempts),
                             failure.why));
        return false;
    }
    _forgetAttempts(event.id);
    AppLog::log(QStringLiteral("pull: se omite %1 tras %2 intentos: %3")
                    .arg(what, QString::number(attempts), failure.why));
    _notice = tr("No se pudo sincronizar «%1»; se omitió tras %2 intentos")
                  .arg(what, QString::number(attempts));
    _report(ActivityEntry::Kind::Failed, _eventPath(event), failure.why);
    return true;
}

QString SyncEngine::_eventPath(const ChangeEvent& event) const {
    if (!event.file || !event.file->name) return event.label;
    if (const auto at = _manifest->files.firstPathOf(event.file->uuid)) return *at;
    if (event.file->folderId)
        if (const auto folder = _manifest->folders.pathOf(*event.file->folderId))
            return *folder + u'/' + *event.file->name;
    return *event.file->name;
}

// The attempts at the event the feed waits on are kept beside the manifest:
// a run per cycle (the command line) must count them too.
QString SyncEngine::_retryFile() const {
    return QFileInfo(_manifest->file).absolutePath() + QStringLiteral("/feed-retry.json");
}

int SyncEngine::_countAttempt(qint64 id) {
    if (_retryEvent != id) {
        _retryEvent = id;
        _retryAttempts = 0;
        if (const FeedRetry stored = readFeedRetry(_retryFile()); stored.event == id)
            _retryAttempts = stored.attempts;
    }
    ++_retryAttempts;
    writeFeedRetry(_retryFile(), FeedRetry{id, _retryAttempts});
    return _retryAttempts;
}

void SyncEngine::_forgetAttempts(qint64 id) {
    if (_retryEvent != id && !QFileInfo::exists(_retryFile())) return;
    _retryEvent.reset();
    _retryAttempts = 0;
    QFile::remove(_retryFile());
}

QCoro::Task<void> SyncEngine::_applyEvent(const ChangeEvent& event, quint64 page) {
    if (event.resource == ChangeEvent::Resource::Folder) {
        if (event.folder) co_await _applyFolderEvent(*event.folder, event.deletion, page);
    } else if (event.file) {
        co_await _applyFileEvent(*event.file, event.deletion);
    }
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

QCoro::Task<LocalFile> SyncEngine::_localFile(QString rel, bool wantHash) {
    LocalFile local;
    const QString path = localPath(rel);
    local.exists = QFileInfo(path).isFile();
    if (local.exists && wantHash) local.hash = co_await _hashOf(rel, path);
    co_return local;
}

std::optional<QString> SyncEngine::_fileEventPath(const QString& name,
                                                  std::optional<qint64> folderId) {
    // A name that would leave its folder, one this system refuses, or one
    // that is never synchronised, is not recorded: no server file is ever
    // deleted for its name alone. Nor is a file in a folder passed over (it
    // would land elsewhere).
    if (isSkippedName(name)) return std::nullopt;
    if (const auto refused = refusedNameReason(name, _nameRule)) {
        _passOverServerItem(std::nullopt, name, *refused);
        return std::nullopt;
    }
    if (!folderId) return name;
    if (const auto folder = _manifest->folders.pathOf(*folderId)) return *folder + u'/' + name;
    if (_passedOverFolders.contains(*folderId)) {
        _passOverServerItem(std::nullopt, name, tr("está en una carpeta que se omite"));
        return std::nullopt;
    }
    return name; // a folder the tree does not show: at the top
}

std::optional<QString> SyncEngine::_placeOf(const RemoteFile& file) {
    const auto rel = _fileEventPath(*file.name, file.folderId);
    std::optional<QString> holder;
    if (rel) holder = _placeHolder(*rel, file.uuid);
    if (rel && !holder) {
        _waitingForPlace.remove(file.uuid);
        if (_placeKeys) _placeKeys->insert(nameKey(*rel, _nameRule), *rel);
        return rel;
    }
    // Taken, or in a folder passed over: it may come down once the place is
    // free (the holder deleted or renamed on the server, the folder placed).
    // Never recorded meanwhile, so no push takes it for deleted here.
    if (holder)
        _passOverServerItem(std::nullopt, *rel, {}, *holder);
    else if (!(file.folderId && _passedOverFolders.contains(*file.folderId))) {
        _waitingForPlace.remove(file.uuid); // its name alone keeps it away
        return std::nullopt;
    }
    _waitingForPlace.insert(file.uuid, file);
    return std::nullopt;
}

std::optional<QString> SyncEngine::_placeHolder(const QString& rel, const QString& uuid) {
    // Under POSIX rules two paths are one place only when they are equal:
    // that is the file's own place.
    if (_nameRule == NameRule::Posix) return std::nullopt;
    if (!_placeKeys) {
        _placeKeys.emplace();
        for (const auto& [path, entry] : _manifest->files)
            _placeKeys->insert(nameKey(path, _nameRule), path);
        for (const auto& [path, id] : _manifest->folders)
            _placeKeys->insert(nameKey(path, _nameRule), path);
    }
    for (const QString& held : _placeKeys->values(nameKey(rel, _nameRule))) {
        if (held == rel) continue; // its own place (a new version, or a file replaced there)
        if (const ManifestEntry* e = _manifest->files.find(held)) {
            if (e->uuid != uuid) return held; // the same file renamed by case only is moved
        } else if (_manifest->folders.contains(held)) {
            return held;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> SyncEngine::_placeWaiting() {
    // In the order they were met: the first whose place is free takes it.
    const QList<QString> uuids = _waitingForPlace.keys();
    for (const QString& uuid : uuids) {
        const RemoteFile* waiting = _waitingForPlace.find(uuid);
        if (!waiting) continue;
        const RemoteFile file = *waiting;
        const auto rel = _placeOf(file);
        if (!rel) continue;
        AppLog::log(QStringLiteral("pull: %1 tiene ya su lugar aquí").arg(*rel));
        const ServerVersion server{file.uuid, file.hash, file.size};
        try {
            co_await _applyServerFile(*rel, server);
        } catch (const std::exception& e) {
            // Remembered again: the next pull tries once more.
            AppLog::log(QStringLiteral("pull: %1: %2").arg(*rel, errorText(e)));
            _waitingForPlace.insert(file.uuid, file);
            if (dynamic_cast<const NetworkError*>(&e)) throw;
        }
    }
}

QCoro::Task<void> SyncEngine::_applyFileEvent(RemoteFile file, bool deletion) {
    if (!deletion) {
        // Named, not temporaries of the co_await (g++ 12 destroys those twice).
        const auto rel = _placeOf(file);
        const ServerVersion server{file.uuid, file.hash, file.size};
        if (rel) co_await _applyServerFile(*rel, server);
        co_return;
    }
    _waitingForPlace.remove(file.uuid);
    const auto rel = _fileEventPath(*file.name, file.folderId);
    // Wherever it was recorded; a copy never recorded can only be known by
    // its place, unless another file holds that place here (then the copy
    // there is that other file's).
    if (rel && file.hash && !_manifest->files.firstPathOf(file.uuid) &&
        !_manifest->files.contains(*rel) && !_placeHolder(*rel, file.uuid)) {
        // Never recorded here (a run stopped before it recorded its
        // download): a file holding exactly the server's bytes is the
        // server's file, and goes like one.
        _manifest->files.insert(*rel, ManifestEntry{file.uuid, file.hash, 0});
    }
    co_await _applyServerDeletion(file.uuid);
}

QCoro::Task<void> SyncEngine::_applyServerDeletion(QString uuid) {
    // Deleted where we recorded it (wherever the file was moved to).
    const auto at = _manifest->files.firstPathOf(uuid);
    if (!at) co_return;
    if (_behindLink(*at)) {
        // What lies behind a link is not ours to delete.
        _hashCache.remove(*at);
        _manifest->files.remove(*at);
        co_return;
    }
    const ManifestEntry entry = *_manifest->files.find(*at);
    const LocalFile local = co_await _localFile(*at, true);
    switch (decideServerDeletion(entry, local)) {
    case ServerDeleteAction::DeleteLocal:
        if (!_tree.removeFile(*at)) throw Error(tr("No se pudo borrar %1").arg(localPath(*at)));
        AppLog::log(QStringLiteral("pull: borrado aquí %1").arg(*at));
        _report(ActivityEntry::Kind::DeletedHere, *at);
        break;
    case ServerDeleteAction::KeepLocal:
        AppLog::log(QStringLiteral("pull: %1 se borró en el servidor con cambios sin subir; se "
                                   "conserva y se sube como nuevo")
                        .arg(*at));
        break;
    case ServerDeleteAction::Forget:
        break;
    }
    _hashCache.remove(*at);
    _manifest->drop(*at);
}

QCoro::Task<void> SyncEngine::_applyServerFile(QString rel, ServerVersion server) {
    // A place behind a link is left alone on both sides.
    if (_behindLink(rel)) co_return;
    if (!co_await _makeWayForFile(rel)) co_return;
    // A known file at a new place (renamed or moved on the server) is moved
    // here too, never deleted and fetched again.
    if (const auto oldRel = _manifest->files.firstPathOf(server.uuid); oldRel && *oldRel != rel)
        co_await _followMove(*oldRel, rel);

    const std::optional<ManifestEntry> entry =
        _manifest->files.contains(rel) ? std::optional<ManifestEntry>(_landed(rel, server.hash))
                                       : std::nullopt;
    const bool exists = QFileInfo(localPath(rel)).isFile();
    const LocalFile local = co_await _localFile(rel, pullNeedsLocalHash(entry, server, exists));
    switch (decideFileEvent(entry, server, local)) {
    case PullAction::Current:
        co_return;
    case PullAction::Adopt:
        _manifest->files.insert(
            rel, ManifestEntry{server.uuid, server.hash,
                               local.exists ? QFileInfo(localPath(rel)).size() : entry->size});
        co_return;
    case PullAction::Download: {
        // A recorded file deleted here, announced by an event older than what
        // we recorded (the feed replayed after a full reconciliation): when the
        // server still has exactly the recorded bytes, the deletion stands.
        std::optional<QString> unlessHash;
        if (!local.exists && entry && entry->uuid == server.uuid) unlessHash = entry->hash;
        const DownloadResult got =
            co_await _downloadReplacing(server.uuid, rel, std::nullopt, unlessHash, server.size);
        if (unlessHash && got.sha256 == *unlessHash) co_return;
        // The entry records the bytes received (the event's hash when they agree).
        _manifest->put(rel, ManifestEntry{server.uuid, got.sha256, got.size});
        _report(ActivityEntry::Kind::Downloaded, rel);
        co_return;
    }
    case PullAction::DownloadKeep: {
        const DownloadResult got =
            co_await _downloadReplacing(server.uuid, rel, local.hash, std::nullopt, server.size);
        _manifest->put(rel, ManifestEntry{server.uuid, got.sha256, got.size});
        _report(ActivityEntry::Kind::Downloaded, rel);
        co_return;
    }
    }
}

QCoro::Task<void> SyncEngine::_followMove(QString oldRel, QString newRel) {
    if (_behindLink(oldRel)) {
        // The old place is behind a link: left there, and fetched anew.
        _manifest->files.remove(oldRel);
        _hashCache.remove(oldRel);
        co_return;
    }
    const ManifestEntry old = *_manifest->files.find(oldRel);
    const LocalFile oldLocal = co_await _localFile(oldRel, true);
    // A new name that differs only in case is the same place on a file
    // system that ignores case: there the file is in its own way.
    const bool newFree = !QFileInfo::exists(localPath(newRel)) ||
                         nameKey(oldRel, _nameRule) == nameKey(newRel, _nameRule);
    _manifest->drop(oldRel);
    _hashCache.remove(oldRel);
    switch (decideMove(old, oldLocal, newFree)) {
    case MoveAction::Forget:
        break;
    case MoveAction::Move:
        if (_tree.makeDirs(parentPath(newRel)) && _tree.rename(oldRel, newRel)) {
            if (!_manifest->files.contains(newRel)) _manifest->put(newRel, old);
            _report(ActivityEntry::Kind::Moved, newRel, oldRel);
        } else {
            // Left where it was, unrecorded: uploaded as a new file.
            AppLog::log(QStringLiteral("pull: no se pudo mover %1 a %2").arg(oldRel, newRel));
        }
        break;
    case MoveAction::DropStale:
        _tree.removeFile(oldRel); // only what was synchronised: the server has it
        break;
    case MoveAction::KeepAsNew:
        AppLog::log(
            QStringLiteral("pull: %1 tiene cambios sin subir; se conserva como nuevo").arg(oldRel));
        break;
    }
}

QCoro::Task<std::optional<QString>> SyncEngine::_conflictCopyFor(QString rel, QString hash) {
    // "NAME (conflicted copy).EXT", then "… 2", "… 3": an earlier copy is never
    // replaced; one that already holds these bytes is the copy.
    int n = 1;
    for (;;) {
        const QString copy = conflictedCopyPath(rel, n);
        const QString local = localPath(copy);
        if (!QFileInfo::exists(local)) break;
        if (QFileInfo(local).isFile()) {
            const QString held = co_await _hashOf(copy, local);
            if (held == hash) co_return std::nullopt;
        }
        ++n;
    }
    co_return conflictedCopyPath(rel, n);
}

void SyncEngine::_removeEmptyFolders(const QString& path) {
    // Deepest first; a folder that still holds something (a file the server
    // never had, a link) stays. Links are not followed. `path` must still be
    // recorded.
    QStringList dirs{path};
    QDirIterator it(localPath(path),
                    QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    const qsizetype rootLength = _rootDir.size() + 1;
    while (it.hasNext())
        dirs << it.next().mid(rootLength);
    std::sort(dirs.begin(), dirs.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& d : dirs) {
        // A folder made here that the server never had is this device's to
        // send, like a file never uploaded.
        if (!_manifest->folders.contains(d)) continue;
        try {
            _tree.removeFile(joinPath(d, QStringLiteral(".DS_Store")));
            _tree.removeDir(d);
        } catch (const OutsideRoot&) {
        }
    }
}

void SyncEngine::_trashFile(const QString& rel) {
    // Kept in the system's trash for the user; where there is none, it goes.
    const QString local = _tree.writable(rel);
    // Qt 6.4 takes the working directory for the trash when the data
    // directory is missing (and says it succeeded): that is made first, and
    // a trash that is no absolute place is none.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QString inTrash;
    if (!data.isEmpty() && QDir().mkpath(data) && QFile::moveToTrash(local, &inTrash)) {
        if (QDir::isAbsolutePath(inTrash)) return;
        const QDir here = QDir::current();
        QFile::rename(here.absoluteFilePath(inTrash), local);
        QFile::remove(here.absoluteFilePath(
            QStringLiteral("info/%1.trashinfo").arg(QFileInfo(inTrash).fileName())));
    }
    if (!QFile::remove(local)) throw Error(tr("No se pudo borrar %1").arg(local));
}

QCoro::Task<void> SyncEngine::_makeWayForFolder(QString rel, bool overRecordedFolder) {
    QString place;
    for (const QString& part : rel.split(u'/', Qt::SkipEmptyParts)) {
        place = joinPath(place, part);
        const QFileInfo fi(localPath(place));
        if (fi.isSymLink() || !fi.exists()) co_return; // nothing through a link, nothing below
        if (fi.isDir()) continue;
        if (!fi.isFile()) co_return;
        const ManifestEntry* recorded = _manifest->files.find(place);
        // A new file where this device recorded a folder: the folder became
        // a file here, which the push carries.
        if (!overRecordedFolder && !recorded && _manifest->folders.contains(place)) co_return;
        const std::optional<ManifestEntry> entry =
            recorded ? std::optional<ManifestEntry>(*recorded) : std::nullopt;
        const LocalFile local = co_await _localFile(place, true);
        std::optional<QString> copy;
        if (decideFileInTheWay(entry, local) == InTheWayAction::ConflictCopy)
            copy = co_await _conflictCopyFor(place, *local.hash);
        if (copy) {
            if (!_tree.rename(place, *copy))
                throw Error(tr("No se pudo mover %1").arg(localPath(place)));
            AppLog::log(
                QStringLiteral("conflicto: %1 deja su lugar a una carpeta; guardado como %2")
                    .arg(place, *copy));
            _report(ActivityEntry::Kind::ConflictCopy, *copy);
            _notice = tr("Conflicto en \"%1\": se guardó una copia").arg(baseName(place));
        } else {
            // Synchronised (or its bytes already in a conflicted copy).
            _trashFile(place);
            AppLog::log(
                QStringLiteral("pull: %1 deja su lugar a una carpeta del servidor").arg(place));
            _report(ActivityEntry::Kind::DeletedHere, place);
        }
        _hashCache.remove(place);
        if (recorded) _manifest->drop(place);
        _placeKeys.reset();
    }
}

QCoro::Task<bool> SyncEngine::_makeWayForFile(QString rel) {
    const auto isDirHere = [this, rel] {
        const QFileInfo fi(localPath(rel));
        return fi.isDir() && !fi.isSymLink();
    };
    if (!isDirHere()) co_return true;
    // A folder that took the place of a file recorded here: the push deals
    // with the server's file.
    if (_manifest->files.contains(rel)) co_return false;
    // The server holds a file where this device recorded a folder: the
    // folder is gone there, whatever the feed has told so far.
    if (_manifest->folders.contains(rel)) co_await _applyServerFolderDeletion(rel);
    if (!isDirHere()) co_return true;
    // What is left never reached the server.
    int n = 1;
    while (QFileInfo::exists(localPath(conflictedFolderPath(rel, n))))
        ++n;
    const QString copy = conflictedFolderPath(rel, n);
    if (!_tree.rename(rel, copy)) throw Error(tr("No se pudo mover %1").arg(localPath(rel)));
    for (const QString& p : _manifest->files.keys()) {
        if (!isAtOrBelow(p, rel)) continue;
        _manifest->drop(p);
        _hashCache.remove(p);
    }
    _placeKeys.reset();
    AppLog::log(
        QStringLiteral("conflicto: la carpeta %1 deja su lugar a un archivo; guardada como %2")
            .arg(rel, copy));
    _report(ActivityEntry::Kind::ConflictCopy, copy);
    _notice = tr("Conflicto en \"%1\": se guardó una copia").arg(baseName(rel));
    co_return true;
}

void SyncEngine::_copyFile(const QString& from, const QString& to) {
    QFile src(from);
    if (!src.open(QIODevice::ReadOnly))
        throw Error(tr("No se pudo leer %1: %2").arg(from, src.errorString()));
    QTemporaryFile tmp(QFileInfo(to).absolutePath() + QStringLiteral("/.velmora-XXXXXX.tmp"));
    if (!tmp.open()) throw Error(tr("No se pudo escribir %1: %2").arg(to, tmp.errorString()));
    QByteArray buf;
    while (!(buf = src.read(1 << 20)).isEmpty()) {
        if (tmp.write(buf) != buf.size())
            throw Error(tr("No se pudo escribir %1: %2").arg(to, tmp.errorString()));
    }
    if (src.error() != QFile::NoError)
        throw Error(tr("No se pudo leer %1: %2").arg(from, src.errorString()));
    tmp.setPermissions(src.permissions());
    if (!tmp.flush()) throw Error(tr("No se pudo escribir %1: %2").arg(to, tmp.errorString()));
    tmp.close();
    QString why;
    if (!replaceFile(tmp.fileName(), to, &why))
        throw Error(tr("No se pudo escribir %1: %2").arg(to, why));
    tmp.setAutoRemove(false);
}

QCoro::Task<DownloadResult> SyncEngine::_downloadReplacing(QString uuid, QString rel,
                                                           std::optional<QString> keepLocalHash,
                                                           std::optional<QString> unlessHash,
                                                           std::optional<qint64> announcedSize) {
    const QString localPath = _tree.writable(rel);
    const QString dir = QFileInfo(localPath).absolutePath();
    if (!QFileInfo(dir).isDir()) co_await _makeWayForFolder(parentPath(rel));
    if (!_tree.makeDirs(parentPath(rel)))
        throw Error(tr("No se pudo crear la carpeta %1").arg(dir));
    // Downloaded beside the target under a name the push passes over. Only a
    // complete download changes anything: then the local content is copied to
    // a conflicted copy (when it must be kept) and the download is renamed
    // over the file in one step. A failure, or a run killed at any point,
    // leaves the local file as it was.
    QTemporaryFile tmp(dir + QStringLiteral("/.velmora-XXXXXX.tmp"));
    if (!tmp.open()) throw Error(tr("No se pudo escribir en %1: %2").arg(dir, tmp.errorString()));
    // Never more than the server announced for this file: a body without end
    // fails at that size instead of filling the disk.
    const DownloadResult got = co_await _api->downloadTo(uuid, &tmp, announcedSize);
    if (!tmp.flush())
        throw Error(tr("No se pudo escribir %1: %2").arg(localPath, tmp.errorString()));
    carryPermissions(tmp, localPath);
    tmp.close();
    if (unlessHash && got.sha256 == *unlessHash) co_return got; // not placed
    if (keepLocalHash && QFileInfo(localPath).isFile()) {
        if (const auto copy = co_await _conflictCopyFor(rel, *keepLocalHash)) {
            _copyFile(localPath, _tree.writable(*copy));
            AppLog::log(QStringLiteral("conflicto: %1 guardado como %2").arg(rel, *copy));
            _report(ActivityEntry::Kind::ConflictCopy, *copy);
            if (_state)
                _state->update(SyncStatus::syncing,
                               tr("Conflicto en \"%1\": se guardó una copia").arg(baseName(rel)));
            _notice = tr("Conflicto en \"%1\": se guardó una copia").arg(baseName(rel));
        }
    }
    QString why;
    if (!replaceFile(tmp.fileName(), _tree.writable(rel), &why))
        throw Error(tr("No se pudo escribir %1: %2").arg(localPath, why));
    tmp.setAutoRemove(false);
    _hashCache.remove(rel);
    co_return got;
}

// ---- Folder events --------------------------------------------------------------

QCoro::Task<void> SyncEngine::_applyFolderEvent(RemoteFolder folder, bool deletion, quint64 page) {
    const qint64 id = folder.id;
    if (deletion) {
        if (const auto path = _manifest->folders.pathOf(id))
            co_await _applyServerFolderDeletion(*path);
        // A folder that gave way to this one may have its place now.
        if (_foldersGaveWay) co_await _loadFolderTree();
        co_return;
    }
    // Where folders are is settled by id against the server's tree: an event
    // that disagrees with what we know makes us read the tree again, unless
    // the tree was read after this event's page (it then already shows this
    // event and whatever came after it).
    std::optional<QString> parentPath;
    if (folder.parentId) parentPath = _manifest->folders.pathOf(*folder.parentId);
    const QString eventPath = parentPath ? *parentPath + u'/' + folder.name : folder.name;
    if (_manifest->folders.pathOf(id) == eventPath) co_return;
    if (_treeLoadedAt > page) co_return;
    co_await _loadFolderTree();
}

QCoro::Task<void> SyncEngine::_applyServerFolderDeletion(QString path) {
    // The files go one by one by the rule of a deleted file: what the server
    // had goes, what it never had stays (with the folders holding it, which
    // the push creates again). Nothing behind a link is touched.
    for (const QString& rel : _manifest->files.keys()) {
        if (!isAtOrBelow(rel, path)) continue;
        if (const ManifestEntry* e = _manifest->files.find(rel); e && e->uuid)
            co_await _applyServerDeletion(*e->uuid);
        else
            _manifest->files.remove(rel);
    }
    const QString local = localPath(path);
    if (!_behindLink(path) && QFileInfo(local).isDir()) {
        _removeEmptyFolders(path);
        if (QFileInfo::exists(local))
            AppLog::log(QStringLiteral("pull: %1 se borró en el servidor; se conserva aquí lo que "
                                       "no se había subido")
                            .arg(path));
    }
    const QList<QString> known = _manifest->folders.keys();
    for (const QString& p : known)
        if (isAtOrBelow(p, path)) _manifest->folders.removePath(p);
}

// ---- Full reconciliation ----------------------------------------------------------

QCoro::Task<void> SyncEngine::_heal() {
    // Every file the server has, page by page.
    QList<RemoteFile> listed;
    qint64 total = 0;
    for (qint64 page = 1;; ++page) {
        const FilePage got = co_await _api->filesPage(page, kListingPageSize);
        total = got.total;
        // A record without a name cannot be placed: not listed.
        for (const RemoteFile& f : got.records.items)
            if (f.name) listed.append(f);
        // Left out: the listing then counts as unsettled, so nothing is
        // taken for deleted on its word.
        for (const UnreadableRecord& bad : got.records.unreadable)
            _passOver(
                QStringLiteral("record:") + bad.excerpt,
                QStringLiteral("Registro ilegible del listado de archivos: %1").arg(bad.reason));
        if (page >= got.lastPage || got.records.count() == 0) break;
    }
    // The same decisions as for the feed's events, for every file listed;
    // of two new files with one place here, the one the server made first
    // takes it, as the feed would have it.
    std::stable_sort(listed.begin(), listed.end(), [](const RemoteFile& a, const RemoteFile& b) {
        return a.id.value_or(std::numeric_limits<qint64>::max()) <
               b.id.value_or(std::numeric_limits<qint64>::max());
    });
    _placeKeys.reset();
    QSet<QString> onServer;
    for (const RemoteFile& f : listed) {
        onServer.insert(f.uuid);
        if (f.folderId && !_manifest->folders.containsId(*f.folderId) &&
            !_passedOverFolders.contains(*f.folderId))
            continue;
        const auto rel = _placeOf(f);
        if (!rel) continue;
        // Recorded as it is: a local deletion of it is the push's to carry.
        if (const ManifestEntry* e = _manifest->files.find(*rel);
            e && e->uuid == f.uuid && e->hash == f.hash)
            continue;
        try {
            const ServerVersion server{f.uuid, f.hash, f.size};
            co_await _applyServerFile(*rel, server);
        } catch (const NetworkError&) {
            throw;
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("reconciliación: %1: %2").arg(*rel, errorText(e)));
            _report(ActivityEntry::Kind::Failed, *rel, errorText(e));
        }
    }
    // What we recorded and the server no longer lists was deleted there, but
    // only a listing nothing changed under tells so for sure: a page that
    // shifted while it was read would make a file look deleted.
    QList<QString> gone;
    for (const auto& [rel, entry] : _manifest->files)
        if (entry.uuid && !onServer.contains(*entry.uuid)) gone << *entry.uuid;
    QList<QString> goneFolders;
    for (const auto& [path, id] : _manifest->folders)
        if (!_serverFolderIds.contains(id)) goneFolders << path;
    bool settled = qint64(listed.size()) == total;
    if (settled && !(gone.isEmpty() && goneFolders.isEmpty())) {
        const Records<ChangeEvent> since = co_await _api->changes(_manifest->cursor);
        settled = since.count() == 0;
    }
    if (settled) {
        for (const QString& uuid : gone)
            co_await _applyServerDeletion(uuid);
        for (const QString& path : goneFolders)
            if (_manifest->folders.contains(path)) co_await _applyServerFolderDeletion(path);
        for (const QString& uuid : _waitingForPlace.keys())
            if (!onServer.contains(uuid)) _waitingForPlace.remove(uuid);
    }
    co_await _placeWaiting();
    _lastHealMs = QDateTime::currentMSecsSinceEpoch();
    _saveManifest();
}

bool SyncEngine::_healDue() const {
    if (_healPeriod.count() <= 0) return false; // turned off
    return !_lastHealMs ||
           QDateTime::currentMSecsSinceEpoch() - *_lastHealMs >= _healPeriod.count();
}

// ---- Services for the editing sessions -----------------------------------------

QCoro::Task<std::optional<QString>> SyncEngine::ensureLocal(QString uuid, QString relativePath) {
    auto self = shared_from_this();
    if (!isSafeRelativePath(relativePath) || _tree.linkOn(relativePath)) co_return std::nullopt;
    const QString local = localPath(relativePath);
    if (QFileInfo(local).isFile()) co_return local;
    try {
        _requireRoot();
        const DownloadResult got = co_await _downloadReplacing(uuid, relativePath, std::nullopt);
        _manifest->put(relativePath, ManifestEntry{uuid, got.sha256, got.size});
        _saveManifest();
        _report(ActivityEntry::Kind::Downloaded, relativePath);
        co_return local;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

std::optional<QString> SyncEngine::resolveLocalPath(const QString& uuid) const {
    if (const auto rel = _manifest->files.firstPathOf(uuid)) return localPath(*rel);
    return std::nullopt;
}

} // namespace velmora
