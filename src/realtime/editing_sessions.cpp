/*
 * Runs the editing sessions of this client: a file is found or fetched, opened in its default
 * application, locked on the server, and released once it is seen to be closed. openFile leads
 * into acquire, which lists the row and starts two timers, one renewing the lock and one looking
 * for closed files. release, handleFileClosed and checkClosedFiles all end a session through
 * _releaseOnce, which lets one release per file run at a time. The work is done in coroutines that
 * can outlive the object, so they hold a QPointer and test it after a co_await before touching
 * members again.
 */
#include "realtime/editing_sessions.h"

#include "common/app_log.h"
#include "common/async_event.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "common/scope_exit.h"
#include "platform/app_paths.h"
#include "platform/default_app.h"
#include "platform/file_names.h"
#include "platform/readonly_guard.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace velmora {

namespace {

QString quoted(const QString& name) {
    return u'"' + name + u'"';
}

// A free coroutine with its own reference to the client: nobody awaits it, and it touches no
// EditingSessions member, so it may finish after that object is gone.
QCoro::Task<void> renewQuietly(std::shared_ptr<ApiClient> api, qint64 fileId) {
    try {
        co_await api->renewLock(fileId);
    } catch (const std::exception&) {
        // The server lets the lock expire and says so on the file's channel.
    }
}

} // namespace

EditingSessions::EditingSessions(const EngineHooks& hooks, RelativePath relativePath,
                                 QObject* parent)
    : QObject(parent)
    , _hooks(hooks)
    , _relativePath(std::move(relativePath))
    , _opener(createDefaultAppOpener())
    , _guard(createReadOnlyGuard()) {
    // The timers are only connected here; acquire starts them, so nothing ticks before a first
    // lock is held.
    QObject::connect(&_renewTimer, &QTimer::timeout, this, &EditingSessions::_onRenewTick);
    QObject::connect(&_closeCheckTimer, &QTimer::timeout, this,
                     &EditingSessions::_onCloseCheckTick);
}

EditingSessions::~EditingSessions() {
    dispose();
}

// Calls already under way keep the client they copied at their start; the new one serves later
// calls.
void EditingSessions::attach(std::shared_ptr<ApiClient> api) {
    _api = std::move(api);
}

void EditingSessions::dispose() {
    _renewTimer.stop();
    _closeCheckTimer.stop();
    _renewRow.reset();
}

void EditingSessions::setOpener(std::unique_ptr<DefaultAppOpener> opener) {
    _opener = std::move(opener);
}

void EditingSessions::setGuard(std::unique_ptr<ReadOnlyGuard> guard) {
    _guard = std::move(guard);
}

// Takes effect when a timer is next started: the renewal at the next acquire, the close check only
// once it has stopped and an acquire starts it again.
void EditingSessions::setTimings(std::chrono::milliseconds renew,
                                 std::chrono::milliseconds closeCheck) {
    _renewInterval = renew;
    _closeCheckInterval = closeCheck;
}

QList<FileRow> EditingSessions::editing() const {
    QList<FileRow> rows;
    for (const auto& entry : _editing)
        rows << entry.second;
    return rows;
}

// An empty row when no session has this uuid, so callers must test the result.
FileRow EditingSessions::sessionRow(const QString& uuid) const {
    FileRow found;
    for (const auto& entry : _editing)
        if (entry.second->uuid() == uuid) found = entry.second;
    return found;
}

// The list and the renewal must both move to the new row: _isEditing compares rows, not names, so
// a session left with the old row would no longer be found by the new one.
void EditingSessions::replaceRow(const FileRow& old, const FileRow& now) {
    for (auto& entry : _editing)
        if (entry.second == old) entry.second = now;
    if (_renewRow == old) _renewRow = now;
}

void EditingSessions::_notify(const QString& text) {
    emit notification(text);
    emit changed();
}

// ---- opening a file for editing -----------------------------------------------------

