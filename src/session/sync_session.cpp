#include "session/sync_session.h"

#include "app/app_state.h"
#include "common/async_event.h"
#include "common/log_failure.h"
#include "common/scope_exit.h"
#include "platform/app_paths.h"
#include "platform/host_name.h"
#include "realtime/realtime_service.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"

#include <QCoreApplication>
#include <QDir>

namespace velmora {

namespace {

// The hooks reach the session's current engine at the moment they run.
QCoro::Task<std::optional<QString>> ensureVia(QPointer<SyncSession> session, QString uuid,
                                              QString relativePath) {
    if (!session || !session->engine()) co_return std::nullopt;
    // The copy keeps this engine alive if the session replaces it during the wait.
    const std::shared_ptr<SyncEngine> engine = session->engine();
    co_return co_await engine->ensureLocal(std::move(uuid), std::move(relativePath));
}

QCoro::Task<void> syncVia(QPointer<SyncSession> session) {
    if (!session || !session->engine()) co_return;
    const std::shared_ptr<SyncEngine> engine = session->engine();
    co_await engine->syncNow();
}

// Entries reach the store while it lives: an engine may outlive the session.
std::function<void(ActivityEntry)> activityHook(ActivityStore* store) {
    return [store = QPointer<ActivityStore>(store)](ActivityEntry e) {
        if (store) store->add(std::move(e));
    };
}

} // namespace

SyncSession::SyncSession(QString dataDir, QObject* parent)
    : QObject(parent)
    , _dataDir(std::move(dataDir)) {
    _activity.setFile(activityPath());
    // Whatever is still pending is written before the program ends, even if
    // this session is never destroyed.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &_activity,
                &ActivityStore::flush);
}

SyncSession::~SyncSession() {
    if (_engine) {
        const std::shared_ptr<SyncEngine> engine = std::move(_engine);
        logFailure(engine->stop(), QStringLiteral("stop"));
    }
    // Starts waiting their turn are suspended on this event and must be woken, or they would never
    // end.
    if (_startDone) _startDone->set();
}

void SyncSession::setTimings(std::chrono::milliseconds debounce, std::chrono::milliseconds period) {
    _timings = std::make_pair(debounce, period);
}

void SyncSession::setRealtime(RealtimeService* realtime) {
    if (_realtime && _realtime != realtime) {
        _realtime->onResolveLocalPath = {};
        _realtime->onEnsureLocal = {};
        _realtime->onSyncNow = {};
        _realtime->setActivityHook({});
        if (_engine) _engine->onFileClosed = {};
    }
    _realtime = realtime;
    if (_realtime) _realtime->setActivityHook(activityHook(&_activity));
    _wireRealtime();
}

void SyncSession::setAppState(AppState* app) {
    if (_app == app) return;
    if (_app) disconnect(_app, nullptr, this, nullptr);
    _app = app;
    if (app) connect(app, &AppState::changed, this, &SyncSession::_followAccount);
    _followAccount();
}

void SyncSession::_followAccount() {
    _activity.setFile(activityPath());
    // One account's engine never goes on under another session: the window
    // keeps this session from one sign-in to the next.
    if (_engine && accountDir() != _engineAccountDir) {
        const std::shared_ptr<SyncEngine> engine = std::move(_engine);
        _engine.reset();
        logFailure(engine->stop(), QStringLiteral("stop"));
        emit engineChanged();
    }
}

QString SyncSession::dataDir() const {
    return _dataDir.isEmpty() ? appDataDir() : _dataDir;
}

void SyncSession::setDataDir(QString dir) {
    _dataDir = std::move(dir);
    _activity.setFile(activityPath());
}

QString SyncSession::accountDir() const {
    const std::optional<QString> key = _app ? _app->accountKey() : std::nullopt;
    return key ? dataDir() + QStringLiteral("/accounts/") + *key : QString();
}

QString SyncSession::activityPath() const {
    const QString dir = accountDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/activity.json");
}

QString SyncSession::manifestPath() const {
    const QString dir = accountDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/manifest.json");
}

bool SyncSession::lockInstance() {
    if (!_lock) _lock = std::make_unique<InstanceLock>(dataDir());
    return _lock->tryLock();
}

QString SyncSession::lockPath() const {
    return InstanceLock(dataDir()).path();
}

