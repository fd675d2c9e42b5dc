/*
 * Keeps the sync record between runs: entries by path, folder ids, the feed cursor, and the root
 * and account they belong to. put(), drop() and noteSent() change memory and append to a journal;
 * saveSync() writes the whole record and then drops the journal, while loadSync() reads the record
 * and replays what the journal holds. decode() tries a streaming reader first and builds a JSON
 * tree only when that reader stops. The state of the file is remembered before the replay, so
 * replayed changes still count as unsaved.
 */
#include "sync_engine/manifest.h"

#include "common/errors.h"
#include "common/file_errors.h"
#include "common/hashing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace bj = boost::json;

// The inverse of toJson(): a null uuid or hash and an absent "sending" come back as none, and a
// missing size counts as 0.
ManifestEntry ManifestEntry::fromJson(const bj::object& record) {
    ManifestEntry e;
    e.uuid = json::optString(record, "uuid");
    e.hash = json::optString(record, "hash");
    e.size = json::optInt(record, "size").value_or(0);
    e.sending = json::stringIf(record, "sending");
    return e;
}

// Settles an upload in progress: when the server's hash equals `sending`, that hash becomes the
// entry's own and the mark goes. With hash A and sending B, a server hash of B gives hash B and no
// mark; a server hash of A, or none, returns the entry unchanged.
ManifestEntry ManifestEntry::landed(const std::optional<QString>& serverHash) const {
    if (!sending || !serverHash || *sending != *serverHash) return *this;
    return ManifestEntry{uuid, sending, size, std::nullopt};
}

bj::object ManifestEntry::toJson() const {
    bj::object o;
    o["uuid"] = json::orNull(uuid);
    o["hash"] = json::orNull(hash);
    o["size"] = size;
    // Left out when there is none, while uuid and hash are written as null.
    if (sending) o["sending"] = json::toJson(*sending);
    return o;
}

// Keeps the uuid index in step with the map once firstPathOf() has built it; before that there is
// nothing to maintain.
void ManifestFiles::insert(const QString& path, ManifestEntry e) {
    if (_byUuid) {
        // The old pair must leave the index before the map's value is replaced, or the old uuid
        // would still lead to this path. as_const picks the const find(): the other one gives the
        // map a new version, and inserting an equal entry would then look like a change.
        if (const ManifestEntry* old = std::as_const(_map).find(path); old && old->uuid)
            _byUuid->remove(*old->uuid, path);
        if (e.uuid) _byUuid->insert(*e.uuid, path);
    }
    _map.insert(path, std::move(e));
}

bool ManifestFiles::remove(const QString& path) {
    const ManifestEntry* old = std::as_const(_map).find(path);
    if (!old) return false;
    // `old` points into the map, so its uuid is used before the map drops the item.
    if (_byUuid && old->uuid) _byUuid->remove(*old->uuid, path);
    return _map.remove(path);
}

void ManifestFiles::reserve(qsizetype size) {
    _map.reserve(size);
}

void ManifestFiles::clear() {
    _map.clear();
    // Dropped rather than emptied: the next firstPathOf() builds it again from whatever the map
    // then holds.
    _byUuid.reset();
}

// The path that comes first in the map's insertion order among those carrying `uuid`; none when no
// entry has it. Building the index walks the whole map once, and later calls look it up.
std::optional<QString> ManifestFiles::firstPathOf(const QString& uuid) const {
    // Made when first asked (a run that finds nothing changed never asks),
    // then kept up to date.
    if (!_byUuid) {
        _byUuid.emplace();
        _byUuid->reserve(_map.size());
        for (const auto& [path, entry] : _map)
            if (entry.uuid) _byUuid->insert(*entry.uuid, path);
    }
    const QList<QString> paths = _byUuid->values(uuid);
    if (paths.isEmpty()) return std::nullopt;
    if (paths.size() == 1) return paths.first();
    // Several paths share the uuid, and the index does not say which came first, so the map is
    // walked in its own order. This costs a full pass, but only for shared uuids.
    for (const auto& [path, entry] : _map)
        if (entry.uuid == uuid) return path;
    return std::nullopt;
}

Manifest::Manifest(QString f)
    : file(std::move(f)) {}

