/*
 * Carries out the server's operations on its SQLite database and blob directory: accounts, the
 * folder tree, chunked uploads, editing locks, grants and share links. Operations that change the
 * tree check the caller's rights, change rows in a Transaction and record events in the same one,
 * which clients later read in id order. What others share with a user is kept worked out in
 * shared_view, so a change of grants or folders has to refresh the affected views before it
 * commits. Chunk writers and completions exclude each other through UploadGate, while a running
 * hash follows bytes that arrive in order. The in-memory maps have mutexes of their own, and
 * listings are checked against a change count before reuse.
 */
#include "store/store.h"

#include "common/scope_exit.h"

#include "common/json.h"
#include "store/api_error.h"
#include "store/crypto.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <set>

namespace velmora::server {

namespace {

// The position is the bit number: entry i stands for 1 << i, so VIEW is 1, UPLOAD 4 and MANAGE
// 128. Reordering them would change the meaning of the rights already stored as integers in
// shared_view, and the two loops below count on eight entries.
const char* const kCodes[] = {"VIEW",   "DOWNLOAD", "UPLOAD", "EDIT",
                              "DELETE", "MOVE",     "SHARE",  "MANAGE"};

bj::value jsonText(const QString& s) {
    return json::toJson(s);
}
bj::value jsonOpt(const std::optional<qint64>& v) {
    return json::orNull(v);
}

// Reads by position, so the query must select exactly kFolderCols in that order, and the caller
// must already have stepped onto a row with next().
FolderRow folderFrom(const Database::Rows& q) {
    FolderRow f;
    f.id = q.value(0).toLongLong();
    f.ownerId = q.value(1).toLongLong();
    f.parentId = optId(q.value(2));
    f.name = q.value(3).toString();
    f.createdAt = q.value(4).toString();
    f.updatedAt = q.value(5).toString();
    return f;
}
const QString kFolderCols = QStringLiteral("id, owner_id, parent_id, name, created_at, updated_at");

// Positional like folderFrom, for queries that select kFileCols. A NULL mime_type becomes an empty
// string here, and fileJson turns an empty one back into null.
FileRow fileFrom(const Database::Rows& q) {
    FileRow f;
    f.id = q.value(0).toLongLong();
    f.uuid = q.value(1).toString();
    f.ownerId = q.value(2).toLongLong();
    f.folderId = optId(q.value(3));
    f.name = q.value(4).toString();
    f.size = q.value(5).toLongLong();
    f.mimeType = q.value(6).toString();
    f.hash = q.value(7).toString();
    f.version = q.value(8).toLongLong();
    f.createdAt = q.value(9).toString();
    f.updatedAt = q.value(10).toString();
    return f;
}
const QString kFileCols = QStringLiteral(
    "id, uuid, owner_id, folder_id, name, size, mime_type, hash_sha256, version, created_at, "
    "updated_at");

// Locks keep their expiry as a whole number of milliseconds and are compared with this in SQL; the
// other timestamps are ISO text made by now().
qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}
QString isoFromMs(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// SQL comparison for an optional parent: "parent_id IS ?" matches NULL too.
} // namespace

// 0 means an unknown code: grantAcl refuses it, while _folderPermissions merely gains no right
// from it. The comparison is case-sensitive, so "view" gives 0.
int perm::fromCode(const QString& code) {
    for (int i = 0; i < 8; ++i)
        if (code == QLatin1String(kCodes[i])) return 1 << i;
    return 0;
}

// Lists the codes in bit order, whatever order they were granted in: 5 (binary 101) gives VIEW and
// UPLOAD. Bits above the eighth are ignored.
QStringList perm::codes(int bits) {
    QStringList out;
    for (int i = 0; i < 8; ++i)
        if (bits & (1 << i)) out << QString::fromLatin1(kCodes[i]);
    return out;
}

// Always UTC, with milliseconds and a fixed width, so comparing two stamps as text also orders
// them in time. purgeExpiredUploads relies on this when it compares expires_at in SQL.
QString Store::now() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The comma expression creates the data directory before the database is opened, because SQLite
// creates a missing file but not a missing directory.
Store::Store(const QString& dataDir)
    : _dataDir(dataDir)
    , _db((QDir().mkpath(dataDir), dataDir + QStringLiteral("/velmora.sqlite")))
    , _blobs(dataDir + QStringLiteral("/blobs")) {
    // Hashing is bound by the processor, so the pool gets as many threads as the system can run at
    // once, and one at the least.
    _hashers.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
    QDir().mkpath(dataDir + QStringLiteral("/uploads"));
    // Request bodies a stopped server was receiving.
    QDir uploads(dataDir + QStringLiteral("/uploads"));
    // Only the .body files go. The .part file of an unfinished upload stays, since its rows still
    // tell which chunks arrived and the client can carry on after a restart.
    for (const QString& name : uploads.entryList({QStringLiteral("*.body")}, QDir::Files))
        uploads.remove(name);
    // Brings every stored view in line with the present grants, which also fills the views of a
    // database whose shared_view table has only just been created.
    refreshSharedViews();
}

Store::~Store() {
    // Hashes still running finish before their pipes go.
    _hashes.clear();
    // Clearing the map destroys the pipes, and each destructor waits until its own blocks are
    // hashed. This waits for the pool's tasks themselves to return.
    _hashers.waitForDone();
}

// ---- people --------------------------------------------------------------

qint64 Store::ensureCompany(const QString& name) {
    const QString n = name.trimmed();
    if (n.isEmpty())
        throw ApiError::invalid(QStringLiteral("El nombre de la empresa es obligatorio"));
    // The name is matched exactly after trimming. addUser and addGroup call this inside their own
    // transaction, so a company created for a request that is refused later is rolled back with
    // it.
    const QVariant id = _db.scalar(QStringLiteral("SELECT id FROM companies WHERE name = ?"), {n});
    if (id.isValid()) return id.toLongLong();
    return _db.insert(QStringLiteral("INSERT INTO companies (name, created_at) VALUES (?, ?)"),
                      {n, now()});
}

User Store::addUser(const QString& company, const QString& email, const QString& name,
                    const QString& password) {
    // Addresses are stored trimmed and in lower case, and authenticate and addGroup normalise
    // theirs the same way. Without that, a difference in case would make a second account or a
    // failed sign-in.
    const QString e = email.trimmed().toLower();
    const QString n = name.trimmed();
    if (e.isEmpty() || !e.contains(u'@') || e.contains(u' '))
        throw ApiError::invalid(QStringLiteral("Correo electrónico no válido"));
    if (n.isEmpty()) throw ApiError::invalid(QStringLiteral("El nombre es obligatorio"));
    if (password.size() < 8)
        throw ApiError::invalid(QStringLiteral("La contraseña debe tener al menos 8 caracteres"));
    // The lookup and the insert share one transaction, so two registrations of the same address
    // run one after the other and the second gets a clear conflict instead of a failed UNIQUE
    // constraint.
    Database::Transaction tx(_db);
    if (_db.scalar(QStringLiteral("SELECT id FROM users WHERE email = ?"), {e}).isValid())
        throw ApiError::conflict(QStringLiteral("Ya existe un usuario con ese correo"));
    const qint64 companyId = ensureCompany(company);
    const qint64 id = _db.insert(
        QStringLiteral("INSERT INTO users (company_id, name, email, password_hash, created_at) "
                       "VALUES (?, ?, ?, ?, ?)"),
        {companyId, n, e, crypto::hashPassword(password), now()});
    tx.commit();
    return user(id);
}

// Also extends a group that exists: members are added and none is removed, and naming a present
// member again changes nothing. One unknown address refuses the whole call, and the transaction
// takes back a company or group created a moment before.
qint64 Store::addGroup(const QString& company, const QString& name,
                       const QStringList& memberEmails) {
    const QString n = name.trimmed();
    if (n.isEmpty()) throw ApiError::invalid(QStringLiteral("El nombre del grupo es obligatorio"));
    Database::Transaction tx(_db);
    const qint64 companyId = ensureCompany(company);
    QVariant gid = _db.scalar(
        QStringLiteral("SELECT id FROM groups WHERE company_id = ? AND name = ?"), {companyId, n});
    const qint64 groupId = gid.isValid()
                               ? gid.toLongLong()
                               : _db.insert(QStringLiteral("INSERT INTO groups (company_id, name, "
                                                           "created_at) VALUES (?, ?, ?)"),
                                            {companyId, n, now()});
    for (const QString& raw : memberEmails) {
        const QString e = raw.trimmed().toLower();
        if (e.isEmpty()) continue;
        const QVariant uid =
            _db.scalar(QStringLiteral("SELECT id FROM users WHERE email = ? AND company_id = ?"),
                       {e, companyId});
        if (!uid.isValid())
            throw ApiError::invalid(QStringLiteral("No existe el usuario %1 en la empresa %2")
                                        .arg(e, company.trimmed()));
        _db.exec(
            QStringLiteral("INSERT OR IGNORE INTO group_members (group_id, user_id) VALUES (?, ?)"),
            {groupId, uid});
    }
    // New members see what the group was given.
    _refreshViews(_subjectUsers(QStringLiteral("group"), groupId));
    tx.commit();
    return groupId;
}

// An unknown address and a wrong password both give nullopt, so the caller cannot say which of the
// two was wrong.
std::optional<User> Store::authenticate(const QString& email, const QString& password) {
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT id, password_hash FROM users WHERE email = ?"),
                 {email.trimmed().toLower()});
    if (!q.next()) {
        // Same work as for a known address, so timing does not tell them apart.
        crypto::verifyPassword(password,
                               QStringLiteral("pbkdf2_sha256$600000$AAAAAAAAAAAAAAAAAAAAAA==$"
                                              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
        return std::nullopt;
    }
    const qint64 id = q.value(0).toLongLong();
    if (!crypto::verifyPassword(password, q.value(1).toString())) return std::nullopt;
    return user(id);
}

// Only the token's SHA-256 is stored. The plain token exists nowhere but in the return value, so
// one that is lost has to be replaced by a new one. userByToken hashes what a client sends to find
// the row.
QString Store::issueToken(qint64 userId, const QString& deviceName) {
    const QString token = crypto::randomHex(32); // 256 bits
    _db.insert(QStringLiteral("INSERT INTO tokens (user_id, token_hash, device_name, created_at) "
                              "VALUES (?, ?, ?, ?)"),
               {userId, crypto::sha256Hex(token.toUtf8()), deviceName.left(255), now()});
    return token;
}

// Answers from the map of signed-in users when it can, keyed by the token's hash so that no plain
// token is held there. The mutex is not held during the query, so a slow read does not stall
// requests whose token is already known. Unknown tokens are not remembered.
std::optional<User> Store::userByToken(const QString& token) {
    if (token.isEmpty()) return std::nullopt;
    const QString hash = crypto::sha256Hex(token.toUtf8());
    {
        const std::lock_guard lock(_signedInLock);
        const auto it = _signedIn.find(hash);
        if (it != _signedIn.end()) return it->second;
    }
    Database::Rows q = _db.exec(
        QStringLiteral("SELECT u.id, u.company_id, u.name, u.email, c.name FROM tokens t "
                       "JOIN users u ON u.id = t.user_id JOIN companies c ON c.id = u.company_id "
                       "WHERE t.token_hash = ?"),
        {hash});
    if (!q.next()) return std::nullopt;
    const User user{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(),
                    q.value(3).toString(), q.value(4).toString()};
    const std::lock_guard lock(_signedInLock);
    // A full map is emptied rather than trimmed: each user's next request then costs one query and
    // puts the entry back. emplace leaves an entry alone that another thread added meanwhile.
    if (_signedIn.size() >= kSignedInKept) _signedIn.clear();
    _signedIn.emplace(hash, user);
    return user;
}

// The row goes before the cached entry. In the opposite order, a request arriving in between would
// still find the row and put the user back into the map.
void Store::revokeToken(const QString& token) {
    const QString hash = crypto::sha256Hex(token.toUtf8());
    _db.exec(QStringLiteral("DELETE FROM tokens WHERE token_hash = ?"), {hash});
    const std::lock_guard lock(_signedInLock);
    _signedIn.erase(hash);
}

// Raises notFound for an id without a row. _mayStillShare counts on that exception to recognise a
// link whose maker no longer exists.
User Store::user(qint64 id) {
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT u.id, u.company_id, u.name, u.email, c.name "
                                "FROM users u JOIN companies c ON c.id = u.company_id "
                                "WHERE u.id = ?"),
                 {id});
    if (!q.next()) throw ApiError::notFound();
    return User{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(),
                q.value(3).toString(), q.value(4).toString()};
}

bj::object Store::userJson(const User& u) {
    bj::object o;
    o["id"] = u.id;
    o["name"] = jsonText(u.name);
    o["email"] = jsonText(u.email);
    bj::object c;
    c["id"] = u.companyId;
    c["name"] = jsonText(u.companyName);
    o["company"] = std::move(c);
    return o;
}

