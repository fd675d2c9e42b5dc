#include "sync_engine/manifest.h"

#include "common/errors.h"
#include "common/file_errors.h"
#include "common/hashing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <utility>

namespace velmora {

namespace bj = boost::json;

ManifestEntry ManifestEntry::fromJson(const bj::object& record) {
    ManifestEntry e;
    e.uuid = json::optString(record, "uuid");
    e.hash = json::optString(record, "hash");
    e.size = json::optInt(record, "size").value_or(0);
    e.sending = json::stringIf(record, "sending");
    return e;
}

ManifestEntry ManifestEntry::landed(const std::optional<QString>& serverHash) const {
    if (!sending || !serverHash || *sending != *serverHash) return *this;
    return ManifestEntry{uuid, sending, size, std::nullopt};
}

bj::object ManifestEntry::toJson() const {
    bj::object o;
    o["uuid"] = json::orNull(uuid);
    o["hash"] = json::orNull(hash);
    o["size"] = size;
    if (sending) o["sending"] = json::toJson(*sending);
    return o;
}

void ManifestFiles::insert(const QString& path, ManifestEntry e) {
    if (const ManifestEntry* old = std::as_const(_map).find(path); old && old->uuid)
        _byUuid.remove(*old->uuid, path);
    if (e.uuid) _byUuid.insert(*e.uuid, path);
    _map.insert(path, std::move(e));
}

bool ManifestFiles::remove(const QString& path) {
    const ManifestEntry* old = std::as_const(_map).find(path);
    if (!old) return false;
    if (old->uuid) _byUuid.remove(*old->uuid, path);
    return _map.remove(path);
}

void ManifestFiles::reserve(qsizetype size) {
    _map.reserve(size);
    _byUuid.reserve(size);
}

void ManifestFiles::clear() {
    _map.clear();
    _byUuid.clear();
}

std::optional<QString> ManifestFiles::firstPathOf(const QString& uuid) const {
    const QList<QString> paths = _byUuid.values(uuid);
    if (paths.isEmpty()) return std::nullopt;
    if (paths.size() == 1) return paths.first();
    for (const auto& [path, entry] : _map)
        if (entry.uuid == uuid) return path;
    return std::nullopt;
}

Manifest::Manifest(QString f)
    : file(std::move(f)) {}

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
    if (sentSince(cursor)) {
        top["sent_after"] = *sentAfter;
        if (sentHash) top["sent_hash"] = json::toJson(*sentHash);
    }
    if (root) top["root"] = json::toJson(*root);
    if (account) {
        top["server"] = json::toJson(account->server);
        top["user"] = account->user;
    }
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

} // namespace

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
    // Read once and dropped at once: the whole text in one arena, not an
    // allocation per value (a record of 100,000 files is 300,000 strings).
    const bj::value v = json::parseOnce(text);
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
        _replayJournal(); // a first run killed before its first save
        return;
    }
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("No se pudo leer %1: %2")
                        .arg(file, fileErrorReason(f, lastSystemError())));
    const QByteArray text = f.readAll();
    decode(text);
    _remember(text);
    _replayJournal();
}

void Manifest::put(const QString& path, const ManifestEntry& entry) {
    files.insert(path, entry);
    _journal(bj::object{{"put", json::toJson(path)}, {"entry", entry.toJson()}});
}

void Manifest::noteSent(const std::optional<QString>& hash) {
    if (sentAfter == cursor && sentHash == hash) return;
    sentAfter = cursor;
    sentHash = hash;
    bj::object op{{"sent_after", cursor}};
    if (hash) op["sent_hash"] = json::toJson(*hash);
    _journal(std::move(op));
}

void Manifest::drop(const QString& path) {
    if (!files.remove(path)) return;
    _journal(bj::object{{"drop", json::toJson(path)}});
}

void Manifest::_journal(bj::object op) const {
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
            _journalOut.reset();
            return;
        }
    }
    _journalOut->write(json::dump(op) + '\n');
    _journalOut->flush();
}

void Manifest::_replayJournal() {
    QFile j(journalFile());
    if (!j.open(QIODevice::ReadOnly)) return;
    // Lines in order; one torn by a kill mid-write (the last) is passed over.
    while (!j.atEnd()) {
        const QByteArray line = j.readLine().trimmed();
        if (line.isEmpty()) continue;
        try {
            const bj::value v = json::parse(line);
            const bj::object& op = json::asObject(v, "journal");
            const auto opRoot = json::stringIf(op, "root");
            const auto opAccount = accountIn(op);
            // First run, never saved: the engine checks what the lines name.
            if (opRoot && !root && files.isEmpty()) {
                root = opRoot;
                account = opAccount;
            }
            if (opRoot != root || opAccount != account) continue;
            if (const auto path = json::stringIf(op, "put")) {
                if (const bj::object* e = json::objectIf(op, "entry"))
                    files.insert(*path, ManifestEntry::fromJson(*e));
            } else if (const auto dropped = json::stringIf(op, "drop")) {
                files.remove(*dropped);
            } else if (const auto sent = json::intIf(op, "sent_after")) {
                // Lines come in the order of the uploads: the last one names
                // the bytes the feed owes.
                if (*sent >= sentAfter.value_or(*sent)) {
                    sentAfter = *sent;
                    sentHash = json::stringIf(op, "sent_hash");
                }
            }
        } catch (const Error&) {
        }
    }
}

void Manifest::_forgetJournal() const {
    _journalOut.reset();
    if (QFile::exists(journalFile())) QFile::remove(journalFile());
}

void Manifest::_remember(const QByteArray& text) const {
    _writtenDigest = Sha256::of(text);
    _writtenStamp = fileStamp(file);
    _writtenContents = _contents();
}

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
        _writtenContents = _contents();
        _forgetJournal();
        return; // changed and changed back: the file already holds exactly this text
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        throw Error(QStringLiteral("No se pudo crear la carpeta de %1").arg(file));
    // Written beside the target and renamed over it: a crash mid-write never
    // leaves a broken manifest.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        throw Error(QStringLiteral("No se pudo escribir %1: %2")
                        .arg(file, fileErrorReason(out, lastSystemError())));
    _remember(text);
    _forgetJournal(); // the file now holds every change it recorded
}

QCoro::Task<void> Manifest::load() {
    loadSync();
    co_return;
}

QCoro::Task<void> Manifest::save() {
    saveSync();
    co_return;
}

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
}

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

void writeFeedRetry(const QString& path, const FeedRetry& retry) {
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(
        json::dump(bj::object{{"event", json::orNull(retry.event)}, {"attempts", retry.attempts}}));
    out.commit();
}

} // namespace velmora
