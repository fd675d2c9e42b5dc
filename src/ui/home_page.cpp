#include "home_page.h"

#include "app/app_state.h"
#include "common/app_log.h"
#include "common/async_event.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "realtime/list_models.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "ui/share_dialog.h"
#include "ui/ui_helpers.h"

#include <QDir>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace velmora {

namespace {

// The orders by the names the view uses.
struct OrderName {
    NameFilterModel::Order order;
    const char* name;
};
constexpr OrderName kOrderNames[] = {{NameFilterModel::Order::server, "server"},
                                     {NameFilterModel::Order::name, "name"},
                                     {NameFilterModel::Order::size, "size"}};

} // namespace

HomePage::HomePage(QObject* parent)
    : QObject(parent) {
    connect(&_session, &SyncSession::engineChanged, this, &HomePage::_emitChanged);
    connect(&_session, &SyncSession::engineChanged, this, &HomePage::_updateStatusButtons);
    connect(&_session, &SyncSession::massDeletionHeld, this, &HomePage::_emitChanged);
    _syncFolder.setSession(&_session);
    connect(&_syncFolder, &SyncFolderPage::message, this, &HomePage::snack);
}

HomePage::~HomePage() {
    // The session's end below stops the engine, which tells the status:
    // nothing of this page, whose members are gone by then, may hear it.
    if (_sync) disconnect(_sync, nullptr, this, nullptr);
    if (_app) disconnect(_app, nullptr, this, nullptr);
    disconnect(&_session, nullptr, this, nullptr);
    // The page going away (sign-out) stops its engine without waiting (the session does).
    if (_pickDone) _pickDone->set();
}

// ---- wiring -----------------------------------------------------------------

void HomePage::setAppState(AppState* s) {
    if (_app == s) return;
    if (_app) disconnect(_app, nullptr, this, nullptr);
    _app = s;
    _session.setAppState(s);
    _syncFolder.setAppState(s);
    if (s) connect(s, &AppState::changed, this, &HomePage::_emitChanged);
    if (s) connect(s, &AppState::changed, this, &HomePage::_updateStatusButtons);
    emit wiringChanged();
    _emitChanged();
    _updateStatusButtons();
}

void HomePage::setSyncState(SyncState* s) {
    if (_sync == s) return;
    if (_sync) disconnect(_sync, nullptr, this, nullptr);
    _sync = s;
    _session.setSyncState(s);
    _syncFolder.setSyncState(s);
    // Whether the engine runs changes only together with the status.
    if (s) connect(s, &SyncState::changed, this, &HomePage::_updateStatusButtons);
    emit wiringChanged();
    _updateStatusButtons();
}

void HomePage::setRealtime(RealtimeService* s) {
    if (_realtime == s) return;
    if (_realtime) disconnect(_realtime, nullptr, this, nullptr);
    _realtime = s;
    _session.setRealtime(s);
    _folderRows.setSourceModel(s ? qobject_cast<QAbstractItemModel*>(s->foldersModel()) : nullptr);
    _fileRows.setSourceModel(s ? qobject_cast<QAbstractItemModel*>(s->filesModel()) : nullptr);
    if (s) connect(s, &RealtimeService::changed, this, &HomePage::_onRealtimeChanged);
    emit wiringChanged();
    _onRealtimeChanged();
}

QObject* HomePage::appStateObject() const {
    return _app.data();
}
QObject* HomePage::syncStateObject() const {
    return _sync.data();
}
QObject* HomePage::realtimeObject() const {
    return _realtime.data();
}
void HomePage::setAppStateObject(QObject* o) {
    setAppState(qobject_cast<AppState*>(o));
}
void HomePage::setSyncStateObject(QObject* o) {
    setSyncState(qobject_cast<SyncState*>(o));
}
void HomePage::setRealtimeObject(QObject* o) {
    setRealtime(qobject_cast<RealtimeService*>(o));
}

void HomePage::setEngineTimings(std::chrono::milliseconds debounce,
                                std::chrono::milliseconds period) {
    _session.setTimings(debounce, period);
}

void HomePage::_onRealtimeChanged() {
    // Every redraw of the page first shows the notifications not yet shown.
    _showNotifications();
    emit contentChanged();
}

void HomePage::_emitChanged() {
    emit changed();
    emit contentChanged();
}

// ---- fields -----------------------------------------------------------------

void HomePage::setNavIndex(int i) {
    if (_navIndex == i) return;
    _navIndex = i;
    _emitChanged();
}

void HomePage::setListMode(bool v) {
    if (_listMode == v) return;
    _listMode = v;
    _emitChanged();
}