// Limited to the caller's own company. Groups come with a count of their members, worked out per
// group by the subquery, so an empty group shows 0 instead of dropping out as it would with an
// inner join.
bj::object Store::people(const User& me) {
    bj::array users;
    Database::Rows q = _db.exec(
        QStringLiteral("SELECT id, name, email FROM users WHERE company_id = ? ORDER BY name, id"),
        {me.companyId});
    while (q.next()) {
        bj::object u;
        u["id"] = q.value(0).toLongLong();
        u["name"] = jsonText(q.value(1).toString());
        u["email"] = jsonText(q.value(2).toString());
        users.push_back(std::move(u));
    }
    bj::array groups;
    Database::Rows g =
        _db.exec(QStringLiteral("SELECT g.id, g.name, (SELECT count(*) FROM "
                                "group_members m WHERE m.group_id = g.id) FROM groups g "
                                "WHERE g.company_id = ? ORDER BY g.name, g.id"),
                 {me.companyId});
    while (g.next()) {
        bj::object o;
        o["id"] = g.value(0).toLongLong();
        o["name"] = jsonText(g.value(1).toString());
        o["members_count"] = g.value(2).toLongLong();
        groups.push_back(std::move(o));
    }
    bj::object out;
    out["users"] = std::move(users);
    out["groups"] = std::move(groups);
    return out;
}

std::optional<QString> Store::setting(const QString& key) {
    const QVariant v =
        _db.scalar(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key});
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}

// A single upsert, so setting a key that exists replaces its value without a separate read that
// another writer could slip behind.
void Store::setSetting(const QString& key, const QString& value) {
    _db.exec(QStringLiteral("INSERT INTO settings (key, value) VALUES (?, ?) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
             {key, value});
}

// ---- devices -------------------------------------------------------------

bj::object Store::registerDevice(const User& me, const QString& deviceUuid, const QString& name,
                                 const std::optional<QString>& platform,
                                 const std::optional<QString>& version) {
    const QString t = now();
    // Registering a device again updates its row through UNIQUE(user_id, device_uuid) and keeps
    // its id and created_at. The same device under two users makes two rows. A platform or version
    // left out this time overwrites the earlier one with NULL.
    _db.exec(QStringLiteral(
                 "INSERT INTO devices (user_id, device_uuid, name, platform, version, created_at, "
                 "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, device_uuid) DO "
                 "UPDATE SET name = excluded.name, platform = excluded.platform, "
                 "version = excluded.version, updated_at = excluded.updated_at"),
             {me.id, deviceUuid, name,
              platform ? QVariant(*platform) : QVariant(QMetaType::fromType<QString>()),
              version ? QVariant(*version) : QVariant(QMetaType::fromType<QString>()), t, t});
    // Read back rather than put together from the arguments: when the row existed already, its id
    // and created_at are those of the first registration.
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT id, device_uuid, name, platform, version, "
                                "created_at, updated_at FROM devices WHERE user_id = ? "
                                "AND device_uuid = ?"),
                 {me.id, deviceUuid});
    q.next();
    bj::object o;
    o["id"] = q.value(0).toLongLong();
    o["device_uuid"] = jsonText(q.value(1).toString());
    o["name"] = jsonText(q.value(2).toString());
    o["platform"] = q.value(3).isNull() ? bj::value(nullptr) : jsonText(q.value(3).toString());
    o["version"] = q.value(4).isNull() ? bj::value(nullptr) : jsonText(q.value(4).toString());
    o["created_at"] = jsonText(q.value(5).toString());
    o["updated_at"] = jsonText(q.value(6).toString());
    return o;
}

// ---- tree ----------------------------------------------------------------

void Store::validateName(const QString& name) {
    if (name.isEmpty()) throw ApiError::invalid(QStringLiteral("El nombre no puede estar vacío"));
    // These two names and the separators refused next would act as steps in a path wherever a name
    // is used as one on disk.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        throw ApiError::invalid(QStringLiteral("El nombre no puede ser «.» ni «..»"));
    if (name.contains(u'/') || name.contains(u'\\'))
        throw ApiError::invalid(QStringLiteral("El nombre no puede contener «/» ni «\\»"));
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw ApiError::invalid(
                QStringLiteral("El nombre no puede contener caracteres de control"));
    // The limit counts UTF-8 bytes, not characters: 128 times "ñ" is 256 bytes and is refused,
    // while 255 plain ASCII letters pass.
    if (name.toUtf8().size() > 255)
        throw ApiError::invalid(QStringLiteral("El nombre es demasiado largo (máximo 255 bytes)"));
}

bj::object Store::folderJson(const FolderRow& f) {
    bj::object o;
    o["id"] = f.id;
    o["name"] = jsonText(f.name);
    o["parent_id"] = jsonOpt(f.parentId);
    o["owner_id"] = f.ownerId;
    o["created_at"] = jsonText(f.createdAt);
    o["updated_at"] = jsonText(f.updatedAt);
    return o;
}

bj::object Store::fileJson(const FileRow& f) {
    bj::object o;
    o["id"] = f.id;
    o["uuid"] = jsonText(f.uuid);
    o["name"] = jsonText(f.name);
    o["size"] = f.size;
    o["mime_type"] = f.mimeType.isEmpty() ? bj::value(nullptr) : jsonText(f.mimeType);
    o["folder_id"] = jsonOpt(f.folderId);
    o["hash_sha256"] = jsonText(f.hash);
    o["version"] = f.version;
    o["owner_id"] = f.ownerId;
    o["created_at"] = jsonText(f.createdAt);
    o["updated_at"] = jsonText(f.updatedAt);
    return o;
}

// What an event stores about a file. folder_id is more than information: _event reads it to find
// who else must be told, so the metadata has to be built from the row as it stands for that event.
bj::object Store::_fileMeta(const FileRow& f) {
    bj::object o;
    o["name"] = jsonText(f.name);
    o["uuid"] = jsonText(f.uuid);
    o["hash_sha256"] = jsonText(f.hash);
    o["folder_id"] = jsonOpt(f.folderId);
    o["size"] = f.size;
    return o;
}

bj::object Store::_folderMeta(const FolderRow& f) {
    bj::object o;
    o["id"] = f.id;
    o["name"] = jsonText(f.name);
    o["parent_id"] = jsonOpt(f.parentId);
    return o;
}

// The owner gets the event first. A file event then also goes to each user whose stored view gives
// them the Content right on the file's folder. The views are read as they are at this moment, so a
// deletion has to be recorded before _refreshViews drops the folder from them.
void Store::_event(qint64 ownerId, const char* type, const char* resourceType, qint64 resourceId,
                   const bj::object& metadata) {
    _eventFor(ownerId, type, resourceType, resourceId, metadata);
    // Folder events reach others through their views (_refreshView): the
    // place and name a folder has for them are their own.
    if (QLatin1String(resourceType) != QLatin1String("file")) return;
    // A file at the top of its owner's area has a null folder_id. Grants are made on folders, so
    // nobody else sees that file and the event stays with the owner.
    const bj::value* folder = metadata.if_contains("folder_id");
    if (!folder || !folder->is_int64()) return;
    for (const qint64 user : _viewersOf(folder->as_int64(), perm::Content))
        _eventFor(user, type, resourceType, resourceId, metadata);
}

// The metadata is frozen as text: a client that reads the feed later gets the name and place as of
// this event, not the present ones. The row's id is the position that changes() reads from.
// Callers insert within the transaction of the change itself, so neither is stored without the
// other.
void Store::_eventFor(qint64 userId, const char* type, const char* resourceType, qint64 resourceId,
                      const bj::object& metadata) {
    _db.insert(QStringLiteral("INSERT INTO events (user_id, event_type, resource_type, "
                              "resource_id, metadata, created_at) VALUES (?, ?, ?, ?, ?, ?)"),
               {userId, QString::fromLatin1(type), QString::fromLatin1(resourceType), resourceId,
                QString::fromUtf8(json::dump(metadata)), now()});
}

// A trashed folder reads as missing here, and the permission checks start from this row, which is
// how an item in the trash answers "not found" without a test of its own. The text put into the
// SQL is the constant column list; the id is bound.
std::optional<FolderRow> Store::folderRow(qint64 id) {
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT %1 FROM folders WHERE id = ? AND trashed_at IS NULL")
                     .arg(kFolderCols),
                 {id});
    if (!q.next()) return std::nullopt;
    return folderFrom(q);
}

std::optional<FileRow> Store::fileRowById(qint64 id) {
    Database::Rows q = _db.exec(
        QStringLiteral("SELECT %1 FROM files WHERE id = ? AND trashed_at IS NULL").arg(kFileCols),
        {id});
    if (!q.next()) return std::nullopt;
    return fileFrom(q);
}

std::optional<FileRow> Store::fileRowByUuid(const QString& uuid) {
    Database::Rows q = _db.exec(
        QStringLiteral("SELECT %1 FROM files WHERE uuid = ? AND trashed_at IS NULL").arg(kFileCols),
        {uuid});
    if (!q.next()) return std::nullopt;
    return fileFrom(q);
}

// Climbs from the folder to the top and joins what is granted at each level to the user or to a
// group of theirs. VIEW on the parent and UPLOAD on the folder itself make 1 | 4 = 5. Grants only
// add: a narrower grant further down takes nothing away from what comes from above.
int Store::_folderPermissions(const User& me, const FolderRow& f) {
    if (f.ownerId == me.id) return perm::All;
    int bits = 0;
    std::set<qint64> seen;
    std::optional<qint64> cur = f.id;
    // insert reports false for a folder already visited, so the climb ends even if the parent
    // links were ever to form a loop.
    while (cur && seen.insert(*cur).second) {
        Database::Rows q = _db.exec(
            QStringLiteral("SELECT permissions FROM acl WHERE folder_id = ? AND ("
                           "(subject_type = 'user' AND subject_id = ?) OR (subject_type = 'group' "
                           "AND subject_id IN (SELECT group_id FROM group_members WHERE user_id = "
                           "?)))"),
            {*cur, me.id, me.id});
        while (q.next())
            for (const QString& code : q.value(0).toString().split(u',', Qt::SkipEmptyParts))
                bits |= perm::fromCode(code);
        cur =
            optId(_db.scalar(QStringLiteral("SELECT parent_id FROM folders WHERE id = ?"), {*cur}));
    }
    return bits;
}

// Files have no grants of their own and take the rights held on their folder. For anyone but the
// owner, a file at the top of an area or in a trashed folder therefore gives 0, which reads as not
// found.
int Store::_filePermissions(const User& me, const FileRow& f) {
    if (f.ownerId == me.id) return perm::All;
    if (!f.folderId) return 0;
    const auto folder = folderRow(*f.folderId);
    return folder ? _folderPermissions(me, *folder) : 0;
}

namespace {
// No right at all reads as "not found", so ids of others do not leak; some
// right but not the one asked for is a plain refusal.
void checkBits(int have, int anyOf, const QString& refusal = {}) {
    // One of the bits in anyOf is enough, not all of them: with UPLOAD | EDIT = 12, a user holding
    // UPLOAD alone passes because 4 & 12 is not 0. perm::Any asks only that some right be held.
    if (have == 0) throw ApiError::notFound();
    if (anyOf != perm::Any && (have & anyOf) == 0)
        throw refusal.isEmpty() ? ApiError::forbidden() : ApiError::forbidden(refusal);
}

const QString kReadOnlyFolder =
    QStringLiteral("No tienes permiso para añadir ni cambiar nada en esta carpeta (solo lectura)");
const QString kReadOnlyFile = QStringLiteral("No tienes permiso para cambiar este archivo");

// Used where the names at the top of a user's area are kept apart regardless of case. Unlike
// SQLite's NOCASE it also folds letters outside ASCII, so "Ñ" and "ñ" count as the same.
QString folded(const QString& name) {
    return name.toCaseFolded();
}
} // namespace

// Folders that are missing, trashed or not shared with the user all end in the same notFound. The
// row is returned because callers go on with its ownerId: the folder may lie in the area of
// someone else, and what is created in it belongs there.
FolderRow Store::requireFolder(const User& me, qint64 id, int anyOf, const QString& refusal) {
    const auto f = folderRow(id);
    if (!f) throw ApiError::notFound();
    checkBits(_folderPermissions(me, *f), anyOf, refusal);
    return *f;
}

FileRow Store::requireFileById(const User& me, qint64 id, int anyOf) {
    const auto f = fileRowById(id);
    if (!f) throw ApiError::notFound();
    checkBits(_filePermissions(me, *f), anyOf);
    return *f;
}

FileRow Store::requireFileByUuid(const User& me, const QString& uuid, int anyOf,
                                 const QString& refusal) {
    const auto f = fileRowByUuid(uuid);
    if (!f) throw ApiError::notFound();
    checkBits(_filePermissions(me, *f), anyOf, refusal);
    return *f;
}

// The plain yes or no for callers that must not get an exception: an unknown uuid is false, the
// same as a file without rights.
bool Store::canSeeFile(const User& me, const QString& uuid) {
    const auto f = fileRowByUuid(uuid);
    return f && _filePermissions(me, *f) != 0;
}

