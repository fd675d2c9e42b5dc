#pragma once

#include "api/records.h"
#include "realtime/listed_file.h"

#include <QAbstractListModel>
#include <QList>
#include <QVariant>

namespace velmora {

// The file rows of the folder shown, one role per field of ListedFile plus
// `row` (the row object itself). A row's change refreshes its line alone;
// rows are found by UUID without a walk over the list.
class FileListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        UuidRole,
        NameRole,
        SizeRole,
        MimeTypeRole,
        LockKnownRole,
        LockedRole,
        LockedByRole,
        OwnedByMeRole,
        LocalPathRole,
        RowRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_rows.size()); }
    const QList<FileRow>& rows() const { return _rows; }
    void setRows(QList<FileRow> rows);
    Q_INVOKABLE QObject* at(int i) const;
    // The row of this UUID, or null; its position, or -1.
    FileRow rowByUuid(const QString& uuid) const;
    int indexOf(const QString& uuid) const { return _byUuid.value(uuid, -1); }

signals:
    void countChanged();

private:
    void _rowChanged(ListedFile* row);
    QList<FileRow> _rows;
    QHash<QString, int> _byUuid;
    QHash<const ListedFile*, int> _byRow;
};

// Server folders (the sub-folders shown, the breadcrumb): roles `id`, `name`
// and `parentId` (none at the root).
class FolderListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // `sharedBy`: whose the folder is when another shares it with the user
    // (empty for the user's own); `readOnly`: shared without a right to write.
    enum Role { IdRole = Qt::UserRole + 1, NameRole, ParentIdRole, SharedByRole, ReadOnlyRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_rows.size()); }
    const QList<RemoteFolder>& rows() const { return _rows; }
    void setRows(QList<RemoteFolder> rows);

signals:
    void countChanged();

private:
    QList<RemoteFolder> _rows;
};

// One hit of the global search: a file or a folder.
struct SearchResult {
    enum class Kind { File, Folder };
    Kind kind = Kind::File;
    RemoteFile file;     // for a file
    RemoteFolder folder; // for a folder
    // Where the hit lies: the names of the folders from the top down to the
    // one that holds it, joined by " / "; empty text at the root; none when
    // the folder tree does not lead there.
    std::optional<QString> place;

    QString name() const {
        return kind == Kind::File ? file.name.value_or(QString()) : folder.name;
    }
    std::optional<qint64> id() const {
        return kind == Kind::File ? file.id : std::optional(folder.id);
    }
};

// The path of a folder by the folder tree, as SearchResult::place gives it:
// empty text for the root (no id), none for a folder the tree does not hold
// or whose parents go round in a circle.
std::optional<QString> folderPathIn(const QList<RemoteFolder>& tree, std::optional<qint64> id);

// The search results: roles `type` ("file" or "folder"), `name`, `id`, `place`, and
// for files `uuid`, `size`, `mimeType`, `folderId` and `row` (a ListedFile
// made once per result list, whose lock is not known: search results have no
// presence channel); for folders `parentId`.
class SearchResultModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TypeRole = Qt::UserRole + 1,
        NameRole,
        IdRole,
        UuidRole,
        SizeRole,
        MimeTypeRole,
        FolderIdRole,
        ParentIdRole,
        RowRole,
        PlaceRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_rows.size()); }
    const QList<SearchResult>& rows() const { return _rows; }
    void setRows(QList<SearchResult> rows);
    // The row object of a file result; null for a folder or a file result
    // that lacks what a row needs.
    ListedFile* fileRow(int i) const;
    // The shared row behind a row object this model handed out, or null.
    FileRow sharedRow(const ListedFile* row) const;

signals:
    void countChanged();

private:
    QList<SearchResult> _rows;
    QList<FileRow> _fileRows; // parallel to _rows
};

} // namespace velmora