// The text that decode() reads back. Paths become the member names as UTF-8, in the order of the
// maps, so the same contents added in another order give other text and another digest.
QByteArray Manifest::encode() const {
    bj::object top;
    top["cursor"] = cursor;
    bj::object fs;
    fs.reserve(size_t(files.size()));
    for (const auto& [path, entry] : files) {
        const QByteArray k = path.toUtf8();
        fs[bj::string_view(k.constData(), size_t(k.size()))] = entry.toJson();
    }
    top["files"] = std::move(fs);
    bj::object ds;
    ds.reserve(size_t(folders.size()));
    for (const auto& [path, id] : folders) {
        const QByteArray k = path.toUtf8();
        ds[bj::string_view(k.constData(), size_t(k.size()))] = id;
    }
    top["folders"] = std::move(ds);
    // Once sentSince(cursor) no longer holds, the mark is left out and the next load starts
    // without it. The hash is nested here because both readers ignore a "sent_hash" that has no
    // "sent_after".
    if (sentSince(cursor)) {
        top["sent_after"] = *sentAfter;
        if (sentHash) top["sent_hash"] = json::toJson(*sentHash);
    }
    if (root) top["root"] = json::toJson(*root);
    if (account) {
        top["server"] = json::toJson(account->server);
        top["user"] = account->user;
    }
    // The fingerprint is stored with the cursor it was taken for, so the pair stays together when
    // read back.
    if (const auto fingerprint = cursorFingerprint())
        top["cursor_event"] =
            bj::object{{"id", cursor}, {"fingerprint", json::toJson(*fingerprint)}};
    if (healedAt) top["healed_at"] = *healedAt;
    return json::dump(top);
}

namespace {

// The account a record or a journal line names: both members, or none.
std::optional<SyncAccount> accountIn(const bj::object& o) {
    const auto server = json::stringIf(o, "server");
    const auto user = json::intIf(o, "user");
    // Half an account counts as none: a server without a user cannot be compared with an owner.
    if (!server || !user) return std::nullopt;
    return SyncAccount{*server, *user};
}

// A mark that cannot be read is none: the check of the cursor then falls
// back to asking whether the feed reaches it at all.
std::optional<CursorEvent> cursorEventIn(const bj::object& o) {
    const bj::object* mark = json::objectIf(o, "cursor_event");
    if (!mark) return std::nullopt;
    const auto id = json::intIf(*mark, "id");
    const auto fingerprint = json::stringIf(*mark, "fingerprint");
    if (!id || !fingerprint || fingerprint->isEmpty()) return std::nullopt;
    return CursorEvent{*id, *fingerprint};
}

// The record read straight into its maps, without a JSON tree of it in
// between (for 100,000 files the tree alone is several times the record).
// Only a record as save() writes it is read this way: anything else (a
// member of another kind, a number out of range, a name given twice, text
// that is not JSON) stops the reader, and the record is then read the plain
// way, which says what is wrong with it exactly as it always did.
class RecordReader {
public:
    // The parser requires these four limits of its handler. The largest size_t means that length
    // alone never stops the reader.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    explicit RecordReader(Manifest& m)
        : _m(m) {}

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return _contexts.empty(); }
    bool on_comment_part(bj::string_view, boost::system::error_code&) { return false; }
    bool on_comment(bj::string_view, boost::system::error_code&) { return false; }

    // What an opening brace means depends on the container it stands in, which is the top of
    // `_contexts`. Every container accepted here or in on_array_begin() pushes one context and its
    // end pops one, so the stack follows the nesting exactly.
    bool on_object_begin(boost::system::error_code&) {
        if (_contexts.empty()) return _push(Context::Top);
        switch (_contexts.back()) {
        case Context::Top:
            if (_key == "files") return _seenTop(kSeenFiles) && _push(Context::Files);
            if (_key == "folders") return _seenTop(kSeenFolders) && _push(Context::Folders);
            if (_key == "cursor_event")
                return _seenTop(kSeenCursorEvent) && _push(Context::CursorEvent);
            return _topValue() && _push(Context::Skip);
        case Context::Files:
            if (_m.files.contains(_keyText())) return false;
            // Copied out of `_key`, which the members of the record are about to overwrite;
            // on_object_end() needs the path again.
            _path = _keyText();
            _entry = ManifestEntry();
            _entrySeen = 0;
            return _push(Context::FileRecord);
        case Context::FileRecord:
            // An object where uuid, hash, size or sending belongs stops the reader; under an
            // unknown name it is skipped with all it holds.
            if (_knownFileMember()) return false;
            return _push(Context::Skip);
        case Context::Folders:
            return false;
        case Context::CursorEvent:
        case Context::Skip:
            return _push(Context::Skip);
        }
        return false;
    }

