/*
 * Checks the command-line parser and its generated texts inside the test process: CloudCmd::parse
 * gets a list of words and gives back an Invocation, so no program is started and no server is
 * needed. A data table supplies the words with the expected action, command and message, and a
 * runnable Invocation is flattened into one list of strings to compare it. The second test looks
 * for fixed pieces of text in the usage, the manual and each command's help. Both tests walk
 * CloudCmd::commands(), so a command added there gets its help rows and text checks without a
 * change here.
 */
#include "cli/cloudcmd.h"

#include <QTest>

using namespace velmora;
using Action = Invocation::Action;

// Test data columns need a type known to Qt's meta-type system. The macro has to stand outside the
// class and before the first use of Action as a column.
Q_DECLARE_METATYPE(Invocation::Action)

// How the command line is read, before anything runs: what is help, what is
// a name, what is wrong usage and what it says.
class TstCommandLine : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this first, then runs parse() once for each row. For actions other than Run
    // the values column is not compared, so those rows simply pass an empty list.
    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("command");    // of the invocation; "" for none
        QTest::addColumn<QStringList>("values"); // Run: its arguments, then "--option=value"
        QTest::addColumn<QString>("problem");    // Usage: what it says
        const QStringList none;

        // No words at all is Usage with an empty problem: the usage is due, but there is no
        // mistake to name.
        QTest::newRow("nothing") << none << Action::Usage << "" << none << "";
        for (const QStringList& help :
             {QStringList{"--help"}, QStringList{"-h"}, QStringList{"help"}})
            QTest::addRow("program %s", qPrintable(help.join(u' ')))
                << help << Action::Help << "" << none << "";
        for (const char* v : {"-V", "--version"})
            QTest::addRow("%s", v) << QStringList{v} << Action::Version << "" << none << "";
        QTest::newRow("the manual") << QStringList{"--man"} << Action::Manual << "" << none << "";

        // Every command's help, however it is asked for: never an argument.
        for (const Command& c : CloudCmd::commands()) {
            // The rows give no other argument, even for commands that require some, such as get: a
            // request for help has to be recognised before arguments are counted.
            for (const char* h : {"--help", "-h"})
                QTest::addRow("%s %s", qPrintable(c.name), h)
                    << QStringList{c.name, h} << Action::Help << c.name << none << "";
            if (c.name != "help")
                QTest::addRow("help %s", qPrintable(c.name))
                    << QStringList{"help", c.name} << Action::Help << c.name << none << "";
        }
        // Help wins over missing or extra arguments and over the others given.
        QTest::newRow("help after an argument")
            << QStringList{"sync", "Velmora", "--once", "--help"} << Action::Help << "sync" << none
            << "";
        // The program option takes its value first, then login becomes the command. Were --help
        // taken as the e-mail, this row would come out as Run.
        QTest::newRow("login --help is no e-mail")
            << QStringList{"--server", "http://x", "login", "--help"} << Action::Help << "login"
            << none << "";

        // After "--" a name that looks like an option is a name.
        QTest::newRow("mkdir -- --help") << QStringList{"mkdir", "--", "--help"} << Action::Run
                                         << "mkdir" << QStringList{"--help"} << "";
        // The "--" itself is dropped: only "-h" arrives as an argument.
        QTest::newRow("search -- -h") << QStringList{"search", "--", "-h"} << Action::Run
                                      << "search" << QStringList{"-h"} << "";
        // The separator decides the meaning. Here "--once" fills the folder argument, while `sync
        // --once` without it sets the flag and fails for want of CARPETA, as a row further down
        // shows.
        QTest::newRow("sync -- --once is a folder")
            << QStringList{"sync", "--", "--once"} << Action::Run << "sync" << QStringList{"--once"}
            << "";
        QTest::newRow("login -- -x") << QStringList{"login", "--", "-x"} << Action::Run << "login"
                                     << QStringList{"-x"} << "";
        // A dash with nothing after it is not read as an option, so it needs no "--" before it.
        QTest::newRow("a lone dash is a name")
            << QStringList{"search", "-"} << Action::Run << "search" << QStringList{"-"} << "";

        // Options of a command anywhere among its arguments.
        QTest::newRow("sync options after the folder")
            << QStringList{"sync", "Velmora", "--once", "--verbose"} << Action::Run << "sync"
            << QStringList{"Velmora", "--once=", "--verbose="} << "";
        // The expected options follow the order of the command's own option table, because parse()
        // below collects them from there. The order in which they were typed does not matter.
        QTest::newRow("sync options before the folder")
            << QStringList{"sync", "--create", "--allow-mass-delete", "Velmora"} << Action::Run
            << "sync" << QStringList{"Velmora", "--create=", "--allow-mass-delete="} << "";
        // This row and the next must give the same result: the value may be the next word or
        // follow an equals sign, and the option may stand on either side of the argument.
        QTest::newRow("open --folder ID")
            << QStringList{"open", "5", "--folder", "7"} << Action::Run << "open"
            << QStringList{"5", "--folder=7"} << "";
        QTest::newRow("open --folder=ID first")
            << QStringList{"open", "--folder=7", "5"} << Action::Run << "open"
            << QStringList{"5", "--folder=7"} << "";
        QTest::newRow("program options, then the command")
            << QStringList{"--server", "http://h:1/x", "--proxy=none", "ls", "3"} << Action::Run
            << "ls" << QStringList{"3", "server=http://h:1/x", "proxy=none"} << "";
        // An option given with an empty value is still given: it shows up as "ca-file=" instead of
        // vanishing as if it had not been typed.
        QTest::newRow("an empty value") << QStringList{"--ca-file", "", "whoami"} << Action::Run
                                        << "whoami" << QStringList{"ca-file="} << "";

        // Wrong usage: what is wrong, and whose usage follows.
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << Action::Usage << "" << none
                                         << "orden desconocida: frobnicate";
        // The mistake belongs to no command, not even to help. Compare `help ls rm` at the end of
        // the table, where the surplus word is reported against help itself.
        QTest::newRow("help of an unknown command")
            << QStringList{"help", "frobnicate"} << Action::Usage << "" << none
            << "orden desconocida: frobnicate";
        // Before the command only the program's options are known. That sync has a --verbose does
        // not help, and with no command read yet the command column stays empty.
        QTest::newRow("unknown program option") << QStringList{"--verbose", "ls"} << Action::Usage
                                                << "" << none << "opción desconocida: --verbose";
        QTest::newRow("unknown option of a command")
            << QStringList{"mkdir", "x", "--parent", "3"} << Action::Usage << "mkdir" << none
            << "opción desconocida: --parent";
        QTest::newRow("an option-looking name") << QStringList{"search", "-x"} << Action::Usage
                                                << "search" << none << "opción desconocida: -x";
        QTest::newRow("an option-looking e-mail")
            << QStringList{"login", "--ana@acme.test"} << Action::Usage << "login" << none
            << "opción desconocida: --ana@acme.test";
        // The leading dash is looked at before the number check, so the message speaks of an
        // unknown option and not of a bad CARPETA_ID.
        QTest::newRow("a negative id is an option")
            << QStringList{"ls", "-5"} << Action::Usage << "ls" << none << "opción desconocida: -5";
        // Once the command is read, words are matched against its options alone. A program option
        // placed here is refused and the usage shown is that of ls.
        QTest::newRow("program option after the command")
            << QStringList{"ls", "--server", "http://x"} << Action::Usage << "ls" << none
            << "opción desconocida: --server";
        QTest::newRow("another command's option")
            << QStringList{"activity", "--once"} << Action::Usage << "activity" << none
            << "opción desconocida: --once";
        QTest::newRow("server without url") << QStringList{"--server"} << Action::Usage << ""
                                            << none << "--server necesita un valor";
        QTest::newRow("--folder without id")
            << QStringList{"open", "5", "--folder"} << Action::Usage << "open" << none
            << "--folder necesita un valor";
        // Whether an option takes a value is a property of the option: "--folder=7" is accepted,
        // but a flag refuses "=yes" instead of ignoring it.
        QTest::newRow("a flag with a value")
            << QStringList{"sync", "--once=yes", "Velmora"} << Action::Usage << "sync" << none
            << "--once no lleva valor";
        // Arguments fill the placeholders from the left: "u-1" takes UUID, so only RUTA is named
        // as missing.
        QTest::newRow("missing argument") << QStringList{"get", "u-1"} << Action::Usage << "get"
                                          << none << "faltan argumentos: RUTA";
        QTest::newRow("missing arguments") << QStringList{"get"} << Action::Usage << "get" << none
                                           << "faltan argumentos: UUID RUTA";
        QTest::newRow("missing folder") << QStringList{"sync", "--once"} << Action::Usage << "sync"
                                        << none << "faltan argumentos: CARPETA";
        QTest::newRow("extra argument") << QStringList{"logout", "now"} << Action::Usage << "logout"
                                        << none << "sobran argumentos: now";
        // "--" lifts the reading of options, not the limit on arguments: "a" fits, and only the
        // surplus "b" is named.
        QTest::newRow("extra arguments after --")
            << QStringList{"rm", "--", "a", "b"} << Action::Usage << "rm" << none
            << "sobran argumentos: b";
        QTest::newRow("id not a number") << QStringList{"lock", "seven"} << Action::Usage << "lock"
                                         << none << "ARCHIVO_ID no es un número: seven";
        // An argument that may be left out is still checked when given: "Informes" is taken as the
        // name and "raíz" fails as the id.
        QTest::newRow("optional id not a number")
            << QStringList{"mkdir", "Informes", "raíz"} << Action::Usage << "mkdir" << none
            << "CARPETA_ID no es un número: raíz";
        QTest::newRow("option id not a number")
            << QStringList{"open", "5", "--folder=x"} << Action::Usage << "open" << none
            << "CARPETA_ID no es un número: x";
        // The settings' commands: an action, then what it acts on.
        QTest::newRow("config set")
            << QStringList{"config", "set", "upload_limit_kbps", "512"} << Action::Run << "config"
            << QStringList{"set", "upload_limit_kbps", "512"} << "";
        QTest::newRow("config without action") << QStringList{"config"} << Action::Usage << "config"
                                               << none << "faltan argumentos: ACCIÓN";
        QTest::newRow("config with a value too many")
            << QStringList{"config", "set", "proxy", "none", "x"} << Action::Usage << "config"
            << none << "sobran argumentos: x";
        // The last argument of this command repeats, so three folders after the action are no
        // surplus. They keep the order in which they were typed.
        QTest::newRow("selective takes many folders")
            << QStringList{"selective", "remove", "Fotos", "Proyectos/2024", "Vídeos"}
            << Action::Run << "selective"
            << QStringList{"remove", "Fotos", "Proyectos/2024", "Vídeos"} << "";
        QTest::newRow("selective list") << QStringList{"selective", "list"} << Action::Run
                                        << "selective" << QStringList{"list"} << "";
        QTest::newRow("a pattern that looks like an option, after --")
            << QStringList{"ignore", "add", "--", "-borrador*"} << Action::Run << "ignore"
            << QStringList{"add", "-borrador*"} << "";
        QTest::newRow("ignore takes one pattern")
            << QStringList{"ignore", "add", "*.log", "*.bak"} << Action::Usage << "ignore" << none
            << "sobran argumentos: *.bak";
        QTest::newRow("help with two commands") << QStringList{"help", "ls", "rm"} << Action::Usage
                                                << "help" << none << "sobran argumentos: rm";
    }
    // The action is compared first, so a row that fails shows the wrong kind of reading before any
    // detail of it.
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(Action, action);
        QFETCH(QString, command);
        QFETCH(QStringList, values);
        QFETCH(QString, problem);
        const Invocation inv = CloudCmd::parse(args);
        QCOMPARE(inv.action, action);
        // The command is a null pointer when none was recognised, which the table writes as "".
        QCOMPARE(inv.command ? inv.command->name : QString(), command);
        QCOMPARE(inv.problem, problem);
        if (action != Action::Run) return;
        // Flattens the result into one list: `open 5 --folder 7` becomes "5", "--folder=7", and a
        // flag such as --once becomes "--once=" because its value is empty.
        QStringList got = inv.arguments;
        // The command is found by address, so inv.command must point into the very table that
        // commands() returns. With a copy of the table no option would be collected, and the rows
        // with command options would fail.
        for (const Command& c : CloudCmd::commands())
            for (const CommandOption& o : c.options)
                if (&c == inv.command && inv.has(o.names.first()))
                    got << "--" + o.names.first() + "=" + inv.value(o.names.first());
        // Program options are written without dashes to tell them from a command's own. They are
        // added in this fixed order, and one that was not given adds nothing.
        if (inv.server) got << "server=" + *inv.server;
        if (inv.caFile) got << "ca-file=" + *inv.caFile;
        if (inv.proxy) got << "proxy=" + *inv.proxy;
        QCOMPARE(got, values);
    }

    // What a person reads: every command of the table in the usage, its
    // placeholders in Spanish, and the manual a formatter can render
    // (checked by man itself in the cloudcmd_man_page test).
    void textsComeFromTheTable() {
        const QString usage = CloudCmd::usage();
        // The version is just a sample; none of the checks below looks for it.
        const QString manual = manualPage(CloudCmd::commands(), QStringLiteral("9.9"));
        // man reads the encoding from a roff comment on the first line. Without it the accented
        // letters could be rendered wrongly, so nothing may come before it.
        QVERIFY(manual.startsWith(QStringLiteral("'\\\" -*- coding: UTF-8 -*-\n.TH ")));
        for (const char* section : {"NOMBRE", "SINOPSIS", "DESCRIPCIÓN", "OPCIONES", "ÓRDENES",
                                    "ESTADO DE SALIDA", "ENTORNO", "ARCHIVOS"})
            QVERIFY2(manual.contains("\n.SH " + QString::fromUtf8(section) + "\n"), section);
        for (const Command& c : CloudCmd::commands()) {
            // The line break before and the space after make it a whole-word match: the entry for
            // "rm-folder" cannot pass for "rm".
            QVERIFY2(usage.contains("\n  " + c.name + ' '), qPrintable(c.name));
            // Typed words are written as minus signs, so they can be copied.
            QVERIFY2(manual.contains("\n.TP\n\\fB" + QString(c.name).replace("-", "\\-") + "\\fR"),
                     qPrintable(c.name));
            QVERIFY(commandHelp(c).startsWith("Uso: velmora-cloudcmd [OPCIONES] " + c.name));
            // Taken by value because the check strips the brackets of an optional argument in
            // place. Whole names are compared, so "CARPETA_ID" passes although it contains "ID".
            for (QString a : c.arguments)
                QVERIFY2(!QStringList({"FOLDER_ID", "FILE_ID", "PARENT_ID", "ID", "FILE", "PATH",
                                       "NAME", "EMAIL", "TEXT", "DIR", "OUTFILE"})
                              .contains(a.remove(u'[').remove(u']')),
                         qPrintable(c.name + ' ' + a));
        }
        // The usage has to list each of the exit codes 0 to 3 at the start of an indented line.
        for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 "})
            QVERIFY2(usage.contains(QLatin1String(code)), code);
        // No line of the usage is wider than a terminal.
        for (const QString& line : usage.split(u'\n'))
            QVERIFY2(line.size() <= 80, qPrintable(line));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstCommandLine)
#include "tst_command_line.moc"
