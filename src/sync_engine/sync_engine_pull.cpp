// The downstream half: the server's folder tree (reconciled by id), the change
// feed, the full reconciliation that heals what a lost event left behind,
// on-demand downloads and local path look-ups. What to do with each file is
// decided in sync_decisions; this file carries it out.
#include "common/app_log.h"
#include "common/errors.h"
#include "common/file_errors.h"
#include "common/hashing.h"
#include "common/scope_exit.h"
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
#include <cerrno>
#include <limits>
#include <qcoro/qcorofuture.h>

namespace velmora {

namespace {

constexpr qsizetype kPageSize = 500;
constexpr int kListingPageSize = 1000;
constexpr qint64 kListingPagesAtOnce = 4;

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

// Why a download could not be written here, in the user's words. `code` is
// the system's error number; the reason comes from the one table of them.
QString writeFailureText(int code, const QString& rel) {
    const QString reason =
        code ? errnoReason(code) : SyncEngine::tr("el disco no aceptó lo que se escribía");
    return SyncEngine::tr("No se pudo descargar «%1»: %2.").arg(rel, reason);
}

} // namespace

// ---- Folder tree --------------------------------------------------------------

QCoro::Task<void> SyncEngine::_loadFolderTree() {
    _requireRoot();
    // A restored server reuses folder ids too: the record's cursor is checked
    // before the tree moves anything here.
    if (!co_await _cursorStillHolds()) co_return; // adopted: the tree is loaded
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
    // A recorded folder the tree no longer shows was deleted there, and the
    // feed still names its files by its id: a new folder of the same name
    // taking its place now would lose them (this device's own upload whose
    // answer was lost among them, which would then outlive the deletion).
    QSet<qint64> inTree;
    for (const ServerFolder& f : folders)
        inTree.insert(f.id);
    QHash<QString, QString> heldByGone;
    for (const auto& [path, id] : _manifest->folders)
        if (!inTree.contains(id)) heldByGone.insert(nameKey(path, _nameRule), path);
    const FolderPlacement placed =
        placeFolders(folders, _nameRule, recorded, takenByFiles, heldByGone);
    _treeLoadedAt = ++_exchanges;
    _serverFolderIds = inTree;
    _passedOverFolders.clear();
    _waitingFolders.clear();
    _foldersGaveWay = false;
    for (const FolderPlacement::PassedOver& p : placed.passedOver) {
        _passedOverFolders.insert(p.id);
        if (p.waits) _waitingFolders.insert(p.id);
        if (!p.keptPath.isEmpty()) _foldersGaveWay = true;
        if (p.cause) _passOverServerItem(p.id, p.name, p.reason, p.keptPath);
    }
    _reconcileFolders(placed.paths);
    _placeKeys.reset();
    _saveManifest();
    co_await _holdBigFolders(placed.paths, recorded);
    // A folder new to this device where a file of it is (a file that became
    // a folder elsewhere), or where a file is still recorded too (a run
    // ended between the two): the file makes way first.
    for (const auto& [id, path] : placed.paths) {
        if (_leftOut(path) || !QFileInfo(localPath(path)).isFile()) continue;
        if (recorded.contains(id) && !_manifest->files.contains(path)) continue;
        try {
            co_await _makeWayForFolder(path, true);
        } catch (const std::exception& e) {
            _passOver(
                QStringLiteral("mkdir:") + path,
                QStringLiteral("Carpeta «%1»: no se pudo crear (%2)").arg(path, errorText(e)));
        }
    }
    _makeFolders(placed.paths, recorded);
}

void SyncEngine::_makeFolders(const QList<QPair<qint64, QString>>& paths,
                              const QSet<qint64>& recorded) {
    // Each folder on its own: one the file system refuses, or one behind a
    // link, stays out and the others are made. One on record that is not
    // here was deleted here while no sync ran: the push carries that.
    for (const auto& [id, path] : paths) {
        if (_leftOut(path) || _behindLink(path) || QFileInfo(localPath(path)).isDir()) continue;
        if (decideMissingFolder(recorded.contains(id)) == FolderHereAction::DeletedHere) continue;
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
    _deletionsHere.clear();
    if (_state) _state->update(SyncStatus::syncing);
    // Nothing recorded and the feed read from its start: a first sync, or a
    // folder adopted. Only for this pull.
    _fromStart = _manifest->cursor == 0 && _manifest->files.isEmpty();
    const ScopeExit endOfStart([this] { _fromStart = false; });
    _pulledEvents.clear();
    qint64 since = _manifest->cursor;
    bool stalled = false;
    try {
        co_await _pullPages(since, stalled);
    } catch (const WriteError&) {
        // What was applied before the disk refused a write stays applied.
        _moveCursor(since);
        _saveManifest();
        throw;
    }
    if (!co_await _carryDeletionsHere()) {
        // The cursor stays before the first deletion held: the next pull
        // meets them again (what came after it is then found current).
        if (_heldFromEvent) since = std::min(since, *_heldFromEvent - 1);
        _moveCursor(std::max(_manifest->cursor, since));
        _saveManifest();
        throw SyncHeld(_heldHereText());
    }
    co_await _placeWaiting();
    _moveCursor(since);
    _saveManifest();
    if (_state) _state->update(SyncStatus::synced, _notice);
}

QCoro::Task<void> SyncEngine::_pullPages(qint64& since, bool& stalled) {
    bool firstPage = true;
    while (!stalled) {
        const bool first = std::exchange(firstPage, false);
        // A cursor read from the record whose event is remembered: the
        // feed must still show that event under its id, even when later
        // ones follow (a restored server written to since has those too).
        if (first && since > 0 && !co_await _cursorStillHolds()) {
            since = _manifest->cursor; // adopted
            continue;
        }
        std::optional<Records<ChangeEvent>> asked;
        try {
            asked = co_await _api->changes(since);
        } catch (const ApiException& e) {
            // A feed that no longer reaches back to the cursor (cut short on
            // the server) has lost what it held after it.
            if (e.status() == 410)
                _feedMissedChanges(
                    QStringLiteral("el registro de cambios ya no llega a %1").arg(since));
            throw;
        }
        const Records<ChangeEvent>& events = *asked;
        // Before anything of it is applied: a server put back from a copy
        // and written to since has events after the cursor that would
        // replace what this device sent with what it never saw.
        if (first && co_await _ownUploadLost(since, events)) {
            co_await _onServerWentBack(); // throws unless the server is adopted
            since = _manifest->cursor;
            continue;
        }
        if (first && events.count() == 0 && since > 0 && _cursorVouched != since) {
            if (!co_await _feedReachesCursor(since)) {
                co_await _onServerWentBack(); // throws unless the server is adopted
                since = _manifest->cursor;
                continue;
            }
            _serverWentBack = false;
        }
        const quint64 page = ++_exchanges;
        const qint64 pageStart = since;
        // An event that cannot be read, or whose id is no number we can go
        // on from, is passed over; so is one already applied (the cursor
        // never goes back).
        for (const UnreadableRecord& bad : events.unreadable) {
            _passOver(
                QStringLiteral("event:") + bad.excerpt,
                QStringLiteral("Evento ilegible del registro de cambios: %1").arg(bad.excerpt));
            _feedMissedChanges(QStringLiteral("se omitió un evento ilegible"));
        }
        for (const ChangeEvent& event : events.items) {
            if (event.id <= since) continue;
            if (!co_await _applyEventOrCount(event, page)) {
                stalled = true; // tried again from here next time
                break;
            }
            since = event.id;
            _cursorVouched = since; // the server has just shown it
            _pulledEvents.insert(event.id, eventFingerprint(event));
        }
        if (events.count() < kPageSize) break;
        // A full page that took the cursor nowhere would come back the same
        // for ever.
        if (!stalled && since == pageStart) {
            _feedMissedChanges(QStringLiteral("una página de cambios no avanza"));
            _moveCursor(since); // what was applied stays applied
            _saveManifest();
            throw Error(tr("El servidor devolvió una página de cambios que no avanza (desde %1)")
                            .arg(pageStart));
        }
    }
}

QCoro::Task<bool> SyncEngine::_applyEventOrCount(const ChangeEvent& event, quint64 page) {
    std::exception_ptr failure;
    try {
        if (event.unreadable) throw TypeError(*event.unreadable);
        co_await _applyEvent(event, page);
        _forgetAttempts(event.id);
        co_return true;
    } catch (const WriteError&) {
        throw; // the disk, not the event: the run ends, the feed waits here
    } catch (const SyncHeld&) {
        // The server went back (the tree load of a folder event found it):
        // the run stops at the user's question, nothing more is applied.
        throw;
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
        _feedMissedChanges(QStringLiteral("se omitió el evento %1").arg(event.id));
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
        _notSent(tr("«%1»: no se pudo descargar (%2); se reintentará").arg(what, failure.why));
        AppLog::log(QStringLiteral("pull: no se pudo aplicar %1 (intento %2 de %3): %4")
                        .arg(what, QString::number(attempts), QString::number(kMaxEventAttempts),
                             failure.why));
        return false;
    }
    _forgetAttempts(event.id);
    _feedMissedChanges(QStringLiteral("se omitió el evento %1").arg(event.id));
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
    _eventUnderWay = event.id;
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
        // One that waits for a deletion to be carried out gets its place in
        // this run: nothing to tell.
        if (!_waitingFolders.contains(*folderId))
            _passOverServerItem(std::nullopt, name, tr("está en una carpeta que se omite"));
        return std::nullopt;
    }
    // A folder the tree does not show: the feed names a folder this device
    // has not seen (made, or put in place of a file, after the tree was
    // read). The file waits for the full comparison, which reads the tree
    // again and puts it where the server has it; placed at the top meanwhile
    // it stayed there, a file the server has nowhere.
    _feedMissedChanges(QStringLiteral("«%1» está en una carpeta que este equipo no conoce (id %2)")
                           .arg(name, QString::number(*folderId)));
    return std::nullopt;
}

std::optional<QString> SyncEngine::_placeOf(const RemoteFile& file) {
    const auto rel = _fileEventPath(*file.name, file.folderId);
    // In a folder left out here: not this device's to place, nor to wait for.
    if (rel && _leftOut(*rel)) {
        _waitingForPlace.remove(file.uuid);
        return std::nullopt;
    }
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
            if (_endsTheRun(e)) throw;
        }
    }
}

