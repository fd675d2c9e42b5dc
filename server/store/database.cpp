#include "store/database.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlError>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace velmora::server {

namespace {
QAtomicInt connectionCounter;

const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS settings (
        key TEXT PRIMARY KEY, value TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS companies (
        id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS users (
        id INTEGER PRIMARY KEY, company_id INTEGER NOT NULL REFERENCES companies(id),
        name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
        created_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS groups (
        id INTEGER PRIMARY KEY, company_id INTEGER NOT NULL REFERENCES companies(id),
        name TEXT NOT NULL, created_at TEXT NOT NULL, UNIQUE(company_id, name)))",
    R"(CREATE TABLE IF NOT EXISTS group_members (
        group_id INTEGER NOT NULL REFERENCES groups(id),
        user_id INTEGER NOT NULL REFERENCES users(id), PRIMARY KEY(group_id, user_id)))",
    R"(CREATE TABLE IF NOT EXISTS tokens (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
        token_hash TEXT NOT NULL UNIQUE, device_name TEXT, created_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS devices (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
        device_uuid TEXT NOT NULL, name TEXT NOT NULL, platform TEXT, version TEXT,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(user_id, device_uuid)))",
    R"(CREATE TABLE IF NOT EXISTS folders (
        id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL REFERENCES users(id),
        parent_id INTEGER REFERENCES folders(id), name TEXT NOT NULL,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL, trashed_at TEXT))",
    R"(CREATE INDEX IF NOT EXISTS folders_parent ON folders(owner_id, parent_id))",
    // A name looked up among its siblings (every create, rename and upload).
    R"(CREATE INDEX IF NOT EXISTS folders_named ON folders(owner_id, parent_id, name))",
    R"(CREATE TABLE IF NOT EXISTS files (
        id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE,
        owner_id INTEGER NOT NULL REFERENCES users(id),
        folder_id INTEGER REFERENCES folders(id), name TEXT NOT NULL,
        size INTEGER NOT NULL, mime_type TEXT, hash_sha256 TEXT NOT NULL,
        version INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        trashed_at TEXT))",
    R"(CREATE INDEX IF NOT EXISTS files_folder ON files(owner_id, folder_id))",
    R"(CREATE INDEX IF NOT EXISTS files_named ON files(owner_id, folder_id, name))",
    // The file list in its order (a page of it without sorting every file).
    R"(CREATE INDEX IF NOT EXISTS files_listed ON files(owner_id, name COLLATE NOCASE, id)
        WHERE trashed_at IS NULL)",
    R"(CREATE TABLE IF NOT EXISTS file_versions (
        id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL REFERENCES files(id),
        version INTEGER NOT NULL, size INTEGER NOT NULL, hash_sha256 TEXT NOT NULL,
        created_by INTEGER REFERENCES users(id), created_at TEXT NOT NULL,
        UNIQUE(file_id, version)))",
    R"(CREATE TABLE IF NOT EXISTS uploads (
        uuid TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
        owner_id INTEGER NOT NULL REFERENCES users(id),
        folder_id INTEGER, file_uuid TEXT, name TEXT NOT NULL, size INTEGER NOT NULL,
        chunk_size INTEGER NOT NULL, mime_type TEXT, created_at TEXT NOT NULL,
        expires_at TEXT NOT NULL, base_sha256 TEXT))",
    R"(CREATE TABLE IF NOT EXISTS upload_chunks (
        upload_uuid TEXT NOT NULL REFERENCES uploads(uuid) ON DELETE CASCADE,
        idx INTEGER NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(upload_uuid, idx)))",
    R"(CREATE TABLE IF NOT EXISTS events (
        id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL REFERENCES users(id),
        event_type TEXT NOT NULL, resource_type TEXT NOT NULL, resource_id INTEGER NOT NULL,
        metadata TEXT NOT NULL, created_at TEXT NOT NULL))",
    R"(CREATE INDEX IF NOT EXISTS events_user ON events(user_id, id))",
    R"(CREATE TABLE IF NOT EXISTS locks (
        file_id INTEGER PRIMARY KEY REFERENCES files(id),
        user_id INTEGER NOT NULL REFERENCES users(id), expires_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS acl (
        id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id),
        subject_type TEXT NOT NULL, subject_id INTEGER NOT NULL, permissions TEXT NOT NULL,
        created_by INTEGER NOT NULL REFERENCES users(id), created_at TEXT NOT NULL,
        UNIQUE(folder_id, subject_type, subject_id)))",
    // What each user sees of the areas of others: every folder shared with
    // them (or below one), where it sits in their area and under which name,
    // with the rights they hold on it. Kept so that the change feed can tell
    // each user what appeared, moved or went away for them.
    R"(CREATE TABLE IF NOT EXISTS shared_view (
        user_id INTEGER NOT NULL REFERENCES users(id),
        folder_id INTEGER NOT NULL REFERENCES folders(id),
        parent_id INTEGER, name TEXT NOT NULL, base_name TEXT NOT NULL,
        rights INTEGER NOT NULL, PRIMARY KEY(user_id, folder_id)))",
    R"(CREATE INDEX IF NOT EXISTS shared_view_folder ON shared_view(folder_id))",
    // How many listed (not trashed) files each owner has, and a count of
    // every change that can move a file in or out of a listing or along its
    // order: a page of the file list is told its total without counting, and
    // a listing remembered from an earlier page is known to still hold while
    // that count stays. Kept by triggers, so no writer can forget it; the
    // views of what others share count as changes of the viewer's listing.
    R"(CREATE TABLE IF NOT EXISTS file_counts (
        owner_id INTEGER PRIMARY KEY, live INTEGER NOT NULL, changes INTEGER NOT NULL))",
    R"(CREATE TRIGGER IF NOT EXISTS file_counts_insert AFTER INSERT ON files BEGIN
        INSERT INTO file_counts (owner_id, live, changes)
            VALUES (NEW.owner_id, NEW.trashed_at IS NULL, 1)
            ON CONFLICT(owner_id) DO UPDATE SET live = live + excluded.live,
                changes = changes + 1;
        END)",
    R"(CREATE TRIGGER IF NOT EXISTS file_counts_delete AFTER DELETE ON files BEGIN
        UPDATE file_counts SET live = live - (OLD.trashed_at IS NULL), changes = changes + 1
            WHERE owner_id = OLD.owner_id;
        END)",
    // A new version (size, hash, times) changes neither.
    R"(CREATE TRIGGER IF NOT EXISTS file_counts_update
        AFTER UPDATE OF owner_id, folder_id, name, trashed_at ON files BEGIN
        UPDATE file_counts SET live = live - (OLD.trashed_at IS NULL), changes = changes + 1
            WHERE owner_id = OLD.owner_id;
        INSERT INTO file_counts (owner_id, live, changes)
            VALUES (NEW.owner_id, NEW.trashed_at IS NULL, 1)
            ON CONFLICT(owner_id) DO UPDATE SET live = live + excluded.live,
                changes = changes + 1;
        END)",
    R"(CREATE TRIGGER IF NOT EXISTS file_counts_view_insert AFTER INSERT ON shared_view BEGIN
        INSERT INTO file_counts (owner_id, live, changes) VALUES (NEW.user_id, 0, 1)
            ON CONFLICT(owner_id) DO UPDATE SET changes = changes + 1;
        END)",
    R"(CREATE TRIGGER IF NOT EXISTS file_counts_view_delete AFTER DELETE ON shared_view BEGIN
        INSERT INTO file_counts (owner_id, live, changes) VALUES (OLD.user_id, 0, 1)
            ON CONFLICT(owner_id) DO UPDATE SET changes = changes + 1;
        END)",
    R"(CREATE TRIGGER IF NOT EXISTS file_counts_view_update AFTER UPDATE ON shared_view BEGIN
        INSERT INTO file_counts (owner_id, live, changes) VALUES (OLD.user_id, 0, 1)
            ON CONFLICT(owner_id) DO UPDATE SET changes = changes + 1;
        INSERT INTO file_counts (owner_id, live, changes) VALUES (NEW.user_id, 0, 1)
            ON CONFLICT(owner_id) DO UPDATE SET changes = changes + 1;
        END)",
    R"(CREATE TABLE IF NOT EXISTS share_links (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
        resource_type TEXT NOT NULL, resource_id INTEGER NOT NULL, token TEXT NOT NULL UNIQUE,
        allow_download INTEGER NOT NULL, created_at TEXT NOT NULL))",
};