QCoro::Task<void> EditingSessions::openFile(FileRow row) {
    // Without this hook there is no sync folder to fetch into, so the user is asked to set one up
    // before anything is downloaded.
    if (!_hooks.onEnsureLocal) {
        _notify(
            tr("Configura primero tu carpeta de sincronización en la sección \"Sincronización\""));
        co_return;
    }
    QPointer<EditingSessions> self(this);
    const std::optional<QString> path = co_await _resolveOpenPath(row);
    if (!self) co_return;
    if (!path) {
        _notify(tr("No se pudo localizar %1").arg(quoted(row->name())));
        co_return;
    }
    const bool opened = co_await _openWithDefaultApp(*path);
    if (!self) co_return;
    if (!opened) {
        // Nothing is being edited: no lock is taken (the row does not say
        // "Editando", nobody else is kept out), and the user learns why.
        QString why = _opener ? _opener->failureReason() : QString();
        if (why.isEmpty()) why = tr("no se pudo iniciar la aplicación predeterminada");
        AppLog::log(QStringLiteral("openFile %1: no se abrió (%2)").arg(quoted(row->name()), why));
        _notify(tr("No se pudo abrir %1: %2").arg(quoted(row->name()), why));
        co_return;
    }
    // Set before the lock is taken, because the close check looks at this path first. It may be a
    // copy in the downloads folder, which the resolve hook would not find.
    row->setLocalPath(*path);
    co_await acquire(row);
}

// Tries three places in order: the copy already synced, a fetch into the sync folder, and last a
// copy in the downloads folder. A hook that is unset, throws or names something that is not a file
// simply leads to the next place.
QCoro::Task<std::optional<QString>> EditingSessions::_resolveOpenPath(FileRow row) {
    QPointer<EditingSessions> self(this);
    const QString name = quoted(row->name());

    if (const EngineHooks::ResolveLocalPath resolve = _hooks.onResolveLocalPath) {
        const std::optional<QString> synced = resolve(row->uuid());
        if (synced && QFileInfo(*synced).isFile()) {
            AppLog::log(QStringLiteral("openFile %1: desde sincronizada -> %2").arg(name, *synced));
            co_return synced;
        }
    }

    if (const EngineHooks::EnsureLocal ensure = _hooks.onEnsureLocal) {
        const QString rel = _relativePath ? _relativePath(*row) : row->name();
        // Folder and file names come from the server: a path that would leave
        // the sync root is never asked for.
        if (isSafeRelativePath(rel)) {
            std::optional<QString> fetched;
            try {
                QCoro::Task<std::optional<QString>> fetching = ensure(row->uuid(), rel);
                fetched = co_await std::move(fetching);
            } catch (const std::exception&) {
            }
            if (!self) co_return std::nullopt;
            if (fetched && QFileInfo(*fetched).isFile()) {
                AppLog::log(QStringLiteral("openFile %1: descargado a sincronizada -> %2")
                                .arg(name, *fetched));
                co_return fetched;
            }
        }
    }

    const std::optional<QString> copy = co_await downloadToDownloads(row);
    AppLog::log(QStringLiteral("openFile %1: DESCARGAS -> %2 (¡no se sincroniza!)")
                    .arg(name, copy.value_or(QStringLiteral("null"))));
    co_return copy;
}