QCoro::Task<void> SyncEngine::_applyFileEvent(RemoteFile file, bool deletion) {
    if (!deletion) {
        _cancelDeletion(file.uuid, std::nullopt);
        // Moved (or renamed) on the server into a folder left out here: it
        // leaves this device as a deletion would, by the same rule.
        if (const auto into = _fileEventPath(*file.name, file.folderId); into && _leftOut(*into)) {
            const auto at = _manifest->files.firstPathOf(file.uuid);
            if (at && !_leftOut(*at)) co_await _applyServerDeletion(file.uuid);
            co_return;
        }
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
    // Not while the feed is read from its start, though (a folder adopted,
    // a first sync): the local file is then someone's own, not a copy of
    // what this device fetched, and it stays.
    if (rel && file.hash && !_fromStart && !_leftOut(*rel) &&
        !_manifest->files.firstPathOf(file.uuid) && !_manifest->files.contains(*rel) &&
        !_placeHolder(*rel, file.uuid)) {
        // Never recorded here (a run stopped before it recorded its
        // download): a file holding exactly the server's bytes is the
        // server's file, and goes like one.
        _manifest->files.insert(*rel, ManifestEntry{file.uuid, file.hash, 0});
    }
    _deferDeletion(DeletionHere{file.uuid, std::nullopt, _eventUnderWay});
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
    switch (decideServerDeletion(entry, local, _fromStart)) {
    case ServerDeleteAction::DeleteLocal:
        if (!_tree.moveToTrash(*at)) throw Error(tr("No se pudo borrar %1").arg(localPath(*at)));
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

QCoro::Task<void> SyncEngine::_applyServerFile(QString rel, ServerVersion server,
                                               bool unannounced) {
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
    switch (decideFileEvent(entry, server, local, unannounced)) {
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
        _tree.moveToTrash(oldRel); // only what was synchronised: the server has it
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
    // A folder that still holds something (a file the server never had, a
    // folder made here that it never had, a link) stays. Links are not
    // followed. What holds nothing but such empty folders (and a ".DS_Store")
    // goes to the trash in one piece: the topmost of them, with what is below
    // it. `path` must still be recorded.
    QStringList dirs{path};
    QDirIterator it(localPath(path),
                    QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    const qsizetype rootLength = _rootDir.size() + 1;
    while (it.hasNext())
        dirs << it.next().mid(rootLength);
    // Deepest first: a folder's own folders are settled before it.
    std::sort(dirs.begin(), dirs.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QSet<QString> empty;
    for (const QString& d : dirs) {
        // A folder made here that the server never had is this device's to
        // send, like a file never uploaded.
        if (!_manifest->folders.contains(d)) continue;
        bool holdsNothing = true;
        QDirIterator entries(localPath(d),
                             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (holdsNothing && entries.hasNext()) {
            entries.next();
            const QFileInfo fi = entries.fileInfo();
            const QString child = joinPath(d, fi.fileName());
            holdsNothing = !fi.isSymLink() && ((fi.isDir() && empty.contains(child)) ||
                                               (fi.isFile() && fi.fileName() == ".DS_Store"));
        }
        if (holdsNothing) empty.insert(d);
    }
    for (const QString& d : dirs) {
        if (!empty.contains(d) || (d != path && empty.contains(parentPath(d)))) continue;
        try {
            if (_tree.moveToTrash(d)) continue;
            // No trash here: emptied and removed deepest first, as the
            // trash would have taken it.
            for (const QString& below : dirs) {
                if (!isAtOrBelow(below, d)) continue;
                _tree.removeFile(joinPath(below, QStringLiteral(".DS_Store")));
                _tree.removeDir(below);
            }
        } catch (const OutsideRoot&) {
        }
    }
}

void SyncEngine::_trashFile(const QString& rel) {
    // Kept in the system's trash for the user; where there is none, it goes.
    if (!_tree.moveToTrash(rel)) throw Error(tr("No se pudo borrar %1").arg(localPath(rel)));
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
        throw Error(
            tr("No se pudo leer %1: %2").arg(from, fileErrorReason(src, lastSystemError())));
    QTemporaryFile tmp(QFileInfo(to).absolutePath() + QStringLiteral("/.velmora-XXXXXX.tmp"));
    if (!tmp.open())
        throw Error(
            tr("No se pudo escribir %1: %2").arg(to, fileErrorReason(tmp, lastSystemError())));
    QByteArray buf;
    while (!(buf = src.read(1 << 20)).isEmpty()) {
        if (tmp.write(buf) != buf.size())
            throw Error(
                tr("No se pudo escribir %1: %2").arg(to, fileErrorReason(tmp, lastSystemError())));
    }
    if (src.error() != QFile::NoError)
        throw Error(
            tr("No se pudo leer %1: %2").arg(from, fileErrorReason(src, lastSystemError())));
    tmp.setPermissions(src.permissions());
    if (!tmp.flush())
        throw Error(
            tr("No se pudo escribir %1: %2").arg(to, fileErrorReason(tmp, lastSystemError())));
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
    errno = 0;
    if (!tmp.open()) {
        const int code = errno;
        AppLog::log(QStringLiteral("archivo: %1: %2").arg(tmp.fileTemplate(), tmp.errorString()));
        throw WriteError(writeFailureText(code, rel), code);
    }
    // Never more than the server announced for this file: a body without end
    // fails at that size instead of filling the disk. A write that fails
    // leaves the temporary file, which goes with `tmp`.
    std::optional<DownloadResult> got;
    try {
        got = co_await _api->downloadTo(uuid, &tmp, announcedSize);
    } catch (const WriteError& e) {
        throw WriteError(writeFailureText(e.code(), rel), e.code());
    }
    errno = 0;
    if (!tmp.flush()) {
        const int code = errno;
        AppLog::log(QStringLiteral("archivo: %1: %2").arg(tmp.fileName(), tmp.errorString()));
        throw WriteError(writeFailureText(code, rel), code);
    }
    carryPermissions(tmp, localPath);
    // Dated a little before now: a write made here once the download is in
    // place then always shows in the file's stamp, so the hash the stream
    // gave vouches for the file (see HashCache) and the push does not read
    // it again.
    const bool dated = tmp.setFileTime(
        QDateTime::currentDateTime().addMSecs(-(HashCache::kGranularityNs / 1000000 + 1000)),
        QFileDevice::FileModificationTime);
    tmp.close();
    if (unlessHash && got->sha256 == *unlessHash) co_return *got; // not placed
    // A file never synchronised that already holds the bytes received (a
    // folder adopted, whose history is read from the feed's start) is no
    // conflict: no copy.
    const bool sameUnrecorded =
        keepLocalHash && *keepLocalHash == got->sha256 && !_manifest->files.contains(rel);
    if (keepLocalHash && !sameUnrecorded && QFileInfo(localPath).isFile()) {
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
    if (const std::optional<FileStamp> placed = dated ? fileStamp(localPath) : std::nullopt)
        _hashCache.record(rel, *placed, nowNs(), got->sha256);
    co_return *got;
}

// ---- Folder events --------------------------------------------------------------

QCoro::Task<void> SyncEngine::_applyFolderEvent(RemoteFolder folder, bool deletion, quint64 page) {
    const qint64 id = folder.id;
    if (deletion) {
        // Carried out with the pull's other deletions (see _carryDeletionsHere).
        if (_manifest->folders.pathOf(id)) _deferDeletion(DeletionHere{{}, id, _eventUnderWay});
        co_return;
    }
    _cancelDeletion(std::nullopt, id);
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

// ---- Deletions here, past the guard ----------------------------------------------

void SyncEngine::_deferDeletion(DeletionHere deletion) {
    _deletionsHere.append(std::move(deletion));
}

void SyncEngine::_cancelDeletion(const std::optional<QString>& uuid,
                                 std::optional<qint64> folderId) {
    _deletionsHere.removeIf([&](const DeletionHere& d) {
        return (uuid && d.uuid == uuid) || (folderId && d.folderId == folderId);
    });
}

QString SyncEngine::_heldHereText() const {
    return tr("Se eliminarían %1 archivos de este equipo. Confirma para continuar.").arg(_heldHere);
}

QCoro::Task<bool> SyncEngine::_carryDeletionsHere() {
    _heldFromEvent.reset();
    if (_deletionsHere.isEmpty()) {
        _heldHere = 0;
        co_return true;
    }
    const QList<DeletionHere> pending = std::exchange(_deletionsHere, {});
    // The files that would leave this computer: recorded, and here. None
    // while the feed is read from its start with nothing recorded (no server
    // deletion of that history takes a local file).
    QSet<QString> leaving;
    auto count = [&](const QString& rel) {
        if (!_fromStart && QFileInfo(localPath(rel)).isFile()) leaving.insert(rel);
    };
    for (const DeletionHere& d : pending) {
        if (d.uuid) {
            if (const auto at = _manifest->files.firstPathOf(*d.uuid)) count(*at);
        } else if (const auto path = _manifest->folders.pathOf(*d.folderId)) {
            for (const auto& [rel, entry] : _manifest->files)
                if (isAtOrBelow(rel, *path)) count(rel);
        }
    }
    switch (decideDeletionsHere(leaving.size(), _manifest->files.size(), _massDeleteLimits,
                                _hereAnswer, _allowMassDelete)) {
    case HereDeleteAction::Hold: {
        _heldHere = leaving.size();
        for (const DeletionHere& d : pending)
            if (d.event && (!_heldFromEvent || *d.event < *_heldFromEvent))
                _heldFromEvent = d.event;
        AppLog::log(
            QStringLiteral("pull: se retienen %1 borrados en este equipo hasta que se confirmen")
                .arg(_heldHere));
        if (_state) _state->update(SyncStatus::error, _heldHereText());
        emit deletionHereHeld(_heldHere);
        co_return false;
    }
    case HereDeleteAction::Keep:
        for (const DeletionHere& d : pending)
            _keepHere(d);
        break;
    case HereDeleteAction::Carry:
        for (const DeletionHere& d : pending)
            co_await _carryDeletionHere(d);
        break;
    }
    // A folder that gave way to a deleted one may have its place now (kept
    // here, what the deleted one held goes into it).
    const bool folders = std::any_of(pending.cbegin(), pending.cend(),
                                     [](const DeletionHere& d) { return d.folderId.has_value(); });
    if (folders && _foldersGaveWay) co_await _loadFolderTree();
    _heldHere = 0;
    co_return true;
}

QCoro::Task<void> SyncEngine::_carryDeletionHere(const DeletionHere& d) {
    // One that cannot be carried out stays on record: the next full
    // reconciliation finds it again.
    QString at;
    try {
        if (d.uuid) {
            at = _manifest->files.firstPathOf(*d.uuid).value_or(QString());
            co_await _applyServerDeletion(*d.uuid);
        } else if (const auto path = _manifest->folders.pathOf(*d.folderId)) {
            at = *path;
            co_await _applyServerFolderDeletion(*path);
        }
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("pull: %1: %2").arg(at, errorText(e)));
        if (!at.isEmpty()) _report(ActivityEntry::Kind::Failed, at, errorText(e));
    }
}

void SyncEngine::_keepHere(const DeletionHere& d, bool unannounced) {
    // The files stay, no longer recorded: the push sends them as new files
    // (into folders it makes again on the server).
    auto keep = [this, unannounced](const QString& rel) {
        AppLog::log((unannounced ? QStringLiteral("reconciliación: %1 ya no está en el servidor y "
                                                  "nada lo borró; se conserva aquí y se sube de "
                                                  "nuevo")
                                 : QStringLiteral("pull: %1 se borró en el servidor; se conserva "
                                                  "aquí y se sube de nuevo"))
                        .arg(rel));
        _hashCache.remove(rel);
        _manifest->drop(rel);
    };
    if (d.uuid) {
        if (const auto at = _manifest->files.firstPathOf(*d.uuid)) keep(*at);
        return;
    }
    const auto path = _manifest->folders.pathOf(*d.folderId);
    if (!path) return;
    for (const QString& rel : _manifest->files.keys())
        if (isAtOrBelow(rel, *path)) keep(rel);
    for (const QString& p : _manifest->folders.keys())
        if (isAtOrBelow(p, *path)) _manifest->folders.removePath(p);
}

// ---- A server that went back ------------------------------------------------------

QCoro::Task<bool> SyncEngine::_cursorStillHolds(bool mayAdopt) {
    const qint64 cursor = _manifest->cursor;
    if (cursor <= 0 || _cursorVouched == cursor || !_manifest->cursorFingerprint()) co_return true;
    if (co_await _feedReachesCursor(cursor)) {
        _serverWentBack = false;
        co_return true;
    }
    co_await _onServerWentBack(mayAdopt); // throws unless the server is adopted
    co_return false;
}

void SyncEngine::_moveCursor(qint64 cursor) {
    _manifest->cursor = cursor;
    // The event at the new cursor is remembered when this pull applied it;
    // a cursor set elsewhere (before a deletion held) may name no event seen.
    if (const auto it = _pulledEvents.constFind(cursor); it != _pulledEvents.cend())
        _manifest->cursorEvent = CursorEvent{cursor, *it};
    else if (!_manifest->cursorFingerprint())
        _manifest->cursorEvent.reset();
}

QCoro::Task<bool> SyncEngine::_feedReachesCursor(qint64 cursor) {
    // Asked from just before it, the feed of the server this record was made
    // with still shows the event at the cursor (or a later one, when it was
    // compacted); one that shows none never had what came after it, one
    // that shows another event there was restored and written to since.
    // Asked once for a cursor read from the record: every cursor a pull
    // moves to is one the server has just shown.
    const Records<ChangeEvent> events = co_await _api->changes(cursor - 1);
    const std::optional<QString> remembered = _manifest->cursorFingerprint();
    ServerStateSeen seen;
    seen.cursor = cursor;
    seen.feedReachesCursor = !events.unreadable.isEmpty();
    if (remembered) seen.atCursor = CursorEventSeen::Absent;
    for (const ChangeEvent& e : events.items) {
        if (e.id >= cursor) seen.feedReachesCursor = true;
        if (remembered && e.id == cursor)
            seen.atCursor =
                eventFingerprint(e) == *remembered ? CursorEventSeen::Same : CursorEventSeen::Other;
    }
    if (decideServerState(seen, _massDeleteLimits) == ServerStateAction::WentBack) co_return false;
    _cursorVouched = cursor;
    co_return true;
}

namespace {

// Whether the page may show the upload that left `hash` on the server: an
// event of a file that carries those bytes, or one that cannot be read
// well enough to tell (taken in the engine's favour).
bool mayShowUpload(const Records<ChangeEvent>& page, const QString& hash) {
    if (!page.unreadable.isEmpty()) return true;
    for (const ChangeEvent& e : page.items) {
        if (e.resource != ChangeEvent::Resource::File || e.deletion) continue;
        if (e.unreadable || !e.file || e.file->hash == hash) return true;
    }
    return false;
}

} // namespace

QCoro::Task<bool> SyncEngine::_ownUploadLost(qint64 cursor, const Records<ChangeEvent>& firstPage) {
    // Asked even for a cursor the server has just shown: it may have gone
    // back since this device's last upload (a restored copy that holds the
    // cursor but not what came after it, and may have been written to
    // since). The file that upload made is then missing, or older there,
    // with no event to say why: without this it would be taken for deleted
    // there, or its older version for a newer one.
    if (!_manifest->sentSince(cursor) || _sentVouched == cursor) co_return false;
    ServerStateSeen seen;
    seen.cursor = cursor;
    seen.sentAfterCursor = true;
    // A record written before the bytes were noted knows only that an
    // upload was made: any event after the cursor may be it.
    const std::optional<QString> hash = _manifest->sentHash;
    seen.sentShown = hash ? mayShowUpload(firstPage, *hash) : firstPage.count() > 0;
    // The upload's event may lie pages away, after other devices' events:
    // the rest of the feed is looked through before anything is applied.
    qint64 from = cursor;
    Records<ChangeEvent> page = firstPage;
    while (hash && !seen.sentShown && page.count() >= kPageSize) {
        qint64 last = from;
        for (const ChangeEvent& e : page.items)
            last = std::max(last, e.id);
        if (last == from) break; // a page that goes nowhere: the pull says so
        from = last;
        page = co_await _api->changes(from);
        seen.sentShown = mayShowUpload(page, *hash);
    }
    if (decideServerState(seen, _massDeleteLimits) == ServerStateAction::WentBack) co_return true;
    _sentVouched = cursor;
    co_return false;
}

QCoro::Task<void> SyncEngine::_sentStillHolds() {
    // Only the last upload is remembered: a server put back from a copy
    // taken before it, which then got this push's uploads, would show
    // those and hide the loss from the next pull (whose full comparison
    // would then take the older version there for a newer one).
    const qint64 cursor = _manifest->cursor;
    if (!_manifest->sentSince(cursor) || _sentVouched == cursor) co_return;
    if (co_await _ownUploadLost(cursor, co_await _api->changes(cursor)))
        co_await _onServerWentBack(false); // throws: only a pull adopts
}

QCoro::Task<void> SyncEngine::_onServerWentBack(bool mayAdopt) {
    if (mayAdopt && (_acceptServerState || _acceptOnce)) {
        co_await _adoptServerState();
        co_return;
    }
    _serverWentBack = true;
    const QString text =
        tr("El servidor tiene menos de lo que este equipo ya sincronizó: parece restaurado de "
           "una copia anterior o sustituido por otro. Se detuvo la sincronización y no se borró "
           "nada.");
    AppLog::log(QStringLiteral("sync: ") + text);
    if (_state) _state->update(SyncStatus::error, text);
    emit serverWentBackHeld();
    throw SyncHeld(text);
}

QCoro::Task<void> SyncEngine::_adoptServerState() {
    // Joined as a new device would be: with no record, nothing here counts
    // as deleted on either side.
    AppLog::log(QStringLiteral("sync: se sigue con el servidor tal como está; esta carpeta se "
                               "une con él sin borrar nada"));
    _manifest->resetFor(_rootDir, _account);
    // Read from its start with nothing recorded: no server deletion of the
    // history takes a file from here.
    _fromStart = true;
    _heldDeletions.clear();
    _heldFolders.clear();
    _deletionsHere.clear();
    _heldHere = 0;
    _waitingForPlace.clear();
    _retryEvent.reset();
    _retryAttempts = 0;
    QFile::remove(_retryFile());
    _serverWentBack = false;
    _acceptOnce = false;
    _saveManifest();
    co_await _loadFolderTree();
}

// ---- Full reconciliation ----------------------------------------------------------

QCoro::Task<SyncEngine::ServerFiles> SyncEngine::_listServerFiles() {
    ServerFiles out;
    bool shifted = false;
    auto take = [&out, &shifted](const FilePage& got) {
        // A page that counts the listing otherwise than the first was read
        // while files came or went: some may have moved between pages.
        if (got.total != out.total) shifted = true;
        out.files.append(got.records.items);
        out.unreadable.append(got.records.unreadable);
    };
    const FilePage first = co_await _api->filesPage(1, kListingPageSize);
    out.total = first.total;
    take(first);
    // The other pages a few at a time: on a large listing most of the time
    // is the server's and the wire's, and the requests overlap.
    std::exception_ptr failure;
    bool ended = first.records.count() == 0; // an empty page: nothing after it
    for (qint64 from = 2; !ended && from <= first.lastPage; from += kListingPagesAtOnce) {
        std::vector<QCoro::Task<FilePage>> asked;
        for (qint64 page = from; page <= std::min(first.lastPage, from + kListingPagesAtOnce - 1);
             ++page)
            asked.push_back(_api->filesPage(page, kListingPageSize));
        // Every request is waited for, even after one failed: none outlives
        // the listing.
        for (QCoro::Task<FilePage>& t : asked) {
            try {
                const FilePage got = co_await std::move(t);
                take(got);
                if (got.records.count() == 0) ended = true;
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
    out.complete = !shifted && out.unreadable.isEmpty() && qint64(out.files.size()) == out.total;
    co_return out;
}

QCoro::Task<void> SyncEngine::_heal() {
    // The listing places files by the folders of the tree: one read before
    // the feed's last page may lack a folder that page's files are in.
    if (_treeLoadedAt < _exchanges) co_await _loadFolderTree();
    // Every file the server has, page by page.
    const ServerFiles all = co_await _listServerFiles();
    // The push of this run decides from this listing instead of reading it again.
    _keepListingForPush(all);
    const qint64 total = all.total;
    QList<RemoteFile> listed;
    // A record without a name cannot be placed: not listed.
    for (const RemoteFile& f : all.files)
        if (f.name) listed.append(f);
    // Left out: the listing then counts as unsettled, so nothing is
    // taken for deleted on its word.
    for (const UnreadableRecord& bad : all.unreadable)
        _passOver(QStringLiteral("record:") + bad.excerpt,
                  QStringLiteral("Registro ilegible del listado de archivos: %1").arg(bad.reason));
    // The same decisions as for the feed's events, for every file listed;
    // of two new files with one place here, the one the server made first
    // takes it, as the feed would have it.
    std::stable_sort(listed.begin(), listed.end(), [](const RemoteFile& a, const RemoteFile& b) {
        return a.id.value_or(std::numeric_limits<qint64>::max()) <
               b.id.value_or(std::numeric_limits<qint64>::max());
    });
    _placeKeys.reset();
    QSet<QString> onServer;
    for (const RemoteFile& f : listed)
        onServer.insert(f.uuid);
    // What we recorded and the server no longer lists was deleted there, but
    // only a listing nothing changed under tells so for sure: a page that
    // shifted while it was read would make a file look deleted.
    ServerStateSeen seen;
    seen.cursor = _manifest->cursor;
    for (const auto& [rel, entry] : _manifest->files) {
        if (!entry.uuid) continue;
        ++seen.recorded;
        if (!onServer.contains(*entry.uuid)) ++seen.missingUnannounced;
    }
    QList<QString> goneFolders;
    for (const auto& [path, id] : _manifest->folders)
        if (!_serverFolderIds.contains(id)) goneFolders << path;
    const bool whole = qint64(listed.size()) == total;
    // What the feed still holds after the cursor (the pull stopped at a file
    // it could not fetch): the changes those events announce are known ones.
    QSet<QString> announced;
    bool feedUnread = false; // more than a page waits, or an event unreadable
    bool settled = whole;
    if (whole) {
        const Records<ChangeEvent> since = co_await _api->changes(_manifest->cursor);
        settled = since.count() == 0;
        feedUnread = since.count() >= kPageSize || !since.unreadable.isEmpty();
        for (const ChangeEvent& event : since.items)
            if (!event.fileUuid.isEmpty()) announced.insert(event.fileUuid);
    }
    // Many files gone with no event to say so is no lost event: the server
    // went back (restored, or replaced). Told before anything is placed: its
    // older versions would replace the newer ones here.
    if (settled && decideServerState(seen, _massDeleteLimits) == ServerStateAction::WentBack) {
        co_await _onServerWentBack(); // throws unless the server is adopted
        // Adopted: the server's feed from its start joins it with this folder.
        co_await _pull();
        _manifest->healedAt = QDateTime::currentMSecsSinceEpoch();
        _saveManifest();
        co_return;
    }
    // A file in a folder the tree does not show yet is placed by a later
    // comparison, due from the next run on.
    bool unplaced = false;
    for (const RemoteFile& f : listed) {
        if (f.folderId && !_manifest->folders.containsId(*f.folderId) &&
            !_passedOverFolders.contains(*f.folderId)) {
            unplaced = true;
            continue;
        }
        const auto rel = _placeOf(f);
        if (!rel) continue;
        // Recorded as it is: a local deletion of it is the push's to carry.
        const ManifestEntry* e = _manifest->files.find(*rel);
        if (e && e->uuid == f.uuid && e->hash == f.hash) continue;
        // Another version than the one recorded, with no event for it in
        // the feed (or a feed not read to its end): nothing tells which of
        // the two is newer.
        const bool unannounced =
            whole && e && e->uuid == f.uuid && (feedUnread || !announced.contains(f.uuid));
        try {
            const ServerVersion server{f.uuid, f.hash, f.size};
            co_await _applyServerFile(*rel, server, unannounced);
        } catch (const std::exception& e) {
            if (_endsTheRun(e)) throw;
            AppLog::log(QStringLiteral("reconciliación: %1: %2").arg(*rel, errorText(e)));
            _report(ActivityEntry::Kind::Failed, *rel, errorText(e));
        }
    }
    // The files placed above only ever take uuids the listing holds: what is
    // gone now was gone before.
    QList<QString> gone;
    for (const auto& [rel, entry] : _manifest->files)
        if (entry.uuid && !onServer.contains(*entry.uuid)) gone << *entry.uuid;
    _deletionsHere.clear();
    if (settled) {
        // Gone from the server with no event to say anybody deleted it: no
        // deletion is known, so nothing goes from here. A server put back
        // from an older copy lacks what was made after it (a file this
        // device sent, one it received); a lost event is rarer and costs
        // only a file sent again. What is here stays and goes up anew.
        for (const QString& uuid : gone)
            _keepHere(DeletionHere{uuid, std::nullopt, std::nullopt}, true);
        for (const QString& path : goneFolders)
            if (const auto id = _manifest->folders.idOf(path))
                _keepHere(DeletionHere{{}, id, std::nullopt}, true);
        // A new folder that waited for the place of one of them takes it.
        if (!goneFolders.isEmpty() && _foldersGaveWay) co_await _loadFolderTree();
        for (const QString& uuid : _waitingForPlace.keys())
            if (!onServer.contains(uuid)) _waitingForPlace.remove(uuid);
    }
    if (!co_await _carryDeletionsHere()) {
        _saveManifest();
        throw SyncHeld(_heldHereText());
    }
    co_await _placeWaiting();
    if (unplaced)
        _manifest->healedAt.reset();
    else
        _manifest->healedAt = QDateTime::currentMSecsSinceEpoch();
    _saveManifest();
}

bool SyncEngine::_healDue() const {
    if (_healWanted) return true;               // a folder came back (see _bringBack)
    if (_healPeriod.count() <= 0) return false; // turned off
    const std::optional<qint64> last = _manifest->healedAt;
    if (!last) return true;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A clock put back (or a record from another machine's future) proves
    // nothing about how long ago it was.
    return now < *last || now - *last >= _healPeriod.count();
}

void SyncEngine::_endRun() {
    const bool inSync = !_runFailure && !_noAnswer && !_unreachable && _unsent.isEmpty() &&
                        _waitingForPlace.isEmpty() && _heldDeletions.isEmpty() && _heldHere == 0 &&
                        !_serverWentBack && (!_state || _state->status() != SyncStatus::error);
    if (inSync || !_manifest->healedAt) return;
    _manifest->healedAt.reset();
    try {
        _saveManifest();
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("sync: ") + errorText(e)); // the next save writes it
    }
}

void SyncEngine::_feedMissedChanges(const QString& why) {
    if (_manifest->healedAt)
        AppLog::log(
            QStringLiteral("sync: %1; se comparará con el listado completo del servidor").arg(why));
    _manifest->healedAt.reset();
}

// ---- Services for the editing sessions -----------------------------------------

QCoro::Task<std::optional<QString>> SyncEngine::ensureLocal(QString uuid, QString relativePath) {
    auto self = shared_from_this();
    if (!isSafeRelativePath(relativePath) || _tree.linkOn(relativePath)) co_return std::nullopt;
    // A folder left out here gets no copy of it: the caller keeps its own.
    if (_leftOut(relativePath)) co_return std::nullopt;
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