// Columns added to a table after its first release: a data directory made by
// an earlier server gains them at start.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* type;
};
const AddedColumn kAddedColumns[] = {
    // The version an upload of a new version was made from.
    {"uploads", "base_sha256", "TEXT"},
};
} // namespace

// What one thread holds for one Database; depth counts its open Transaction objects. Members are
// destroyed in reverse order, so prepared must stay below connection.
struct Database::PerThread {
    QString name;
    QSqlDatabase connection;
    int depth = 0;
    // Prepared statements not in use, by their text.
    std::map<QString, std::vector<std::unique_ptr<QSqlQuery>>> prepared;
};

Database::Rows::~Rows() {
    if (!_query) return;
    // Resets the statement and so ends its read; left active, it could keep an old snapshot open
    // while it waits in the pool.
    _query->finish();
    _home->prepared[_sql].push_back(std::move(_query));
}

namespace {
// The connections this thread opened, by the serial of their database.
thread_local std::unordered_map<quint64, Database::PerThread*> tlsConnections;
// Serials are used as keys instead of addresses because a new Database may get the address of a
// destroyed one and would then find its stale entries.
std::atomic<quint64> serials{1};
} // namespace

Database::Database(const QString& path)
    : _path(path)
    , _serial(serials.fetch_add(1)) {
    // Qt keeps connection names in one registry for the whole process, so the counter keeps two
    // Database objects apart. The first gets 0, and _here appends the thread id, giving a name
    // that ends in "-0-4711" for thread 4711.
    _connection =
        QStringLiteral("velmora-devserver-%1").arg(connectionCounter.fetchAndAddRelaxed(1));
    _here();
    // WAL mode is stored in the database file, so one connection sets it for the rest. It comes
    // before _migrate because SQLite cannot switch to WAL inside a transaction.
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    _migrate();
}

