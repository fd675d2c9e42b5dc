#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace velmora::test {

// One run of the real velmora-cloudcmd with HOME set to a directory of the
// test (its own settings, sync record and keychain entry), while the calling
// thread's event loop keeps serving.
struct CloudCmdRun {
    QStringList args;
    QString home;
    QByteArray input;                    // standard input, then closed
    QList<QPair<QString, QString>> env;  // added to the environment
    QString workingDir;                  // the program's current directory (default: the test's)
    int timeoutMs = 60000;               // then killed, and timedOut
    std::optional<int> killAfterMs;      // SIGKILL at this moment, if still running
    std::optional<int> terminateAfterMs; // SIGTERM at this moment (an ask to end), if still running
};

struct CloudCmdResult {
    int code = -1; // the exit code; -1 when killed or crashed
    bool killed = false;
    bool timedOut = false;
    qint64 elapsedMs = 0;
    QByteArray out, err;
};

CloudCmdResult runCloudCmd(const CloudCmdRun& run);

QString cloudCmdExecutable();

} // namespace velmora::test
