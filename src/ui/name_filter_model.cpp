/*
 * Filters and sorts a flat source model for the views, comparing names through collation keys
 * cached by source row. The source's signals maintain the cache: a coming change of rows marks it
 * stale, changed names are re-keyed in place, and the next name comparison rebuilds a stale one.
 * setFilterText() and setOrder() make the proxy filter or sort again, which calls
 * filterAcceptsRow() and lessThan(). The proxy's own signals then lead to _countMayHaveChanged(),
 * which announces the count only when it differs from the last one.
 */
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
    // This proxy's own signals, not the source's: rowCount() here must already reflect the filter.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(this, signal, this, &NameFilterModel::_countMayHaveChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &NameFilterModel::_countMayHaveChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &NameFilterModel::_countMayHaveChanged);
}

void NameFilterModel::setSourceModel(QAbstractItemModel* source) {
    _sizeRole = source ? source->roleNames().key(QByteArrayLiteral("size"), -1) : -1;
    // Connected before the base class connects its own slots: direct slots run in connection
    // order, so on dataChanged a key is fresh by the time the proxy sorts with it.
    _watchSource(source);
    QSortFilterProxyModel::setSourceModel(source);
    _countMayHaveChanged();
}

// The keys go before the proxy hears of a change of rows (the "about to"
// signals come first), and a row whose data changed gets its key again.
void NameFilterModel::_watchSource(QAbstractItemModel* source) {
    for (const QMetaObject::Connection& c : std::as_const(_sourceWatch))
        disconnect(c);
    _sourceWatch.clear();
    _keysValid = false;
    if (!source) return;
    const auto drop = [this] { _keysValid = false; };
    _sourceWatch << connect(source, &QAbstractItemModel::modelAboutToBeReset, this, drop)
                 << connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this, drop)
                 << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this, drop)
                 << connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this, drop)
                 << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, drop)
                 << connect(source, &QAbstractItemModel::dataChanged, this,
                            [this](const QModelIndex& from, const QModelIndex& to,
                                   const QList<int>& roles) {
                                // An empty role list means that any role may have changed.
                                if (roles.isEmpty() || roles.contains(Qt::DisplayRole))
                                    _refreshKeys(from.row(), to.row());
                            });
}

void NameFilterModel::_refreshKeys(int first, int last) {
    if (!_keysValid) return;
    for (int row = first; row <= last && row < int(_keys.size()); ++row)
        _keys[size_t(row)] =
            _collator.sortKey(sourceModel()->index(row, 0).data(Qt::DisplayRole).toString());
}

// lessThan() holds two of these references at once. The first call does any rebuild; the second
// finds the cache valid and the same row count, so the first reference stays good.
const QCollatorSortKey& NameFilterModel::_keyOf(int sourceRow) const {
    const int rows = sourceModel()->rowCount();
    if (!_keysValid || int(_keys.size()) != rows) {
        _keys.clear();
        _keys.reserve(size_t(rows));
        for (int row = 0; row < rows; ++row)
            _keys.push_back(
                _collator.sortKey(sourceModel()->index(row, 0).data(Qt::DisplayRole).toString()));
        _keysValid = true;
    }
    return _keys[size_t(sourceRow)];
}

void NameFilterModel::setFilterText(const QString& text) {
    if (_text == text) return;
    _text = text;
    invalidateFilter();
    _countMayHaveChanged();
}

// Server order descending does sort: column 0 by source row, so rows 0, 1, 2 show as 2, 1, 0.
void NameFilterModel::setOrder(Order order, bool descending) {
    if (_order == order && _descending == descending) return;
    _order = order;
    _descending = descending;
    // The server's own order costs nothing: the source's rows as they are.
    const int column = order == Order::server && !descending ? -1 : 0;
    const Qt::SortOrder direction = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    // From name to size, both ascending, the column stays 0 and sort() would return without
    // comparing anything again.
    if (sortColumn() == column && sortOrder() == direction)
        invalidate(); // same column and direction, other comparison
    else
        sort(column, direction);
}

bool NameFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QModelIndex at = sourceModel()->index(sourceRow, 0, sourceParent);
    return matchesFilter(at.data(Qt::DisplayRole).toString(), _text);
}

// Written as ascending throughout; the proxy swaps the arguments for a descending sort. With sizes
// equal, say "f10" and "f2" at 5 each, the names decide and "f2" comes first.
bool NameFilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    if (_order == Order::server) return left.row() < right.row();
    if (_order == Order::size && _sizeRole >= 0) {
        const qint64 a = left.data(_sizeRole).toLongLong();
        const qint64 b = right.data(_sizeRole).toLongLong();
        if (a != b) return a < b;
    }
    const int byName = _keyOf(left.row()).compare(_keyOf(right.row()));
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