Database::~Database() {
    // Only this thread's entry can be forgotten; other threads' entries name
    // a serial that no database will have again.
    const auto it = tlsConnections.find(_serial);
    if (it != tlsConnections.end()) {
        delete it->second; // its statements first, then its connection
        tlsConnections.erase(it);
    }
    const std::lock_guard lock(_namesLock);
    for (const QString& name : std::as_const(_names)) {
        {
            // The inner scope destroys this handle before removeDatabase, which expects no handle
            // to be in use. Passing false keeps Qt from opening the connection again.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
}

Database::PerThread& Database::_here() {
    const auto it = tlsConnections.find(_serial);
    if (it != tlsConnections.end()) return *it->second;
    auto* mine = new PerThread;
    mine->name = _connection + u'-' + QString::number(quintptr(QThread::currentThreadId()));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), mine->name);
    db.setDatabaseName(_path);
    if (!db.open()) {
        const std::string why = db.lastError().text().toStdString();
        // Drops the handle so that the name can be removed; the error text had to be read before
        // this.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(mine->name);
        delete mine;
        throw std::runtime_error("cannot open database " + _path.toStdString() + ": " + why);
    }
    mine->connection = db;
    // Must come before the exec calls below: exec calls _here again, and without this entry that
    // would open connections without end.
    tlsConnections.emplace(_serial, mine);
    {
        const std::lock_guard lock(_namesLock);
        _names << mine->name;
    }
    // These settings belong to a connection, not to the file, so they are repeated for each
    // thread. SQLite ignores foreign_keys inside a transaction, and none has begun on this new
    // connection.
    exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    exec(QStringLiteral("PRAGMA busy_timeout=10000"));
    return *mine;
}

void Database::_migrate() {
    Transaction tx(*this);
    // Files written before the counts were kept are counted once.
    const bool counted =
        scalar(QStringLiteral(
                   "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'file_counts'"))
            .isValid();
    for (const char* stmt : kSchema)
        exec(QString::fromUtf8(stmt));
    if (!counted)
        exec(QStringLiteral("INSERT INTO file_counts (owner_id, live, changes) SELECT owner_id, "
                            "sum(trashed_at IS NULL), 1 FROM files GROUP BY owner_id"));
    for (const AddedColumn& c : kAddedColumns) {
        bool present = false;
        {
            Rows columns =
                exec(QStringLiteral("PRAGMA table_info(%1)").arg(QLatin1String(c.table)));
            while (columns.next())
                present = present || columns.value(1).toString() == QLatin1String(c.column);
        }
        if (!present)
            exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                     .arg(QLatin1String(c.table), QLatin1String(c.column), QLatin1String(c.type)));
    }
    tx.commit();
}