    bool on_object_end(std::size_t, boost::system::error_code&) {
        const Context ended = _contexts.back();
        _contexts.pop_back();
        // The entry goes into the map only when its object closes, because its members may come in
        // any order.
        if (ended == Context::FileRecord) _m.files.insert(_path, std::move(_entry));
        return true;
    }

    bool on_array_begin(boost::system::error_code&) {
        if (_contexts.empty()) return false;
        switch (_contexts.back()) {
        case Context::Top:
            if (_knownTopMember()) return false;
            return _topValue() && _push(Context::Skip);
        case Context::FileRecord:
            if (_knownFileMember()) return false;
            return _push(Context::Skip);
        case Context::CursorEvent:
        case Context::Skip:
            return _push(Context::Skip);
        case Context::Files:
        case Context::Folders:
            return false;
        }
        return false;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        _contexts.pop_back();
        return true;
    }

    // The parser may hand over a long key or string in pieces. They gather in `_part`, and the
    // closing callback adds the last piece.
    bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
        _part.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
        _part.append(s.data(), s.size());
        // `_key` keeps the finished name until the next key, so the value callbacks can tell which
        // member they belong to. Swapping instead of copying lets the two buffers reuse their
        // memory.
        _key.swap(_part);
        _part.clear();
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
        _part.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
        _part.append(s.data(), s.size());
        const QString text = QString::fromUtf8(_part.data(), qsizetype(_part.size()));
        _part.clear();
        return _scalar(Scalar{Kind::String, text, 0});
    }
    // The pieces of a number are not needed: the closing callback brings the finished value.
    bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, bj::string_view, boost::system::error_code&) {
        return _scalar(Scalar{Kind::Number, {}, i});
    }
    bool on_uint64(std::uint64_t u, bj::string_view, boost::system::error_code&) {
        // A value above the qint64 maximum, such as 9223372036854775808, cannot be cast without
        // changing it. It becomes Kind::Other, which no member takes as a number.
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return _scalar(Scalar{Kind::Other, {}, 0});
        return _scalar(Scalar{Kind::Number, {}, qint64(u)});
    }
    bool on_double(double d, bj::string_view, boost::system::error_code&) {
        // The bound lies just below 2^63 (about 9.223e18), so the cast below stays within qint64.
        // The fraction is cut towards zero: 3.9 gives 3 and -3.9 gives -3.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return _scalar(Scalar{Kind::Other, {}, 0});
        return _scalar(Scalar{Kind::Number, {}, qint64(std::trunc(d))});
    }
    bool on_bool(bool, boost::system::error_code&) { return _scalar(Scalar{Kind::Other, {}, 0}); }
    bool on_null(boost::system::error_code&) { return _scalar(Scalar{Kind::Null, {}, 0}); }

    // The members read as the plain way reads them.
    void finish() {
        // Single values wait in the reader until the whole text has been accepted, since some only
        // count together: sent_hash needs sent_after, server needs user, and the two halves of a
        // pair may come in either order. Files and folders are already in the manifest by now.
        _m.cursor = _cursor.value_or(0);
        _m.sentAfter = _sentAfter;
        if (_m.sentAfter) _m.sentHash = _sentHash;
        _m.root = _root;
        if (_server && _user) _m.account = SyncAccount{*_server, *_user};
        if (_eventId && _fingerprint && !_fingerprint->isEmpty())
            _m.cursorEvent = CursorEvent{*_eventId, *_fingerprint};
        _m.healedAt = _healedAt;
    }

