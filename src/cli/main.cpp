#include "app/app_state.h"
#include "cli/cloudcmd.h"
#include "common/app_log.h"
#include "platform/app_paths.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <qcoro/qcorotask.h>
#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    velmora::setApplicationIdentity();

    QTextStream out(stdout);
    QTextStream err(stderr);
    QTextStream in(stdin);
    QStringList args = app.arguments();
    args.removeFirst();
    const velmora::Invocation invocation = velmora::CloudCmd::parse(args);
    // Help, the version and the manual touch no settings, log or keychain
    // (the build runs --man to write the manual page).
    if (const auto answered = velmora::CloudCmd::answerWithoutSession(invocation, out, err))
        return *answered;

    velmora::AppLog::init(velmora::logDirectory());
    auto state = velmora::AppState::createDefault();
    velmora::CloudCmd cmd(*state, out, err, in);
    // Progress is for a person watching: a pipe or a file gets none.
    cmd.setProgressShown(isatty(fileno(stderr)) != 0);
    return QCoro::waitFor(cmd.run(invocation));
}
