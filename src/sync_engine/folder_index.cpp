#include "sync_engine/folder_index.h"

#include <QList>
#include <utility>

namespace velmora {

bool isAtOrBelow(const QString& path, const QString& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == u'/');
}

QString rebase(const QString& path, const QString& oldPath, const QString& newPath) {
    return newPath + path.mid(oldPath.size());
}

void FolderIndex::insert(const QString& path, qint64 id) {
    if (const auto old = _byId.constFind(id); old != _byId.constEnd() && *old != path)
        _byPath.remove(*old);
    if (const qint64* other = _byPath.find(path); other && *other != id) _byId.remove(*other);
    _byPath.insert(path, id);
    _byId.insert(id, path);
}

bool FolderIndex::removePath(const QString& path) {
    const qint64* id = _byPath.find(path);
    if (!id) return false;
    _byId.remove(*id);
    return _byPath.remove(path);
}

bool FolderIndex::removeId(qint64 id) {
    const auto it = _byId.constFind(id);
    if (it == _byId.constEnd()) return false;
    const QString path = *it;
    _byId.remove(id);
    return _byPath.remove(path);
}

void FolderIndex::clear() {
    _byPath.clear();
    _byId.clear();
}

std::optional<qint64> FolderIndex::idOf(const QString& path) const {
    if (const qint64* id = _byPath.find(path)) return *id;
    return std::nullopt;
}

std::optional<QString> FolderIndex::pathOf(qint64 id) const {
    const auto it = _byId.constFind(id);
    if (it == _byId.constEnd()) return std::nullopt;
    return *it;
}

void FolderIndex::moveBelow(const QString& oldPath, const QString& newPath) {
    if (oldPath == newPath) return;
    QList<std::pair<QString, qint64>> moving;
    for (const auto& [path, id] : _byPath)
        if (isAtOrBelow(path, oldPath)) moving.append({path, id});
    for (const auto& [path, id] : moving)
        removePath(path);
    for (const auto& [path, id] : moving)
        insert(rebase(path, oldPath, newPath), id);
}

} // namespace velmora
