#pragma once

#include "common/activity_store.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace velmora {

class DefaultAppOpener;

// The recent activity as the sync page lists it: the store's entries, newest
// first, with the texts of a row and what its buttons may do. A local entry's
// path is taken below `rootFolder`.
class ActivityModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(QString rootFolder READ rootFolder WRITE setRootFolder NOTIFY rootFolderChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TimeTextRole = Qt::UserRole + 1,
        LabelRole,
        PathRole,
        ReasonRole,
        LocalRole,
        // The file is there to open (a local entry whose file still exists).
        CanOpenRole,
        // "LABEL: PATH", an error "Error: PATH — REASON".
        AccessibleNameRole,
        KindRole, // the stable name: "uploaded", "conflict_copy"…
    };

    explicit ActivityModel(QObject* parent = nullptr);
    ~ActivityModel() override;

    QObject* store() const { return _store; }
    void setStore(QObject* store);
    QString rootFolder() const { return _root; }
    void setRootFolder(const QString& root);
    int count() const { return int(_rows.size()); }
    // Tests put in a fake; the default is the platform's.
    void setOpener(std::unique_ptr<DefaultAppOpener> opener);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The file of a row with its default application.
    Q_INVOKABLE void open(int row);
    // The folder holding a local row's file.
    Q_INVOKABLE void showInFolder(int row);
    // The absolute path of a local row's file; empty for a server entry.
    Q_INVOKABLE QString localPath(int row) const;

    // "HH:mm" for a time of `today`, "dd/MM HH:mm" before.
    static QString timeText(const QDateTime& time, const QDate& today);

signals:
    void storeChanged();
    void rootFolderChanged();
    void countChanged();

private:
    void _reset();
    void _onAdded(const ActivityEntry& entry, bool droppedOldest);
    void _openPath(const QString& path);

    QPointer<ActivityStore> _store;
    QString _root;
    QList<ActivityEntry> _rows;
    std::shared_ptr<DefaultAppOpener> _opener; // held by an opening under way too
};

} // namespace velmora
