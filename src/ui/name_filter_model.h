#pragma once

#include <QCollator>
#include <QSortFilterProxyModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace velmora {

// A list the views show through the folder's name filter: the rows whose
// display name contains the filter text, ignoring case; a blank filter shows
// every row. A change of a row's data (a lock event) reaches the view as that
// row's change, never as a new list: the orders below read only fields a lock
// event leaves alone, so such a row never moves.
class NameFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // As the server listed the rows; by name as people read names (case
    // ignored, numbers by value: "f2" before "f10"); by size, then name. A
    // source without a "size" role is ordered by name instead of size.
    enum class Order { server, name, size };

    explicit NameFilterModel(QObject* parent = nullptr);

    void setSourceModel(QAbstractItemModel* source) override;
    void setFilterText(const QString& text);
    void setOrder(Order order, bool descending);
    Order order() const { return _order; }
    bool descending() const { return _descending; }
    int count() const { return rowCount(); }

signals:
    void countChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    void _countMayHaveChanged();
    void _watchSource(QAbstractItemModel* source);
    void _refreshKeys(int first, int last);
    const QCollatorSortKey& _keyOf(int sourceRow) const;

    QString _text;
    int _count = 0;
    Order _order = Order::server;
    bool _descending = false;
    int _sizeRole = -1; // the source's "size" role, when it has one
    QCollator _collator;
    // The collation key of each source row's name, made once: a sort of
    // 10,000 rows compares keys, not names through the collator. Dropped
    // before the source's rows change, rebuilt at the next comparison.
    mutable std::vector<QCollatorSortKey> _keys;
    mutable bool _keysValid = false;
    QList<QMetaObject::Connection> _sourceWatch;
};

} // namespace velmora
