#pragma once

#include "common/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The server's records as the rest of the client sees them. Each is read from
// its JSON once, here; nothing past the API client reads a JSON member.
//
// Reading rules shared by every record: a member that is absent or null is
// "not given"; a member of another kind than the one it must have raises
// TypeError (a server that says something else than it means is not guessed
// at), except where a record says it is lenient.
namespace velmora {

namespace bj = boost::json;

// A folder of the server (folder listings, the folder tree, a folder event).
struct RemoteFolder {
    qint64 id = 0;
    QString name;
    std::optional<qint64> parentId; // none at the root (or when not a number)
    // A folder of another person's area that is shared with the user (or is
    // below one that is): whose it is, and the permission codes the user
    // holds there. None and empty for the user's own. Lenient: what is not
    // text is left out.
    std::optional<QString> sharedBy;
    QStringList permissions;

    // Shared with the user without a right to add or change anything in it.
    bool readOnly() const;

    // None when `id` or `name` is not given.
    static std::optional<RemoteFolder> fromJson(const bj::object& o);
    bool operator==(const RemoteFolder&) const = default;
};

// A file of the server (folder listings, searches, the listing of every file,
// a file event). Lenient on what only views show: an `id`, `size` or
// `mime_type` of another kind counts as not given.
struct RemoteFile {
    std::optional<qint64> id; // the change feed's records may not give it
    QString uuid;
    std::optional<QString> name; // what the server hashes are read from need not give it
    std::optional<qint64> size;  // none when not given, negative or not a number
    std::optional<QString> mimeType;
    std::optional<qint64> folderId;
    std::optional<QString> hash; // lower-case hexadecimal SHA-256 of the content

    // None when `uuid` is not given.
    static std::optional<RemoteFile> fromJson(const bj::object& o);
    bool operator==(const RemoteFile&) const = default;
};

// A record of a list that could not be read, for the message that says so.
struct UnreadableRecord {
    QString excerpt; // the record's JSON text, cut to 200 characters
    QString reason;
};

// A list of records as the server sent it: those read, in order, and those
// that could not be (not an object, a required member not given, a member of
// the wrong kind). `count()` is every element the server sent.
template <class T> struct Records {
    QList<T> items;
    QList<UnreadableRecord> unreadable;
    qsizetype count() const { return items.size() + unreadable.size(); }
};

// One event of the change feed.
struct ChangeEvent {
    enum class Resource { File, Folder };
    qint64 id = 0; // its place in the feed
    Resource resource = Resource::File;
    bool deletion = false; // "file_deleted" for a file, "folder_deleted" for a folder
    // What the event is about, when its metadata names it (a file needs uuid
    // and name, a folder id and name); events that name nothing change nothing.
    // A file event's `file` always has a name.
    std::optional<RemoteFile> file;
    std::optional<RemoteFolder> folder;
    // Why the metadata cannot be read (a member of the wrong kind): such an
    // event never will be.
    std::optional<QString> unreadable;
    // For messages, read leniently: the name the metadata gives, else "evento N";
    // the file UUID it gives, else empty.
    QString label;
    QString fileUuid;

    // None when `id` is not a number (the event cannot be placed in the feed).
    static std::optional<ChangeEvent> fromJson(const bj::object& o);
};

// A page of the listing of every file of the user.
struct FilePage {
    Records<RemoteFile> records;
    qint64 total = 0;    // files in the whole listing, as the server counts them
    qint64 lastPage = 1; // the number of the last page
};

// A folder's content as the live folder view shows it. Every file must give
// its id, uuid and name (a file without them fails the whole listing);
// folders that cannot be read are left out, and counted.
struct FolderListing {
    QList<RemoteFolder> folders;
    QList<RemoteFile> files;
    qsizetype unreadableFolders = 0;
};

// The lock of a file as the server reports it. Lenient: a flag counts only
// when it is exactly true; a holder that is not text is none.
struct LockStatus {
    bool locked = false;
    std::optional<QString> lockedBy; // display name of the holder
    bool ownedByMe = false;

