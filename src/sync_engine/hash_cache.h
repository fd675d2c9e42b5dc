#pragma once

#include "platform/file_stamp.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

namespace velmora {

class ManifestFiles;

// Hashes of files that provably did not change since they were read: same
// size, times to the nanosecond and identity as when they were hashed, and
// last modified well before that moment (more than the coarsest timestamp
// granularity of common file systems), so a write in the same clock tick as
// the read cannot hide. Kept in its own file beside the manifest, bound to one
// sync root; a file for another root, or one that cannot be read, is ignored.
class HashCache {
public:
    static constexpr qint64 kGranularityNs = 2'000'000'000;

    explicit HashCache(QString file);

    // With `shared`, the paths and hashes the record holds too are kept once
    // in memory, not twice (a record of 100,000 files holds 200,000 texts).
    void load(const QString& root, const ManifestFiles* shared = nullptr);
    // Best effort: a cache that cannot be written is rebuilt next time.
    void save();

    std::optional<QString> lookup(const QString& rel, const FileStamp& stamp) const;
    void record(const QString& rel, const FileStamp& stamp, qint64 hashedAtNs, const QString& hash);
    void remove(const QString& rel);
    // Forgets every path not in `seen`.
    void retainOnly(const QSet<QString>& seen);
    qsizetype size() const { return _entries.size(); }

    // The stamp a file had when it was last hashed, whatever it is now: who
    // it was, for a file that is no longer at its path (see local_moves.h).
    std::optional<FileStamp> lastStamp(const QString& rel) const;
    // The identity of each recorded folder as the last scan saw it (only
    // device and inode count), kept the same way.
    void recordFolder(const QString& rel, const FileStamp& stamp);
    std::optional<FileStamp> folderStamp(const QString& rel) const;
    void retainFoldersOnly(const QSet<QString>& seen);
    // What is known at or below `from` now belongs at the same place below
    // `to` (a file or folder moved here, with what it holds).
    void moveBelow(const QString& from, const QString& to);

private:
    struct Entry {
        FileStamp stamp;
        qint64 hashedAtNs = 0;
        QString hash;
    };
    QString _file;
    QString _root;
    QHash<QString, Entry> _entries;
    QHash<QString, FileStamp> _folders;
    bool _dirty = false;
};

} // namespace velmora