// "IS ?" rather than "= ?", because the top of an area is a NULL parent and "= NULL" matches no
// row. The rows are collected before returning, so callers may recurse or write while they go
// through the result.
std::vector<FolderRow> Store::childFolders(qint64 ownerId, std::optional<qint64> parentId) {
    std::vector<FolderRow> out;
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT %1 FROM folders WHERE owner_id = ? AND "
                                "parent_id IS ? AND trashed_at IS NULL ORDER BY name "
                                "COLLATE NOCASE, id")
                     .arg(kFolderCols),
                 {ownerId, nullable(parentId)});
    while (q.next())
        out.push_back(folderFrom(q));
    return out;
}

std::vector<FileRow> Store::childFiles(qint64 ownerId, std::optional<qint64> parentId) {
    std::vector<FileRow> out;
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT %1 FROM files WHERE owner_id = ? AND "
                                "folder_id IS ? AND trashed_at IS NULL ORDER BY name "
                                "COLLATE NOCASE, id")
                     .arg(kFileCols),
                 {ownerId, nullable(parentId)});
    while (q.next())
        out.push_back(fileFrom(q));
    return out;
}

// Climbs from folderId towards the top looking for rootId. A folder counts as inside itself, so
// updateFolder refuses both a move into the folder and one into its descendants: for folder 5
// moved into 9, with 9 in 7 and 7 in 5, the climb meets 5 after two steps.
bool Store::folderInSubtree(qint64 folderId, qint64 rootId) {
    std::set<qint64> seen;
    std::optional<qint64> cur = folderId;
    while (cur && seen.insert(*cur).second) {
        if (*cur == rootId) return true;
        cur =
            optId(_db.scalar(QStringLiteral("SELECT parent_id FROM folders WHERE id = ?"), {*cur}));
    }
    return false;
}

// With a parent this lists that folder, whoever owns it. Without one it lists the user's own top
// level together with the shared folders that sit there for them.
bj::object Store::listFolder(const User& me, std::optional<qint64> parentId) {
    qint64 owner = me.id;
    bj::value folderValue = nullptr;
    std::vector<FolderRow> children;
    if (parentId) {
        // Any right at all opens the listing, files included; the rights for taking content or
        // changing things are asked by the methods that do so.
        const FolderRow f = requireFolder(me, *parentId, perm::Any);
        owner = f.ownerId;
        folderValue = folderJsonFor(me, f);
        children = childFolders(owner, parentId);
    } else {
        // The top of the user's area: their own folders and those others
        // share with them, in one order.
        children = childFolders(owner, parentId);
        Database::Rows q = _db.exec(QStringLiteral("SELECT folder_id FROM shared_view WHERE "
                                                   "user_id = ? AND parent_id IS NULL"),
                                    {me.id});
        std::vector<qint64> shared;
        while (q.next())
            shared.push_back(q.value(0).toLongLong());
        // A shared folder trashed since the view was read has no row any more and is passed over.
        for (const qint64 id : shared)
            if (auto f = folderRow(id)) children.push_back(*f);
    }
    bj::array folders, files;
    std::vector<bj::object> shown;
    for (const FolderRow& f : children)
        shown.push_back(folderJsonFor(me, f));
    // Sorted only now, since folderJsonFor may have put another name on a shared folder than the
    // one its row was ordered by. Names equal apart from case go by id, so the order is the same
    // on every call.
    std::stable_sort(shown.begin(), shown.end(), [](const bj::object& a, const bj::object& b) {
        const QString an = json::toQString(a.at("name").as_string());
        const QString bn = json::toQString(b.at("name").as_string());
        const int c = an.compare(bn, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.at("id").as_int64() < b.at("id").as_int64();
    });
    for (bj::object& f : shown)
        folders.push_back(std::move(f));
    for (const FileRow& f : childFiles(owner, parentId))
        files.push_back(fileJson(f));
    bj::object out;
    out["folder"] = std::move(folderValue);
    out["folders"] = std::move(folders);
    out["files"] = std::move(files);
    return out;
}

// The tree is returned as a flat list linked by parent_id. Order by id is not order by depth: a
// folder moved into a newer one comes before its parent.
bj::array Store::folderTree(const User& me) {
    bj::array out;
    Database::Rows q =
        _db.exec(QStringLiteral(
                     "SELECT %1 FROM folders WHERE owner_id = ? AND trashed_at IS NULL ORDER BY id")
                     .arg(kFolderCols),
                 {me.id});
    while (q.next())
        out.push_back(folderJson(folderFrom(q)));
    // Then what others share with the user, placed as the user sees it.
    Database::Rows shared =
        _db.exec(QStringLiteral("SELECT %1 FROM folders WHERE trashed_at IS NULL AND id IN (SELECT "
                                "folder_id FROM shared_view WHERE user_id = ?) ORDER BY id")
                     .arg(kFolderCols),
                 {me.id});
    std::vector<FolderRow> rows;
    while (shared.next())
        rows.push_back(folderFrom(shared));
    // The parent_id comes from the user's view, where it is null for a folder whose own parent is
    // not shared with them. So no entry tells of a folder above the shared ones.
    for (const FolderRow& f : rows)
        out.push_back(folderJsonFor(me, f));
    return out;
}

// The user's own folders pass unchanged. For those of others, name and parent are replaced by the
// ones this user sees, and the owner's name and the caller's rights are added.
bj::object Store::folderJsonFor(const User& me, const FolderRow& f) {
    bj::object o = folderJson(f);
    if (f.ownerId == me.id) return o;
    Database::Rows q = _db.exec(QStringLiteral("SELECT parent_id, name, rights FROM shared_view "
                                               "WHERE user_id = ? AND folder_id = ?"),
                                {me.id, f.id});
    int rights = 0;
    if (q.next()) {
        o["name"] = jsonText(q.value(1).toString());
        o["parent_id"] = jsonOpt(optId(q.value(0)));
        rights = int(q.value(2).toLongLong());
    } else {
        // No stored view row for this folder: the rights are worked out from the grants, and name
        // and parent stay those of the owner.
        rights = _folderPermissions(me, f);
    }
    Database::Rows owner =
        _db.exec(QStringLiteral("SELECT name FROM users WHERE id = ?"), {f.ownerId});
    o["owner_name"] = jsonText(owner.next() ? owner.value(0).toString() : QString());
    bj::array codes;
    for (const QString& c : perm::codes(rights))
        codes.push_back(jsonText(c));
    o["permissions"] = std::move(codes);
    return o;
}

// Files and folders share one set of names within a folder, so both tables are asked. Names are
// compared exactly: "Notas" and "notas" can stand side by side. Callers run this inside the
// transaction that then writes, which keeps the name free until it is taken.
void Store::_checkSiblingFree(qint64 ownerId, std::optional<qint64> parentId, const QString& name,
                              std::optional<qint64> exceptFolder,
                              std::optional<qint64> exceptFile) {
    // The except ids let an item that is renamed or moved pass over its own row. When none is
    // given, "id IS NOT NULL" holds for every row and nothing is left out.
    const QVariant folder = _db.scalar(
        QStringLiteral("SELECT id FROM folders WHERE owner_id = ? AND parent_id IS ? AND name = ? "
                       "AND trashed_at IS NULL AND id IS NOT ?"),
        {ownerId, nullable(parentId), name, nullable(exceptFolder)});
    const QVariant file = _db.scalar(
        QStringLiteral("SELECT id FROM files WHERE owner_id = ? AND folder_id IS ? AND name = ? "
                       "AND trashed_at IS NULL AND id IS NOT ?"),
        {ownerId, nullable(parentId), name, nullable(exceptFile)});
    // At the top of a user's area the folders shared with them take their names too.
    if (folder.isValid() || file.isValid() || (!parentId && _sharedRootNamed(ownerId, name)))
        throw ApiError::invalid(
            QStringLiteral("Ya existe un elemento llamado «%1» en esta carpeta").arg(name));
}

bool Store::_sharedRootNamed(qint64 userId, const QString& name) {
    return _db
        .scalar(QStringLiteral("SELECT 1 FROM shared_view WHERE user_id = ? AND parent_id IS NULL "
                               "AND name = ?"),
                {userId, name})
        .isValid();
}

FolderRow Store::createFolder(const User& me, const QString& name, std::optional<qint64> parentId) {
    validateName(name);
    Database::Transaction tx(_db);
    qint64 owner = me.id;
    // A folder made inside a shared folder belongs to the owner of that area, not to the user who
    // makes it. Its whole path thus keeps one owner_id, which the name and listing queries depend
    // on.
    if (parentId) owner = requireFolder(me, *parentId, perm::Write, kReadOnlyFolder).ownerId;
    _checkSiblingFree(owner, parentId, name, std::nullopt, std::nullopt);
    const QString t = now();
    const qint64 id = _db.insert(QStringLiteral("INSERT INTO folders (owner_id, parent_id, name, "
                                                "created_at, updated_at) VALUES (?, ?, ?, ?, ?)"),
                                 {owner, nullable(parentId), name, t, t});
    const FolderRow f{id, owner, parentId, name, t, t};
    _event(owner, "folder_created", "folder", id, _folderMeta(f));
    // The event above went to the owner alone. Whoever sees the parent now sees the new folder too
    // and learns of it when their view is refreshed. A folder at the top has no parent whose
    // grants it could take over, so nobody else is concerned.
    if (parentId) _refreshViews(_viewersOf(*parentId));
    tx.commit();
    return f;
}

// The parent is optional twice over: an empty outer value leaves the folder where it is, while an
// outer value holding an empty inner one moves it to the top. Values equal to the present ones
// count as no change, so repeating a request adds no event.
FolderRow Store::updateFolder(const User& me, qint64 id, const std::optional<QString>& name,
                              const std::optional<std::optional<qint64>>& parent) {
    Database::Transaction tx(_db);
    FolderRow f = requireFolder(me, id, perm::Any);
    const bool renaming = name && *name != f.name;
    const bool moving = parent && *parent != f.parentId;
    if (renaming) {
        validateName(*name);
        requireFolder(me, id, perm::Rename);
    }
    if (moving) {
        requireFolder(me, id, perm::Relocate);
        if (*parent) {
            const FolderRow target = requireFolder(me, **parent, perm::Write);
            // Each folder and file row carries its owner_id, and a move writes only the row of the
            // folder itself. Moving to another area would leave everything below with the former
            // owner.
            if (target.ownerId != f.ownerId)
                throw ApiError::invalid(QStringLiteral("No se puede mover a otra área"));
            if (folderInSubtree(target.id, f.id))
                throw ApiError::invalid(
                    QStringLiteral("No se puede mover una carpeta dentro de sí misma"));
        } else if (f.ownerId != me.id) {
            // Only the owner can move something to the top of the area; the top is not a folder,
            // so no grant can cover it.
            throw ApiError::forbidden();
        }
    }
    if (!renaming && !moving) return f;
    const QString newName = renaming ? *name : f.name;
    const std::optional<qint64> newParent = moving ? *parent : f.parentId;
    _checkSiblingFree(f.ownerId, newParent, newName, f.id, std::nullopt);
    // Those who saw it, and those who see where it goes.
    std::set<qint64> viewers = _viewersOf(f.id);
    if (moving && newParent) viewers.merge(_viewersOf(*newParent));
    f.updatedAt = now();
    _db.exec(
        QStringLiteral("UPDATE folders SET name = ?, parent_id = ?, updated_at = ? WHERE id = ?"),
        {newName, nullable(newParent), f.updatedAt, f.id});
    // A request that renames and moves gives two events. The first carries the new name with the
    // old parent, the second the new name with the new parent, so each describes one step that a
    // client can apply by itself.
    if (renaming) {
        f.name = newName;
        _event(f.ownerId, "folder_renamed", "folder", f.id, _folderMeta(f));
    }
    if (moving) {
        f.parentId = newParent;
        _event(f.ownerId, "folder_moved", "folder", f.id, _folderMeta(f));
    }
    _refreshViews(viewers);
    tx.commit();
    return f;
}

// Trashes a folder with everything below it in a single transaction: a failure halfway leaves the
// whole tree as it was, and no client sees half of it gone.
void Store::trashFolder(const User& me, qint64 id) {
    Database::Transaction tx(_db);
    const FolderRow root = requireFolder(me, id, perm::Remove);
    const std::set<qint64> viewers = _viewersOf(root.id);
    const QString t = now();
    // Depth first: a client applying the events removes the files of a
    // folder, then its sub-folders, then the folder itself.
    std::function<void(const FolderRow&)> trash = [&](const FolderRow& folder) {
        // childFiles returns a finished vector, so its rows can be changed during the walk. A
        // file's lock goes with it. The views are refreshed only after the walk, so these events
        // still find the users who see the folder.
        for (const FileRow& file : childFiles(folder.ownerId, folder.id)) {
            _db.exec(QStringLiteral("UPDATE files SET trashed_at = ? WHERE id = ?"), {t, file.id});
            _db.exec(QStringLiteral("DELETE FROM locks WHERE file_id = ?"), {file.id});
            _event(file.ownerId, "file_deleted", "file", file.id, _fileMeta(file));
        }
        for (const FolderRow& sub : childFolders(folder.ownerId, folder.id))
            trash(sub);
        // The row is marked, not deleted. Its grants and the versions of its files remain in their
        // tables, and the trashed_at condition in the queries is what hides the folder.
        _db.exec(QStringLiteral("UPDATE folders SET trashed_at = ? WHERE id = ?"), {t, folder.id});
        _event(folder.ownerId, "folder_deleted", "folder", folder.id, _folderMeta(folder));
    };
    trash(root);
    // The files went with their own events; the folders go from the views.
    _refreshViews(viewers);
    tx.commit();
}

// Follows updateFolder, including the doubly optional folder and the silent return when nothing
// changes. Files have no subtree, so there is no loop to check for, and no view changes because
// views list folders only.
FileRow Store::updateFile(const User& me, qint64 id, const std::optional<QString>& name,
                          const std::optional<std::optional<qint64>>& folder) {
    Database::Transaction tx(_db);
    FileRow f = requireFileById(me, id, perm::Any);
    const bool renaming = name && *name != f.name;
    const bool moving = folder && *folder != f.folderId;
    if (renaming) {
        validateName(*name);
        requireFileById(me, id, perm::Rename);
    }
    if (moving) {
        requireFileById(me, id, perm::Relocate);
        if (*folder) {
            const FolderRow target = requireFolder(me, **folder, perm::Write);
            if (target.ownerId != f.ownerId)
                throw ApiError::invalid(QStringLiteral("No se puede mover a otra área"));
        } else if (f.ownerId != me.id) {
            throw ApiError::forbidden();
        }
    }
    if (!renaming && !moving) return f;
    const QString newName = renaming ? *name : f.name;
    const std::optional<qint64> newFolder = moving ? *folder : f.folderId;
    _checkSiblingFree(f.ownerId, newFolder, newName, std::nullopt, f.id);
    // Taken before the row changes: users who lose sight of the file are told of its deletion
    // under the name and folder they knew.
    const bj::object oldMeta = _fileMeta(f);
    const std::set<qint64> sawIt =
        moving && f.folderId ? _viewersOf(*f.folderId, perm::Content) : std::set<qint64>{};
    f.updatedAt = now();
    _db.exec(
        QStringLiteral("UPDATE files SET name = ?, folder_id = ?, updated_at = ? WHERE id = ?"),
        {newName, nullable(newFolder), f.updatedAt, f.id});
    if (renaming) {
        f.name = newName;
        _event(f.ownerId, "file_renamed", "file", f.id, _fileMeta(f));
    }
    if (moving) {
        f.folderId = newFolder;
        _event(f.ownerId, "file_moved", "file", f.id, _fileMeta(f));
        // Moved out of what someone sees: gone, for them.
        const std::set<qint64> seeIt =
            newFolder ? _viewersOf(*newFolder, perm::Content) : std::set<qint64>{};
        // Whoever sees the new folder was told of the move by _event. With viewers {2, 3} of the
        // old folder and {3, 4} of the new one, 3 and 4 get file_moved and 2 gets file_deleted;
        // without the latter, 2 would go on listing the file.
        for (const qint64 user : sawIt)
            if (!seeIt.contains(user)) _eventFor(user, "file_deleted", "file", f.id, oldMeta);
    }
    tx.commit();
    return f;
}

// The rights are checked inside the transaction, on the row the caller passes in. The file is only
// marked as trashed: its versions and its blob stay, and the blob may be shared with other files
// of the same content.
void Store::trashFile(const User& me, const FileRow& file) {
    Database::Transaction tx(_db);
    checkBits(_filePermissions(me, file), perm::Remove);
    _db.exec(QStringLiteral("UPDATE files SET trashed_at = ? WHERE id = ?"), {now(), file.id});
    _db.exec(QStringLiteral("DELETE FROM locks WHERE file_id = ?"), {file.id});
    _event(file.ownerId, "file_deleted", "file", file.id, _fileMeta(file));
    tx.commit();
}

// Seeing that a file exists is not enough for its history, which shows the hash and size of each
// past content: this needs the Content right.
bj::array Store::fileVersions(const User& me, qint64 fileId) {
    requireFileById(me, fileId, perm::Content);
    bj::array out;
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT version, size, hash_sha256, created_by, "
                                "created_at FROM file_versions WHERE file_id = ? ORDER "
                                "BY version DESC"),
                 {fileId});
    while (q.next()) {
        bj::object o;
        o["version"] = q.value(0).toLongLong();
        o["size"] = q.value(1).toLongLong();
        o["hash_sha256"] = jsonText(q.value(2).toString());
        o["created_by"] = jsonOpt(optId(q.value(3)));
        o["created_at"] = jsonText(q.value(4).toString());
        out.push_back(std::move(o));
    }
    return out;
}

