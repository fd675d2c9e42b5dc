#pragma once

#include "store/blob_store.h"
#include "store/database.h"

#include "common/hashing.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <boost/json.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace velmora::server {

namespace bj = boost::json;

struct User {
    qint64 id = 0;
    qint64 companyId = 0;
    QString name;
    QString email;
    QString companyName;
};

struct FolderRow {
    qint64 id = 0;
    qint64 ownerId = 0;
    std::optional<qint64> parentId;
    QString name;
    QString createdAt;
    QString updatedAt;
};

struct FileRow {
    qint64 id = 0;
    QString uuid;
    qint64 ownerId = 0;
    std::optional<qint64> folderId;
    QString name;
    qint64 size = 0;
    QString mimeType;
    QString hash;
    qint64 version = 0;
    QString createdAt;
    QString updatedAt;
};

struct UploadRow {
    QString uuid;
    qint64 userId = 0;
    qint64 ownerId = 0;
    std::optional<qint64> folderId;
    std::optional<QString> fileUuid;
    QString name;
    qint64 size = 0;
    qint64 chunkSize = 0;
    QString mimeType;
    // A new version made from this version of the file (its hash): it lands
    // only while the file is still at that version (see StaleBase).
    std::optional<QString> baseSha256;
    // Without overflow for any size up to the largest qint64.
    qint64 chunkCount() const {
        return chunkSize > 0 ? size / chunkSize + (size % chunkSize != 0 ? 1 : 0) : 0;
    }
    qint64 expectedChunkSize(qint64 index) const {
        return std::min(chunkSize, size - index * chunkSize);
    }
};

// Folder permission codes, as bits.
namespace perm {
enum : int {
    View = 1,
    Download = 2,
    Upload = 4,
    Edit = 8,
    Delete = 16,
    Move = 32,
    Share = 64,
    Manage = 128,
    All = 255,
    Any = 0, // any access at all
    Write = Upload | Edit | Manage,
    Rename = Edit | Manage,
    Remove = Delete | Manage,
    Relocate = Move | Manage,
    Lock = Edit | Manage,
    Link = Share | Manage,
    // The bytes of a file, or what names them (its versions' hashes); editing
    // a document needs its bytes.
    Content = Download | Edit | Manage,
};
int fromCode(const QString& code); // 0 for an unknown code
QStringList codes(int bits);       // in the order the client offers them
} // namespace perm

// Chunk writes under way and completions started, by upload UUID. Once a
// completion starts its upload is frozen: a chunk arriving later is refused,
// and the completion first waits for the writes already under way, so what it
// hashes is exactly what it stores. One chunk is written by one request at a
// time.
class UploadGate {
public:
    // Raises 409 while the upload is being completed or that chunk is being
    // written.
    void enterWrite(const QString& uuid, qint64 index);
    void leaveWrite(const QString& uuid, qint64 index);
    // Raises 409 when a completion is already under way (or, when it is not
    // to wait, while chunks are being written); else freezes the upload once
    // its writes are done.
    void freeze(const QString& uuid, bool wait = true);
    bool writing(const QString& uuid);
    void thaw(const QString& uuid);

private:
    struct State {
        QSet<qint64> writing;
        bool frozen = false;
    };
    std::mutex _lock;
    std::condition_variable _changed;
    QHash<QString, State> _uploads;
};

// A lock change that the realtime side must announce.
struct LockChange {
    QString fileUuid;
    qint64 fileId = 0;
    std::optional<User> user; // holder; none for an expiry
};

// The server's data: users, the folder/file trees, versions, the change feed,
// uploads, locks, access-control entries and share links. Every operation
// checks the acting user's rights and raises ApiError with the status the
// client should see.
class Store {
    class HashPipe;

public:
    Store(const QString& dataDir);
    ~Store();

    Database& db() { return _db; }
    BlobStore& blobs() { return _blobs; }
    QString dataDir() const { return _dataDir; }
    void setPublicUrl(const QString& url) { _publicUrl = url; }
    void setLockTtlSeconds(qint64 s) { _lockTtlMs = s * 1000; }

