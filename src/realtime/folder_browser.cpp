#include "realtime/folder_browser.h"

#include "api/chunked_upload.h"
#include "common/scope_exit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <utility>

namespace velmora {

FolderBrowser::FolderBrowser(KnownRow knownRow, RowReplaced rowReplaced, Listed listed,
                             QObject* parent)
    : QObject(parent)
    , _knownRow(std::move(knownRow))
    , _rowReplaced(std::move(rowReplaced))
    , _listed(std::move(listed))
    , _files(new FileListModel(this))
    , _folders(new FolderListModel(this))
    , _breadcrumb(new FolderListModel(this))
    , _searchResults(new SearchResultModel(this)) {}

void FolderBrowser::attach(std::shared_ptr<ApiClient> api) {
    _api = std::move(api);
}

FileRow FolderBrowser::rowByUuid(const QString& uuid) const {
    return _files->rowByUuid(uuid);
}

QString FolderBrowser::relativePath(const ListedFile& row) const {
    QStringList names;
    for (const RemoteFolder& folder : _breadcrumb->rows())
        names << folder.name;
    const QString dir = names.join(u'/');
    return dir.isEmpty() ? row.name() : dir + u'/' + row.name();
}

// ---- the folder shown -------------------------------------------------------------

QCoro::Task<void> FolderBrowser::loadFolder(std::optional<qint64> folderId) {
    if (!_api) co_return;
    const quint64 serial = ++_loadSerial;
    _currentFolderId = folderId;
    const std::shared_ptr<ApiClient> api = _api;
    QPointer<FolderBrowser> self(this);
    // Only the latest load applies what it fetched: an older one that
    // finishes later would show another folder than currentFolderId.
    auto superseded = [&] { return !self || serial != _loadSerial; };

    // The contents and the breadcrumb are asked at once.
    QCoro::Task<QList<RemoteFolder>> crumbAsked = _loadBreadcrumb(folderId);
    std::optional<FolderListing> listing;
    std::exception_ptr failure;
    try {
        listing = co_await api->folders(folderId);
    } catch (...) {
        failure = std::current_exception();
    }
    QList<RemoteFolder> crumb = co_await std::move(crumbAsked);
    if (failure) std::rethrow_exception(failure);
    if (superseded()) co_return;
    QList<FileRow> rows;
    rows.reserve(listing->files.size());
    for (const RemoteFile& f : std::as_const(listing->files))
        rows << ListedFile::fromRemote(f);

    _takeOverStates(rows);
    _folders->setRows(std::move(listing->folders));
    _files->setRows(std::move(rows));
    // The views bound to the models show the rows from here on; their locks
    // follow as the subscriptions learn them.
    _breadcrumb->setRows(std::move(crumb));

    if (_listed) {
        QCoro::Task<void> listed = _listed();
        co_await std::move(listed);
    }
    if (superseded()) co_return;
    emit changed();
}

// A file listed again keeps what is known of its lock: the new row takes over
// from the row it replaces (or from a row known elsewhere), and whoever holds
// the old row is told.
void FolderBrowser::_takeOverStates(const QList<FileRow>& rows) {
    for (const FileRow& row : rows) {
        FileRow old = rowByUuid(row->uuid());
        if (!old && _knownRow) old = _knownRow(row->uuid());
        if (!old) continue;
        row->takeStateFrom(*old);
        if (_rowReplaced) _rowReplaced(old, row);
    }
}

QCoro::Task<QList<RemoteFolder>> FolderBrowser::_loadBreadcrumb(std::optional<qint64> folderId) {
    if (!folderId || !_api) co_return {};
    const std::shared_ptr<ApiClient> api = _api;
    try {
        // A tree with an unreadable folder gives no breadcrumb: the chain
        // could pass through it.
        const Records<RemoteFolder> tree = co_await api->folderTree();
        if (!tree.unreadable.isEmpty()) co_return {};
        QHash<qint64, RemoteFolder> byId;
        for (const RemoteFolder& f : tree.items)
            byId.insert(f.id, f);
        QList<RemoteFolder> chain;
        QSet<qint64> visited;
        std::optional<qint64> id = folderId;
        while (id && byId.contains(*id) && !visited.contains(*id)) {
            visited.insert(*id);
            const RemoteFolder& folder = byId[*id];
            chain.prepend(folder);
            id = folder.parentId;
        }
        co_return chain;
    } catch (const std::exception&) {
        co_return {};
    }
}

// ---- search ---------------------------------------------------------------------

QCoro::Task<void> FolderBrowser::search(QString query) {
    if (!_api) co_return;
    const QString text = query.trimmed();
    const quint64 serial = ++_searchSerial;
    if (text.isEmpty()) {
        _searchResults->setRows({});
        emit changed();
        co_return;
    }
    _searching = true;
    ++_searchesRunning;
    emit changed();

    const std::shared_ptr<ApiClient> api = _api;
    QPointer<FolderBrowser> self(this);
    // Records that cannot be read are left out of the results.
    QList<SearchResult> results;
    bool failed = false;
    try {
        const Records<RemoteFile> files = co_await api->files(text);
        for (const RemoteFile& f : files.items)
            if (f.name) results << SearchResult{SearchResult::Kind::File, f, {}, {}};
        if (!self) co_return;
        const Records<RemoteFolder> tree = co_await api->folderTree();
        const QString needle = text.toLower();
        for (const RemoteFolder& f : tree.items)
            if (f.name.toLower().contains(needle))
                results << SearchResult{SearchResult::Kind::Folder, {}, f, {}};
        // Hits of the same name in different folders are told apart by where they are.
        for (SearchResult& r : results)
            r.place =
                folderPathIn(tree.items, r.kind == SearchResult::Kind::File ? r.file.folderId
                                                                            : r.folder.parentId);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!self) co_return;
    --_searchesRunning;
    _searching = _searchesRunning > 0;
    // An older search that ends after a newer one shows nothing of its own.
    if (serial == _searchSerial) _searchResults->setRows(failed ? QList<SearchResult>() : results);
    emit changed();
}

void FolderBrowser::clearSearch() {
    ++_searchSerial;
    _searchResults->setRows({});
    _searching = false;
    emit changed();
}

// ---- folder and file operations -------------------------------------------------

ActivityEntry FolderBrowser::_entry(ActivityEntry::Kind kind, const QString& name,
                                    const QString& oldName) const {
    QStringList where;
    for (const RemoteFolder& f : breadcrumb())
        where << f.name;
    const QString folder = where.join(u'/');
    ActivityEntry e;
    e.kind = kind;
    e.path = folder.isEmpty() ? name : folder + u'/' + name;
    if (!oldName.isEmpty()) e.oldPath = folder.isEmpty() ? oldName : folder + u'/' + oldName;
    e.local = false;
    return e;
}

void FolderBrowser::_report(ActivityEntry entry, const QString& failure) {
    if (!onActivity || entry.path.isEmpty()) return;
    if (!failure.isEmpty()) {
        // A rename that failed left the item under its old name.
        if (!entry.oldPath.isEmpty()) entry.path = std::exchange(entry.oldPath, {});
        entry.kind = ActivityEntry::Kind::Failed;
        entry.reason = failure;
    } else if (entry.kind == ActivityEntry::Kind::Failed) {
        return; // an operation reported only when it fails
    }
    entry.time = QDateTime::currentDateTime();
    onActivity(std::move(entry));
}

QString FolderBrowser::_folderName(qint64 folderId) const {
    for (const RemoteFolder& f : folders())
        if (f.id == folderId) return f.name;
    return QString::number(folderId);
}

QCoro::Task<void> FolderBrowser::createFolder(QString name) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    // No entry when it is made: a new empty folder is no file operation.
    co_await _thenReload(api, api->createFolder(name, _currentFolderId),
                         _entry(ActivityEntry::Kind::Failed, name));
}

