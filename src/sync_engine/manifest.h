#pragma once

#include "common/json.h"
#include "platform/file_stamp.h"
#include "sync_engine/folder_index.h"
#include "sync_engine/linked_map.h"

#include <QFile>
#include <QMultiHash>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora {

// What was last synchronised for one file.
struct ManifestEntry {
    ManifestEntry() = default;
    ManifestEntry(std::optional<QString> uuid_, std::optional<QString> hash_, qint64 size_,
                  std::optional<QString> sending_ = std::nullopt)
        : uuid(std::move(uuid_))
        , hash(std::move(hash_))
        , size(size_)
        , sending(std::move(sending_)) {}

    std::optional<QString> uuid;
    std::optional<QString> hash;
    qint64 size = 0;
    // The hash of a new version on its way to the server whose arrival is
    // not confirmed yet (written as "sending" only when there is one): when
    // the server shows exactly these bytes, they are this device's own.
    std::optional<QString> sending;

    // The entry once the server is seen to hold `serverHash`: the version on
    // its way counts as synchronised when that is it.
    ManifestEntry landed(const std::optional<QString>& serverHash) const;

    static ManifestEntry fromJson(const boost::json::object& record);
    boost::json::object toJson() const;
    bool operator==(const ManifestEntry&) const = default;
};

// The manifest's files, keyed by relative path in insertion order, with a
// look-up by server UUID.
class ManifestFiles {
public:
    const ManifestEntry* find(const QString& path) const { return _map.find(path); }
    // The path as the record holds it, with its entry (to share their texts).
    const std::pair<QString, ManifestEntry>* record(const QString& path) const {
        return _map.findItem(path);
    }
    bool contains(const QString& path) const { return _map.contains(path); }
    void insert(const QString& path, ManifestEntry e);
    bool remove(const QString& path);
    void clear();
    // Room for this many entries (a record about to be read).
    void reserve(qsizetype size);
    qsizetype size() const { return _map.size(); }
    bool isEmpty() const { return _map.isEmpty(); }
    QList<QString> keys() const { return _map.keys(); }
    auto begin() const { return _map.begin(); }
    auto end() const { return _map.end(); }
    quint64 version() const { return _map.version(); }
    // The first path, in map order, recorded with this UUID.
    std::optional<QString> firstPathOf(const QString& uuid) const;
    bool operator==(const ManifestFiles& o) const { return _map == o._map; }

private:
    LinkedMap<QString, ManifestEntry> _map;
    mutable std::optional<QMultiHash<QString, QString>> _byUuid; // uuid -> paths, once asked
};

// Whose a record is: the server's address and the user's id on it. The
// same e-mail on another server is another account.
struct SyncAccount {
    QString server;
    qint64 user = 0;
    bool operator==(const SyncAccount&) const = default;
};

// What the event at the cursor was, as this device applied it: a server
// whose feed shows another event under that id was restored from an older
// copy and has written new events since, their ids reused.
struct CursorEvent {
    qint64 id = 0;       // the cursor it describes
    QString fingerprint; // see eventFingerprint()
    bool operator==(const CursorEvent&) const = default;
};

// The engine's persistent record of what it synchronised: manifest.json,
// compact JSON with the members cursor, files, folders in this order, then
// `root`, the sync root the entries describe, and `server` and `user`, the
// account they belong to, `cursor_event`, what the event at the cursor was,
// and `healed_at` (readers that do not know them ignore them).
class Manifest {
public:
    explicit Manifest(QString file);

    QString file;
    ManifestFiles files;
    FolderIndex folders;
    qint64 cursor = 0;
    // Of the event at `cursor`; counts only while its id is the cursor
    // (a record written before it was kept has none).
    std::optional<CursorEvent> cursorEvent;
    // The cursor at this device's last completed upload (written as
    // "sent_after" only while the cursor has not gone past it): the feed
    // read from it shows that upload's event, unless the server lost it.
    std::optional<qint64> sentAfter;
    // The bytes that upload left on the server ("sent_hash"): the event the
    // feed owes is the one that carries them. The last upload, not the
    // first: a server that holds it holds everything sent before it.
    std::optional<QString> sentHash;
    std::optional<QString> root;
    std::optional<SyncAccount> account;
    // When the last full comparison with the server's listing ended (ms
    // since the epoch, "healed_at"); none when it never did for this record
    // or when the feed was seen to miss changes since: the next run makes it.
    std::optional<qint64> healedAt;

