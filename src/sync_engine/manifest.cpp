#include "sync_engine/manifest.h"

#include "api/errors.h"
#include "sync_engine/hashing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace velmora {

namespace bj = boost::json;

ManifestEntry ManifestEntry::fromJson(const bj::object& record) {
    ManifestEntry e;
    e.uuid = json::optString(record, "uuid");
    e.hash = json::optString(record, "hash");
    e.size = json::optInt(record, "size").value_or(0);
    return e;
}

bj::object ManifestEntry::toJson() const {
    bj::object o;
    o["uuid"] = json::orNull(uuid);
    o["hash"] = json::orNull(hash);
    o["size"] = size;
    return o;
}

void ManifestFiles::insert(const QString& path, ManifestEntry e) {
    if (const ManifestEntry* old = _map.find(path); old && old->uuid)
        _byUuid.remove(*old->uuid, path);
    if (e.uuid) _byUuid.insert(*e.uuid, path);
    _map.insert(path, std::move(e));
}

bool ManifestFiles::remove(const QString& path) {
    const ManifestEntry* old = _map.find(path);
    if (!old) return false;
    if (old->uuid) _byUuid.remove(*old->uuid, path);
    return _map.remove(path);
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
    if (root) top["root"] = json::toJson(*root);
    return json::dump(top);
}

void Manifest::decode(QByteArrayView text) {
    files.clear();
    folders.clear();
    cursor = 0;
    root.reset();
    const bj::value v = json::parse(text);
    const bj::object& top = json::asObject(v, "manifest");
    cursor = json::optInt(top, "cursor").value_or(0);
    if (const bj::value* fs = json::find(top, "files"); fs && !fs->is_null()) {
        for (const auto& member : json::asObject(*fs, "files")) {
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
}

void Manifest::loadSync() {
    files.clear();
    folders.clear();
    cursor = 0;
    root.reset();
    QFile f(file);
    if (!f.exists()) return;
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("No se pudo leer %1: %2").arg(file, f.errorString()));
    const QByteArray text = f.readAll();
    decode(text);
    _remember(text);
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
    if (untouched && _writtenContents == _contents()) return;
    const QByteArray text = encode();
    if (untouched && _writtenDigest == Sha256::of(text)) {
        _writtenContents = _contents();
        return; // changed and changed back: the file already holds exactly this text
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        throw Error(QStringLiteral("No se pudo crear la carpeta de %1").arg(file));
    // Written beside the target and renamed over it: a crash mid-write never
    // leaves a broken manifest.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        throw Error(QStringLiteral("No se pudo escribir %1: %2").arg(file, out.errorString()));
    _remember(text);
}

QCoro::Task<void> Manifest::load() {
    loadSync();
    co_return;
}

QCoro::Task<void> Manifest::save() {
    saveSync();
    co_return;
}

void Manifest::resetFor(const QString& rootPath) {
    files.clear();
    folders.clear();
    cursor = 0;
    root = rootPath;
}

} // namespace velmora
