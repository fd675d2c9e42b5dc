#include "sync_engine/folder_index.h"

#include <QList>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

bool isAtOrBelow(const QString& path, const QString& folder) {
    // The slash test keeps "a/bc" from counting as below "a/b", and the size test makes reading
    // that character valid.
    return path == folder ||
           (path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == u'/');
}

QString rebase(const QString& path, const QString& oldPath, const QString& newPath) {
    // The rest keeps its leading slash: "a/b/c" moved from "a/b" to "x" gives "x/c". The prefix is
    // not checked, so path must lie at or below oldPath.
    return newPath + path.mid(oldPath.size());
}

void FolderIndex::insert(const QString& path, qint64 id) {
    if (const auto old = _byId.constFind(id); old != _byId.constEnd() && *old != path) {
        _touched.insert(*old);
        _byPath.remove(*old);
    }
    // Looked up read-only: a folder recorded again where it is (every tree
    // load) leaves the index as it was, and the record unwritten.
    const qint64* other = std::as_const(_byPath).find(path);
    if (other && *other == id) return;
    _touched.insert(path);
    if (other) _byId.remove(*other);
    _byPath.insert(path, id);
    _byId.insert(id, path);
}

bool FolderIndex::removePath(const QString& path) {
    const qint64* id = _byPath.find(path);
    if (!id) return false;
    _touched.insert(path);
    _byId.remove(*id);
    return _byPath.remove(path);
}

bool FolderIndex::removeId(qint64 id) {
    const auto it = _byId.constFind(id);
    if (it == _byId.constEnd()) return false;
    const QString path = *it;
    _touched.insert(path);
    _byId.remove(id);
    return _byPath.remove(path);
}

void FolderIndex::clear() {
    _byPath.clear();
    _byId.clear();
    _touched.clear();
    _cleared = true;
}

QSet<QString> FolderIndex::takeTouched(bool* cleared) const {
    *cleared = std::exchange(_cleared, false);
    return std::exchange(_touched, {});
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
    // All are taken out before any goes back, as new places may overlap old ones: moving "a" to
    // "a/b" with "a/b" present must end with "a/b" and "a/b/b", not lose one folder.
    for (const auto& [path, id] : moving)
        removePath(path);
    for (const auto& [path, id] : moving)
        insert(rebase(path, oldPath, newPath), id);
}

namespace {

// What the placement knows of one folder.
struct Place {
    enum class State : quint8 { Unknown, Visiting, Placed, PassedOver };
    State state = State::Unknown;
    QString path;
    int depth = 0;
    QString reason;
    bool cause = false;
    QString keptPath;
    bool waits = false;
};

// For every folder that gives way to a sibling of the same name key, the id
// of the sibling that keeps the place.
std::unordered_map<qint64, qint64>
siblingClashes(const QList<qint64>& order,
               const std::unordered_map<qint64, const ServerFolder*>& byId, NameRule rule,
               const QSet<qint64>& recorded) {
    std::unordered_map<qint64, qint64> losers;
    if (rule == NameRule::Posix) return losers; // equal keys are equal names: one folder
    // Which one keeps the place: recorded here first, then the lowest id.
    const auto before = [&recorded](qint64 a, qint64 b) {
        const bool ra = recorded.contains(a), rb = recorded.contains(b);
        return ra != rb ? ra : a < b;
    };
    QHash<QString, qint64> keeper; // parent (or the top) and name key -> folder
    for (const qint64 id : order) {
        const ServerFolder& f = *byId.at(id);
        if (refusedNameReason(f.name, rule)) continue; // passed over anyway
        const bool top = !f.parentId || !byId.count(*f.parentId);
        const QString key = (top ? QStringLiteral("-") : QString::number(*f.parentId)) + u'/' +
                            nameKey(f.name, rule);
        const auto it = keeper.find(key);
        if (it == keeper.end()) {
            keeper.insert(key, id);
        } else if (before(id, *it)) {
            losers[*it] = id;
            *it = id;
        } else {
            losers[id] = *it;
        }
    }
    // A folder that lost to one that later lost too gives way to the last keeper.
    for (auto& [loser, kept] : losers)
        while (losers.count(kept))
            kept = losers.at(kept);
    return losers;
}

} // namespace

