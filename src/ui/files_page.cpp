/*
 * Turns what the user does on the page into calls on the realtime service, and their outcome into
 * signals for the view. The service's folder and file models pass through two filter models held
 * here, which filter and sort without asking the server. Failures take different ways: a failed
 * connection becomes the banner, a name dialog keeps its error in the dialog, other actions on
 * files and folders show a snack, and a failed search is just logged. Operations are coroutines
 * during which the page or the service may be destroyed, hence the QPointers tested after an
 * await. The service must be set before actions have an effect, and connecting also needs the app
 * state with its API client.
 */
#include "ui/files_page.h"

#include "app/app_state.h"
#include "common/app_log.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "realtime/list_models.h"
#include "realtime/realtime_service.h"
#include "ui/share_dialog.h"
#include "ui/ui_helpers.h"

#include <QFileInfo>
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
// Read both ways, by sortOrder() and setSortOrder(), so a new order needs just a line here to be
// known to both.
constexpr OrderName kOrderNames[] = {{NameFilterModel::Order::server, "server"},
                                     {NameFilterModel::Order::name, "name"},
                                     {NameFilterModel::Order::size, "size"}};

} // namespace

FilesPage::FilesPage(QObject* parent)
    : QObject(parent) {}

FilesPage::~FilesPage() = default;

// ---- wiring -----------------------------------------------------------------

void FilesPage::setAppState(AppState* s) {
    if (_app == s) return;
    // Setting it doesn't connect; that takes connectRealtime() or reconnect().
    _app = s;
    emit wiringChanged();
    _emitChanged();
}

void FilesPage::setRealtime(RealtimeService* s) {
    if (_realtime == s) return;
    // Otherwise changes of the old service would go on redrawing the page.
    if (_realtime) disconnect(_realtime, nullptr, this, nullptr);
    _realtime = s;
    _folderRows.setSourceModel(s ? qobject_cast<QAbstractItemModel*>(s->foldersModel()) : nullptr);
    _fileRows.setSourceModel(s ? qobject_cast<QAbstractItemModel*>(s->filesModel()) : nullptr);
    if (s) connect(s, &RealtimeService::changed, this, &FilesPage::_onRealtimeChanged);
    emit wiringChanged();
    // Notifications the new service already holds are taken up now, without waiting for its next
    // change.
    _onRealtimeChanged();
}

QObject* FilesPage::appStateObject() const {
    return _app.data();
}
QObject* FilesPage::realtimeObject() const {
    return _realtime.data();
}
void FilesPage::setAppStateObject(QObject* o) {
    // An object of another type casts to null and so unsets the current one.
    setAppState(qobject_cast<AppState*>(o));
}
void FilesPage::setRealtimeObject(QObject* o) {
    setRealtime(qobject_cast<RealtimeService*>(o));
}

void FilesPage::_onRealtimeChanged() {
    // Every redraw of the page first shows the notifications not yet shown.
    _showNotifications();
    emit contentChanged();
}

void FilesPage::_emitChanged() {
    // `changed` stands for the page's own fields. A change in the service emits `contentChanged`
    // alone.
    emit changed();
    emit contentChanged();
}

// ---- fields -----------------------------------------------------------------

void FilesPage::setListMode(bool v) {
    if (_listMode == v) return;
    _listMode = v;
    _emitChanged();
}

void FilesPage::setFolderFilter(const QString& v) {
    if (_folderFilter == v) return;
    _folderFilter = v;
    // Both lists are narrowed by the same text, in place; the search on the server is
    // setGlobalSearchText.
    _folderRows.setFilterText(v);
    _fileRows.setFilterText(v);
    _emitChanged();
}

QString FilesPage::sortOrder() const {
    for (const OrderName& o : kOrderNames)
        if (o.order == _fileRows.order()) return QString::fromLatin1(o.name);
    return {};
}

void FilesPage::setSortOrder(const QString& v) {
    // A name not in the table leaves the order as it was.
    for (const OrderName& o : kOrderNames)
        if (v == QLatin1String(o.name)) _applyOrder(o.order, _fileRows.descending());
}

void FilesPage::setSortDescending(bool v) {
    _applyOrder(_fileRows.order(), v);
}

