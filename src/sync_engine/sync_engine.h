#pragma once

#include "api/api_client.h"
#include "common/activity_store.h"
#include "common/errors.h"
#include "platform/directory_watch.h"
#include "sync_engine/hash_cache.h"
#include "sync_engine/ignore_rules.h"
#include "sync_engine/local_moves.h"
#include "sync_engine/local_tree.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_decisions.h"
#include "sync_engine/sync_selection.h"
#include "sync_engine/sync_state.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMultiHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class SyncRun;

// A run that stopped to ask the user (a server that went back, too many
// deletions here): its status already says so, and nothing was deleted.
class SyncHeld : public Error {
public:
    using Error::Error;
};

// Keeps one local folder, the sync root, in two-way sync with the signed-in
// user's area on the server: the change feed is pulled into it, local changes
// are found by hashing and pushed in chunked uploads, a file changed on both
// sides leaves a conflicted copy, and deletions travel both ways.
//
// Made with create() and held by shared_ptr: every operation keeps the engine
// alive until it ends, so the owner may drop it while work is under way.
class SyncEngine : public QObject, public std::enable_shared_from_this<SyncEngine> {
    Q_OBJECT

public:
    using WatchFactory = std::function<std::unique_ptr<DirectoryWatch>()>;

    static constexpr qint64 kChunkSize = ApiClient::kChunkSize;
    static constexpr std::chrono::milliseconds kDebounce{800};
    static constexpr std::chrono::milliseconds kPeriod{10000};
    // How often a full reconciliation with the server's listing runs, across
    // runs and processes (the time of the last one is in the record). It also
    // runs at the first run of a record, and at the next run whenever the
    // feed was seen to miss changes.
    static constexpr std::chrono::milliseconds kHealPeriod{3600000};

    static std::shared_ptr<SyncEngine> create(std::shared_ptr<ApiClient> api, QString deviceName,
                                              QString deviceUuid,
                                              std::unique_ptr<Manifest> manifest, QString rootDir,
                                              SyncState* state);
    ~SyncEngine() override;

    // Registers the device, loads the manifest, runs a first cycle, then
    // watches the root and cycles every 10 s. Reports failures through the
    // state; never fails towards the caller.
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<void> pause();
    // Reloads the folder tree, pulls, watches again; failures reach the caller.
    QCoro::Task<void> resume();
    // One full cycle (folder tree, pull, push); completes when a cycle that
    // includes this request has finished. Failures of the tree or the pull
    // reach the caller.
    QCoro::Task<void> syncNow();

    // Completes once no tree load, pull or push is under way or queued.
    QCoro::Task<void> idle();

    // Runs `change` (a change the user asked for in the sync folder) while
    // no run of the engine is under way: after the one under way, before the
    // next. What it throws reaches the caller.
    QCoro::Task<void> exclusively(std::function<void()> change);

    // The local path under which the manifest records this file, or none.
    std::optional<QString> resolveLocalPath(const QString& uuid) const;
    // The local path of the file, downloading it first when it is missing;
    // none when that fails.
    QCoro::Task<std::optional<QString>> ensureLocal(QString uuid, QString relativePath);

    // Told the name of a document whose owner file disappeared.
    std::function<void(const QString&)> onFileClosed;
    // Told of each file operation as it is carried out (the recent activity).
    std::function<void(ActivityEntry)> onActivity;

    // The mass-deletion guard: a push that would delete too many files on the
    // server deletes nothing and waits for the user's word.
    void setMassDeleteLimits(MassDeleteLimits limits) { _massDeleteLimits = limits; }
    // Lets every push delete past the guard (the command line's choice).
    void setAllowMassDelete(bool allow) { _allowMassDelete = allow; }
    // How many files a held-back push would delete on the server; 0 when none.
    qsizetype pendingMassDeletion() const { return _heldDeletions.size(); }
    // Carries the held-back deletions to the server (one push past the guard).
    QCoro::Task<void> confirmMassDeletion();
    // Brings the held-back files back from the server instead, with their
    // folders; nothing is deleted.
    QCoro::Task<void> restoreMassDeletion();