// Pages count from 1. There are two ways through: the plain list of a user without shares is read
// page by page from an index, and any other list is worked out once as a row of ids from which
// pages are cut.
bj::object Store::searchFiles(const User& me, const QString& q, qint64 page, qint64 perPage) {
    qint64 total = 0;
    bj::array data;
    // The count, the page and where it ends are read from one state of the
    // database: what is remembered of a listing is stamped with the count of
    // changes (file_counts) it was read at, and holds while that stays.
    const Database::Snapshot snapshot(_db);
    // The whole list is what the user syncs: their own files and those of
    // shared folders whose content they may have. A search also finds what
    // they may only see.
    const int mask = q.isEmpty() ? int(perm::Content) : int(perm::All);
    // Tells whether rows of other owners can belong to the list at all. A single match settles it,
    // hence LIMIT 1.
    const bool shares = _db.scalar(QStringLiteral("SELECT 1 FROM shared_view WHERE user_id = ? "
                                                  "AND (rights & ?) != 0 LIMIT 1"),
                                   {me.id, mask})
                            .isValid();
    // With 50 to a page, page 3 starts at (3 - 1) * 50 = 100, counted from 0.
    const qint64 first = (page - 1) * perPage; // where the page starts in the list
    if (!shares && q.isEmpty()) {
        // The whole list (a client's every full comparison pages through
        // it): its total as counted when files come and go, its page read
        // from the files_listed index, sought from where an earlier page of
        // the same size ended rather than counted off from the start.
        qint64 changes = -1;
        {
            Database::Rows counts =
                _db.exec(QStringLiteral("SELECT live, changes FROM file_counts WHERE owner_id = ?"),
                         {me.id});
            // Without a row no file or view of this user was ever counted: the total stays 0, and
            // changes stays -1, which keeps this listing from being remembered below.
            if (counts.next()) {
                total = counts.value(0).toLongLong();
                changes = counts.value(1).toLongLong();
            }
        }
        std::optional<ListingEnd> from;
        qint64 skip = first;
        {
            const std::lock_guard lock(_listingLock);
            const auto it = _listingEnds.find({me.id, perPage});
            if (it != _listingEnds.end() && it->second.changes == changes) {
                // lower_bound finds the first remembered page at or after the wanted one, so the
                // entry before it is the nearest earlier end. With 100 to a page, ends known for
                // pages 1 and 2 and page 5 wanted: first is 400, the end of page 2 is used and
                // skip becomes 400 - 2 * 100 = 200. When it returns begin(), no earlier end is
                // known and the page is counted off from the start.
                auto end = it->second.ends.lower_bound(page);
                if (end != it->second.ends.begin()) {
                    --end;
                    from = end->second;
                    skip = first - end->first * perPage;
                }
            }
        }
        // The ">=" on the name gives the index a place to start from. The second condition then
        // drops the remembered file and those before it among names that are equal apart from
        // case, where the id decides the order.
        Database::Rows rows =
            from ? _db.exec(QStringLiteral("SELECT %1 FROM files WHERE owner_id = ? AND trashed_at "
                                           "IS NULL AND name COLLATE NOCASE >= ? AND (name "
                                           "COLLATE NOCASE > ? OR id > ?) ORDER BY name COLLATE "
                                           "NOCASE, id LIMIT ? OFFSET ?")
                                .arg(kFileCols),
                            {me.id, from->name, from->name, from->id, perPage, skip})
                 : _db.exec(QStringLiteral("SELECT %1 FROM files WHERE owner_id = ? AND trashed_at "
                                           "IS NULL ORDER BY name COLLATE NOCASE, id LIMIT ? "
                                           "OFFSET ?")
                                .arg(kFileCols),
                            {me.id, perPage, skip});
        std::optional<ListingEnd> last;
        while (rows.next()) {
            const FileRow f = fileFrom(rows);
            data.push_back(fileJson(f));
            last = ListingEnd{f.name, f.id};
        }
        // The ends of one listing share one change count. An end read at another count may no
        // longer mark the same place, so a new count throws all of them out before this one is
        // stored. The size limits bound the memory and cost no more than a slower next page.
        if (last && changes >= 0) {
            const std::lock_guard lock(_listingLock);
            if (_listingEnds.size() >= kListingsKept) _listingEnds.clear();
            ListingEnds& ends = _listingEnds[{me.id, perPage}];
            if (ends.changes != changes || ends.ends.size() >= kListingEndsKept) {
                ends.changes = changes;
                ends.ends.clear();
            }
            ends.ends[page] = *last;
        }
    } else {
        // A list that is filtered: with shares (rarely large), or a search.
        // Its files in order are read whole once, and later pages are cut
        // from them while nothing they depend on changes: the user's own
        // files for a search of them, any file or view for one with shares.
        const QString changesSql =
            shares ? QStringLiteral("SELECT coalesce(sum(changes), 0) FROM file_counts")
                   : QStringLiteral("SELECT coalesce((SELECT changes FROM file_counts WHERE "
                                    "owner_id = ?), 0)");
        const qint64 changes =
            _db.scalar(changesSql, shares ? QVariantList{} : QVariantList{me.id}).toLongLong();
        // Whether shares take part belongs to the key, because the two kinds are stamped with
        // different counts: one sums the changes of all owners, the other has those of this user
        // only. They could agree by chance.
        const FilteredKey key{me.id, q, shares};
        std::shared_ptr<const std::vector<qint64>> ids;
        {
            const std::lock_guard lock(_listingLock);
            const auto it = _filteredListings.find(key);
            if (it != _filteredListings.end() && it->second.changes == changes)
                ids = it->second.ids;
        }
        // Another thread may build the same listing at the same time, as the mutex is not held
        // during the query. Both get the same ids for the same count, and the later one simply
        // replaces the earlier.
        if (!ids) {
            const QString mine =
                shares ? QStringLiteral("(owner_id = ? OR folder_id IN (SELECT folder_id FROM "
                                        "shared_view WHERE user_id = ? AND (rights & ?) != 0))")
                       : QStringLiteral("owner_id = ?");
            // The values must follow the placeholders: first the owner, then, with shares, the
            // viewer and the mask for the subquery.
            QVariantList whose{me.id};
            if (shares) whose << me.id << mask;
            // Matching happens here rather than in SQL: SQLite folds case for
            // ASCII only, and names are compared literally (no LIKE
            // wildcards).
            auto found = std::make_shared<std::vector<qint64>>();
            Database::Rows all = _db.exec(
                QStringLiteral("SELECT id, name FROM files WHERE %1 AND trashed_at IS NULL "
                               "ORDER BY name COLLATE NOCASE, id")
                    .arg(mine),
                whose);
            while (all.next())
                if (q.isEmpty() || all.value(1).toString().contains(q, Qt::CaseInsensitive))
                    found->push_back(all.value(0).toLongLong());
            // The local pointer holds its own share of the vector, so the page can still be cut
            // after another thread clears the map.
            ids = found;
            const std::lock_guard lock(_listingLock);
            if (_filteredListings.size() >= kListingsKept) _filteredListings.clear();
            _filteredListings[key] = FilteredListing{changes, std::move(found)};
        }
        total = qint64(ids->size());
        // With 23 matches and 10 to a page, page 3 covers positions 20 to 22. A page past the end
        // runs through nothing and returns an empty list with the right total.
        for (qint64 i = first; i < std::min(total, first + perPage); ++i)
            if (auto f = fileRowById((*ids)[size_t(i)])) data.push_back(fileJson(*f));
    }
    bj::object out;
    out["data"] = std::move(data);
    out["current_page"] = page;
    out["per_page"] = perPage;
    out["total"] = total;
    // Rounds up: 23 files at 10 to a page give (23 + 9) / 10 = 3 pages. An empty list still counts
    // as one page.
    out["last_page"] = std::max<qint64>(1, (total + perPage - 1) / perPage);
    return out;
}

// Returns events strictly after since, so a client passes the id of the last event it applied and
// asks again until nothing comes. Ids are numbered over all users together, so gaps in one user's
// feed are normal and do not mean a lost event.
bj::array Store::changes(const User& me, qint64 since, qint64 limit) {
    bj::array out;
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT id, event_type, resource_type, resource_id, "
                                "metadata, created_at FROM events WHERE user_id = ? AND "
                                "id > ? ORDER BY id LIMIT ?"),
                 {me.id, since, limit});
    while (q.next()) {
        bj::object o;
        o["id"] = q.value(0).toLongLong();
        o["event_type"] = jsonText(q.value(1).toString());
        o["resource_type"] = jsonText(q.value(2).toString());
        o["resource_id"] = q.value(3).toLongLong();
        o["metadata"] = json::parse(q.value(4).toString());
        o["created_at"] = jsonText(q.value(5).toString());
        out.push_back(std::move(o));
    }
    return out;
}

// ---- uploads -------------------------------------------------------------

QString Store::uploadDataPath(const QString& uuid) const {
    return _dataDir + QStringLiteral("/uploads/") + uuid + QStringLiteral(".part");
}

