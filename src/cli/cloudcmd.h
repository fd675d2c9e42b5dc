#pragma once

#include <QStringList>
#include <QTextStream>
#include <qcoro/qcorotask.h>

namespace velmora {

class AppState;

// The command line: the client's core without a window. Results go to standard
// output as JSON, errors to standard error as their text; the exit code is 0 on
// success, 1 on failure and 2 on bad usage.
class CloudCmd {
public:
    CloudCmd(AppState& app, QTextStream& out, QTextStream& err, QTextStream& in);

    // `args` are the arguments after the program name.
    QCoro::Task<int> run(QStringList args);

    static QString usage();

private:
    QCoro::Task<int> _dispatch(const QString& command, const QStringList& args);
    int _usage(const QString& problem);

    AppState& _app;
    QTextStream& _out;
    QTextStream& _err;
    QTextStream& _in;
};

} // namespace velmora