QCoro::Task<std::optional<QString>> EditingSessions::downloadToDownloads(FileRow row) {
    // An own reference keeps the client alive through the download even if attach swaps it
    // meanwhile.
    const std::shared_ptr<ApiClient> api = _api;
    if (!api) co_return std::nullopt;
    try {
        const QString dir =
            QDir(downloadsDirectory()).absoluteFilePath(QStringLiteral("VelmoraCloud"));
        if (!QDir().mkpath(dir)) co_return std::nullopt;

        // The name is one file name inside that folder, never a way out of it,
        // and one this system can hold.
        const QString name = row->name();
        const QString path = QDir(dir).filePath(name);
        // Two checks: the name must be one this system accepts, and the resulting path must still
        // have dir as its direct parent.
        if (refusedNameReason(name) ||
            QFileInfo(path).absolutePath() != QFileInfo(dir).absoluteFilePath())
            co_return std::nullopt;

        // Streamed to disk, never more than the file's announced size: memory
        // stays flat whatever the server sends.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) co_return std::nullopt;
        co_await api->downloadTo(row->uuid(), &file, row->size());
        if (!file.commit()) co_return std::nullopt;
        co_return path;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> EditingSessions::_openWithDefaultApp(QString path) {
    if (!_opener) co_return false;
    QCoro::Task<bool> opening = _opener->open(path);
    co_return co_await std::move(opening);
}

// ---- the server lock --------------------------------------------------------------

QCoro::Task<void> EditingSessions::acquire(FileRow row) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    QPointer<EditingSessions> self(this);
    try {
        co_await api->acquireLock(row->id());
    } catch (const ApiException& e) {
        if (!self) co_return;
        // Among others: "El documento está siendo editado por otro usuario".
        _notify(e.message());
        co_return;
    }
    if (!self) co_return;
    // Must come before guard, which reads these flags: locked and ours gives readOnly = true &&
    // !true = false, so our own copy stays writable.
    row->setLock(true, tr("Tú"), true);
    _putEditing(row);
    emit changed();
    guard(row);
    // One renewal for the whole client: the file locked last.
    _renewRow = row;
    // start on a running timer begins the interval anew, which suits a lock just taken. The close
    // check below is left alone when active, so opening files one after another cannot keep
    // postponing it.
    _renewTimer.start(_renewInterval);
    if (!_closeCheckTimer.isActive()) _closeCheckTimer.start(_closeCheckInterval);
}

QCoro::Task<void> EditingSessions::release(FileRow row) {
    if (!_api) co_return;
    co_await _releaseOnce(row);
}

QCoro::Task<bool> EditingSessions::_releaseOnce(FileRow row) {
    // The lock control, the close check and the engine's report can all end
    // the same session at about the same time: the first one releases, the
    // others wait for it and learn that it was not theirs.
    QPointer<EditingSessions> self(this);
    const qint64 id = row->id();
    // No await lies between this lookup and the insert below, so two callers on the event loop
    // cannot both find the entry free.
    if (const std::shared_ptr<AsyncEvent> pending = _releasing.value(id)) {
        co_await waitFor(pending);
        co_return false;
    }
    auto releasing = std::make_shared<AsyncEvent>();
    _releasing.insert(id, releasing);
    // Runs when the coroutine ends, also when _release throws, so waiters are always woken. self
    // is tested first because _releasing is gone with the object.
    ScopeExit finished([&] {
        if (self && _releasing.value(id) == releasing) _releasing.remove(id);
        releasing->set();
    });
    co_await _release(row);
    co_return true;
}

QCoro::Task<void> EditingSessions::_release(FileRow row) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api) co_return;
    QPointer<EditingSessions> self(this);
    _renewTimer.stop();
    _renewRow.reset();
    // If this throws, nothing below runs: the row keeps its lock flags and its place in the list,
    // so a later close check can try again.
    co_await api->releaseLock(row->id());
    if (!self) co_return;
    row->setLock(false, std::nullopt, false);
    _editing.removeIf([&](const QPair<QString, FileRow>& e) { return e.first == row->name(); });
    emit changed();
    // With the lock flags cleared, this makes the synced copy writable.
    guard(row);
}

// Holds one entry per file name: locking a name again replaces its row in place instead of adding
// a second session.
void EditingSessions::_putEditing(const FileRow& row) {
    for (auto& entry : _editing) {
        if (entry.first == row->name()) {
            entry.second = row;
            return;
        }
    }
    _editing.append({row->name(), row});
}

bool EditingSessions::_isEditing(const FileRow& row) const {
    for (const auto& entry : _editing)
        if (entry.second == row) return true;
    return false;
}

