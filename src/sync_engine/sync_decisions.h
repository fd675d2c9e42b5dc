#pragma once

// What the engine does with one file, decided from three facts alone: what
// the manifest recorded, what is on disk, what the server says. Nothing here
// touches the disk or the network; the push and the pull carry the answers
// out.

#include "api/records.h"
#include "sync_engine/manifest.h"

#include <QSettings>
#include <QString>
#include <optional>

namespace velmora {

// A local file as the decision sees it. The hash is given when the caller
// read it (see pullNeedsLocalHash).
struct LocalFile {
    bool exists = false;
    std::optional<QString> hash;
};

// ---- Push: a file found in the scan ---------------------------------------------

enum class PushAction {
    Unchanged,     // its content is the one recorded
    UploadNew,     // no server file is recorded for it
    UploadVersion, // a new version of the recorded server file
    Conflict,      // changed here and on the server since the last sync
    Wait,          // a new version, while the server's may have changed unseen: later
};

// `serverHash`: what the server reports for the entry's UUID, none when unknown.
// `serverUnsettled`: the server's version may have changed without our
// knowing (its hashes could not be read, or a change of it waits in the feed).
PushAction decidePush(const std::optional<ManifestEntry>& entry, const QString& localHash,
                      const std::optional<QString>& serverHash, bool serverUnsettled = false);

// ---- Push: a recorded file the scan did not find ----------------------------------

enum class GoneAction {
    DeleteOnServer, // deleted here: delete the server file
    Forget,         // never reached the server: only the entry goes
    Restore,        // the server has a version we never saw: it comes back, not deleted
    Wait,           // the server's version may have changed unseen: decided later
};

// `serverHash` and `serverUnsettled` as for decidePush.
GoneAction decideGone(const ManifestEntry& entry, const std::optional<QString>& serverHash = {},
                      bool serverUnsettled = false);

// What the answer to a server deletion means for the entry.
enum class DeleteOutcome {
    Done,    // deleted, or already gone (404): the entry goes
    Restore, // refused (403): the file comes back from the server
    Retry,   // failed (another status, or no answer): the entry stays, the next push tries again
};

// `status`: the HTTP status of the answer, none when no answer arrived.
DeleteOutcome classifyDeletion(std::optional<int> status);

// ---- Push: a recorded folder the scan did not find ---------------------------------

// What the server holds now in a folder deleted here, read right before it
// would be deleted there (after the files this device recorded in it were
// dealt with), as this device knows it.
struct GoneFolderContent {
    bool known = false;    // its content could be read
    bool missing = false;  // the server has it no longer
    int unseen = 0;        // files and folders in it this device never recorded there
    int pending = 0;       // recorded ones whose deletion is still to come
    bool backHere = false; // it is on disk again (a file of it brought back, a kept sub-folder)
};

enum class GoneFolderAction {
    DeleteOnServer, // nothing else is left in it: the folder goes
    Forget,         // already gone from the server: only its record goes
    Keep,           // it holds what this device never saw (or is here again): it stays
                    // on the server, and here with that content
    Wait,           // what is left is this device's own, its deletion still to come, or
                    // its content is not known: the next push looks again
};

// Deleting a folder on the server takes everything in it, seen here or not:
// it goes only when the server holds nothing else in it.
GoneFolderAction decideGoneFolder(const GoneFolderContent& content);

// ---- Push: a recorded file whose place a folder took here -------------------------

enum class FileToFolderAction {
    DeleteFile,     // the recorded server file goes, then the folder is made
    Forget,         // it never reached the server: only its entry goes
    KeepServerCopy, // changed on the server since: that version is kept here as a
                    // conflicted copy, then the server file goes
    Wait,           // the server's version may have changed unseen: the folder waits
};

// `serverHash` and `serverUnsettled` as for decidePush.
FileToFolderAction decideFileBecameFolder(const ManifestEntry& entry,
                                          const std::optional<QString>& serverHash,
                                          bool serverUnsettled = false);

// ---- Pull: a local file where the server has a folder ----------------------------

enum class InTheWayAction {
    Trash,        // only what was synchronised: to the system's trash
    ConflictCopy, // it holds what the server never had: renamed to a conflicted
                  // copy, which goes up as a new file
};

// `entry`: the manifest's entry at the file's path; `local.hash` is needed.
InTheWayAction decideFileInTheWay(const std::optional<ManifestEntry>& entry,
                                  const LocalFile& local);

// ---- Pull: a server file that exists ----------------------------------------------

// What the server says of one file: an event of the change feed, or a record
// of a full listing.
struct ServerVersion {
    QString uuid;
    std::optional<QString> hash;
    std::optional<qint64> size; // as announced, when it was
};

enum class PullAction {
    Current,      // already as the server has it
    Adopt,        // the local file already holds the server's content: record it
    Download,     // fetch it; the local file, if any, holds only synchronised content
    DownloadKeep, // fetch it; the local content never reached the server and is kept
                  // as a conflicted copy once the download is complete
};

// Whether decideFileEvent needs the local file's hash: only when the file
// exists and the entry does not already say it is current.
bool pullNeedsLocalHash(const std::optional<ManifestEntry>& entry, const ServerVersion& server,
                        bool localExists);

// `entry`: the manifest's entry at the file's path (whatever its UUID).
// `unannounced`: the server's version differs from the recorded one though
// the whole feed was read and no event says it changed (a full
// reconciliation's finding: a lost event, or a server put back from an older
// copy that lacks the version recorded here). Which of the two is newer is
// not known, so synchronised content here is kept as a conflicted copy too.
PullAction decideFileEvent(const std::optional<ManifestEntry>& entry, const ServerVersion& server,
                           const LocalFile& local, bool unannounced = false);

// ---- Push: a file no server file is recorded for ----------------------------------

enum class NewFileAction {
    Upload,        // the server has nothing at its place: a new file
    Adopt,         // the server's file at its place holds these very bytes: recorded as it
    UploadVersion, // the server's file there holds what this device sent last (the
                   // answer was lost): a new version of it
    Conflict,      // another file holds its place on the server: the local content is
                   // kept as a conflicted copy and the server's comes down
    Wait,          // whether the server holds a file there is not known: later
};

// `entry`: the manifest's entry at the path (one without a UUID), if any.
// `atPlace`: the live server file at the same place (the same folder, the
// same name under the name rule), when the listing shows one.
// `placeUnsettled`: the listing was not read whole, so such a file may be
// missed. An upload without a file UUID onto a name the server holds would
// become a new version of that file: never sent blind.
NewFileAction decideNewFile(const std::optional<ManifestEntry>& entry, const QString& localHash,
                            const std::optional<ServerVersion>& atPlace, bool placeUnsettled);

// ---- Pull: a server file moved to another path -----------------------------------

enum class MoveAction {
    Forget,    // nothing at the old path: only the old entry goes
    Move,      // move the local file along
    DropStale, // the new path is taken and the old copy is only what was synchronised
    KeepAsNew, // the new path is taken and the old copy holds local edits: it stays,
               // unrecorded, and is uploaded as a new file
};

MoveAction decideMove(const ManifestEntry& oldEntry, const LocalFile& oldLocal, bool newPathFree);

// ---- Pull: a server file (or a folder's files) deleted ----------------------------

enum class ServerDeleteAction {
    DeleteLocal, // the local file is exactly what was synchronised: it goes with its entry
    Forget,      // nothing on disk: only the entry goes
    KeepLocal,   // the local file holds content the server never had: it stays, unrecorded,
                 // and is uploaded as a new file
};

// `fromStart`: the feed is read from its start with nothing recorded (a
// first sync, a folder adopted), so the server's whole history passes by,
// and a file found here with bytes the server once had is the user's own: it
// stays (and goes up as a new file).
ServerDeleteAction decideServerDeletion(const ManifestEntry& entry, const LocalFile& local,
                                        bool fromStart = false);

// ---- Folder tree: a server folder that is not here ----------------------------------

enum class FolderHereAction {
    Make,        // a folder this device never recorded: it is made here
    DeletedHere, // recorded, and gone here: deleted here while no sync ran (the push's to carry)
};

// `recorded`: the folder's id was in the record before this tree was read.
FolderHereAction decideMissingFolder(bool recorded);

// ---- Pull: events that cannot be applied ------------------------------------------

// A failing event is tried again on the following cycles; after this many
// attempts it is passed over (a later change of the file brings it again).
constexpr int kMaxEventAttempts = 5;

// ---- Push: the mass-deletion guard -------------------------------------------------

struct MassDeleteLimits {
    int allFilesAbove = 5; // deleting every recorded file, when more than this are recorded
    double share = 0.5;    // or more than this share of them…
    int shareAbove = 20;   // …when that is more than this many files