void HomePage::setFolderFilter(const QString& v) {
    if (_folderFilter == v) return;
    _folderFilter = v;
    _folderRows.setFilterText(v);
    _fileRows.setFilterText(v);
    _emitChanged();
}

QString HomePage::sortOrder() const {
    for (const OrderName& o : kOrderNames)
        if (o.order == _fileRows.order()) return QString::fromLatin1(o.name);
    return {};
}

void HomePage::setSortOrder(const QString& v) {
    for (const OrderName& o : kOrderNames)
        if (v == QLatin1String(o.name)) _applyOrder(o.order, _fileRows.descending());
}

void HomePage::setSortDescending(bool v) {
    _applyOrder(_fileRows.order(), v);
}

void HomePage::_applyOrder(NameFilterModel::Order order, bool descending) {
    if (order == _fileRows.order() && descending == _fileRows.descending()) return;
    _fileRows.setOrder(order, descending);
    // Folders have no size: under "size" they are listed by name, A to Z.
    if (order == NameFilterModel::Order::size)
        _folderRows.setOrder(NameFilterModel::Order::name, false);
    else
        _folderRows.setOrder(order, descending);
    _emitChanged();
}

void HomePage::setGlobalSearchText(const QString& v) {
    if (_globalSearchText == v) return;
    _globalSearchText = v;
    _emitChanged();
    _runGlobalSearch(v);
}

void HomePage::clearGlobalSearch() {
    _globalSearchText.clear();
    _emitChanged();
    _runGlobalSearch(QString());
}

// ---- derived ----------------------------------------------------------------

QString HomePage::emptyText() const {
    return emptyFolderText(_folderFilter);
}

QString HomePage::bannerText() const {
    return velmora::bannerText(_realtimeError);
}

QString HomePage::avatarLetter() const {
    return velmora::avatarLetter(_app ? _app->userName() : std::nullopt);
}

QString HomePage::userNameShown() const {
    const std::optional<QString> name = _app ? _app->userName() : std::nullopt;
    return name.value_or(QStringLiteral("—"));
}

QString HomePage::companyShown() const {
    return _app ? _app->companyName().value_or(QString()) : QString();
}

// ---- start of the page, engine and realtime ---------------------------------

void HomePage::firstFrameDrawn() {
    if (_firstFrame) return;
    _firstFrame = true;
    _emitChanged();
    logFailure(startEngineIfReady(), QStringLiteral("setupEngine"));
    logFailure(connectRealtime(), QStringLiteral("setupRealtime"));
}

QCoro::Task<void> HomePage::startEngineIfReady() {
    if (!_app || !_app->rootFolder() || !_app->api()) co_return;
    co_await restartEngine();
}

QCoro::Task<void> HomePage::restartEngine() {
    co_await _session.start();
}

QCoro::Task<void> HomePage::connectRealtime() {
    if (!_app || !_app->api() || !_realtime) co_return;
    QPointer<HomePage> self(this);
    QPointer<RealtimeService> realtime = _realtime;
    _realtimeError.reset();
    _emitChanged();
    const std::shared_ptr<ApiClient> api = _app->api();
    const qint64 userId = _app->userId().value_or(0);
    std::optional<QString> failure;
    try {
        co_await realtime->connect(api, userId);
        if (!realtime) co_return;
        co_await realtime->loadFolder(std::nullopt);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure && self) {
        _realtimeError = failure;
        _emitChanged();
    }
}

QCoro::Task<void> HomePage::chooseSyncFolder() {
    QPointer<HomePage> self(this);
    std::optional<QString> chosen;
    if (_folderPicker) {
        chosen = co_await _folderPicker();
    } else {
        if (_pickDone) _pickDone->set(); // an earlier picker that never answered
        _pickDone = std::make_shared<AsyncEvent>();
        _pickResult.reset();
        const std::shared_ptr<AsyncEvent> done = _pickDone;
        emit folderPickRequested();
        co_await waitFor(done);
        if (!self) co_return;
        chosen = _pickResult;
    }
    if (!chosen || chosen->isEmpty() || !self || !_app) co_return;
    co_await useSyncFolder(*chosen);
}

QCoro::Task<void> HomePage::useSyncFolder(QString folder) {
    QPointer<HomePage> self(this);
    if (!_app) co_return;
    if (const auto other = _app->folderOfAnotherAccount(folder)) {
        emit snack(AppState::refusalText(folder, *other));
        co_return;
    }
    co_await _app->setRootFolder(folder);
    if (!self) co_return;
    co_await restartEngine();
}

QString HomePage::suggestedFolder() const {
    if (!_app || !_app->signedIn() || _app->rootFolder()) return {};
    return QDir::toNativeSeparators(_app->suggestedRootFolder());
}