QCoro::Task<void> FolderBrowser::renameFolder(qint64 folderId, QString name) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->renameFolder(folderId, name),
                         _entry(ActivityEntry::Kind::Moved, name, _folderName(folderId)));
}

QCoro::Task<void> FolderBrowser::deleteFolder(qint64 folderId) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->deleteFolderOrRefusal(folderId),
                         _entry(ActivityEntry::Kind::DeletedOnServer, _folderName(folderId)));
}

QCoro::Task<void> FolderBrowser::renameFile(FileRow row, QString name) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->renameFile(row->id(), name),
                         _entry(ActivityEntry::Kind::Moved, name, row->name()));
}

QCoro::Task<void> FolderBrowser::deleteFile(FileRow row) {
    if (!_api) co_return;
    const std::shared_ptr<ApiClient> api = _api;
    co_await _thenReload(api, api->deleteFileOrRefusal(row->uuid()),
                         _entry(ActivityEntry::Kind::DeletedOnServer, row->name()));
}

QCoro::Task<bool> FolderBrowser::uploadFile(QByteArray contents, QString name) {
    if (!_api) co_return false;
    const std::shared_ptr<ApiClient> api = _api;
    ActivityEntry done = _entry(ActivityEntry::Kind::Uploaded, name);
    QCoro::Task<UploadDone> upload =
        uploadBytes(api, _currentFolderId, std::move(name), std::move(contents));
    co_await _thenReload(api, std::move(upload), std::move(done));
    co_return true;
}

