/*
 * Reads directory entries and file stamps through POSIX calls, without following a link that the
 * path itself names. listDirectory opens the folder once and looks at each entry relative to that
 * descriptor, while fileStamp looks at one path. Both build stamps with stampOf, so an unchanged
 * file compares equal whichever gave the stamp. A folder that cannot be listed raises Error; a
 * single file that cannot be read is just none.
 */
#include "platform/file_stamp.h"

#include "common/errors.h"
#include "common/file_errors.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace velmora {

namespace {
FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.size = qint64(st.st_size);
    // Seconds and remainder become one count: 2 s and 5 ns give 2000000005.
    s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.device = quint64(st.st_dev);
    s.inode = quint64(st.st_ino);
    return s;
}
} // namespace

std::vector<DirEntry> listDirectory(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const int dfd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0)
        throw Error(
            QStringLiteral("No se pudo leer la carpeta %1: %2").arg(path, errnoReason(errno)));
    // On success the stream owns dfd and closedir closes it too; only when fdopendir fails must
    // dfd be closed by hand.
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        const int e = errno;
        ::close(dfd);
        throw Error(QStringLiteral("No se pudo leer la carpeta %1: %2").arg(path, errnoReason(e)));
    }
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        DirEntry e;
        e.name = QFile::decodeName(d->d_name);
        struct stat st;
        if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone between the listing and the look: as if it never was.
            if (errno == ENOENT) {
                errno = 0;
                continue;
            }
            const int err = errno;
            ::closedir(dir);
            throw Error(
                QStringLiteral("No se pudo leer %1/%2: %3").arg(path, e.name, errnoReason(err)));
        }
        // Links and special files keep the zero stamp; whatever matches no branch stays
        // Type::Other.
        if (S_ISREG(st.st_mode)) {
            e.type = DirEntry::Type::File;
            e.stamp = stampOf(st);
        } else if (S_ISDIR(st.st_mode)) {
            e.type = DirEntry::Type::Directory;
            e.stamp = stampOf(st); // its identity tells a folder renamed here
        } else if (S_ISLNK(st.st_mode)) {
            e.type = DirEntry::Type::Link;
        }
        out.push_back(std::move(e));
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0)
        throw Error(
            QStringLiteral("No se pudo leer la carpeta %1: %2").arg(path, errnoReason(err)));
    return out;
}

std::optional<FileStamp> fileStamp(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return stampOf(st);
}

bool stampsAreReliable() {
    return true;
}

qint64 nowNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace velmora
