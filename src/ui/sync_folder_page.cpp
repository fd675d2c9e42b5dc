/*
 * Keeps the list of conflicted copies in step with the sync engine and carries out what the user
 * decides about them. Finished runs, local changes, a copy the engine reports and a change of
 * status lead to _copies, and changed() tells the view to read the properties again. The engine is
 * held weakly and followed anew whenever the session replaces it. The coroutines take their
 * arguments by value and watch the page through a QPointer, because the page can be destroyed
 * while they are suspended.
 */
#include "sync_folder_page.h"

#include "app/app_state.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "platform/default_app.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"
#include "sync_engine/sync_state.h"
#include "ui/desktop_opener.h"

#include <QDir>
#include <QFileInfo>

namespace velmora {

SyncFolderPage::SyncFolderPage(QObject* parent)
    : QObject(parent)
    , _opener(createDesktopOpener()) {}

SyncFolderPage::~SyncFolderPage() = default;

void SyncFolderPage::setAppState(AppState* app) {
    if (_app == app) return;
    if (_app) disconnect(_app, nullptr, this, nullptr);
    _app = app;
    if (app) connect(app, &AppState::changed, this, &SyncFolderPage::changed);
    emit changed();
}

void SyncFolderPage::setSyncState(SyncState* state) {
    if (_state == state) return;
    if (_state) disconnect(_state, nullptr, this, nullptr);
    _state = state;
    // The engine's first cycle runs outside its run loop: the status is
    // what tells it has ended. Its counts change with every file and are
    // no reason to look.
    if (state)
        connect(state, &SyncState::changed, this, [this] {
            // _lastStatus starts as disconnected, so a state that is still disconnected at its
            // first signal causes no refresh.
            if (!_state || _state->status() == _lastStatus) return;
            _lastStatus = _state->status();
            refresh();
        });
}

// The same session may be set twice: the old connections go first, so no slot ends up connected
// double.
void SyncFolderPage::setSession(SyncSession* session) {
    if (_session) {
        disconnect(_session, nullptr, this, nullptr);
        // The activity store is a QObject of its own, so disconnecting the session does not cover
        // it.
        disconnect(&_session->activity(), nullptr, this, nullptr);
    }
    _session = session;
    if (session) {
        connect(session, &SyncSession::engineChanged, this, &SyncFolderPage::_followEngine);
        // The engine tells of a copy it made as it makes it, the moment the
        // status says so too. The watch may see it later or not at all (a
        // folder it polls, a system out of watches), and the record holds
        // it only once it went up with a later run: the card would lag the
        // message by a whole cycle.
        connect(&session->activity(), &ActivityStore::added, this,
                [this](const ActivityEntry& entry) {
                    // entry.path is relative while _onLocalChange() is given a full path: root
                    // "/home/u/Nube" and "a/b.txt" make "/home/u/Nube/a/b.txt". With an empty root
                    // the result would be "/a/b.txt", a path outside any sync folder, hence the
                    // check.
                    if (entry.kind == ActivityEntry::Kind::ConflictCopy && entry.local &&
                        !_copies.root().isEmpty())
                        _onLocalChange(_copies.root() + u'/' + entry.path);
                });
    }
    _followEngine();
}

void SyncFolderPage::setOpener(std::unique_ptr<DefaultAppOpener> opener) {
    _opener = std::move(opener);
}

void SyncFolderPage::_followEngine() {
    // If the old engine is already gone, lock() gives null and Qt has dropped its connections by
    // itself.
    if (const std::shared_ptr<SyncEngine> old = _engine.lock())
        disconnect(old.get(), nullptr, this, nullptr);
    const std::shared_ptr<SyncEngine> engine = _session ? _session->engine() : nullptr;
    _engine = engine;
    // The root is set before refresh() so that the new engine's record is read against its own
    // folder. Without an engine the root becomes empty, which openBothNow() and the activity
    // handler test for.
    _copies.setRoot(engine ? engine->rootDir() : QString());
    if (engine) {
        connect(engine.get(), &SyncEngine::runFinished, this, &SyncFolderPage::refresh);
        connect(engine.get(), &SyncEngine::localChanged, this, &SyncFolderPage::_onLocalChange);
    }
    refresh();
    // refresh() emits only when it finds a difference from the list as setRoot() left it, so the
    // change of root is announced here in any case.
    emit changed();
}

void SyncFolderPage::refresh() {
    const std::shared_ptr<SyncEngine> engine = _engine.lock();
    // With an engine its manifest is the source; without one the copies already known are just
    // looked at again.
    const bool moved = engine ? _copies.noteRecord(engine->manifest().files) : _copies.recheck();
    if (moved) emit changed();
}

void SyncFolderPage::_onLocalChange(const QString& path) {
    if (_copies.noteChange(path)) emit changed();
}

QString SyncFolderPage::heading() const {
    return count() == 1 ? tr("1 conflicto") : tr("%1 conflictos").arg(count());
}

QVariantList SyncFolderPage::rows() const {
    QVariantList out;
    for (const ConflictedCopy& c : _copies.copies())
        out << QVariantMap{{QStringLiteral("original"), c.original},
                           {QStringLiteral("copy"), c.copy}};
    return out;
}

bool SyncFolderPage::canOpenFolder() const {
    return _app && !_app->rootFolderText().isEmpty();
}

QCoro::Task<bool> SyncFolderPage::_open(QString path) {
    // The local pointer keeps this opener alive through the await, even if setOpener() replaces it
    // or the page goes away meanwhile.
    const std::shared_ptr<DefaultAppOpener> opener = _opener;
    if (!opener) co_return false;
    co_return co_await opener->open(std::move(path));
}

void SyncFolderPage::openBoth(const QString& copy) {
    logFailure(openBothNow(copy), QStringLiteral("abrir ambos"));
}

QCoro::Task<void> SyncFolderPage::openBothNow(QString copy) {
    QPointer<SyncFolderPage> self(this);
    const QString root = _copies.root();
    const std::optional<QString> original = conflictOriginalIn(LocalTree(root), copy);
    if (root.isEmpty() || !original) co_return;
    const QStringList both{*original, copy};
    for (const QString& rel : both) {
        // root was read before the first await, so both paths belong to the same folder even if
        // the engine changes while the first file opens. A missing file is reported and the other
        // one is still tried.
        const QString path = root + u'/' + rel;
        if (!QFileInfo::exists(path)) {
            emit message(tr("«%1» ya no está en la carpeta").arg(rel));
            continue;
        }
        const bool opened = co_await _open(path);
        if (!self) co_return;
        if (!opened) emit message(tr("No se pudo abrir «%1»").arg(rel));
    }
}

void SyncFolderPage::keepServerVersion(const QString& copy) {
    logFailure(answer(copy, false), QStringLiteral("conservar la versión del servidor"));
}

void SyncFolderPage::keepMyVersion(const QString& copy) {
    logFailure(answer(copy, true), QStringLiteral("conservar mi versión"));
}

QCoro::Task<void> SyncFolderPage::answer(QString copy, bool keepMine) {
    QPointer<SyncFolderPage> self(this);
    const std::shared_ptr<SyncEngine> engine = _engine.lock();
    // One answer at a time: while _working names a copy, a further answer is dropped without a
    // message, whichever copy it is for.
    if (!engine || !_working.isEmpty()) co_return;
    _working = copy;
    emit changed();
    std::optional<QString> failure;
    try {
        // The local engine pointer keeps the engine alive until the operation ends. The namespace
        // is spelled out because the member keepServerVersion() would hide the free function.
        if (keepMine)
            co_await velmora::keepLocalVersion(engine, copy);
        else
            co_await velmora::keepServerVersion(engine, copy);
    } catch (const std::exception& e) {
        // The text is kept for later so that success and failure go through the same steps below;
        // leaving here would keep _working set and block further answers.
        failure = errorText(e);
    }
    if (!self) co_return;
    _working.clear();
    // The result can be ignored, since changed() has to go out anyway for _working.
    _copies.recheck();
    emit changed();
    if (failure) emit message(tr("La copia en conflicto se conserva: %1").arg(*failure));
}

void SyncFolderPage::openSyncFolder() {
    logFailure(openSyncFolderNow(), QStringLiteral("abrir carpeta"));
}

QCoro::Task<void> SyncFolderPage::openSyncFolderNow() {
    QPointer<SyncFolderPage> self(this);
    if (!canOpenFolder()) co_return;
    // Taken from _app rather than _copies.root(), so the folder can be opened without an engine
    // too.
    const QString root = QDir::cleanPath(*_app->rootFolder());
    if (!QFileInfo(root).isDir()) {
        emit message(tr("La carpeta de sincronización no está disponible: %1").arg(root));
        co_return;
    }
    const bool opened = co_await _open(root);
    if (self && !opened) emit message(tr("No se pudo abrir la carpeta %1").arg(root));
}

} // namespace velmora