void HomePage::useSuggestedFolder() {
    if (_app && _app->signedIn())
        logFailure(useSyncFolder(_app->suggestedRootFolder()),
                   QStringLiteral("useSuggestedFolder"));
}

void HomePage::folderPickFinished(const QUrl& folder) {
    if (!folder.isEmpty())
        _pickResult = folder.isLocalFile() ? QDir::toNativeSeparators(folder.toLocalFile())
                                           : folder.toString();
    if (_pickDone) _pickDone->set();
}

void HomePage::_runGlobalSearch(const QString& text) {
    if (!text.trimmed().isEmpty()) {
        _searchMode = true;
        _emitChanged();
        if (_realtime) logFailure(_realtime->search(text), QStringLiteral("search"));
    } else {
        _searchMode = false;
        _emitChanged();
        if (_realtime) _realtime->clearSearch();
    }
}

void HomePage::_showNotifications() {
    if (!_realtime) return;
    const QStringList all = _realtime->notifications();
    const int n = int(all.size());
    if (_shownNotifications >= n) return;
    const QStringList fresh = all.mid(_shownNotifications);
    _shownNotifications = n;
    // After the next frame, each once and in order.
    QPointer<HomePage> self(this);
    for (const QString& text : fresh)
        QTimer::singleShot(0, this, [self, text] {
            if (self) emit self->snack(text);
        });
}

QCoro::Task<void> HomePage::shutdown() {
    co_await _session.stop();
}

// ---- controls ---------------------------------------------------------------

void HomePage::_updateStatusButtons() {
    const SyncStatus status = _sync ? _sync->status() : SyncStatus::disconnected;
    const bool hasFolder = _app && !_app->rootFolderText().isEmpty();
    const bool running = engine() && engine()->running();
    QList<StatusButtonView> now = velmora::statusButtons(status, hasFolder, running);
    if (now == _statusButtons) return;
    _statusButtons = std::move(now);
    emit statusButtonsChanged();
}

QVariantList HomePage::statusButtonsValue() const {
    QVariantList out;
    for (const StatusButtonView& b : _statusButtons)
        out << QVariantMap{{QStringLiteral("action"), statusActionName(b.action)},
                           {QStringLiteral("text"), b.text},
                           {QStringLiteral("icon"), b.icon}};
    return out;
}

void HomePage::statusAction() {
    if (!_statusButtons.isEmpty()) runStatusAction(statusActionName(_statusButtons.first().action));
}

void HomePage::runStatusAction(const QString& name) {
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
        if (_app && _app->rootFolder()) logFailure(restartEngine(), QStringLiteral("startEngine"));
        break;
    case StatusAction::syncNow:
        syncNow();
        break;
    }
}

void HomePage::syncNow() {
    // Its failure is on the status card already ("Error" and the reason).
    if (engine()) logFailure(engine()->syncNow(), QStringLiteral("syncNow"));
}

int HomePage::pendingMassDeletion() const {
    return engine() ? int(engine()->pendingMassDeletion()) : 0;
}

int HomePage::pendingDeletionHere() const {
    return engine() ? int(engine()->pendingDeletionHere()) : 0;
}

bool HomePage::serverWentBack() const {
    return engine() && engine()->serverWentBack();
}

void HomePage::confirmDeletionHere() {
    if (engine())
        logFailure(engine()->confirmDeletionHere(), QStringLiteral("confirmDeletionHere"));
    _emitChanged();
}

void HomePage::keepFilesHere() {
    if (engine()) logFailure(engine()->keepFilesHere(), QStringLiteral("keepFilesHere"));
    _emitChanged();
}

void HomePage::acceptServerState() {
    if (engine()) logFailure(engine()->acceptServerState(), QStringLiteral("acceptServerState"));
    _emitChanged();
}

void HomePage::confirmMassDeletion() {
    if (engine())
        logFailure(engine()->confirmMassDeletion(), QStringLiteral("confirmMassDeletion"));
    _emitChanged();
}

void HomePage::restoreMassDeletion() {
    if (engine())
        logFailure(engine()->restoreMassDeletion(), QStringLiteral("restoreMassDeletion"));
    _emitChanged();
}

void HomePage::pauseEngine() {
    if (engine()) logFailure(engine()->pause(), QStringLiteral("pause"));
}

void HomePage::resumeEngine() {
    if (engine()) logFailure(engine()->resume(), QStringLiteral("resume"));
}

void HomePage::pickFolder() {
    logFailure(chooseSyncFolder(), QStringLiteral("pickFolder"));
}

