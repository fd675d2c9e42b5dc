/*
 * Keeps each distinct content once on disk at a path derived from its SHA-256. Lookups and stores
 * build that path in one place, which refuses a malformed hash. Content comes in as a finished
 * temporary file or as bytes in memory, and both ways stop early when it is already stored.
 */
#include "store/blob_store.h"

#include "store/crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <stdexcept>

namespace velmora::server {

bool BlobStore::isHash(const QString& s) {
    if (s.size() != 64) return false;
    for (QChar c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    return true;
}

BlobStore::BlobStore(QString root)
    : _root(std::move(root)) {
    QDir().mkpath(_root);
}

QString BlobStore::pathFor(const QString& sha256) const {
    if (!isHash(sha256)) throw std::runtime_error("not a SHA-256: " + sha256.toStdString());
    return _root + u'/' + sha256.left(2) + u'/' + sha256;
}

bool BlobStore::contains(const QString& sha256) const {
    return QFileInfo::exists(pathFor(sha256));
}

// Takes charge of tempPath: on return it has been renamed or removed. The bytes are not read here,
// so the caller answers for the hash.
void BlobStore::adopt(const QString& tempPath, const QString& sha256) {
    const QString target = pathFor(sha256);
    if (QFileInfo::exists(target)) {
        QFile::remove(tempPath);
        return;
    }
    QDir().mkpath(QFileInfo(target).path());
    if (!QFile::rename(tempPath, target)) {
        // Another completion may have stored the same content meanwhile.
        if (QFileInfo::exists(target)) {
            QFile::remove(tempPath);
            return;
        }
        throw std::runtime_error("cannot store blob " + sha256.toStdString());
    }
}

QString BlobStore::putBytes(const QByteArray& bytes) {
    const QString hash = crypto::sha256Hex(bytes);
    const QString target = pathFor(hash);
    if (QFileInfo::exists(target)) return hash;
    QDir().mkpath(QFileInfo(target).path());
    // QSaveFile puts the target in place only at commit, so a failed write leaves no partial blob.
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        throw std::runtime_error("cannot store blob " + hash.toStdString());
    return hash;
}

} // namespace velmora::server