QCoro::Task<bool> FolderBrowser::uploadLocalFile(QString path) {
    if (!_api) co_return false;
    const auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw Error(QCoreApplication::translate("FolderBrowser", "No se pudo leer %1: %2")
                        .arg(path, file->errorString()));
    const qint64 size = file->size();
    if (size == 0) co_return false; // empty files are not uploaded
    const QString name = QFileInfo(path).fileName();
    const std::shared_ptr<ApiClient> api = _api;
    QPointer<FolderBrowser> self(this);
    const quint64 id = _beginUpload(name, size);
    ActivityEntry done = _entry(ActivityEntry::Kind::Uploaded, name);
    UploadTarget target{_currentFolderId, name, size, std::nullopt, std::nullopt};
    ChunkReader read = [file](qint64 offset, qint64 length) {
        // A short read is caught by the upload (the file changed meanwhile).
        return file->seek(offset) ? file->read(length) : QByteArray();
    };
    UploadProgress progress = [self, id](qint64 sent) {
        if (self) self->_uploadProgress(id, sent);
    };
    // The reader and the progress are named locals and the task is made in
    // its own statement (see uploadBytes).
    QCoro::Task<UploadDone> upload =
        size <= ApiClient::kChunkSize
            ? uploadBytes(api, _currentFolderId, name, file->readAll())
            : uploadInChunks(api, std::move(target), std::move(read), std::move(progress));
    QCoro::Task<UploadDone> listed = _listedUntilDone(id, std::move(upload));
    co_await _thenReload(api, std::move(listed), std::move(done));
    co_return true;
}

QCoro::Task<UploadDone> FolderBrowser::_listedUntilDone(quint64 id,
                                                        QCoro::Task<UploadDone> upload) {
    // Off the list once the server has the file (or refused it), not after
    // the reload that follows: a big folder takes a while to list again.
    QPointer<FolderBrowser> self(this);
    const ScopeExit ended([self, id] {
        if (self) self->_endUpload(id);
    });
    co_return co_await std::move(upload);
}

quint64 FolderBrowser::_beginUpload(const QString& name, qint64 total) {
    const quint64 id = ++_lastUploadId;
    _uploads.append(BrowserUpload{id, name, 0, total});
    emit uploadsChanged();
    return id;
}

void FolderBrowser::_uploadProgress(quint64 id, qint64 sent) {
    for (BrowserUpload& u : _uploads)
        if (u.id == id && u.sent != sent) {
            u.sent = sent;
            emit uploadsChanged();
        }
}

void FolderBrowser::_endUpload(quint64 id) {
    if (_uploads.removeIf([id](const BrowserUpload& u) { return u.id == id; }) > 0)
        emit uploadsChanged();
}

} // namespace velmora
