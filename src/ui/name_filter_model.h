#pragma once

#include <QSortFilterProxyModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// A list the views show through the folder's name filter: the rows whose
// display name contains the filter text, ignoring case; a blank filter shows
// every row. A change of a row's data (a lock event) reaches the view as that
// row's change, never as a new list.
class NameFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit NameFilterModel(QObject* parent = nullptr);

    void setSourceModel(QAbstractItemModel* source) override;
    void setFilterText(const QString& text);
    int count() const { return rowCount(); }

signals:
    void countChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    void _countMayHaveChanged();

    QString _text;
    int _count = 0;
};

} // namespace velmora
