#include "realtime/list_models.h"

namespace velmora {

namespace bj = boost::json;

QVariant toVariant(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        return {};
    case bj::kind::bool_:
        return v.get_bool();
    case bj::kind::int64:
        return qlonglong(v.get_int64());
    case bj::kind::uint64:
        return qulonglong(v.get_uint64());
    case bj::kind::double_:
        return v.get_double();
    case bj::kind::string:
        return json::toQString(v.get_string());
    case bj::kind::array: {
        QVariantList list;
        for (const bj::value& item : v.get_array())
            list << toVariant(item);
        return list;
    }
    case bj::kind::object: {
        QVariantMap map;
        for (const auto& member : v.get_object())
            map.insert(json::toQString(member.key()), toVariant(member.value()));
        return map;
    }
    }
    return {};
}

// ---- FileListModel ----------------------------------------------------------

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const FileLockState& r = *_rows.at(index.row());
    auto opt = [](const std::optional<QString>& s) { return s ? QVariant(*s) : QVariant(); };
    switch (role) {
    case IdRole:
        return r.id();
    case UuidRole:
        return r.uuid();
    case Qt::DisplayRole:
    case NameRole:
        return r.name();
    case SizeRole:
        return r.size();
    case MimeTypeRole:
        return opt(r.mimeType());
    case LockedRole:
        return r.locked();
    case LockedByRole:
        return opt(r.lockedBy());
    case OwnedByMeRole:
        return r.ownedByMe();
    case LocalPathRole:
        return opt(r.localPath());
    case RowRole:
        return QVariant::fromValue(static_cast<QObject*>(_rows.at(index.row()).get()));
    default:
        return {};
    }
}

QHash<int, QByteArray> FileListModel::roleNames() const {
    return {{IdRole, "id"},
            {UuidRole, "uuid"},
            {NameRole, "name"},
            {SizeRole, "size"},
            {MimeTypeRole, "mimeType"},
            {LockedRole, "locked"},
            {LockedByRole, "lockedBy"},
            {OwnedByMeRole, "ownedByMe"},
            {LocalPathRole, "localPath"},
            {RowRole, "row"}};
}

void FileListModel::setRows(QList<FileRow> rows) {
    const bool countDiffers = rows.size() != _rows.size();
    beginResetModel();
    for (const FileRow& r : std::as_const(_rows))
        r->disconnect(this);
    _rows = std::move(rows);
    for (const FileRow& r : std::as_const(_rows)) {
        FileLockState* raw = r.get();
        connect(raw, &FileLockState::changed, this, [this, raw] { _rowChanged(raw); });
    }
    endResetModel();
    if (countDiffers) emit countChanged();
}

QObject* FileListModel::at(int i) const {
    return i >= 0 && i < _rows.size() ? _rows.at(i).get() : nullptr;
}

void FileListModel::_rowChanged(FileLockState* row) {
    for (int i = 0; i < _rows.size(); ++i) {
        if (_rows.at(i).get() == row) {
            const QModelIndex at = index(i);
            emit dataChanged(at, at);
            return;
        }
    }
}

// ---- RecordListModel --------------------------------------------------------

RecordListModel::RecordListModel(QList<QByteArray> keys, QObject* parent)
    : QAbstractListModel(parent)
    , _keys(std::move(keys)) {}

int RecordListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const bj::object& r = _rows.at(index.row());
    const int k = role - (Qt::UserRole + 1);
    if (k == _keys.size()) return toVariant(r);
    if (role == Qt::DisplayRole) {
        const bj::value* name = json::find(r, "name");
        return name ? toVariant(*name) : QVariant();
    }
    if (k < 0 || k > _keys.size()) return {};
    const QByteArray& key = _keys.at(k);
    const bj::value* v = json::find(r, bj::string_view(key.constData(), size_t(key.size())));
    return v ? toVariant(*v) : QVariant();
}

QHash<int, QByteArray> RecordListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < _keys.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, _keys.at(i));
    names.insert(Qt::UserRole + 1 + int(_keys.size()), "record");
    return names;
}

void RecordListModel::setRows(QList<bj::object> rows) {
    const bool countDiffers = rows.size() != _rows.size();
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
    if (countDiffers) emit countChanged();
}

QVariantMap RecordListModel::get(int i) const {
    return i >= 0 && i < _rows.size() ? toVariant(_rows.at(i)).toMap() : QVariantMap();
}

} // namespace velmora