    // The limits of the settings `mass_delete_all_above`, `mass_delete_share`
    // and `mass_delete_share_above`, these defaults where unset or invalid.
    static MassDeleteLimits fromSettings(const QSettings& settings);
};

// Whether deleting `deleting` of the `recorded` files on the server needs the
// user's confirmation.
bool needsDeleteConfirmation(qsizetype deleting, qsizetype recorded,
                             const MassDeleteLimits& limits);

// ---- Pull: the guard of deletions here ---------------------------------------------

// What the user said of deletions held back (here or on the server).
enum class DeletionAnswer {
    None,   // nothing yet
    Delete, // carry them out
    Keep,   // keep the files (here: they stay, and go up again as new files)
};

enum class HereDeleteAction {
    Carry, // delete them here (to the system's trash)
    Hold,  // too many at once: nothing is deleted until the user says so
    Keep,  // the user keeps them: they stay here, unrecorded, and go up again
};

// What becomes of the `deleting` files that the server's deletions (the feed,
// the full reconciliation) would remove from this computer in one run, of the
// `recorded` files; the same limits as on the server. `allowed`: every
// deletion goes past the guard (the command line's choice).
HereDeleteAction decideDeletionsHere(qsizetype deleting, qsizetype recorded,
                                     const MassDeleteLimits& limits, DeletionAnswer answer,
                                     bool allowed = false);

// ---- Pull: a server that went back -----------------------------------------------

// What the event the feed shows under the stored cursor's id is, against
// what the record remembers of it.
enum class CursorEventSeen {
    NotAsked, // the record remembers nothing of it, or it was not looked at
    Same,     // the event this record was made from
    Other,    // another event under that id: the ids were used again
    Absent,   // no event has that id (a feed that was compacted)
};

// A short fingerprint of an event as this device applied it (its resource,
// whether it deletes, what it is about, and the file's hash and name): the
// same event always gives the same one, another event another.
QString eventFingerprint(const ChangeEvent& event);

// What the sync sees of the server against its record.
struct ServerStateSeen {
    qint64 cursor = 0; // the stored cursor: the last feed event this record was made from
    // Whether the feed, asked from the cursor on, shows any event at or after
    // it (the one at the cursor included).
    bool feedReachesCursor = true;
    qsizetype recorded = 0; // files recorded with a server UUID
    // Of those, how many a complete listing lacks with no event since the
    // cursor to say why.
    qsizetype missingUnannounced = 0;
    CursorEventSeen atCursor = CursorEventSeen::NotAsked;
    // This device changed the server after the cursor (an upload completed),
    // and whether the feed, asked from the cursor, shows that upload's event
    // (one that carries the bytes it sent last). Other events after the
    // cursor vouch for nothing: a server put back from a copy and written
    // to since has them, under the ids the upload's event had.
    bool sentAfterCursor = false;
    bool sentShown = true;
};

enum class ServerStateAction {
    Continue, // the server holds what the record was made from
    WentBack, // restored from an older copy, or replaced: stop, delete nothing, ask
};

// A feed that ends before the stored cursor never had what came after it (a
// server restored from an older copy, or a new one); one that shows another
// event under the cursor's id is one restored and written to since; a listing that lacks
// recorded files without one deletion event is the same, when they are more
// than a lost event leaves behind (more than `allFilesAbove`, or what the
// mass-deletion guard would hold). A feed that does not show the upload
// this device made after the cursor has lost that change: the server went
// back, whatever it still holds.
ServerStateAction decideServerState(const ServerStateSeen& seen, const MassDeleteLimits& limits);

// ---- Push: a file or folder moved here ---------------------------------------------

// What the push knows of the server's item that was moved (or renamed) here.
struct LocalMoveSeen {
    bool recorded = false; // the server's item is on record (a file's UUID, a folder's id)
    bool serverKnown =
        false;             // the server's whole listing (or tree) was read: what it lacks is gone
    bool onServer = false; // the listing shows the item (wherever it is there now)
    // What the server answered the move, once it was asked.
    std::optional<MoveAnswer::Outcome> answer;
};

enum class LocalMoveAction {
    Send,            // ask the server to move it (the item keeps its id, versions,
                     // permissions, links and locks); changes of its content, here
                     // or on the server, then go as for any other file
    Moved,           // the server moved it: the record follows it here
    DeleteAndUpload, // the server has no moves: the old item is deleted there and
                     // the new one uploaded, as for any deletion and new file
    KeepAsNew,       // the server deleted it meanwhile: its record goes, nothing is
                     // deleted, and this device's moved copy goes up as a new item
    Wait,            // refused (a right, a lock), or the server's side unknown:
                     // nothing is deleted or sent for it, the next push asks again
};

LocalMoveAction decideLocalMove(const LocalMoveSeen& seen);

} // namespace velmora