void HomePage::logout() {
    // What this account was told is not for whoever signs in next.
    if (_realtime) _realtime->forgetSession();
    if (_app) logFailure(_app->logout(), QStringLiteral("logout"));
}

void HomePage::reconnect() {
    logFailure(connectRealtime(), QStringLiteral("setupRealtime"));
}

void HomePage::reload() {
    if (!_realtime) return;
    std::optional<qint64> id;
    if (_realtime->currentFolderId()) {
        // The folder shown is the breadcrumb's last entry; when the breadcrumb
        // could not be loaded, the current folder id serves.
        id = _realtime->currentFolderId();
        if (!_realtime->breadcrumb().isEmpty()) id = _realtime->breadcrumb().constLast().id;
    }
    _orSnack(_realtime->loadFolder(id), tr("No se pudo cargar la carpeta"));
}

void HomePage::goHome() {
    if (_realtime)
        _orSnack(_realtime->loadFolder(std::nullopt), tr("No se pudo cargar la carpeta"));
}

void HomePage::goUp() {
    if (!_realtime || _searchMode) return;
    const std::optional<qint64> current = _realtime->currentFolderId();
    if (!current) return;
    const QList<RemoteFolder>& crumb = _realtime->breadcrumb();
    qsizetype at = -1;
    for (qsizetype i = 0; i < crumb.size(); ++i)
        if (crumb.at(i).id == *current) at = i;
    // A breadcrumb that could not be loaded leaves the root as the way up;
    // one still of the folder shown before (a load under way) leaves none.
    if (at < 0 && !crumb.isEmpty()) return;
    if (at > 0)
        openFolder(crumb.at(at - 1).id);
    else
        goHome();
}

void HomePage::openFolder(qint64 id) {
    if (_realtime) _orSnack(_realtime->loadFolder(id), tr("No se pudo cargar la carpeta"));
}

void HomePage::openSearchFolder(qint64 id) {
    _globalSearchText.clear();
    _searchMode = false;
    _emitChanged();
    if (!_realtime) return;
    _realtime->clearSearch();
    _orSnack(_realtime->loadFolder(id), tr("No se pudo cargar la carpeta"));
}

// ---- failures told where they happen --------------------------------------------

void HomePage::_orSnack(QCoro::Task<void> operation, QString failure) {
    logFailure(_snackOnFailure(std::move(operation), std::move(failure)),
               QStringLiteral("browser"));
}

QCoro::Task<void> HomePage::_snackOnFailure(QCoro::Task<void> operation, QString failure) {
    QPointer<HomePage> self(this);
    std::optional<QString> why;
    try {
        co_await std::move(operation);
    } catch (const std::exception& e) {
        why = errorText(e);
    }
    if (!why) co_return;
    AppLog::log(failure + QStringLiteral(": ") + *why);
    if (self) emit snack(failure + QStringLiteral(": ") + *why);
}

void HomePage::clearNameError() {
    // A dialog that opens starts afresh; an answer still on its way for an
    // earlier one is dropped.
    ++_nameRequest;
    if (_nameError.isEmpty() && !_nameBusy) return;
    _nameError.clear();
    _nameBusy = false;
    emit nameChanged();
}

void HomePage::_askForName(const QString& name, std::function<QCoro::Task<void>()> operation) {
    if (const std::optional<QString> problem = nameProblem(name)) {
        ++_nameRequest;
        _nameBusy = false;
        _nameError = *problem;
        emit nameChanged();
        return;
    }
    logFailure(_nameOperation(std::move(operation)), QStringLiteral("name"));
}

QCoro::Task<void> HomePage::_nameOperation(std::function<QCoro::Task<void>()> operation) {
    QPointer<HomePage> self(this);
    const quint64 request = ++_nameRequest;
    _nameBusy = true;
    _nameError.clear();
    emit nameChanged();
    std::optional<QString> why;
    try {
        QCoro::Task<void> running = operation();
        co_await std::move(running);
    } catch (const std::exception& e) {
        why = errorText(e);
    }
    if (!self || request != _nameRequest) co_return;
    _nameBusy = false;
    _nameError = why.value_or(QString());
    emit nameChanged();
    if (!why) emit nameDone();
}

QString HomePage::_folderName(qint64 id) const {
    if (_realtime)
        for (const RemoteFolder& f : _realtime->folders())
            if (f.id == id) return f.name;
    return QString::number(id);
}

std::optional<QString> HomePage::renameResult(const QString& currentName, const QString& text) {
    const QString name = text.trimmed();
    if (name.isEmpty() || name == currentName) return std::nullopt;
    return name;
}