void FilesPage::_applyOrder(NameFilterModel::Order order, bool descending) {
    // The file rows hold the order chosen; the folder rows can't be asked, since under "size" they
    // differ. Size descending lists files by size and folders A to Z; going on to name then turns
    // both to Z to A.
    if (order == _fileRows.order() && descending == _fileRows.descending()) return;
    _fileRows.setOrder(order, descending);
    // Folders have no size: under "size" they are listed by name, A to Z.
    if (order == NameFilterModel::Order::size)
        _folderRows.setOrder(NameFilterModel::Order::name, false);
    else
        _folderRows.setOrder(order, descending);
    _emitChanged();
}

void FilesPage::setGlobalSearchText(const QString& v) {
    if (_globalSearchText == v) return;
    _globalSearchText = v;
    _emitChanged();
    _runGlobalSearch(v);
}

void FilesPage::clearGlobalSearch() {
    // Unlike the setter, this goes on even when the text is already empty, so search mode is left
    // in any case.
    _globalSearchText.clear();
    _emitChanged();
    _runGlobalSearch(QString());
}

QString FilesPage::emptyText() const {
    return emptyFolderText(_folderFilter);
}

QString FilesPage::bannerText() const {
    return velmora::bannerText(_realtimeError);
}

QCoro::Task<void> FilesPage::connectRealtime() {
    if (!_app || !_app->api() || !_realtime) co_return;
    QPointer<FilesPage> self(this);
    // A copy of its own, because the page's members can't be reached after an await once the page
    // is gone.
    QPointer<RealtimeService> realtime = _realtime;
    _realtimeError.reset();
    _emitChanged();
    // Holds the client for the whole connection, even if the app state drops it meanwhile.
    const std::shared_ptr<ApiClient> api = _app->api();
    const qint64 userId = _app->userId().value_or(0);
    std::optional<QString> failure;
    try {
        co_await realtime->connect(api, userId);
        // Destroyed while connecting: there is nothing left to load the root folder into.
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

void FilesPage::_runGlobalSearch(const QString& text) {
    // Spaces alone count as no search, but a real text is passed on as typed, untrimmed.
    if (!text.trimmed().isEmpty()) {
        // Set before the answer comes, so the page is in search mode while the search runs.
        _searchMode = true;
        _emitChanged();
        if (_realtime) logFailure(_realtime->search(text), QStringLiteral("search"));
    } else {
        _searchMode = false;
        _emitChanged();
        if (_realtime) _realtime->clearSearch();
    }
}

void FilesPage::_showNotifications() {
    if (!_realtime) return;
    const QStringList all = _realtime->notifications();
    const int n = int(all.size());
    if (_shownNotifications >= n) return;
    const QStringList fresh = all.mid(_shownNotifications);
    // Counted before the timers fire, so a second change in between doesn't queue the same texts
    // again. With 5 notifications of which 3 were shown, mid(3) gives the last two and the count
    // becomes 5.
    _shownNotifications = n;
    // After the next frame, each once and in order.
    QPointer<FilesPage> self(this);
    for (const QString& text : fresh)
        QTimer::singleShot(0, this, [self, text] {
            if (self) emit self->snack(text);
        });
}

void FilesPage::reconnect() {
    logFailure(connectRealtime(), QStringLiteral("setupRealtime"));
}

void FilesPage::reload() {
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

void FilesPage::goHome() {
    if (_realtime)
        _orSnack(_realtime->loadFolder(std::nullopt), tr("No se pudo cargar la carpeta"));
}

void FilesPage::goUp() {
    // Search results have no folder above them; neither has the root, where the current id is
    // empty.
    if (!_realtime || _searchMode) return;
    const std::optional<qint64> current = _realtime->currentFolderId();
    if (!current) return;
    const QList<RemoteFolder>& crumb = _realtime->breadcrumb();
    // With a breadcrumb of ids 1, 4, 9 and folder 9 shown, `at` is 2 and folder 4 opens. With
    // folder 1 shown it is 0, and the way up is the root.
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

void FilesPage::openFolder(qint64 id) {
    if (_realtime) _orSnack(_realtime->loadFolder(id), tr("No se pudo cargar la carpeta"));
}

void FilesPage::openSearchFolder(qint64 id) {
    _globalSearchText.clear();
    // The search is left before the load starts and is not restored if the load fails.
    _searchMode = false;
    _emitChanged();
    if (!_realtime) return;
    _realtime->clearSearch();
    _orSnack(_realtime->loadFolder(id), tr("No se pudo cargar la carpeta"));
}

// ---- failures told where they happen --------------------------------------------

void FilesPage::_orSnack(QCoro::Task<void> operation, QString failure) {
    // A QCoro task runs from the moment it is created, so the operation is already under way here;
    // what is awaited is its outcome.
    logFailure(_snackOnFailure(std::move(operation), std::move(failure)),
               QStringLiteral("browser"));
}

QCoro::Task<void> FilesPage::_snackOnFailure(QCoro::Task<void> operation, QString failure) {
    QPointer<FilesPage> self(this);
    std::optional<QString> why;
    try {
        co_await std::move(operation);
    } catch (const std::exception& e) {
        why = errorText(e);
    }
    if (!why) co_return;
    // Logged even when the page is gone by now; the snack needs a page.
    AppLog::log(failure + QStringLiteral(": ") + *why);
    if (self) emit snack(failure + QStringLiteral(": ") + *why);
}

void FilesPage::clearNameError() {
    // A dialog that opens starts afresh; an answer still on its way for an
    // earlier one is dropped.
    ++_nameRequest;
    // Nothing the dialog shows would change, so no signal; the request number has still moved on.
    if (_nameError.isEmpty() && !_nameBusy) return;
    _nameError.clear();
    _nameBusy = false;
    emit nameChanged();
}

void FilesPage::_askForName(const QString& name, std::function<QCoro::Task<void>()> operation) {
    if (const std::optional<QString> problem = nameProblem(name)) {
        // A bad name never reaches the server. The number moves on here too, or the answer to an
        // earlier request would overwrite this error.
        ++_nameRequest;
        _nameBusy = false;
        _nameError = *problem;
        emit nameChanged();
        return;
    }
    logFailure(_nameOperation(std::move(operation)), QStringLiteral("name"));
}

QCoro::Task<void> FilesPage::_nameOperation(std::function<QCoro::Task<void>()> operation) {
    QPointer<FilesPage> self(this);
    // Marks this request as the latest. If it is number 7 and a dialog opened meanwhile made it 8,
    // the answer to 7 is ignored below; the operation itself isn't stopped and may still take
    // effect.
    const quint64 request = ++_nameRequest;
    _nameBusy = true;
    _nameError.clear();
    emit nameChanged();
    std::optional<QString> why;
    try {
        // The lambda's captures live in `operation`, a parameter kept in this coroutine's frame.
        // They must last until the await ends, since the running task reads them.
        QCoro::Task<void> running = operation();
        co_await std::move(running);
    } catch (const std::exception& e) {
        why = errorText(e);
    }
    // The page is tested first: _nameRequest is its member and can't be read once it is gone.
    if (!self || request != _nameRequest) co_return;
    _nameBusy = false;
    _nameError = why.value_or(QString());
    emit nameChanged();
    // Comes after the busy flag is cleared, and on success alone; after a failure the error stays
    // for the user to correct the name.
    if (!why) emit nameDone();
}

QString FilesPage::_folderName(qint64 id) const {
    if (_realtime)
        for (const RemoteFolder& f : _realtime->folders())
            if (f.id == id) return f.name;
    // For a folder not among those listed the message shows its id.
    return QString::number(id);
}

std::optional<QString> FilesPage::renameResult(const QString& currentName, const QString& text) {
    const QString name = text.trimmed();
    // None means there is nothing to rename: " notas " for "notas" is no change. Case counts, so
    // "Notas" is a new name.
    if (name.isEmpty() || name == currentName) return std::nullopt;
    return name;
}

void FilesPage::createFolder(const QString& dialogText) {
    const QString name = dialogText.trimmed();
    if (name.isEmpty() || !_realtime) {
        // Nothing to do ends the dialog like a success, without a call to the server.
        emit nameDone();
        return;
    }
    // Captured as a QPointer instead of `this`, so the operation doesn't depend on the page.
    QPointer<RealtimeService> realtime = _realtime;
    _askForName(name, [realtime, name]() -> QCoro::Task<void> {
        if (realtime) co_await realtime->createFolder(name);
    });
}

void FilesPage::renameFolder(qint64 id, const QString& currentName, const QString& dialogText) {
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

FileRow FilesPage::_rowFor(QObject* row) const {
    // The view hands over a bare QObject, while the service wants a FileRow. The same file can
    // have one row object in the folder and another among the search results, so a matching uuid
    // isn't enough: it must be the very object. An empty row means it is no longer known, and the
    // callers then do nothing.
    auto* state = qobject_cast<ListedFile*>(row);
    if (!state || !_realtime) return {};
    // The row object the line was drawn from: one of the folder's rows or
    // one made for a search result.
    if (FileRow listed = _realtime->rowByUuid(state->uuid()); listed.get() == state) return listed;
    const auto* results = qobject_cast<SearchResultModel*>(_realtime->searchResultsModel());
    return results ? results->sharedRow(state) : FileRow();
}

void FilesPage::renameFile(QObject* rowObject, const QString& dialogText) {
    const FileRow row = _rowFor(rowObject);
    // A row no longer known is treated like an unchanged name: the dialog ends and nothing is
    // sent.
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

void FilesPage::deleteFolder(qint64 id) {
    if (_realtime)
        _orSnack(_realtime->deleteFolder(id),
                 tr("No se pudo eliminar la carpeta \"%1\"").arg(_folderName(id)));
}

void FilesPage::deleteFile(QObject* rowObject) {
    const FileRow row = _rowFor(rowObject);
    if (row && _realtime)
        _orSnack(_realtime->deleteFile(row), tr("No se pudo eliminar \"%1\"").arg(row->name()));
}

void FilesPage::uploadPicked(const QUrl& file) {
    // A URL that isn't a local file goes on as its full text.
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    _orSnack(uploadFromDisk(file), tr("No se pudo subir \"%1\"").arg(QFileInfo(path).fileName()));
}

QCoro::Task<void> FilesPage::uploadFromDisk(QUrl file) {
    // No file picked, or no service: ends without a failure, so no snack appears. An error of the
    // upload itself is not caught here and reaches the caller.
    if (file.isEmpty() || !_realtime) co_return;
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    QPointer<RealtimeService> realtime = _realtime;
    co_await realtime->uploadLocalFile(path);
}

void FilesPage::openFile(QObject* rowObject) {
    if (const FileRow row = _rowFor(rowObject); row && _realtime)
        _orSnack(_realtime->openFile(row), tr("No se pudo abrir \"%1\"").arg(row->name()));
}

void FilesPage::acquire(QObject* rowObject) {
    if (const FileRow row = _rowFor(rowObject); row && _realtime)
        _orSnack(_realtime->acquire(row), tr("No se pudo bloquear \"%1\"").arg(row->name()));
}

void FilesPage::release(QObject* rowObject) {
    if (const FileRow row = _rowFor(rowObject); row && _realtime)
        _orSnack(_realtime->release(row), tr("No se pudo dejar de editar \"%1\"").arg(row->name()));
}

void FilesPage::rowsInView(int first, int last) {
    // The order of the list is the order of importance: what is visible comes first.
    if (_realtime) _realtime->prioritise(uuidsInView(first, last));
}

QStringList FilesPage::uuidsInView(int first, int last) const {
    const int rows = _fileRows.rowCount();
    if (rows == 0) return {};
    // A view can report rows that don't exist, while it is laid out or after a filter shortened
    // the list. With 10 rows, -1 to 50 becomes 0 to 9, and `last` never falls below `first`.
    first = std::clamp(first, 0, rows - 1);
    last = std::clamp(last, first, rows - 1);
    QStringList out;
    out.reserve(last - first + 1 + 2 * kRowsAroundView);
    const auto take = [&](int row) {
        // Read through the filter model, whose row numbers are the ones the view uses.
        out << _fileRows.index(row, 0).data(FileListModel::UuidRole).toString();
    };
    for (int row = first; row <= last; ++row)
        take(row);
    // Then the neighbours, nearest first, below before above. If kRowsAroundView were 2, rows 5 to
    // 7 of 20 would give 5, 6, 7, 8, 4, 9, 3; at an end of the list the missing side is skipped.
    for (int step = 1; step <= kRowsAroundView; ++step) {
        if (last + step < rows) take(last + step);
        if (first - step >= 0) take(first - step);
    }
    return out;
}

QObject* FilesPage::newShareDialog(const QString& kind, qint64 id, const QString& name) {
    if (!_app || !_app->api()) return nullptr;
    auto* dialog = new ShareDialog(_app->api(), kind, id, name);
    dialog->setSignedInUser(_app->userId());
    // An object without a parent returned to QML would otherwise belong to its engine, which could
    // collect it while in use. Whoever asks for the dialog has to delete it.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    return dialog;
}

void FilesPage::forgetSession() {
    // The page's own fields, such as the filter, the order and the banner, stay as they are.
    if (_realtime) _realtime->forgetSession();
}

} // namespace velmora
