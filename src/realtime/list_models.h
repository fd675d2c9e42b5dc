#pragma once

#include "realtime/file_lock_state.h"

#include <QAbstractListModel>
#include <QList>
#include <QVariant>

namespace velmora {

// A JSON value as QML reads it: objects as maps, arrays as lists, null as an
// invalid QVariant.
QVariant toVariant(const boost::json::value& v);

// The file rows of the folder shown, one role per field of FileLockState plus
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
    void _rowChanged(FileLockState* row);
    QList<FileRow> _rows;
};

// Server records (folders, breadcrumb, search results) as they came. The roles
// are the JSON keys given at construction, plus `record` (the whole map).
class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    RecordListModel(QList<QByteArray> keys, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_rows.size()); }
    const QList<boost::json::object>& rows() const { return _rows; }
    void setRows(QList<boost::json::object> rows);
    Q_INVOKABLE QVariantMap get(int i) const;

signals:
    void countChanged();

private:
    QList<QByteArray> _keys;
    QList<boost::json::object> _rows;
};

} // namespace velmora
