// Life cycle of the engine: start, watch and debounce, periodic cycle, pause,
// resume, stop, immediate synchronisation, and the serialisation of its work.
#include "sync_engine/sync_engine.h"

#include "common/app_log.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "common/scope_exit.h"
#include "sync_engine/sync_names.h"
#include "sync_engine/sync_run.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace velmora {

std::shared_ptr<SyncEngine> SyncEngine::create(std::shared_ptr<ApiClient> api, QString deviceName,
                                               QString deviceUuid,
                                               std::unique_ptr<Manifest> manifest, QString rootDir,
                                               SyncState* state) {
    return std::shared_ptr<SyncEngine>(new SyncEngine(std::move(api), std::move(deviceName),
                                                      std::move(deviceUuid), std::move(manifest),
                                                      std::move(rootDir), state));
}

SyncEngine::SyncEngine(std::shared_ptr<ApiClient> api, QString deviceName, QString deviceUuid,
                       std::unique_ptr<Manifest> manifest, QString rootDir, SyncState* state)
    : _api(std::move(api))
    , _manifest(std::move(manifest))
    , _rootDir(QDir::cleanPath(QFileInfo(rootDir).absoluteFilePath()))
    , _tree(_rootDir)
    , _state(state)
    , _deviceUuid(std::move(deviceUuid))
    , _deviceName(std::move(deviceName))
    , _hashCache(QFileInfo(_manifest->file).absolutePath() + QStringLiteral("/hash-cache.bin")) {
    _watchFactory = [] { return DirectoryWatch::create(); };
}

SyncEngine::~SyncEngine() {
    _stopWatch();
}

void SyncEngine::setTimings(std::chrono::milliseconds debounce, std::chrono::milliseconds period) {
    _debounce = debounce;
    _period = period;
}

void SyncEngine::setHashCacheFile(const QString& file) {
    _hashCache = HashCache(file);
}

QString SyncEngine::localPath(const QString& rel) const {
    return _tree.pathOf(rel);
}

void SyncEngine::_passOver(const QString& key, const QString& line, const QString& rel,
                           const QString& why) {
    if (_namedOnce.contains(key)) return;
    _namedOnce.insert(key);
    AppLog::log(QStringLiteral("se omite: ") + line);
    _notice = line;
    if (!rel.isEmpty()) _report(ActivityEntry::Kind::Failed, rel, why);
}

void SyncEngine::_report(ActivityEntry::Kind kind, const QString& rel, const QString& detail) {
    if (!onActivity) return;
    ActivityEntry e;
    e.time = QDateTime::currentDateTime();
    e.kind = kind;
    e.path = rel;
    (kind == ActivityEntry::Kind::Moved ? e.oldPath : e.reason) = detail;
    onActivity(std::move(e));
}

void SyncEngine::_passOverServerItem(std::optional<qint64> folderId, const QString& name,
                                     const QString& reason, const QString& kept) {
    const QString why =
        kept.isEmpty()
            ? reason
            : tr("su lugar es el de «%1» en este sistema, que no distingue mayúsculas de "
                 "minúsculas; se mantiene «%1»")
                  .arg(kept);
    const QString line =
        folderId ? tr("Carpeta «%1» (id %2): %3").arg(name, QString::number(*folderId), why)
                 : tr("Archivo «%1»: %2").arg(name, why);
    _passOver(line, line, name, why); // named once for each reason
}

bool SyncEngine::_behindLink(const QString& rel) {
    const auto link = _tree.linkOn(rel);
    if (!link) return false;
    _passOver(QStringLiteral("link:") + *link,
              tr("Enlace «%1»: no se sincroniza lo que hay detrás").arg(*link));
    return true;
}

QString SyncEngine::_rootMissingText() const {
    return tr("La carpeta de sincronización no está disponible: %1").arg(_rootDir);
}

void SyncEngine::_requireRoot() const {
    // A root that is gone (an unplugged drive, a share that went away) is not
    // "the user deleted everything": nothing is recreated or deleted.
    if (!QFileInfo(_rootDir).isDir()) throw Error(_rootMissingText());
}

