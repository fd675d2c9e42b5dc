#pragma once

// Pieces shared by the DirectoryWatch backends; not part of its interface.

#include "platform/directory_watch.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <utility>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace velmora::detail {

// What a listing remembers of one entry: enough to tell a content change. A
// link is described by itself (its own size and time), never by its target.
struct EntryState {
    bool isDir = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    bool operator==(const EntryState&) const = default;
};

// The entries of one directory by name. Links are listed, never followed, so a
// link to a directory never pulls a foreign tree in.
using Listing = QHash<QString, EntryState>;

#ifdef Q_OS_UNIX
// One lstat per entry and no date conversions: a listing of 100,000 entries
// through QFileInfo::lastModified() costs seconds, through lstat a fraction.
inline Listing readListing(const QString& dir) {
    Listing out;
    DIR* handle = ::opendir(QFile::encodeName(dir).constData());
    if (!handle) return out;
    while (const dirent* entry = ::readdir(handle)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct stat st;
        if (::fstatat(::dirfd(handle), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        EntryState e;
        e.isDir = S_ISDIR(st.st_mode);
        if (!e.isDir) {
#ifdef Q_OS_DARWIN
            const timespec& mtime = st.st_mtimespec;
#else
            const timespec& mtime = st.st_mtim;
#endif
            e.size = st.st_size;
            e.mtimeNs = qint64(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
        }
        out.insert(QFile::decodeName(name), e);
    }
    ::closedir(handle);
    return out;
}
#else
inline Listing readListing(const QString& dir) {
    Listing out;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        EntryState e;
        e.isDir = info.isDir() && !info.isSymLink();
        if (!e.isDir) {
            e.size = info.isSymLink() ? info.symLinkTarget().size() : info.size();
            e.mtimeNs = info.lastModified().toMSecsSinceEpoch() * 1000000;
        }
        out.insert(info.fileName(), e);
    }
    return out;
}
#endif

// Calls report(name, change, isDir) for every difference between two listings
// of one directory. An entry that turned from file into directory (or back) is
// a removal followed by an addition.
template <typename Report>
void diffListings(const Listing& before, const Listing& after, Report&& report) {
    using Change = DirectoryWatch::Change;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const auto now = after.constFind(it.key());
        if (now == after.cend() || now->isDir != it->isDir)
            report(it.key(), Change::Removed, it->isDir);
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto was = before.constFind(it.key());
        if (was == before.cend() || was->isDir != it->isDir)
            report(it.key(), Change::Added, it->isDir);
        else if (!it->isDir && !(*was == *it))
            report(it.key(), Change::Modified, false);
    }
}

inline QString joinPath(const QString& dir, const QString& name) {
    return dir.endsWith(u'/') ? dir + name : dir + u'/' + name;
}

// Whether `path` is `dir` or lies below it.
inline bool isWithin(const QString& path, const QString& dir) {
    if (!path.startsWith(dir)) return false;
    return path.size() == dir.size() || dir.endsWith(u'/') || path.at(dir.size()) == u'/';
}

// Removes `dir` and every key below it from a map sorted by path. A plain
// lowerBound(dir) range would stop at siblings such as "dir-2", which sort
// between "dir" and "dir/".
template <typename Map, typename OnRemove>
void eraseSubtree(Map& map, const QString& dir, OnRemove&& onRemove) {
    if (auto it = map.find(dir); it != map.end()) {
        onRemove(it.key(), it.value());
        map.erase(it);
    }
    const QString prefix = dir.endsWith(u'/') ? dir : dir + u'/';
    for (auto it = map.lowerBound(prefix); it != map.end() && it.key().startsWith(prefix);) {
        onRemove(it.key(), it.value());
        it = map.erase(it);
    }
}

// Signals waiting to be emitted. Backends update their own bookkeeping first
// and emit afterwards, so that a receiver may stop or delete the watch at any
// emission without the backend touching freed or reset state.
struct PendingSignal {
    QString path;
    DirectoryWatch::Change change = DirectoryWatch::Change::Modified;
    bool overflow = false;
};

// Emits the queued signals of a watch in order. A receiver may delete, stop or
// restart the watch (which bumps `generation`): the rest of the batch is then
// dropped.
inline void flushPending(DirectoryWatch* watch, QList<PendingSignal>& pending,
                         const quint64& generation) {
    if (pending.isEmpty()) return;
    const QList<PendingSignal> out = std::exchange(pending, {});
    const QPointer<DirectoryWatch> self(watch);
    const quint64 started = generation;
    for (const PendingSignal& s : out) {
        if (s.overflow)
            emit watch->overflowed();
        else
            emit watch->changed(s.path, s.change);
        if (!self || generation != started) return; // deleted, stopped or restarted
    }
}

} // namespace velmora::detail
