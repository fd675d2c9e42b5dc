#pragma once

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <optional>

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

// The server as the suite read it at some moment: its paths (files with the
// SHA-256 of their bytes) and its ids.
struct ServerView {
    QMap<QString, QString> files;
    QSet<QString> folders;
    ServerIds ids;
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
    // The device's first such sync after the move (which sent it), and the
    // server right after it: the move is judged there, so that what others
    // did later cannot excuse it. Without one, it is judged in the end.
    std::optional<int> pushedAt = std::nullopt;
    ServerView atPush = {};
};

// A folder made by an actor (the files made are writes of their own).
struct MadeFolder {
    int step = 0;
    QString actor;
    QString path;
};

} // namespace velmora::fuzz
