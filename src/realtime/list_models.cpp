/*
 * Feeds three flat lists to views: the files of a folder, a set of folders, and search hits. A
 * `setRows` call swaps the whole content inside a model reset, and `countChanged` follows only
 * when the size differs. The file list also listens to its row objects, so a later change of one
 * is passed on as `dataChanged` for its line. The search list instead builds its own row objects
 * from the hits, held in a second list with the same positions. `folderPathIn` stands apart from
 * the models and works out a folder's path by climbing parent ids.
 */
#include "realtime/list_models.h"

namespace velmora {

namespace {

// A missing value becomes an invalid QVariant, so a view can tell "none" from 0 or empty text.
QVariant orNull(const std::optional<qint64>& v) {
    return v ? QVariant(*v) : QVariant();
}
QVariant orNull(const std::optional<QString>& v) {
    return v ? QVariant(*v) : QVariant();
}

} // namespace

// ---- FileListModel ----------------------------------------------------------

int FileListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: only the invisible root has children, so a valid parent reports none.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const ListedFile& r = *_rows.at(index.row());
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
    case LockKnownRole:
        return r.lockKnown();
    case LockedRole:
        return r.locked();
    case LockedByRole:
        return opt(r.lockedBy());
    case OwnedByMeRole:
        return r.ownedByMe();
    case LocalPathRole:
        return opt(r.localPath());
    case RowRole:
        // Stored as a plain QObject pointer. The model's shared pointer keeps the ownership, so
        // the variant alone does not keep the row alive.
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
            {LockKnownRole, "lockKnown"},
            {LockedRole, "locked"},
            {LockedByRole, "lockedBy"},
            {OwnedByMeRole, "ownedByMe"},
            {LocalPathRole, "localPath"},
            {RowRole, "row"}};
}

// The rows must not be null, as they are dereferenced here and in `data`. Both indexes are rebuilt
// from scratch, since positions from the old list mean nothing in the new one.
void FileListModel::setRows(QList<FileRow> rows) {
    // Compared before the move below replaces the old list.
    const bool countDiffers = rows.size() != _rows.size();
    beginResetModel();
    // Rows are shared and may outlive this list or come back in the new one. Without this, a row
    // kept across two calls would be connected twice and report its changes twice.
    for (const FileRow& r : std::as_const(_rows))
        r->disconnect(this);
    _rows = std::move(rows);
    _byUuid.clear();
    _byRow.clear();
    _byUuid.reserve(_rows.size());
    _byRow.reserve(_rows.size());
    for (int i = 0; i < _rows.size(); ++i) {
        ListedFile* raw = _rows.at(i).get();
        // If two rows carry the same UUID, the later position wins.
        _byUuid.insert(raw->uuid(), i);
        _byRow.insert(raw, i);
        // The lambda holds the raw pointer: a shared one would make the row keep itself alive
        // through its own connection. The position is looked up when the signal comes.
        connect(raw, &ListedFile::changed, this, [this, raw] { _rowChanged(raw); });
    }
    endResetModel();
    if (countDiffers) emit countChanged();
}

QObject* FileListModel::at(int i) const {
    return i >= 0 && i < _rows.size() ? _rows.at(i).get() : nullptr;
}

FileRow FileListModel::rowByUuid(const QString& uuid) const {
    const int i = indexOf(uuid);
    return i >= 0 ? _rows.at(i) : nullptr;
}

void FileListModel::_rowChanged(ListedFile* row) {
    const int i = _byRow.value(row, -1);
    if (i < 0) return;
    const QModelIndex at = index(i);
    // No roles are named, which tells views that any of them may have changed.
    emit dataChanged(at, at);
}

// ---- FolderListModel --------------------------------------------------------

int FolderListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant FolderListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const RemoteFolder& f = _rows.at(index.row());
    switch (role) {
    case IdRole:
        return f.id;
    case Qt::DisplayRole:
    case NameRole:
        return f.name;
    case ParentIdRole:
        return orNull(f.parentId);
    case SharedByRole:
        // Unlike the parent id above, a missing sharer is given as empty text, not as an invalid
        // variant.
        return f.sharedBy.value_or(QString());
    case ReadOnlyRole:
        return f.readOnly();
    default:
        return {};
    }
}

QHash<int, QByteArray> FolderListModel::roleNames() const {
    return {{IdRole, "id"},
            {NameRole, "name"},
            {ParentIdRole, "parentId"},
            {SharedByRole, "sharedBy"},
            {ReadOnlyRole, "readOnly"}};
}

