// The engine's decisions as tables: what the push does with a scanned file,
// what the pull does with a server file, a move, a deletion, and when the
// guard holds deletions back.
#include "sync_engine/folder_index.h"
#include "sync_engine/sync_decisions.h"
#include "sync_engine/sync_names.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

// Feeds tables of made-up file, folder and server states to the sync engine's decision functions
// and compares the chosen action, path or name with the one each row states. A "_data" slot
// declares typed columns and fills the rows; QTest then runs the slot of the same name once per
// row, and that slot fetches the columns by name. The metatype declarations let QTest carry the
// engine's own types in those columns. Rows share no state, so their order does not matter. Single
// letters stand for content hashes: mostly "h" is what was recorded at the last sync, "l" what is
// here now, "s" what the server holds.
Q_DECLARE_METATYPE(velmora::PushAction)
Q_DECLARE_METATYPE(velmora::LocalMoveAction)
Q_DECLARE_METATYPE(velmora::GoneAction)
Q_DECLARE_METATYPE(velmora::NewFileAction)
Q_DECLARE_METATYPE(std::optional<velmora::ServerVersion>)
Q_DECLARE_METATYPE(velmora::PullAction)
Q_DECLARE_METATYPE(velmora::MoveAction)
Q_DECLARE_METATYPE(velmora::ServerDeleteAction)
Q_DECLARE_METATYPE(velmora::DeleteOutcome)
Q_DECLARE_METATYPE(velmora::DeletionAnswer)
Q_DECLARE_METATYPE(velmora::HereDeleteAction)
Q_DECLARE_METATYPE(velmora::ServerStateAction)
Q_DECLARE_METATYPE(velmora::CursorEventSeen)
Q_DECLARE_METATYPE(velmora::FolderHereAction)
Q_DECLARE_METATYPE(velmora::GoneFolderContent)
Q_DECLARE_METATYPE(velmora::GoneFolderAction)
Q_DECLARE_METATYPE(velmora::FileToFolderAction)
Q_DECLARE_METATYPE(velmora::InTheWayAction)
Q_DECLARE_METATYPE(velmora::NameRule)
Q_DECLARE_METATYPE(QList<velmora::ServerFolder>)

namespace {
using Entry = std::optional<ManifestEntry>;
using Text = std::optional<QString>;
// Typed as Text because QTest wants the streamed type to match the column's; a bare std::nullopt
// would not. It reads as "no uuid" or "hash not known", depending on the column. Some tables below
// declare a local none of another type that hides this one.
const Text none = std::nullopt;
// An entry with no uuid stands for a file that was sent but not confirmed by the server. That is a
// different state from Entry(), where nothing is recorded at all, and several tables depend on the
// difference. The third field stays at 1 since no row here varies it.
Entry entry(Text uuid, Text hash) {
    return ManifestEntry{uuid, hash, 1};
}
} // namespace

class TstSyncDecisions : public QObject {
    Q_OBJECT

private slots:
    // The inputs are the recorded entry, the hash scanned here, the server's hash where it is
    // known, and whether the server's state is still unsettled. The local hash is compared with
    // the recorded one to see an edit here, and the server's with the recorded one to see a change
    // there.
    void push_data() {
        QTest::addColumn<Entry>("recorded");
        QTest::addColumn<QString>("local");
        QTest::addColumn<Text>("server");
        QTest::addColumn<bool>("unsettled");
        QTest::addColumn<PushAction>("action");
        // The file here still equals the record ("h" and "h"), so there is nothing to push, even
        // though the server holds "x". A difference on the server's side alone is no matter for
        // the push.
        QTest::newRow("unchanged")
            << entry("u", "h") << "h" << Text("x") << false << PushAction::Unchanged;
        // The hashes match here too, but there is no uuid. If the hash comparison came first the
        // file would count as unchanged and would not reach the server.
        QTest::newRow("upload never confirmed")
            << entry(none, "h") << "h" << none << false << PushAction::UploadNew;
        QTest::newRow("no entry") << Entry() << "h" << none << false << PushAction::UploadNew;
        QTest::newRow("entry without uuid")
            << entry(none, "h") << "l" << none << false << PushAction::UploadNew;
        // An unknown server hash does not block the upload as long as the listing was settled. The
        // row with the same hashes and a failed listing, further down, waits instead.
        QTest::newRow("server unknown")
            << entry("u", "h") << "l" << none << false << PushAction::UploadVersion;
        QTest::newRow("server unchanged")
            << entry("u", "h") << "l" << Text("h") << false << PushAction::UploadVersion;
        // Three different hashes: "l" is not "h", so there is an edit here, and "s" is not "h", so
        // there is one there as well. Uploading would cover the server's change.
        QTest::newRow("both changed")
            << entry("u", "h") << "l" << Text("s") << false << PushAction::Conflict;
        // Differs from "server unknown" just in the unsettled flag. With the listing failed, a
        // missing hash may hide a change on the server, so the edit stays back for a later cycle.
        QTest::newRow("server unknown, listing failed")
            << entry("u", "h") << "l" << none << true << PushAction::Wait;
        // Unsettled matters when the server's hash is missing. Here it is known and equal to the
        // record, so the upload goes ahead.
        QTest::newRow("server unchanged, its event pending")
            << entry("u", "h") << "l" << Text("h") << true << PushAction::UploadVersion;
        // With no recorded server file there is no hash to compare, so the unsettled flag changes
        // nothing in this decision. Whether the place is free on the server is what decideNewFile
        // answers, and it does wait on a partial listing.
        QTest::newRow("new file, listing failed")
            << Entry() << "l" << none << true << PushAction::UploadNew;
        // Both sides ended up at "l", yet decidePush still answers Conflict: it compares each side
        // with the record, not the two sides with each other.
        QTest::newRow("both changed alike")
            << entry("u", "h") << "l" << Text("l") << false << PushAction::Conflict;
    }
    // QFETCH looks a column up by the variable's name and checks its type, so renaming a variable
    // here means renaming the column in push_data too.
    void push() {
        QFETCH(Entry, recorded);
        QFETCH(QString, local);
        QFETCH(Text, server);
        QFETCH(bool, unsettled);
        QFETCH(PushAction, action);
        QCOMPARE(decidePush(recorded, local, server, unsettled), action);
    }

