/*
 * Runs one command line to its end and returns the result as the process exit code.
 */
#include "app/app_state.h"
#include "cli/cloudcmd.h"
#include "common/app_log.h"
#include "platform/app_paths.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <qcoro/qcorotask.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    velmora::setApplicationIdentity();
    velmora::AppLog::init(velmora::logDirectory());

    QTextStream out(stdout);
    QTextStream err(stderr);
    QTextStream in(stdin);
    auto state = velmora::AppState::createDefault();
    velmora::CloudCmd cmd(*state, out, err, in);
    QStringList args = app.arguments();
    args.removeFirst();
    // waitFor() runs an event loop until the coroutine finishes, so exec() is not called.
    return QCoro::waitFor(cmd.run(args));
}