// The random name keeps bodies received at the same time apart, and the suffix is what the
// constructor looks for when it clears leftovers.
QString Store::incomingBodyPath() const {
    return _dataDir + QStringLiteral("/uploads/") + crypto::randomHex(16) + QStringLiteral(".body");
}

// Different chunks of an upload may be written side by side, but the same index cannot be written
// twice at once, since both writers would fill the same stretch of the file. Each successful entry
// has to be matched by a leaveWrite, or a waiting completion never goes on.
void UploadGate::enterWrite(const QString& uuid, qint64 index) {
    const std::lock_guard lock(_lock);
    State& s = _uploads[uuid];
    if (s.frozen)
        throw ApiError::conflict(
            QStringLiteral("La subida se está completando y ya no admite fragmentos"));
    if (s.writing.contains(index))
        throw ApiError::conflict(QStringLiteral("Ese fragmento ya se está recibiendo"));
    s.writing.insert(index);
}

// The last writer drops the upload's entry so that idle uploads take no room, except when it is
// frozen: the entry then belongs to the completion, which waits on it and removes it in thaw.
void UploadGate::leaveWrite(const QString& uuid, qint64 index) {
    const std::lock_guard lock(_lock);
    const auto it = _uploads.find(uuid);
    if (it == _uploads.end()) return;
    it->writing.remove(index);
    if (it->writing.isEmpty() && !it->frozen) _uploads.erase(it);
    _changed.notify_all();
}

// Closes the upload to new chunks and, if asked, waits for those under way. Without wait, a chunk
// still being received is a conflict and nothing is frozen. Of two completions of one upload, the
// second is refused.
void UploadGate::freeze(const QString& uuid, bool wait) {
    std::unique_lock lock(_lock);
    State& s = _uploads[uuid];
    if (s.frozen) throw ApiError::conflict(QStringLiteral("La subida ya se está completando"));
    if (!wait && !s.writing.isEmpty())
        throw ApiError::conflict(
            QStringLiteral("Aún se están recibiendo fragmentos de esta subida"));
    // Set before the wait, so that no new chunk gets in while the running ones end; otherwise a
    // client that keeps sending could hold the completion up without end.
    s.frozen = true;
    // Looks the entry up again on each wake-up instead of using s: the mutex is free during the
    // wait, and entries added for other uploads may move this one in memory.
    _changed.wait(lock, [&] { return _uploads[uuid].writing.isEmpty(); });
}

bool UploadGate::writing(const QString& uuid) {
    const std::lock_guard lock(_lock);
    const auto it = _uploads.constFind(uuid);
    return it != _uploads.constEnd() && !it->writing.isEmpty();
}

// Forgets the state altogether, so after a completion that failed the upload takes chunks again.
void UploadGate::thaw(const QString& uuid) {
    const std::lock_guard lock(_lock);
    _uploads.remove(uuid);
}

// Keeps the upload frozen for as long as this object lives. If freeze throws, the object was never
// built and its destructor does not run, so a refused second completion cannot thaw the upload
// under the first.
Store::Completion::Completion(Store& store, QString uuid, bool waitForChunks)
    : _store(store)
    , _uuid(std::move(uuid)) {
    _store._gate.freeze(_uuid, waitForChunks);
}

Store::Completion::~Completion() {
    _store._gate.thaw(_uuid);
}

// Checks and records what is going to be sent; no bytes move yet. With fileUuid it prepares a new
// version, and owner and folder come from that file whatever folderId says. Without it, a new file
// is meant for the given folder, or for the top of the user's own area.
UploadRow Store::initiateUpload(const User& me, const QString& name, qint64 size,
                                const QString& mimeType, qint64 chunkSize,
                                const std::optional<QString>& fileUuid,
                                std::optional<qint64> folderId,
                                const std::optional<QString>& baseSha256) {
    validateName(name);
    if (baseSha256 && !fileUuid)
        throw ApiError::invalid(QStringLiteral("«base_sha256» solo vale con «file_uuid»"));
    if (baseSha256 && !BlobStore::isHash(*baseSha256))
        throw ApiError::invalid(
            QStringLiteral("«base_sha256» debe ser un SHA-256 en hexadecimal en minúsculas"));
    if (size < 0) throw ApiError::invalid(QStringLiteral("El tamaño no puede ser negativo"));
    if (chunkSize < 1 || chunkSize > kMaxChunkSize)
        throw ApiError::invalid(
            QStringLiteral("El tamaño de fragmento debe estar entre 1 y %1 bytes")
                .arg(kMaxChunkSize));
    UploadRow up;
    up.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    up.userId = me.id;
    up.name = name;
    up.size = size;
    up.chunkSize = chunkSize;
    up.mimeType = mimeType;
    if (fileUuid) {
        const FileRow f = requireFileByUuid(me, *fileUuid, perm::Write, kReadOnlyFile);
        // Refused at once when it is already too late; checked again at the
        // completion, which is where it counts.
        if (baseSha256 && *baseSha256 != f.hash) throw StaleBase(f.uuid, f.hash);
        up.fileUuid = f.uuid;
        up.ownerId = f.ownerId;
        up.folderId = f.folderId;
        up.baseSha256 = baseSha256;
    } else {
        up.ownerId = me.id;
        if (folderId)
            up.ownerId = requireFolder(me, *folderId, perm::Write, kReadOnlyFolder).ownerId;
        up.folderId = folderId;
        // Only a folder of that name stands in the way, or a shared folder shown at the top. A
        // file of that name is no obstacle: finishUpload then adds a version to it.
        if (_db.scalar(
                   QStringLiteral("SELECT id FROM folders WHERE owner_id = ? AND parent_id IS ? "
                                  "AND name = ? AND trashed_at IS NULL"),
                   {up.ownerId, nullable(folderId), name})
                .isValid() ||
            (!folderId && _sharedRootNamed(up.ownerId, name)))
            throw ApiError::invalid(
                QStringLiteral("Ya existe una carpeta llamada «%1» en esta carpeta").arg(name));
    }
    // The upload may lie idle for 24 hours. Each chunk that is finished sets this time anew, so a
    // long transfer does not run out while it makes progress.
    const QString t = now();
    const QString expires =
        QDateTime::currentDateTimeUtc().addSecs(24 * 3600).toString(Qt::ISODateWithMs);
    const auto text = [](const std::optional<QString>& s) {
        return s ? QVariant(*s) : QVariant(QMetaType::fromType<QString>());
    };
    _db.exec(QStringLiteral("INSERT INTO uploads (uuid, user_id, owner_id, folder_id, file_uuid, "
                            "name, size, chunk_size, mime_type, created_at, expires_at, "
                            "base_sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
             {up.uuid, me.id, up.ownerId, nullable(up.folderId), text(up.fileUuid), name, size,
              chunkSize, mimeType, t, expires, text(up.baseSha256)});
    return up;
}

// Asking for the user in the query makes another user's upload look the same as one that does not
// exist. The two nullable texts are set only when present, because an empty optional and an empty
// string mean different things to finishUpload.
UploadRow Store::requireUpload(const User& me, const QString& uuid) {
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT uuid, user_id, owner_id, folder_id, file_uuid, "
                                "name, size, chunk_size, mime_type, base_sha256 FROM uploads "
                                "WHERE uuid = ? AND user_id = ?"),
                 {uuid, me.id});
    if (!q.next()) throw ApiError::notFound();
    UploadRow up;
    up.uuid = q.value(0).toString();
    up.userId = q.value(1).toLongLong();
    up.ownerId = q.value(2).toLongLong();
    up.folderId = optId(q.value(3));
    if (!q.value(4).isNull()) up.fileUuid = q.value(4).toString();
    up.name = q.value(5).toString();
    up.size = q.value(6).toLongLong();
    up.chunkSize = q.value(7).toLongLong();
    up.mimeType = q.value(8).toString();
    if (!q.value(9).isNull()) up.baseSha256 = q.value(9).toString();
    return up;
}

// An upload's bytes handed over in order and hashed on the store's hashing
// threads, so that the hashing runs beside the receiving and writing instead
// of after it. At most a few blocks wait; a writer ahead of the hash waits
// for room. No thread is held while nothing waits.
class Store::HashPipe {
public:
    explicit HashPipe(QThreadPool& pool)
        : _pool(pool) {}
    // A drain running on the pool uses this object's members, so it has to be over before they go.
    ~HashPipe() { _waitIdle(); }
    HashPipe(const HashPipe&) = delete;
    HashPipe& operator=(const HashPipe&) = delete;

    // Takes bytes in file order from one writer at a time. A queued block is a copy, so the caller
    // may reuse its buffer at once.
    void add(const char* data, qint64 size) {
        std::unique_lock lock(_lock);
        if (!_draining && size <= kInline) {
            // A small piece with nothing waiting: hashed here, without
            // waking a thread. Only the writer holding the pipe adds.
            lock.unlock();
            _sha.add(data, size);
            return;
        }
        // Room is checked before the block is counted, so the queue can pass its limit by one
        // block: with 7 MiB waiting, a block of 4 MiB goes in and makes 11. In return, a block
        // larger than the limit does not wait forever.
        _changed.wait(lock, [&] { return _queued < kMaxQueued; });
        _blocks.emplace_back(data, qsizetype(size));
        _queued += size;
        // Starts a task only when none is running. With one drain at a time the blocks reach the
        // hash in order, and the hash itself needs no lock.
        if (!_draining) {
            _draining = true;
            _pool.start([this] { _drain(); });
        }
    }
    // The hash of everything added.
    QString hex() {
        _waitIdle();
        return _sha.hex();
    }

private:
    static constexpr qint64 kMaxQueued = 8 << 20;
    static constexpr qint64 kInline = 64 * 1024;

    void _waitIdle() {
        std::unique_lock lock(_lock);
        _changed.wait(lock, [&] { return !_draining; });
    }
    // Empties the queue on a pool thread. The mutex is let go while a block is hashed, so the
    // writer can queue the next one meanwhile.
    void _drain() {
        std::unique_lock lock(_lock);
        while (!_blocks.empty()) {
            QByteArray block = std::move(_blocks.front());
            _blocks.pop_front();
            lock.unlock();
            _sha.add(block);
            lock.lock();
            // Taken off only after hashing, so the limit counts the block in work as well as those
            // that wait.
            _queued -= block.size();
            _changed.notify_all();
        }
        // Cleared under the same hold of the mutex that saw the queue empty. A block added later
        // finds it false and starts a new drain, so none is left lying without a task.
        _draining = false;
        _changed.notify_all();
    }

    QThreadPool& _pool;
    Sha256 _sha;
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<QByteArray> _blocks;
    qint64 _queued = 0;
    bool _draining = false;
};

// Raising the generation disowns a pipe that is out on loan: its writer compares the number it
// took along and, finding another, does not hand the pipe back. Clearing lent lets the next writer
// at offset 0 begin a new hash at once.
void Store::RunningHash::restart() {
    upTo = 0;
    pipe.reset();
    lent = false;
    ++generation;
}

// Opens one chunk for writing and, when it continues the running hash, borrows that hash's pipe.
// The index is checked first, so an index out of range touches neither the gate nor the file.
Store::ChunkWriter::ChunkWriter(Store& store, const UploadRow& up, qint64 index)
    : _store(store)
    , _up(up)
    , _index(index) {
    if (index < 0 || index >= up.chunkCount())
        throw ApiError::invalid(QStringLiteral("Índice de fragmento fuera de rango: %1 (hay %2)")
                                    .arg(index)
                                    .arg(up.chunkCount()));
    // With chunks of 4 MiB, index 2 starts at 8 MiB. The expected size is asked per index because
    // the last chunk may be shorter.
    _offset = index * up.chunkSize;
    _expected = up.expectedChunkSize(index);
    _store._gate.enterWrite(up.uuid, index);
    // Chunks land at their place in one file.
    _file.setFileName(_store.uploadDataPath(up.uuid));
    // ReadWrite is needed although nothing is read: WriteOnly alone would truncate the file and
    // wipe the chunks already there. Seeking past the end is fine, as chunks may come in any
    // order.
    if (!_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || !_file.seek(_offset)) {
        // A constructor that throws gets no destructor call, so the gate has to be left by hand
        // here.
        _store._gate.leaveWrite(up.uuid, index);
        throw std::runtime_error("cannot write chunk: " + _file.errorString().toStdString());
    }
    const std::lock_guard lock(_store._hashLock);
    RunningHash& h = _store._hashes[up.uuid];
    // Bytes already hashed are written again: the hash starts over.
    if (_offset < h.upTo) h.restart();
    h.total = up.size;
    // Only the chunk that begins exactly where the hash stands can carry it on. If chunks 0, 2 and
    // 1 arrive one after the other in that order, 0 and 1 are hashed on the way in, while 2 finds
    // the hash at the start of chunk 1, gets no pipe, and is read from disk by uploadDigest.
    if (_offset == h.upTo && !h.lent) {
        _pipe = h.pipe ? std::move(h.pipe) : std::make_unique<HashPipe>(_store._hashers);
        h.lent = true;
        _generation = h.generation;
    }
}

