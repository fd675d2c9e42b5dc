#pragma once

#include "api/busy_server.h"
#include "api/records.h"
#include "common/json.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkRequest;
class QNetworkReply;

namespace velmora {

namespace http {
struct Request;
}

namespace bj = boost::json;

// Query parameters in the order they were added; values are sent in their text
// form (integers in decimal).
using Query = QList<QPair<QString, QVariant>>;

// Result of a streaming download: what was written and its SHA-256.
struct DownloadResult {
    qint64 size = 0;
    QString sha256;
};

// The REST client of one signed-in session. Requests leave from one
// process-wide QNetworkAccessManager, so a client that is replaced while its
// requests are in flight stays safe as long as its callers hold it (shared_ptr).
class ApiClient {
public:
    static constexpr qint64 kChunkSize = 10485760; // 10 MiB

    explicit ApiClient(QString baseUrl, std::optional<QString> token = std::nullopt);

    const QString& baseUrl() const { return _baseUrl; }
    const std::optional<QString>& token() const { return _token; }
    const std::optional<RealtimeSettings>& realtime() const { return _realtime; }
    void setRealtime(std::optional<RealtimeSettings> r) { _realtime = std::move(r); }

    // Inactivity time-out of every request: a request that moves no byte for
    // this long fails with a NetworkError. Zero disables it.
    void setTimeout(std::chrono::milliseconds t) { _timeout = t; }
    std::chrono::milliseconds timeout() const { return _timeout; }
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

    // A JSON reply larger than this is an error (the change feed is paged;
    // nothing the client asks for comes near it).
    static constexpr qint64 kMaxReplyBytes = 64LL << 20;
    void setMaxReplyBytes(qint64 bytes) { _maxReplyBytes = bytes; }
    // A reply or a download moving fewer than `bytesPerSecond` over `window`
    // fails, as one that moves nothing for the time-out does.
    void setMinimumSpeed(qint64 bytesPerSecond, std::chrono::seconds window) {
        _minSpeed = bytesPerSecond;
        _minSpeedWindow = window;
    }

    // Authentication. The sign-in keeps the token and the realtime settings.
    QCoro::Task<User> login(QString email, QString password, QString deviceName);
    QCoro::Task<User> me();

    // Folders, files and sync
    QCoro::Task<void> registerDevice(QString deviceUuid, QString name);
    QCoro::Task<FolderListing> folders(std::optional<qint64> parentId);
    QCoro::Task<Records<RemoteFolder>> folderTree();
    // The first page (200 records) of the files, or of those matching `search`.
    QCoro::Task<Records<RemoteFile>> files(std::optional<QString> search);
    QCoro::Task<Records<ChangeEvent>> changes(qint64 since);
    // Page `page` (from 1) of every file of the user, `perPage` records a page.
    QCoro::Task<FilePage> filesPage(qint64 page, int perPage);
    // Yields the new folder's id when the answer gives one.
    QCoro::Task<std::optional<qint64>> createFolder(QString name, std::optional<qint64> parentId);
    QCoro::Task<void> renameFolder(qint64 id, QString name);
    QCoro::Task<void> deleteFolder(qint64 id);
    QCoro::Task<void> renameFile(qint64 id, QString name);
    QCoro::Task<void> deleteFile(QString uuid);
    // A file or folder moved to another folder (none: the root) under `name`,
    // in one request; see MoveAnswer for what comes back.
    QCoro::Task<MoveAnswer> moveFile(qint64 id, std::optional<qint64> folderId, QString name);
    QCoro::Task<MoveAnswer> moveFolder(qint64 id, std::optional<qint64> parentId, QString name);
    // The same deletions, yielding the answer's HTTP status (the sync engine
    // must know a refusal from a success); only a lost exchange raises.
    QCoro::Task<int> deleteFileStatus(QString uuid);
    QCoro::Task<int> deleteFolderStatus(qint64 id);
    // The same deletions as the user asks for them in the file browser: a
    // refusal (status 400 or above) raises ApiException with the server's
    // message, so the user learns why the item is still there.
    QCoro::Task<void> deleteFileOrRefusal(QString uuid);
    QCoro::Task<void> deleteFolderOrRefusal(qint64 id);
    // `baseSha256` (with a file UUID only): the hash of the version the new
    // one was made from; a server that knows it refuses the version with
    // StaleBaseError once the file is at another one (when the upload is
    // initiated or completed).
    QCoro::Task<UploadStarted> initiateUpload(std::optional<qint64> folderId, QString name,
                                              qint64 size, std::optional<QString> fileUuid,
                                              std::optional<QString> baseSha256 = std::nullopt);
    QCoro::Task<void> uploadChunk(QString uploadUuid, qint64 index, QByteArray bytes);
    QCoro::Task<UploadDone> completeUpload(QString uploadUuid);
    // A whole upload of content no larger than one chunk: initiate, its chunk
    // (none when empty) and complete, the same requests made back to back on a
    // transfer thread without a trip through the event loop between them.
    QCoro::Task<UploadDone> uploadWhole(std::optional<qint64> folderId, QString name,
                                        QByteArray content,
                                        std::optional<QString> fileUuid = std::nullopt,
                                        std::optional<QString> baseSha256 = std::nullopt);
    // Whole body in memory.
    QCoro::Task<QByteArray> download(QString uuid);
    // Streams the body into `out` as it arrives (memory does not grow with the
    // file) and hashes it on the way. The writes happen on a worker thread:
    // leave `out` alone until the task ends. A body longer than
    // `announcedSize` (the file's size as the server gave it; the
    // Content-Length of an unencoded body when that is more) fails.
    QCoro::Task<DownloadResult> downloadTo(QString uuid, QIODevice* out,
                                           std::optional<qint64> announcedSize = std::nullopt);

