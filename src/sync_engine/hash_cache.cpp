/*
 * Keeps each file's hash with the stamp and moment it belongs to, and a stamp identifying each
 * folder, so that an unchanged file need not be read again. load() fills both maps from disk for
 * one root, the lookups and edits work in memory, and save() writes both maps back together. Edits
 * to a map set _dirty, without which save() does nothing. While stampsAreReliable() is false,
 * nothing is loaded, recorded or written.
 */
#include "sync_engine/hash_cache.h"

#include "sync_engine/folder_index.h"
#include "sync_engine/manifest.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace velmora {

namespace {
constexpr quint32 kMagicFilesOnly = 0x56484331; // "VHC1": written before folders were kept
constexpr quint32 kMagicBigEndian = 0x56484332; // "VHC2": files, then folders by identity only
// "VHC4": files, then folders with their times, in little-endian order after
// the magic: on the machines we run on its texts and numbers are read as
// they lie, without swapping.
constexpr quint32 kMagic = 0x56484334;
} // namespace

HashCache::HashCache(QString file)
    : _file(std::move(file)) {}

// _root is set before anything can fail, so the next save binds the file to this root even when
// the old contents are rejected. After a rejection _dirty stays false, so the file on disk is left
// alone until something is recorded.
void HashCache::load(const QString& root, const ManifestFiles* shared) {
    _entries.clear();
    _folders.clear();
    _root = root;
    _dirty = false;
    if (!stampsAreReliable()) return;
    QFile f(_file);
    if (!f.open(QIODevice::ReadOnly)) return;
    QDataStream in(&f);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0;
    QString boundRoot;
    qint64 count = 0;
    in >> magic;
    // The magic itself is read in QDataStream's default big-endian order, because only its value
    // tells the order of the rest; save() switches at the same point.
    if (magic == kMagic) in.setByteOrder(QDataStream::LittleEndian);
    in >> boundRoot >> count;
    if (in.status() != QDataStream::Ok ||
        (magic != kMagic && magic != kMagicBigEndian && magic != kMagicFilesOnly) ||
        boundRoot != root || count < 0)
        return;
    _entries.reserve(count);
    for (qint64 i = 0; i < count; ++i) {
        QString rel;
        Entry e;
        in >> rel >> e.stamp.size >> e.stamp.mtimeNs >> e.stamp.ctimeNs >> e.stamp.device >>
            e.stamp.inode >> e.hashedAtNs >> e.hash;
        // One unreadable entry discards those read before it, so a truncated file list gives an
        // empty cache rather than a partial one.
        if (in.status() != QDataStream::Ok) {
            _entries.clear();
            return;
        }
        const std::pair<QString, ManifestEntry>* recorded = shared ? shared->record(rel) : nullptr;
        // QString shares its data on assignment, so taking the record's equal text leaves one copy
        // in memory. The hash is swapped only when equal: the cached one belongs to the cached
        // stamp, and the record may hold another.
        if (recorded) rel = recorded->first;
        if (recorded && recorded->second.hash == e.hash) e.hash = *recorded->second.hash;
        _entries.insert(rel, e);
    }
    // Written again in this version's order at the next save.
    _dirty = magic != kMagic;
    if (magic == kMagicFilesOnly) return;
    qint64 folders = 0;
    in >> folders;
    for (qint64 i = 0; i < folders && in.status() == QDataStream::Ok; ++i) {
        QString rel;
        FileStamp stamp;
        in >> rel >> stamp.device >> stamp.inode;
        // Without its time (an older file) a folder is told by its files only.
        if (magic == kMagic) in >> stamp.mtimeNs;
        if (in.status() == QDataStream::Ok) _folders.insert(rel, stamp);
    }
    // A broken folder list costs only the folders; the file entries before it were read whole and
    // are kept.
    if (in.status() != QDataStream::Ok) _folders.clear();
}