    // A file without a recorded server file, and what the listing shows at its place.
    void newFile_data() {
        using Server = std::optional<ServerVersion>;
        // An empty optional means the listing shows no file at this place. That is not the same as
        // the state called unknown below, where a file is there but its hash is missing.
        const Server nothing;
        const Server theirs = ServerVersion{"s", Text("t"), 1};
        // Carries "l", the local hash that newFile() passes for every row, so this is the state
        // where both sides already hold the same bytes.
        const Server same = ServerVersion{"s", Text("l"), 1};
        const Server ours = ServerVersion{"s", Text("h"), 1}; // what this device sent last
        const Server unknown = ServerVersion{"s", none, 1};
        QTest::addColumn<Entry>("recorded");
        QTest::addColumn<Server>("atPlace");
        QTest::addColumn<bool>("unsettled");
        QTest::addColumn<NewFileAction>("action");
        QTest::newRow("place free") << Entry() << nothing << false << NewFileAction::Upload;
        QTest::newRow("place free, sent before")
            << entry(none, "h") << nothing << false << NewFileAction::Upload;
        // No file was seen at the place, but the listing is incomplete, so its absence proves
        // nothing. Uploading now could land on a file that the unread part would have shown.
        QTest::newRow("listing read in part") << Entry() << nothing << true << NewFileAction::Wait;
        QTest::newRow("someone else's file there")
            << Entry() << theirs << false << NewFileAction::Conflict;
        // A file that was seen is certain even in a partial listing, so the conflict is declared
        // at once instead of waiting.
        QTest::newRow("someone else's, listing read in part")
            << Entry() << theirs << true << NewFileAction::Conflict;
        QTest::newRow("the same bytes there") << Entry() << same << false << NewFileAction::Adopt;
        // The entry's "h" is older than the "l" found on both sides. Equal bytes settle the matter
        // before the record is looked at, and no upload is needed.
        QTest::newRow("the same bytes, sent before")
            << entry(none, "h") << same << false << NewFileAction::Adopt;
        // The server's "h" equals the hash in the unconfirmed entry, so that file is this device's
        // own upload whose answer was lost. The local "l" is a later edit of it and goes up as its
        // next version, with no conflict copy.
        QTest::newRow("what we sent, changed since")
            << entry(none, "h") << ours << false << NewFileAction::UploadVersion;
        // The same server file as in the row above, but with no entry nothing ties "h" to this
        // device, so it is treated as someone else's.
        QTest::newRow("what we sent, no entry")
            << Entry() << ours << false << NewFileAction::Conflict;
        QTest::newRow("content there unknown")
            << Entry() << unknown << false << NewFileAction::Conflict;
        // Both hashes are missing, and two empty optionals compare equal in C++. A plain
        // comparison would take the server's file for our own upload and write over it, so an
        // absent hash must not count as a match.
        QTest::newRow("content unknown, entry without hash")
            << entry(none, none) << unknown << false << NewFileAction::Conflict;
    }
    // The local hash is fixed at "l", which is why the server states in the table are written
    // relative to it.
    void newFile() {
        QFETCH(Entry, recorded);
        QFETCH(std::optional<ServerVersion>, atPlace);
        QFETCH(bool, unsettled);
        QFETCH(NewFileAction, action);
        QCOMPARE(decideNewFile(recorded, "l", atPlace, unsettled), action);
    }

    // The file is recorded but no longer here. The table separates a deletion to pass on from one
    // that would destroy a change made on the server in the meantime.
    void gone_data() {
        QTest::addColumn<Entry>("recorded");
        QTest::addColumn<Text>("server");
        QTest::addColumn<bool>("unsettled");
        QTest::addColumn<GoneAction>("action");
        // Without a uuid there is no server file to delete, so dropping the record is enough.
        QTest::newRow("never uploaded") << entry(none, "h") << none << false << GoneAction::Forget;
        QTest::newRow("server as recorded")
            << entry("u", "h") << Text("h") << false << GoneAction::DeleteOnServer;
        // The listing is settled and gives no sign of a change, so a missing hash alone does not
        // stop the deletion.
        QTest::newRow("server hash unknown")
            << entry("u", "h") << none << false << GoneAction::DeleteOnServer;
        // The server moved from "h" to "s" after the last sync. The person who deleted the file
        // here had not seen that content, so it comes back instead of being deleted there.
        QTest::newRow("server changed since")
            << entry("u", "h") << Text("s") << false << GoneAction::Restore;
        QTest::newRow("server unsettled") << entry("u", "h") << none << true << GoneAction::Wait;
    }
    // The entry is dereferenced, so each row of this table must hold one. A row with Entry() would
    // be undefined behaviour and not a failed comparison.
    void gone() {
        QFETCH(Entry, recorded);
        QFETCH(Text, server);
        QFETCH(bool, unsettled);
        QFETCH(GoneAction, action);
        QCOMPARE(decideGone(*recorded, server, unsettled), action);
    }

    // Besides the action, the table states whether the local file must be hashed at all. Rows with
    // needsHash false carry no local hash, which shows that the decision can be made without
    // reading the file.
    void pullFile_data() {
        QTest::addColumn<Entry>("recorded");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<Text>("localHash");
        QTest::addColumn<Text>("serverHash");
        QTest::addColumn<bool>("needsHash");
        QTest::addColumn<bool>("unannounced"); // no event, the whole feed read
        QTest::addColumn<PullAction>("action");
        QTest::newRow("current") << entry("u", "h") << true << none << Text("h") << false << false
                                 << PullAction::Current;
        // The record already matches the server's uuid and hash, so the missing file means it was
        // deleted here. Answering Download would bring back a file the user removed; the deletion
        // is for the push to deal with.
        QTest::newRow("current but deleted here") << entry("u", "h") << false << none << Text("h")
                                                  << false << false << PullAction::Current;
        QTest::newRow("new, nothing here")
            << Entry() << false << none << Text("s") << false << false << PullAction::Download;
        // Nothing is recorded, but the bytes here equal the server's. Only the record has to be
        // written, with no transfer and no copy.
        QTest::newRow("already the server's bytes")
            << Entry() << true << Text("s") << Text("s") << true << false << PullAction::Adopt;
        // The file here is still "h", the content last synchronised, so replacing it with "s"
        // loses nothing and no copy is kept.
        QTest::newRow("synchronised content, server changed")
            << entry("u", "h") << true << Text("h") << Text("s") << true << false
            << PullAction::Download;
        // The local "l" matches neither the record nor the server, so it exists here alone. The
        // server's content is fetched, but the local one must be kept beside it.
        QTest::newRow("local edit, server changed")
            << entry("u", "h") << true << Text("l") << Text("s") << true << false
            << PullAction::DownloadKeep;
        QTest::newRow("unrecorded local file") << Entry() << true << Text("l") << Text("s") << true
                                               << false << PullAction::DownloadKeep;
        // The record belongs to another server file, "other", while the event is about "u". What
        // counts for replacing the content is that it equals a confirmed record, not that the
        // uuids agree.
        QTest::newRow("another file's synchronised content")
            << entry("other", "h") << true << Text("h") << Text("s") << true << false
            << PullAction::Download;
        // The unconfirmed entry's "s" equals the server's hash, so the server's file is our own
        // upload. Adopting it records the uuid without a download, and the deletion made here is
        // not undone.
        QTest::newRow("our upload, answer lost, deleted here since")
            << entry(none, "s") << false << none << Text("s") << false << false
            << PullAction::Adopt;
        QTest::newRow("our upload, answer lost") << entry(none, "s") << true << Text("s")
                                                 << Text("s") << true << false << PullAction::Adopt;
        // The local hash equals the recorded one, which would normally mean synchronised content.
        // With no uuid the server never confirmed it, so "l" may exist just here and has to be
        // kept.
        QTest::newRow("never confirmed here, another file there on the server")
            << entry(none, "l") << true << Text("l") << Text("s") << true << false
            << PullAction::DownloadKeep;
        // With no server hash, equality cannot be shown. The edit differs from the record, so it
        // is kept.
        QTest::newRow("server without hash, local edit")
            << entry("u", "h") << true << Text("l") << none << true << false
            << PullAction::DownloadKeep;
        // A full reconciliation finds another version with no event for it
        // (a lost event, or a server put back from an older copy): the
        // synchronised content here may be the newer one and is kept.
        QTest::newRow("synchronised content, another version without an event")
            << entry("u", "h") << true << Text("h") << Text("s") << true << true
            << PullAction::DownloadKeep;
        // Equal bytes win over the missing event: there is nothing to replace, so there is nothing
        // to protect either.
        QTest::newRow("without an event, already the server's bytes")
            << entry("u", "h") << true << Text("s") << Text("s") << true << true
            << PullAction::Adopt;
    }
    // Both functions get the same record and server file. pullNeedsLocalHash comes first because
    // its answer tells whether the hash passed on to decideFileEvent has to be computed; if the
    // two disagreed, a decision could be taken without a hash it depends on.
    void pullFile() {
        QFETCH(Entry, recorded);
        QFETCH(bool, exists);
        QFETCH(Text, localHash);
        QFETCH(Text, serverHash);
        QFETCH(bool, needsHash);
        QFETCH(bool, unannounced);
        QFETCH(PullAction, action);
        // The event is always about "u", so an entry with that uuid is the same file and the
        // "other" row is a different one. The third value is left out because the decision does
        // not need it.
        const ServerVersion server{QStringLiteral("u"), serverHash, std::nullopt};
        QCOMPARE(pullNeedsLocalHash(recorded, server, exists), needsHash);
        QCOMPARE(decideFileEvent(recorded, server, LocalFile{exists, localHash}, unannounced),
                 action);
    }

