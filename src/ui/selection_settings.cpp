/*
 * Turns the stored folder selection, the server's folder tree and the ignore patterns into rows
 * and texts for a view, and writes the person's choices back. The tree is kept here once reloadNow
 * has read it; the selection is not, and each read goes through a SelectionStore built on the
 * spot. Stored changes end in _changedSelection, which tells the view and then asks the engine for
 * a sync. One signal serves the properties that can change, so the view reads them again together.
 */
#include "ui/selection_settings.h"

#include "api/api_client.h"
#include "app/app_state.h"
#include "common/errors.h"
#include "common/log_failure.h"
#include "session/sync_session.h"
#include "sync_engine/ignore_rules.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"
#include "sync_engine/sync_selection.h"
#include "ui/ui_helpers.h"

#include <QSettings>
#include <memory>

namespace velmora {

namespace {

// A selection belongs to one account and one root folder. Until both are known there is no store:
// the readers then see an empty selection, and setChecked does nothing.
std::optional<SelectionStore> storeOf(const AppState* app) {
    if (!app || !app->accountKey() || !app->rootFolder()) return std::nullopt;
    return SelectionStore(app->settings(), *app->accountKey(), *app->rootFolder());
}

} // namespace

SelectionSettings::SelectionSettings(QObject* parent)
    : QObject(parent) {}

QObject* SelectionSettings::sessionObject() const {
    return _app;
}

void SelectionSettings::setSessionObject(QObject* o) {
    // The old app state has to be disconnected before the pointer moves on, or its changes would
    // still refresh this object. An object of another type casts to null, which leaves no session.
    if (_app) _app->disconnect(this);
    _app = qobject_cast<AppState*>(o);
    if (_app) connect(_app, &AppState::changed, this, &SelectionSettings::changed);
    emit changed();
}

QObject* SelectionSettings::syncSessionObject() const {
    return _syncSession;
}

void SelectionSettings::setSyncSessionObject(QObject* o) {
    _syncSession = qobject_cast<SyncSession*>(o);
    emit changed();
}

QVariantList SelectionSettings::folders() const {
    QVariantList rows;
    const auto store = storeOf(_app);
    const FolderSelection s = store ? store->read() : FolderSelection{};
    const QSet<QString> out = s.leftOut();
    QHash<QString, qint64> waitingBytes;
    for (const WaitingFolder& w : s.waiting)
        waitingBytes.insert(w.path, w.bytes);
    // The folders that have a child in the tree, gathered in one pass so that hasChildren needs no
    // search for each row.
    QSet<QString> parents;
    for (const auto& [id, path] : _tree)
        if (pathDepth(path) > 1) parents.insert(parentPath(path));
    for (const auto& [id, path] : _tree) {
        // Shown when every folder above it is expanded.
        bool shown = true;
        // Climbs from the parent upwards and stops at the first collapsed folder; a path with no
        // parent skips the loop and is shown. A folder expanded below a collapsed one keeps its
        // mark, so its rows come back when the upper one is opened again.
        for (QString p = parentPath(path); shown && !p.isEmpty(); p = parentPath(p))
            shown = _expanded.contains(p);
        if (!shown) continue;
        // The folder whose exclusion covers this path: the path itself or one above it. With X
        // left out, X is unchecked but still enabled, while a folder inside X is unchecked and
        // disabled, since the choice lies with X.
        const auto by = leftOutBy(path, out);
        const bool parentOut = by && *by != path;
        QVariantMap row;
        row["path"] = path;
        row["name"] = baseName(path);
        row["depth"] = pathDepth(path) - 1;
        row["checked"] = !by;
        row["enabled"] = !parentOut;
        row["waiting"] = waitingBytes.contains(path);
        row["sizeText"] = waitingBytes.contains(path) ? sizeText(waitingBytes[path]) : QString();
        row["hasChildren"] = parents.contains(path);
        row["expanded"] = _expanded.contains(path);
        rows << row;
    }
    return rows;
}

QVariantList SelectionSettings::waiting() const {
    QVariantList rows;
    if (const auto store = storeOf(_app))
        for (const WaitingFolder& w : store->read().waiting)
            rows << QVariantMap{{"path", w.path}, {"sizeText", sizeText(w.bytes)}};
    return rows;
}

QString SelectionSettings::keptText() const {
    if (!_syncSession || !_syncSession->engine()) return {};
    QStringList lines;
    for (const SyncEngine::KeptCopy& k : _syncSession->engine()->keptLeftOutCopies())
        lines << tr("«%1» no se sincroniza, pero su copia en este equipo se conserva porque «%2» "
                    "no está en el servidor. Muévelo fuera de la carpeta o vuelve a marcarla.")
                     .arg(k.folder, k.unsynced);
    return lines.join(u'\n');
}

QString SelectionSettings::limitText() const {
    if (!_app) return {};
    const qint64 bytes = bigFolderLimitBytes(_app->settings());
    if (bytes <= 0)
        return tr("Las carpetas nuevas del servidor se descargan siempre, sin preguntar.");
    // Whole units of 1024 * 1024 bytes, rounded down: 157286400 bytes are shown as 150 MB.
    return tr("Las carpetas nuevas del servidor de más de %1 esperan a que confirmes su descarga.")
        .arg(QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MB"));
}

QStringList SelectionSettings::builtInPatterns() {
    return IgnoreRules::builtInPatterns();
}

QString SelectionSettings::userPatternsText() const {
    return _app ? ignorePatterns(_app->settings()).join(u'\n') : QString();
}

void SelectionSettings::reload() {
    logFailure(reloadNow(), QStringLiteral("selección"));
}

QCoro::Task<void> SelectionSettings::reloadNow() {
    // This object can be destroyed while the request runs, so after the wait no member may be
    // touched before self is checked.
    QPointer<SelectionSettings> self(this);
    if (!_app || !_app->api()) co_return;
    _loading = true;
    _loadError.clear();
    emit changed();
    // A shared pointer of its own keeps the client alive during the wait, even if the app state
    // lets go of it.
    std::shared_ptr<ApiClient> api = _app->api();
    try {
        const Records<RemoteFolder> tree = co_await api->folderTree();
        if (!self) co_return;
        // Replaced only on success: after a failed read the earlier tree stays in place next to
        // the error text.
        _tree = serverFolderPaths(tree.items);
    } catch (const std::exception& e) {
        if (!self) co_return;
        _loadError = tr("No se pudo leer la lista de carpetas del servidor: %1").arg(errorText(e));
    }
    _loading = false;
    emit changed();
}

void SelectionSettings::setChecked(const QString& path, bool on) {
    auto store = storeOf(_app);
    if (!store) return;
    if (on)
        store->include(path);
    else
        store->exclude(path);
    _changedSelection();
}

void SelectionSettings::setExpanded(const QString& path, bool on) {
    if (on)
        _expanded.insert(path);
    else
        _expanded.remove(path);
    emit changed();
}

void SelectionSettings::answerWaiting(const QString& path, bool yes) {
    // The answer is stored exactly like a tick in the tree, and with a store in place either
    // answer asks for a sync.
    setChecked(path, yes);
}

bool SelectionSettings::savePatterns(const QString& text) {
    const QStringList lines = IgnoreRules::patternLines(text);
    // All the lines are checked before the list is stored, and the check ends at the first wrong
    // one, whose problem is the one told.
    for (const QString& line : lines) {
        if (const auto problem = IgnoreRules::patternError(line)) {
            _patternsError = *problem;
            emit changed();
            return false;
        }
    }
    _patternsError.clear();
    if (_app) {
        // QSettings objects with the same file and format share their values within a process, so
        // the app state's own object sees the new list at once.
        QSettings s(_app->settings().fileName(), _app->settings().format());
        s.setValue(QString::fromLatin1(SelectionStore::kIgnorePatternsKey), lines);
        s.sync();
    }
    _changedSelection();
    return true;
}

void SelectionSettings::_changedSelection() {
    emit changed();
    // Carried out at once, not at the next periodic run.
    if (_syncSession && _syncSession->engine())
        logFailure(_syncSession->engine()->syncNow(), QStringLiteral("syncNow"));
}

} // namespace velmora
