// Selective sync and ignored names: what the user leaves out of the sync
// here. The decisions are in sync_selection.h and ignore_rules.h; this is
// where the engine reads the choice and carries it out.
#include "common/app_log.h"
#include "common/errors.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_names.h"

#include <QDirIterator>
#include <QFileInfo>

namespace velmora {

namespace {
QString megabytes(qint64 bytes) {
    return QString::number((bytes + 512 * 1024) / (1024 * 1024)) + QStringLiteral(" MB");
}
} // namespace

// Looks only at the folder choice, so a path kept out by an ignore pattern still answers false
// here; leavesOut asks both.
bool SyncEngine::_leftOut(const QString& rel) const {
    return leftOutBy(rel, _leftOutFolders).has_value();
}

bool SyncEngine::leavesOut(const QString& rel, bool isDir) const {
    return _leftOut(rel) || _ignoreRules.ignores(rel, isDir);
}

// Compares the stored choice with the list applied last time, brings back what is no longer left
// out, then deals with the local copy of what is. Without a store it only clears the notices.
QCoro::Task<void> SyncEngine::_applySelection() {
    _keptCopies.clear();
    _selectionNotice.clear();
    if (!_selectionStore) co_return;
    _selection = _selectionStore->read();
    _leftOutFolders = _selection.leftOut();
    _ignoreRules = IgnoreRules(_selection.ignorePatterns, _nameRule != NameRule::Posix);
    // _leftOutFolders must already hold the new choice, because _bringBack asks _leftOut, and
    // applied() must be read before setApplied below overwrites it.
    for (const QString& folder : foldersBack(_selectionStore->applied(), _leftOutFolders))
        _bringBack(folder);
    // Goes over the whole set and not just the newly left out, so a copy that was kept last time
    // is tried again and goes once its files are synchronised.
    for (const QString& folder : _leftOutFolders) {
        // One inside another left out goes with it.
        if (leftOutBy(folder, _leftOutFolders) != folder) continue;
        co_await _leaveOutCopy(folder);
    }
    // Written last: if something above throws, the old list stays and the next pass finds the same
    // differences again.
    _selectionStore->setApplied(QStringList(_leftOutFolders.begin(), _leftOutFolders.end()));

    // Each kind of notice names its first folder only; the log has the rest.
    QStringList notes;
    if (!_keptCopies.isEmpty())
        notes << tr("«%1» no se sincroniza, pero su copia aquí se conserva porque «%2» no está "
                    "en el servidor")
                     .arg(_keptCopies.first().folder, _keptCopies.first().unsynced);
    if (!_selection.waiting.isEmpty())
        notes << tr("«%1» (%2) espera a que confirmes su descarga en Configuración")
                     .arg(_selection.waiting.first().path,
                          megabytes(_selection.waiting.first().bytes));
    _selectionNotice = notes.join(QStringLiteral(". "));
}

void SyncEngine::_bringBack(const QString& folder) {
    // The folders of it this device knows are made again here: recorded
    // and missing, they would be taken for deleted here. Its files come
    // down with the next full reconciliation, which is due at once.
    AppLog::log(QStringLiteral("selección: %1 vuelve a sincronizarse").arg(folder));
    for (const auto& [path, id] : _manifest->folders) {
        // A narrower choice still holds: with "Fotos" back but "Fotos/2023" left out, the latter
        // is not made again.
        if (!isAtOrBelow(path, folder) || _leftOut(path) || _behindLink(path)) continue;
        try {
            _tree.makeDirs(path);
        } catch (const OutsideRoot&) {
        }
    }
    _healWanted = true;
}

// Removes the local copy of a left out folder only if all in it is known to be synchronised. The
// folder is taken by value because the coroutine can suspend and needs its own copy.
QCoro::Task<void> SyncEngine::_leaveOutCopy(QString folder) {
    QList<QString> recorded;
    // Gathered first, since dropping entries while walking the same map would upset the iteration.
    for (const auto& [rel, entry] : _manifest->files)
        if (isAtOrBelow(rel, folder)) recorded << rel;
    const auto forgetRecorded = [&] {
        for (const QString& rel : recorded) {
            _hashCache.remove(rel);
            _manifest->drop(rel);
        }
    };
    const QFileInfo dir(localPath(folder));
    // Nothing of ours is on disk at that path, so only the records go.
    if (_behindLink(folder) || !dir.isDir()) {
        forgetRecorded();
        co_return;
    }
    QList<LeftOutItem> items;
    // Hidden and system files are listed too, so that an unsynchronised one keeps the folder.
    // Links to folders are listed but not entered.
    QDirIterator it(dir.filePath(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // One more for the slash: with the root "/d/V" this is 5, and "/d/V/Fotos/a.jpg" becomes
    // "Fotos/a.jpg".
    const qsizetype rootLength = _rootDir.size() + 1;
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        // Plain folders carry no content to lose. A link does become an item, and as it is no
        // regular file it keeps the copy.
        if (fi.isDir() && !fi.isSymLink()) continue;
        LeftOutItem item;
        item.rel = path.mid(rootLength);
        item.regularFile = fi.isFile() && !fi.isSymLink();
        // A file without an entry is not hashed: with no recorded hash it keeps the folder anyway.
        if (const ManifestEntry* e = _manifest->files.find(item.rel); e && item.regularFile) {
            item.recordedHash = e->hash;
            try {
                item.localHash = co_await _hashOf(item.rel, path);
            } catch (const std::exception& e) {
                // The local hash stays empty, which counts as not synchronised, so an unreadable
                // file keeps the folder.
                AppLog::log(QStringLiteral("selección: no se pudo leer %1: %2")
                                .arg(item.rel, errorText(e)));
            }
        }
        items << item;
        // The first item that keeps the folder is enough to know.
        if (decideLeftOutCopy(true, {item}).action == LeftOutCopyAction::Keep) break;
    }
    // If the loop stopped early, the last item is the one that keeps the folder and is named here.
    // An empty folder gives an empty list and goes to the trash.
    const LeftOutCopy copy = decideLeftOutCopy(true, items);
    switch (copy.action) {
    case LeftOutCopyAction::Nothing:
        forgetRecorded();
        break;
    case LeftOutCopyAction::Trash:
        // The records are dropped only once the move has worked; on failure the files are still
        // here and stay recorded.
        if (!_tree.moveToTrash(folder)) {
            AppLog::log(
                QStringLiteral("selección: no se pudo llevar %1 a la papelera").arg(folder));
            _keptCopies.append(KeptCopy{folder, folder});
            break;
        }
        AppLog::log(QStringLiteral("selección: %1 no se sincroniza; su copia aquí va a la papelera")
                        .arg(folder));
        _report(ActivityEntry::Kind::DeletedHere, folder);
        forgetRecorded();
        break;
    case LeftOutCopyAction::Keep:
        // Its entries stay: checked again, what it holds is synchronised
        // from what was recorded, not met as new on both sides.
        if (!_namedOnce.contains(QStringLiteral("kept:") + folder))
            AppLog::log(QStringLiteral("selección: %1 no se sincroniza; su copia aquí se conserva "
                                       "porque %2 no está en el servidor")
                            .arg(folder, copy.unsynced));
        // The folder is kept again on each pass, so this set limits the log line to once, while
        // _keptCopies is filled every time for the notice.
        _namedOnce.insert(QStringLiteral("kept:") + folder);
        _keptCopies.append(KeptCopy{folder, copy.unsynced});
        break;
    }
}

// Holds back new server folders above the size limit until the user confirms them. New means not
// recorded, not left out and not already present on disk.
QCoro::Task<void> SyncEngine::_holdBigFolders(const QList<QPair<qint64, QString>>& paths,
                                              const QSet<qint64>& recorded) {
    if (!_selectionStore || _selection.bigFolderLimitBytes <= 0) co_return;
    QSet<qint64> fresh;
    for (const auto& [id, path] : paths)
        if (!recorded.contains(id) && !_leftOut(path) && !QFileInfo::exists(localPath(path)))
            fresh.insert(id);
    // Leaves before asking the server for its whole file list, which is needed only to add up
    // sizes.
    if (fresh.isEmpty()) co_return;
    const ServerFiles all = co_await _listServerFiles();
    // Bytes directly in each folder; bigNewFolders adds the subfolders. Files in no folder are not
    // counted, and an unknown size counts as 0.
    QHash<qint64, qint64> bytesIn;
    for (const RemoteFile& f : all.files)
        if (f.folderId) bytesIn[*f.folderId] += f.size.value_or(0);
    const QList<WaitingFolder> big =
        bigNewFolders(paths, fresh, bytesIn, _selection.bigFolderLimitBytes);
    for (const WaitingFolder& w : big) {
        AppLog::log(QStringLiteral("selección: %1 (%2 bytes) espera a que se confirme su descarga")
                        .arg(w.path)
                        .arg(w.bytes));
        _selectionStore->addWaiting(w);
        _selection.waiting.append(w);
        // The copies in memory change along with the store, so _leftOut answers true for the
        // folder from here on in this same run.
        _leftOutFolders.insert(w.path);
        emit bigFolderWaiting(w.path, w.bytes);
    }
    if (!big.isEmpty()) {
        // Recorded as applied so that, once confirmed, foldersBack sees the folder as coming back.
        _selectionStore->setApplied(QStringList(_leftOutFolders.begin(), _leftOutFolders.end()));
        if (_selectionNotice.isEmpty())
            _selectionNotice = tr("«%1» (%2) espera a que confirmes su descarga en Configuración")
                                   .arg(big.first().path, megabytes(big.first().bytes));
    }
}

} // namespace velmora
