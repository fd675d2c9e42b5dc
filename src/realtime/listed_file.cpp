/*
 * Holds one file's fixed data and its changing lock state and local path. Each setter writes its
 * fields first and then emits changed() at most once, so listeners see a complete state.
 */
#include "realtime/listed_file.h"

#include "common/errors.h"

namespace velmora {

ListedFile::ListedFile(qint64 id, QString uuid, QString name, qint64 size,
                       std::optional<QString> mimeType, QObject* parent)
    : QObject(parent)
    , _id(id)
    , _uuid(std::move(uuid))
    , _name(std::move(name))
    , _size(size)
    , _mimeType(std::move(mimeType)) {}

FileRow ListedFile::fromRemote(const RemoteFile& file) {
    // Checked before the optionals are dereferenced below; a missing size is no error and becomes
    // 0.
    if (!file.id) throw TypeError(QStringLiteral("id: falta en el archivo"));
    if (!file.name) throw TypeError(QStringLiteral("name: falta en el archivo"));
    return std::make_shared<ListedFile>(*file.id, file.uuid, *file.name, file.size.value_or(0),
                                        file.mimeType);
}

void ListedFile::setLock(bool locked, std::optional<QString> lockedBy, bool ownedByMe) {
    // A new row passes this test even for setLock(false, none, false): its lock was unknown, so
    // learning that it is free counts as a change.
    if (_lockKnown && _locked == locked && _lockedBy == lockedBy && _ownedByMe == ownedByMe) return;
    _lockKnown = true;
    _locked = locked;
    _lockedBy = std::move(lockedBy);
    _ownedByMe = ownedByMe;
    emit changed();
}

void ListedFile::setLocalPath(std::optional<QString> path) {
    if (_localPath == path) return;
    _localPath = std::move(path);
    emit changed();
}

void ListedFile::takeStateFrom(const ListedFile& other) {
    // Compared before the assignments, which would make both rows equal.
    const bool differs = _lockKnown != other._lockKnown || _locked != other._locked ||
                         _lockedBy != other._lockedBy || _ownedByMe != other._ownedByMe ||
                         _localPath != other._localPath;
    _lockKnown = other._lockKnown;
    _locked = other._locked;
    _lockedBy = other._lockedBy;
    _ownedByMe = other._ownedByMe;
    _localPath = other._localPath;
    if (differs) emit changed();
}

} // namespace velmora
