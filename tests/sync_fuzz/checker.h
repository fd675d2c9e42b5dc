#pragma once

#include "common/json.h"
#include "history.h"

#include <QStringList>

namespace velmora::fuzz {

// The final state judged against the history. Each violation is one line
// starting with the check it breaks:
//   (a) the replicas differ (paths of folders and files, or content);
//   (b) a file holds bytes no actor wrote whole;
//   (c) a write that nobody replaced or deleted is nowhere to be found;
//   (d) the server trashed a file that no user deleted;
//   (e) a file a user deleted came back, though nobody changed, renamed or
//       moved it afterwards.
class Checker {
public:
    struct Replica {
        QString name;
        Snapshot snapshot;
    };

    Checker(const History& history, QList<Replica> replicas, const boost::json::array& feed);
    QStringList violations() const;

private:
    void _sameEverywhere(QStringList& out) const;
    void _wholeWrites(QStringList& out) const;
    void _nothingLost(QStringList& out) const;
    void _trashExplained(QStringList& out) const;
    void _deletionsStick(QStringList& out) const;
    QString _describe(const QString& sha) const;

    const History& _history;
    QList<Replica> _replicas;
    boost::json::array _feed;
};

} // namespace velmora::fuzz
