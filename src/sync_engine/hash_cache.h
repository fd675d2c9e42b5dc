#pragma once

#include "platform/file_stamp.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

namespace velmora {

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

    void load(const QString& root);
    // Best effort: a cache that cannot be written is rebuilt next time.
    void save();

    std::optional<QString> lookup(const QString& rel, const FileStamp& stamp) const;
    void record(const QString& rel, const FileStamp& stamp, qint64 hashedAtNs, const QString& hash);
    void remove(const QString& rel);
    // Forgets every path not in `seen`.
    void retainOnly(const QSet<QString>& seen);
    qsizetype size() const { return _entries.size(); }

private:
    struct Entry {
        FileStamp stamp;
        qint64 hashedAtNs = 0;
        QString hash;
    };
    QString _file;
    QString _root;
    QHash<QString, Entry> _entries;
    bool _dirty = false;
};

} // namespace velmora
