#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora {

class CloudCmd;
struct Invocation;

// What the program's exit code says, as the usage, the manual and scripts
// read it.
enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,   // the operation failed: refused, not found, a sync step
    kExitUsage = 2,    // the command line itself is wrong
    kExitNoSession = 3 // nobody is signed in (or the server no longer takes the session)
};

// An option of one command: `names` without dashes ({"once"}, {"folder"}),
// `valueName` empty for a flag.
struct CommandOption {
    QStringList names;
    QString valueName;
    QString help;
};

// One command of the program. Everything the user reads about it (the list
// of the usage, its own --help, the manual) and the check of its arguments
// come from this record, so they cannot drift apart.
struct Command {
    QString name;
    // The placeholders of its arguments, in order; "[X]" is optional.
    QStringList arguments;
    QList<CommandOption> options;
    QString summary;     // one line of the usage's list
    QString description; // its --help and the manual: what it does, in full
    bool needsSession = false;
    std::function<QCoro::Task<int>(CloudCmd&, const Invocation&)> run; // none: `help`

    int minArguments() const;
    int maxArguments() const;
    // "mkdir NOMBRE [CARPETA_ID]" plus its options.
    QString synopsis() const;
};

// What a command line asks for, read without touching anything.
struct Invocation {
    enum class Action {
        Run,     // `command` with `arguments` and `options`
        Help,    // the usage (no command) or the command's help, on stdout
        Version, // the program's version
        Manual,  // the manual page, as troff
        Usage,   // wrong usage: `problem`, and the command's help or the usage
    };
    Action action = Action::Usage;
    const Command* command = nullptr;
    QStringList arguments;
    // The command's options given, by their first name; a flag's value is empty.
    QHash<QString, QString> options;
    // The program's options (before the command).
    std::optional<QString> server, caFile, proxy;
    QString problem; // for Usage; empty when nothing was given at all

    bool has(const QString& option) const { return options.contains(option); }
    QString value(const QString& option) const { return options.value(option); }
};

// Reads `args` (after the program's name) against `commands`: options
// before the command are the program's, after it the command's, anywhere
// among its arguments; "--" ends the options, so what follows is an
// argument even when it starts with a dash. Anything unknown is Usage.
Invocation parseCommandLine(const QList<Command>& commands, const QStringList& args);

// The texts made from the table.
QString programUsage(const QList<Command>& commands);
QString commandHelp(const Command& command);
// The manual page (man(7), section 1), `version` in its header.
QString manualPage(const QList<Command>& commands, const QString& version);

} // namespace velmora