// An abandoned chunk is forgotten before the gate is left. A completion waiting there then already
// finds the chunk missing instead of counting one that was half overwritten.
Store::ChunkWriter::~ChunkWriter() {
    if (!_finished) _forget();
    _store._gate.leaveWrite(_up.uuid, _index);
}

void Store::ChunkWriter::_forget() {
    // Part of this chunk may have replaced what was there: it must be sent
    // again, and a hash it was extending starts over.
    try {
        _store._db.exec(
            QStringLiteral("DELETE FROM upload_chunks WHERE upload_uuid = ? AND idx = ?"),
            {_up.uuid, _index});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-devserver: forgetting a chunk failed: %s\n", e.what());
    }
    if (!_pipe) return;
    // Dropped before the mutex is taken: destroying the pipe waits for its queued blocks, and
    // other uploads should not stand still for that.
    _pipe.reset();
    const std::lock_guard lock(_store._hashLock);
    RunningHash& h = _store._hashes[_up.uuid];
    // If the generation differs, someone else has already started the hash over, and that newer
    // one must be left alone.
    if (h.generation == _generation) h.restart();
}

void Store::ChunkWriter::write(const char* data, qint64 size) {
    // Checked before anything is written, because surplus bytes would land in the place of the
    // next chunk.
    if (_written + size > _expected)
        throw ApiError::invalid(
            QStringLiteral("Tamaño de fragmento incorrecto: más de %1 bytes").arg(_expected));
    if (_file.write(data, size) != size)
        throw std::runtime_error("cannot write chunk: " + _file.errorString().toStdString());
    // The hash gets the bytes only after the file took them, in the same order, so the two stay in
    // step.
    if (_pipe) _pipe->add(data, size);
    _written += size;
}

// Makes the chunk count. The row is written only once the size is right and the file is flushed
// and closed, so a row in upload_chunks means that the chunk is complete in the file. A caller
// that skips this, or in which it throws, loses the chunk in the destructor.
void Store::ChunkWriter::finish() {
    if (_written != _expected)
        throw ApiError::invalid(
            QStringLiteral("Tamaño de fragmento incorrecto: %1 bytes, se esperaban %2")
                .arg(_written)
                .arg(_expected));
    if (!_file.flush())
        throw std::runtime_error("cannot write chunk: " + _file.errorString().toStdString());
    _file.close();
    Database::Transaction tx(_store._db);
    _store._db.exec(
        QStringLiteral("INSERT INTO upload_chunks (upload_uuid, idx, size) VALUES (?, ?, ?) "
                       "ON CONFLICT(upload_uuid, idx) DO UPDATE SET size = excluded.size"),
        {_up.uuid, _index, _written});
    _store._db.exec(
        QStringLiteral("UPDATE uploads SET expires_at = ? WHERE uuid = ?"),
        {QDateTime::currentDateTimeUtc().addSecs(24 * 3600).toString(Qt::ISODateWithMs), _up.uuid});
    tx.commit();
    // Set right after the commit: from here on the destructor must not delete the row just stored.
    _finished = true;
    if (!_pipe) return;
    const std::lock_guard lock(_store._hashLock);
    RunningHash& h = _store._hashes[_up.uuid];
    // The pipe goes back only if the hash was not started over meanwhile. upTo then moves to the
    // end of this chunk, which is where the next one may take over.
    if (h.generation == _generation) {
        h.pipe = std::move(_pipe);
        h.upTo = _offset + _written;
        h.lent = false;
    }
    _pipe.reset();
}

// For a chunk that is in memory as a whole. If write or finish throws, the writer's destructor
// removes the record of that chunk, so it has to be sent again.
void Store::putChunk(const User& me, const QString& uploadUuid, qint64 index, const char* data,
                     qint64 size) {
    ChunkWriter chunk(*this, requireUpload(me, uploadUuid), index);
    chunk.write(data, size);
    chunk.finish();
}

// Returns the digest of the assembled file, using what was hashed during receipt and reading only
// the rest. With 10 MiB sent and the hash at 8 MiB, the last 2 MiB are read. Nothing is written to
// the database.
FileDigest Store::uploadDigest(const UploadRow& up) {
    RunningHash h;
    {
        const std::lock_guard lock(_hashLock);
        const auto it = _hashes.find(up.uuid);
        // The hash is taken out of the map, since finishing it uses it up. A later attempt at the
        // same upload finds none and reads the whole file.
        if (it != _hashes.end() && !it->second.lent) h = std::move(it->second);
        if (it != _hashes.end()) _hashes.erase(it);
    }
    // No pipe means that nothing was hashed on the way, as after a server restart, so the file is
    // read from its start.
    if (!h.pipe) {
        h.upTo = 0;
        h.pipe = std::make_unique<HashPipe>(_hashers);
    }
    // Every byte hashed on the way in (the file's size was checked by
    // readyToComplete): nothing to read.
    if (h.upTo == up.size) return {h.pipe->hex(), up.size};
    QFile f(uploadDataPath(up.uuid));
    if (!f.open(QIODevice::ReadOnly) || !f.seek(h.upTo))
        throw std::runtime_error("cannot read upload: " + f.errorString().toStdString());
    // What was not hashed on the way in: chunks that came out of order.
    const qint64 left = std::max<qint64>(0, f.size() - h.upTo);
    // The block is as large as what is left, between 1 byte and 4 MiB: small uploads do not
    // reserve 4 MiB, and the buffer is not empty even when nothing is left to read.
    const qint64 blockSize = std::clamp<qint64>(left, 1, 4 << 20);
    const auto block = std::make_unique_for_overwrite<char[]>(std::size_t(blockSize));
    qint64 size = h.upTo;
    for (;;) {
        const qint64 got = f.read(block.get(), blockSize);
        if (got < 0)
            throw std::runtime_error("cannot read upload: " + f.errorString().toStdString());
        if (got == 0) break;
        h.pipe->add(block.get(), got);
        size += got;
    }
    return {h.pipe->hex(), size};
}

// Confirms that all chunks are there and that their sizes add up, and returns the path of the
// file. coalesce is needed because a sum over no rows is NULL.
QString Store::readyToComplete(const User&, const UploadRow& up) {
    Database::Rows q = _db.exec(
        QStringLiteral(
            "SELECT count(*), coalesce(sum(size), 0) FROM upload_chunks WHERE upload_uuid = ?"),
        {up.uuid});
    q.next();
    const qint64 count = q.value(0).toLongLong();
    const qint64 total = q.value(1).toLongLong();
    if (count != up.chunkCount())
        throw ApiError::invalid(QStringLiteral("Faltan fragmentos: recibidos %1 de %2")
                                    .arg(count)
                                    .arg(up.chunkCount()));
    const QString path = uploadDataPath(up.uuid);
    // An empty upload may have had no chunk that would create its file, so it is made here;
    // finishUpload needs a file to move into the blob store.
    if (up.size == 0) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot create upload file");
    }
    // The recorded sizes and the file on disk are checked separately: the rows could be complete
    // while the file was cut short or lost.
    if (total != up.size || QFileInfo(path).size() != up.size)
        throw ApiError::invalid(
            QStringLiteral("El tamaño total no coincide: %1 bytes, se anunciaron %2")
                .arg(total)
                .arg(up.size));
    return path;
}

// Turns the received file into a new file or a new version, and drops the upload, in one
// transaction. The hash must be that of the upload's file, since the blob is stored under it
// without being read again.
FileRow Store::finishUpload(const User& me, const UploadRow& up, const QString& sha256) {
    Database::Transaction tx(_db);
    std::optional<FileRow> existing;
    if (up.fileUuid) {
        existing = requireFileByUuid(me, *up.fileUuid, perm::Write, kReadOnlyFile);
        // Another version landed since this upload was started (two devices
        // sending one file at once): this one would replace it unseen. The
        // check and the new version are one transaction, so no version can
        // land between them; the uploaded bytes stay where they are.
        if (up.baseSha256 && *up.baseSha256 != existing->hash)
            throw StaleBase(existing->uuid, existing->hash);
    } else {
        // Asked again although initiateUpload did so: hours may lie between the two, and the grant
        // or the folder may be gone by now.
        if (up.folderId) requireFolder(me, *up.folderId, perm::Write, kReadOnlyFolder);
        // A file of the same name in that folder is taken as the one meant: sending a name for the
        // first time makes version 1, sending it again as a new upload makes version 2 of the same
        // file. Only when there is none must the name be free of folders as well.
        Database::Rows q =
            _db.exec(QStringLiteral("SELECT %1 FROM files WHERE owner_id = ? AND "
                                    "folder_id IS ? AND name = ? AND trashed_at IS NULL")
                         .arg(kFileCols),
                     {up.ownerId, nullable(up.folderId), up.name});
        if (q.next())
            existing = fileFrom(q);
        else
            _checkSiblingFree(up.ownerId, up.folderId, up.name, std::nullopt, std::nullopt);
    }
    // The content is put in place before the rows that name it are committed. In the opposite
    // order a crash in between would leave a file whose content is not there.
    _blobs.adopt(uploadDataPath(up.uuid), sha256);
    const QString t = now();
    FileRow f;
    if (existing) {
        f = *existing;
        f.version += 1;
        f.size = up.size;
        f.hash = sha256;
        f.mimeType = up.mimeType;
        f.updatedAt = t;
        _db.exec(QStringLiteral("UPDATE files SET size = ?, hash_sha256 = ?, mime_type = ?, "
                                "version = ?, updated_at = ? WHERE id = ?"),
                 {f.size, f.hash, f.mimeType, f.version, t, f.id});
    } else {
        f.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        f.ownerId = up.ownerId;
        f.folderId = up.folderId;
        f.name = up.name;
        f.size = up.size;
        f.mimeType = up.mimeType;
        f.hash = sha256;
        f.version = 1;
        f.createdAt = f.updatedAt = t;
        f.id = _db.insert(QStringLiteral("INSERT INTO files (uuid, owner_id, folder_id, name, "
                                         "size, mime_type, hash_sha256, version, created_at, "
                                         "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                          {f.uuid, f.ownerId, nullable(f.folderId), f.name, f.size, f.mimeType,
                           f.hash, f.version, t, t});
    }
    // The first version gets a row here too, so the history always includes the current content.
    // created_by is the user who uploaded, who need not be the file's owner.
    _db.exec(QStringLiteral("INSERT INTO file_versions (file_id, version, size, hash_sha256, "
                            "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?)"),
             {f.id, f.version, f.size, f.hash, me.id, t});
    _event(f.ownerId, existing ? "file_updated" : "file_created", "file", f.id, _fileMeta(f));
    _db.exec(QStringLiteral("DELETE FROM upload_chunks WHERE upload_uuid = ?"), {up.uuid});
    _db.exec(QStringLiteral("DELETE FROM uploads WHERE uuid = ?"), {up.uuid});
    tx.commit();
    _forgetHash(up.uuid);
    return f;
}

// True when no chunk is being written and the running hash has reached the announced size, so that
// uploadDigest has nothing to read from disk. It is a forecast: another chunk may start right
// after, so a completion still has to freeze the upload.
bool Store::quickToComplete(const QString& uploadUuid) {
    if (_gate.writing(uploadUuid)) return false;
    const std::lock_guard lock(_hashLock);
    const auto it = _hashes.find(uploadUuid);
    return it != _hashes.end() && !it->second.lent && it->second.upTo == it->second.total;
}

void Store::_forgetHash(const QString& uuid) {
    const std::lock_guard lock(_hashLock);
    _hashes.erase(uuid);
}

// Expiry times are compared as text, which works because both sides have the format of now(). The
// file and the running hash go together with the rows. Returns how many uploads were dropped.
int Store::purgeExpiredUploads() {
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT uuid FROM uploads WHERE expires_at < ?"), {now()});
    QStringList expired;
    while (q.next())
        expired << q.value(0).toString();
    for (const QString& uuid : expired) {
        _forgetHash(uuid);
        QFile::remove(uploadDataPath(uuid));
        _db.exec(QStringLiteral("DELETE FROM upload_chunks WHERE upload_uuid = ?"), {uuid});
        _db.exec(QStringLiteral("DELETE FROM uploads WHERE uuid = ?"), {uuid});
    }
    return int(expired.size());
}

// ---- locks ---------------------------------------------------------------

std::optional<User> Store::_holder(qint64 fileId) {
    // A claim past its time does not count, even while its row still waits for expireLocks to
    // remove it.
    const QVariant uid =
        _db.scalar(QStringLiteral("SELECT user_id FROM locks WHERE file_id = ? AND expires_at > ?"),
                   {fileId, nowMs()});
    if (!uid.isValid()) return std::nullopt;
    return user(uid.toLongLong());
}

// Both branches fill the same keys, with null where there is no holder, so a client need not test
// for missing ones. owned_by_me compares users, not devices: a lock taken on one device shows as
// the user's own on another.
bj::object Store::lockStatus(const User& me, const FileRow& f) {
    bj::object o;
    Database::Rows q =
        _db.exec(QStringLiteral(
                     "SELECT user_id, expires_at FROM locks WHERE file_id = ? AND expires_at > ?"),
                 {f.id, nowMs()});
    if (q.next()) {
        const User holder = user(q.value(0).toLongLong());
        o["locked"] = true;
        o["locked_by"] = jsonText(holder.name);
        o["locked_by_id"] = holder.id;
        o["owned_by_me"] = holder.id == me.id;
        o["expires_at"] = jsonText(isoFromMs(q.value(1).toLongLong()));
    } else {
        o["locked"] = false;
        o["locked_by"] = nullptr;
        o["locked_by_id"] = nullptr;
        o["owned_by_me"] = false;
        o["expires_at"] = nullptr;
    }
    return o;
}