    // The same guard for deletions here: the server's deletions (its feed,
    // the full reconciliation) that would remove too many files from this
    // computer wait for the user's word; the run stops there.
    // How many files a held-back pull would delete here; 0 when none.
    qsizetype pendingDeletionHere() const { return _heldHere; }
    // How many files the last run left on one side only (not sent, not
    // fetched); its status names them.
    qsizetype unsyncedFiles() const { return _unsent.size(); }
    // Deletes them here (to the system's trash), in a run past the guard.
    QCoro::Task<void> confirmDeletionHere();
    // Keeps them here instead: they go up to the server again as new files.
    QCoro::Task<void> keepFilesHere();

    // A server that went back (restored from an older copy of its data, or
    // replaced by an empty one) stops the sync before it deletes anything.
    bool serverWentBack() const { return _serverWentBack; }
    // Goes on with the server as it is now: the record of what was
    // synchronised is dropped and the folder is joined with the server as a
    // new device's would be (everything here stays, what the server lacks
    // goes up, content that differs on both sides leaves a conflicted copy).
    QCoro::Task<void> acceptServerState();
    // Every run goes on that way (the command line's choice).
    void setAcceptServerState(bool accept) { _acceptServerState = accept; }

    // A server that gives no answer at all (refused, timed out, the
    // connection lost) is no sync under way: the status says "Error" with
    // why, and from then on each run first asks the server again (the
    // device's registration) after a wait that doubles with each attempt,
    // from `first` up to `longest`. Its first answer lets the runs go on.
    static constexpr std::chrono::milliseconds kFirstRetry{2000};
    static constexpr std::chrono::milliseconds kLongestRetry{30000};
    void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
        _firstRetry = first;
        _longestRetry = longest;
    }
    bool serverUnreachable() const { return _unreachable.has_value(); }
    // The status message while the server does not answer, `why` being the
    // failure's text; without `retrying`, for a run nothing will follow.
    static QString unreachableText(const QString& why, bool retrying = true);
    // Why the server did not answer the last attempt; empty while it answers.
    QString unreachableReason() const { return _unreachable ? _unreachableWhy : QString(); }

    // Observation and tuning (tests, the command line).
    bool running() const { return _running; }
    const Manifest& manifest() const { return *_manifest; }
    // The server folders the engine knows (the manifest's own index).
    const FolderIndex& folders() const { return _manifest->folders; }
    QString rootDir() const { return _rootDir; }
    void setWatchFactory(WatchFactory f) { _watchFactory = std::move(f); }
    void setTimings(std::chrono::milliseconds debounce, std::chrono::milliseconds period);
    // Off, renames and moves made here go as a deletion and a new upload (the
    // benchmark's baseline).
    void setMoveDetection(bool on) { _moveDetection = on; }
    // One run and no more (the command line's --once): the start sets up no
    // watch of the root and no periodic cycle, which that run would never
    // use.
    void setSingleRun(bool single) { _singleRun = single; }
    // Zero turns the full reconciliation off (tests of the feed alone).
    void setHealPeriod(std::chrono::milliseconds period) { _healPeriod = period; }
    // The naming rules of the file system (default: this system's); tests
    // try Windows' on any system.
    void setNameRule(NameRule rule) {
        _nameRule = rule;
        _nameRuleGiven = true;
    }
    // How the start finds whether the root's file system ignores case
    // (default: ignoresCase, a probe in the root itself); its answer picks
    // the naming rule unless setNameRule gave one.
    using CaseProbe = std::function<std::optional<bool>(const QString& dir)>;
    void setCaseProbe(CaseProbe probe) { _caseProbe = std::move(probe); }
    NameRule nameRule() const { return _nameRule; }
    // Where the hash cache lives (default: beside the manifest).
    void setHashCacheFile(const QString& file);
    // The account this engine syncs for: its start refuses a record of
    // another account, and starts afresh (merging what the folder holds)
    // from one that names no account. Without it only the root is checked.
    void setAccount(SyncAccount account) { _account = std::move(account); }
    bool isWatching() const { return _watch != nullptr; }

    // Selective sync and ignored names (sync_engine_selection.cpp): the
    // folders the user left out and the patterns of names never sent from
    // here, read from `store` at the start of every run (without one, only
    // the built-in ignore patterns count).
    void setSelectionStore(std::shared_ptr<SelectionStore> store) {
        _selectionStore = std::move(store);
    }
    // The folders left out whose local copy stays, each with the item that
    // keeps it (one the server never had).
    struct KeptCopy {
        QString folder;
        QString unsynced;
    };
    const QList<KeptCopy>& keptLeftOutCopies() const { return _keptCopies; }
    // Whether the sync leaves `rel` out here: in a folder left out, or ignored.
    bool leavesOut(const QString& rel, bool isDir) const;

    // The local path of a relative path.
    QString localPath(const QString& relativePath) const;

