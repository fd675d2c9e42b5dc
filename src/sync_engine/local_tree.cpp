#include "sync_engine/local_tree.h"

#include "sync_engine/sync_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

namespace velmora {

namespace {

bool isLink(const QFileInfo& fi) {
    return fi.isSymbolicLink() || fi.isJunction();
}

// Whether `path` lies at or below `root` (both canonical).
bool isInside(const QString& path, const QString& root) {
    return path == root || path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

} // namespace

LocalTree::LocalTree(QString root)
    : _root(std::move(root)) {}

QString LocalTree::pathOf(const QString& rel) const {
    return rel.isEmpty() ? _root : _root + u'/' + rel;
}

std::optional<QString> LocalTree::linkOn(const QString& rel) const {
    QString prefix;
    for (const QString& part : rel.split(u'/', Qt::SkipEmptyParts)) {
        prefix = joinPath(prefix, part);
        const QFileInfo fi(pathOf(prefix));
        if (isLink(fi)) return prefix;
        if (!fi.exists()) break; // nothing below a missing component exists yet
    }
    return std::nullopt;
}

QString LocalTree::writable(const QString& rel) const {
    if (!isSafeRelativePath(rel)) throw OutsideRoot(QStringLiteral("Ruta no válida: %1").arg(rel));
    if (const auto link = linkOn(rel))
        throw OutsideRoot(
            QStringLiteral("%1 pasa por un enlace (%2); no se modifica").arg(rel, *link));
    // The deepest part that exists must resolve inside the root: nothing
    // changed between the checks above, or the root itself moved, would lead
    // elsewhere.
    const QString root = QFileInfo(_root).canonicalFilePath();
    QString existing = rel;
    while (!existing.isEmpty() && !QFileInfo::exists(pathOf(existing)))
        existing = parentPath(existing);
    const QString resolved = QFileInfo(pathOf(existing)).canonicalFilePath();
    if (root.isEmpty() || resolved.isEmpty() || !isInside(resolved, root))
        throw OutsideRoot(QStringLiteral("%1 queda fuera de la carpeta sincronizada").arg(rel));
    return pathOf(rel);
}

bool LocalTree::makeDirs(const QString& rel) const {
    // One component at a time, each checked: a link that appears on the way
    // is never created through.
    QString prefix;
    for (const QString& part : rel.split(u'/', Qt::SkipEmptyParts)) {
        prefix = joinPath(prefix, part);
        const QString local = writable(prefix);
        if (QFileInfo(local).isDir()) continue;
        if (!QDir().mkdir(local) && !QFileInfo(local).isDir()) return false;
    }
    return true;
}

bool LocalTree::removeFile(const QString& rel) const {
    return QFile::remove(writable(rel));
}

bool LocalTree::rename(const QString& fromRel, const QString& toRel) const {
    const QString from = writable(fromRel);
    const QString to = writable(toRel);
    return QDir().rename(from, to);
}

bool LocalTree::removeDir(const QString& rel) const {
    return QDir().rmdir(writable(rel));
}

namespace {

// Whether the system's trash for `path` lies outside `root`: a file on the home
// drive goes to the home trash, one on another drive to a trash at that drive's
// top, which may be the root itself (a drive mounted as the sync folder).
bool trashOutside(const QString& path, const QString& root) {
    const QStorageInfo drive(path);
    if (!drive.isValid()) return false;
    if (drive == QStorageInfo(QDir::homePath())) return true;
    const QString top = QFileInfo(drive.rootPath()).canonicalFilePath();
    return !isInside(top, QFileInfo(root).canonicalFilePath());
}

// Qt 6.4 does not make the home trash when the data directory lacks it, and
// then moves the file to "files/" below the working directory: the trash is
// made here first (owner only, as the freedesktop trash asks).
void makeHomeTrash() {
    const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                          QStringLiteral("/Trash");
    for (const char* sub : {"/files", "/info"}) {
        const QString dir = trash + QLatin1String(sub);
        if (QFileInfo(dir).isDir() || !QDir().mkpath(dir)) continue;
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(trash, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

} // namespace

bool LocalTree::moveToTrash(const QString& rel) const {
    const QString local = writable(rel);
    const QFileInfo info(local);
    if (!info.exists()) return false;
    if (trashOutside(local, _root)) {
        makeHomeTrash();
        QString inTrash;
        if (QFile::moveToTrash(local, &inTrash)) {
            if (QFileInfo(inTrash).isAbsolute() && !isInside(inTrash, _root)) return true;
            // Not a trash after all: put back, and removed as below.
            QDir().rename(QFileInfo(inTrash).absoluteFilePath(), local);
        }
    }
    return info.isDir() ? QDir().rmdir(local) : QFile::remove(local);
}

} // namespace velmora