void HashCache::save() {
    if (!_dirty || !stampsAreReliable()) return;
    QDir().mkpath(QFileInfo(_file).absolutePath());
    QSaveFile f(_file);
    if (!f.open(QIODevice::WriteOnly)) return;
    QDataStream out(&f);
    out.setVersion(QDataStream::Qt_6_4);
    out << kMagic;
    out.setByteOrder(QDataStream::LittleEndian);
    out << _root << qint64(_entries.size());
    for (auto it = _entries.constBegin(); it != _entries.constEnd(); ++it) {
        const Entry& e = it.value();
        out << it.key() << e.stamp.size << e.stamp.mtimeNs << e.stamp.ctimeNs << e.stamp.device
            << e.stamp.inode << e.hashedAtNs << e.hash;
    }
    out << qint64(_folders.size());
    for (auto it = _folders.constBegin(); it != _folders.constEnd(); ++it)
        out << it.key() << it->device << it->inode << it->mtimeNs;
    // QSaveFile replaces the old file only on commit(), so a failed write leaves the previous
    // cache in place and _dirty set for another try.
    if (out.status() == QDataStream::Ok && f.commit()) _dirty = false;
}

std::optional<QString> HashCache::lookup(const QString& rel, const FileStamp& stamp) const {
    const auto it = _entries.constFind(rel);
    if (it == _entries.constEnd()) return std::nullopt;
    if (!(it->stamp == stamp)) return std::nullopt;
    // A file hashed at 10 s is trusted only if last modified before 8 s: a time of 7.9 s gives the
    // hash, 8 s exactly gives none and the file must be hashed again.
    if (stamp.mtimeNs >= it->hashedAtNs - kGranularityNs) return std::nullopt;
    return it->hash;
}

void HashCache::record(const QString& rel, const FileStamp& stamp, qint64 hashedAtNs,
                       const QString& hash) {
    if (!stampsAreReliable()) return;
    _entries.insert(rel, Entry{stamp, hashedAtNs, hash});
    _dirty = true;
}

void HashCache::remove(const QString& rel) {
    if (_entries.remove(rel)) _dirty = true;
}

void HashCache::retainOnly(const QSet<QString>& seen) {
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (!seen.contains(it.key())) {
            it = _entries.erase(it);
            _dirty = true;
        } else {
            ++it;
        }
    }
}

std::optional<FileStamp> HashCache::lastStamp(const QString& rel) const {
    const auto it = _entries.constFind(rel);
    if (it == _entries.constEnd()) return std::nullopt;
    return it->stamp;
}

void HashCache::recordFolder(const QString& rel, const FileStamp& stamp) {
    if (!stampsAreReliable() || stamp.inode == 0) return;
    // Its identity, and its modification time: a folder made on a deleted
    // one's number is another folder (see findLocalMoves).
    FileStamp identity;
    // The other fields keep their defaults, as they do in a stamp loaded from disk, so the
    // comparison below turns on these three alone. An unchanged folder then leaves _dirty as it
    // was and causes no rewrite.
    identity.device = stamp.device;
    identity.inode = stamp.inode;
    identity.mtimeNs = stamp.mtimeNs;
    const auto it = _folders.constFind(rel);
    if (it != _folders.constEnd() && *it == identity) return;
    _folders.insert(rel, identity);
    _dirty = true;
}

std::optional<FileStamp> HashCache::folderStamp(const QString& rel) const {
    const auto it = _folders.constFind(rel);
    if (it == _folders.constEnd()) return std::nullopt;
    return *it;
}

void HashCache::retainFoldersOnly(const QSet<QString>& seen) {
    for (auto it = _folders.begin(); it != _folders.end();) {
        if (!seen.contains(it.key())) {
            it = _folders.erase(it);
            _dirty = true;
        } else {
            ++it;
        }
    }
}

void HashCache::moveBelow(const QString& from, const QString& to) {
    // Paths are gathered first because taking and inserting while iterating a QHash would
    // invalidate the iterator. Moving "a" to "b/c" turns "a/x" into "b/c/x" and leaves "ab" alone.
    // Stamps travel unchanged, so lookup() at the new path still compares against the old one.
    auto move = [&](auto& map) {
        QList<QString> paths;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            if (isAtOrBelow(it.key(), from)) paths.append(it.key());
        for (const QString& p : paths) {
            auto value = map.take(p);
            map.insert(rebase(p, from, to), value);
            _dirty = true;
        }
    };
    move(_entries);
    move(_folders);
}

} // namespace velmora