signals:
    // After each cycle, push or pull run by the engine (for observers and tests).
    void runFinished();
    // A push held back this many deletions on the server (see pendingMassDeletion).
    void massDeletionHeld(qsizetype files);
    // A pull held back this many deletions here (see pendingDeletionHere).
    void deletionHereHeld(qsizetype files);
    // The sync stopped at a server that went back (see serverWentBack).
    void serverWentBackHeld();
    // The engine's work lock was released.
    void workLockReleased();
    // The watch saw this path below the root change (before the debounce).
    void localChanged(const QString& path);
    // A server folder new here waits for the user's yes (see SelectionStore).
    void bigFolderWaiting(const QString& path, qint64 bytes);

private:
    enum class Work { Push = 1, Cycle = 2, Full = 3 };

    SyncEngine(std::shared_ptr<ApiClient> api, QString deviceName, QString deviceUuid,
               std::unique_ptr<Manifest> manifest, QString rootDir, SyncState* state);

    // Serialisation: at most one tree load / pull / push runs at a time; a
    // trigger that arrives meanwhile joins the next run.
    std::shared_ptr<SyncRun> _enqueue(Work w);
    QCoro::Task<void> _runLoop();
    QCoro::Task<void> _perform(Work w);
    QCoro::Task<void> _acquire();
    void _release();

    // Lifecycle
    void _watchRoot();
    void _stopWatch();
    void _onChange(const QString& path, DirectoryWatch::Change change);
    void _startPeriodic();
    void _onTick();
    void _requireRoot() const;
    QString _rootMissingText() const;
    void _saveManifest();

    // Folder tree: folders are reconciled by id with the server's tree.
    QCoro::Task<void> _loadFolderTree();
    void _reconcileFolders(const QList<QPair<qint64, QString>>& serverPaths);
    void _moveFolderLocally(const QString& oldPath, const QString& newPath);
    void _rekeyFiles(const QString& oldPath, const QString& newPath);
    // Makes here the folders of `paths` this device never recorded (`recorded`:
    // the ids on record before the tree was read).
    void _makeFolders(const QList<QPair<qint64, QString>>& paths, const QSet<qint64>& recorded);

    // Items passed over (a link, a name this system refuses, a folder too
    // deep, an unreadable event) are named once in the log, under `key`; a
    // file that failed (`rel`, and `why`) goes to the recent activity then too.
    void _passOver(const QString& key, const QString& line, const QString& rel = {},
                   const QString& why = {});
    // One file operation done, for onActivity: `detail` is the old path of a
    // move, the reason of a failure.
    void _report(ActivityEntry::Kind kind, const QString& rel, const QString& detail = {});
    // Whether `rel` runs through a link (named once when it does).
    bool _behindLink(const QString& rel);
    // Server items with no place here under their name (one this system
    // refuses, one whose place another item holds, one inside a folder passed
    // over): every message about them is made here, for a folder with its
    // id. `kept` names the item that holds the place, when one does.
    void _passOverServerItem(std::optional<qint64> folderId, const QString& name,
                             const QString& reason, const QString& kept = {});

    // Pull: the change feed, each event carried out by its decision.
    QCoro::Task<void> _pull();
    // The feed's pages from `since` on, applied; `since` follows what was applied.
    QCoro::Task<void> _pullPages(qint64& since, bool& stalled);
    QCoro::Task<bool> _applyEventOrCount(const ChangeEvent& event, quint64 page);
    // What a failed event leaves: passed over, waited on (false), or given up.
    bool _afterFailedEvent(const ChangeEvent& event, const std::exception_ptr& failure);
    // Where the file of an event lies here, as far as the manifest tells (its label otherwise).
    QString _eventPath(const ChangeEvent& event) const;
    QString _retryFile() const;
    int _countAttempt(qint64 id);
    void _forgetAttempts(qint64 id);
    QCoro::Task<void> _applyEvent(const ChangeEvent& event, quint64 page);
    QCoro::Task<void> _applyFileEvent(RemoteFile file, bool deletion);
    QCoro::Task<void> _applyFolderEvent(RemoteFolder folder, bool deletion, quint64 page);
    std::optional<QString> _fileEventPath(const QString& name, std::optional<qint64> folderId);
    // Where a server file goes here, or none; one that may find its place
    // later (taken now by another item, or inside a folder passed over) is
    // remembered in _waitingForPlace.
    std::optional<QString> _placeOf(const RemoteFile& file);
    // The recorded file or folder that holds the place of `rel` under this
    // system's rule, when it is not the file `uuid` itself.
    std::optional<QString> _placeHolder(const QString& rel, const QString& uuid);
    // Server files remembered for want of a place, tried again after a pull.
    QCoro::Task<void> _placeWaiting();
    // `unannounced`: see decideFileEvent.
    QCoro::Task<void> _applyServerFile(QString rel, ServerVersion server, bool unannounced = false);
    QCoro::Task<void> _applyServerDeletion(QString uuid);
    QCoro::Task<void> _applyServerFolderDeletion(QString path);
    void _removeEmptyFolders(const QString& path);
    // Server deletions of what is recorded here, gathered while a pull or a
    // full reconciliation reads the server and carried out at its end, all
    // together past the guard: a file by its UUID, a folder by its id; `event`
    // is the feed event that announced it.
    struct DeletionHere {
        std::optional<QString> uuid;
        std::optional<qint64> folderId;
        std::optional<qint64> event;
    };
    void _deferDeletion(DeletionHere deletion);
    // A later event shows the file (or folder) on the server: not deleted.
    void _cancelDeletion(const std::optional<QString>& uuid, std::optional<qint64> folderId);
    // False when the guard holds them back (the status says so); then
    // _heldFromEvent is the first event held, when one was.
    QCoro::Task<bool> _carryDeletionsHere();
    QCoro::Task<void> _carryDeletionHere(const DeletionHere& deletion);
    // The files of `deletion` stay here, unrecorded, and go up again;
    // `unannounced`: gone from the server's listing with no event.
    void _keepHere(const DeletionHere& deletion, bool unannounced = false);
    QString _heldHereText() const;
    // A server whose state went back: adopted as it is when the user said so
    // and `mayAdopt`, otherwise the run stops here (SyncHeld).
    QCoro::Task<void> _onServerWentBack(bool mayAdopt = true);
    // Whether the feed still shows the event at `cursor` or a later one.
    QCoro::Task<bool> _feedReachesCursor(qint64 cursor);
    // Once a run for a cursor whose event is remembered: the feed must still
    // show that event under its id. False when the server went back and was
    // adopted; throws when it went back and the user asks (always, without
    // `mayAdopt`).
    QCoro::Task<bool> _cursorStillHolds(bool mayAdopt = true);
    // Sets the record's cursor, with what the event there was when known.
    void _moveCursor(qint64 cursor);
    // Whether the feed read from `cursor` (its first page given, later
    // pages read when needed) lacks the event of this device's own last
    // upload made since: the server went back.
    QCoro::Task<bool> _ownUploadLost(qint64 cursor, const Records<ChangeEvent>& firstPage);
    // Before a push sends anything: the feed must still show this device's
    // last upload made since the cursor; throws (SyncHeld) when it does not.
    QCoro::Task<void> _sentStillHolds();
    QCoro::Task<void> _adoptServerState();
    // Runs again after the user's answer: a started engine syncs now, one
    // whose start ended at the question starts again.
    QCoro::Task<void> _runAnswered();
    // Type changes: the place of a server folder (`rel` and the folders on
    // the way to it) cleared of local files that hold it, each to the trash
    // or to a conflicted copy (decideFileInTheWay). A file where this device
    // recorded a folder is a change of this device's own, left to the push,
    // unless `overRecordedFolder` (the push placing a folder it keeps).
    QCoro::Task<void> _makeWayForFolder(QString rel, bool overRecordedFolder = false);
    // The place of a server file cleared of a local directory: what this
    // device synchronised in it goes by the rule of a server deletion, the
    // rest is renamed to a conflicted copy. False when the directory replaces
    // a file recorded here (a change the push carries).
    QCoro::Task<bool> _makeWayForFile(QString rel);
    // A file this device synchronised, replaced: to the system's trash.
    void _trashFile(const QString& rel);
    QCoro::Task<void> _followMove(QString oldRel, QString newRel);
    // Every file of the server's listing, all pages. `complete` when every
    // record could be read and the pages add up to what the server counts
    // (nothing moved between pages while they were read).
    struct ServerFiles {
        QList<RemoteFile> files;
        QList<UnreadableRecord> unreadable;
        qint64 total = 0;
        bool complete = false;
    };
    QCoro::Task<ServerFiles> _listServerFiles();
    // Full reconciliation with the server's listing.
    QCoro::Task<void> _heal();
    QCoro::Task<void> _healIfDue();
    bool _healDue() const;
    // The feed was seen to miss changes (an event passed over, a page that
    // goes nowhere, a feed cut short): the full reconciliation is due now.
    void _feedMissedChanges(const QString& why);
    // The end of a run: one that did not end in sync (a failure, files left
    // on one side, something held or waiting) leaves the full comparison due
    // for the next run, whichever process makes it.
    void _endRun();

    // Local files
    QCoro::Task<QString> _hashOf(QString rel, QString localPath);
    QCoro::Task<LocalFile> _localFile(QString rel, bool wantHash);
    // Downloads over the file at `rel` once complete; with `keepLocalHash`,
    // local content that differs is kept as a conflicted copy first. Bytes
    // whose hash is `unlessHash` are not placed at all. A body longer than
    // `announcedSize` (the size the server gave for the file) fails.
    QCoro::Task<DownloadResult> _downloadReplacing(QString uuid, QString rel,
                                                   std::optional<QString> keepLocalHash,
                                                   std::optional<QString> unlessHash = {},
                                                   std::optional<qint64> announcedSize = {});
    // A free conflicted-copy path for `rel`, or none when a copy already
    // holds content with this hash.
    QCoro::Task<std::optional<QString>> _conflictCopyFor(QString rel, QString hash);
    static void _copyFile(const QString& from, const QString& to);

    // Push
    QCoro::Task<void> _push();
    // What the push knows of the server's files, from its whole listing: each
    // file's hash by UUID, and the file at each place (folder and name key),
    // for a new file here that would land on it. Read once a push, when the
    // first decision needs it: a push that finds nothing changed reads none.
    struct ServerListing {
        QHash<QString, QString> hashes;       // by UUID, of the files with one
        QHash<QString, ServerVersion> places; // by _placeOnServer
        QHash<QString, qint64> ids;           // by UUID, of the files that give one
        bool complete = false; // every page read: a UUID or place not listed is not there
    };
    QCoro::Task<void> _needServerListing();
    ServerListing _serverListingOf(const ServerFiles& all) const;
    // The reconciliation's listing, for the push of the same run.
    void _keepListingForPush(const ServerFiles& all);
    QString _placeOnServer(std::optional<qint64> folderId, const QString& name) const;
    QCoro::Task<void> _ensureFolder(QString relativePath);
    bool _folderKnownOnServer(const QString& rel) const;
    // What this push knows of the server's version of a file: its hash, and
    // whether it may have changed unseen (the decisions' two server inputs).
    struct ServerView {
        std::optional<QString> hash;
        bool unsettled = false;
    };
    ServerView _serverViewOf(const std::optional<QString>& uuid) const;
    GoneAction _goneAction(const ManifestEntry& entry) const;
    // The entry at `rel` (which must exist) once the server is seen to hold
    // `serverHash`; recorded when a version on its way turns out to be there.
    ManifestEntry _landed(const QString& rel, const std::optional<QString>& serverHash);
    // `hashed` is told the hash and size of what was sent once all of it is
    // read, before the upload is completed.
    QCoro::Task<ManifestEntry>
    _uploadChanged(QString rel, QString localPath, qint64 scannedSize,
                   std::optional<QString> fileUuid, std::optional<qint64> folderId,
                   std::optional<QString> baseHash,
                   std::function<void(const QString&, qint64)> hashed = {});
    // The push, step by step (sync_engine_push.cpp).
    struct PushRun;
    QCoro::Task<void> _scanTree(PushRun& run);
    // False when the push ended before the end of the tree (the engine stopped).
    QCoro::Task<bool> _pushItems(PushRun& run);
    QCoro::Task<void> _pushFolder(PushRun& run, QString rel);
    QCoro::Task<void> _pushFile(PushRun& run, size_t index);
    void _passOverUnseen(PushRun& run, size_t index);
    QCoro::Task<void> _finishPush(PushRun& run);
    void _pushFailed(const std::exception& e);
    static constexpr std::chrono::seconds kBusyServerPause{60};
    void _noteBusyServer(const std::exception& e);
    QCoro::Task<void> _waitOutBusyServer();
    // The server did not answer this run (see kFirstRetry): noted for the
    // run's end, which takes the engine to retrying.
    void _noteNoAnswer(const std::exception& e);
    static bool _noAnswerIn(const std::exception& e);
    void _enterUnreachable(const QString& why);
    void _leaveUnreachable();
    // Asks the server again while it does not answer: false (the failure in
    // _lastNoAnswer) when it still does not.
    QCoro::Task<bool> _askServerAgain();
    void _retryStartLater();
    struct PushUpload;
    PushUpload _planUpload(QString rel, QString localPath, QString changeLine,
                           std::optional<QString> fileUuid, std::optional<qint64> folderId,
                           std::optional<QString> baseHash, qint64 scannedSize, QString scanHash,
                           const FileStamp* unhashed);
    void _recordSending(const PushUpload& upload);
    QCoro::Task<void> _uploadTurn(PushUpload& upload);
    QCoro::Task<void> _settleUploads(std::deque<PushUpload>& uploads, size_t keep);
    QCoro::Task<void> _finishAhead(std::deque<PushUpload>& uploads);
    // A new version the server refused because another one landed after the
    // one it was made from: kept here as a conflicted copy.
    QCoro::Task<void> _versionRefused(const PushUpload& upload, const StaleBaseError& e);
    static void _logUpload(const PushUpload& upload);
    void _recordUpload(const PushUpload& upload, const UploadDone& done);
    static qint64 _bytesAhead(const std::deque<PushUpload>& uploads);
    QCoro::Task<void> _resolveConflict(QString rel, ManifestEntry entry, QString localHash);
    // A new file here whose place the server's file `atPlace` holds (or may hold).
    QCoro::Task<void> _meetServerFile(QString rel, NewFileAction action,
                                      std::optional<ServerVersion> atPlace, QString localHash,
                                      qint64 size);
    // Renames and moves made here, carried to the server as such
    // (sync_engine_moves.cpp) before the rest of the push looks at the tree.
    // `files` and `folders`: what the scan found, with their stamps.
    struct MovesHeld {
        QSet<QString> keptFiles;   // recorded files whose move waits: not deleted
        QSet<QString> keptFolders; // recorded folders whose move waits: not deleted
        QSet<QString> waiting;     // where those are now: not sent as new
        QSet<QString> waitingFolders;
    };
    QCoro::Task<void> _pushMovesOf(PushRun& run);
    QCoro::Task<MovesHeld> _pushMoves(QList<StampedPath> files, QList<StampedPath> folders);
    QCoro::Task<bool> _pushFolderMove(const LocalMove& move, qint64 id, MovesHeld& held);
    QCoro::Task<bool> _pushFileMove(const LocalMove& move, const QString& uuid, MovesHeld& held);
    // What the server said to one move asked of it: its answer, or a
    // refusal of this item alone (a failure that ends the push is raised).
    struct MoveSent {
        MoveAnswer::Outcome outcome = MoveAnswer::Outcome::Refused;
        QString why;
    };
    // Moves the folder `id` (or the file `id`) to `move.to` on the server.
    QCoro::Task<MoveSent> _sendMove(LocalMove move, bool folder, qint64 id);
    // The server's folder for a move's destination, made there when new;
    // none at the root. Raises what the creation raises.
    QCoro::Task<std::optional<qint64>> _moveDestination(QString rel);
    // A move the server refused (or that cannot be asked now), named in the
    // status and the recent activity; the next push asks again.
    void _moveWaits(const QString& from, const QString& to, const QString& why, MovesHeld& held,
                    bool folder);
    // The record of what is at or below `from` moved to `to` with it.
    void _recordMoved(const QString& from, const QString& to, bool folder);
    // Local deletions carried to the server, unless the guard holds them back.
    QCoro::Task<void> _carryDeletions(const QSet<QString>& seenFiles,
                                      const QSet<QString>& seenFolders,
                                      const QSet<QString>& unseen);
    bool _unseen(const QString& rel, const QSet<QString>& unseen);
    // Why a failed upload concerns that file alone; none when the push must end.
    static std::optional<QString> _itemFailure(const std::exception_ptr& failure);
    // Whether a failure while fetching one file ends the whole run (the
    // connection is gone, or the disk refuses writes) instead of concerning
    // that file alone.
    static bool _endsTheRun(const std::exception& e);
    QCoro::Task<void> _deleteOnServer(const QString& rel);
    // One recorded file deleted on the server by its UUID: done (the entry
    // goes), to be tried again (it stays), or refused (the caller decides).
    QCoro::Task<DeleteOutcome> _deleteServerFile(QString rel, QString uuid);
    // A file deleted here whose upload's answer was lost: the server may
    // hold those bytes all the same, which then go with it.
    QCoro::Task<void> _deleteLandedUpload(QString rel, QString hash);
    QHash<qint64, FolderListing> _landedListings; // of this run, by folder id (0: the top)
    QCoro::Task<void> _deleteFolderOnServer(const QString& rel);
    // What the server holds in a recorded folder deleted here, as this device
    // knows it (decideGoneFolder), and the listing it was read from.
    QCoro::Task<GoneFolderContent> _goneFolderContent(QString rel, qint64 id,
                                                      FolderListing& listing);
    // A folder deleted here that the server keeps for what it holds: placed
    // here again, with what this device never had of it.
    QCoro::Task<void> _placeKeptFolder(QString rel, FolderListing listing);
    // A recorded file whose place a folder took here, dealt with before the
    // folder is made on the server; false when the folder must wait.
    QCoro::Task<bool> _folderReplacesFile(QString rel);
    // Files that took the place of recorded folders, sent once the folders
    // are gone from the server.
    QCoro::Task<void> _uploadInPlaceOfFolders(PushRun& run);
    QCoro::Task<void> _restoreFromServer(const QString& rel, const ManifestEntry& entry);
    // The end of a run: "synced" only when no step of it failed.
    void _synced();
    // A run begins: nothing of the last one's outcome carries over.
    void _beginRun();
    // A file this run meant to send and could not (it stays here, and the
    // next run tries again), as the line that names it.
    void _notSent(const QString& line);
    // A change of `rel` held back until the server's side is known.
    void _waitForServer(const QString& rel);
    // Checks the loaded record against _account and binds it (see setAccount).
    void _bindRecord();

    // Selective sync (sync_engine_selection.cpp). Reads the user's choice and
    // carries out what changed: a folder left out loses its local copy when
    // that holds nothing unsynced; one back comes down again.
    QCoro::Task<void> _applySelection();
    QCoro::Task<void> _leaveOutCopy(QString folder);
    void _bringBack(const QString& folder);
    bool _leftOut(const QString& rel) const;
    // New server folders of a tree just read whose content passes the limit
    // wait for the user's yes instead of being made here.
    QCoro::Task<void> _holdBigFolders(const QList<QPair<qint64, QString>>& paths,
                                      const QSet<qint64>& recorded);

    std::shared_ptr<ApiClient> _api;
    std::unique_ptr<Manifest> _manifest;
    QString _rootDir;
    LocalTree _tree; // every change below the root goes through it
    QPointer<SyncState> _state;
    QString _deviceUuid;
    QString _deviceName;
    HashCache _hashCache;
    std::optional<SyncAccount> _account;
    // The pull under way reads the feed from its start with nothing recorded
    // (see decideServerDeletion).
    bool _fromStart = false;

    std::unique_ptr<DirectoryWatch> _watch;
    QTimer* _debounceTimer = nullptr;
    QTimer* _periodicTimer = nullptr;
    bool _running = false;
    bool _watchLost = false;
    WatchFactory _watchFactory;
    std::chrono::milliseconds _debounce = kDebounce;
    std::chrono::milliseconds _period = kPeriod;

    // Order of the exchanges with the server that tell where folders are: a
    // tree read after a feed page already shows that page's folder events.
    quint64 _exchanges = 0;
    quint64 _treeLoadedAt = 0;
    QSet<qint64> _serverFolderIds;   // every folder of the last tree read
    QSet<qint64> _passedOverFolders; // folders of that tree with no place here
    QSet<QString> _namedOnce;        // keys of the items already named in the log
    // Of those passed over, the ones whose place a folder deleted on the
    // server still holds here (and what is in them): placed once that
    // deletion is carried out.
    QSet<qint64> _waitingFolders;
    NameRule _nameRule = hostNameRule();
    bool _nameRuleGiven = false;
    CaseProbe _caseProbe = [](const QString& dir) { return ignoresCase(dir); };
    // The places recorded here by their key under _nameRule (nameKey of the
    // path -> the recorded path), built when first asked in a pull; a path no
    // longer recorded is passed by.
    std::optional<QMultiHash<QString, QString>> _placeKeys;
    LinkedMap<QString, RemoteFile> _waitingForPlace; // by UUID, in the order met
    bool _foldersGaveWay = false;      // the last tree passed a folder over for a place taken
    std::optional<qint64> _retryEvent; // the feed event that failed last, and how often
    int _retryAttempts = 0;
    QDeadlineTimer _busyServerUntil;     // expired unless the server said it was busy
    std::optional<QString> _noAnswer;    // this run's: why the server did not answer
    std::optional<QString> _unreachable; // the status text while it does not answer
    QString _unreachableWhy;             // and the failure's own text
    int _retries = 0;                    // attempts since it last answered
    std::exception_ptr _lastNoAnswer;    // the last attempt's failure
    QDeadlineTimer _retryAt;             // the next attempt, while it does not answer
    std::chrono::milliseconds _firstRetry = kFirstRetry;
    std::chrono::milliseconds _longestRetry = kLongestRetry;
    QTimer* _startRetry = nullptr;               // a start that found no server tries again
    bool _started = false;                       // a start went through (resume needs one)
    QString _pendingUuid;                        // the file of the feed event waited on, if any
    std::optional<ServerListing> _serverListing; // this push's, none until needed
    std::optional<ServerListing> _healListing;   // this run's reconciliation's
    QString _notice; // what this run wants the user to know when it ends well
    // What ended a step of this run (the push, the reconciliation): the run's
    // status, whatever a later step says. None while the run goes well.
    std::optional<QString> _runFailure;
    QStringList _unsent; // the files this run could not send, each named with why
    std::chrono::milliseconds _healPeriod = kHealPeriod;
    bool _moveDetection = true;
    bool _singleRun = false;

    MassDeleteLimits _massDeleteLimits;
    bool _allowMassDelete = false;
    bool _deletionsConfirmed = false;
    QList<QString> _heldDeletions; // relative paths of the files held back
    QList<QString> _heldFolders;   // and of the recorded folders gone with them
    // Files the user had restored whose download failed: the next push
    // tries again instead of deleting them on the server.
    QSet<QString> _restoring;

    QList<DeletionHere> _deletionsHere;   // of the pull or reconciliation under way
    std::optional<qint64> _eventUnderWay; // the feed event being applied
    qsizetype _heldHere = 0;              // files held back here
    std::optional<qint64> _heldFromEvent;
    DeletionAnswer _hereAnswer = DeletionAnswer::None;
    bool _serverWentBack = false;
    // A cursor the server was seen to reach in this run (see _beginRun).
    std::optional<qint64> _cursorVouched;
    // A cursor from which the feed was seen, in this run, to show this
    // device's last upload (see _sentStillHolds).
    std::optional<qint64> _sentVouched;
    QHash<qint64, QString> _pulledEvents; // this pull's events: id -> eventFingerprint
    bool _acceptServerState = false;
    bool _acceptOnce = false; // the user's answer, for the run it asked for

    std::shared_ptr<SelectionStore> _selectionStore;
    FolderSelection _selection;
    QSet<QString> _leftOutFolders; // _selection's, unchecked or waiting
    IgnoreRules _ignoreRules;
    QList<KeptCopy> _keptCopies;
    QString _selectionNotice; // what the selection wants the user to know this run
    bool _healWanted = false; // a folder came back: the next cycle reconciles in full

    bool _busy = false;    // a tree load, pull or push holds the engine
    bool _looping = false; // the run loop is draining requests
    std::shared_ptr<SyncRun> _next;
};

} // namespace velmora