private:
    // Skip stands for a container whose contents are ignored. Containers inside it are pushed too,
    // so that their ends do not pop the wrong level.
    enum class Context { Top, Files, FileRecord, Folders, CursorEvent, Skip };
    // Other covers values that are no use to any member: booleans and numbers outside qint64.
    enum class Kind { String, Number, Null, Other };
    struct Scalar {
        Kind kind;
        QString text;
        qint64 number = 0;
    };
    // The top-level members read so far.
    static constexpr unsigned kSeenCursor = 1, kSeenFiles = 2, kSeenFolders = 4, kSeenSentAfter = 8,
                              kSeenSentHash = 16, kSeenRoot = 32, kSeenServer = 64, kSeenUser = 128,
                              kSeenCursorEvent = 256, kSeenHealedAt = 512;

    bool _push(Context c) {
        _contexts.push_back(c);
        return true;
    }
    QString _keyText() const { return QString::fromUtf8(_key.data(), qsizetype(_key.size())); }
    bool _seenTop(unsigned bit) {
        // Each member has one bit. After "files" and "folders" `_topSeen` is 2 | 4 = 6, so a
        // second "files" finds 6 & 2 set and stops the reader.
        if (_topSeen & bit) return false; // given twice: the plain way decides
        _topSeen |= bit;
        return true;
    }
    bool _knownTopMember() const {
        for (const char* k : {"cursor", "files", "folders", "sent_after", "sent_hash", "root",
                              "server", "user", "cursor_event", "healed_at"})
            if (_key == k) return true;
        return false;
    }
    bool _knownFileMember() const {
        return _key == "uuid" || _key == "hash" || _key == "size" || _key == "sending";
    }
    // A top-level member not read: any value, but only once.
    bool _topValue() {
        // insert() reports false in `second` when the name is already there, which makes a
        // repeated unknown name stop the reader as well.
        if (!_otherTop.insert(_key).second) return false;
        return true;
    }
    static std::optional<QString> textIf(const Scalar& v) {
        return v.kind == Kind::String ? std::optional(v.text) : std::nullopt;
    }
    static std::optional<qint64> numberIf(const Scalar& v) {
        return v.kind == Kind::Number ? std::optional(v.number) : std::nullopt;
    }

    // Files a single value under the member named by `_key`, according to the container it stands
    // in. Returning false ends the fast reading and sends decode() to the tree.
    bool _scalar(const Scalar& v) {
        if (_contexts.empty()) return false; // the record is no object
        switch (_contexts.back()) {
        case Context::Top:
            if (_key == "cursor") {
                // Null is accepted and ends as cursor 0 in finish(). Text or a boolean is left to
                // the tree reader.
                if (v.kind != Kind::Number && v.kind != Kind::Null) return false;
                _cursor = numberIf(v);
                return _seenTop(kSeenCursor);
            }
            if (_key == "files" || _key == "folders") {
                // Null leaves the map empty, as it does in decode(); another single value here
                // stops the reader.
                if (v.kind != Kind::Null) return false;
                return _seenTop(_key == "files" ? kSeenFiles : kSeenFolders);
            }
            // From here on a value of the wrong kind is read as none instead of stopping the
            // reader. It is stored before the check for a repeat, which does no harm: a repeat
            // ends the reading, and finish() is never reached.
            if (_key == "sent_after") return (_sentAfter = numberIf(v), _seenTop(kSeenSentAfter));
            if (_key == "sent_hash") return (_sentHash = textIf(v), _seenTop(kSeenSentHash));
            if (_key == "root") return (_root = textIf(v), _seenTop(kSeenRoot));
            if (_key == "server") return (_server = textIf(v), _seenTop(kSeenServer));
            if (_key == "user") return (_user = numberIf(v), _seenTop(kSeenUser));
            if (_key == "healed_at") return (_healedAt = numberIf(v), _seenTop(kSeenHealedAt));
            // A mark that is not an object counts as none, as in cursorEventIn().
            if (_key == "cursor_event") return _seenTop(kSeenCursorEvent);
            return _topValue();
        case Context::Files:
            return false; // a file record that is no object
        case Context::FileRecord: {
            unsigned bit = 0;
            if (_key == "uuid" || _key == "hash") {
                if (v.kind != Kind::String && v.kind != Kind::Null) return false;
                (_key == "uuid" ? _entry.uuid : _entry.hash) = textIf(v);
                bit = _key == "uuid" ? 1 : 2;
            } else if (_key == "size") {
                if (v.kind != Kind::Number && v.kind != Kind::Null) return false;
                _entry.size = numberIf(v).value_or(0);
                bit = 4;
            } else if (_key == "sending") {
                _entry.sending = textIf(v);
                bit = 8;
            } else {
                // An unknown member of a file record is passed over, without a check for repeats.
                return true;
            }
            // With uuid, hash and size read, `_entrySeen` is 1 | 2 | 4 = 7; a second hash finds 7
            // & 2 set and the reader stops.
            if (_entrySeen & bit) return false;
            _entrySeen |= bit;
            return true;
        }
        case Context::Folders: {
            if (v.kind != Kind::Number) return false;
            const QString path = _keyText();
            // Without this check a repeated path would silently take the later id; the choice is
            // left to the tree reader.
            if (_m.folders.contains(path)) return false;
            _m.folders.insert(path, v.number);
            return true;
        }
        case Context::CursorEvent:
            if (_key == "id") {
                if (_eventIdSeen) return false;
                _eventIdSeen = true;
                _eventId = numberIf(v);
            } else if (_key == "fingerprint") {
                if (_fingerprintSeen) return false;
                _fingerprintSeen = true;
                _fingerprint = textIf(v);
            }
            return true;
        case Context::Skip:
            return true;
        }
        return false;
    }

    Manifest& _m;
    std::vector<Context> _contexts;
    std::string _key;
    std::string _part;
    std::set<std::string> _otherTop;
    unsigned _topSeen = 0;
    QString _path;
    ManifestEntry _entry;
    unsigned _entrySeen = 0;
    std::optional<qint64> _cursor, _sentAfter, _user, _healedAt, _eventId;
    std::optional<QString> _sentHash, _root, _server, _fingerprint;
    bool _eventIdSeen = false;
    bool _fingerprintSeen = false;
};

