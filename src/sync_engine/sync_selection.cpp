/*
 * Decides what selective sync leaves out and what becomes of the local copy, and keeps the user's
 * choice in the settings. The free functions work on plain values and touch neither disk nor
 * server, so the caller gathers paths, hashes and sizes first. SelectionStore keeps two things
 * apart: the choice itself (excluded and waiting folders) and the list last applied, whose
 * difference from the choice tells foldersBack what returns. Each change to the choice reads it
 * afresh, edits it and writes it back whole.
 */
#include "sync_engine/sync_selection.h"

#include "sync_engine/sync_names.h"

#include <QCryptographicHash>
#include <QHash>
#include <algorithm>

namespace velmora {

namespace {

const QString kExcluded = QStringLiteral("excluded");
const QString kWaiting = QStringLiteral("waiting");
const QString kApplied = QStringLiteral("applied");
const QString kRoot = QStringLiteral("root");

// The slash check keeps siblings apart: "Fotos/a" is below "Fotos", "Fotos2" is not.
bool atOrBelow(const QString& rel, const QString& folder) {
    return rel == folder ||
           (rel.startsWith(folder) && rel.size() > folder.size() && rel[folder.size()] == u'/');
}

// Files the system makes by itself; they do not keep a folder from going to the trash.
bool systemLitter(const QString& name) {
    return name == QStringLiteral("Thumbs.db") || name == QStringLiteral("desktop.ini") ||
           name == QStringLiteral(".DS_Store");
}

} // namespace

// A waiting folder is left out just like an excluded one until it is confirmed.
QSet<QString> FolderSelection::leftOut() const {
    QSet<QString> out(excluded.begin(), excluded.end());
    for (const WaitingFolder& w : waiting)
        out.insert(w.path);
    return out;
}

// Gives the topmost folder that leaves the path out, trying "a", then "a/b", then "a/b/c" itself.
// Callers rely on that order: a folder that gets itself back has no other left out above it.
std::optional<QString> leftOutBy(const QString& rel, const QSet<QString>& folders) {
    // The root, an empty path, is never left out.
    if (folders.isEmpty() || rel.isEmpty()) return std::nullopt;
    for (qsizetype slash = rel.indexOf(u'/'); slash >= 0; slash = rel.indexOf(u'/', slash + 1))
        if (const QString p = rel.left(slash); folders.contains(p)) return p;
    if (folders.contains(rel)) return rel;
    return std::nullopt;
}

LeftOutCopy decideLeftOutCopy(bool dirExists, const QList<LeftOutItem>& items) {
    if (!dirExists) return {};
    for (const LeftOutItem& item : items) {
        // Only a regular file passes as litter; a link with such a name keeps the folder.
        if (item.regularFile && systemLitter(baseName(item.rel))) continue;
        // Both hashes must be there and agree. A new, changed or unreadable file lacks one or
        // differs, and the first such item is returned as the reason for keeping.
        const bool synced = item.regularFile && item.recordedHash && item.localHash &&
                            *item.recordedHash == *item.localHash;
        if (!synced) return {LeftOutCopyAction::Keep, item.rel};
    }
    // Also reached with no items or with litter alone: nothing there would be lost.
    return {LeftOutCopyAction::Trash, {}};
}

// A folder that is now inside a wider one is not back: from "A/B" to "A" gives nothing, while from
// "A" to "A/B" gives "A".
QStringList foldersBack(const QStringList& before, const QSet<QString>& now) {
    QStringList back;
    for (const QString& p : before)
        if (!leftOutBy(p, now) && !back.contains(p)) back << p;
    return back;
}

// Sizes each topmost new folder with all below it. With a limit of 100 MB, a new "V" holding 60 MB
// and a new "V/x" holding 50 MB give one entry, "V" with 110 MB.
QList<WaitingFolder> bigNewFolders(const QList<QPair<qint64, QString>>& tree,
                                   const QSet<qint64>& fresh, const QHash<qint64, qint64>& bytesIn,
                                   qint64 limitBytes) {
    QList<WaitingFolder> out;
    if (limitBytes <= 0 || fresh.isEmpty()) return out;
    QSet<QString> freshPaths;
    for (const auto& [id, path] : tree)
        if (fresh.contains(id)) freshPaths.insert(path);
    for (const auto& [id, path] : tree) {
        if (!fresh.contains(id)) continue;
        // Below another new folder: it comes (or waits) with that one.
        if (const auto top = leftOutBy(path, freshPaths); top && *top != path) continue;
        qint64 bytes = 0;
        for (const auto& [otherId, otherPath] : tree)
            if (atOrBelow(otherPath, path)) bytes += bytesIn.value(otherId);
        // A folder of exactly the limit does not wait.
        if (bytes > limitBytes) out.append(WaitingFolder{path, bytes});
    }
    return out;
}

// Builds each folder's path by climbing its parents, then sorts by path, which puts a parent ahead
// of what is below it.
QList<QPair<qint64, QString>> serverFolderPaths(const QList<RemoteFolder>& tree) {
    QHash<qint64, RemoteFolder> byId;
    for (const RemoteFolder& f : tree)
        byId.insert(f.id, f);
    QList<QPair<qint64, QString>> paths;
    for (const RemoteFolder& f : tree) {
        QStringList parts{f.name};
        std::optional<qint64> up = f.parentId;
        QSet<qint64> met{f.id};
        bool placed = true;
        while (up) {
            // A parent that is not in the list, or one met before (a loop), leaves the folder
            // without a path, so it is dropped from the result. Without the second check a loop
            // would never end.
            if (!byId.contains(*up) || met.contains(*up)) {
                placed = false;
                break;
            }
            met.insert(*up);
            parts.prepend(byId[*up].name);
            up = byId[*up].parentId;
        }
        if (placed) paths.append({f.id, parts.join(u'/')});
    }
    std::sort(paths.begin(), paths.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    return paths;
}

// Opens its own QSettings on the same file and format instead of holding on to the caller's
// object.
SelectionStore::SelectionStore(const QSettings& settings, const QString& accountKey,
                               const QString& root)
    : _settings(std::make_unique<QSettings>(settings.fileName(), settings.format()))
    , _group(groupFor(accountKey, root))
    , _root(root) {}

// Two roots of one account get different groups, so each has its own selection.
QString SelectionStore::groupFor(const QString& accountKey, const QString& root) {
    // The folder's path is no key (slashes, a drive letter): a short digest
    // of it is, and the path itself is kept beside it for whoever reads the
    // file.
    const QByteArray digest =
        QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("accounts/%1/selection/%2/").arg(accountKey, QString::fromLatin1(digest));
}

FolderSelection SelectionStore::read() const {
    // Picks up what another QSettings object has written to the file since.
    _settings->sync();
    FolderSelection s;
    s.excluded = _settings->value(_group + kExcluded).toStringList();
    for (const QString& line : _settings->value(_group + kWaiting).toStringList()) {
        // Each line is path, tab, bytes. The last tab is the separator, so a path with a tab in it
        // still reads back; a line with no tab or no path is skipped.
        const qsizetype tab = line.lastIndexOf(u'\t');
        if (tab <= 0) continue;
        s.waiting.append(WaitingFolder{line.left(tab), line.mid(tab + 1).toLongLong()});
    }
    // The limit and the patterns are read outside the group, so they are shared by all accounts
    // and roots in this file.
    s.bigFolderLimitBytes = bigFolderLimitBytes(*_settings);
    s.ignorePatterns = ignorePatterns(*_settings);
    return s;
}

QStringList SelectionStore::applied() const {
    _settings->sync();
    return _settings->value(_group + kApplied).toStringList();
}

void SelectionStore::setApplied(const QStringList& folders) {
    // Callers pass the contents of a set, which has no fixed order; sorted, an unchanged list
    // compares equal and is not written again.
    QStringList sorted = folders;
    sorted.sort();
    if (applied() == sorted) return;
    _settings->setValue(_group + kApplied, sorted);
    _settings->sync();
}

// Leaves the applied list alone: it must go on telling what was last carried out, not what is now
// chosen.
void SelectionStore::_write(const FolderSelection& s) {
    _settings->setValue(_group + kRoot, _root);
    _settings->setValue(_group + kExcluded, s.excluded);
    QStringList waiting;
    for (const WaitingFolder& w : s.waiting)
        waiting << w.path + u'\t' + QString::number(w.bytes);
    _settings->setValue(_group + kWaiting, waiting);
    _settings->sync();
}

void SelectionStore::exclude(const QString& path) {
    FolderSelection s = read();
    // Must come before the leftOutBy check below: a folder still waiting would be found there as
    // already left out and never be added to the excluded ones.
    s.waiting.removeIf([&](const WaitingFolder& w) { return w.path == path; });
    // What was left out below it is now inside it.
    s.excluded.removeIf([&](const QString& p) { return atOrBelow(p, path); });
    if (!leftOutBy(path, s.leftOut())) s.excluded << path;
    _write(s);
}

// Clears the choice for the folder and everything below it, and is also how a waiting folder stops
// waiting. A choice on a folder above is not touched.
void SelectionStore::include(const QString& path) {
    FolderSelection s = read();
    s.excluded.removeIf([&](const QString& p) { return atOrBelow(p, path); });
    s.waiting.removeIf([&](const WaitingFolder& w) { return atOrBelow(w.path, path); });
    _write(s);
}

void SelectionStore::addWaiting(const WaitingFolder& folder) {
    FolderSelection s = read();
    // Keeps a folder from being listed twice, or inside another that is already left out.
    if (leftOutBy(folder.path, s.leftOut())) return;
    s.waiting.append(folder);
    _write(s);
}

qint64 bigFolderLimitBytes(const QSettings& settings) {
    bool ok = false;
    const qint64 mb = settings.value(QString::fromLatin1(SelectionStore::kBigFolderLimitKey))
                          .toString()
                          .toLongLong(&ok);
    // A missing, unreadable or negative value gives the default. 0 is accepted and returned as 0,
    // for which bigNewFolders holds nothing back.
    if (!ok || mb < 0) return SelectionStore::kDefaultBigFolderLimitMb * 1024 * 1024;
    return mb * 1024 * 1024;
}

QStringList ignorePatterns(const QSettings& settings) {
    return settings.value(QString::fromLatin1(SelectionStore::kIgnorePatternsKey)).toStringList();
}

} // namespace velmora