    // Locks, sharing and people
    QCoro::Task<void> acquireLock(qint64 fileId);
    QCoro::Task<void> renewLock(qint64 fileId);
    QCoro::Task<void> releaseLock(qint64 fileId);
    // The same release as a user asks for it by hand: a refusal (a file that
    // does not exist, a lock that is not theirs) raises ApiException.
    QCoro::Task<void> releaseLockOrRefusal(qint64 fileId);
    QCoro::Task<LockStatus> lockStatus(qint64 fileId);
    QCoro::Task<People> companyPeople();
    QCoro::Task<QList<Permission>> aclEntries(qint64 folderId);
    QCoro::Task<void> grantAcl(qint64 folderId, QStringList permissions, qint64 subjectId,
                               QString subjectType);
    QCoro::Task<void> revokeAcl(qint64 entryId);
    QCoro::Task<QList<ShareLink>> shareLinks();
    QCoro::Task<ShareLink> createShareLink(qint64 resourceId, QString resourceType);
    QCoro::Task<void> deleteShareLink(qint64 linkId);

    // Conventions shared by every endpoint.
    QUrl uri(const QString& path, const Query& query = {}) const;
    // BASE/api/v1PATH, for work away from the client (a transfer thread).
    static QUrl address(const QString& baseUrl, const QString& path);
    static QByteArray encodeQuery(const Query& query);
    // The `data` of a reply. Parses first, then looks at the status: a
    // failure reply that is not JSON raises JsonFormatError, not ApiException.
    // A busy server's refusal (429, 503) carries the wait its Retry-After
    // header names.
    static bj::value decodeReply(int status, const QByteArray& body,
                                 const QByteArray& retryAfterHeader = {});
    // The inner list of a paginated reply, the list itself, or an empty list.
    static bj::array listOrPage(const bj::value& data);

private:
    enum class Auth { Bearer, None };
    QNetworkRequest _request(const QUrl& url, Auth auth = Auth::Bearer) const;
    http::Request _transferRequest(const QUrl& url) const;
    // The address of one step ("chunk", "complete") of an upload.
    static QUrl _uploadStep(const QString& baseUrl, const QString& uploadUuid, const QString& step);
    static bj::object _initiateBody(std::optional<qint64> folderId, const QString& name,
                                    qint64 size, const std::optional<QString>& fileUuid,
                                    const std::optional<QString>& baseSha256);
    // A reply body past `maxBody` (-1: no bound) is stopped and fails.
    // Stops a reply that comes slower than the minimum speed.
    void _watchSpeed(QNetworkReply* reply) const;
    // Sends, and asks again while the server says it is busy (see
    // busy_server.h); the rule follows from the verb unless given.
    QCoro::Task<QNetworkReply*> _send(QByteArray verb, QNetworkRequest req,
                                      std::optional<QByteArray> body = std::nullopt,
                                      qint64 maxBody = -1,
                                      std::optional<RetryRule> rule = std::nullopt);
    QCoro::Task<QNetworkReply*> _sendOnce(QByteArray verb, QNetworkRequest req,
                                          std::optional<QByteArray> body, qint64 maxBody);
    QCoro::Task<bj::value> _call(QByteArray verb, QUrl url,
                                 std::optional<bj::object> body = std::nullopt);
    QCoro::Task<void> _callIgnoringStatus(QByteArray verb, QUrl url);
    QCoro::Task<int> _callForStatus(QByteArray verb, QUrl url);
    QCoro::Task<void> _callRaisingRefusal(QByteArray verb, QUrl url);
    QCoro::Task<MoveAnswer> _move(QUrl url, const char* placeKey, std::optional<qint64> place,
                                  QString name);

    QString _baseUrl;
    std::optional<QString> _token;
    std::optional<RealtimeSettings> _realtime;
    std::chrono::milliseconds _timeout = kDefaultTimeout;
    qint64 _maxReplyBytes = kMaxReplyBytes;
    qint64 _minSpeed = 1024;
    std::chrono::seconds _minSpeedWindow{60};
};

} // namespace velmora