// Reads a record as save() writes it; false (the record left empty) when it
// is anything else.
bool readRecord(Manifest& m, QByteArrayView text, qsizetype expectedFiles) {
    m.files.reserve(expectedFiles);
    // The arguments after the options go to the constructor of RecordReader, which therefore fills
    // `m` directly while the text is being parsed.
    bj::basic_parser<RecordReader> parser(bj::parse_options{}, m);
    boost::system::error_code ec;
    // The first argument says that no more text follows, so a record cut short is an error and not
    // a pause.
    const std::size_t used = parser.write_some(false, text.data(), size_t(text.size()), ec);
    // The parser can finish one complete value and leave text after it; only the count of
    // characters used shows that.
    if (ec || used != size_t(text.size())) return false;
    parser.handler().finish();
    return true;
}

} // namespace

// Decides what a loaded record is worth for this account and root. The account is compared first,
// so even an empty record that names another account is refused. An empty one is otherwise resumed
// whatever root it names, and one with contents is adopted when its account or root is missing or
// the root differs.
Manifest::Use Manifest::useFor(const SyncAccount& owner, const QString& rootPath) const {
    if (account && *account != owner) return Use::Refuse;
    const bool empty = files.isEmpty() && folders.isEmpty() && cursor == 0;
    if (empty) return Use::Resume;
    if (!account || !root || *root != rootPath) return Use::Adopt;
    return Use::Resume;
}

