#pragma once

#include "common/json.h"
#include "history.h"
#include "selections.h"

#include <QStringList>
#include <optional>

namespace velmora::fuzz {

// The final state judged against the history. Each violation is one line
// starting with the check it breaks:
//   (a) the replicas differ (paths of folders and files, or content);
//   (b) a file holds bytes no actor wrote whole;
//   (c) a write that nobody replaced or deleted is nowhere to be found;
//   (d) the server trashed a file that no user deleted;
//   (e) a file a user deleted came back, though nobody changed, renamed or
//       moved it afterwards;
//   (f) a content some replica held is gone everywhere: on no replica, not in
//       the server's trash or version history, not in a device's trash, and
//       no device's user deleted or overwrote it himself;
//   (g) a run said it succeeded though it failed: `sync --once` exited 0, or
//       a device syncing continuously said "synced", while the server was
//       down; or a run that exited 0 with nothing else going on left a file
//       of its folder unchanged that the server does not hold so;
//   (h) after the server was put back from an older copy, a device lost a
//       file made after that copy that it held at the restore, though no
//       user deleted it;
//   (i) another account on a device: its sync changed or deleted what the
//       device's folder held, or was not refused that folder; its sync of a
//       folder of its own brought the device's account's contents there; its
//       own files were deleted,
//       the device's account's contents went into its space, or its files
//       into the device's account;
//   (m) a device's rename or move of a file or folder it had synced did not
//       keep the server's item: the one where it went (or where its file
//       ended), after the sync that sent it or in the end, is another (a new
//       id or UUID), though nothing else happened to the item by then that
//       makes a new one right;
//   (j) a content a device's user wrote under a name ignored there reached
//       the server while it was still ignored there;
//   (k) a device brought a content down into a folder left out there.
// What a device leaves out (Context::selections) is not judged by (e) and
// (g) there, nor is its absence from a left-out folder by (h); the quiet
// phase takes every folder back and drops every pattern before it compares,
// so (a) and the rest judge everything.
class Checker {
public:
    struct Replica {
        QString name;
        Snapshot snapshot;
    };
    // Another account of the company, which signed in on the devices.
    struct Account {
        QString name;
        Snapshot server;            // its space in the end
        QMap<QString, QString> own; // the files it made itself: path -> sha256
    };
    // What the checks look at besides the replicas.
    struct Context {
        // Contents kept out of sight: in the server's trash or version
        // history, in a device's trash.
        QSet<QString> kept;
        std::optional<Account> other;
        // Devices that stopped and asked after the server went back (they
        // never reached quiescence: (a) leaves them out, (e) is not judged).
        QSet<QString> held;
        // The server's ids of its items in the end; (m) is judged only with
        // them.
        std::optional<ServerIds> serverIds;
        // What the devices' users left out of their sync, and when.
        Selections selections;
    };

    Checker(const History& history, QList<Replica> replicas, const boost::json::array& feed,
            Context context = {});
    QStringList violations() const;
    // The noted moves (m) judges: those nothing else may have made a new
    // item of.
    QList<const NotedMove*> judgedMoves() const;
    // Why (m) does not judge the move (empty when it does).
    QString whyNotJudged(const NotedMove& m) const;

private:
    void _sameEverywhere(QStringList& out) const;
    void _wholeWrites(QStringList& out) const;
    void _nothingLost(QStringList& out) const;
    void _trashExplained(QStringList& out) const;
    void _deletionsStick(QStringList& out) const;
    void _keptSomewhere(QStringList& out) const;
    void _successIsTrue(QStringList& out) const;
    void _restoreKeepsNewer(QStringList& out) const;
    void _otherAccount(QStringList& out) const;
    void _identityKept(QStringList& out) const;
    // The server a move is judged against: right after the sync that sent
    // it, or in the end.
    ServerView _judgedAgainst(const NotedMove& m) const;
    void _ignoredStayHere(QStringList& out) const;
    void _leftOutStaysAway(QStringList& out) const;
    // Whether the device lost the file of `l` from a folder it left out
    // meanwhile (its local copy goes to the trash; it comes back later).
    bool _goneIntoLeftOut(const History::LostAfterRestore& l) const;
    bool _othersContent(const QString& sha) const;
    QString _describe(const QString& sha) const;

    const History& _history;
    QList<Replica> _replicas;
    boost::json::array _feed;
    Context _context;
};

} // namespace velmora::fuzz
