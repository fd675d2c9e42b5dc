#include "platform/file_stamp.h"

#include "common/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

// Portable listing. Qt gives times to the millisecond and no file identity, so
// stamps here do not feed the hash cache (every push reads every file). Built
// everywhere (tested beside the native one); the listing where no native one
// exists.
namespace velmora {

namespace {
FileStamp stampOf(const QFileInfo& fi) {
    FileStamp s;
    s.size = fi.size();
    s.mtimeNs = fi.lastModified().toMSecsSinceEpoch() * 1000000;
    s.ctimeNs = fi.metadataChangeTime().toMSecsSinceEpoch() * 1000000;
    return s;
}
} // namespace

namespace portable {

std::vector<DirEntry> listDirectory(const QString& path) {
    QDir dir(path);
    if (!dir.exists() || !dir.isReadable())
        throw Error(QStringLiteral("No se pudo leer la carpeta %1").arg(path));
    std::vector<DirEntry> out;
    const auto infos = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& fi : infos) {
        DirEntry e;
        e.name = fi.fileName();
        // Only real links and junctions are passed over: a shortcut (".lnk")
        // is an ordinary file and is synchronised like any other.
        if (fi.isSymbolicLink() || fi.isJunction())
            e.type = DirEntry::Type::Link;
        else if (fi.isDir())
            e.type = DirEntry::Type::Directory;
        else if (fi.isFile()) {
            e.type = DirEntry::Type::File;
            e.stamp = stampOf(fi);
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<FileStamp> fileStamp(const QString& path) {
    const QFileInfo fi(path);
    if (!fi.exists() || fi.isSymbolicLink() || fi.isJunction() || !fi.isFile()) return std::nullopt;
    return stampOf(fi);
}

} // namespace portable

#if !defined(Q_OS_UNIX)
std::vector<DirEntry> listDirectory(const QString& path) {
    return portable::listDirectory(path);
}

std::optional<FileStamp> fileStamp(const QString& path) {
    return portable::fileStamp(path);
}

bool stampsAreReliable() {
    return false;
}

qint64 nowNs() {
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}
#endif

} // namespace velmora