void Manifest::decode(QByteArrayView text) {
    files.clear();
    folders.clear();
    cursor = 0;
    cursorEvent.reset();
    sentAfter.reset();
    sentHash.reset();
    root.reset();
    account.reset();
    healedAt.reset();
    // A record of 100,000 files is some 15 MB: about one file for every 150.
    if (readRecord(*this, text, text.size() / 150)) return;
    // The fast reader fills the maps as it goes, so stopping half-way leaves entries behind. They
    // must go before the tree reader starts, or they would mix with its result.
    files.clear();
    folders.clear();
    cursor = 0;
    cursorEvent.reset();
    sentAfter.reset();
    sentHash.reset();
    root.reset();
    account.reset();
    healedAt.reset();
    // Read once and dropped at once: the whole text in one arena, not an
    // allocation per value.
    const bj::value v = json::parseOnce(text);
    // From here on errors are raised to the caller: a top level, "files" or file record that is no
    // object, or a folder id that is no number.
    const bj::object& top = json::asObject(v, "manifest");
    cursor = json::optInt(top, "cursor").value_or(0);
    sentAfter = json::intIf(top, "sent_after");
    if (sentAfter) sentHash = json::stringIf(top, "sent_hash");
    if (const bj::value* fs = json::find(top, "files"); fs && !fs->is_null()) {
        const bj::object& records = json::asObject(*fs, "files");
        files.reserve(qsizetype(records.size()));
        for (const auto& member : records) {
            files.insert(json::toQString(member.key()),
                         ManifestEntry::fromJson(json::asObject(member.value(), "files")));
        }
    }
    if (const bj::value* ds = json::find(top, "folders"); ds && !ds->is_null()) {
        for (const auto& member : json::asObject(*ds, "folders")) {
            const auto id = json::toInt(member.value());
            // An id that cannot be read makes the whole record fail here, whereas the replay of
            // the journal passes over just that folder.
            if (!id) throw TypeError(QStringLiteral("folders: se esperaba un número"));
            folders.insert(json::toQString(member.key()), *id);
        }
    }
    root = json::stringIf(top, "root");
    account = accountIn(top);
    cursorEvent = cursorEventIn(top);
    healedAt = json::intIf(top, "healed_at");
}

void Manifest::loadSync() {
    files.clear();
    folders.clear();
    cursor = 0;
    cursorEvent.reset();
    sentAfter.reset();
    sentHash.reset();
    root.reset();
    account.reset();
    healedAt.reset();
    QFile f(file);
    if (!f.exists()) {
        // With no record file, the journal can still supply the root, the account and the changes.
        _replayJournal(); // a first run killed before its first save
        _foldersJournaled();
        return;
    }
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("No se pudo leer %1: %2")
                        .arg(file, fileErrorReason(f, lastSystemError())));
    const QByteArray text = f.readAll();
    decode(text);
    // Must come before the replay. What is remembered describes the file as it stands on disk; if
    // it included the journal's changes, saveSync() would find nothing to write and delete the
    // journal that alone holds them.
    _remember(text);
    _replayJournal();
    _foldersJournaled();
}

// Adds or replaces an entry in memory and records it in the journal. The line carries the full
// entry, so replaying it needs nothing of the earlier one.
void Manifest::put(const QString& path, const ManifestEntry& entry) {
    files.insert(path, entry);
    _journal(bj::object{{"put", json::toJson(path)}, {"entry", entry.toJson()}});
}

void Manifest::noteSent(const std::optional<QString>& hash) {
    // The same hash at the same cursor adds no line. After a move of the cursor the same hash is
    // noted again, because the mark is tied to the cursor.
    if (sentAfter == cursor && sentHash == hash) return;
    sentAfter = cursor;
    sentHash = hash;
    bj::object op{{"sent_after", cursor}};
    if (hash) op["sent_hash"] = json::toJson(*hash);
    _journal(std::move(op));
}

void Manifest::drop(const QString& path) {
    // A path that is not recorded leaves no line behind.
    if (!files.remove(path)) return;
    _journal(bj::object{{"drop", json::toJson(path)}});
}

// Writes the folder changes since the last call as one line. For touched paths a and b of which
// only b still has an id, 7, the line holds folders_set {"b": 7} and folders_unset ["a"].
void Manifest::journalFolders() const {
    bool cleared = false;
    const QSet<QString> touched = folders.takeTouched(&cleared);
    if (!cleared && touched.isEmpty()) return;
    bj::object set;
    bj::array unset;
    const auto setAt = [&set](const QString& path, qint64 id) {
        const QByteArray k = path.toUtf8();
        set[bj::string_view(k.constData(), size_t(k.size()))] = id;
    };
    if (cleared) {
        // After a clear, the touched paths alone would not describe the result, so the line
        // carries the whole map and tells the replay to empty its own first.
        for (const auto& [path, id] : folders)
            setAt(path, id);
    } else {
        for (const QString& path : touched) {
            if (const auto id = folders.idOf(path))
                setAt(path, *id);
            else
                unset.push_back(json::toJson(path));
        }
    }
    // folders_set is written even when empty: the replay recognises a folder line by it, so a line
    // of removals alone would be lost without it.
    bj::object op{{"folders_set", std::move(set)}, {"folders_unset", std::move(unset)}};
    if (cleared) op["folders_clear"] = true;
    // Written directly, because _journal() calls this method first and would lead back here.
    _writeJournalLine(std::move(op));
}

