/*
 * Keeps its own copy of the store's entries as rows and turns them into texts and button states
 * for the view. A store that is set or reset has its entries copied afresh; between resets, its
 * `added` signal changes the rows one at a time. Opening goes from a row number through localPath,
 * which needs a local entry and a root folder, to a coroutine that can outlive the model.
 */
#include "ui/activity_model.h"

#include "common/app_log.h"
#include "common/errors.h"
#include "platform/default_app.h"
#include "ui/desktop_opener.h"

#include <QDir>
#include <QFileInfo>

namespace velmora {

namespace {

// Run and forgotten: the model may go before the application has started.
QCoro::Task<void> openWith(std::shared_ptr<DefaultAppOpener> opener, QString path) {
    // Stays false when open throws, so the log then gets two lines: the reason, and the path it
    // was about.
    bool opened = false;
    try {
        opened = co_await opener->open(path);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("actividad: ") + errorText(e));
    }
    if (!opened) AppLog::log(QStringLiteral("actividad: no se pudo abrir %1").arg(path));
}

} // namespace

ActivityModel::ActivityModel(QObject* parent)
    : QAbstractListModel(parent)
    , _opener(createDesktopOpener()) {}

ActivityModel::~ActivityModel() = default;

void ActivityModel::setStore(QObject* store) {
    auto* s = qobject_cast<ActivityStore*>(store);
    if (s == _store) return;
    // Without this, the store set before would go on adding its entries to the new one's rows.
    if (_store) disconnect(_store, nullptr, this, nullptr);
    _store = s;
    if (_store) {
        connect(_store, &ActivityStore::added, this, &ActivityModel::_onAdded);
        connect(_store, &ActivityStore::reset, this, &ActivityModel::_reset);
    }
    _reset();
    emit storeChanged();
}

void ActivityModel::setRootFolder(const QString& root) {
    if (root == _root) return;
    _root = root;
    // The texts of a row don't depend on the root. The test is needed because index(0) of an empty
    // list is invalid.
    if (!_rows.isEmpty()) emit dataChanged(index(0), index(int(_rows.size()) - 1), {CanOpenRole});
    emit rootFolderChanged();
}

void ActivityModel::setOpener(std::unique_ptr<DefaultAppOpener> opener) {
    _opener = std::move(opener);
}

void ActivityModel::_reset() {
    beginResetModel();
    _rows = _store ? _store->entries() : QList<ActivityEntry>();
    endResetModel();
    emit countChanged();
}

void ActivityModel::_onAdded(const ActivityEntry& entry, bool droppedOldest) {
    // The store let its oldest entry go, which is the last row here. With rows c, b, a and a new
    // d, a is removed first, then d enters at row 0: d, c, b.
    if (droppedOldest && !_rows.isEmpty()) {
        const int last = int(_rows.size()) - 1;
        beginRemoveRows({}, last, last);
        _rows.removeLast();
        endRemoveRows();
    }
    beginInsertRows({}, 0, 0);
    _rows.prepend(entry);
    endInsertRows();
    // What the new entry did (a deletion, a move) may take a file away from
    // the rows below it, or bring one back.
    if (_rows.size() > 1) emit dataChanged(index(1), index(int(_rows.size()) - 1), {CanOpenRole});
    emit countChanged();
}

int ActivityModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QString ActivityModel::timeText(const QDateTime& time, const QDate& today) {
    // The day is compared in local time: 23:30 UTC is 01:30 of the next day in UTC+2, and shows as
    // "01:30" when that day is today.
    const QDateTime local = time.toLocalTime();
    return local.date() == today ? local.toString(QStringLiteral("HH:mm"))
                                 : local.toString(QStringLiteral("dd/MM HH:mm"));
}

QString ActivityModel::localPath(int row) const {
    // Empty as well for a row out of range or while no root is set, so callers need test nothing
    // but the path.
    if (row < 0 || row >= _rows.size() || !_rows[row].local || _root.isEmpty()) return {};
    return QDir::cleanPath(_root + u'/' + _rows[row].path);
}

QVariant ActivityModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const ActivityEntry& e = _rows[index.row()];
    switch (role) {
    case TimeTextRole:
        return timeText(e.time, QDate::currentDate());
    case LabelRole:
        return activityLabel(e.kind);
    case PathRole:
        return e.path;
    case ReasonRole:
        return e.reason;
    case LocalRole:
        return e.local;
    case CanOpenRole: {
        const QString path = localPath(index.row());
        return !path.isEmpty() && QFileInfo(path).isFile();
    }
    case AccessibleNameRole:
        if (e.kind == ActivityEntry::Kind::Failed && !e.reason.isEmpty())
            return tr("%1: %2 — %3").arg(activityLabel(e.kind), e.path, e.reason);
        return tr("%1: %2").arg(activityLabel(e.kind), e.path);
    case KindRole:
        return activityKindName(e.kind);
    default:
        return {};
    }
}

QHash<int, QByteArray> ActivityModel::roleNames() const {
    return {{TimeTextRole, "timeText"},
            {LabelRole, "label"},
            {PathRole, "path"},
            {ReasonRole, "reason"},
            {LocalRole, "local"},
            {CanOpenRole, "canOpen"},
            {AccessibleNameRole, "accessibleName"},
            {KindRole, "kind"}};
}

void ActivityModel::_openPath(const QString& path) {
    if (!_opener || path.isEmpty()) return;
    openWith(_opener, path);
}

void ActivityModel::open(int row) {
    const QString path = localPath(row);
    // Tested again, since the file may have gone after the row was drawn.
    if (!path.isEmpty() && QFileInfo(path).isFile()) _openPath(path);
}

void ActivityModel::showInFolder(int row) {
    const QString path = localPath(row);
    if (path.isEmpty()) return;
    // The nearest folder still there: a deleted file's folder may be gone too.
    QString dir = QFileInfo(path).absolutePath();
    // With the root /s and a file /s/a/b/f.txt whose folder b is gone, this climbs from /s/a/b to
    // /s/a. It stops at the root even when that is missing, and then nothing is opened.
    while (!QFileInfo(dir).isDir() && QDir::cleanPath(dir) != QDir::cleanPath(_root))
        dir = QFileInfo(dir).absolutePath();
    if (QFileInfo(dir).isDir()) _openPath(dir);
}

} // namespace velmora