namespace {
// Whether a statement changes the database (and so needs the write lock).
bool writes(const QString& sql) {
    // The verb must be the very start of the text to be recognised. BEGIN, COMMIT and ROLLBACK are
    // left out, as Transaction handles the lock for them.
    for (const char* verb : {"INSERT", "UPDATE", "DELETE", "REPLACE"})
        if (sql.startsWith(QLatin1String(verb), Qt::CaseInsensitive)) return true;
    return false;
}
} // namespace

Database::Rows Database::exec(const QString& sql, const QVariantList& params) {
    PerThread& here = _here();
    // Writers take turns here rather than in SQLite's busy handler, which
    // sleeps (a millisecond and more) whenever the lock is taken.
    std::unique_lock lock(_writeLock, std::defer_lock);
    // Inside a Transaction this thread already holds the lock, so it is not taken a second time.
    if (here.depth == 0 && writes(sql)) lock.lock();
    std::unique_ptr<QSqlQuery> q;
    // If two Rows with the same text are alive at once, the second finds the pool empty and
    // prepares another statement; both are kept afterwards.
    auto& spare = here.prepared[sql];
    if (!spare.empty()) {
        q = std::move(spare.back());
        spare.pop_back();
    } else {
        q = std::make_unique<QSqlQuery>(here.connection);
        // Rows are read once, in order, so Qt need not cache the ones already passed.
        q->setForwardOnly(true);
        if (!q->prepare(sql))
            throw std::runtime_error("SQL prepare failed: " + q->lastError().text().toStdString());
    }
    for (qsizetype i = 0; i < params.size(); ++i)
        q->bindValue(int(i), params[i]);
    if (!q->exec()) {
        const std::string why = q->lastError().text().toStdString();
        // A failed run does not spoil the prepared statement, so it is reset and returned to the
        // pool.
        q->finish();
        spare.push_back(std::move(q));
        throw std::runtime_error("SQL failed: " + why);
    }
    return Rows(here, sql, std::move(q));
}

qint64 Database::insert(const QString& sql, const QVariantList& params) {
    Rows rows = exec(sql, params);
    // SQLite keeps this id per connection, so inserts on other threads cannot change it. The
    // statement must really have inserted a row, or the id is an earlier one.
    return rows._query->lastInsertId().toLongLong();
}

QVariant Database::scalar(const QString& sql, const QVariantList& params) {
    Rows rows = exec(sql, params);
    // No row gives an invalid QVariant; further rows and columns are ignored.
    return rows.next() ? rows.value(0) : QVariant();
}

Database::Transaction::Transaction(Database& db)
    : _db(db) {
    // Only the Transaction that finds depth at 0 begins and ends the SQL transaction. With two
    // nested, depth goes from 0 to 1 to 2, and the inner one only counts.
    _outer = (_db._here().depth++ == 0);
    if (!_outer) return;
    _db._writeLock.lock();
    try {
        // IMMEDIATE takes SQLite's own write lock now, so a wait for another process happens here
        // and not at the first write.
        _db.exec(QStringLiteral("BEGIN IMMEDIATE"));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the lock and the count are undone
        // here.
        _db._writeLock.unlock();
        --_db._here().depth;
        throw;
    }
    _locked = true;
}

Database::Transaction::~Transaction() {
    --_db._here().depth;
    if (_outer && !_done) {
        try {
            // Depth is already 0, but ROLLBACK is not among the verbs of writes(), so exec does
            // not try to take the lock still held here.
            _db.exec(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
    }
    if (_locked) _db._writeLock.unlock();
}

Database::Snapshot::Snapshot(Database& db)
    : _db(db) {
    _outer = (_db._here().depth++ == 0);
    if (!_outer) return;
    try {
        _db.exec(QStringLiteral("BEGIN DEFERRED"));
    } catch (...) {
        --_db._here().depth;
        throw;
    }
}

Database::Snapshot::~Snapshot() {
    --_db._here().depth;
    if (!_outer) return;
    try {
        _db.exec(QStringLiteral("COMMIT"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-devserver: ending a read failed: %s\n", e.what());
    }
}

void Database::Transaction::commit() {
    // If COMMIT throws, _done stays false and the destructor rolls back and unlocks.
    if (_outer && !_done) _db.exec(QStringLiteral("COMMIT"));
    _done = true;
    if (_locked) _db._writeLock.unlock();
    _locked = false;
}

} // namespace velmora::server