void Manifest::_journal(bj::object op) const {
    // The folders first: a line that puts a file in a folder made since
    // the last save is replayed with that folder's id known.
    journalFolders();
    _writeJournalLine(std::move(op));
}

void Manifest::_writeJournalLine(bj::object op) const {
    // One line a change, handed to the system at once (a killed process
    // loses nothing the system already has), naming the root it describes.
    // The file stays open between changes: a first push of many files
    // appends two lines a file.
    if (root) op["root"] = json::toJson(*root);
    if (account) {
        op["server"] = json::toJson(account->server);
        op["user"] = account->user;
    }
    if (!_journalOut) {
        _journalOut = std::make_unique<QFile>(journalFile());
        if (!_journalOut->open(QIODevice::WriteOnly | QIODevice::Append)) {
            // A journal that cannot be opened raises no error. The change stays in memory for the
            // next save, and with the pointer empty again the next line tries to open the file
            // once more.
            _journalOut.reset();
            return;
        }
    }
    // The line break is what the replay splits on, and flush() empties Qt's own buffer, which
    // would be lost with the process.
    _journalOut->write(json::dump(op) + '\n');
    _journalOut->flush();
}

void Manifest::_replayJournal() {
    _replayed = false;
    QFile j(journalFile());
    if (!j.open(QIODevice::ReadOnly)) return;
    // Says only that the journal held something; it stays true even if all its lines are then
    // passed over.
    _replayed = j.size() > 0;
    // Lines in order; one torn by a kill mid-write (the last) is passed over.
    while (!j.atEnd()) {
        const QByteArray line = j.readLine().trimmed();
        if (line.isEmpty()) continue;
        // The try stands inside the loop, so a line that raises an Error costs only itself and the
        // following ones still count.
        try {
            const bj::value v = json::parse(line);
            const bj::object& op = json::asObject(v, "journal");
            const auto opRoot = json::stringIf(op, "root");
            const auto opAccount = accountIn(op);
            // First run, never saved: the engine checks what the lines name.
            if (opRoot && !root && files.isEmpty()) {
                // The first line that names a root sets root and account for the rest. Once root
                // is set this branch is closed, and lines naming another root are passed over
                // below.
                root = opRoot;
                account = opAccount;
            }
            // Two absent values compare equal, so a line without an account still fits a record
            // without one.
            if (opRoot != root || opAccount != account) continue;
            if (const auto path = json::stringIf(op, "put")) {
                if (const bj::object* e = json::objectIf(op, "entry"))
                    files.insert(*path, ManifestEntry::fromJson(*e));
            } else if (const auto dropped = json::stringIf(op, "drop")) {
                // The maps are changed directly here; drop() and put() would append new lines to
                // the journal being read.
                files.remove(*dropped);
            } else if (const bj::object* set = json::objectIf(op, "folders_set")) {
                // Clear, then unset, then set: a line with folders_clear brings the full map with
                // it, and clearing any later would wipe what it just set.
                if (const bj::value* c = json::find(op, "folders_clear");
                    c && c->is_bool() && c->get_bool())
                    folders.clear();
                if (const bj::value* unset = json::find(op, "folders_unset");
                    unset && unset->is_array())
                    for (const bj::value& p : unset->get_array())
                        if (p.is_string()) folders.removePath(json::toQString(p.get_string()));
                for (const auto& member : *set)
                    if (const auto id = json::toInt(member.value()))
                        folders.insert(json::toQString(member.key()), *id);
            } else if (const auto sent = json::intIf(op, "sent_after")) {
                // Lines come in the order of the uploads: the last one names
                // the bytes the feed owes.
                if (*sent >= sentAfter.value_or(*sent)) {
                    // An equal mark replaces the hash, a lower one is ignored. With 40 loaded, a
                    // line of 40 brings its own hash, while one of 38 changes nothing.
                    sentAfter = *sent;
                    sentHash = json::stringIf(op, "sent_hash");
                }
            }
        } catch (const Error&) {
        }
    }
}

