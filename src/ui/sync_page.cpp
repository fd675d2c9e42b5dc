/*
 * Joins the view to the application state, the sync status and the sync session. The setters
 * connect each source and hand it on to the folder part; the engine is asked from the session at
 * each use, so a replaced engine needs no rewiring here. Choosing a folder runs from the picker
 * through useSyncFolder() to a restart of the session, while the controls start an engine
 * operation and leave its failure to logFailure(). The button list is computed from status, folder
 * and engine, and is announced only when it differs.
 */
#include "ui/sync_page.h"

#include "app/app_state.h"
#include "common/async_event.h"
#include "common/log_failure.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"

#include <QDir>
#include <QUrl>
#include <algorithm>

namespace velmora {

SyncPage::SyncPage(QObject* parent)
    : QObject(parent) {
    // Sentences from the folder part leave by the page's own signal, so the view has one place to
    // listen.
    connect(&_syncFolder, &SyncFolderPage::message, this, &SyncPage::snack);
}

SyncPage::~SyncPage() {
    // The session outlives the page: nothing of this page may hear it later.
    if (_session) disconnect(_session, nullptr, this, nullptr);
    // A chooseSyncFolder() still waiting for the view would otherwise stay suspended, with nothing
    // left to wake it.
    if (_pickDone) _pickDone->set();
}

// ---- wiring -----------------------------------------------------------------

void SyncPage::setAppState(AppState* s) {
    if (_app == s) return;
    if (_app) disconnect(_app, nullptr, this, nullptr);
    _app = s;
    // Passed on before the signals below, so that a view reading syncFolder in answer to them
    // finds the same state there.
    _syncFolder.setAppState(s);
    if (s) connect(s, &AppState::changed, this, &SyncPage::changed);
    if (s) connect(s, &AppState::changed, this, &SyncPage::_updateStatusButtons);
    emit wiringChanged();
    emit changed();
    _updateStatusButtons();
}

void SyncPage::setSyncState(SyncState* s) {
    if (_sync == s) return;
    if (_sync) disconnect(_sync, nullptr, this, nullptr);
    _sync = s;
    _syncFolder.setSyncState(s);
    // Whether the engine runs changes only together with the status.
    if (s) connect(s, &SyncState::changed, this, &SyncPage::_updateStatusButtons);
    // changed() is not needed here: none of the properties it announces is read from _sync.
    emit wiringChanged();
    _updateStatusButtons();
}

void SyncPage::setSyncSession(SyncSession* s) {
    if (_session == s) return;
    if (_session) disconnect(_session, nullptr, this, nullptr);
    _session = s;
    _syncFolder.setSession(s);
    if (s) {
        connect(s, &SyncSession::engineChanged, this, &SyncPage::changed);
        connect(s, &SyncSession::engineChanged, this, &SyncPage::_updateStatusButtons);
        // The held-back counts are read from the engine on demand; this signal is what makes the
        // view read them again.
        connect(s, &SyncSession::massDeletionHeld, this, &SyncPage::changed);
    }
    emit wiringChanged();
    emit changed();
    _updateStatusButtons();
}

QObject* SyncPage::appStateObject() const {
    return _app.data();
}
QObject* SyncPage::syncStateObject() const {
    return _sync.data();
}
SyncSession* SyncPage::syncSession() const {
    return _session.data();
}
QObject* SyncPage::syncSessionObject() const {
    return _session.data();
}
QObject* SyncPage::activityObject() const {
    return _session ? &_session->activity() : nullptr;
}
void SyncPage::setAppStateObject(QObject* o) {
    // An object of another type casts to null, which detaches the current state just as passing
    // null does.
    setAppState(qobject_cast<AppState*>(o));
}
void SyncPage::setSyncStateObject(QObject* o) {
    setSyncState(qobject_cast<SyncState*>(o));
}
void SyncPage::setSyncSessionObject(QObject* o) {
    setSyncSession(qobject_cast<SyncSession*>(o));
}

// Callers get shared ownership, so an engine they keep survives its replacement in the session.
std::shared_ptr<SyncEngine> SyncPage::engine() const {
    return _session ? _session->engine() : nullptr;
}

// ---- the sync folder and the engine -------------------------------------------

QCoro::Task<void> SyncPage::startEngineIfReady() {
    // Starting takes both a chosen folder and an API object; lacking either, this ends quietly and
    // can be called again later.
    if (!_app || !_app->rootFolder() || !_app->api()) co_return;
    co_await restartEngine();
}

QCoro::Task<void> SyncPage::restartEngine() {
    if (_session) co_await _session->start();
}

// Asks for a folder, either through the injected picker or by a signal to the view whose answer
// comes back through folderPickFinished(). The second way suspends on _pickDone until that answer,
// the next request or the page's end sets it.
QCoro::Task<void> SyncPage::chooseSyncFolder() {
    QPointer<SyncPage> self(this);
    std::optional<QString> chosen;
    if (_folderPicker) {
        chosen = co_await _folderPicker();
    } else {
        if (_pickDone) _pickDone->set(); // an earlier picker that never answered
        _pickDone = std::make_shared<AsyncEvent>();
        // A cancelled picker leaves _pickResult untouched, so an earlier choice would be taken
        // again if it were not cleared here.
        _pickResult.reset();
        // The wait holds its own event: a later call replaces _pickDone, and this one must still
        // be woken by the event it began with.
        const std::shared_ptr<AsyncEvent> done = _pickDone;
        // The event and the cleared result have to be in place first, because a view may answer
        // from within this signal.
        emit folderPickRequested();
        co_await waitFor(done);
        if (!self) co_return;
        chosen = _pickResult;
    }
    // self comes before _app, which is a member and cannot be read once the page is gone. This
    // also covers the injected picker, after which nothing was checked yet.
    if (!chosen || chosen->isEmpty() || !self || !_app) co_return;
    co_await useSyncFolder(*chosen);
}

QCoro::Task<void> SyncPage::useSyncFolder(QString folder) {
    QPointer<SyncPage> self(this);
    if (!_app) co_return;
    if (const auto other = _app->folderOfAnotherAccount(folder)) {
        emit snack(AppState::refusalText(folder, *other));
        co_return;
    }
    // Awaited before the restart, so the session is not started again until the new folder has
    // been set.
    co_await _app->setRootFolder(folder);
    if (!self) co_return;
    co_await restartEngine();
}

QString SyncPage::suggestedFolder() const {
    // Empty unless an account is signed in and has no folder yet, so the view can take an empty
    // text as nothing to offer.
    if (!_app || !_app->signedIn() || _app->rootFolder()) return {};
    return QDir::toNativeSeparators(_app->suggestedRootFolder());
}

void SyncPage::useSuggestedFolder() {
    if (_app && _app->signedIn())
        logFailure(useSyncFolder(_app->suggestedRootFolder()),
                   QStringLiteral("useSuggestedFolder"));
}

void SyncPage::folderPickFinished(const QUrl& folder) {
    if (!folder.isEmpty())
        _pickResult = folder.isLocalFile() ? QDir::toNativeSeparators(folder.toLocalFile())
                                           : folder.toString();
    if (_pickDone) _pickDone->set();
}

// ---- controls ---------------------------------------------------------------

void SyncPage::_updateStatusButtons() {
    const SyncStatus status = _sync ? _sync->status() : SyncStatus::disconnected;
    const bool hasFolder = _app && !_app->rootFolderText().isEmpty();
    const bool running = engine() && engine()->running();
    // The namespace is needed because the member statusButtons() hides the free function of that
    // name.
    QList<StatusButtonView> now = velmora::statusButtons(status, hasFolder, running);
    // The state signals with every file counted, so without this comparison the view would rebuild
    // its buttons throughout a run.
    if (now == _statusButtons) return;
    _statusButtons = std::move(now);
    emit statusButtonsChanged();
}

QVariantList SyncPage::statusButtonsValue() const {
    QVariantList out;
    for (const StatusButtonView& b : _statusButtons)
        out << QVariantMap{{QStringLiteral("action"), statusActionName(b.action)},
                           {QStringLiteral("text"), b.text},
                           {QStringLiteral("icon"), b.icon}};
    return out;
}

void SyncPage::statusAction() {
    if (!_statusButtons.isEmpty()) runStatusAction(statusActionName(_statusButtons.first().action));
}

void SyncPage::runStatusAction(const QString& name) {
    // The list is brought up to date first, so a click is judged by the present state and not by
    // what was drawn. A pause clicked just as the status changes is dropped if the new list no
    // longer has it.
    _updateStatusButtons();
    const std::optional<StatusAction> action = statusActionFromName(name);
    const bool shown =
        action && std::any_of(_statusButtons.cbegin(), _statusButtons.cend(),
                              [&](const StatusButtonView& b) { return b.action == *action; });
    if (!shown) return;
    switch (*action) {
    case StatusAction::pause:
        pauseEngine();
        break;
    case StatusAction::resume:
        resumeEngine();
        break;
    case StatusAction::retry:
        // Goes through the session instead of engine(), so it also works when there is no engine
        // yet.
        if (_app && _app->rootFolder()) logFailure(restartEngine(), QStringLiteral("startEngine"));
        break;
    case StatusAction::syncNow:
        syncNow();
        break;
    }
}

void SyncPage::syncNow() {
    // Its failure is on the status card already ("Error" and the reason).
    if (engine()) logFailure(engine()->syncNow(), QStringLiteral("syncNow"));
}

int SyncPage::pendingMassDeletion() const {
    return engine() ? int(engine()->pendingMassDeletion()) : 0;
}

int SyncPage::pendingDeletionHere() const {
    return engine() ? int(engine()->pendingDeletionHere()) : 0;
}

bool SyncPage::serverWentBack() const {
    return engine() && engine()->serverWentBack();
}

void SyncPage::confirmDeletionHere() {
    if (engine())
        logFailure(engine()->confirmDeletionHere(), QStringLiteral("confirmDeletionHere"));
    // Sent without awaiting the operation, so the view may still read the old count now. The other
    // answers below do the same.
    emit changed();
}

void SyncPage::keepFilesHere() {
    if (engine()) logFailure(engine()->keepFilesHere(), QStringLiteral("keepFilesHere"));
    emit changed();
}

void SyncPage::acceptServerState() {
    if (engine()) logFailure(engine()->acceptServerState(), QStringLiteral("acceptServerState"));
    emit changed();
}

void SyncPage::confirmMassDeletion() {
    if (engine())
        logFailure(engine()->confirmMassDeletion(), QStringLiteral("confirmMassDeletion"));
    emit changed();
}

void SyncPage::restoreMassDeletion() {
    if (engine())
        logFailure(engine()->restoreMassDeletion(), QStringLiteral("restoreMassDeletion"));
    emit changed();
}

void SyncPage::pauseEngine() {
    // No changed() here: the buttons follow the status through SyncState::changed.
    if (engine()) logFailure(engine()->pause(), QStringLiteral("pause"));
}

void SyncPage::resumeEngine() {
    if (engine()) logFailure(engine()->resume(), QStringLiteral("resume"));
}

void SyncPage::pickFolder() {
    logFailure(chooseSyncFolder(), QStringLiteral("pickFolder"));
}

} // namespace velmora