    static LockStatus fromJson(const bj::object& o);
};

// A user or a group of the company (lenient: a name that is not text is empty;
// an id may come as a text of digits).
struct Person {
    std::optional<qint64> id;
    QString name;
    QString email; // users only; empty when not given
};

// The company's users and groups (missing lists count as empty).
struct People {
    QList<Person> users;
    QList<Person> groups;

    static People fromJson(const bj::object& o);
};

// One access-control entry of a folder: the permissions one user or group holds.
struct Permission {
    qint64 id = 0; // the entry, to revoke it (0 when not given)
    QString subjectName;
    QStringList codes; // "VIEW", "DOWNLOAD", …; codes that are not text are left out
    // Who holds them ("user" or "group", and the id), when the server says:
    // a grant to the same subject replaces the entry's codes.
    QString subjectType;
    std::optional<qint64> subjectId;

    static Permission fromJson(const bj::object& o);
};

// A public share link.
struct ShareLink {
    qint64 id = 0; // 0 when not given
    QString resourceType;
    std::optional<qint64> resourceId;
    QString url; // may be empty
    QString token;

    static ShareLink fromJson(const bj::object& o);
};

// Where the realtime server is, as the server announces it; each member may be
// missing (the realtime service then uses its defaults).
struct RealtimeSettings {
    std::optional<QString> host;
    std::optional<qint64> port;
    std::optional<QString> key;
    std::optional<QString> scheme; // "ws" or "wss"

    static RealtimeSettings fromJson(const bj::object& o);
    bool operator==(const RealtimeSettings&) const = default;
};

// The signed-in user. The record is kept as the server sent it, so that it
// can be stored and read back whole.
struct User {
    std::optional<qint64> id;
    std::optional<QString> name;
    std::optional<QString> companyName;
    std::optional<RealtimeSettings> realtime; // what `me` announces

    static User fromJson(bj::object o);
    // The record as it came (for storage); fromJson reads it back.
    const bj::object& record() const { return _record; }

private:
    bj::object _record;
};

// What the server answers when an upload starts.
struct UploadStarted {
    QString uploadUuid;
    static UploadStarted fromJson(const bj::object& o); // TypeError without upload_uuid
};

// What the server answers when an upload is complete: the file's UUID, id and
// content hash when it gives them.
struct UploadDone {
    std::optional<QString> uuid;
    std::optional<qint64> id;
    std::optional<QString> hash;
    static UploadDone fromJson(const bj::object& o);
};

// What the server made of a move (or a rename) the sync asked for.
struct MoveAnswer {
    enum class Outcome {
        Moved,       // the answer shows the item at the place asked for
        Unsupported, // a server without moves (it does not know the request, or
                     // answers with the item still at its old place), or a place it
                     // will not take: the caller falls back to a deletion and a new
                     // upload
        Refused,     // refused for this item (no right to move it, or to put it
                     // there; a lock): nothing is deleted, it waits
    };
    Outcome outcome = Outcome::Unsupported;
    int status = 0;
    QString reason; // the server's message, for a refusal

    // The answer to PATCH of a file (`placeKey` "folder_id") or a folder
    // ("parent_id") asked to go to `place` under `name`; none for a failure
    // status that is neither kind (the caller raises it as any other reply).
    static std::optional<MoveAnswer> fromReply(int status, const QByteArray& body,
                                               const char* placeKey, std::optional<qint64> place,
                                               const QString& name);
};

// The records in the server's own member names, for the command line's output
// (what the client read; members not given are null).
bj::value toJson(const RemoteFolder& f);
bj::value toJson(const RemoteFile& f);
bj::value toJson(const FolderListing& l);
bj::value toJson(const Records<RemoteFile>& r);
bj::value toJson(const LockStatus& s);
bj::value toJson(const UploadDone& d);

// The elements of a JSON list read one by one: an element that is not an
// object, lacks a required member or has one of the wrong kind goes to
// `unreadable`.
Records<RemoteFile> readFiles(const bj::array& list);
Records<RemoteFolder> readFolders(const bj::array& list);
// Events without a usable id are the unreadable ones; the others keep the
// feed's order (what their metadata says is read by ChangeEvent).
Records<ChangeEvent> readChangeEvents(const bj::array& list);

} // namespace velmora