    // ---- people ---------------------------------------------------------
    qint64 ensureCompany(const QString& name);
    User addUser(const QString& company, const QString& email, const QString& name,
                 const QString& password);
    qint64 addGroup(const QString& company, const QString& name, const QStringList& memberEmails);
    std::optional<User> authenticate(const QString& email, const QString& password);
    QString issueToken(qint64 userId, const QString& deviceName);
    std::optional<User> userByToken(const QString& token);
    void revokeToken(const QString& token);
    User user(qint64 id);
    bj::object people(const User& me);
    static bj::object userJson(const User& u);

    // ---- settings kept in the database ----------------------------------
    std::optional<QString> setting(const QString& key);
    void setSetting(const QString& key, const QString& value);

    // ---- devices --------------------------------------------------------
    bj::object registerDevice(const User& me, const QString& deviceUuid, const QString& name,
                              const std::optional<QString>& platform,
                              const std::optional<QString>& version);

    // ---- tree -----------------------------------------------------------
    static void validateName(const QString& name);
    static bj::object folderJson(const FolderRow& f);
    // The folder as `me` sees it: in another's area, at the place and under
    // the name it has in theirs, with whose it is and the rights they hold.
    bj::object folderJsonFor(const User& me, const FolderRow& f);
    // Brings every user's view of what is shared with them up to date (a
    // database written before the views were kept, or by another version).
    void refreshSharedViews();
    static bj::object fileJson(const FileRow& f);

    // `refusal`: the message of a 403 (some right, not the one asked for).
    FolderRow requireFolder(const User& me, qint64 id, int anyOf, const QString& refusal = {});
    FileRow requireFileById(const User& me, qint64 id, int anyOf);
    FileRow requireFileByUuid(const User& me, const QString& uuid, int anyOf,
                              const QString& refusal = {});
    bool canSeeFile(const User& me, const QString& uuid);

    bj::object listFolder(const User& me, std::optional<qint64> parentId);
    bj::array folderTree(const User& me);
    FolderRow createFolder(const User& me, const QString& name, std::optional<qint64> parentId);
    FolderRow updateFolder(const User& me, qint64 id, const std::optional<QString>& name,
                           const std::optional<std::optional<qint64>>& parent);
    void trashFolder(const User& me, qint64 id);
    FileRow updateFile(const User& me, qint64 id, const std::optional<QString>& name,
                       const std::optional<std::optional<qint64>>& folder);
    void trashFile(const User& me, const FileRow& file);
    bj::array fileVersions(const User& me, qint64 fileId);
    // Files of the user's own tree whose name contains `q` (any letter case).
    bj::object searchFiles(const User& me, const QString& q, qint64 page, qint64 perPage);
    bj::array changes(const User& me, qint64 since, qint64 limit);
    // Path of the stored content of the file's current version.
    QString contentPath(const FileRow& f) { return _blobs.pathFor(f.hash); }

    // ---- uploads --------------------------------------------------------
    // `baseSha256` (only with `fileUuid`): the version the new one was made
    // from; StaleBase when the file is at another one now, here and again
    // when the upload is completed.
    UploadRow initiateUpload(const User& me, const QString& name, qint64 size,
                             const QString& mimeType, qint64 chunkSize,
                             const std::optional<QString>& fileUuid, std::optional<qint64> folderId,
                             const std::optional<QString>& baseSha256 = std::nullopt);
    UploadRow requireUpload(const User& me, const QString& uuid);
    // One chunk on its way to its place in the upload's file. The bytes
    // arriving in order from the first chunk are hashed as they are written,
    // so that a completion only hashes what came otherwise.
    class ChunkWriter {
    public:
        // Raises 422 for an index out of range, 409 while the upload
        // completes or that chunk is being written.
        ChunkWriter(Store& store, const UploadRow& up, qint64 index);
        // A chunk left unfinished counts as not received.
        ~ChunkWriter();
        ChunkWriter(const ChunkWriter&) = delete;
        ChunkWriter& operator=(const ChunkWriter&) = delete;

