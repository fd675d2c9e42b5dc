// Renames and moves made in the sync folder reach the server as renames and
// moves: the item keeps its id, versions, permissions, links and locks, and
// no byte of it is sent again. What cannot be moved there goes as before
// (deleted and uploaded), or waits when the server refused the move itself.
#include "common/app_log.h"
#include "common/errors.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"

#include <QFileInfo>

namespace velmora {

QCoro::Task<SyncEngine::MovesHeld> SyncEngine::_pushMoves(QList<StampedPath> files,
                                                          QList<StampedPath> folders) {
    MovesHeld held;
    // Without identities every move is a deletion and a new item.
    if (!stampsAreReliable() || !_moveDetection) co_return held;
    QSet<QString> scannedFolders;
    for (const StampedPath& f : folders)
        scannedFolders.insert(f.rel);

    QList<StampedPath> newFiles;
    qsizetype recordedSeen = 0; // a path is scanned once
    for (const StampedPath& f : files) {
        if (_manifest->files.contains(f.rel))
            ++recordedSeen;
        else
            newFiles.append(f);
    }
    QList<StampedPath> goneFiles;
    QHash<QString, QString> uuidAt; // of the gone files, by their recorded path
    // Every recorded file still in its place (most pushes): none is gone.
    if (recordedSeen < _manifest->files.size()) {
        QSet<QString> scannedFiles;
        scannedFiles.reserve(files.size());
        for (const StampedPath& f : files)
            scannedFiles.insert(f.rel);
        for (const auto& [rel, entry] : _manifest->files) {
            if (scannedFiles.contains(rel) || !entry.uuid) continue;
            if (const auto stamp = _hashCache.lastStamp(rel)) {
                goneFiles.append(StampedPath{rel, *stamp});
                uuidAt.insert(rel, *entry.uuid);
            }
        }
    }
    QList<StampedPath> goneFolders;
    QHash<QString, qint64> idAt;
    for (const auto& [rel, id] : _manifest->folders) {
        if (scannedFolders.contains(rel)) continue;
        if (const auto stamp = _hashCache.folderStamp(rel)) {
            goneFolders.append(StampedPath{rel, *stamp});
            idAt.insert(rel, id);
        }
    }
    QList<StampedPath> newFolders;
    for (const StampedPath& f : folders)
        if (!_manifest->folders.contains(f.rel)) newFolders.append(f);

    const LocalMoves moves = findLocalMoves(goneFiles, newFiles, goneFolders, newFolders);
    for (const LocalMove& m : moves.folders)
        if (!co_await _pushFolderMove(m, idAt.value(m.from), held)) break;
    if (!moves.files.isEmpty() && _running) {
        co_await _needServerListing();
        for (const LocalMove& m : moves.files)
            if (!co_await _pushFileMove(m, uuidAt.value(m.from), held)) break;
    }

    // Who each recorded folder is, for the next scan; a folder whose move
    // waits is still the one recorded at its old place.
    QSet<QString> keep = held.keptFolders;
    for (const StampedPath& f : folders) {
        if (!_manifest->folders.contains(f.rel)) continue;
        _hashCache.recordFolder(f.rel, f.stamp);
        keep.insert(f.rel);
    }
    _hashCache.retainFoldersOnly(keep);
    co_return held;
}

QCoro::Task<bool> SyncEngine::_pushFolderMove(const LocalMove& move, qint64 id, MovesHeld& held) {
    if (!_running) co_return false;
    // Where the record has it now: a move of a folder above it may have
    // taken it along already.
    const std::optional<QString> now = _manifest->folders.pathOf(id);
    if (!now || *now == move.to) co_return true;
    const QString from = *now;
    LocalMoveSeen seen;
    seen.recorded = true;
    seen.serverKnown = _treeLoadedAt != 0;
    seen.onServer = _treeLoadedAt == 0 || _serverFolderIds.contains(id);
    LocalMoveAction action = decideLocalMove(seen);
    QString why;
    if (action == LocalMoveAction::Send) {
        const MoveSent sent = co_await _sendMove(move, true, id);
        seen.answer = sent.outcome;
        why = sent.why;
        action = decideLocalMove(seen);
    }
    switch (action) {
    case LocalMoveAction::Moved:
        AppLog::log(
            QStringLiteral("push: carpeta %1 movida a %2 en el servidor").arg(from, move.to));
        _recordMoved(from, move.to, true);
        break;
    case LocalMoveAction::Wait:
        _moveWaits(from, move.to, why, held, true);
        break;
    case LocalMoveAction::DeleteAndUpload:
    case LocalMoveAction::KeepAsNew:
        // The rest of the push deletes the old folder and makes the new one
        // with what it holds, as for any folder deleted and made here.
        AppLog::log(QStringLiteral("push: %1 -> %2 no se puede mover en el servidor (%3); se borra "
                                   "y se sube de nuevo")
                        .arg(from, move.to, why));
        break;
    case LocalMoveAction::Send:
        break;
    }
    co_return true;
}

QCoro::Task<bool> SyncEngine::_pushFileMove(const LocalMove& move, const QString& uuid,
                                            MovesHeld& held) {
    if (!_running) co_return false;
    const std::optional<QString> now = _manifest->files.firstPathOf(uuid);
    if (!now || *now == move.to) co_return true;
    const QString from = *now;
    // Its old folder waits for its own move: the file goes with it later.
    for (const QString& f : held.keptFolders)
        if (isAtOrBelow(from, f)) co_return true;
    const ManifestEntry entry = *_manifest->files.find(from);
    LocalMoveSeen seen;
    seen.recorded = entry.uuid.has_value();
    seen.serverKnown = _serverListing && _serverListing->complete;
    std::optional<qint64> id;
    if (_serverListing)
        if (const auto it = _serverListing->ids.constFind(uuid);
            it != _serverListing->ids.constEnd())
            id = *it;
    seen.onServer = id.has_value();
    LocalMoveAction action = decideLocalMove(seen);
    QString why;
    if (action == LocalMoveAction::Send) {
        const MoveSent sent = co_await _sendMove(move, false, *id);
        seen.answer = sent.outcome;
        why = sent.why;
        action = decideLocalMove(seen);
    }
    switch (action) {
    case LocalMoveAction::Moved:
        AppLog::log(QStringLiteral("push: %1 movido a %2 en el servidor").arg(from, move.to));
        _recordMoved(from, move.to, false);
        break;
    case LocalMoveAction::Wait:
        if (!seen.answer) why = tr("no se sabe aún si el servidor lo conserva");
        _moveWaits(from, move.to, why, held, false);
        break;
    case LocalMoveAction::KeepAsNew:
        // Deleted on the server meanwhile: nothing there to delete, and the
        // copy here goes up as a new file.
        AppLog::log(QStringLiteral("push: %1 se borró en el servidor; %2 se sube como nuevo")
                        .arg(from, move.to));
        _manifest->drop(from);
        break;
    case LocalMoveAction::DeleteAndUpload:
        AppLog::log(QStringLiteral("push: %1 -> %2 no se puede mover en el servidor (%3); se borra "
                                   "y se sube de nuevo")
                        .arg(from, move.to, why));
        break;
    case LocalMoveAction::Send:
        break;
    }
    co_return true;
}

QCoro::Task<SyncEngine::MoveSent> SyncEngine::_sendMove(LocalMove move, bool folder, qint64 id) {
    std::exception_ptr failure;
    try {
        const std::optional<qint64> into = co_await _moveDestination(parentPath(move.to));
        const QString name = baseName(move.to);
        MoveAnswer answer;
        if (folder)
            answer = co_await _api->moveFolder(id, into, name);
        else
            answer = co_await _api->moveFile(id, into, name);
        co_return MoveSent{answer.outcome, answer.reason.isEmpty() ? QString::number(answer.status)
                                                                   : answer.reason};
    } catch (...) {
        failure = std::current_exception();
    }
    // This item's own refusal waits like a refused move; anything else ends the push.
    const auto itemWhy = _itemFailure(failure);
    if (!itemWhy) std::rethrow_exception(failure);
    co_return MoveSent{MoveAnswer::Outcome::Refused, *itemWhy};
}

QCoro::Task<std::optional<qint64>> SyncEngine::_moveDestination(QString rel) {
    if (rel.isEmpty()) co_return std::nullopt;
    co_await _ensureFolder(rel);
    co_return _manifest->folders.idOf(rel);
}

void SyncEngine::_moveWaits(const QString& from, const QString& to, const QString& why,
                            MovesHeld& held, bool folder) {
    const QString line =
        tr("«%1»: no se pudo mover a «%2» en el servidor (%3); se intentará de nuevo")
            .arg(from, to, why);
    _passOver(QStringLiteral("move:") + from + u'>' + to, line, to, why);
    _notSent(line);
    (folder ? held.keptFolders : held.keptFiles).insert(from);
    held.waiting.insert(to);
    if (folder) held.waitingFolders.insert(to);
}

void SyncEngine::_recordMoved(const QString& from, const QString& to, bool folder) {
    for (const QString& p : _manifest->files.keys()) {
        if (!(folder ? isAtOrBelow(p, from) : p == from)) continue;
        const ManifestEntry e = *_manifest->files.find(p);
        _manifest->drop(p);
        _manifest->put(rebase(p, from, to), e);
    }
    if (folder) _manifest->folders.moveBelow(from, to);
    _hashCache.moveBelow(from, to);
    _report(ActivityEntry::Kind::Moved, to, from);
}

} // namespace velmora