void Manifest::_forgetJournal() const {
    // Closed before the removal, since some systems refuse to delete an open file, and so that the
    // next change opens a new journal instead of writing to the deleted one.
    _journalOut.reset();
    if (QFile::exists(journalFile())) QFile::remove(journalFile());
}

// Notes what the file holds and what memory holds at a moment when the two agree. saveSync()
// compares against both to see whether a write is needed.
void Manifest::_remember(const QByteArray& text) const {
    _writtenDigest = Sha256::of(text);
    _writtenStamp = fileStamp(file);
    _writtenContents = _contents();
    _foldersJournaled();
}

// Writes the record only when it has to. Both shortcuts require the file's stamp to be the
// remembered one; if the file was replaced, changed or removed meanwhile, it is written again even
// when memory has not changed.
void Manifest::saveSync() const {
    const std::optional<FileStamp> stamp = fileStamp(file);
    const bool untouched = _writtenStamp && _writtenStamp == stamp;
    // Nothing changed on either side: the file already holds this text.
    if (untouched && _writtenContents == _contents()) {
        _forgetJournal();
        return;
    }
    const QByteArray text = encode();
    if (untouched && _writtenDigest == Sha256::of(text)) {
        // Remembering the present contents lets the next save stop at the cheaper check above,
        // without encoding the record.
        _writtenContents = _contents();
        _forgetJournal();
        return; // changed and changed back: the file already holds exactly this text
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        throw Error(QStringLiteral("No se pudo crear la carpeta de %1").arg(file));
    // Written beside the target and renamed over it: a crash mid-write never
    // leaves a broken manifest.
    QSaveFile out(file);
    // A short write counts as a failure too. Without a successful commit() the old file stays, and
    // the exception leaves before the journal is dropped, so the next load can still replay it.
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        throw Error(QStringLiteral("No se pudo escribir %1: %2")
                        .arg(file, fileErrorReason(out, lastSystemError())));
    _remember(text);
    _forgetJournal(); // the file now holds every change it recorded
}

// There is no co_await in it: the whole reading runs in one go on the calling thread, and an
// exception reaches whoever awaits the task. save() works the same way.
QCoro::Task<void> Manifest::load() {
    loadSync();
    co_return;
}

QCoro::Task<void> Manifest::save() {
    saveSync();
    co_return;
}

// Starts an empty record for `rootPath` in memory; the file keeps the old one until the next save.
// Without an `owner` the present account stays.
void Manifest::resetFor(const QString& rootPath, std::optional<SyncAccount> owner) {
    _forgetJournal(); // it described the old root
    files.clear();
    folders.clear();
    cursor = 0;
    cursorEvent.reset();
    sentAfter.reset();
    sentHash.reset();
    healedAt.reset(); // nothing of the old record was compared with the server
    root = rootPath;
    if (owner) account = std::move(owner);
    _foldersJournaled();
}

// A missing or unreadable file, or one that holds no object, gives a default FeedRetry; an absent
// "attempts" counts as 0.
FeedRetry readFeedRetry(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    try {
        const bj::value v = json::parse(f.readAll());
        if (!v.is_object()) return {};
        return FeedRetry{json::intIf(v.get_object(), "event"),
                         int(json::intIf(v.get_object(), "attempts").value_or(0))};
    } catch (const std::exception&) {
        return {}; // counted afresh
    }
}

// Failures are not reported. The text replaces the old file only at commit(), so a failed write
// leaves the previous count in place.
void writeFeedRetry(const QString& path, const FeedRetry& retry) {
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(
        json::dump(bj::object{{"event", json::orNull(retry.event)}, {"attempts", retry.attempts}}));
    out.commit();
}

} // namespace velmora