void SyncEngine::_bindRecord() {
    switch (_manifest->useFor(*_account, _rootDir)) {
    case Manifest::Use::Resume:
        break;
    case Manifest::Use::Adopt:
        // Nothing it recorded is taken for deleted on either side: the
        // folder is merged with the server as a first sync does.
        AppLog::log(
            QStringLiteral("sync: el registro %1 no es de esta cuenta y carpeta (%2); se empieza "
                           "de nuevo y se fusiona la carpeta sin borrar nada")
                .arg(_manifest->file, _rootDir));
        _manifest->resetFor(_rootDir, _account);
        break;
    case Manifest::Use::Refuse:
        throw Error(tr("El registro de sincronización %1 es de otra cuenta (usuario %2 en %3); "
                       "no se usa para esta")
                        .arg(_manifest->file, QString::number(_manifest->account->user),
                             _manifest->account->server));
    }
    _manifest->account = _account;
}

void SyncEngine::_saveManifest() {
    _manifest->root = _rootDir;
    _manifest->saveSync();
}

// ---- Serialisation ----------------------------------------------------------

QCoro::Task<void> SyncEngine::_acquire() {
    while (_busy)
        co_await qCoro(this, &SyncEngine::workLockReleased);
    _busy = true;
}

void SyncEngine::_release() {
    _busy = false;
    emit workLockReleased();
}

std::shared_ptr<SyncRun> SyncEngine::_enqueue(Work w) {
    if (!_next)
        _next = std::make_shared<SyncRun>(int(w));
    else
        _next->work = std::max(_next->work, int(w));
    // The loop may take the run at once (before its first wait): keep it.
    std::shared_ptr<SyncRun> run = _next;
    if (!_looping) {
        _looping = true;
        _runLoop();
    }
    return run;
}

QCoro::Task<void> SyncEngine::_runLoop() {
    auto self = shared_from_this();
    while (_next) {
        co_await _waitOutBusyServer();
        co_await _acquire();
        // While the server does not answer, no run shows "Sincronizando…"
        // before it has answered again.
        std::exception_ptr noAnswer;
        if (_unreachable && _running) {
            const bool answered = co_await _askServerAgain();
            if (!answered) noAnswer = _lastNoAnswer;
        }
        // The engine's own work waits for the next attempt; what the user
        // asked for (Sync now) ends with the failure.
        if (noAnswer && _next->work != int(Work::Full)) {
            _release();
            continue;
        }
        std::shared_ptr<SyncRun> run = std::move(_next);
        _next.reset();
        if (noAnswer) {
            run->error = noAnswer;
        } else {
            try {
                co_await _perform(Work(run->work));
            } catch (const std::exception& e) {
                _noteBusyServer(e);
                _noteNoAnswer(e);
                run->error = std::current_exception();
            } catch (...) {
                run->error = std::current_exception();
            }
            if (_noAnswer && _running) _enterUnreachable(*_noAnswer);
            _endRun();
        }
        _release();
        run->done = true;
        emit run->finished();
        emit runFinished();
    }
    _looping = false;
}

QCoro::Task<void> SyncEngine::_perform(Work w) {
    _beginRun();
    co_await _applySelection();
    switch (w) {
    case Work::Push:
        co_await _push();
        break;
    case Work::Cycle:
        // The periodic cycle keeps its failures to itself (the next one tries
        // again), but not from the status: a cycle that failed is no "synced".
        if (!_running) co_return;
        try {
            _requireRoot();
            // Once in a while the cycle also reconciles with the whole server.
            if (_healDue()) co_await _loadFolderTree();
            co_await _pull();
            co_await _healIfDue();
            co_await _push();
        } catch (const std::exception& e) {
            _noteBusyServer(e);
            _noteNoAnswer(e);
            _runFailure = QFileInfo(_rootDir).isDir() ? errorText(e) : _rootMissingText();
            if (_state && _running) _state->update(SyncStatus::error, *_runFailure);
        }
        break;
    case Work::Full:
        _running = true;
        if (_state) _state->update(SyncStatus::syncing);
        try {
            co_await _loadFolderTree();
            co_await _pull();
            co_await _healIfDue();
            co_await _push();
        } catch (const std::exception& e) {
            if (_state && _running) _state->update(SyncStatus::error, errorText(e));
            throw;
        }
        // A push waiting for the user's word keeps saying so.
        if (_heldDeletions.isEmpty()) _synced();
        break;
    }
}