QCoro::Task<void> SyncSession::start() {
    QPointer<SyncSession> self(this);
    // With one start running, requests 2 and 3 both wait; when it ends, 2 finds _startRequests at
    // 3 and returns, and 3 goes on.
    const quint64 ticket = ++_startRequests;
    // The engine being started is replaced anyway: stopping it makes its
    // start end at its next step (between files) instead of after a whole
    // first cycle.
    if (_starting && _engine) logFailure(_engine->stop(), QStringLiteral("stop"));
    while (_starting) {
        const std::shared_ptr<AsyncEvent> done = _startDone;
        co_await waitFor(done);
        if (!self) co_return;
    }
    if (ticket != _startRequests) co_return;
    _starting = true;
    _startDone = std::make_shared<AsyncEvent>();
    const std::shared_ptr<AsyncEvent> done = _startDone;
    // Runs on an exception too. The flag falls before the event is set, so a woken waiter finds
    // the way free.
    ScopeExit finish([self, done] {
        if (self) self->_starting = false;
        done->set();
    });
    co_await _startOnce();
}

QCoro::Task<void> SyncSession::_startOnce() {
    QPointer<SyncSession> self(this);
    if (_engine) {
        // The old engine's run under way ends before another engine touches
        // the same manifest and the shared status.
        co_await stop();
        if (!self) co_return;
    }
    if (!_app || !_app->rootFolder() || !_app->api()) co_return;
    const QString root = *_app->rootFolder();
    // Whose records these are must be known, and the folder must be no
    // other account's: one account's record on another's files deletes them.
    std::optional<QString> refusal;
    if (!_app->userId())
        refusal = tr("No se sabe qué usuario ha iniciado sesión; vuelve a iniciar sesión para "
                     "sincronizar");
    else if (const auto other = _app->folderOfAnotherAccount(root))
        refusal = AppState::refusalText(root, *other);
    if (refusal) {
        if (_state) _state->update(SyncStatus::error, *refusal);
        co_return;
    }

    QDir().mkpath(accountDir());
    std::shared_ptr<SyncEngine> engine =
        SyncEngine::create(_app->api(), hostName(), _app->deviceUuid(),
                           std::make_unique<Manifest>(manifestPath()), root, _state.data());
    engine->setAccount(SyncAccount{_app->serverUrl(), *_app->userId()});
    if (const auto key = _app->accountKey())
        engine->setSelectionStore(std::make_shared<SelectionStore>(_app->settings(), *key, root));
    if (_timings) engine->setTimings(_timings->first, _timings->second);
    if (_watchFactory) engine->setWatchFactory(_watchFactory);
    engine->setMassDeleteLimits(MassDeleteLimits::fromSettings(_app->settings()));
    engine->setAllowMassDelete(_allowMassDelete);
    engine->setAcceptServerState(_acceptServerState);
    engine->setSingleRun(_singleRun);
    connect(engine.get(), &SyncEngine::massDeletionHeld, this, &SyncSession::massDeletionHeld);
    connect(engine.get(), &SyncEngine::deletionHereHeld, this, &SyncSession::massDeletionHeld);
    connect(engine.get(), &SyncEngine::serverWentBackHeld, this, &SyncSession::massDeletionHeld);
    engine->onActivity = activityHook(&_activity);
    // A run's entries are on disk when it ends; within a long run the store
    // writes at most about once a second.
    connect(engine.get(), &SyncEngine::runFinished, &_activity, &ActivityStore::flush);
    _engine = engine;
    _engineAccountDir = accountDir();
    _wireRealtime();
    emit engineChanged();
    co_await engine->start();
}

QCoro::Task<void> SyncSession::stop() {
    if (!_engine) co_return;
    // The local copy makes both waits concern the same engine, even if _engine changes in between.
    const std::shared_ptr<SyncEngine> engine = _engine;
    co_await engine->stop();
    co_await engine->idle();
}

void SyncSession::_wireRealtime() {
    // Called from setRealtime() and from _startOnce(), so the hooks are set as soon as both sides
    // exist, whichever comes first.
    if (!_realtime || !_engine) return;
    QPointer<SyncSession> self(this);
    _realtime->onResolveLocalPath = [self](const QString& uuid) -> std::optional<QString> {
        if (!self || !self->_engine) return std::nullopt;
        return self->_engine->resolveLocalPath(uuid);
    };
    _realtime->onEnsureLocal = [self](QString uuid, QString relativePath) {
        return ensureVia(self, std::move(uuid), std::move(relativePath));
    };
    _realtime->onSyncNow = [self]() { return syncVia(self); };
    _engine->onFileClosed = _realtime->fileClosedHook();
}

} // namespace velmora