        // Raises 422 past the chunk's size.
        void write(const char* data, qint64 size);
        // Records the chunk; raises 422 when it is short.
        void finish();
        qint64 index() const { return _index; }
        qint64 written() const { return _written; }

    private:
        void _forget();

        Store& _store;
        UploadRow _up;
        qint64 _index;
        qint64 _offset;
        qint64 _expected;
        qint64 _written = 0;
        QFile _file;
        bool _finished = false;
        // The upload's running hash, held while this chunk extends it.
        std::unique_ptr<HashPipe> _pipe;
        quint64 _generation = 0;
    };
    void putChunk(const User& me, const QString& uploadUuid, qint64 index, const char* data,
                  qint64 size);
    // The upload frozen for its completion while this lives (409 when
    // another completion holds it).
    class Completion {
    public:
        // Without waiting, chunks still being written are a 409.
        Completion(Store& store, QString uuid, bool waitForChunks = true);
        ~Completion();
        Completion(const Completion&) = delete;
        Completion& operator=(const Completion&) = delete;

    private:
        Store& _store;
        QString _uuid;
    };
    // Checks that every chunk arrived; yields the assembled file's path.
    QString readyToComplete(const User& me, const UploadRow& up);
    // The hash of the assembled file: what was hashed on the way in, and
    // the rest read from the file. Only while the upload is frozen.
    FileDigest uploadDigest(const UploadRow& up);
    // Whether the upload's completion has nothing to wait for and nothing to
    // read: every byte hashed on the way in, no chunk being written.
    bool quickToComplete(const QString& uploadUuid);
    FileRow finishUpload(const User& me, const UploadRow& up, const QString& sha256);
    int purgeExpiredUploads();
    QString uploadDataPath(const QString& uuid) const;
    // A fresh path in the uploads' directory for a request body on its way.
    QString incomingBodyPath() const;
    static constexpr qint64 kMaxChunkSize = 64LL << 20;

    // ---- locks ----------------------------------------------------------
    bj::object lockStatus(const User& me, const FileRow& f);
    // Yields a change to announce when the lock was newly taken.
    std::optional<LockChange> acquireLock(const User& me, const FileRow& f);
    void renewLock(const User& me, const FileRow& f);
    std::optional<LockChange> releaseLock(const User& me, const FileRow& f);
    std::vector<LockChange> expireLocks();

    // ---- access control and share links --------------------------------
    bj::array aclEntries(const User& me, qint64 folderId);
    bj::object grantAcl(const User& me, qint64 folderId, const QString& subjectType,
                        qint64 subjectId, const QStringList& permissions);
    void revokeAcl(const User& me, qint64 entryId);
    bj::object shareLinks(const User& me, qint64 page, qint64 perPage);
    bj::object createShareLink(const User& me, const QString& resourceType, qint64 resourceId,
                               bool allowDownload);
    void deleteShareLink(const User& me, qint64 id);
    struct SharedResource {
        QString type;
        qint64 resourceId = 0;
        bool allowDownload = true;
    };
    std::optional<SharedResource> sharedByToken(const QString& token);
    std::optional<FolderRow> folderRow(qint64 id);
    std::optional<FileRow> fileRowByUuid(const QString& uuid);
    std::optional<FileRow> fileRowById(qint64 id);
    std::vector<FolderRow> childFolders(qint64 ownerId, std::optional<qint64> parentId);
    std::vector<FileRow> childFiles(qint64 ownerId, std::optional<qint64> parentId);
    bool folderInSubtree(qint64 folderId, qint64 rootId);

    static QString now();

