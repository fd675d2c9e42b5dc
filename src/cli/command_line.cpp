/*
 * Turns a table of commands into both the reading of the command line and the texts that explain
 * it. parseCommandLine() works in two passes: one parser takes the options that precede the
 * command, then a second, built from the chosen command's record, reads the rest, after which the
 * arguments are checked. programUsage() and commandHelp() lay out the same records as plain text
 * through row() and wrapped(), and manualPage() as troff through roff() and its helpers. Nothing
 * here prints or saves settings: the caller gets an Invocation or a string and acts on it.
 */
#include "cli/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <limits>

namespace velmora {

namespace {

const QString kProgram = QStringLiteral("velmora-cloudcmd");

// The program's own options: before the command.
struct ProgramOption {
    // Spelled without dashes, the short name first: dashed() adds them for display, and
    // QCommandLineOption expects them bare.
    QStringList names;
    // Empty for a flag; parseCommandLine() tells flags from options with a value by this alone.
    QString valueName;
    QString help;
};

// Shared by the parser, the usage and the manual, so an entry added here is accepted and listed at
// once. Acting on it is separate: parseCommandLine() asks for "help", "version", "server",
// "ca-file" and "proxy" by these spellings, so a renamed entry must be renamed there too. The list
// is built anew at each call, with the translation in force at that moment.
QList<ProgramOption> programOptions() {
    return {
        {{QStringLiteral("server")},
         QStringLiteral("URL"),
         QCoreApplication::translate("CloudCmd",
                                     "dirección del servidor, http://servidor[:puerto][/ruta] o "
                                     "https://…; se guarda (como en la ventana de inicio de "
                                     "sesión) antes de la orden")},
        {{QStringLiteral("ca-file")},
         QStringLiteral("ARCHIVO_PEM"),
         QCoreApplication::translate("CloudCmd",
                                     "autoridades de certificación de la empresa, además de las "
                                     "del sistema; se guarda (\"\" la quita)")},
        {{QStringLiteral("proxy")},
         QStringLiteral("PROXY"),
         QCoreApplication::translate("CloudCmd",
                                     "system (el del sistema), none, o "
                                     "http://[usuario:contraseña@]servidor:puerto; se guarda (la "
                                     "contraseña va al llavero)")},
        {{QStringLiteral("h"), QStringLiteral("help")},
         {},
         QCoreApplication::translate("CloudCmd", "muestra esta ayuda")},
        {{QStringLiteral("V"), QStringLiteral("version")},
         {},
         QCoreApplication::translate("CloudCmd", "muestra la versión")},
    };
}

struct ExitStatus {
    int code;
    QString meaning;
};

// The rows of the exit status tables in the usage and the manual, in the order shown. A new
// ExitCode appears in neither until it has a row here.
QList<ExitStatus> exitStatuses() {
    return {
        {kExitDone, QCoreApplication::translate("CloudCmd", "hecho")},
        {kExitFailed, QCoreApplication::translate(
                          "CloudCmd", "la operación falló (lo que se nombra no existe, el "
                                      "servidor rechazó la petición, un paso de la sincronización "
                                      "falló); el mensaje dice qué")},
        {kExitUsage,
         QCoreApplication::translate("CloudCmd", "uso incorrecto (orden, opción o argumentos)")},
        {kExitNoSession, QCoreApplication::translate(
                             "CloudCmd", "no hay sesión iniciada, o el servidor ya no la acepta")},
    };
}

QString dashed(const QString& name) {
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// A template because ProgramOption and CommandOption share member names but no base type. Names
// {"h", "help"} give "-h, --help"; {"server"} with the value name URL gives "--server URL".
// synopsis() cuts this label at ", " and roffSynopsis() at spaces, so a change of separators
// affects both.
template <typename Option> QString optionLabel(const Option& o) {
    QStringList names;
    for (const QString& n : o.names)
        names << dashed(n);
    QString label = names.join(QStringLiteral(", "));
    if (!o.valueName.isEmpty()) label += u' ' + o.valueName;
    return label;
}

// Lines of at most 80 columns; `hanging`: the indent of the lines after a
// paragraph's first.
QString wrapped(const QString& text, int indent = 0, int hanging = -1) {
    if (hanging < 0) hanging = indent;
    QString out;
    for (const QString& paragraph : text.split(QStringLiteral("\n"))) {
        QString line = QString(indent, u' ');
        // True while the line holds nothing but its indent. The first word is then placed whatever
        // its length, so a word too long for the width overflows instead of leaving a blank line
        // before it.
        bool empty = true;
        for (const QString& word : paragraph.split(u' ', Qt::SkipEmptyParts)) {
            // The 1 is the space before the word: a line of 74 characters still takes a word of 5
            // (80 in all), while one of 6 would make 81 and starts a new line.
            if (!empty && line.size() + 1 + word.size() > 80) {
                out += line + u'\n';
                line = QString(hanging, u' ');
                empty = true;
            }
            if (!empty) line += u' ';
            line += word;
            empty = false;
        }
        // Runs for an empty paragraph too, which comes out as a line holding only the indent.
        // commandHelp() relies on this to get blank lines from doubled line breaks.
        out += line + u'\n';
    }
    return out;
}

// "  label    text", the text wrapped under itself when the label is long.
QString row(const QString& label, const QString& text, int column = 26) {
    // Three layouts, all ending with the cursor at `column`: a label past 80 columns is wrapped
    // itself, one that leaves less than two spaces before the text gets a line of its own, and a
    // shorter one is padded. With column 26, "--server URL" makes 14 characters and gets 12
    // spaces; a label of 23 makes 25 and sends the text to the next line.
    QString out = QStringLiteral("  ") + label;
    if (out.size() > 80)
        out = wrapped(label, 2, 6) + QString(column, u' ');
    else if (out.size() + 1 >= column)
        out += u'\n' + QString(column, u' ');
    else
        out += QString(column - out.size(), u' ');
    // Lines of at most 80 columns.
    int width = column;
    // Set again after each break, so that a new line starts with its word and not with a space.
    bool first = true;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        if (!first && width + 1 + word.size() > 80) {
            out += u'\n' + QString(column, u' ');
            width = column;
            first = true;
        }
        if (!first) {
            out += u' ';
            ++width;
        }
        out += word;
        width += int(word.size());
        first = false;
    }
    return out + u'\n';
}

// The match is exact, case included, and null means no such command. The pointer leads into the
// caller's list and ends up in Invocation::command, so that list must outlive the Invocation and
// stay unchanged meanwhile.
const Command* find(const QList<Command>& commands, const QString& name) {
    for (const Command& c : commands)
        if (c.name == name) return &c;
    return nullptr;
}

// The parser's own error texts are English: ours name the option in
// Spanish. `valueNames` are the options that take a value.
QString problemOf(const QCommandLineParser& parser, const QStringList& args,
                  const QStringList& valueNames, const QStringList& flagNames) {
    // Unknown names come first because the parser reports them itself; the other causes have to be
    // worked out from the arguments as typed.
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
        return QCoreApplication::translate("CloudCmd", "opción desconocida: %1")
            .arg(dashed(unknown.first()));
    for (const QString& a : args) {
        // What follows "--" is an argument, so a text such as "--help=x" there is not taken for a
        // flag with a value.
        if (a == QStringLiteral("--")) break;
        for (const QString& n : flagNames)
            if (a.startsWith(dashed(n) + u'='))
                return QCoreApplication::translate("CloudCmd", "%1 no lleva valor").arg(dashed(n));
    }
    for (const QString& n : valueNames)
        if (!args.isEmpty() && args.last() == dashed(n))
            return QCoreApplication::translate("CloudCmd", "%1 necesita un valor").arg(dashed(n));
    // The fallback when parsing failed but none of the causes above matches, so that a failed
    // parse never leaves an empty problem.
    return QCoreApplication::translate("CloudCmd", "opciones no válidas");
}

// QCommandLineParser::parse() skips the first element as the program's name. Without this the
// first real argument would be lost, in the second pass as well, where the command's name has
// already been taken off.
QStringList withProgram(const QStringList& args) {
    QStringList all{kProgram};
    all += args;
    return all;
}

} // namespace

// Counts the placeholders that do not open with a bracket: {"NOMBRE", "[CARPETA_ID]"} gives 1, and
// maxArguments() gives 2. A repeated "CARPETA…" counts once, so at least one must be given.
int Command::minArguments() const {
    int n = 0;
    for (const QString& a : arguments)
        if (!a.startsWith(u'[')) ++n;
    return n;
}

int Command::maxArguments() const {
    // "CARPETA…" last: as many as are given.
    if (!arguments.isEmpty() && arguments.last().contains(u'…'))
        return std::numeric_limits<int>::max();
    return int(arguments.size());
}

QString Command::synopsis() const {
    QStringList parts{name};
    parts += arguments;
    // The last name of each option stands for it, the long one when the short is listed first:
    // "-f, --folder CARPETA_ID" becomes "[--folder CARPETA_ID]". A value name containing ", "
    // would be cut in the wrong place.
    for (const CommandOption& o : options)
        parts << u'[' + optionLabel(o).section(QStringLiteral(", "), -1) + u']';
    return parts.join(u' ');
}

Invocation parseCommandLine(const QList<Command>& commands, const QStringList& args) {
    // Starts as Usage with no command, so each early return below that sets only `problem` already
    // reports wrong usage. The action becomes Run at the very end, once all checks have passed.
    Invocation inv;
    QCommandLineParser program;
    // Everything from the command on is the command's to read.
    program.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    QStringList valueNames, flagNames;
    for (const ProgramOption& o : programOptions()) {
        program.addOption(QCommandLineOption(o.names, o.help, o.valueName));
        (o.valueName.isEmpty() ? flagNames : valueNames) += o.names;
    }
    // Kept out of programOptions(), from which the usage and the manual draw their lists: --man is
    // accepted but shown in neither.
    QCommandLineOption manual(QStringLiteral("man"));
    manual.setFlags(QCommandLineOption::HiddenFromHelp);
    program.addOption(manual);
    // Lets problemOf() recognise "--man=x" as a flag that was given a value.
    flagNames << QStringLiteral("man");

    // The program's options end at the command (or at "--").
    QStringList own;
    for (const QString& a : args) {
        if (!a.startsWith(u'-') || a == QStringLiteral("-")) break;
        own << a;
        if (a == QStringLiteral("--")) break;
    }
    if (!program.parse(withProgram(args))) {
        inv.problem = problemOf(program, own, valueNames, flagNames);
        return inv;
    }
    // Help, version and manual return before the command is looked at, in that order of
    // precedence. "--help foo" therefore gives the general usage even if foo is no command, and a
    // --server given with it is not recorded.
    if (program.isSet(QStringLiteral("help"))) {
        inv.action = Invocation::Action::Help;
        return inv;
    }
    if (program.isSet(QStringLiteral("version"))) {
        inv.action = Invocation::Action::Version;
        return inv;
    }
    if (program.isSet(manual)) {
        inv.action = Invocation::Action::Manual;
        return inv;
    }
    // The three settings are optionals, so that one given as "" differs from one not given:
    // `--ca-file ""` arrives as a present, empty value. If an option is repeated, value() returns
    // the last one. They are filled in before the command is examined and so stay in the
    // Invocation even when it turns out to be wrong.
    if (program.isSet(QStringLiteral("server")))
        inv.server = program.value(QStringLiteral("server"));
    if (program.isSet(QStringLiteral("ca-file")))
        inv.caFile = program.value(QStringLiteral("ca-file"));
    if (program.isSet(QStringLiteral("proxy"))) inv.proxy = program.value(QStringLiteral("proxy"));

    // The command's name and all that followed it, options still unread and a "--" among them
    // kept. For `mkdir -- --help` the second parser receives "--" and "--help", and takes the
    // latter as an argument.
    QStringList rest = program.positionalArguments();
    if (rest.isEmpty()) return inv; // nothing asked: the usage, exit 2
    const QString name = rest.takeFirst();
    const Command* command = find(commands, name);
    if (!command) {
        inv.problem = QCoreApplication::translate("CloudCmd", "orden desconocida: %1").arg(name);
        return inv;
    }
    // Recorded before the command's options are parsed, so that a Usage result from here on still
    // says whose help to show.
    inv.command = command;

    // Left in the default mode, unlike the first parser, so the command's options may stand
    // before, between or after its arguments.
    QCommandLineParser parser;
    QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(help);
    valueNames.clear();
    // -h and --help are added to each command here and not in its record, which is why synopsis()
    // and commandHelp() do not list them.
    flagNames = QStringList{QStringLiteral("h"), QStringLiteral("help")};
    for (const CommandOption& o : command->options) {
        parser.addOption(QCommandLineOption(o.names, o.help, o.valueName));
        (o.valueName.isEmpty() ? flagNames : valueNames) += o.names;
    }
    if (!parser.parse(withProgram(rest))) {
        inv.problem = problemOf(parser, rest, valueNames, flagNames);
        return inv;
    }
    // Comes before the arguments are counted: `mkdir --help` gets its help although the name is
    // missing.
    if (parser.isSet(help)) {
        inv.action = Invocation::Action::Help;
        return inv;
    }
    // Stored under the first name whichever one was typed, as has() and value() look it up. With
    // {"f", "folder"}, a --folder on the line is found as "f". A flag is stored with an empty
    // value, so has() is the way to test it.
    for (const CommandOption& o : command->options)
        if (parser.isSet(o.names.first()))
            inv.options.insert(o.names.first(),
                               o.valueName.isEmpty() ? QString() : parser.value(o.names.first()));
    inv.arguments = parser.positionalArguments();

    // help has a record in the table like the others, or it would have been turned away as
    // unknown, but it ends here as a Help action and never as Run.
    if (command->name == QStringLiteral("help")) {
        if (inv.arguments.size() > 1) {
            inv.problem = QCoreApplication::translate("CloudCmd", "sobran argumentos: %1")
                              .arg(inv.arguments.mid(1).join(u' '));
            return inv;
        }
        inv.action = Invocation::Action::Help;
        // A null command with Help means the general usage. With `help mkdir` the next lines put
        // mkdir's record in its place; with an unknown name it stays null and the action goes back
        // to Usage.
        inv.command = nullptr;
        if (!inv.arguments.isEmpty()) {
            inv.command = find(commands, inv.arguments.first());
            if (!inv.command) {
                inv.problem = QCoreApplication::translate("CloudCmd", "orden desconocida: %1")
                                  .arg(inv.arguments.first());
                inv.action = Invocation::Action::Usage;
            }
        }
        return inv;
    }
    if (inv.arguments.size() < command->minArguments()) {
        // Names only the required placeholders not yet filled: the expression keeps those that do
        // not start with "[". For {"ORIGEN", "DESTINO", "[MODO]"} and one argument given, the
        // message lists DESTINO.
        inv.problem = QCoreApplication::translate("CloudCmd", "faltan argumentos: %1")
                          .arg(command->arguments.mid(inv.arguments.size())
                                   .filter(QRegularExpression(QStringLiteral("^[^\\[]")))
                                   .join(u' '));
        return inv;
    }
    if (inv.arguments.size() > command->maxArguments()) {
        inv.problem = QCoreApplication::translate("CloudCmd", "sobran argumentos: %1")
                          .arg(inv.arguments.mid(command->maxArguments()).join(u' '));
        return inv;
    }
    // An id is a number: told as wrong usage before anything is asked.
    const auto notANumber = [](const QString& placeholder, const QString& value) {
        // The brackets go first, so that "[CARPETA_ID]" is recognised by its ending and the
        // message reads "CARPETA_ID no es un número: 12a". A value that is empty or beyond 64 bits
        // fails the conversion as well.
        QString bare = placeholder;
        bare.remove(u'[').remove(u']');
        bool ok = false;
        value.toLongLong(&ok);
        if (!bare.endsWith(QStringLiteral("_ID")) || ok) return QString();
        return QCoreApplication::translate("CloudCmd", "%1 no es un número: %2").arg(bare, value);
    };
    // Arguments beyond the last placeholder are checked against that one, as a repeated "CARPETA…"
    // needs. A command without placeholders never gets in here, since an argument would already
    // have been one too many, so the index cannot become -1. The loop stops at the first problem.
    for (qsizetype i = 0; i < inv.arguments.size() && inv.problem.isEmpty(); ++i)
        inv.problem = notANumber(command->arguments[std::min(i, command->arguments.size() - 1)],
                                 inv.arguments[i]);
    // Options follow the same rule through their value name. A flag has an empty one, which does
    // not end in _ID and so passes.
    for (const CommandOption& o : command->options)
        if (inv.problem.isEmpty() && inv.has(o.names.first()))
            inv.problem = notANumber(o.valueName, inv.value(o.names.first()));
    if (!inv.problem.isEmpty()) return inv;
    inv.action = Invocation::Action::Run;
    return inv;
}

QString programUsage(const QList<Command>& commands) {
    QString out = QCoreApplication::translate("CloudCmd", "Uso: %1 [OPCIONES] ORDEN [ARGUMENTOS]\n"
                                                          "     %1 help ORDEN | ORDEN --help\n\n")
                      .arg(kProgram);
    out += QCoreApplication::translate("CloudCmd", "Opciones:\n");
    for (const ProgramOption& o : programOptions())
        out += row(optionLabel(o), o.help);
    out += QCoreApplication::translate("CloudCmd", "\nÓrdenes:\n");
    for (const Command& c : commands)
        out += row(c.synopsis(), c.summary);
    out += QCoreApplication::translate("CloudCmd", "\nEstado de salida:\n");
    // The narrower column suits the one-digit codes: "  0" is padded with 3 spaces and the meaning
    // starts after 6 characters.
    for (const ExitStatus& s : exitStatuses())
        out += row(QString::number(s.code), s.meaning, 6);
    return out;
}

QString commandHelp(const Command& c) {
    // The 5 aligns continued lines under the text that follows "Uso: ".
    QString out = wrapped(QCoreApplication::translate("CloudCmd", "Uso: %1 [OPCIONES] %2")
                              .arg(kProgram, c.synopsis()),
                          0, 5) +
                  u'\n';
    // A blank line between paragraphs.
    out += wrapped(QString(c.description.isEmpty() ? c.summary : c.description)
                       .replace(u'\n', QStringLiteral("\n\n")));
    if (!c.options.isEmpty()) {
        out += QCoreApplication::translate("CloudCmd", "\nOpciones:\n");
        for (const CommandOption& o : c.options)
            out += row(optionLabel(o), o.help);
    }
    out += u'\n' + wrapped(QCoreApplication::translate(
                               "CloudCmd", "Las opciones del programa (--server, --ca-file, "
                                           "--proxy) van antes de la orden: %1 --help.")
                               .arg(kProgram));
    return out;
}

namespace {

// Text for troff: backslashes, a leading dot or quote, and dashes typed as
// options. The page is UTF-8 and says so in its first line, which man and
// groff's preconv read.
QString roff(const QString& text) {
    // Only the start of the whole text is guarded against being read as a troff request, so a text
    // of several lines has to come in one line at a time, as paragraphs() does.
    QString out;
    for (const QChar ch : text) {
        if (ch == u'\\')
            out += QStringLiteral("\\e");
        else if (ch == u'-')
            out += QStringLiteral("\\-");
        else
            out += ch;
    }
    if (out.startsWith(u'.') || out.startsWith(u'\'')) out.prepend(QStringLiteral("\\&"));
    return out;
}

QString bold(const QString& text) {
    return QStringLiteral("\\fB") + roff(text) + QStringLiteral("\\fR");
}

// A synopsis with the literal words bold and the placeholders italic.
QString roffSynopsis(const QString& text) {
    QStringList words;
    for (const QString& w : text.split(u' ', Qt::SkipEmptyParts)) {
        // The brackets are set aside so that they stay in roman type and do not hide the word:
        // "[--folder CARPETA_ID]" becomes "[" and a bold --folder, then an italic CARPETA_ID and
        // "]".
        QString lead, trail, core = w;
        while (core.startsWith(u'[')) {
            lead += u'[';
            core.remove(0, 1);
        }
        while (core.endsWith(u']')) {
            trail += u']';
            core.chop(1);
        }
        // A placeholder is a word equal to its own upper case that starts with a letter. The
        // second test keeps "-V," bold, since it has no lower case either.
        const bool placeholder =
            !core.isEmpty() && core == core.toUpper() && core.front().isLetter();
        words << roff(lead) + (placeholder ? QStringLiteral("\\fI") : QStringLiteral("\\fB")) +
                     roff(core) + QStringLiteral("\\fR") + roff(trail);
    }
    return words.join(u' ');
}

// Paragraphs of a section (`indented`: of an entry of a list, under its tag).
QString paragraphs(const QString& text, bool indented = false) {
    // Each paragraph is trimmed because troff breaks the line at a leading space. They are joined
    // with .IP inside a list entry, which keeps the indent of the tag, whereas .PP would return to
    // the margin.
    QStringList out;
    for (const QString& p : text.split(u'\n', Qt::SkipEmptyParts))
        out << roff(p.trimmed());
    return out.join(indented ? QStringLiteral("\n.IP\n") : QStringLiteral("\n.PP\n"));
}

} // namespace

QString manualPage(const QList<Command>& commands, const QString& version) {
    QString m = QStringLiteral("'\\\" -*- coding: UTF-8 -*-\n");
    // Both values go into one arg() call, which replaces them in a single pass, so a "%2" inside
    // the version would not be filled in by the second.
    m += QStringLiteral(".TH VELMORA\\-CLOUDCMD 1 \"\" \"%1\" \"%2\"\n")
             .arg(roff(kProgram + u' ' + version),
                  roff(QCoreApplication::translate("CloudCmd", "Órdenes de usuario")));
    // Options and commands are words to type: never hyphenated.
    m += QStringLiteral(".nh\n.ad l\n");
    m += QStringLiteral(".SH %1\n").arg(roff(QCoreApplication::translate("CloudCmd", "NOMBRE")));
    m += roff(kProgram) + QStringLiteral(" \\- ") +
         roff(QCoreApplication::translate(
             "CloudCmd", "Velmora Cloud sin ventana: sesión, sincronización y archivos del "
                         "servidor desde la línea de órdenes")) +
         u'\n';
    m += QStringLiteral(".SH %1\n").arg(roff(QCoreApplication::translate("CloudCmd", "SINOPSIS")));
    m +=
        bold(kProgram) + QStringLiteral(" [\\fIOPCIONES\\fR] \\fIORDEN\\fR [\\fIARGUMENTOS\\fR]\n");
    m += QStringLiteral(".br\n") + bold(kProgram) +
         QStringLiteral(" \\fBhelp\\fR [\\fIORDEN\\fR]\n");
    m += QStringLiteral(".br\n") + bold(kProgram) + QStringLiteral(" \\fB\\-\\-version\\fR\n");
    m += QStringLiteral(".SH %1\n")
             .arg(roff(QCoreApplication::translate("CloudCmd", "DESCRIPCIÓN")));
    m += paragraphs(QCoreApplication::translate(
             "CloudCmd",
             "El núcleo del cliente de escritorio de Velmora Cloud sin su ventana, para "
             "guiones, servidores y pruebas. Comparte con el cliente de escritorio los ajustes y "
             "la sesión (el token está en el llavero del sistema): una sesión iniciada aquí es "
             "también la de la ventana, y solo uno de los dos sincroniza a la vez.\n"
             "Los resultados salen por la salida estándar como JSON (una línea por valor); los "
             "errores, en español, por la salida de errores. El progreso de put, get y sync se "
             "muestra en la salida de errores solo cuando es un terminal.\n"
             "Un argumento que empieza por un guion se lee como opción; tras \"--\" todo es "
             "argumento (por ejemplo, una carpeta llamada \"--help\": mkdir -- --help).")) +
         u'\n';
    m += QStringLiteral(".SH %1\n").arg(roff(QCoreApplication::translate("CloudCmd", "OPCIONES")));
    for (const ProgramOption& o : programOptions()) {
        m += QStringLiteral(".TP\n") + roffSynopsis(optionLabel(o)) + u'\n';
        m += roff(o.help) + u'\n';
    }
    m += QStringLiteral(".SH %1\n").arg(roff(QCoreApplication::translate("CloudCmd", "ÓRDENES")));
    // An entry per command, with the full description where there is one and the summary
    // otherwise, as in commandHelp().
    for (const Command& c : commands) {
        m += QStringLiteral(".TP\n") + roffSynopsis(c.synopsis()) + u'\n';
        m += paragraphs(c.description.isEmpty() ? c.summary : c.description, true) + u'\n';
        for (const CommandOption& o : c.options) {
            // .RS and .RE indent the option under its command. Each option closes its own pair, so
            // the next command's .TP starts again at the margin of the section.
            m += QStringLiteral(".RS\n.TP\n") + roffSynopsis(optionLabel(o)) + u'\n';
            m += roff(o.help) + QStringLiteral("\n.RE\n");
        }
    }
    m += QStringLiteral(".SH %1\n")
             .arg(roff(QCoreApplication::translate("CloudCmd", "ESTADO DE SALIDA")));
    for (const ExitStatus& s : exitStatuses())
        m += QStringLiteral(".TP\n.B %1\n").arg(s.code) + roff(s.meaning) + u'\n';
    m += QStringLiteral(".SH %1\n").arg(roff(QCoreApplication::translate("CloudCmd", "ENTORNO")));
    m += QStringLiteral(".TP\n.B HOME\n") +
         roff(QCoreApplication::translate(
             "CloudCmd", "dónde están los ajustes, los registros de sincronización y el "
                         "registro de actividad (también XDG_CONFIG_HOME y XDG_DATA_HOME)")) +
         u'\n';
    m += QStringLiteral(".TP\n.B VELMORA_REQUEST_TIMEOUT_MS\n") +
         roff(QCoreApplication::translate(
             "CloudCmd", "acorta el tiempo máximo sin respuesta de cada petición (30 s por "
                         "omisión), en milisegundos")) +
         u'\n';
    m += QStringLiteral(".SH %1\n").arg(roff(QCoreApplication::translate("CloudCmd", "ARCHIVOS")));
    const QList<QPair<QString, QString>> files = {
        {QStringLiteral("~/.config/Velmora/velmora-cloud.conf"),
         QCoreApplication::translate("CloudCmd",
                                     "los ajustes, compartidos con el cliente de escritorio")},
        {QStringLiteral("~/.local/share/Velmora/velmora-cloud/"),
         QCoreApplication::translate("CloudCmd",
                                     "por cada cuenta, el registro de lo sincronizado, la caché "
                                     "de hashes y la actividad reciente")},
        {QStringLiteral("~/Library/Logs/velmora-cloud.log"),
         QCoreApplication::translate("CloudCmd", "el registro de actividad")},
    };
    // The paths pass through roff() too, for the dashes and backslashes they may hold.
    for (const auto& [path, what] : files)
        m += QStringLiteral(".TP\n.I %1\n").arg(roff(path)) + roff(what) + u'\n';
    m += QStringLiteral(".SH %1\n")
             .arg(roff(QCoreApplication::translate("CloudCmd", "VÉASE TAMBIÉN")));
    m += QStringLiteral(".BR velmora\\-cloud (1),\n.BR velmora\\-devserver (1)\n");
    return m;
}

} // namespace velmora