void FolderListModel::setRows(QList<RemoteFolder> rows) {
    const bool countDiffers = rows.size() != _rows.size();
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
    if (countDiffers) emit countChanged();
}

// ---- SearchResultModel ------------------------------------------------------

int SearchResultModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

// Climbs from the folder to the top, putting names in front as it goes. With folder 7 "Q1" under 3
// "Docs", which has no parent, the list grows from "Q1" to "Docs", "Q1" and gives "Docs / Q1".
std::optional<QString> folderPathIn(const QList<RemoteFolder>& tree, std::optional<qint64> id) {
    if (!id) return QString();
    // Points into `tree`, which must stay unchanged during the walk.
    QHash<qint64, const RemoteFolder*> byId;
    byId.reserve(tree.size());
    for (const RemoteFolder& f : tree)
        byId.insert(f.id, &f);
    QStringList names;
    for (std::optional<qint64> at = id; at;) {
        const RemoteFolder* f = byId.value(*at);
        // A path without a circle has at most as many names as the tree has folders. Two folders
        // that are each other's parent collect three names, and then 3 > 2 ends the walk.
        if (!f || names.size() > tree.size()) return std::nullopt;
        names.prepend(f->name);
        at = f->parentId;
    }
    return names.join(QStringLiteral(" / "));
}

QVariant SearchResultModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const SearchResult& r = _rows.at(index.row());
    // Decides which half of the hit is read; roles that belong to the other kind give an invalid
    // variant.
    const bool file = r.kind == SearchResult::Kind::File;
    switch (role) {
    case TypeRole:
        return file ? QStringLiteral("file") : QStringLiteral("folder");
    case Qt::DisplayRole:
    case NameRole:
        return r.name();
    case IdRole:
        return orNull(r.id());
    case UuidRole:
        return file ? QVariant(r.file.uuid) : QVariant();
    case SizeRole:
        // A size not given stays invalid here, while the row object of the same hit shows 0.
        return file ? orNull(r.file.size) : QVariant();
    case MimeTypeRole:
        return file ? orNull(r.file.mimeType) : QVariant();
    case FolderIdRole:
        return file ? orNull(r.file.folderId) : QVariant();
    case ParentIdRole:
        return file ? QVariant() : orNull(r.folder.parentId);
    case RowRole:
        return QVariant::fromValue(static_cast<QObject*>(fileRow(index.row())));
    case PlaceRole:
        // Empty text (the root) stays a valid value, distinct from an unknown place.
        return orNull(r.place);
    default:
        return {};
    }
}

QHash<int, QByteArray> SearchResultModel::roleNames() const {
    return {{TypeRole, "type"},         {NameRole, "name"},         {IdRole, "id"},
            {UuidRole, "uuid"},         {SizeRole, "size"},         {MimeTypeRole, "mimeType"},
            {FolderIdRole, "folderId"}, {ParentIdRole, "parentId"}, {RowRole, "row"},
            {PlaceRole, "place"}};
}

// Replaces the hits and their row objects together. Pointers got earlier from `fileRow` dangle
// afterwards unless someone holds the shared row.
void SearchResultModel::setRows(QList<SearchResult> rows) {
    const bool countDiffers = rows.size() != _rows.size();
    beginResetModel();
    _rows = std::move(rows);
    _fileRows.clear();
    _fileRows.reserve(_rows.size());
    for (const SearchResult& r : std::as_const(_rows)) {
        FileRow row;
        if (r.kind == SearchResult::Kind::File) {
            // `fromRemote` throws for a file without an id or name. Caught per hit, so one
            // incomplete record neither drops the others nor leaves the reset without its end.
            try {
                row = ListedFile::fromRemote(r.file);
            } catch (const std::exception&) {
                // drawn without a row
            }
        }
        // Appended even when null, for folders and failed files, so that position i means the same
        // hit in both lists.
        _fileRows << std::move(row);
    }
    endResetModel();
    if (countDiffers) emit countChanged();
}

ListedFile* SearchResultModel::fileRow(int i) const {
    return i >= 0 && i < _fileRows.size() ? _fileRows.at(i).get() : nullptr;
}

// Turns a raw pointer back into shared ownership, so the caller can keep the row beyond the next
// `setRows`. Only addresses are compared; the pointer passed in is not dereferenced.
FileRow SearchResultModel::sharedRow(const ListedFile* row) const {
    if (!row) return {};
    for (const FileRow& r : _fileRows)
        if (r.get() == row) return r;
    return {};
}

} // namespace velmora
