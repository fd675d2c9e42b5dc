#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace velmora {

// What identifies one state of a file on disk: size, times to the nanosecond
// and the file's identity (device and inode, or volume and file index).
struct FileStamp {
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp&) const = default;
};

struct DirEntry {
    // Symbolic links and junctions are Link, never what they point to.
    enum class Type { File, Directory, Link, Other };
    QString name;
    Type type = Type::Other;
    FileStamp stamp; // for files and directories
};

// The direct entries of a directory in the order the file system gives them,
// without following links. Raises Error when the directory cannot be listed.
std::vector<DirEntry> listDirectory(const QString& path);

// The stamp of a file (links are not followed); none when it cannot be read.
std::optional<FileStamp> fileStamp(const QString& path);

// Whether this platform gives stamps that identify a file reliably enough for
// the hash cache.
bool stampsAreReliable();

// Wall-clock time in nanoseconds since the epoch, on the file system's clock.
qint64 nowNs();

// The portable listing (Qt only), the one used where no native listing exists.
namespace portable {
std::vector<DirEntry> listDirectory(const QString& path);
std::optional<FileStamp> fileStamp(const QString& path);
} // namespace portable

} // namespace velmora
