#include "sync_engine/sync_decisions.h"

#include "common/hashing.h"

namespace velmora {

PushAction decidePush(const std::optional<ManifestEntry>& entry, const QString& localHash,
                      const std::optional<QString>& serverHash, bool serverUnsettled) {
    // An entry without a UUID is content whose upload the server never
    // confirmed: it goes again until it is (see decideFileEvent).
    if (entry && entry->uuid && entry->hash == localHash) return PushAction::Unchanged;
    if (!entry || !entry->uuid) return PushAction::UploadNew;
    // The server's hash is compared with what was recorded, never with the
    // local content: both sides changing to the same bytes is still a conflict.
    // Uploaded blind, a new version could bury one the server got meanwhile.
    if (!serverHash && serverUnsettled) return PushAction::Wait;
    if (!serverHash || serverHash == entry->hash) return PushAction::UploadVersion;
    return PushAction::Conflict;
}

GoneAction decideGone(const ManifestEntry& entry, const std::optional<QString>& serverHash,
                      bool serverUnsettled) {
    if (!entry.uuid) return GoneAction::Forget;
    // Deleting what we never saw would lose someone's edit.
    if (serverHash && serverHash != entry.hash) return GoneAction::Restore;
    if (!serverHash && serverUnsettled) return GoneAction::Wait;
    return GoneAction::DeleteOnServer;
}

DeleteOutcome classifyDeletion(std::optional<int> status) {
    if (!status) return DeleteOutcome::Retry;
    if ((*status >= 200 && *status < 300) || *status == 404 || *status == 410)
        return DeleteOutcome::Done;
    if (*status == 403) return DeleteOutcome::Restore;
    return DeleteOutcome::Retry;
}

GoneFolderAction decideGoneFolder(const GoneFolderContent& content) {
    if (content.missing) return GoneFolderAction::Forget;
    if (!content.known) return GoneFolderAction::Wait;
    // Someone else's files (or a file of it brought back here) keep the
    // folder on both sides.
    if (content.unseen > 0 || content.backHere) return GoneFolderAction::Keep;
    if (content.pending > 0) return GoneFolderAction::Wait;
    return GoneFolderAction::DeleteOnServer;
}

FileToFolderAction decideFileBecameFolder(const ManifestEntry& entry,
                                          const std::optional<QString>& serverHash,
                                          bool serverUnsettled) {
    // The file's deletion by the rule of a file deleted here, except that a
    // version the server got meanwhile cannot come back to its place (the
    // folder holds it): it comes back beside it.
    switch (decideGone(entry, serverHash, serverUnsettled)) {
    case GoneAction::DeleteOnServer:
        return FileToFolderAction::DeleteFile;
    case GoneAction::Forget:
        return FileToFolderAction::Forget;
    case GoneAction::Restore:
        return FileToFolderAction::KeepServerCopy;
    case GoneAction::Wait:
        break;
    }
    return FileToFolderAction::Wait;
}

InTheWayAction decideFileInTheWay(const std::optional<ManifestEntry>& entry,
                                  const LocalFile& local) {
    // Synchronised means recorded with the UUID the server confirmed and
    // holding exactly the recorded bytes; a version on its way is not.
    if (entry && entry->uuid && entry->hash && local.hash == entry->hash)
        return InTheWayAction::Trash;
    return InTheWayAction::ConflictCopy;
}

namespace {
bool isCurrent(const std::optional<ManifestEntry>& entry, const ServerVersion& server) {
    return entry && entry->uuid == server.uuid && entry->hash == server.hash;
}
} // namespace

bool pullNeedsLocalHash(const std::optional<ManifestEntry>& entry, const ServerVersion& server,
                        bool localExists) {
    return localExists && !isCurrent(entry, server);
}

PullAction decideFileEvent(const std::optional<ManifestEntry>& entry, const ServerVersion& server,
                           const LocalFile& local, bool unannounced) {
    // Recorded as it is on the server: gone here means deleted here, which the
    // push carries to the server (fetching it again would undo the deletion).
    if (isCurrent(entry, server)) return PullAction::Current;
    // Our own upload whose answer was lost: the server has the bytes we sent.
    if (entry && !entry->uuid && entry->hash && entry->hash == server.hash)
        return PullAction::Adopt;
    if (!local.exists) return PullAction::Download;
    if (server.hash && local.hash == server.hash) return PullAction::Adopt;
    // What is on disk was synchronised (its entry says so, with the UUID the
    // server confirmed): the server's version may replace it. Anything else
    // never reached the server, an upload not confirmed included.
    if (entry && entry->uuid && entry->hash && local.hash == entry->hash && !unannounced)
        return PullAction::Download;
    return PullAction::DownloadKeep;
}

NewFileAction decideNewFile(const std::optional<ManifestEntry>& entry, const QString& localHash,
                            const std::optional<ServerVersion>& atPlace, bool placeUnsettled) {
    if (!atPlace) return placeUnsettled ? NewFileAction::Wait : NewFileAction::Upload;
    if (atPlace->hash && *atPlace->hash == localHash) return NewFileAction::Adopt;
    // Our own upload whose answer was lost, changed here since: its version.
    if (entry && !entry->uuid && entry->hash && atPlace->hash == entry->hash)
        return NewFileAction::UploadVersion;
    // Someone else's file (or one whose content is not known).
    return NewFileAction::Conflict;
}

MoveAction decideMove(const ManifestEntry& oldEntry, const LocalFile& oldLocal, bool newPathFree) {
    if (!oldLocal.exists) return MoveAction::Forget;
    if (newPathFree) return MoveAction::Move;
    if (oldEntry.hash && oldLocal.hash == oldEntry.hash) return MoveAction::DropStale;
    return MoveAction::KeepAsNew;
}

ServerDeleteAction decideServerDeletion(const ManifestEntry& entry, const LocalFile& local,
                                        bool fromStart) {
    if (!local.exists) return ServerDeleteAction::Forget;
    if (fromStart) return ServerDeleteAction::KeepLocal;
    if (entry.hash && local.hash == entry.hash) return ServerDeleteAction::DeleteLocal;
    return ServerDeleteAction::KeepLocal;
}

FolderHereAction decideMissingFolder(bool recorded) {
    // Made again, a folder deleted here would never go on the server (nor
    // would its permissions and links).
    return recorded ? FolderHereAction::DeletedHere : FolderHereAction::Make;
}

MassDeleteLimits MassDeleteLimits::fromSettings(const QSettings& settings) {
    MassDeleteLimits l;
    bool ok = false;
    if (const int v = settings.value("mass_delete_all_above").toInt(&ok); ok && v >= 0)
        l.allFilesAbove = v;
    if (const double v = settings.value("mass_delete_share").toDouble(&ok); ok && v > 0 && v <= 1)
        l.share = v;
    if (const int v = settings.value("mass_delete_share_above").toInt(&ok); ok && v >= 0)
        l.shareAbove = v;
    return l;
}

bool needsDeleteConfirmation(qsizetype deleting, qsizetype recorded,
                             const MassDeleteLimits& limits) {
    if (deleting <= 0) return false;
    if (deleting >= recorded && recorded > limits.allFilesAbove) return true;
    return deleting > limits.shareAbove && double(deleting) > limits.share * double(recorded);
}

HereDeleteAction decideDeletionsHere(qsizetype deleting, qsizetype recorded,
                                     const MassDeleteLimits& limits, DeletionAnswer answer,
                                     bool allowed) {
    if (answer == DeletionAnswer::Keep) return HereDeleteAction::Keep;
    if (allowed || answer == DeletionAnswer::Delete) return HereDeleteAction::Carry;
    if (needsDeleteConfirmation(deleting, recorded, limits)) return HereDeleteAction::Hold;
    return HereDeleteAction::Carry;
}

QString eventFingerprint(const ChangeEvent& event) {
    // Lenient: an event whose metadata could not be read still has its kind
    // and what it names.
    QStringList parts{event.resource == ChangeEvent::Resource::File ? QStringLiteral("file")
                                                                    : QStringLiteral("folder"),
                      event.deletion ? QStringLiteral("1") : QStringLiteral("0")};
    if (event.file) {
        parts << event.file->uuid << event.file->hash.value_or(QString())
              << event.file->name.value_or(QString());
    } else if (event.folder) {
        parts << QString::number(event.folder->id) << event.folder->name;
    } else {
        parts << event.fileUuid << event.label;
    }
    // Small enough for the record; a collision of two events under one id
    // is beyond any restore.
    return Sha256::of(parts.join(QChar(0x1f)).toUtf8()).left(16);
}

ServerStateAction decideServerState(const ServerStateSeen& seen, const MassDeleteLimits& limits) {
    // Cursor 0 is a record that never saw the feed: nothing to be behind.
    if (seen.cursor > 0 && !seen.feedReachesCursor) return ServerStateAction::WentBack;
    // Later events alone vouch for nothing: a restored server that has been
    // written to since has them too, under the ids this record already read.
    if (seen.cursor > 0 && seen.atCursor == CursorEventSeen::Other)
        return ServerStateAction::WentBack;
    // Every change makes an event after the cursor it was made at: one the
    // feed does not show was undone with the server's data, not by a person
    // (a deletion would be an event too). One file, but no lost event.
    if (seen.sentAfterCursor && !seen.sentShown) return ServerStateAction::WentBack;
    // A lost event leaves one file or two behind; a server that went back
    // lacks whatever came after its copy, which may be a small share of a
    // large folder (and the cursor may not show it: this device's own uploads
    // of the last run are not in it yet).
    if (seen.missingUnannounced > limits.allFilesAbove ||
        needsDeleteConfirmation(seen.missingUnannounced, seen.recorded, limits))
        return ServerStateAction::WentBack;
    return ServerStateAction::Continue;
}

LocalMoveAction decideLocalMove(const LocalMoveSeen& seen) {
    // Never confirmed by the server: there is nothing there to move.
    if (!seen.recorded) return LocalMoveAction::DeleteAndUpload;
    if (seen.answer) {
        switch (*seen.answer) {
        case MoveAnswer::Outcome::Moved:
            return LocalMoveAction::Moved;
        case MoveAnswer::Outcome::Refused:
            // Not turned into a deletion: the server refused it for a reason
            // (someone's lock, a right this user lacks) that a deletion
            // would meet too, or get round.
            return LocalMoveAction::Wait;
        case MoveAnswer::Outcome::Unsupported:
            break;
        }
        // Gone meanwhile, or a server without moves: a missing item's
        // deletion finds nothing, so both come to the same requests.
        return seen.onServer ? LocalMoveAction::DeleteAndUpload : LocalMoveAction::KeepAsNew;
    }
    // Moved or renamed on the server too: this move is the later one, and
    // the server's own change reaches here through the feed before it.
    if (seen.onServer) return LocalMoveAction::Send;
    return seen.serverKnown ? LocalMoveAction::KeepAsNew : LocalMoveAction::Wait;
}

} // namespace velmora
