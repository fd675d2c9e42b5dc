#pragma once

// Selective sync: which server folders this device leaves out, and what
// becomes of the local copy of one left out. The decisions are pure; the
// engine carries them out (sync_engine_selection.cpp), the settings keep
// the user's choice (SelectionStore).

#include "api/records.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace velmora {

// A server folder new to this device, bigger than the limit: it stays on the
// server until the user says yes.
struct WaitingFolder {
    QString path;
    qint64 bytes = 0;
    bool operator==(const WaitingFolder&) const = default;
};

// The user's choice for one account and one sync folder.
struct FolderSelection {
    QStringList excluded;           // unchecked: never synchronised here
    QList<WaitingFolder> waiting;   // big new folders, until the user answers
    qint64 bigFolderLimitBytes = 0; // 0: never ask
    QStringList ignorePatterns;     // the user's own (see IgnoreRules)

    // Every folder left out here, unchecked or waiting.
    QSet<QString> leftOut() const;
};

// The folder of `folders` that `rel` lies in (or is), the topmost one; none
// when it lies in none of them.
std::optional<QString> leftOutBy(const QString& rel, const QSet<QString>& folders);

// ---- The local copy of a folder left out --------------------------------------------

// One item found below such a folder on disk.
struct LeftOutItem {
    QString rel;
    bool regularFile = true;             // false: a link or anything else not synchronised
    std::optional<QString> recordedHash; // what the record says was synchronised; none: never
    std::optional<QString> localHash;    // what the file holds (asked only when recorded)
};

enum class LeftOutCopyAction {
    Nothing, // nothing is here
    Trash,   // only what was synchronised: the folder goes to the system's trash
    Keep,    // it holds what the server never had: it stays, and the user is told
};

struct LeftOutCopy {
    LeftOutCopyAction action = LeftOutCopyAction::Nothing;
    QString unsynced; // with Keep: the first item that keeps it
};

// `dirExists`: the folder is on disk. Litter the system makes by itself
// (Thumbs.db, desktop.ini, .DS_Store) holds nothing of the user's.
LeftOutCopy decideLeftOutCopy(bool dirExists, const QList<LeftOutItem>& items);

// ---- Folders that come back -------------------------------------------------------

// The folders left out before (as the engine last applied them) that are
// not left out now: their content comes down again. One still below another
// left out is not back.
QStringList foldersBack(const QStringList& before, const QSet<QString>& now);

// ---- Big new folders ----------------------------------------------------------------

// Of the server's folders (`tree`: id and path), those new to this device
// (`fresh`: never recorded here and not on disk) whose content
// (`bytesIn`: the bytes of the files directly in each folder, by id) passes
// `limitBytes`, counted with everything below them. Only the topmost of the
// new folders are asked about: what is below one comes with it. None when
// the limit is 0.
QList<WaitingFolder> bigNewFolders(const QList<QPair<qint64, QString>>& tree,
                                   const QSet<qint64>& fresh, const QHash<qint64, qint64>& bytesIn,
                                   qint64 limitBytes);

// The server's folders with their paths, each resolved through its parents,
// sorted by path; one whose parent the tree lacks, or whose parents form a
// cycle, is left out.
QList<QPair<qint64, QString>> serverFolderPaths(const QList<RemoteFolder>& tree);

// ---- Where the choice is kept ---------------------------------------------------------

// The choice lives in the settings, not in the sync record: it is the
// user's word, which the record's resets (a server that went back, a folder
// joined afresh) must not lose, and the window and the command line change
// it while an engine runs on the record. It is kept per account and sync
// folder ("accounts/KEY/selection/FOLDER/"), so another account or another
// folder starts with everything. The size limit (`big_folder_limit_mb`) and
// the ignore patterns (`ignore_patterns`) are the installation's.
class SelectionStore {
public:
    static constexpr const char* kBigFolderLimitKey = "big_folder_limit_mb";
    static constexpr const char* kIgnorePatternsKey = "ignore_patterns";
    static constexpr qint64 kDefaultBigFolderLimitMb = 500;

    // `settings`: the installation's settings (the store opens its own
    // handle on the same file, so a change made elsewhere is read too).
    SelectionStore(const QSettings& settings, const QString& accountKey, const QString& root);

    // The group of one account and folder.
    static QString groupFor(const QString& accountKey, const QString& root);

    // Read afresh each time.
    FolderSelection read() const;
    // What the engine last carried out (see foldersBack).
    QStringList applied() const;
    void setApplied(const QStringList& folders);

    // The user's word on one folder: left out (unchecked, or "no" to a
    // waiting one), or synchronised (checked, or "yes"). A folder checked
    // takes the folders below it along.
    void exclude(const QString& path);
    void include(const QString& path);
    void addWaiting(const WaitingFolder& folder);

private:
    void _write(const FolderSelection& s);
    std::unique_ptr<QSettings> _settings;
    QString _group;
    QString _root;
};

// The same, given the settings: the limit in bytes (0: never ask) and the
// user's ignore patterns.
qint64 bigFolderLimitBytes(const QSettings& settings);
QStringList ignorePatterns(const QSettings& settings);

} // namespace velmora
