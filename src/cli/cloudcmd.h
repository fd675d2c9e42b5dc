#pragma once

#include "realtime/listed_file.h"

#include <QStringList>
#include <QTextStream>
#include <memory>
#include <qcoro/qcorotask.h>

namespace velmora {

class ApiClient;
class AppState;
class RealtimeService;
class SyncSession;
class SyncState;
class Termination;

// The command line: the client's core without a window. Results go to standard
// output as JSON, errors to standard error as their text; the exit code is 0 on
// success, 1 on failure and 2 on bad usage.
class CloudCmd {
public:
    CloudCmd(AppState& app, QTextStream& out, QTextStream& err, QTextStream& in);

    // `args` are the arguments after the program name.
    QCoro::Task<int> run(QStringList args);

    static QString usage();

    // Where the manifest, the hash cache and the instance lock live (default:
    // the per-user application-support directory).
    void setDataDir(const QString& dir) { _dataDir = dir; }
    // The source of the end of a continuous sync (default: SIGINT/SIGTERM).
    void setTermination(Termination* t) { _termination = t; }
    // Tuning for tests: the engine's debounce and period.
    void setSyncTimings(int debounceMs, int periodMs) {
        _debounceMs = debounceMs;
        _periodMs = periodMs;
    }

private:
    QCoro::Task<int> _dispatch(const QString& command, const QStringList& args);
    int _usage(const QString& problem);
    QCoro::Task<int> _sync(QStringList args);
    int _activity(QStringList args);
    // Until SIGINT/SIGTERM (or the Termination given by setTermination).
    QCoro::Task<void> _waitForTermination();
    QCoro::Task<int> _events(QStringList args);
    QCoro::Task<int> _open(QStringList args);
    QCoro::Task<int> _login(QStringList args);
    // The commands that are one request, printing the answer.
    QCoro::Task<int> _request(std::shared_ptr<ApiClient> api, QString command, QStringList args);
    QCoro::Task<int> _get(std::shared_ptr<ApiClient> api, QStringList args);
    QCoro::Task<int> _put(std::shared_ptr<ApiClient> api, QStringList args);
    // For `open`: the sync session that makes the file local and uploads its
    // saves, when it can run here (true); the realtime service is wired to it.
    QCoro::Task<bool> _syncForEditing(SyncSession& session, SyncState& state,
                                      RealtimeService& service);
    // Prints what is edited and waits until the editing application closes
    // it (or the program is asked to end, which releases the lock).
    QCoro::Task<void> _editUntilClosed(RealtimeService& service, FileRow row);
    void _print(const boost::json::value& v);

    AppState& _app;
    QTextStream& _out;
    QTextStream& _err;
    QTextStream& _in;
    QString _dataDir;
    Termination* _termination = nullptr;
    int _debounceMs = 800;
    int _periodMs = 10000;
};

} // namespace velmora
