#include "sync_engine/conflicted_copies.h"

#include "common/app_log.h"
#include "common/errors.h"
#include "platform/replace_file.h"
#include "sync_engine/folder_index.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace velmora {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("ConflictedCopies", text);
}

// Where `rel` may be changed here; the reason in words when nowhere.
QString writablePath(const LocalTree& tree, const QString& rel) {
    try {
        return tree.writable(rel);
    } catch (const OutsideRoot&) {
        throw Error(tr("«%1» no se puede cambiar: está detrás de un enlace").arg(rel));
    }
}

// The copy's number: 1 for "… (conflicted copy)", n for "… (conflicted copy n)".
int copyNumber(const QString& copyRel) {
    const QString name = baseName(copyRel);
    const qsizetype close = name.lastIndexOf(u')');
    const qsizetype open = name.lastIndexOf(QLatin1String(" (conflicted copy"), close);
    const QString number = name.mid(open + 17, close - open - 17).trimmed();
    return number.isEmpty() ? 1 : number.toInt();
}

// The copy's local path for a change; the reason in words when there is none.
QString copyOnDisk(const LocalTree& tree, const QString& copyRel) {
    const QString path = writablePath(tree, copyRel);
    if (!QFileInfo(path).isFile()) throw Error(tr("«%1» ya no está en la carpeta").arg(copyRel));
    return path;
}

} // namespace

ConflictedCopies::ConflictedCopies(QString root)
    : _tree(std::move(root)) {}

void ConflictedCopies::setRoot(QString root) {
    _tree = LocalTree(QDir::cleanPath(root));
    _copies.clear();
    _recordVersion = 0;
}

bool ConflictedCopies::_onDisk(const QString& rel) const {
    return !_tree.root().isEmpty() && !_tree.linkOn(rel) && QFileInfo(_tree.pathOf(rel)).isFile();
}

namespace {

// Most names are told apart without taking them apart.
bool mayBeCopy(const QString& rel) {
    return rel.contains(QLatin1String(" (conflicted copy")) && conflictOriginalPath(rel);
}

} // namespace

bool ConflictedCopies::noteRecord(const ManifestFiles& files) {
    bool changed = recheck();
    if (files.version() == _recordVersion) return changed;
    _recordVersion = files.version();
    for (const auto& [rel, entry] : files) {
        Q_UNUSED(entry);
        if (_copies.contains(rel) || !mayBeCopy(rel) || !_onDisk(rel)) continue;
        _copies.insert(rel);
        changed = true;
    }
    return changed;
}

bool ConflictedCopies::noteChange(const QString& absolutePath) {
    const QString root = _tree.root();
    const QString path = QDir::cleanPath(absolutePath);
    if (root.isEmpty()) return false;
    // The root itself: anything may have changed (the watch overflowed).
    if (path == root) return recheck();
    if (!path.startsWith(root + u'/')) return false;
    const QString rel = path.mid(root.size() + 1);
    // A folder removed or renamed takes its copies along.
    const qsizetype before = _copies.size();
    _copies.removeIf([&](const QString& copy) { return isAtOrBelow(copy, rel) && !_onDisk(copy); });
    bool changed = _copies.size() != before;
    if (!_copies.contains(rel) && mayBeCopy(rel) && _onDisk(rel)) {
        _copies.insert(rel);
        changed = true;
    }
    return changed;
}

bool ConflictedCopies::recheck() {
    const qsizetype before = _copies.size();
    _copies.removeIf([this](const QString& rel) { return !_onDisk(rel); });
    return _copies.size() != before;
}

std::optional<QString> conflictOriginalIn(const LocalTree& tree, const QString& copyRel) {
    std::optional<QString> original = conflictOriginalPath(copyRel);
    if (!original || !mayBeShortenedCopy(copyRel)) return original;
    // The name was cut to fit: the original is the file beside it whose copy
    // gets this name. Taken from the text alone, it would be another file
    // (or none), and keeping the copy would write over that one.
    const QString parent = parentPath(copyRel);
    const int n = copyNumber(copyRel);
    const QStringList siblings =
        QDir(tree.pathOf(parent)).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : siblings) {
        const QString rel = joinPath(parent, name);
        if (rel != copyRel && rel != *original && conflictedCopyPath(rel, n) == copyRel) return rel;
    }
    return original;
}

QList<ConflictedCopy> ConflictedCopies::copies() const {
    QList<ConflictedCopy> out;
    for (const QString& rel : _copies)
        out << ConflictedCopy{conflictOriginalIn(_tree, rel).value_or(QString()), rel};
    std::sort(out.begin(), out.end(),
              [](const ConflictedCopy& a, const ConflictedCopy& b) { return a.copy < b.copy; });
    return out;
}

void removeConflictedCopy(const LocalTree& tree, const QString& copyRel) {
    if (!conflictOriginalPath(copyRel))
        throw Error(tr("«%1» no es una copia en conflicto").arg(copyRel));
    copyOnDisk(tree, copyRel);
    // To the system's trash, as every deletion the sync makes here.
    if (!tree.moveToTrash(copyRel)) throw Error(tr("No se pudo borrar «%1»").arg(copyRel));
}

QString takeConflictedCopy(const LocalTree& tree, const QString& copyRel) {
    const std::optional<QString> original = conflictOriginalIn(tree, copyRel);
    if (!original) throw Error(tr("«%1» no es una copia en conflicto").arg(copyRel));
    const QString from = copyOnDisk(tree, copyRel);
    const QString to = writablePath(tree, *original);
    if (QFileInfo(to).isDir())
        throw Error(tr("«%1» es ahora una carpeta; la copia se queda como está").arg(*original));
    const QString parent = parentPath(*original);
    if (!parent.isEmpty() && !tree.makeDirs(parent))
        throw Error(tr("No se pudo crear la carpeta «%1»").arg(parent));
    // One rename: the original holds either its old content or the copy's,
    // never part of it, and the copy is gone only once it is the original.
    QString why;
    if (!replaceFile(from, to, &why))
        throw Error(tr("No se pudo reemplazar «%1» por la copia: %2").arg(*original, why));
    return *original;
}

QCoro::Task<void> keepServerVersion(std::shared_ptr<SyncEngine> engine, QString copyRel) {
    const LocalTree tree(engine->rootDir());
    QCoro::Task<void> removing =
        engine->exclusively([tree, copyRel] { removeConflictedCopy(tree, copyRel); });
    co_await std::move(removing);
}

QCoro::Task<void> keepLocalVersion(std::shared_ptr<SyncEngine> engine, QString copyRel) {
    const LocalTree tree(engine->rootDir());
    QCoro::Task<void> taking =
        engine->exclusively([tree, copyRel] { takeConflictedCopy(tree, copyRel); });
    co_await std::move(taking);
    try {
        co_await engine->syncNow();
    } catch (const std::exception& e) {
        // The choice is made and kept on disk; the status tells why the sync
        // did not go through, and the next one carries it up.
        AppLog::log(QStringLiteral("conflicto: ") + errorText(e));
    }
}

} // namespace velmora
