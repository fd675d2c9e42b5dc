/*
 * Holds a listed file's identity together with its changing lock and local path. fromMap builds a
 * row from a JSON record, and the state changes emit changed() only for a real difference, so
 * repeated reports do not stir the views.
 */
#include "realtime/file_lock_state.h"

#include "common/errors.h"

namespace velmora {

namespace bj = boost::json;

FileLockState::FileLockState(qint64 id, QString uuid, QString name, qint64 size,
                             std::optional<QString> mimeType, QObject* parent)
    : QObject(parent)
    , _id(id)
    , _uuid(std::move(uuid))
    , _name(std::move(name))
    , _size(size)
    , _mimeType(std::move(mimeType)) {}

FileRow FileLockState::fromMap(const bj::object& record) {
    // A record without "name", for example, throws a TypeError reading "name: falta en el
    // archivo".
    auto required = [](auto value, const char* key) {
        if (!value)
            throw TypeError(QStringLiteral("%1: falta en el archivo").arg(QLatin1String(key)));
        return *value;
    };
    // optInt/optString raise TypeError for a value of another kind.
    const qint64 id = required(json::optInt(record, "id"), "id");
    QString uuid = required(json::optString(record, "uuid"), "uuid");
    QString name = required(json::optString(record, "name"), "name");
    // Size and MIME type may be missing: the size then becomes 0 and the type stays unset.
    const qint64 size = json::optInt(record, "size").value_or(0);
    std::optional<QString> mime = json::optString(record, "mime_type");
    return std::make_shared<FileLockState>(id, std::move(uuid), std::move(name), size,
                                           std::move(mime));
}

void FileLockState::setLock(bool locked, std::optional<QString> lockedBy, bool ownedByMe) {
    // The three values are compared and stored as one, so a listener gets a single signal and sees
    // no half-changed lock.
    if (_locked == locked && _lockedBy == lockedBy && _ownedByMe == ownedByMe) return;
    _locked = locked;
    _lockedBy = std::move(lockedBy);
    _ownedByMe = ownedByMe;
    emit changed();
}

void FileLockState::setLocalPath(std::optional<QString> path) {
    if (_localPath == path) return;
    _localPath = std::move(path);
    emit changed();
}

void FileLockState::takeStateFrom(const FileLockState& other) {
    // Worked out before the copying below, after which the two rows would always be equal.
    const bool differs = _locked != other._locked || _lockedBy != other._lockedBy ||
                         _ownedByMe != other._ownedByMe || _localPath != other._localPath;
    _locked = other._locked;
    _lockedBy = other._lockedBy;
    _ownedByMe = other._ownedByMe;
    _localPath = other._localPath;
    if (differs) emit changed();
}

} // namespace velmora
