#pragma once

#include "cli/command_line.h"
#include "realtime/listed_file.h"

#include <QStringList>
#include <QTextStream>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora {

class ApiClient;
class AppState;
class RealtimeService;
class SyncSession;
class SyncState;
class Termination;

// The command line: the client's core without a window. Results go to standard
// output as JSON, errors to standard error as their text; the exit code is one
// of ExitCode (0 done, 1 failed, 2 bad usage, 3 no session).
class CloudCmd {
public:
    CloudCmd(AppState& app, QTextStream& out, QTextStream& err, QTextStream& in);

    // `args` are the arguments after the program name.
    QCoro::Task<int> run(QStringList args);
    QCoro::Task<int> run(Invocation invocation);

    // The one table of the program's commands.
    static const QList<Command>& commands();
    static Invocation parse(const QStringList& args) { return parseCommandLine(commands(), args); }
    static QString usage() { return programUsage(commands()); }
    // What needs neither settings nor a session (help, version, the manual,
    // bad usage) answered to `out` or `err`; none for a command to run.
    static std::optional<int> answerWithoutSession(const Invocation& invocation, QTextStream& out,
                                                   QTextStream& err);

    // Progress of put, get and sync on `err` (the program's choice: only
    // when standard error is a terminal).
    void setProgressShown(bool shown) { _progressShown = shown; }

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
    QCoro::Task<int> _sync(const Invocation& inv);
    int _activity(const Invocation& inv);
    // Until SIGINT/SIGTERM (or the Termination given by setTermination).
    QCoro::Task<void> _waitForTermination();
    // The Termination given by setTermination, else one made in `own`: from
    // then on SIGINT/SIGTERM are asks to end, no longer the end.
    Termination& _terminationIn(std::unique_ptr<Termination>& own) const;
    QCoro::Task<int> _events(const Invocation& inv);
    QCoro::Task<int> _open(const Invocation& inv);
    QCoro::Task<int> _login(const Invocation& inv);
    QCoro::Task<int> _logout(const Invocation& inv);
    // The commands that are one request, printing the answer.
    QCoro::Task<int> _whoami(const Invocation& inv);
    QCoro::Task<int> _ls(const Invocation& inv);
    QCoro::Task<int> _search(const Invocation& inv);
    QCoro::Task<int> _mkdir(const Invocation& inv);
    QCoro::Task<int> _rmFolder(const Invocation& inv);
    QCoro::Task<int> _rm(const Invocation& inv);
    QCoro::Task<int> _lock(const Invocation& inv);
    QCoro::Task<int> _unlock(const Invocation& inv);
    QCoro::Task<int> _lockStatus(const Invocation& inv);
    QCoro::Task<int> _get(const Invocation& inv);
    QCoro::Task<int> _put(const Invocation& inv);
    // The settings the window has, folders left out, ignored names
    // (cloudcmd_settings.cpp).
    QCoro::Task<int> _config(const Invocation& inv);
    QCoro::Task<int> _selective(const Invocation& inv);
    QCoro::Task<int> _ignore(const Invocation& inv);
    // The session's client; only commands that need a session run, so it is there.
    std::shared_ptr<ApiClient> _api() const;
    // One line of progress on `err`, redrawn in place; `done` ends it.
    void _progress(const QString& line, bool done = false);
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
    bool _progressShown = false;
    qsizetype _progressWidth = 0;
};

} // namespace velmora