// ---- the end of a session -----------------------------------------------------------

QCoro::Task<void> EditingSessions::handleFileClosed(QString fileName) {
    FileRow row;
    for (const auto& entry : std::as_const(_editing))
        if (entry.first == fileName) row = entry.second;
    // An unknown name, or a file whose lock is not ours, ends here without a sync.
    if (!row || !row->ownedByMe()) co_return;
    QPointer<EditingSessions> self(this);
    const bool mine = co_await _releaseOnce(row);
    if (!self) co_return;
    // Only the caller that did the release announces it, so the user reads it once; the sync below
    // runs either way.
    if (mine) _notify(tr("Se liberó %1 (archivo cerrado)").arg(quoted(fileName)));
    // The saved document goes up now rather than at the next cycle.
    if (const EngineHooks::SyncNow sync = _hooks.onSyncNow) {
        QCoro::Task<void> cycle = sync();
        co_await std::move(cycle);
    }
}

bool EditingSessions::isFileOpen(const QString& path) {
    // Office keeps "~$NAME" beside an open document, LibreOffice ".~lock.NAME#".
    const QFileInfo info(path);
    const QDir dir = info.absoluteDir();
    const QString name = info.fileName();
    return QFileInfo::exists(dir.filePath(QStringLiteral("~$") + name)) ||
           QFileInfo::exists(dir.filePath(QStringLiteral(".~lock.") + name + u'#'));
}

QCoro::Task<void> EditingSessions::checkClosedFiles() {
    if (_editing.isEmpty()) {
        // The timer stops itself once no session is left; the next acquire starts it again.
        _closeCheckTimer.stop();
        co_return;
    }
    QPointer<EditingSessions> self(this);
    // A copy, because _release removes entries from _editing while this loop is suspended.
    const QList<QPair<QString, FileRow>> sessions = _editing;
    for (const auto& entry : sessions) {
        if (!self) co_return;
        const FileRow& row = entry.second;
        // Ended by another path while this tick was busy with an earlier file.
        if (!_isEditing(row)) continue;
        std::optional<QString> path = row->localPath();
        if (!path && _hooks.onResolveLocalPath) path = _hooks.onResolveLocalPath(row->uuid());
        // A file that cannot be found is no proof of closing, so its session and lock stay.
        if (!path || !QFileInfo::exists(*path)) continue;
        if (isFileOpen(*path)) continue;
        const bool mine = co_await _releaseOnce(row);
        if (!self) co_return;
        if (mine) _notify(tr("Se liberó %1 (archivo cerrado)").arg(quoted(row->name())));
    }
}

// ---- the read-only guard -------------------------------------------------------------

void EditingSessions::guard(FileRow row) {
    _guardFile(std::move(row)); // not waited for
}

QCoro::Task<void> EditingSessions::_guardFile(FileRow row) {
    const EngineHooks::ResolveLocalPath resolve = _hooks.onResolveLocalPath;
    if (!resolve || !_guard) co_return;
    // Only the synced copy is guarded, never a fallback copy.
    const std::optional<QString> path = resolve(row->uuid());
    if (!path) co_return;
    // Read-only just when someone else holds the lock; an unlocked file or one locked by us
    // becomes writable.
    const bool readOnly = row->locked() && !row->ownedByMe();
    try {
        QCoro::Task<void> guarding = _guard->setReadOnly(*path, readOnly);
        co_await std::move(guarding);
    } catch (const std::exception&) {
    }
}

void EditingSessions::_onRenewTick() {
    if (!_renewRow || !_api) return;
    renewQuietly(_api, _renewRow->id());
}

void EditingSessions::_onCloseCheckTick() {
    // Nobody awaits this check, so a failed release inside it is handed to logFailure. A tick that
    // overlaps a slow earlier one is harmless to a file being released, since _releaseOnce makes
    // it wait.
    logFailure(checkClosedFiles(), QStringLiteral("Comprobación de archivos cerrados"));
}

} // namespace velmora