// Returns a change only when the file had no live holder before. Taking one's own lock again
// merely extends it and gives nullopt, as there is nothing new to tell others. The holder is read
// in the transaction that writes, so two users cannot both find the file free.
std::optional<LockChange> Store::acquireLock(const User& me, const FileRow& f) {
    checkBits(_filePermissions(me, f), perm::Lock);
    Database::Transaction tx(_db);
    const auto holder = _holder(f.id);
    if (holder && holder->id != me.id)
        throw ApiError::conflict(
            QStringLiteral("El documento está siendo editado por otro usuario"));
    // An upsert because file_id is the primary key, and an expired row of another user may still
    // be there to be replaced.
    _db.exec(QStringLiteral("INSERT INTO locks (file_id, user_id, expires_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(file_id) DO UPDATE SET user_id = excluded.user_id, "
                            "expires_at = excluded.expires_at"),
             {f.id, me.id, nowMs() + _lockTtlMs});
    tx.commit();
    if (holder) return std::nullopt;
    return LockChange{f.uuid, f.id, me};
}

void Store::renewLock(const User& me, const FileRow& f) {
    // Only an editor keeps the claim alive: one who lost the right lets it expire.
    checkBits(_filePermissions(me, f), perm::Lock);
    Database::Transaction tx(_db);
    const auto holder = _holder(f.id);
    // A lock that ran out is not revived by renewing it: someone else could have held it in
    // between, so it must be acquired anew.
    if (!holder) throw ApiError::conflict(QStringLiteral("El archivo no está bloqueado"));
    if (holder->id != me.id)
        throw ApiError::conflict(
            QStringLiteral("El documento está siendo editado por otro usuario"));
    _db.exec(QStringLiteral("UPDATE locks SET expires_at = ? WHERE file_id = ?"),
             {nowMs() + _lockTtlMs, f.id});
    tx.commit();
}

// Asks for no right on the file, so a user who lost the right to edit can still give up their own
// lock. Releasing a file that is not locked, or whose lock ran out, is no error and returns
// nothing to announce.
std::optional<LockChange> Store::releaseLock(const User& me, const FileRow& f) {
    Database::Transaction tx(_db);
    const auto holder = _holder(f.id);
    if (!holder) return std::nullopt;
    if (holder->id != me.id)
        throw ApiError::forbidden(QStringLiteral("El bloqueo pertenece a otro usuario"));
    _db.exec(QStringLiteral("DELETE FROM locks WHERE file_id = ?"), {f.id});
    tx.commit();
    return LockChange{f.uuid, f.id, me};
}

// Removes locks whose time is up and returns them with an empty user, as nobody released them. The
// "<=" here completes the ">" in _holder: a lock that ends at 1000 is dead for both at exactly
// 1000.
std::vector<LockChange> Store::expireLocks() {
    Database::Transaction tx(_db);
    std::vector<LockChange> out;
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT l.file_id, f.uuid FROM locks l JOIN files f ON "
                                "f.id = l.file_id WHERE l.expires_at <= ?"),
                 {nowMs()});
    while (q.next())
        out.push_back(LockChange{q.value(1).toString(), q.value(0).toLongLong(), {}});
    for (const LockChange& c : out)
        _db.exec(QStringLiteral("DELETE FROM locks WHERE file_id = ? AND expires_at <= ?"),
                 {c.fileId, nowMs()});
    tx.commit();
    return out;
}

// ---- what others share with a user ------------------------------------------

std::set<qint64> Store::_subjectUsers(const QString& subjectType, qint64 subjectId) {
    std::set<qint64> out;
    // Any type other than "user" is taken as a group and gives its present members, none if the
    // group is empty.
    if (subjectType == QLatin1String("user")) {
        out.insert(subjectId);
        return out;
    }
    Database::Rows q = _db.exec(
        QStringLiteral("SELECT user_id FROM group_members WHERE group_id = ?"), {subjectId});
    while (q.next())
        out.insert(q.value(0).toLongLong());
    return out;
}

// Answers from the stored views, so it tells who saw the folder as of the last refresh. The owner
// is not among them. With anyOf 0 every viewer counts, otherwise only those who hold one of the
// given rights.
std::set<qint64> Store::_viewersOf(qint64 folderId, int anyOf) {
    std::set<qint64> out;
    Database::Rows q = _db.exec(
        QStringLiteral("SELECT user_id, rights FROM shared_view WHERE folder_id = ?"), {folderId});
    while (q.next())
        if (anyOf == 0 || (q.value(1).toInt() & anyOf) != 0) out.insert(q.value(0).toLongLong());
    return out;
}

// The join supplies the owner, which shared_view does not hold. It does not ask whether the folder
// is trashed, so _refreshView can still describe a folder that has just gone.
Store::SharedView Store::_storedView(qint64 userId) {
    SharedView out;
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT v.folder_id, f.owner_id, v.parent_id, v.name, v.base_name, "
                                "v.rights FROM shared_view v JOIN folders f ON f.id = v.folder_id "
                                "WHERE v.user_id = ?"),
                 {userId});
    while (q.next())
        out[q.value(0).toLongLong()] =
            SeenFolder{q.value(1).toLongLong(), optId(q.value(2)), q.value(3).toString(),
                       q.value(4).toString(), q.value(5).toInt()};
    return out;
}

// Works out afresh what the user should see: the folders granted to them, everything below those,
// and a name for each one that stands at the top. The earlier view serves only to keep names
// steady. Nothing is written here.
Store::SharedView Store::_currentView(qint64 userId, const SharedView& before) {
    const User me = user(userId);
    // The folders granted to the user, directly or through a group, and
    // everything below them.
    std::vector<qint64> granted;
    {
        Database::Rows q = _db.exec(
            QStringLiteral("SELECT DISTINCT a.folder_id FROM acl a JOIN folders f ON f.id = "
                           "a.folder_id WHERE f.trashed_at IS NULL AND f.owner_id != ? AND ("
                           "(a.subject_type = 'user' AND a.subject_id = ?) OR (a.subject_type = "
                           "'group' AND a.subject_id IN (SELECT group_id FROM group_members "
                           "WHERE user_id = ?))) ORDER BY a.folder_id"),
            {userId, userId, userId});
        while (q.next())
            granted.push_back(q.value(0).toLongLong());
    }
    std::vector<FolderRow> rows;
    std::set<qint64> seen;
    std::deque<FolderRow> queue;
    for (const qint64 id : granted)
        if (auto f = folderRow(id)) queue.push_back(*f);
    // Walks down level by level. A folder can be reached twice, by a grant of its own and from a
    // granted folder above, and seen lets it in once.
    while (!queue.empty()) {
        const FolderRow f = queue.front();
        queue.pop_front();
        if (!seen.insert(f.id).second) continue;
        rows.push_back(f);
        for (const FolderRow& sub : childFolders(f.ownerId, f.id))
            queue.push_back(sub);
    }

    SharedView out;
    std::vector<qint64> tops;
    for (const FolderRow& f : rows) {
        // A folder is at the top when its parent is not in the view. With 5 > 7 > 9 and a grant on
        // 7, folder 7 gets no parent and 9 stays under 7; with a grant on 5 as well, only 5 is at
        // the top. This needs the complete seen set, so it cannot be decided during the walk.
        const bool top = !f.parentId || !seen.contains(*f.parentId);
        out[f.id] = SeenFolder{f.ownerId, top ? std::nullopt : f.parentId, f.name, f.name,
                               _folderPermissions(me, f)};
        if (top) tops.push_back(f.id);
    }
    if (tops.empty()) return out;

    // At the top, beside the user's own folders and files, each shared
    // folder needs a name of its own there: "Proyectos", or when that is
    // taken "Proyectos (Ana García)". A name once given stays while the
    // folder keeps its own.
    std::set<QString> taken;
    // The user's own names come first and do not give way: it is the shared folder that takes
    // another name.
    for (const FolderRow& f : childFolders(userId, std::nullopt))
        taken.insert(folded(f.name));
    for (const FileRow& f : childFiles(userId, std::nullopt))
        taken.insert(folded(f.name));
    std::vector<qint64> toName;
    // Two rounds: folders that can keep the name they had claim it first, and only then are the
    // others named. In a single round a newly shared folder could take the name of one the user
    // already knows, and that one would be renamed.
    for (const qint64 id : tops) {
        SeenFolder& now = out[id];
        const auto was = before.find(id);
        if (was != before.end() && !was->second.parentId && was->second.baseName == now.baseName &&
            !taken.contains(folded(was->second.name))) {
            now.name = was->second.name;
            taken.insert(folded(now.name));
        } else {
            toName.push_back(id);
        }
    }
    for (const qint64 id : toName) {
        SeenFolder& now = out[id];
        const QString owner = user(now.ownerId).name;
        QString name = now.baseName;
        // Tries the plain name, then the one with the owner, then numbers from 2: "Proyectos",
        // "Proyectos (owner)", "Proyectos (owner, 2)". It ends because each further number gives a
        // new name and the taken ones are finite.
        for (int n = 1; taken.contains(folded(name)); ++n)
            name = n == 1 ? QStringLiteral("%1 (%2)").arg(now.baseName, owner)
                          : QStringLiteral("%1 (%2, %3)").arg(now.baseName, owner).arg(n);
        now.name = name;
        taken.insert(folded(name));
    }
    return out;
}

namespace {

// Counts the steps to the top within the view, not within the owner's area: 0 for a folder at the
// top or one that the view does not hold. The seen set ends the count should the parents form a
// loop.
int depthIn(const Store::SharedView& view, qint64 id) {
    int depth = 0;
    std::set<qint64> seen{id};
    auto it = view.find(id);
    while (it != view.end() && it->second.parentId && seen.insert(*it->second.parentId).second) {
        ++depth;
        it = view.find(*it->second.parentId);
    }
    return depth;
}

// Orders by depth, with the id deciding between equals. For 5 > 7 > 9 it gives 5, 7, 9, and
// reversed 9, 7, 5, so parents can be created before their children and removed after them.
std::vector<qint64> byDepth(const Store::SharedView& view, const std::vector<qint64>& ids,
                            bool deepestFirst) {
    std::vector<std::pair<int, qint64>> order;
    for (const qint64 id : ids)
        order.emplace_back(depthIn(view, id), id);
    std::sort(order.begin(), order.end());
    if (deepestFirst) std::reverse(order.begin(), order.end());
    std::vector<qint64> out;
    for (const auto& [depth, id] : order)
        out.push_back(id);
    return out;
}

// Has the same keys as _folderMeta, filled with the name and parent that this user sees rather
// than those of the owner.
bj::object seenMeta(qint64 id, const Store::SeenFolder& s) {
    bj::object o;
    o["id"] = id;
    o["name"] = json::toJson(s.name);
    o["parent_id"] = json::orNull(s.parentId);
    return o;
}

} // namespace

// Compares the stored view with the current one, records for this user the events that lead from
// one to the other, and stores the current one. It belongs in the transaction of the change that
// called for it: if the view were stored without its events, the next comparison would find no
// difference and the user would never be told.
void Store::_refreshView(qint64 userId) {
    const SharedView before = _storedView(userId);
    const SharedView after = _currentView(userId, before);
    if (before.empty() && after.empty()) return;
    // The order a client can follow: what appears, parents first; then what
    // moves; then what goes, deepest first (so a folder that keeps its own
    // share moves out before the one it was in goes).
    auto files = [&](const char* type, qint64 folderId, qint64 ownerId) {
        for (const FileRow& f : childFiles(ownerId, folderId))
            _eventFor(userId, type, "file", f.id, _fileMeta(f));
    };
    std::vector<qint64> added, gone;
    for (const auto& [id, s] : after)
        if (!before.contains(id)) added.push_back(id);
    for (const auto& [id, s] : before)
        if (!after.contains(id)) gone.push_back(id);
    // The files of a folder are announced right after it, and only with the Content right, the
    // same condition under which _event passes file events on.
    for (const qint64 id : byDepth(after, added, false)) {
        const SeenFolder& s = after.at(id);
        _eventFor(userId, "folder_created", "folder", id, seenMeta(id, s));
        if (s.rights & perm::Content) files("file_created", id, s.ownerId);
    }
    for (const auto& [id, s] : after) {
        const auto was = before.find(id);
        if (was == before.end()) continue;
        const SeenFolder& b = was->second;
        // A folder whose parent and name both changed gives the move alone, as the metadata of the
        // move already carries the new name.
        if (b.parentId != s.parentId)
            _eventFor(userId, "folder_moved", "folder", id, seenMeta(id, s));
        else if (b.name != s.name)
            _eventFor(userId, "folder_renamed", "folder", id, seenMeta(id, s));
        // The folder stays but the right to its content came or went: for this user its files then
        // appear or disappear, though nothing happened to the files themselves.
        const bool had = b.rights & perm::Content, has = s.rights & perm::Content;
        if (had != has) files(has ? "file_created" : "file_deleted", id, s.ownerId);
    }
    for (const qint64 id : byDepth(before, gone, true)) {
        const SeenFolder& b = before.at(id);
        // Files trashed with their folder went with their own events.
        if (b.rights & perm::Content) files("file_deleted", id, b.ownerId);
        _eventFor(userId, "folder_deleted", "folder", id, seenMeta(id, b));
    }
    // Replaced as a whole rather than row by row. The triggers on shared_view count these writes
    // as changes for the viewer, so file listings remembered for them stop being used.
    _db.exec(QStringLiteral("DELETE FROM shared_view WHERE user_id = ?"), {userId});
    for (const auto& [id, s] : after)
        _db.exec(QStringLiteral("INSERT INTO shared_view (user_id, folder_id, parent_id, name, "
                                "base_name, rights) VALUES (?, ?, ?, ?, ?, ?)"),
                 {userId, id, nullable(s.parentId), s.name, s.baseName, s.rights});
}

