#pragma once

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <memory>
#include <mutex>

namespace velmora::server {

// The server's SQLite database. Every statement goes through exec() with bound
// parameters; no SQL text is ever built from request data. Each thread uses a
// connection of its own (the file is in WAL mode: readers never wait for the
// writer); transactions take the write lock at once (BEGIN IMMEDIATE), so two
// threads changing the same rows run one after the other.
class Database {
public:
    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // One thread's connection, its prepared statements and its transaction
    // depth.
    struct PerThread;

    // The rows a statement yields. Its prepared statement goes back to the
    // thread's cache when this goes (statements are prepared once per thread).
    class Rows {
    public:
        Rows(Rows&& other) noexcept = default;
        Rows& operator=(Rows&&) = delete;
        ~Rows();
        bool next() { return _query->next(); }
        QVariant value(int i) const { return _query->value(i); }

    private:
        friend class Database;
        Rows(PerThread& home, QString sql, std::unique_ptr<QSqlQuery> query)
            : _home(&home)
            , _sql(std::move(sql))
            , _query(std::move(query)) {}

        PerThread* _home;
        QString _sql;
        std::unique_ptr<QSqlQuery> _query;
    };

    // Runs one statement; raises std::runtime_error on failure.
    Rows exec(const QString& sql, const QVariantList& params = {});
    // INSERT and return the new row id.
    qint64 insert(const QString& sql, const QVariantList& params = {});
    // The first column of the first row, or an invalid QVariant.
    QVariant scalar(const QString& sql, const QVariantList& params = {});

    // A transaction that rolls back unless committed. Nested use on the same
    // thread joins the outer one.
    class Transaction {
    public:
        explicit Transaction(Database& db);
        ~Transaction();
        void commit();

    private:
        Database& _db;
        bool _outer = false;
        bool _done = false;
        bool _locked = false;
    };

    // Reads that see one state of the database, whatever is written
    // meanwhile (and write nothing). Inside a transaction, that one.
    class Snapshot {
    public:
        explicit Snapshot(Database& db);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

    private:
        Database& _db;
        bool _outer = false;
    };

private:
    void _migrate();
    // This thread's connection, opened on first use.
    PerThread& _here();

    QString _path;
    QString _connection; // prefix of every connection's name
    quint64 _serial = 0;
    std::mutex _namesLock;
    // Held by one writer at a time: a transaction, or a lone statement.
    std::mutex _writeLock;
    QStringList _names;
};

// SQL NULL for optional ids.
inline QVariant nullable(const std::optional<qint64>& v) {
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<qint64>());
}
inline std::optional<qint64> optId(const QVariant& v) {
    if (v.isNull() || !v.isValid()) return std::nullopt;
    return v.toLongLong();
}

} // namespace velmora::server
