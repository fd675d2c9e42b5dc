#include "ui/name_filter_model.h"

#include "ui/ui_helpers.h"

namespace velmora {

NameFilterModel::NameFilterModel(QObject* parent)
    : QSortFilterProxyModel(parent) {
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(this, signal, this, &NameFilterModel::_countMayHaveChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &NameFilterModel::_countMayHaveChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &NameFilterModel::_countMayHaveChanged);
}

void NameFilterModel::setSourceModel(QAbstractItemModel* source) {
    QSortFilterProxyModel::setSourceModel(source);
    _countMayHaveChanged();
}

void NameFilterModel::setFilterText(const QString& text) {
    if (_text == text) return;
    _text = text;
    invalidateFilter();
    _countMayHaveChanged();
}

bool NameFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QModelIndex at = sourceModel()->index(sourceRow, 0, sourceParent);
    return matchesFilter(at.data(Qt::DisplayRole).toString(), _text);
}

void NameFilterModel::_countMayHaveChanged() {
    const int now = rowCount();
    if (now == _count) return;
    _count = now;
    emit countChanged();
}

} // namespace velmora
