#pragma once

#include "realtime/listed_file.h"
#include "ui/name_filter_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcorotask.h>

namespace velmora {

class AppState;
class RealtimeService;

// The file browser's page without its drawing: the realtime set-up, the
// folder shown with its name filter and order, the global search of the
// sidebar, the snack messages for new notifications, and every action on the
// server's folders and files. The view binds to the properties and calls the
// invokable operations.
class FilesPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ appStateObject WRITE setAppStateObject NOTIFY wiringChanged)
    Q_PROPERTY(QObject* service READ realtimeObject WRITE setRealtimeObject NOTIFY wiringChanged)

    Q_PROPERTY(bool listMode READ listMode WRITE setListMode NOTIFY changed)
    Q_PROPERTY(QString folderFilter READ folderFilter WRITE setFolderFilter NOTIFY changed)
    // The order of the folder's rows: "server" (as listed), "name" or "size";
    // sub-folders, which have no size, go by name under "size".
    Q_PROPERTY(QString sortOrder READ sortOrder WRITE setSortOrder NOTIFY changed)
    Q_PROPERTY(bool sortDescending READ sortDescending WRITE setSortDescending NOTIFY changed)
    Q_PROPERTY(
        QString globalSearchText READ globalSearchText WRITE setGlobalSearchText NOTIFY changed)
    Q_PROPERTY(bool searchMode READ searchMode NOTIFY changed)
    Q_PROPERTY(QString realtimeError READ realtimeErrorText NOTIFY changed)
    Q_PROPERTY(bool hasRealtimeError READ hasRealtimeError NOTIFY changed)

    // The name dialog (new folder, rename) stays open until its name is
    // taken: nameError is why it was not (shown under the field), nameBusy
    // while the server is asked; nameDone() closes it.
    Q_PROPERTY(QString nameError READ nameError NOTIFY nameChanged)
    Q_PROPERTY(bool nameBusy READ nameBusy NOTIFY nameChanged)

    // The lists are announced only when their members change: a lock event
    // updates its row in place instead of rebuilding every line.
    // The folder's sub-folders and files through the name filter, in the
    // chosen order. The search results are the service's own model.
    Q_PROPERTY(velmora::NameFilterModel* folderRows READ folderRows CONSTANT)
    Q_PROPERTY(velmora::NameFilterModel* fileRows READ fileRows CONSTANT)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY contentChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY contentChanged)

