#pragma once

#include <QStringList>
#include <QTextStream>
#include <qcoro/qcorotask.h>

namespace velmora {

class AppState;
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
    // Until SIGINT/SIGTERM (or the Termination given by setTermination).
    QCoro::Task<void> _waitForTermination();
    QCoro::Task<int> _events(QStringList args);
    QCoro::Task<int> _open(QStringList args);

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
