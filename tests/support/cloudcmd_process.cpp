/*
 * Runs the command-line program as a child process and gathers its output, while a local event
 * loop keeps the calling thread's sockets and timers served. Of the three single-shot timers, the
 * deadline ends the loop itself; the other two signal the child and leave it to the finished
 * signal to end the loop. The output is collected after the loop, once the child is gone or has
 * been killed.
 */
#include "cloudcmd_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

namespace velmora::test {

QString cloudCmdExecutable() {
#ifdef VELMORA_CLOUDCMD_PATH
    return QStringLiteral(VELMORA_CLOUDCMD_PATH);
#else
    return QStringLiteral("velmora-cloudcmd");
#endif
}

CloudCmdResult runCloudCmd(const CloudCmdRun& run) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), run.home);
    // An inherited XDG directory would take precedence over HOME and lead the child out of the
    // test's directory. run.env is applied afterwards, so a test can still set these.
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    for (const auto& [k, v] : run.env)
        env.insert(k, v);
    p.setProcessEnvironment(env);
    if (!run.workingDir.isEmpty()) p.setWorkingDirectory(run.workingDir);

    CloudCmdResult r;
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        r.timedOut = true;
        loop.quit();
    });
    QTimer kill;
    kill.setSingleShot(true);
    QObject::connect(&kill, &QTimer::timeout, &loop, [&] {
        if (p.state() == QProcess::NotRunning) return;
        r.killed = true;
        p.kill();
    });
    QTimer terminate;
    terminate.setSingleShot(true);
    QObject::connect(&terminate, &QTimer::timeout, &loop, [&] {
        if (p.state() != QProcess::NotRunning) p.terminate();
    });

    QElapsedTimer clock;
    clock.start();
    p.start(cloudCmdExecutable(), run.args);
    if (!p.waitForStarted(10000)) {
        r.err = p.errorString().toUtf8();
        return r;
    }
    p.write(run.input);
    p.closeWriteChannel();
    deadline.start(run.timeoutMs);
    if (run.killAfterMs) kill.start(*run.killAfterMs);
    if (run.terminateAfterMs) terminate.start(*run.terminateAfterMs);
    // If finished came before exec(), its quit() would be lost and the loop would run until the
    // deadline.
    if (p.state() != QProcess::NotRunning) loop.exec();
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.elapsedMs = clock.elapsed();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    // A child that handles SIGTERM and exits normally still reports its code; one ended by the
    // signal keeps -1.
    if (!r.killed && !r.timedOut && p.exitStatus() == QProcess::NormalExit) r.code = p.exitCode();
    return r;
}

} // namespace velmora::test