void Store::_refreshViews(const std::set<qint64>& users) {
    for (const qint64 user : users)
        _refreshView(user);
}

void Store::refreshSharedViews() {
    Database::Transaction tx(_db);
    std::set<qint64> users;
    // The last part of the union brings in users who have a stored view but no grant any more;
    // from the grants alone they would not be found, and their old view would stay.
    Database::Rows q = _db.exec(QStringLiteral(
        "SELECT subject_id FROM acl WHERE subject_type = 'user' UNION SELECT m.user_id FROM "
        "group_members m JOIN acl a ON a.subject_type = 'group' AND a.subject_id = m.group_id "
        "UNION SELECT user_id FROM shared_view"));
    while (q.next())
        users.insert(q.value(0).toLongLong());
    _refreshViews(users);
    tx.commit();
}

// ---- access control ------------------------------------------------------

bj::array Store::aclEntries(const User& me, qint64 folderId) {
    // Lists the grants made on this very folder. Those that reach it from a folder above are not
    // included, though _folderPermissions counts them. Any right on the folder is enough to read
    // them.
    requireFolder(me, folderId, perm::Any);
    bj::array out;
    Database::Rows q = _db.exec(
        QStringLiteral("SELECT a.id, a.folder_id, a.subject_type, a.subject_id, a.permissions, "
                       "a.created_at, CASE a.subject_type WHEN 'user' THEN (SELECT name FROM users "
                       "WHERE id = a.subject_id) ELSE (SELECT name FROM groups WHERE id = "
                       "a.subject_id) END FROM acl a WHERE a.folder_id = ? ORDER BY a.id"),
        {folderId});
    while (q.next()) {
        bj::object o;
        o["id"] = q.value(0).toLongLong();
        o["folder_id"] = q.value(1).toLongLong();
        o["subject_type"] = jsonText(q.value(2).toString());
        o["subject_id"] = q.value(3).toLongLong();
        o["subject_name"] = jsonText(q.value(6).toString());
        bj::array perms;
        for (const QString& c : q.value(4).toString().split(u',', Qt::SkipEmptyParts))
            perms.push_back(jsonText(c));
        o["permissions"] = std::move(perms);
        o["created_at"] = jsonText(q.value(5).toString());
        out.push_back(std::move(o));
    }
    return out;
}

bj::object Store::grantAcl(const User& me, qint64 folderId, const QString& subjectType,
                           qint64 subjectId, const QStringList& permissions) {
    requireFolder(me, folderId, perm::Manage);
    QString subjectName;
    if (subjectType == QLatin1String("user")) {
        // The company is part of the query, so an id from another company gives an empty name just
        // like an unknown one, and the refusal below does not tell them apart.
        subjectName =
            _db.scalar(QStringLiteral("SELECT name FROM users WHERE id = ? AND company_id = ?"),
                       {subjectId, me.companyId})
                .toString();
    } else if (subjectType == QLatin1String("group")) {
        subjectName =
            _db.scalar(QStringLiteral("SELECT name FROM groups WHERE id = ? AND company_id = ?"),
                       {subjectId, me.companyId})
                .toString();
    } else {
        throw ApiError::invalid(QStringLiteral("subject_type debe ser «user» o «group»"));
    }
    if (subjectName.isEmpty())
        throw ApiError::invalid(QStringLiteral("No existe ese usuario o grupo en tu empresa"));
    if (permissions.isEmpty()) throw ApiError::invalid(QStringLiteral("Elige al menos un permiso"));
    // Repeated codes are dropped and the order kept: VIEW, EDIT, VIEW is stored as "VIEW,EDIT",
    // the form that _folderPermissions splits at the commas. One unknown code refuses the whole
    // grant.
    QStringList kept;
    for (const QString& p : permissions) {
        if (!perm::fromCode(p))
            throw ApiError::invalid(QStringLiteral("Permiso desconocido: %1").arg(p));
        if (!kept.contains(p)) kept << p;
    }
    const QString t = now();
    Database::Transaction tx(_db);
    // Granting to the same subject again replaces its rights instead of adding to them: EDIT after
    // VIEW leaves EDIT alone. The entry keeps its id, creator and date.
    _db.exec(QStringLiteral("INSERT INTO acl (folder_id, subject_type, subject_id, permissions, "
                            "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT("
                            "folder_id, subject_type, subject_id) DO UPDATE SET permissions = "
                            "excluded.permissions"),
             {folderId, subjectType, subjectId, kept.join(u','), me.id, t});
    // Looked up by its key, because the id of the last insert would not be that of an entry which
    // was only updated.
    const qint64 id = _db.scalar(QStringLiteral("SELECT id FROM acl WHERE folder_id = ? AND "
                                                "subject_type = ? AND subject_id = ?"),
                                 {folderId, subjectType, subjectId})
                          .toLongLong();
    _refreshViews(_subjectUsers(subjectType, subjectId));
    tx.commit();
    // Taken from aclEntries so that the answer has the same form as the list, at the price of
    // reading the folder's other entries too.
    for (const bj::value& e : aclEntries(me, folderId))
        if (e.as_object().at("id").as_int64() == id) return e.as_object();
    throw ApiError::notFound();
}

void Store::revokeAcl(const User& me, qint64 entryId) {
    Database::Transaction tx(_db);
    // Read before the deletion: folder and subject are needed afterwards for the rights check and
    // to know whose views change.
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT folder_id, subject_type, subject_id FROM acl WHERE id = ?"),
                 {entryId});
    if (!q.next()) throw ApiError::notFound();
    const qint64 folderId = q.value(0).toLongLong();
    const QString subjectType = q.value(1).toString();
    const qint64 subjectId = q.value(2).toLongLong();
    // The entry had to be read to learn its folder. If the caller has no right on that folder, the
    // answer is the same notFound as for an unknown entry.
    requireFolder(me, folderId, perm::Manage);
    _db.exec(QStringLiteral("DELETE FROM acl WHERE id = ?"), {entryId});
    _refreshViews(_subjectUsers(subjectType, subjectId));
    tx.commit();
}

// ---- share links ---------------------------------------------------------

bj::object Store::_linkJson(qint64 id, const QString& type, qint64 resourceId, const QString& token,
                            bool allowDownload, const QString& createdAt) {
    bj::object o;
    o["id"] = id;
    o["resource_type"] = jsonText(type);
    o["resource_id"] = resourceId;
    o["token"] = jsonText(token);
    // The base is joined as it stands, so it must not end with a slash of its own.
    o["url"] = jsonText(_publicUrl + QStringLiteral("/s/") + token);
    o["allow_download"] = allowDownload;
    o["created_at"] = jsonText(createdAt);
    return o;
}

namespace {

// The links a user answers for: those made, and those of what the user owns
// (a grantee's link to it included). Binds the user's id three times.
const QString kLinksOf = QStringLiteral(
    "(user_id = ? OR (resource_type = 'file' AND resource_id IN "
    "(SELECT id FROM files WHERE owner_id = ?)) OR (resource_type = 'folder' AND resource_id IN "
    "(SELECT id FROM folders WHERE owner_id = ?)))");

} // namespace

bj::object Store::shareLinks(const User& me, qint64 page, qint64 perPage) {
    const qint64 total =
        _db.scalar(QStringLiteral("SELECT count(*) FROM share_links WHERE ") + kLinksOf,
                   {me.id, me.id, me.id})
            .toLongLong();
    bj::array data;
    // Ordered by id, so new links join at the end and do not shift earlier pages. The condition
    // takes the user's id three times, ahead of the limit and the offset: page 3 of 20 skips 40
    // rows.
    Database::Rows q =
        _db.exec(QStringLiteral("SELECT id, resource_type, resource_id, token, "
                                "allow_download, created_at FROM share_links WHERE ") +
                     kLinksOf + QStringLiteral(" ORDER BY id LIMIT ? OFFSET ?"),
                 {me.id, me.id, me.id, perPage, (page - 1) * perPage});
    while (q.next())
        data.push_back(_linkJson(q.value(0).toLongLong(), q.value(1).toString(),
                                 q.value(2).toLongLong(), q.value(3).toString(),
                                 q.value(4).toBool(), q.value(5).toString()));
    bj::object out;
    out["data"] = std::move(data);
    out["current_page"] = page;
    out["per_page"] = perPage;
    out["total"] = total;
    out["last_page"] = std::max<qint64>(1, (total + perPage - 1) / perPage);
    return out;
}

bj::object Store::createShareLink(const User& me, const QString& resourceType, qint64 resourceId,
                                  bool allowDownload) {
    // The require call proves only that one of the Link bits is held. The full set of rights is
    // worked out again because the download check further down looks at different bits.
    int rights = 0;
    if (resourceType == QLatin1String("file"))
        rights = _filePermissions(me, requireFileById(me, resourceId, perm::Link));
    else if (resourceType == QLatin1String("folder"))
        rights = _folderPermissions(me, requireFolder(me, resourceId, perm::Link));
    else
        throw ApiError::invalid(QStringLiteral("resource_type debe ser «file» o «folder»"));
    // A link that serves the bytes hands them to anyone: only to be made by
    // one who may have them.
    if (allowDownload && (rights & perm::Content) == 0)
        throw ApiError::forbidden(
            QStringLiteral("Sin permiso de descarga, el enlace no puede permitir descargas"));
    // 24 random bytes, written as 48 hexadecimal characters. Whoever has the token needs no
    // account, so it has to be impossible to guess.
    const QString token = crypto::randomHex(24);
    const QString t = now();
    const qint64 id = _db.insert(
        QStringLiteral("INSERT INTO share_links (user_id, resource_type, resource_id, token, "
                       "allow_download, created_at) VALUES (?, ?, ?, ?, ?, ?)"),
        {me.id, resourceType, resourceId, token, allowDownload ? 1 : 0, t});
    return _linkJson(id, resourceType, resourceId, token, allowDownload, t);
}

// A link the user does not answer for reads as not found. The owner of a file or folder can remove
// links that others made to it.
void Store::deleteShareLink(const User& me, qint64 id) {
    const QVariant found =
        _db.scalar(QStringLiteral("SELECT id FROM share_links WHERE id = ? AND ") + kLinksOf,
                   {id, me.id, me.id, me.id});
    if (!found.isValid()) throw ApiError::notFound();
    _db.exec(QStringLiteral("DELETE FROM share_links WHERE id = ?"), {id});
}

// An unknown token and a link that no longer holds both give nullopt. The rights are worked out on
// each use, so revoking a grant stops the links that rested on it without touching their rows, and
// granting it again brings them back.
std::optional<Store::SharedResource> Store::sharedByToken(const QString& token) {
    Database::Rows q = _db.exec(QStringLiteral("SELECT resource_type, resource_id, allow_download, "
                                               "user_id FROM share_links WHERE token = ?"),
                                {token});
    if (!q.next()) return std::nullopt;
    SharedResource shared{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toBool()};
    // A link works only while its maker may still share what it shows.
    if (!_mayStillShare(q.value(3).toLongLong(), shared)) return std::nullopt;
    return shared;
}

// Works out the present rights of the link's maker on what it shows, through the same two methods
// that judge a signed-in user.
bool Store::_mayStillShare(qint64 makerId, const SharedResource& shared) {
    try {
        const User maker = user(makerId);
        int rights = 0;
        if (shared.type == QLatin1String("file")) {
            // A trashed file has no row here, so the rights stay 0 and the link is dead while the
            // file is in the trash.
            if (const auto f = fileRowById(shared.resourceId)) rights = _filePermissions(maker, *f);
        } else if (const auto folder = folderRow(shared.resourceId)) {
            rights = _folderPermissions(maker, *folder);
        }
        // A link that serves the bytes also needs a maker who may have them.
        const int needed = shared.allowDownload ? perm::Content : ~0;
        // Without downloads, needed is ~0, all bits set, so the second test holds whenever the
        // first does. With downloads, the maker must hold a Link right and also a Content right.
        return (rights & perm::Link) != 0 && (rights & needed) != 0;
    } catch (const ApiError&) {
        return false; // the maker is gone
    }
}

} // namespace velmora::server