FolderPlacement placeFolders(const QList<ServerFolder>& tree, NameRule rule,
                             const QSet<qint64>& recorded,
                             const QHash<QString, QString>& takenByFiles,
                             const QHash<QString, QString>& heldByGone) {
    using State = Place::State;
    // The last record of an id counts; the order is that of first sight.
    std::unordered_map<qint64, const ServerFolder*> byId;
    byId.reserve(size_t(tree.size()));
    QList<qint64> order;
    for (const ServerFolder& f : tree) {
        if (!byId.count(f.id)) order.append(f.id);
        byId[f.id] = &f;
    }
    const std::unordered_map<qint64, qint64> clashes = siblingClashes(order, byId, rule, recorded);
    std::unordered_map<qint64, Place> places; // nodes: references stay valid
    places.reserve(byId.size());
    std::vector<qint64> chain;
    for (const qint64 start : order) {
        // Climb from this folder to the first one whose place is known, the
        // top of the tree, or a folder met twice (a cycle).
        chain.clear();
        const Place* above = nullptr; // null: the top of the tree
        bool cycle = false;
        for (qint64 id = start;;) {
            Place& p = places[id];
            if (p.state == State::Placed || p.state == State::PassedOver) {
                above = &p;
                break;
            }
            if (p.state == State::Visiting) {
                cycle = true;
                break;
            }
            p.state = State::Visiting;
            chain.push_back(id);
            const auto parent = byId.at(id)->parentId;
            if (!parent || !byId.count(*parent)) break;
            id = *parent;
        }
        // Then down again, each folder below the one just placed.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            Place& p = places[*it];
            const QString& name = byId.at(*it)->name;
            const int depth = above ? above->depth + 1 : 1;
            p.state = State::PassedOver;
            if (cycle) {
                p.reason = QStringLiteral("forma un ciclo de carpetas");
                p.cause = it == chain.rbegin();
                cycle = false;
            } else if (above && above->state == State::PassedOver) {
                p.reason = QStringLiteral("está dentro de una carpeta que se omite");
                p.waits = above->waits;
            } else if (const auto refused = refusedNameReason(name, rule)) {
                p.reason = *refused;
                p.cause = true;
            } else if (const auto clash = clashes.find(*it); clash != clashes.end()) {
                p.cause = true;
                p.keptPath = byId.at(clash->second)->name;
                if (above) p.keptPath = above->path + u'/' + p.keptPath;
            } else if (depth > kMaxFolderDepth) {
                p.reason = QStringLiteral("está a más de %1 niveles").arg(kMaxFolderDepth);
                p.cause = true;
            } else {
                p.path = above ? above->path + u'/' + name : name;
                const QString key = nameKey(p.path, rule);
                if (const auto gone = heldByGone.constFind(key);
                    gone != heldByGone.constEnd() && !recorded.contains(*it)) {
                    p.waits = true;
                    p.keptPath = *gone;
                    p.path.clear();
                } else if (const auto file = takenByFiles.constFind(key);
                           file != takenByFiles.constEnd() && !recorded.contains(*it)) {
                    p.cause = true;
                    p.keptPath = *file;
                    p.path.clear();
                } else {
                    p.state = State::Placed;
                }
            }
            p.depth = depth;
            above = &p;
        }
    }
    FolderPlacement out;
    for (const qint64 id : order) {
        const Place& p = places.at(id);
        if (p.state == State::Placed)
            out.paths.append({id, p.path});
        else
            out.passedOver.append({id, byId.at(id)->name, p.reason, p.cause, p.keptPath, p.waits});
    }
    return out;
}

} // namespace velmora