void HomePage::createFolder(const QString& dialogText) {
    const QString name = dialogText.trimmed();
    if (name.isEmpty() || !_realtime) {
        emit nameDone();
        return;
    }
    QPointer<RealtimeService> realtime = _realtime;
    _askForName(name, [realtime, name]() -> QCoro::Task<void> {
        if (realtime) co_await realtime->createFolder(name);
    });
}

void HomePage::renameFolder(qint64 id, const QString& currentName, const QString& dialogText) {
    const std::optional<QString> name = renameResult(currentName, dialogText);
    if (!name || !_realtime) {
        emit nameDone();
        return;
    }
    QPointer<RealtimeService> realtime = _realtime;
    _askForName(*name, [realtime, id, name = *name]() -> QCoro::Task<void> {
        if (realtime) co_await realtime->renameFolder(id, name);
    });
}

FileRow HomePage::_rowFor(QObject* row) const {
    auto* state = qobject_cast<ListedFile*>(row);
    if (!state || !_realtime) return {};
    // The row object the line was drawn from: one of the folder's rows or
    // one made for a search result.
    if (FileRow listed = _realtime->rowByUuid(state->uuid()); listed.get() == state) return listed;
    const auto* results = qobject_cast<SearchResultModel*>(_realtime->searchResultsModel());
    return results ? results->sharedRow(state) : FileRow();
}

void HomePage::renameFile(QObject* rowObject, const QString& dialogText) {
    const FileRow row = _rowFor(rowObject);
    const std::optional<QString> name = row ? renameResult(row->name(), dialogText) : std::nullopt;
    if (!name || !_realtime) {
        emit nameDone();
        return;
    }
    QPointer<RealtimeService> realtime = _realtime;
    _askForName(*name, [realtime, row, name = *name]() -> QCoro::Task<void> {
        if (realtime) co_await realtime->renameFile(row, name);
    });
}

void HomePage::deleteFolder(qint64 id) {
    if (_realtime)
        _orSnack(_realtime->deleteFolder(id),
                 tr("No se pudo eliminar la carpeta \"%1\"").arg(_folderName(id)));
}

void HomePage::deleteFile(QObject* rowObject) {
    const FileRow row = _rowFor(rowObject);
    if (row && _realtime)
        _orSnack(_realtime->deleteFile(row), tr("No se pudo eliminar \"%1\"").arg(row->name()));
}

void HomePage::uploadPicked(const QUrl& file) {
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    _orSnack(uploadFromDisk(file), tr("No se pudo subir \"%1\"").arg(QFileInfo(path).fileName()));
}

QCoro::Task<void> HomePage::uploadFromDisk(QUrl file) {
    if (file.isEmpty() || !_realtime) co_return;
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    QPointer<RealtimeService> realtime = _realtime;
    co_await realtime->uploadLocalFile(path);
}

void HomePage::openFile(QObject* rowObject) {
    if (const FileRow row = _rowFor(rowObject); row && _realtime)
        _orSnack(_realtime->openFile(row), tr("No se pudo abrir \"%1\"").arg(row->name()));
}

void HomePage::acquire(QObject* rowObject) {
    if (const FileRow row = _rowFor(rowObject); row && _realtime)
        _orSnack(_realtime->acquire(row), tr("No se pudo bloquear \"%1\"").arg(row->name()));
}

void HomePage::release(QObject* rowObject) {
    if (const FileRow row = _rowFor(rowObject); row && _realtime)
        _orSnack(_realtime->release(row), tr("No se pudo dejar de editar \"%1\"").arg(row->name()));
}

void HomePage::rowsInView(int first, int last) {
    if (_realtime) _realtime->prioritise(uuidsInView(first, last));
}

QStringList HomePage::uuidsInView(int first, int last) const {
    const int rows = _fileRows.rowCount();
    if (rows == 0) return {};
    first = std::clamp(first, 0, rows - 1);
    last = std::clamp(last, first, rows - 1);
    QStringList out;
    out.reserve(last - first + 1 + 2 * kRowsAroundView);
    const auto take = [&](int row) {
        out << _fileRows.index(row, 0).data(FileListModel::UuidRole).toString();
    };
    for (int row = first; row <= last; ++row)
        take(row);
    for (int step = 1; step <= kRowsAroundView; ++step) {
        if (last + step < rows) take(last + step);
        if (first - step >= 0) take(first - step);
    }
    return out;
}

QObject* HomePage::newShareDialog(const QString& kind, qint64 id, const QString& name) {
    if (!_app || !_app->api()) return nullptr;
    auto* dialog = new ShareDialog(_app->api(), kind, id, name);
    dialog->setSignedInUser(_app->userId());
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    return dialog;
}

} // namespace velmora
