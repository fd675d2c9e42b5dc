#pragma once

#include "api/api_client.h"
#include "common/activity_store.h"
#include "common/errors.h"
#include "realtime/list_models.h"
#include "realtime/listed_file.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

// An upload from the file browser under way: bytes sent of the file's size.
struct BrowserUpload {
    quint64 id = 0;
    QString name;
    qint64 sent = 0;
    qint64 total = 0;
    bool operator==(const BrowserUpload&) const = default;
};

// The server folder shown: its breadcrumb, sub-folders and one ListedFile
// row per file, the global search, and the folder and file operations (each
// followed by a reload), published as list models for the views.
//
// A reload makes new rows; each takes over the lock state of the row it
// replaces. Three callbacks reach beyond the folder shown: `knownRow` finds a
// row of a file this folder no longer lists (an editing session's),
// `rowReplaced` tells who holds the old row that a new one replaces it, and
// `listed` runs after new rows are in place (the realtime subscriptions),
// before the load reports changed().
class FolderBrowser : public QObject {
    Q_OBJECT

public:
    using KnownRow = std::function<FileRow(const QString& uuid)>;
    using RowReplaced = std::function<void(const FileRow& old, const FileRow& now)>;
    using Listed = std::function<QCoro::Task<void>()>;

    FolderBrowser(KnownRow knownRow, RowReplaced rowReplaced, Listed listed,
                  QObject* parent = nullptr);

    void attach(std::shared_ptr<ApiClient> api);

    // Nothing happens without an attached client.
    QCoro::Task<void> loadFolder(std::optional<qint64> folderId = std::nullopt);
    QCoro::Task<void> search(QString query);
    void clearSearch();
    QCoro::Task<void> createFolder(QString name);
    QCoro::Task<void> renameFolder(qint64 folderId, QString name);
    QCoro::Task<void> deleteFolder(qint64 folderId);
    QCoro::Task<void> renameFile(FileRow row, QString name);
    QCoro::Task<void> deleteFile(FileRow row);
    // Into the folder shown; false when no client is attached (nothing sent).
    QCoro::Task<bool> uploadFile(QByteArray contents, QString name);
    // A file of this computer into the folder shown, read a chunk at a time
    // (a file of gigabytes is never held whole) and listed in uploads() with
    // the bytes sent after each chunk until it ends. False when nothing was
    // sent (no client, an empty file); a file that cannot be read raises
    // Error with the reason.
    QCoro::Task<bool> uploadLocalFile(QString path);
    // The uploads above under way, in the order they began.
    const QList<BrowserUpload>& uploads() const { return _uploads; }

    // Told of each file operation above once it is done or has failed, with
    // the item's server path ("Ventas/plan.txt").
    std::function<void(ActivityEntry)> onActivity;

    bool searching() const { return _searching; }
    const std::optional<qint64>& currentFolderId() const { return _currentFolderId; }
    const QList<FileRow>& files() const { return _files->rows(); }
    const QList<RemoteFolder>& folders() const { return _folders->rows(); }
    const QList<RemoteFolder>& breadcrumb() const { return _breadcrumb->rows(); }
    const QList<SearchResult>& searchResults() const { return _searchResults->rows(); }
    FileListModel* filesModel() const { return _files; }
    FolderListModel* foldersModel() const { return _folders; }
    FolderListModel* breadcrumbModel() const { return _breadcrumb; }
    SearchResultModel* searchResultsModel() const { return _searchResults; }
    FileRow rowByUuid(const QString& uuid) const;
    // Where a file of the folder shown lies below the root: the breadcrumb's
    // names and the file's name, joined by '/'.
    QString relativePath(const ListedFile& row) const;

signals:
    void changed();
    void uploadsChanged();

private:
    quint64 _beginUpload(const QString& name, qint64 total);
    QCoro::Task<UploadDone> _listedUntilDone(quint64 id, QCoro::Task<UploadDone> upload);
    void _uploadProgress(quint64 id, qint64 sent);
    void _endUpload(quint64 id);

    // An operation on the server, then the folder shown loaded again (the
    // client stays alive until both end).
    // `done` is what the operation is reported as (none: only its failure).
    template <class T>
    QCoro::Task<void> _thenReload([[maybe_unused]] std::shared_ptr<ApiClient> api,
                                  QCoro::Task<T> operation, ActivityEntry done = {}) {
        QPointer<FolderBrowser> self(this);
        try {
            co_await std::move(operation);
        } catch (const std::exception& e) {
            if (self) _report(done, errorText(e));
            throw;
        }
        if (!self) co_return;
        _report(done);
        co_await loadFolder(_currentFolderId);
    }
    // An entry for `kind` at the folder shown's server path of `name`.
    ActivityEntry _entry(ActivityEntry::Kind kind, const QString& name,
                         const QString& oldName = {}) const;
    // `failure` empty: `entry` done; otherwise a failure of it.
    void _report(ActivityEntry entry, const QString& failure = {});
    QString _folderName(qint64 folderId) const;
    QCoro::Task<QList<RemoteFolder>> _loadBreadcrumb(std::optional<qint64> folderId);
    void _takeOverStates(const QList<FileRow>& rows);

    KnownRow _knownRow;
    RowReplaced _rowReplaced;
    Listed _listed;
    std::shared_ptr<ApiClient> _api;

    std::optional<qint64> _currentFolderId;
    quint64 _loadSerial = 0;
    quint64 _searchSerial = 0;
    FileListModel* _files;
    FolderListModel* _folders;
    FolderListModel* _breadcrumb;
    SearchResultModel* _searchResults;
    bool _searching = false;
    int _searchesRunning = 0;
    QList<BrowserUpload> _uploads;
    quint64 _lastUploadId = 0;
};

} // namespace velmora
