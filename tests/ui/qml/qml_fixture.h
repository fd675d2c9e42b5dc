#pragma once

#include "fake_http_server.h"

#include <QObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantList>
#include <memory>

class QQmlEngine;

namespace velmora {
class AppState;
class RealtimeService;
class SyncSession;
class SyncState;
class MemorySecretStore;
} // namespace velmora

// What the view tests script: the session, the sync status, the folder shown
// and a server for the share dialog. Exposed to QML as `fixture`.
class QmlFixture : public QObject {
    Q_OBJECT
public:
    QmlFixture();
    ~QmlFixture() override;

    void expose(QQmlEngine& engine);

    // A stored session for a user record (JSON text) on a server that is not
    // there: the home page shows, nothing answers.
    Q_INVOKABLE void signIn(const QString& userJson);
    // The same on the scripted server, whose root holds the folders
    // "Informes" (id 9, which it refuses to delete) and "Actas" (id 10): it
    // refuses a name taken in the root as the real server does, and finds no
    // room for uploads.
    Q_INVOKABLE void signInScripted(const QString& userJson);
    // The folder names the scripted root holds now.
    Q_INVOKABLE QStringList scriptedFolders() const;
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void setRootFolder(const QString& path);
    Q_INVOKABLE void setStatus(const QString& status, const QString& message, int pending);
    // Rows: {id, name, size, mime_type, locked, locked_by, owned, known}; the
    // UUID is "u-ID". A row with known: false has not learnt its lock yet.
    Q_INVOKABLE void setFiles(const QVariantList& rows);
    // The lock of a listed row (by id) learnt now, as an event would tell it.
    Q_INVOKABLE void setLock(int id, bool locked, const QString& by, bool owned);
    // The UUIDs the views last asked the service to look at first.
    Q_INVOKABLE QStringList prioritised() const;
    Q_INVOKABLE void setFolders(const QVariantList& records);
    Q_INVOKABLE void setBreadcrumb(const QVariantList& records);
    Q_INVOKABLE void setSearchResults(const QVariantList& records);
    // The server's realtime address leads nowhere: the next set-up fails.
    Q_INVOKABLE void breakRealtime();
    // A share dialog of the signed-in Ana (user 1) on the scripted server,
    // which knows links of a file 5 and a folder 9, entries of folder 9 (a
    // user and a group) and three users and a group.
    Q_INVOKABLE QObject* shareDialog(const QString& kind, int id, const QString& name);
    // The recent activity of the views' sync session: a store of its own (a
    // fresh data directory), then entries in it. `kind` as the file writes it
    // ("uploaded"…), `detail` the old path of a move or a failure's reason.
    Q_INVOKABLE void freshActivity();
    Q_INVOKABLE void addActivity(const QString& kind, const QString& path, const QString& detail,
                                 bool local, int daysAgo);
    // A file below a sync folder of the fixture's; the folder's path.
    Q_INVOKABLE QString makeLocalFile(const QString& rel);
    // A file of the fixture's with this content; its URL.
    Q_INVOKABLE QUrl writeFile(const QString& name, const QString& content);
    // The autostart entry exists (under the fixture's XDG config folder).
    Q_INVOKABLE bool autostartEntry() const;
    // The transfers' limits now, bytes a second: [upload, download].
    Q_INVOKABLE QVariantList speedLimits() const;
    Q_INVOKABLE int requestCount() const;
    Q_INVOKABLE QString requestPath(int i) const;
    Q_INVOKABLE QString requestBody(int i) const;

private:
    QTemporaryDir _dir;
    std::shared_ptr<velmora::MemorySecretStore> _secrets;
    std::unique_ptr<velmora::AppState> _app;
    std::unique_ptr<velmora::SyncState> _sync;
    std::unique_ptr<velmora::RealtimeService> _realtime;
    std::unique_ptr<velmora::SyncSession> _syncSession;
    velmora::test::FakeHttpServer _server;
    QStringList _rootFolders;
    velmora::test::ScriptedResponse _answer(const velmora::test::RecordedRequest& r);
};