    // A folder of another's area as one user sees it (shared with them, or
    // below one that is), by folder id.
    struct SeenFolder {
        qint64 ownerId = 0;
        std::optional<qint64> parentId; // none: at the top of the user's area
        QString name;                   // the name there (made unique at the top)
        QString baseName;               // the folder's own name
        int rights = 0;
    };
    using SharedView = std::map<qint64, SeenFolder>;

private:
    int _folderPermissions(const User& me, const FolderRow& f);
    int _filePermissions(const User& me, const FileRow& f);
    bool _mayStillShare(qint64 makerId, const SharedResource& shared);
    void _checkSiblingFree(qint64 ownerId, std::optional<qint64> parentId, const QString& name,
                           std::optional<qint64> exceptFolder, std::optional<qint64> exceptFile);
    // An event of the owner's area; a file event also reaches whoever may
    // have that file's content through a share.
    void _event(qint64 ownerId, const char* type, const char* resourceType, qint64 resourceId,
                const bj::object& metadata);
    void _eventFor(qint64 userId, const char* type, const char* resourceType, qint64 resourceId,
                   const bj::object& metadata);

    // ---- what others share with a user, as that user sees it ----
    SharedView _storedView(qint64 userId);
    SharedView _currentView(qint64 userId, const SharedView& before);
    // Tells the user, through their change feed, what of others' areas
    // appeared, moved or went away for them since their view was last kept.
    void _refreshView(qint64 userId);
    void _refreshViews(const std::set<qint64>& users);
    // Users whose view holds the folder (with one of `anyOf`, when given).
    std::set<qint64> _viewersOf(qint64 folderId, int anyOf = 0);
    std::set<qint64> _subjectUsers(const QString& subjectType, qint64 subjectId);
    bool _sharedRootNamed(qint64 userId, const QString& name);
    static bj::object _fileMeta(const FileRow& f);
    static bj::object _folderMeta(const FolderRow& f);
    bj::object _linkJson(qint64 id, const QString& type, qint64 resourceId, const QString& token,
                         bool allowDownload, const QString& createdAt);
    std::optional<User> _holder(qint64 fileId);
    void _forgetHash(const QString& uuid);

    QString _dataDir;
    Database _db;
    BlobStore _blobs;
    UploadGate _gate;
    // Running hashes of uploads, over their first `upTo` bytes (handed to
    // the pipe, perhaps not yet hashed).
    struct RunningHash {
        qint64 upTo = 0;
        std::unique_ptr<HashPipe> pipe;
        bool lent = false; // a chunk writer holds `pipe`
        quint64 generation = 0;
        qint64 total = -1; // the upload's size

        // From the first byte again; a writer holding the pipe keeps it to
        // itself (its generation is past).
        void restart();
    };
    // Where running hashes are computed, beside the requests.
    QThreadPool _hashers;
    // Users by the hash of a token of theirs, as read (tokens go only through
    // this store: a revoked one leaves here too; users never change).
    static constexpr std::size_t kSignedInKept = 100000;
    std::mutex _signedInLock;
    std::map<QString, User> _signedIn;
    std::mutex _hashLock;
    std::map<QString, RunningHash> _hashes;
    QString _publicUrl;
    qint64 _lockTtlMs = 120000;

    // ---- what is remembered of the file list between its pages ----
    // The last file of a page: where the next one starts.
    struct ListingEnd {
        QString name;
        qint64 id = 0;
    };
    // Of the whole list of a user's own files, by page size: where pages
    // ended, by page number, while the owner's count of changes stays.
    struct ListingEnds {
        qint64 changes = -1;
        std::map<qint64, ListingEnd> ends;
    };
    // A filtered list in order (a search, or a list with shares), while its
    // count of changes stays.
    using FilteredKey = std::tuple<qint64, QString, bool>; // user, search, with shares
    struct FilteredListing {
        qint64 changes = -1;
        std::shared_ptr<const std::vector<qint64>> ids;
    };
    static constexpr std::size_t kListingsKept = 64;
    static constexpr std::size_t kListingEndsKept = 4096;
    std::mutex _listingLock;
    std::map<std::pair<qint64, qint64>, ListingEnds> _listingEnds;
    std::map<FilteredKey, FilteredListing> _filteredListings;
};

} // namespace velmora::server
