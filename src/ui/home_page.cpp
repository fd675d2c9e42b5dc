/*
 * Joins the file and sync pages into one home page by handing the shared objects down and sending
 * change signals up. The session is the one shared object kept here as well; the sync state,
 * realtime service and sync session are read back from the page that holds them. The objects must
 * be set before firstFrameDrawn(), which starts both set-ups once per instance.
 */
#include "home_page.h"

#include "app/app_state.h"
#include "common/log_failure.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_state.h"
#include "ui/ui_helpers.h"

namespace velmora {

HomePage::HomePage(QObject* parent)
    : QObject(parent) {
    connect(&_files, &FilesPage::snack, this, &HomePage::snack);
    connect(&_sync, &SyncPage::snack, this, &HomePage::snack);
    connect(&_files, &FilesPage::configureRequested, this, [this] { setPage(Page::Sync); });
}

HomePage::~HomePage() {
    if (_app) disconnect(_app, nullptr, this, nullptr);
}

// ---- wiring -----------------------------------------------------------------

void HomePage::setAppState(AppState* s) {
    if (_app == s) return;
    // Without this, a replaced session would go on triggering changed() here.
    if (_app) disconnect(_app, nullptr, this, nullptr);
    _app = s;
    _files.setAppState(s);
    _sync.setAppState(s);
    if (s) connect(s, &AppState::changed, this, &HomePage::changed);
    // Emitted only after both pages hold the new session, so a binding that re-reads them finds no
    // mix of old and new.
    emit wiringChanged();
    emit changed();
}

void HomePage::setSyncState(SyncState* s) {
    if (_sync.syncStateObject() == s) return;
    _sync.setSyncState(s);
    emit wiringChanged();
}

void HomePage::setRealtime(RealtimeService* s) {
    if (_files.realtimeObject() == s) return;
    _files.setRealtime(s);
    emit wiringChanged();
}

void HomePage::setSyncSession(SyncSession* s) {
    if (_sync.syncSession() == s) return;
    _sync.setSyncSession(s);
    emit wiringChanged();
}

QObject* HomePage::appStateObject() const {
    return _app.data();
}
QObject* HomePage::syncStateObject() const {
    return _sync.syncStateObject();
}
QObject* HomePage::realtimeObject() const {
    return _files.realtimeObject();
}
QObject* HomePage::syncSessionObject() const {
    return _sync.syncSessionObject();
}
void HomePage::setAppStateObject(QObject* o) {
    // An object of another type casts to null and so unsets the session, as null itself does.
    setAppState(qobject_cast<AppState*>(o));
}
void HomePage::setSyncStateObject(QObject* o) {
    setSyncState(qobject_cast<SyncState*>(o));
}
void HomePage::setRealtimeObject(QObject* o) {
    setRealtime(qobject_cast<RealtimeService*>(o));
}
void HomePage::setSyncSessionObject(QObject* o) {
    setSyncSession(qobject_cast<SyncSession*>(o));
}

// ---- fields -----------------------------------------------------------------

void HomePage::setPage(Page p) {
    if (_page == p) return;
    _page = p;
    emit changed();
}

QString HomePage::avatarLetter() const {
    // The qualifier is needed: unqualified, the name would find this member, which takes no
    // argument.
    return velmora::avatarLetter(_app ? _app->userName() : std::nullopt);
}

QString HomePage::userNameShown() const {
    const std::optional<QString> name = _app ? _app->userName() : std::nullopt;
    // The dash replaces only an absent name; a present but empty one is shown empty.
    return name.value_or(QStringLiteral("—"));
}

QString HomePage::companyShown() const {
    return _app ? _app->companyName().value_or(QString()) : QString();
}

// ---- start and end of the page ------------------------------------------------

void HomePage::firstFrameDrawn() {
    if (_firstFrame) return;
    // Set before the tasks start, so a repeated call returns above and cannot start them twice.
    _firstFrame = true;
    emit changed();
    logFailure(_sync.startEngineIfReady(), QStringLiteral("setupEngine"));
    logFailure(_files.connectRealtime(), QStringLiteral("setupRealtime"));
}

void HomePage::logout() {
    // What this account was told is not for whoever signs in next.
    _files.forgetSession();
    if (_app) logFailure(_app->logout(), QStringLiteral("logout"));
}

} // namespace velmora
