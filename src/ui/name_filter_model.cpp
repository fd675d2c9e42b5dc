#include "ui/name_filter_model.h"

#include "ui/ui_helpers.h"

namespace velmora {

namespace {

// The user's locale; under the C locale (no language set) Qt compares names
// code point by code point, numbers as text: the window's language then.
QLocale collationLocale() {
    const QLocale user;
    return user.language() == QLocale::C ? QLocale(QLocale::Spanish, QLocale::Spain) : user;
}

} // namespace

NameFilterModel::NameFilterModel(QObject* parent)
    : QSortFilterProxyModel(parent)
    , _collator(collationLocale()) {
    _collator.setCaseSensitivity(Qt::CaseInsensitive);
    _collator.setNumericMode(true);
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(this, signal, this, &NameFilterModel::_countMayHaveChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &NameFilterModel::_countMayHaveChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &NameFilterModel::_countMayHaveChanged);
}

void NameFilterModel::setSourceModel(QAbstractItemModel* source) {
    _sizeRole = source ? source->roleNames().key(QByteArrayLiteral("size"), -1) : -1;
    QSortFilterProxyModel::setSourceModel(source);
    _countMayHaveChanged();
}

void NameFilterModel::setFilterText(const QString& text) {
    if (_text == text) return;
    _text = text;
    invalidateFilter();
    _countMayHaveChanged();
}

void NameFilterModel::setOrder(Order order, bool descending) {
    if (_order == order && _descending == descending) return;
    _order = order;
    _descending = descending;
    // The server's own order costs nothing: the source's rows as they are.
    const int column = order == Order::server && !descending ? -1 : 0;
    const Qt::SortOrder direction = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    if (sortColumn() == column && sortOrder() == direction)
        invalidate(); // same column and direction, other comparison
    else
        sort(column, direction);
}

bool NameFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QModelIndex at = sourceModel()->index(sourceRow, 0, sourceParent);
    return matchesFilter(at.data(Qt::DisplayRole).toString(), _text);
}

bool NameFilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    if (_order == Order::server) return left.row() < right.row();
    if (_order == Order::size && _sizeRole >= 0) {
        const qint64 a = left.data(_sizeRole).toLongLong();
        const qint64 b = right.data(_sizeRole).toLongLong();
        if (a != b) return a < b;
    }
    const int byName = _collator.compare(left.data(Qt::DisplayRole).toString(),
                                         right.data(Qt::DisplayRole).toString());
    if (byName != 0) return byName < 0;
    // Names equal but for case: as listed (reversed with the rest when descending).
    return left.row() < right.row();
}

void NameFilterModel::_countMayHaveChanged() {
    const int now = rowCount();
    if (now == _count) return;
    _count = now;
    emit countChanged();
}

} // namespace velmora
