#pragma once

#include <QHash>
#include <QString>

namespace velmora::fuzz {

// What the server calls an item: a file's id and UUID, a folder's id (a
// folder has no UUID).
struct ServerIdentity {
    qint64 id = 0;
    QString uuid;
    bool operator==(const ServerIdentity&) const = default;
};

// The server's items by path, as the suite read them.
struct ServerIds {
    QHash<QString, ServerIdentity> files;
    QHash<QString, qint64> folders;
};

// A rename or move a device's user made of a file or folder the device had
// synced: in the device's folder and on the server alike after a sync of it
// that succeeded with nothing else going on. The server's identity of the
// item then is what the move must keep.
struct NotedMove {
    int step = 0;
    QString device;
    bool folder = false;
    QString from, to;
    int syncedAt = 0; // the step of that sync
    QString sha;      // a file's content
    ServerIdentity identity;
};

// A folder made by an actor (the files made are writes of their own).
struct MadeFolder {
    int step = 0;
    QString actor;
    QString path;
};

} // namespace velmora::fuzz
