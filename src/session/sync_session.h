#pragma once

#include "app/app_state.h"
#include "app/instance_lock.h"
#include "common/activity_store.h"
#include "platform/directory_watch.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora {

class AsyncEvent;
class SyncEngine;

// The sync of one signed-in session, as the window and the command line run
// it: where its manifest lives, the instance lock that keeps a second process
// off that manifest, the one engine of the session (built, started, replaced
// and stopped one at a time) and the wiring between that engine and the
// realtime service (a file opened for editing is made local, and its saves go
// up, through the engine). It keeps the recent activity too: the file
// operations the engine and the file browser report, beside the manifest.
//
// The manifest, the hash cache and the recent activity are the signed-in
// account's: each account (server address and user id) has its own folder of
// them below the data directory, kept when it signs out, and an engine is
// started only for an account and on a folder no other account syncs.
class SyncSession : public QObject {
    Q_OBJECT

public:
    // `dataDir`: where the manifest and the lock live; empty for the
    // application-support directory.
    explicit SyncSession(QString dataDir = {}, QObject* parent = nullptr);
    // Going away stops the engine without waiting.
    ~SyncSession() override;

    // Follows its account: the recent activity shown is always that account's,
    // and an engine of an account that signed out (or was replaced) is
    // stopped without waiting and dropped.
    void setAppState(AppState* app);
    void setSyncState(SyncState* state) { _state = state; }
    void setDataDir(QString dir);
    // Engines built from now on wait `debounce` after a change and sync every `period`.
    void setTimings(std::chrono::milliseconds debounce, std::chrono::milliseconds period);
    // Engines built from now on watch their folder with what this makes
    // (default: the platform's watch).
    void setWatchFactory(std::function<std::unique_ptr<DirectoryWatch>()> factory) {
        _watchFactory = std::move(factory);
    }
    void setAllowMassDelete(bool allow) { _allowMassDelete = allow; }
    // Engines built from now on make one run and watch nothing (see
    // SyncEngine::setSingleRun).
    void setSingleRun(bool single) { _singleRun = single; }
    // Engines go on with a server that went back, joining the folder with it.
    void setAcceptServerState(bool accept) { _acceptServerState = accept; }
    // The service the engine serves (and is told of closed files by); none to unhook.
    void setRealtime(RealtimeService* realtime);

    QString dataDir() const;
    // The signed-in account's records; empty without an account.
    QString accountDir() const;
    QString manifestPath() const;
    QString activityPath() const;
    // The file operations of this session's engines and of the file browser.
    ActivityStore& activity() { return _activity; }
    // Takes this configuration's instance lock; false when another process holds it.
    bool lockInstance();
    QString lockPath() const;

    const std::shared_ptr<SyncEngine>& engine() const { return _engine; }

    // Builds an engine for the session's root folder and starts it (its first
    // cycle). One start at a time: the engine of a start still under way is
    // stopped, and of starts asked for meanwhile only the last one runs.
    QCoro::Task<void> start();
    // Stops the engine and waits for its run under way to end.
    QCoro::Task<void> stop();

signals:
    // A new engine replaced the old one (or the first one came).
    void engineChanged();
    // The engine holds back a mass deletion (on the server or here) until the
    // user decides, or stopped at a server that went back.
    void massDeletionHeld();

private:
    QCoro::Task<void> _startOnce();
    void _wireRealtime();
    void _followAccount();

    QPointer<AppState> _app;
    QPointer<SyncState> _state;
    QPointer<RealtimeService> _realtime;
    QString _dataDir;
    ActivityStore _activity;
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> _timings;
    std::function<std::unique_ptr<DirectoryWatch>()> _watchFactory;
    bool _allowMassDelete = false;
    bool _acceptServerState = false;
    bool _singleRun = false;
    std::unique_ptr<InstanceLock> _lock;

    std::shared_ptr<SyncEngine> _engine;
    QString _engineAccountDir; // the account whose records _engine keeps
    bool _starting = false;
    quint64 _startRequests = 0;
    std::shared_ptr<AsyncEvent> _startDone;
};

} // namespace velmora