void SyncEngine::_beginRun() {
    _noAnswer.reset();
    // What the server showed in an earlier run vouches for nothing now: it
    // may have been put back from an older copy since, while this engine
    // ran. Each run sees the record's cursor on the server again before it
    // decides anything from that server.
    _cursorVouched.reset();
    _sentVouched.reset();
    _landedListings.clear();
    _notice.clear();
    _runFailure.reset();
    _unsent.clear();
    _healListing.reset();
}

void SyncEngine::_noteBusyServer(const std::exception& e) {
    // A server that stayed busy through the requests' own retries (429, 503)
    // is left alone for the wait it named, or a minute: the watch and the
    // timer only gather work meanwhile.
    const auto* api = dynamic_cast<const ApiException*>(&e);
    if (!api || (api->status() != 429 && api->status() != 503)) return;
    const std::chrono::seconds wait = std::clamp(api->retryAfter().value_or(kBusyServerPause),
                                                 std::chrono::seconds(1), kBusyServerPause);
    _busyServerUntil = QDeadlineTimer(wait);
    AppLog::log(QStringLiteral("sync: el servidor está ocupado (%1); siguiente intento en %2 s")
                    .arg(api->status())
                    .arg(wait.count()));
}

QCoro::Task<void> SyncEngine::_waitOutBusyServer() {
    auto self = shared_from_this();
    // What the user asks for (Sync now) does not wait; a server that does
    // not answer is asked again when its attempt is due.
    const auto left = [this] {
        qint64 ms = _busyServerUntil.remainingTime();
        if (_unreachable) ms = std::max(ms, _retryAt.remainingTime());
        return std::chrono::milliseconds(ms);
    };
    while (_running && _next && _next->work != int(Work::Full) && left().count() > 0)
        co_await QCoro::sleepFor(std::min(left(), std::chrono::milliseconds(1000)));
}

QString SyncEngine::unreachableText(const QString& why, bool retrying) {
    QString reason = why.trimmed();
    while (reason.endsWith(u'.'))
        reason.chop(1);
    // The reason is a sentence of its own ("El servidor … rechazó la
    // conexión: ¿…?"); after the colon it goes on in lower case, and one that
    // ends in a question needs no full stop before what follows.
    if (reason.size() > 1 && reason[0].isUpper() && reason[1].isLower())
        reason[0] = reason[0].toLower();
    const QString text = tr("No se puede conectar con el servidor: %1").arg(reason);
    if (!retrying) return text;
    const bool closed = text.endsWith(u'?') || text.endsWith(u'!');
    return text + (closed ? QStringLiteral(" ") : QStringLiteral(". ")) +
           tr("Se volverá a intentar automáticamente.");
}

bool SyncEngine::_noAnswerIn(const std::exception& e) {
    // A certificate that cannot be trusted is an answer: waiting does not
    // change it, and its own text says what to do.
    return dynamic_cast<const NetworkError*>(&e) && !dynamic_cast<const CertificateError*>(&e);
}

void SyncEngine::_noteNoAnswer(const std::exception& e) {
    if (_noAnswerIn(e) && !_noAnswer) _noAnswer = errorText(e);
}

void SyncEngine::_enterUnreachable(const QString& why) {
    const std::chrono::milliseconds wait = std::min(
        _longestRetry, std::chrono::milliseconds(_firstRetry.count() << std::min(_retries, 20)));
    ++_retries;
    _retryAt = QDeadlineTimer(wait);
    _unreachable = unreachableText(why);
    _unreachableWhy = why;
    AppLog::log(QStringLiteral("sync: el servidor no responde (%1); siguiente intento en %2 ms")
                    .arg(why)
                    .arg(wait.count()));
    // A stopped engine leaves the status to whoever comes next; a paused
    // one goes on saying so.
    if (_state && _running && _state->status() != SyncStatus::paused)
        _state->update(SyncStatus::error, *_unreachable);
}