    // The fingerprint of the event at the cursor, when it is known.
    std::optional<QString> cursorFingerprint() const {
        if (!cursorEvent || cursorEvent->id != cursor || cursor <= 0) return std::nullopt;
        return cursorEvent->fingerprint;
    }

    // What an engine of `account` on `rootPath` may do with this record, as
    // loaded.
    enum class Use {
        Resume, // it is this account's record of this root (or empty)
        Adopt,  // it describes another root of this account, or names no
                // account (written before records named one): started
                // afresh, and what the folder holds is merged, never deleted
        Refuse, // another account's: never used, never changed
    };
    Use useFor(const SyncAccount& account, const QString& rootPath) const;

    QCoro::Task<void> load();
    QCoro::Task<void> save();

    // The text save() writes, and its inverse (JsonFormatError/TypeError on a
    // malformed text; what was read before the failure stays).
    QByteArray encode() const;
    void decode(QByteArrayView text);
    void loadSync();
    void saveSync() const;

    // Empties the record (maps, cursor) and binds it to `rootPath` (and,
    // when given, to `owner`).
    void resetFor(const QString& rootPath, std::optional<SyncAccount> owner = std::nullopt);

    // Changes of the files map that follow a change made on disk (a file
    // placed, moved or deleted by the engine) go through these: besides the
    // map they are appended at once to a journal beside the manifest, which
    // the next load replays and the next save empties. A run killed between
    // the change on disk and the next save thus leaves a record that matches
    // the disk.
    void put(const QString& path, const ManifestEntry& entry);
    void drop(const QString& path);
    // An upload the server completed, at the current cursor, that left
    // `hash` there (journaled as the entries are); forgotten once the cursor
    // is past it.
    void noteSent(const std::optional<QString>& hash);
    bool sentSince(qint64 since) const { return sentAfter && *sentAfter >= since; }
    // The folders map's changes since the file or the journal last held it,
    // journaled now (they also go, unasked, before the next line of the
    // journal): a folder made on the server is known after a kill, so the
    // feed's events about it and about the files sent into it are this
    // device's own, not a stranger's folder.
    void journalFolders() const;
    QString journalFile() const { return file + QStringLiteral(".journal"); }
    // The last load found changes in the journal: the run that made them
    // ended (was killed) before it saved the record.
    bool journalReplayed() const { return _replayed; }

private:
    // What the file holds as far as we know (the digest of the text last read
    // or written, and the file's stamp then): a save that would write the same
    // text to an untouched file is skipped, so an idle push writes nothing.
    // What the record held then is remembered by the versions of its maps
    // and its two values, so an unchanged record is not even encoded again.
    struct Contents {
        quint64 files = 0;
        quint64 folders = 0;
        qint64 cursor = 0;
        std::optional<CursorEvent> cursorEvent;
        std::optional<qint64> sentAfter;
        std::optional<QString> sentHash;
        std::optional<QString> root;
        std::optional<SyncAccount> account;
        std::optional<qint64> healedAt;
        bool operator==(const Contents&) const = default;
    };
    Contents _contents() const {
        return {files.version(), folders.version(), cursor, cursorEvent, sentAfter, sentHash, root,
                account,         healedAt};
    }
    void _remember(const QByteArray& text) const;
    void _journal(boost::json::object op) const;
    void _writeJournalLine(boost::json::object op) const;
    // The folders map is as the file and the journal hold it together.
    void _foldersJournaled() const {
        bool cleared = false;
        folders.takeTouched(&cleared);
    }
    void _replayJournal();
    void _forgetJournal() const;
    mutable QString _writtenDigest;
    mutable std::optional<FileStamp> _writtenStamp;
    mutable std::optional<Contents> _writtenContents;
    mutable std::unique_ptr<QFile> _journalOut; // open while changes are journaled
    bool _replayed = false;
};

// The attempts at the feed event the pull waits on, kept in a small file beside
// the manifest ({"event": id, "attempts": n}).
struct FeedRetry {
    std::optional<qint64> event;
    int attempts = 0;
};
// An absent or unreadable file reads as no event.
FeedRetry readFeedRetry(const QString& path);
void writeFeedRetry(const QString& path, const FeedRetry& retry);

} // namespace velmora
