#pragma once

#include "api/records.h"
#include "realtime/listed_file.h"

#include <QAbstractListModel>
#include <QList>
#include <QVariant>

namespace velmora {

// The file rows of the folder shown, one role per field of ListedFile plus
// `row` (the row object itself). A row's change refreshes its line.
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

signals:
    void countChanged();

private:
    void _rowChanged(ListedFile* row);
    QList<FileRow> _rows;
};

// Server folders (the sub-folders shown, the breadcrumb): roles `id`, `name`
// and `parentId` (none at the root).
class FolderListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, ParentIdRole };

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

    QString name() const {
        return kind == Kind::File ? file.name.value_or(QString()) : folder.name;
    }
    std::optional<qint64> id() const {
        return kind == Kind::File ? file.id : std::optional(folder.id);
    }
};

// The search results: roles `type` ("file" or "folder"), `name`, `id`, and
// for files `uuid`, `size`, `mimeType`, `folderId`; for folders `parentId`.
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
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_rows.size()); }
    const QList<SearchResult>& rows() const { return _rows; }
    void setRows(QList<SearchResult> rows);

signals:
    void countChanged();

private:
    QList<SearchResult> _rows;
};

} // namespace velmora