public:
    // Rows on each side of those in view whose locks are asked for with them:
    // a short scroll then finds them known.
    static constexpr int kRowsAroundView = 20;

    explicit FilesPage(QObject* parent = nullptr);
    ~FilesPage() override;

    void setAppState(AppState* s);
    void setRealtime(RealtimeService* s);
    QObject* appStateObject() const;
    QObject* realtimeObject() const;
    void setAppStateObject(QObject* o);
    void setRealtimeObject(QObject* o);

    // ---- fields ----
    bool listMode() const { return _listMode; }
    QString folderFilter() const { return _folderFilter; }
    QString sortOrder() const;
    bool sortDescending() const { return _fileRows.descending(); }
    QString globalSearchText() const { return _globalSearchText; }
    bool searchMode() const { return _searchMode; }
    const std::optional<QString>& realtimeError() const { return _realtimeError; }
    QString realtimeErrorText() const { return _realtimeError.value_or(QString()); }
    bool hasRealtimeError() const { return _realtimeError.has_value(); }
    int shownNotifications() const { return _shownNotifications; }
    QString nameError() const { return _nameError; }
    bool nameBusy() const { return _nameBusy; }

    void setListMode(bool v);
    void setFolderFilter(const QString& v);
    // An order not named above is ignored.
    void setSortOrder(const QString& v);
    void setSortDescending(bool v);
    // The sidebar's search field: every change runs the global search.
    void setGlobalSearchText(const QString& v);

    // ---- derived ----
    NameFilterModel* folderRows() { return &_folderRows; }
    NameFilterModel* fileRows() { return &_fileRows; }
    QString emptyText() const;
    QString bannerText() const;

    // ---- the page's operations ----
    // The realtime set-up, then the root folder.
    QCoro::Task<void> connectRealtime();
    // What this account was told is not for whoever signs in next.
    void forgetSession();

    // ---- controls ----
    Q_INVOKABLE void clearGlobalSearch();
    // The empty page's "Configurar": the home page shows the sync page.
    Q_INVOKABLE void configure() { emit configureRequested(); }
    Q_INVOKABLE void toggleListMode() { setListMode(!_listMode); }
    Q_INVOKABLE void reconnect();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void goHome();
    // Alt+Left, Backspace: the folder that holds the one shown, by the
    // breadcrumb (the root above a top-level folder; nothing at the root or
    // in the search results).
    Q_INVOKABLE void goUp();
    Q_INVOKABLE void openFolder(qint64 id);
    Q_INVOKABLE void openSearchFolder(qint64 id);
    // The name dialog's answer: nothing to do (blank, or the same name)
    // closes it; a name the server would refuse, or that it refuses, keeps
    // it open with why (nameError).
    Q_INVOKABLE void createFolder(const QString& dialogText);
    Q_INVOKABLE void renameFolder(qint64 id, const QString& currentName, const QString& dialogText);
    Q_INVOKABLE void renameFile(QObject* row, const QString& dialogText);
    // A name dialog opens: no error from an earlier one.
    Q_INVOKABLE void clearNameError();
    Q_INVOKABLE void deleteFolder(qint64 id);
    Q_INVOKABLE void deleteFile(QObject* row);
    Q_INVOKABLE void uploadPicked(const QUrl& file);
    Q_INVOKABLE void openFile(QObject* row);
    Q_INVOKABLE void acquire(QObject* row);
    Q_INVOKABLE void release(QObject* row);
    // The share dialog of an item, or null without a session (the share
    // buttons then do nothing). The view closes it with close().
    Q_INVOKABLE QObject* newShareDialog(const QString& kind, qint64 id, const QString& name);

    // The view shows rows first..last of fileRows: the service asks for
    // their locks (and those of the rows around them) before the others'.
    Q_INVOKABLE void rowsInView(int first, int last);
    // The UUIDs rowsInView hands over: the rows in view in the view's order,
    // then up to kRowsAroundView rows on each side, nearest first (below
    // before above); the range is clamped to the rows there are.
    QStringList uuidsInView(int first, int last) const;

    // The rename dialog's result: the action runs only with a new, non-blank name.
    static std::optional<QString> renameResult(const QString& currentName, const QString& text);

    // Each stage of the upload of a picked file (tests).
    QCoro::Task<void> uploadFromDisk(QUrl file);

signals:
    void changed();
    void contentChanged();
    void wiringChanged();
    // One snack message per new notification, in order; and one for each
    // action of the browser that failed, with why.
    void snack(const QString& text);
    void nameChanged();
    void nameDone();
    void configureRequested();

private:
    void _runGlobalSearch(const QString& text);
    void _showNotifications();
    void _onRealtimeChanged();
    void _emitChanged();
    FileRow _rowFor(QObject* row) const;
    // The name dialog's request: a name refused here or by the server keeps
    // the dialog open with why; otherwise it closes.
    void _askForName(const QString& name, std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> _nameOperation(std::function<QCoro::Task<void>()> operation);
    // An action of the browser whose failure is told as a snack message:
    // `failure` followed by ": " and why.
    void _orSnack(QCoro::Task<void> operation, QString failure);
    QCoro::Task<void> _snackOnFailure(QCoro::Task<void> operation, QString failure);
    QString _folderName(qint64 id) const;
    void _applyOrder(NameFilterModel::Order order, bool descending);

    QPointer<AppState> _app;
    QPointer<RealtimeService> _realtime;
    bool _listMode = true;
    QString _folderFilter;
    QString _globalSearchText;
    bool _searchMode = false;
    std::optional<QString> _realtimeError;
    int _shownNotifications = 0;
    QString _nameError;
    bool _nameBusy = false;
    quint64 _nameRequest = 0; // the latest; an older one's answer is dropped

    // The folder and file lists through the name filter and the order.
    NameFilterModel _folderRows;
    NameFilterModel _fileRows;
};

} // namespace velmora