void SyncEngine::_leaveUnreachable() {
    if (!_unreachable) return;
    AppLog::log(QStringLiteral("sync: el servidor vuelve a responder"));
    _unreachable.reset();
    _retries = 0;
    _retryAt = QDeadlineTimer();
}

QCoro::Task<bool> SyncEngine::_askServerAgain() {
    auto self = shared_from_this();
    try {
        co_await _api->registerDevice(_deviceUuid, _deviceName);
    } catch (const std::exception& e) {
        // Any answer, a refusal too, will do: the run then says what it is.
        if (_noAnswerIn(e)) {
            _lastNoAnswer = std::current_exception();
            _enterUnreachable(errorText(e));
            co_return false;
        }
    }
    _leaveUnreachable();
    co_return true;
}

void SyncEngine::_retryStartLater() {
    if (!_startRetry) {
        _startRetry = new QTimer(this);
        _startRetry->setSingleShot(true);
        connect(_startRetry, &QTimer::timeout, this,
                [this] { logFailure(start(), QStringLiteral("sync start")); });
    }
    _startRetry->start(std::max<qint64>(_retryAt.remainingTime(), 0));
}

QCoro::Task<void> SyncEngine::_healIfDue() {
    if (!_healDue() || !_running) co_return;
    try {
        co_await _heal();
        _healWanted = false;
    } catch (const SyncHeld&) {
        throw; // the run stops at the user's question
    } catch (const std::exception& e) {
        // Tried again at the next full cycle; this run did not reconcile.
        AppLog::log(QStringLiteral("reconciliación: ") + errorText(e));
        _noteNoAnswer(e);
        _runFailure = errorText(e);
    }
}

// ---- Life cycle -------------------------------------------------------------

QCoro::Task<void> SyncEngine::start() {
    auto self = shared_from_this();
    if (_running) co_return;
    _running = true;
    if (_startRetry) _startRetry->stop();
    bool locked = false;
    try {
        // Trying again after the server gave no answer: the status keeps
        // saying so until it answers.
        if (_state && !_unreachable) _state->update(SyncStatus::connecting);
        co_await _api->registerDevice(_deviceUuid, _deviceName);
        _leaveUnreachable();
        // A stop while starting ends the start at its next step: another
        // engine may take over this manifest as soon as this one is idle.
        if (!_running) co_return;
        // The manifest is read before the root is created: a root that is gone
        // while the manifest records files must not come back empty.
        co_await _manifest->load();
        if (!_running) co_return;
        if (_account) {
            _bindRecord();
        } else if (_manifest->root && *_manifest->root != _rootDir) {
            AppLog::log(QStringLiteral("sync: el manifiesto era de %1; empieza de nuevo para %2")
                            .arg(*_manifest->root, _rootDir));
            _manifest->resetFor(_rootDir);
        }
        _manifest->root = _rootDir;
        // What a run killed before its save left behind is brought in line
        // by the full comparison.
        if (_manifest->journalReplayed())
            _feedMissedChanges(QStringLiteral("la última sincronización terminó antes de tiempo"));
        _hashCache.load(_rootDir, &_manifest->files);
        if (!QFileInfo(_rootDir).isDir()) {
            if (!_manifest->files.isEmpty() || !_manifest->folders.isEmpty()) _requireRoot();
            if (!QDir().mkpath(_rootDir))
                throw Error(tr("No se pudo crear la carpeta %1").arg(_rootDir));
        }
        // A drive that ignores case (FAT, exFAT, a share) holds one file for
        // "Report.txt" and "report.txt" whatever this system's rule is.
        if (!_nameRuleGiven && _caseProbe) {
            _nameRule = nameRuleFor(_caseProbe(_rootDir));
            if (_nameRule != hostNameRule())
                AppLog::log(
                    QStringLiteral("sync: %1 no distingue mayúsculas de minúsculas").arg(_rootDir));
        }
        co_await _acquire();
        locked = true;
        _beginRun();
        co_await _applySelection();
        if (_running) co_await _loadFolderTree();
        if (_running) co_await _pull();
        co_await _healIfDue();
        co_await _push();
        _endRun();
        _release();
        locked = false;
        // Stopped while starting (the window closed, another folder chosen):
        // no watch, no timer, and the status stays as the stop left it.
        if (!_running) co_return;
        _started = true;
        // The server stopped answering during the first cycle: the engine
        // runs, and its next run asks it again.
        if (_noAnswer) _enterUnreachable(*_noAnswer);
        if (!_singleRun) {
            _watchRoot();
            _startPeriodic();
        } else if (_heldDeletions.isEmpty()) {
            _synced();
        }
        AppLog::log(QStringLiteral("sync start OK: rootDir=%1, archivos en manifest=%2")
                        .arg(_rootDir, QString::number(_manifest->files.size())));
    } catch (const std::exception& e) {
        if (locked) {
            _runFailure = errorText(e);
            _endRun();
            _release();
        }
        const bool stopped = !_running;
        QString text = errorText(e);
        // No answer from the server: the start tries again by itself, later
        // each time, until it answers (or the engine is stopped).
        if (!stopped && _noAnswerIn(e)) {
            _enterUnreachable(text);
            text = *_unreachable;
            _retryStartLater();
        }
        _running = false;
        // A stopped engine leaves the status to whoever comes next.
        if (_state && !stopped) _state->update(SyncStatus::error, text);
        AppLog::log(QStringLiteral("sync start ERROR: ") + text);
    }
}

