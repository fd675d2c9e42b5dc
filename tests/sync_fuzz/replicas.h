#pragma once

#include "api/api_client.h"
#include "cloudcmd_process.h"
#include "history.h"
#include "http_helper.h"

#include <QHash>
#include <QProcess>
#include <QString>
#include <memory>
#include <optional>

namespace velmora::fuzz {

// A device: its own HOME (settings, sync record, keychain entry) and its own
// sync folder, synced by real `velmora-cloudcmd sync ROOT --once` processes.
class Device {
public:
    Device(QString name, const QString& baseDir, QString serverUrl, int requestTimeoutMs);

    const QString& name() const { return _name; }
    const QString& root() const { return _root; }
    // A sync folder another account of the company chooses for itself on
    // this device's HOME, beside the device's own.
    QString otherRoot() const { return _home + QStringLiteral("/Velmora de Luis"); }
    QString path(const QString& rel) const { return _root + u'/' + rel; }

    test::CloudCmdResult login(const QString& email, const QString& password);
    test::CloudCmdResult logout();
    // Another command on the device's HOME (`selective …`, `ignore …`).
    test::CloudCmdResult command(const QStringList& args);
    // One sync cycle of the device's folder (or of `root` when given); killed
    // (SIGKILL) after `killAfterMs` when given. `allowMassDelete`: the user
    // answered the mass-deletion question "delete them" (`--allow-mass-delete`).
    test::CloudCmdResult sync(std::optional<int> killAfterMs = std::nullopt,
                              bool allowMassDelete = false, const QString& root = {});

    // A continuous sync (`velmora-cloudcmd sync ROOT`, its watch and timer),
    // running while the suite goes on; its output goes to a file.
    bool startWatch(QString* why);
    // Ends it as the system does at shutdown (SIGTERM, waited for), or at
    // once (SIGKILL). Its exit code, -1 when killed or crashed.
    int stopWatch(bool kill);
    bool watching() const { return _watch != nullptr; }
    // Where the watch's output has come to, and the statuses it printed
    // ("synced", "error", …) since such a mark.
    qint64 watchMark() const;
    QStringList watchStatusesSince(qint64 mark) const;

    // The contents of the freedesktop trash under the device's HOME.
    QSet<QString> trashContents() const;
    // The sync folder as it is on disk (names the engine never syncs left out).
    Snapshot snapshot();
    // Any other folder of the HOME, the same way (read afresh each time).
    static Snapshot snapshotOf(const QString& dir);

    // Local changes, as a user makes them. False with the reason on failure.
    bool writeFile(const QString& rel, const QByteArray& bytes, QString* why);
    bool removeFile(const QString& rel, QString* why);
    bool makeFolder(const QString& rel, QString* why);
    bool removeFolder(const QString& rel, QString* why);
    bool rename(const QString& from, const QString& to, QString* why);

private:
    test::CloudCmdResult _run(const QStringList& args, const QByteArray& input,
                              std::optional<int> killAfterMs);
    QString _watchLog() const { return _home + QStringLiteral("/watch.log"); }

    QString _name;
    QString _home;
    QString _root;
    QString _serverUrl;
    int _requestTimeoutMs;
    std::unique_ptr<QProcess> _watch;
    // Hashes of files not changed since they were read: (path, size, mtime).
    QHash<QString, QPair<QString, QString>> _hashes;
};

// The statuses ("syncing", "synced", "error", …) a sync printed as JSON lines.
QStringList printedStatuses(const QByteArray& out);

// The same user working on the server directly (the web client, another
// program): the REST API through the client's own ApiClient for uploads, plain
// requests for the rest.
class ServerActor {
public:
    struct FileInfo {
        qint64 id = 0;
        QString uuid;
        QString sha;
    };
    struct State {
        Snapshot snapshot;
        QHash<QString, qint64> folderIds; // path -> id
        QHash<QString, FileInfo> files;   // path -> file
        QHash<qint64, QString> folderPaths;
    };

    ServerActor(QString url, QString token, int requestTimeoutMs);

    // Reads the tree and the whole file list (every page), trying again
    // while faults get in the way (at most `attempts` times).
    std::optional<State> state(QString* why, int attempts = 12);
    // Every event of the change feed (without faults).
    std::optional<bj::array> changes(QString* why);

    // One attempt each; false when the request failed (it may still have been
    // carried out: the server may fail after the work).
    bool upload(std::optional<qint64> folderId, const QString& name, const QByteArray& bytes,
                std::optional<QString> fileUuid, QString* why);
    bool deleteFile(const QString& uuid, QString* why);
    bool deleteFolder(qint64 id, QString* why);
    // The new folder's id into `id` when given.
    bool createFolder(const QString& name, std::optional<qint64> parentId, QString* why,
                      qint64* id = nullptr);
    // PATCH /folders/{id} or /files/{id} with the given members.
    bool patch(const QString& what, qint64 id, const bj::object& body, QString* why);

private:
    bool _ok(const test::HttpReply& r, QString* why);

    QString _url;
    QString _token;
    test::Http _http;
    std::shared_ptr<ApiClient> _api;
};

// The contents the server keeps for the account of `email` out of sight: the
// current bytes of its trashed files and every version of its files, read
// from the store of a server that is not running.
std::optional<QSet<QString>> serverKeptContents(const QString& dataDir, const QString& email,
                                                QString* why);

// Copies a directory tree (the server's data) into a new place.
bool copyTree(const QString& from, const QString& to, QString* why);

} // namespace velmora::fuzz