    // The server moved a recorded file. The columns describe what is found at its old path here
    // and whether the new path is free.
    void move_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<Text>("localHash");
        QTest::addColumn<bool>("free");
        QTest::addColumn<MoveAction>("action");
        QTest::newRow("nothing at the old path") << false << none << true << MoveAction::Forget;
        // The file is moved even though it was edited ("l" against the recorded "h"): the edit
        // travels with the file and loses nothing.
        QTest::newRow("new path free") << true << Text("l") << true << MoveAction::Move;
        // Something already sits at the new path. The old copy still holds "h", the synchronised
        // content, so it can go without losing work.
        QTest::newRow("taken, old copy synchronised")
            << true << Text("h") << false << MoveAction::DropStale;
        // The new path is taken and the old copy holds an edit, so it can be neither moved nor
        // dropped. It stays and counts as a new file.
        QTest::newRow("taken, old copy edited")
            << true << Text("l") << false << MoveAction::KeepAsNew;
    }
    // The record is fixed at uuid "u" and hash "h", so "h" in the table means untouched and "l"
    // means edited.
    void move() {
        QFETCH(bool, exists);
        QFETCH(Text, localHash);
        QFETCH(bool, free);
        QFETCH(MoveAction, action);
        QCOMPARE(decideMove(*entry("u", "h"), LocalFile{exists, localHash}, free), action);
    }

    // The fromStart column comes after the action, so the last value in a row is an input and not
    // the result.
    void serverDeletion_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<Text>("localHash");
        QTest::addColumn<ServerDeleteAction>("action");
        QTest::addColumn<bool>("fromStart");
        QTest::newRow("synchronised")
            << true << Text("h") << ServerDeleteAction::DeleteLocal << false;
        // Deleting would destroy an edit the server has not received, so the file stays.
        QTest::newRow("edited here") << true << Text("l") << ServerDeleteAction::KeepLocal << false;
        QTest::newRow("gone here") << false << none << ServerDeleteAction::Forget << false;
        // Same file and hash as in the first row, but a deletion met while reading the feed from
        // its beginning does not remove the file here.
        QTest::newRow("feed read from its start")
            << true << Text("h") << ServerDeleteAction::KeepLocal << true;
        // With no file here there is nothing to protect, so the record is dropped however the feed
        // was read.
        QTest::newRow("feed read from its start, gone here")
            << false << none << ServerDeleteAction::Forget << true;
    }
    // The recorded hash is always "h", so the local hash alone decides whether the file counts as
    // edited.
    void serverDeletion() {
        QFETCH(bool, exists);
        QFETCH(Text, localHash);
        QFETCH(ServerDeleteAction, action);
        QFETCH(bool, fromStart);
        QCOMPARE(decideServerDeletion(*entry("u", "h"), LocalFile{exists, localHash}, fromStart),
                 action);
    }

    // A folder deleted here, by what the server holds in it right before it
    // would be deleted there.
    void goneFolder_data() {
        // As the rows use them, the values say in order: the content was read, the folder is
        // already gone, how many files of others it holds, how many of ours still wait for
        // deletion, and whether one of its files was brought back here. The counts mean something
        // just when the first flag is true.
        QTest::addColumn<GoneFolderContent>("content");
        QTest::addColumn<GoneFolderAction>("action");
        using C = GoneFolderContent;
        using A = GoneFolderAction;
        QTest::newRow("empty on the server") << C{true, false, 0, 0, false} << A::DeleteOnServer;
        QTest::newRow("a file someone added") << C{true, false, 1, 0, false} << A::Keep;
        // Both counts are set: one file of someone else and two of ours. Keep wins over Wait,
        // since waiting for our own deletions would not empty the folder.
        QTest::newRow("someone's file beside one of ours still to delete")
            << C{true, false, 1, 2, false} << A::Keep;
        // Nothing foreign is inside, but deleting the folder before its own file's deletion is
        // through would skip the check made for that file, so the folder waits.
        QTest::newRow("only ours, deletion still to come")
            << C{true, false, 0, 1, false} << A::Wait;
        // The counts alone are those of the empty folder in the first row. The last flag turns the
        // answer around, because a restored file needs its folder on the server.
        QTest::newRow("a file of it brought back here") << C{true, false, 0, 0, true} << A::Keep;
        QTest::newRow("already gone from the server") << C{false, true, 0, 0, false} << A::Forget;
        // Neither read nor known to be gone. The zero counts are not evidence of an empty folder
        // here, so the deletion waits.
        QTest::newRow("its content could not be read") << C{false, false, 0, 0, false} << A::Wait;
    }
    void goneFolder() {
        QFETCH(GoneFolderContent, content);
        QFETCH(GoneFolderAction, action);
        QCOMPARE(decideGoneFolder(content), action);
    }

    // A recorded file whose place a folder took here.
    void fileBecameFolder_data() {
        // The same questions as for a file that is gone here, except that its path is now occupied
        // by a folder, so the server's changed content cannot simply be restored to its old place.
        QTest::addColumn<Entry>("recorded");
        QTest::addColumn<Text>("server");
        QTest::addColumn<bool>("unsettled");
        QTest::addColumn<FileToFolderAction>("action");
        using A = FileToFolderAction;
        QTest::newRow("server as recorded")
            << entry("u", "h") << Text("h") << false << A::DeleteFile;
        QTest::newRow("server hash unknown") << entry("u", "h") << none << false << A::DeleteFile;
        // The server holds "s" where "h" was recorded. Deleting it would lose a change nobody here
        // has seen, so the server's copy is kept.
        QTest::newRow("changed on the server")
            << entry("u", "h") << Text("s") << false << A::KeepServerCopy;
        // The missing hash comes from a failed listing. The settled row with the same missing hash
        // deletes; this one waits, since a change could be hidden.
        QTest::newRow("server unknown, listing failed")
            << entry("u", "h") << none << true << A::Wait;
        QTest::newRow("never reached the server") << entry(none, "h") << none << false << A::Forget;
    }
    // The entry is dereferenced, so this table too needs a recorded entry in each row.
    void fileBecameFolder() {
        QFETCH(Entry, recorded);
        QFETCH(Text, server);
        QFETCH(bool, unsettled);
        QFETCH(FileToFolderAction, action);
        QCOMPARE(decideFileBecameFolder(*recorded, server, unsettled), action);
    }

    // A local file where the server now has a folder.
    void fileInTheWay_data() {
        // The local file has to make room for a folder. The rows separate content the server has
        // already confirmed from content that may exist just here.
        QTest::addColumn<Entry>("recorded");
        QTest::addColumn<Text>("localHash");
        QTest::addColumn<InTheWayAction>("action");
        using A = InTheWayAction;
        // Trashed without a copy because both conditions hold: the entry has a uuid and the
        // content still equals the recorded "h".
        QTest::newRow("synchronised") << entry("u", "h") << Text("h") << A::Trash;
        QTest::newRow("edited here") << entry("u", "h") << Text("l") << A::ConflictCopy;
        QTest::newRow("never recorded") << Entry() << Text("l") << A::ConflictCopy;
        // The hash matches the record, but without a uuid the server never confirmed holding these
        // bytes, so the match proves nothing and a copy is made.
        QTest::newRow("sent, never confirmed") << entry(none, "h") << Text("h") << A::ConflictCopy;
    }
    void fileInTheWay() {
        QFETCH(Entry, recorded);
        QFETCH(Text, localHash);
        QFETCH(InTheWayAction, action);
        QCOMPARE(decideFileInTheWay(recorded, LocalFile{true, localHash}), action);
    }

    void deletionAnswers_data() {
        QTest::addColumn<int>("status"); // 0: no answer
        QTest::addColumn<DeleteOutcome>("outcome");
        QTest::newRow("200") << 200 << DeleteOutcome::Done;
        QTest::newRow("204") << 204 << DeleteOutcome::Done;
        // A file that is not there needs no deletion, so 404 counts as success. Treating it as an
        // error would repeat the request in each cycle.
        QTest::newRow("404") << 404 << DeleteOutcome::Done;
        // A refusal for lack of rights will not change by asking again, so the file comes back
        // here, unlike 409, 500 or no answer, which are tried later.
        QTest::newRow("403") << 403 << DeleteOutcome::Restore;
        QTest::newRow("409") << 409 << DeleteOutcome::Retry;
        QTest::newRow("500") << 500 << DeleteOutcome::Retry;
        QTest::newRow("no answer") << 0 << DeleteOutcome::Retry;
    }
    // The int column uses 0 for "no answer", and it becomes an empty optional here, so
    // classifyDeletion does not see 0 as a status.
    void deletionAnswers() {
        QFETCH(int, status);
        QFETCH(DeleteOutcome, outcome);
        QCOMPARE(classifyDeletion(status ? std::optional<int>(status) : std::nullopt), outcome);
    }

    // The rows fit two conditions that must both hold: more than 5 files, and more than half of
    // those recorded. Deleting 5 of 5 passes on the count; 30 of 100 passes on the share.
    void massDeletion_data() {
        QTest::addColumn<int>("deleting");
        QTest::addColumn<int>("recorded");
        QTest::addColumn<bool>("held");
        QTest::newRow("nothing") << 0 << 100 << false;
        QTest::newRow("every file of 5") << 5 << 5 << false;
        QTest::newRow("every file of 6") << 6 << 6 << true;
        QTest::newRow("21 of 40") << 21 << 40 << true;
        QTest::newRow("20 of 40") << 20 << 40 << false;
        // 21 of 42 is exactly half and passes, while 21 of 40 is held: the share has to be above
        // one half, not equal to it.
        QTest::newRow("21 of 42") << 21 << 42 << false;
        QTest::newRow("30 of 100") << 30 << 100 << false;
        QTest::newRow("60 of 100") << 60 << 100 << true;
    }
    // Uses the default MassDeleteLimits, so changing those defaults moves the boundaries these
    // rows check.
    void massDeletion() {
        QFETCH(int, deleting);
        QFETCH(int, recorded);
        QFETCH(bool, held);
        QCOMPARE(needsDeleteConfirmation(deleting, recorded, MassDeleteLimits{}), held);
    }

    // Adds the user's answer and the command line's permission to the count and share tested
    // above. An answer of Keep wins over both, and either Delete or the permission lifts a hold.
    void deletionsHere_data() {
        QTest::addColumn<int>("deleting");
        QTest::addColumn<int>("recorded");
        QTest::addColumn<DeletionAnswer>("answer");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<HereDeleteAction>("action");
        // Hides the file's none, which is an empty Text: in this table it means that the user has
        // not answered.
        const auto none = DeletionAnswer::None;
        QTest::newRow("a few") << 3 << 100 << none << false << HereDeleteAction::Carry;
        QTest::newRow("all of many") << 30 << 30 << none << false << HereDeleteAction::Hold;
        QTest::newRow("more than half of many")
            << 60 << 100 << none << false << HereDeleteAction::Hold;
        QTest::newRow("all of a few") << 5 << 5 << none << false << HereDeleteAction::Carry;
        // 60 of 100 is held two rows above; with the answer Delete the same numbers are carried
        // out.
        QTest::newRow("held, then confirmed")
            << 60 << 100 << DeletionAnswer::Delete << false << HereDeleteAction::Carry;
        QTest::newRow("held, then kept")
            << 60 << 100 << DeletionAnswer::Keep << false << HereDeleteAction::Keep;
        QTest::newRow("the command line allows it")
            << 1040 << 1040 << none << true << HereDeleteAction::Carry;
        // The permission would let all 1040 deletions through, yet the explicit Keep is obeyed, so
        // the order in which the two are tested matters.
        QTest::newRow("kept wins over allowed")
            << 1040 << 1040 << DeletionAnswer::Keep << true << HereDeleteAction::Keep;
    }
    void deletionsHere() {
        QFETCH(int, deleting);
        QFETCH(int, recorded);
        QFETCH(DeletionAnswer, answer);
        QFETCH(bool, allowed);
        QFETCH(HereDeleteAction, action);
        QCOMPARE(decideDeletionsHere(deleting, recorded, MassDeleteLimits{}, answer, allowed),
                 action);
    }

    // Collects the signs that a server was put back to an earlier state: the feed ends before the
    // cursor, another event has the cursor's id, too many files vanished without events, or this
    // device's own upload is missing from the feed. Any one of them is enough for WentBack.
    void serverState_data() {
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<bool>("reaches");
        QTest::addColumn<int>("recorded");
        QTest::addColumn<int>("missing");
        QTest::addColumn<bool>("sent");  // this device uploaded after the cursor
        QTest::addColumn<bool>("shown"); // the feed after it shows that upload's event
        QTest::addColumn<ServerStateAction>("action");
        QTest::addColumn<CursorEventSeen>("atCursor");
        const auto go = ServerStateAction::Continue;
        const auto back = ServerStateAction::WentBack;
        const auto same = CursorEventSeen::Same;
        const auto other = CursorEventSeen::Other;
        const auto absent = CursorEventSeen::Absent;
        // What the event under the cursor's id is, where the record remembers it.
        QTest::newRow("the event at the cursor is the one recorded")
            << qint64(120) << true << 40 << 0 << false << true << go << same;
        // The feed reaches the cursor and no file is missing, so the id alone looks fine. The
        // event under that id is a different one, which shows that ids were given out again.
        QTest::newRow("another event under the cursor's id (restored, then written to)")
            << qint64(120) << true << 40 << 0 << false << true << back << other;
        QTest::newRow("another event at the cursor, a few files missing")
            << qint64(120) << true << 30 << 4 << false << true << back << other;
        // An absent event is harmless while the feed has later ones. The next row differs just in
        // the feed not reaching the cursor, and there the answer turns.
        QTest::newRow("no event at the cursor, later ones (a compacted feed)")
            << qint64(120) << true << 40 << 0 << false << true << go << absent;
        QTest::newRow("no event at the cursor nor after it")
            << qint64(120) << false << 40 << 0 << false << true << back << absent;
        // A matching event at the cursor does not outweigh the files: 25 of 40 gone with no
        // deletion event is still a sign on its own.
        QTest::newRow("the same event, many files missing without events")
            << qint64(120) << true << 40 << 25 << false << true << back << same;
        // The cursor is 0, so there is no remembered event and the mismatch is ignored.
        QTest::newRow("a first sync remembers nothing to compare")
            << qint64(0) << true << 0 << 0 << false << true << go << other;
        // NotAsked means no comparison of the event was made. It counts neither for nor against,
        // and the other signs decide alone.
        QTest::newRow("the feed holds the cursor")
            << qint64(120) << true << 40 << 0 << false << true << go << CursorEventSeen::NotAsked;
        QTest::newRow("restored: the feed ends before the cursor")
            << qint64(120) << false << 40 << 0 << false << true << back
            << CursorEventSeen::NotAsked;
        QTest::newRow("replaced by an empty server") << qint64(2000) << false << 1040 << 0 << false
                                                     << true << back << CursorEventSeen::NotAsked;
        QTest::newRow("a first sync has no cursor to be behind")
            << qint64(0) << false << 0 << 0 << false << true << go << CursorEventSeen::NotAsked;
        QTest::newRow("a few files missing without events (a lost event)")
            << qint64(120) << true << 40 << 2 << false << true << go << CursorEventSeen::NotAsked;
        QTest::newRow("many files missing without events")
            << qint64(120) << true << 40 << 25 << false << true << back
            << CursorEventSeen::NotAsked;
        QTest::newRow("20 of 25 missing without events (uploads after the copy)")
            << qint64(120) << true << 25 << 20 << false << true << back
            << CursorEventSeen::NotAsked;
        // 6 of 1000 is far below half, yet it is enough here. Unlike the deletion guard, this
        // check looks at the count alone: above 5 is WentBack, and the next row with 5 continues.
        QTest::newRow("6 of 1000 missing without events")
            << qint64(120) << true << 1000 << 6 << false << true << back
            << CursorEventSeen::NotAsked;
        QTest::newRow("5 of 1000 missing without events")
            << qint64(120) << true << 1000 << 5 << false << true << go << CursorEventSeen::NotAsked;
        QTest::newRow("every file missing without events")
            << qint64(120) << true << 1040 << 1040 << false << true << back
            << CursorEventSeen::NotAsked;
        // One upload of this device after a copy the server went back to:
        // one file missing is no lost event when its own event is gone too.
        QTest::newRow("own upload after the cursor, nothing in the feed after it")
            << qint64(120) << true << 40 << 1 << true << false << back << CursorEventSeen::NotAsked;
        // The counterpart of the row above: the upload's event is in the feed, so having sent
        // something is no sign against the server.
        QTest::newRow("own upload after the cursor, its event in the feed")
            << qint64(120) << true << 40 << 0 << true << true << go << CursorEventSeen::NotAsked;
        // Put back from a copy and written to since: the cursor's event is
        // the same, no file is missing, other events follow the cursor.
        QTest::newRow("own upload after the cursor, other events but not its own")
            << qint64(120) << true << 40 << 0 << true << false << back << same;
        // The shown flag is false, but nothing was sent, so there is no event to miss. It has a
        // meaning just together with sent.
        QTest::newRow("nothing sent, the feed after the cursor shows no upload")
            << qint64(120) << true << 40 << 0 << false << false << go << CursorEventSeen::NotAsked;
        // A cursor of 0 excuses a feed that does not reach it and a differing event, as other rows
        // show, but not an own upload whose event is missing.
        QTest::newRow("a first sync's upload not in the feed yet")
            << qint64(0) << true << 1 << 0 << true << false << back << CursorEventSeen::NotAsked;
    }
    // The struct takes the cursor's event before sent and shown, while the table has it as the
    // last column. The counts recorded and missing are neighbours of the same type, so swapping
    // them would compile and change the outcome.
    void serverState() {
        QFETCH(qint64, cursor);
        QFETCH(bool, reaches);
        QFETCH(int, recorded);
        QFETCH(int, missing);
        QFETCH(bool, sent);
        QFETCH(bool, shown);
        QFETCH(ServerStateAction, action);
        QFETCH(CursorEventSeen, atCursor);
        QCOMPARE(decideServerState(
                     ServerStateSeen{cursor, reaches, recorded, missing, atCursor, sent, shown},
                     MassDeleteLimits{}),
                 action);
    }

    // The server has a folder that does not exist here, and the record alone tells why. Making a
    // recorded folder again would undo a deletion done here; not making an unrecorded one would
    // leave a new folder out.
    void missingFolder_data() {
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<FolderHereAction>("action");
        QTest::newRow("new on the server") << false << FolderHereAction::Make;
        QTest::newRow("recorded, deleted here while no sync ran")
            << true << FolderHereAction::DeletedHere;
    }
    void missingFolder() {
        QFETCH(bool, recorded);
        QFETCH(FolderHereAction, action);
        QCOMPARE(decideMissingFolder(recorded), action);
    }

    // The mark goes before the extension, and the number appears from the second copy on: n = 1
    // gives "(conflicted copy)", n = 2 gives "(conflicted copy 2)".
    void conflictedCopyNames_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("copy");
        QTest::newRow("first") << "Ventas/Informe.docx" << 1
                               << "Ventas/Informe (conflicted copy).docx";
        QTest::newRow("second") << "Ventas/Informe.docx" << 2
                                << "Ventas/Informe (conflicted copy 2).docx";
        QTest::newRow("tenth, no extension") << "README" << 10 << "README (conflicted copy 10)";
        // The dot at the start of ".env" does not begin an extension. Otherwise the base name
        // would be empty and the mark would come before ".env".
        QTest::newRow("dot file") << ".env" << 3 << ".env (conflicted copy 3)";
        // Names that would pass 255 bytes of UTF-8: the base name is cut
        // between characters, the mark and the extension stay.
        const QString mark = QStringLiteral(" (conflicted copy)");
        // Takes one byte in UTF-8. The mark takes 18 and ".txt" takes 4, which leaves 255 - 22 =
        // 233 bytes for the base name, so 251 letters are cut to 233.
        const QString a = QStringLiteral("a");
        QTest::newRow("255 bytes: the base name gives way")
            << a.repeated(251) + ".txt" << 1 << a.repeated(233) + mark + ".txt";
        // The number makes the mark two bytes longer, so 231 + 20 + 4 = 255. The folder "Ventas/"
        // is not counted, since the limit is for one name and not for the path.
        QTest::newRow("in a folder, the second copy")
            << "Ventas/" + a.repeated(251) + ".txt" << 2
            << "Ventas/" + a.repeated(231) + " (conflicted copy 2).txt";
        // 233 + 18 + 4 is exactly 255, so nothing is cut. A limit that is off by one would show
        // here.
        QTest::newRow("a copy that fits exactly")
            << a.repeated(233) + ".txt" << 1 << a.repeated(233) + mark + ".txt";
        // Each letter takes two bytes, and 233 is odd: 116 letters fill 232 bytes, and a 117th
        // would need 234. The result has 254 bytes, because half a letter is not used to fill the
        // last one.
        QTest::newRow("two-byte letters are not cut")
            << QString(125, u'é') + ".txt" << 1 << QString(116, u'é') + mark + ".txt";
        // Three bytes: one for the letter and two for the accent. 77 of them fill 231 of the 233
        // bytes. The two bytes left would hold another bare "e", but that would part it from its
        // accent, so the cut goes back to the whole character.
        const QString accented = QString::fromUtf8("e\xcc\x81"); // e + combining acute
        QTest::newRow("an accent stays on its letter")
            << accented.repeated(83) + ".txt" << 1 << accented.repeated(77) + mark + ".txt";
        // Four bytes in UTF-8 and two units in a QString. 58 of them fill 232 of the 233 bytes;
        // cutting by units without regard to pairs could leave half a character, which is not
        // valid text.
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80"); // a surrogate pair
        QTest::newRow("a surrogate pair stays whole")
            << emoji.repeated(62) + ".txt" << 1 << emoji.repeated(58) + mark + ".txt";
        // The extension alone has 252 letters, so shortening the base name cannot be enough. The
        // base stays at one letter and the extension is cut: 1 + 18 + 1 + 235 = 255.
        QTest::newRow("an extension too long to keep whole")
            << "a." + QString(252, u'x') << 1 << "a" + mark + "." + QString(235, u'x');
    }
    // Checks the exact name first and then the properties each generated name must have, so a new
    // row tests these without extra columns.
    void conflictedCopyNames() {
        QFETCH(QString, path);
        QFETCH(int, n);
        QFETCH(QString, copy);
        QCOMPARE(conflictedCopyPath(path, n), copy);
        // Every copy is a name the file system holds, and reads as a copy.
        QVERIFY(!refusedNameReason(baseName(copy), NameRule::Posix));
        // Both rules are checked, whatever the host. They count differently: POSIX in bytes of
        // UTF-8, Windows in UTF-16 units.
        QVERIFY(!refusedNameReason(baseName(copy), NameRule::Windows));
        // Checks just that the name is recognised as a copy. The path it leads back to is not
        // compared, because a base name that was cut no longer gives the full original.
        QVERIFY(conflictOriginalPath(copy));
    }

    // A folder's name has no extension: the mark goes at its end.
    void conflictedFolderNames_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("copy");
        QTest::newRow("first") << "Ventas/Fotos" << 1 << "Ventas/Fotos (conflicted copy)";
        // ".2024" is part of the folder's name. The rule for files would take it for an extension
        // and put the mark in the middle.
        QTest::newRow("a dot in the name") << "Fotos.2024" << 1 << "Fotos.2024 (conflicted copy)";
        QTest::newRow("second") << "X" << 2 << "X (conflicted copy 2)";
    }
    void conflictedFolderNames() {
        QFETCH(QString, path);
        QFETCH(int, n);
        QFETCH(QString, copy);
        QCOMPARE(conflictedFolderPath(path, n), copy);
    }

    // Back from a copy's name to the original's path: only names the rule
    // above makes are copies.
    void conflictOriginals_data() {
        // Reads names the other way round from conflictedCopyPath. It has to be strict, since a
        // name that merely looks similar was given by a person and has no original to point to.
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("original"); // empty: not a conflicted copy
        QTest::newRow("first") << "Ventas/Informe (conflicted copy).docx"
                               << "Ventas/Informe.docx";
        QTest::newRow("second") << "Ventas/Informe (conflicted copy 2).docx"
                                << "Ventas/Informe.docx";
        QTest::newRow("twelfth, deep") << "a/b/c/plan (conflicted copy 12).txt"
                                       << "a/b/c/plan.txt";
        // The mark stands before the last dot alone, so ".tar" belongs to the base name and the
        // two parts join again to "archivo.tar.gz".
        QTest::newRow("several dots") << "archivo.tar (conflicted copy).gz"
                                      << "archivo.tar.gz";
        // Whatever follows the last dot counts as the extension, even "0 notas" with a space in
        // it.
        QTest::newRow("dot inside a word") << "v1 (conflicted copy 3).0 notas"
                                           << "v1.0 notas";
        QTest::newRow("no extension") << "README (conflicted copy)"
                                      << "README";
        QTest::newRow("dot file") << ".env (conflicted copy 3)"
                                  << ".env";
        QTest::newRow("dot file with extension") << ".config (conflicted copy).json"
                                                 << ".config.json";
        // One mark is removed, the last one. The result is itself a copy, so a chain of copies
        // leads back one step at a time.
        QTest::newRow("copy of a copy") << "x (conflicted copy) (conflicted copy).txt"
                                        << "x (conflicted copy).txt";
        QTest::newRow("plain name") << "Informe.docx"
                                    << "";
        // The first copy carries no number, so a name with 1 was not made by the rule, and neither
        // was one with 0 or 02.
        QTest::newRow("number one is never written") << "Informe (conflicted copy 1).docx"
                                                     << "";
        QTest::newRow("number zero") << "Informe (conflicted copy 0).docx"
                                     << "";
        QTest::newRow("leading zero") << "Informe (conflicted copy 02).docx"
                                      << "";
        QTest::newRow("not a number") << "Informe (conflicted copy dos).docx"
                                      << "";
        QTest::newRow("other case") << "Informe (Conflicted Copy).docx"
                                    << "";
        QTest::newRow("no space before") << "Informe(conflicted copy).docx"
                                         << "";
        QTest::newRow("text after the mark") << "Informe (conflicted copy) final.docx"
                                             << "";
        // After the mark there may be one extension and no more. The rule would have put the mark
        // before ".bak", giving "Informe.docx (conflicted copy).bak".
        QTest::newRow("second extension after") << "Informe (conflicted copy).docx.bak"
                                                << "";
        // Taking the mark away would leave no base name, just ".txt", so this does not count as a
        // copy.
        QTest::newRow("nothing before the mark") << " (conflicted copy).txt"
                                                 << "";
        QTest::newRow("the mark alone") << " (conflicted copy)"
                                        << "";
        // The mark sits in the folder's name. The last component alone is examined, so files
        // inside a conflicted folder are not taken for copies.
        QTest::newRow("a folder's name") << "Ventas (conflicted copy)/Informe.docx"
                                         << "";
    }
    void conflictOriginals() {
        QFETCH(QString, copy);
        QFETCH(QString, original);
        const std::optional<QString> found = conflictOriginalPath(copy);
        // An absent result becomes a null QString, which Qt compares equal to the empty text that
        // the table uses for "not a copy".
        QCOMPARE(found.value_or(QString()), original);
    }

    // The probe of a folder's file system: this test's temporary folder tells
    // case apart (every file system Linux makes by default does), the probe
    // leaves nothing behind, and a folder it cannot write is not known.
    void caseProbe() {
        // A fresh directory of its own, removed when the object goes out of scope, so whatever the
        // listing below finds can have come from the probe alone.
        QTemporaryDir dir;
        QCOMPARE(ignoresCase(dir.path()), std::optional<bool>(false));
        // Hidden entries are listed too, because a leftover whose name starts with a dot would
        // otherwise go unnoticed.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        // An empty optional is a third answer, "not known". Returning false here would claim that
        // the folder tells case apart without having tried it.
        QCOMPARE(ignoresCase(dir.filePath("no está")), std::optional<bool>());
        // A folder that ignores case gets Windows' rule on any host. Both false and "not known"
        // fall back to the host's own rule.
        QCOMPARE(nameRuleFor(true), NameRule::Windows);
        QCOMPARE(nameRuleFor(false), hostNameRule());
        QCOMPARE(nameRuleFor(std::nullopt), hostNameRule());
    }

    // What a file system holds under a name: whether it refuses the name, and
    // whether another name (`alias`) is the same place there.
    void namesHeld_data() {
        // The first half of the rows tests refusal and leaves the alias null; the second half
        // tests whether two names are one place.
        QTest::addColumn<QString>("name");
        QTest::addColumn<NameRule>("rule");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("alias");
        QTest::addColumn<bool>("samePlace");
        const auto W = NameRule::Windows;
        const auto P = NameRule::Posix;
        // Null and not merely empty: namesHeld() uses isNull() to end such a row after the refusal
        // check.
        const QString none;
        QTest::newRow("plain") << "Informe.docx" << W << false << none << false;
        QTest::newRow("device name") << "CON" << W << true << none << false;
        // Case is ignored and so is everything after the first dot, which is why "nul.txt" and
        // "Aux.tar.gz" are refused like the bare device names.
        QTest::newRow("device name, any case, with extension")
            << "nul.txt" << W << true << none << false;
        QTest::newRow("device name before two extensions")
            << "Aux.tar.gz" << W << true << none << false;
        QTest::newRow("COM1") << "com1" << W << true << none << false;
        QTest::newRow("LPT9.log") << "LPT9.log" << W << true << none << false;
        // Windows takes the superscripts ¹, ² and ³ for digits in device names. ⁴ is not among
        // them and stays an ordinary name.
        QTest::newRow("superscript COM³") << "COM³.txt" << W << true << none << false;
        QTest::newRow("superscript lpt¹") << "lpt¹" << W << true << none << false;
        QTest::newRow("COM⁴ is a name") << "COM⁴" << W << false << none << false;
        // A port name has a single digit, and the part before the dot must match as a whole; that
        // lets through "COM10" and "CONSOLE.txt", which a test of the beginning would refuse.
        QTest::newRow("COM10 is a name") << "COM10" << W << false << none << false;
        QTest::newRow("CONSOLE is a name") << "CONSOLE.txt" << W << false << none << false;
        QTest::newRow("trailing dot") << "fin." << W << true << none << false;
        QTest::newRow("trailing space") << "fin " << W << true << none << false;
        QTest::newRow("leading space is a name") << " inicio" << W << false << none << false;
        QTest::newRow("colon") << "a:b" << W << true << none << false;
        QTest::newRow("question mark") << "¿qué?" << W << true << none << false;
        // One row for each remaining forbidden character. addRow formats the character into the
        // row's name, so a failure tells which one it was.
        for (const char c : QByteArray("<>\"|*"))
            QTest::addRow("forbidden %c", c)
                << QStringLiteral("a%1b").arg(QChar(c)) << W << true << none << false;
        QTest::newRow("control character") << QString("a") + QChar(7) << W << true << none << false;
        // 255 units but 510 bytes in UTF-8: accepted, because Windows' limit is not counted in
        // bytes. The POSIX rows below refuse 128 of the same letter, as these take 256 bytes.
        QTest::newRow("255 characters") << QString(255, u'ñ') << W << false << none << false;
        QTest::newRow("256 characters") << QString(256, u'a') << W << true << none << false;
        // Each emoji takes two UTF-16 units, so 128 of them give 256, one above the limit,
        // although they are just 128 characters.
        QTest::newRow("128 emoji are 256 UTF-16 units")
            << QString::fromUtf8("😀").repeated(128) << W << true << none << false;
        QTest::newRow("posix keeps Windows' names") << "CON" << P << false << none << false;
        QTest::newRow("posix keeps a colon") << "a:b" << P << false << none << false;
        QTest::newRow("posix: 255 bytes") << QString(255, u'a') << P << false << none << false;
        QTest::newRow("posix: 256 bytes of UTF-8")
            << QString(128, u'ñ') << P << true << none << false;
        QTest::newRow("dot-dot anywhere") << ".." << P << true << none << false;
        QTest::newRow("slash anywhere") << "a/b" << W << true << none << false;
        QTest::newRow("NUL anywhere") << QString("a") + QChar(0) << P << true << none << false;
        // One place or two.
        QTest::newRow("case differs: one place on Windows")
            << "Informe.docx" << W << false << "INFORME.DOCX" << true;
        QTest::newRow("case differs: two places on POSIX")
            << "Informe.docx" << P << false << "informe.docx" << false;
        QTest::newRow("accented letters fold too")
            << "Ñandú.txt" << W << false << "ñANDÚ.TXT" << true;
        QTest::newRow("Greek and Cyrillic fold")
            << "Σοφία-Юля" << W << false << "σΟΦΊΑ-юЛЯ" << true;
        // Folding goes letter by letter and keeps the length. Turning ß into SS would join two
        // names that are different files on the disk.
        QTest::newRow("ß is not SS") << "straße" << W << false << "STRASSE" << false;
        // No normalisation is applied: the two look alike but are different sequences of
        // characters, and they stay two names.
        QTest::newRow("composed and decomposed é are two")
            << "caf\u00e9" << W << false << "cafe\u0301" << false;
        QTest::newRow("other letters are other names")
            << "Informe.docx" << W << false << "Informe.doc" << false;
        // Refused because refusedNameReason takes a single name and a slash is not allowed in one.
        // nameKey does take whole paths, and that is what this row is really about.
        QTest::newRow("paths fold component by component")
            << "Ventas/2024/Informe.docx" << W << true << "VENTAS/2024/informe.DOCX" << true;
        QTest::newRow("posix: the name itself") << "Ventas/x" << P << true << "Ventas/x" << true;
    }
    void namesHeld() {
        QFETCH(QString, name);
        QFETCH(NameRule, rule);
        QFETCH(bool, refused);
        QFETCH(QString, alias);
        QFETCH(bool, samePlace);
        QCOMPARE(refusedNameReason(name, rule).has_value(), refused);
        if (alias.isNull()) return;
        // The keys are compared with each other and not with a fixed text, so their form may
        // change as long as names of one place give equal keys.
        QCOMPARE(nameKey(name, rule) == nameKey(alias, rule), samePlace);
    }

    // Turns the server's flat list of folders, each with an id, a name and a parent, into local
    // paths. Folders that cannot be placed are listed with a cause, and those below them without
    // one, so one problem is reported once and not for its whole subtree.
    void folderPlacement_data() {
        using Folders = QList<ServerFolder>;
        QTest::addColumn<Folders>("tree");
        QTest::addColumn<QStringList>("placed");     // "id=path", in the tree's order
        QTest::addColumn<QStringList>("passedOver"); // "id:cause", "id" (below a cause), or
                                                     // "id:cause (what holds its place)"
        QTest::addColumn<NameRule>("rule");
        QTest::addColumn<QList<qint64>>("recorded"); // folder ids recorded here
        QTest::addColumn<QStringList>("files");      // file paths recorded here
        const auto P = NameRule::Posix;
        const auto W = NameRule::Windows;
        using Ids = QList<qint64>;
        const auto top = std::nullopt;
        // The children come first, so paths cannot be built in a single pass that expects each
        // parent to be known already. The result still keeps the order of the input.
        QTest::newRow("children before parents") << Folders{{3, "c", 2}, {2, "b", 1}, {1, "a", top}}
                                                 << QStringList{"3=a/b/c", "2=a/b", "1=a"}
                                                 << QStringList{} << P << Ids{} << QStringList{};
        // Parent 99 is not in the list. The folder is placed at the top instead of being dropped,
        // so its content still has a place.
        QTest::newRow("a missing parent puts a folder at the top")
            << Folders{{5, "x", 99}} << QStringList{"5=x"} << QStringList{} << P << Ids{}
            << QStringList{};
        QTest::newRow("a refused name takes its subtree along")
            << Folders{{1, "..", top}, {2, "b", 1}, {3, "ok", top}} << QStringList{"3=ok"}
            << QStringList{"1:cause", "2"} << P << Ids{} << QStringList{};
        // Folders 1 and 2 are each other's parent, so following parents would not end. One folder
        // of the loop carries the cause; the other one and folder 3 below it are passed over
        // without.
        QTest::newRow("a cycle, and what hangs below it")
            << Folders{{1, "a", 2}, {2, "b", 1}, {3, "c", 1}} << QStringList{}
            << QStringList{"1", "2:cause", "3"} << P << Ids{} << QStringList{};
        QTest::newRow("a folder its own parent")
            << Folders{{1, "a", 1}} << QStringList{} << QStringList{"1:cause"} << P << Ids{}
            << QStringList{};
        // The later record replaces the earlier one, and the id appears once in the result, not
        // twice.
        QTest::newRow("the last record of an id counts")
            << Folders{{1, "viejo", top}, {1, "nuevo", top}} << QStringList{"1=nuevo"}
            << QStringList{} << P << Ids{} << QStringList{};
        // A single chain two folders longer than the bound, each the child of the one before. The
        // id equals the depth, so folder 3 has the path "d/d/d".
        Folders deep;
        for (qint64 id = 1; id <= kMaxFolderDepth + 2; ++id)
            deep.append({id, "d", id > 1 ? std::optional(id - 1) : std::nullopt});
        QStringList deepPlaced;
        for (qint64 id = 1; id <= kMaxFolderDepth; ++id)
            deepPlaced << QStringLiteral("%1=%2").arg(id).arg(QStringList(int(id), "d").join('/'));
        // The first folder past the bound gets the cause, and the one below it is listed without,
        // as with any other subtree.
        QTest::newRow("deeper than the bound")
            << deep << deepPlaced
            << QStringList{QStringLiteral("%1:cause").arg(kMaxFolderDepth + 1),
                           QString::number(kMaxFolderDepth + 2)}
            << P << Ids{} << QStringList{};
        // Names that are one place under Windows' rule.
        QTest::newRow("two siblings by case: the lowest id keeps the place")
            << Folders{{7, "informe", top}, {3, "Informe", top}, {9, "x", 7}}
            << QStringList{"3=Informe"} << QStringList{"7:cause (Informe)", "9"} << W << Ids{}
            << QStringList{};
        // The same two siblings as in the row above, without the child. POSIX gives their names
        // different keys, so neither has to give way.
        QTest::newRow("posix keeps both") << Folders{{7, "informe", top}, {3, "Informe", top}}
                                          << QStringList{"7=informe", "3=Informe"} << QStringList{}
                                          << P << Ids{} << QStringList{};
        // 3 is the lower id and would win, but 7 is recorded here already. Giving the place to 3
        // would take it from a folder that has been synchronised.
        QTest::newRow("the one recorded here keeps the place")
            << Folders{{3, "Informe", top}, {7, "INFORME", top}} << QStringList{"7=INFORME"}
            << QStringList{"3:cause (INFORME)"} << W << Ids{7} << QStringList{};
        QTest::newRow("same name in other parents is no clash")
            << Folders{{1, "a", top}, {2, "b", top}, {3, "Docs", 1}, {4, "docs", 2}}
            << QStringList{"1=a", "2=b", "3=a/Docs", "4=b/docs"} << QStringList{} << W << Ids{}
            << QStringList{};
        // Folder 4 keeps the place although 5 comes first in the list: the id decides, not the
        // order. The kept path is reported in full, with its parent.
        QTest::newRow("nested: a clash below a placed folder")
            << Folders{{1, "Ventas", top}, {5, "Q1", 1}, {4, "q1", 1}}
            << QStringList{"1=Ventas", "4=Ventas/q1"} << QStringList{"5:cause (Ventas/q1)"} << W
            << Ids{} << QStringList{};
        QTest::newRow("three of one name: one keeper")
            << Folders{{5, "A", top}, {2, "a", top}, {8, "A", top}} << QStringList{"2=a"}
            << QStringList{"5:cause (a)", "8:cause (a)"} << W << Ids{} << QStringList{};
        // The folder is new and the file is already recorded, so the file stays. The key ignores
        // case, while the report shows the file's own spelling, "informe".
        QTest::newRow("a file recorded here holds the place of a new folder")
            << Folders{{1, "Ventas", top}, {2, "Informe", 1}} << QStringList{"1=Ventas"}
            << QStringList{"2:cause (Ventas/informe)"} << W << Ids{}
            << QStringList{"Ventas/informe"};
        // The opposite of the row above: once the folder itself is recorded, a file with the same
        // key does not push it out.
        QTest::newRow("a recorded folder keeps its place against a file")
            << Folders{{2, "Informe", top}} << QStringList{"2=Informe"} << QStringList{} << W
            << Ids{2} << QStringList{"informe"};
    }
    // Turns the result into lines of text, so a failed comparison shows ids and paths and not just
    // that two structures differ.
    void folderPlacement() {
        QFETCH(QList<ServerFolder>, tree);
        QFETCH(QStringList, placed);
        QFETCH(QStringList, passedOver);
        QFETCH(NameRule, rule);
        QFETCH(QList<qint64>, recorded);
        QFETCH(QStringList, files);
        // The key follows the row's rule and the value keeps the spelling. placeFolders finds a
        // clash by the key and names the file by the value, so the same rule has to be passed to
        // both.
        QHash<QString, QString> takenByFiles;
        for (const QString& f : files)
            takenByFiles.insert(nameKey(f, rule), f);
        const FolderPlacement got =
            placeFolders(tree, rule, QSet<qint64>(recorded.begin(), recorded.end()), takenByFiles);
        QStringList gotPlaced, gotPassed;
        // Entries are compared in the order they come, so the order of the input is part of what
        // is tested.
        for (const auto& [id, path] : got.paths)
            gotPlaced << QStringLiteral("%1=%2").arg(id).arg(path);
        for (const auto& p : got.passedOver) {
            // Tests whether a cause is present and not its wording, so the text shown to users can
            // change without touching the table.
            QString row = p.cause ? QStringLiteral("%1:cause").arg(p.id) : QString::number(p.id);
            if (!p.keptPath.isEmpty()) row += QStringLiteral(" (%1)").arg(p.keptPath);
            gotPassed << row;
        }
        QCOMPARE(gotPlaced, placed);
        QCOMPARE(gotPassed, passedOver);
    }

    // A file or folder moved here, against what the server says of it.
    void localMove_data() {
        using O = MoveAnswer::Outcome;
        using A = LocalMoveAction;
        // serverKnown says whether the listing was read completely, and onServer whether it shows
        // the item. An item that is not shown proves a deletion just when the listing is complete.
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("serverKnown");
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<int>("answer"); // -1: not asked yet
        QTest::addColumn<A>("expected");
        // An int stands in for the optional answer in this table. localMove() turns -1 into "not
        // asked yet".
        const int none = -1;
        QTest::newRow("on the server: ask for the move") << true << true << true << none << A::Send;
        // The item was seen, so the rest of the listing does not matter and the move can be
        // requested.
        QTest::newRow("listing read in part, item listed")
            << true << false << true << none << A::Send;
        // The listing is complete and the item is not in it, so there is nothing left to move on
        // the server, and the local content is kept as a new file.
        QTest::newRow("deleted on the server meanwhile: kept as new")
            << true << true << false << none << A::KeepAsNew;
        QTest::newRow("not in a listing read in part: wait")
            << true << false << false << none << A::Wait;
        // With no confirmed server item there is no move to ask for, so the two halves are handled
        // separately, as a deletion and an upload.
        QTest::newRow("never confirmed by the server: as before")
            << false << true << false << none << A::DeleteAndUpload;
        QTest::newRow("moved") << true << true << true << int(O::Moved) << A::Moved;
        QTest::newRow("refused (a lock, a right): waits, nothing deleted")
            << true << true << true << int(O::Refused) << A::Wait;
        // Unsupported will not change by waiting, so it falls back to a deletion and an upload.
        // Refused can pass, which is why that row waits.
        QTest::newRow("server without moves: deletion and upload")
            << true << true << true << int(O::Unsupported) << A::DeleteAndUpload;
    }
    void localMove() {
        QFETCH(bool, recorded);
        QFETCH(bool, serverKnown);
        QFETCH(bool, onServer);
        QFETCH(int, answer);
        QFETCH(LocalMoveAction, expected);
        LocalMoveSeen seen{recorded, serverKnown, onServer, std::nullopt};
        // Casts back the numbers that the table made from the same enum. The test against 0 tells
        // them apart from -1, so the enumerators used here must not be negative.
        if (answer >= 0) seen.answer = MoveAnswer::Outcome(answer);
        QCOMPARE(decideLocalMove(seen), expected);
    }
};

// Starts the tests with a QCoreApplication and no windows, so they also run on a machine without a
// display.
QTEST_GUILESS_MAIN(TstSyncDecisions)
#include "tst_sync_decisions.moc"