QCoro::Task<void> SyncEngine::stop() {
    auto self = shared_from_this();
    _running = false;
    if (_debounceTimer) _debounceTimer->stop();
    if (_periodicTimer) _periodicTimer->stop();
    if (_startRetry) _startRetry->stop();
    _stopWatch();
    if (_state) _state->update(SyncStatus::disconnected);
    co_return;
}

QCoro::Task<void> SyncEngine::pause() {
    auto self = shared_from_this();
    _stopWatch();
    if (_periodicTimer) _periodicTimer->stop();
    if (_startRetry) _startRetry->stop();
    if (_state) _state->update(SyncStatus::paused);
    co_return;
}

QCoro::Task<void> SyncEngine::resume() {
    auto self = shared_from_this();
    // Paused before its start went through (the server did not answer):
    // the start is what resumes it, with its manifest and account checks.
    if (!_started) {
        _running = false;
        co_await start();
        co_return;
    }
    if (_state && !_unreachable) _state->update(SyncStatus::connecting);
    co_await _acquire();
    _beginRun();
    std::exception_ptr failure;
    try {
        if (_unreachable) {
            const bool answered = co_await _askServerAgain();
            if (!answered) failure = _lastNoAnswer;
        }
        if (!failure) {
            co_await _loadFolderTree();
            co_await _pull();
        }
    } catch (const std::exception& e) {
        failure = std::current_exception();
        _noteNoAnswer(e);
        // Never "Sincronizando…" over a resume that failed.
        if (_state && !_noAnswer) _state->update(SyncStatus::error, errorText(e));
    }
    _release();
    if (failure) {
        if (_noAnswer) _enterUnreachable(*_noAnswer);
        // Without the server the engine still watches and cycles: its runs
        // ask the server again and go on once it answers.
        if (!_unreachable) std::rethrow_exception(failure);
    }
    _watchRoot();
    _startPeriodic();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SyncEngine::syncNow() {
    auto self = shared_from_this();
    _running = true;
    std::shared_ptr<SyncRun> run = _enqueue(Work::Full);
    if (!run->done) co_await qCoro(run.get(), &SyncRun::finished);
    if (run->error) std::rethrow_exception(run->error);
}

QCoro::Task<void> SyncEngine::_runAnswered() {
    auto self = shared_from_this();
    if (!_running) {
        co_await start();
        co_return;
    }
    try {
        co_await syncNow();
    } catch (const std::exception& e) {
        // The status says it already.
        AppLog::log(QStringLiteral("sync: ") + errorText(e));
    }
}

QCoro::Task<void> SyncEngine::confirmDeletionHere() {
    auto self = shared_from_this();
    if (_heldHere == 0) co_return;
    AppLog::log(QStringLiteral("pull: borrados en este equipo confirmados (%1)").arg(_heldHere));
    _hereAnswer = DeletionAnswer::Delete;
    const ScopeExit forget([this] { _hereAnswer = DeletionAnswer::None; });
    co_await _runAnswered();
}

QCoro::Task<void> SyncEngine::keepFilesHere() {
    auto self = shared_from_this();
    if (_heldHere == 0) co_return;
    AppLog::log(QStringLiteral("pull: se conservan aquí %1 archivos borrados en el servidor")
                    .arg(_heldHere));
    _hereAnswer = DeletionAnswer::Keep;
    const ScopeExit forget([this] { _hereAnswer = DeletionAnswer::None; });
    co_await _runAnswered();
}

QCoro::Task<void> SyncEngine::acceptServerState() {
    auto self = shared_from_this();
    if (!_serverWentBack) co_return;
    _acceptOnce = true;
    const ScopeExit forget([this] { _acceptOnce = false; });
    co_await _runAnswered();
}

QCoro::Task<void> SyncEngine::idle() {
    auto self = shared_from_this();
    while (_busy || _looping)
        co_await qCoro(this, &SyncEngine::workLockReleased);
}

QCoro::Task<void> SyncEngine::exclusively(std::function<void()> change) {
    auto self = shared_from_this();
    co_await _acquire();
    const ScopeExit release([this] { _release(); });
    change();
}

void SyncEngine::_watchRoot() {
    _stopWatch();
    _watch = _watchFactory();
    _watchLost = false;
    connect(_watch.get(), &DirectoryWatch::changed, this, &SyncEngine::_onChange);
    connect(_watch.get(), &DirectoryWatch::overflowed, this,
            [this] { _onChange(_rootDir, DirectoryWatch::Change::Modified); });
    if (!_watch->start(_rootDir))
        AppLog::log(
            QStringLiteral("sync: no se pudo vigilar %1: %2").arg(_rootDir, _watch->errorString()));
    if (_heldDeletions.isEmpty()) _synced();
}

void SyncEngine::_stopWatch() {
    if (!_watch) return;
    _watch->stop();
    _watch->disconnect(this);
    _watch.reset();
}

void SyncEngine::_onChange(const QString& path, DirectoryWatch::Change change) {
    if (path == _rootDir && change == DirectoryWatch::Change::Removed) _watchLost = true;
    const QString name = QFileInfo(path).fileName();
    if (change == DirectoryWatch::Change::Removed && onFileClosed) {
        if (const auto document = ownerFileTarget(name)) onFileClosed(*document);
    }
    emit localChanged(path);
    // What the sync leaves out here (a folder not synchronised, an ignored
    // name) changes nothing to send.
    if (path.startsWith(_rootDir + u'/') &&
        leavesOut(path.mid(_rootDir.size() + 1), QFileInfo(path).isDir()))
        return;
    if (!_debounceTimer) {
        _debounceTimer = new QTimer(this);
        _debounceTimer->setSingleShot(true);
        connect(_debounceTimer, &QTimer::timeout, this, [this] { _enqueue(Work::Push); });
    }
    _debounceTimer->start(_debounce);
}

void SyncEngine::_startPeriodic() {
    if (!_periodicTimer) {
        _periodicTimer = new QTimer(this);
        connect(_periodicTimer, &QTimer::timeout, this, &SyncEngine::_onTick);
    }
    _periodicTimer->start(_period);
}

void SyncEngine::_onTick() {
    if (!_running) return;
    // A root that came back (a drive plugged in again) is watched again.
    if (_watchLost && _watch && QFileInfo(_rootDir).isDir()) _watchRoot();
    _enqueue(Work::Cycle);
}

} // namespace velmora
