// velmora-devserver: a complete Velmora Cloud server for development, demos
// and tests.
//
//   velmora-devserver --version
//   velmora-devserver [--host 127.0.0.1] [--port 8000] [--ws-port 8080]
//                     [--data DIR] [--public-url URL] [--lock-ttl SECONDS]
//                     [--activity-timeout SECONDS] [--max-subscriptions N]
//                     [--seed demo] [--demo-password PASSWORD]
//                     [--faults SEED:RATE] [--fault-stall-ms MS]
//                     [--request-timeout SECONDS] [--sign-in-attempts N]
//                     [--tls-cert PEM --tls-key PEM] [--public-realtime-url URL]
//                     [--rate-limit N]
//   velmora-devserver add-user --data DIR --company NAME --email E --name N
//   velmora-devserver add-group --data DIR --company NAME --name G --members E1,E2
//
// add-user reads the password from the first line of standard input.
#include "common/version.h"
#include "dev_server.h"
#include "http/fault_injector.h"
#include "http/rest_server.h"
#include "realtime/pusher_server.h"
#include "store/api_error.h"
#include "store/store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStandardPaths>
#include <QTextStream>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace velmora::server;

namespace {

// The generic data location does not depend on the application name, so the sub-commands and the
// server arrive at the same directory (usually ~/.local/share/velmora-devserver on Linux). An
// account added without --data is therefore in the store that a server started without it opens.
QString defaultDataDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/velmora-devserver");
}

// Returns the code so that a caller can report and leave in one statement. Code 2 stands for a
// wrong command line and 1, the default, for work that failed.
int fail(const QString& message, int code = 1) {
    std::fprintf(stderr, "velmora-devserver: %s\n", qPrintable(message));
    return code;
}

// Works on the store directly, with no server started, and returns the exit code of the process.
// Any command but add-user is taken as add-group, so main() must let only these two names through.
int adminCommand(const QString& command, QStringList args) {
    QCommandLineParser p;
    p.addHelpOption();
    p.addOption({QStringLiteral("data"), QStringLiteral("Data directory."), QStringLiteral("DIR"),
                 defaultDataDir()});
    p.addOption(
        {QStringLiteral("company"), QStringLiteral("Company name."), QStringLiteral("NAME")});
    p.addOption({QStringLiteral("name"), QStringLiteral("Display name of the user or the group."),
                 QStringLiteral("NAME")});
    // Only the chosen sub-command's own option is declared: add-user with --members fails in
    // parse() as an unknown option instead of ignoring the list.
    if (command == QLatin1String("add-user"))
        p.addOption({QStringLiteral("email"), QStringLiteral("E-mail of the user."),
                     QStringLiteral("EMAIL")});
    else
        p.addOption({QStringLiteral("members"),
                     QStringLiteral("E-mails of the members, comma-separated."),
                     QStringLiteral("E1,E2")});
    // parse() skips the program name at index 0 but would take the sub-command for a positional
    // argument. main() has already checked that index 1 exists.
    args.removeAt(1); // the sub-command
    // Unlike process(), parse() neither prints nor exits, so errors and --help are handled here.
    // Help comes before the check for required options, so that --help works alone.
    if (!p.parse(args)) return fail(p.errorText(), 2);
    if (p.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(p.helpText()), stdout);
        return 0;
    }
    const QString company = p.value(QStringLiteral("company"));
    const QString name = p.value(QStringLiteral("name"));
    if (company.isEmpty() || name.isEmpty())
        return fail(QStringLiteral("--company and --name are required"), 2);
    try {
        Store store(p.value(QStringLiteral("data")));
        if (command == QLatin1String("add-user")) {
            const QString email = p.value(QStringLiteral("email"));
            // Checked before standard input is touched: a forgotten --email fails at once instead
            // of waiting for a password.
            if (email.isEmpty()) return fail(QStringLiteral("--email is required"), 2);
            QTextStream in(stdin);
            QString password = in.readLine();
            // A carriage return still at the end of the line is not part of the password: "abc\r"
            // is passed on as "abc".
            if (password.endsWith(u'\r')) password.chop(1);
            const User u = store.addUser(company, email, name, password);
            std::printf("user %lld %s\n", u.id, qPrintable(u.email));
        } else {
            // Empty parts are dropped: "E1,,E2," gives two members, and leaving --members out
            // gives an empty list.
            const QStringList members =
                p.value(QStringLiteral("members")).split(u',', Qt::SkipEmptyParts);
            const qint64 id = store.addGroup(company, name, members);
            std::printf("group %lld %s\n", id, qPrintable(name.trimmed()));
        }
        return 0;
    } catch (const ApiError& e) {
        return fail(e.message());
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

void addServerOptions(QCommandLineParser& p) {
    p.setApplicationDescription(QStringLiteral("Velmora Cloud development server"));
    p.addHelpOption();
    p.addVersionOption();
    p.addOption({QStringLiteral("host"), QStringLiteral("Address to listen on."),
                 QStringLiteral("HOST"), QStringLiteral("127.0.0.1")});
    p.addOption({QStringLiteral("port"), QStringLiteral("REST port (0: any free port)."),
                 QStringLiteral("PORT"), QStringLiteral("8000")});
    p.addOption({QStringLiteral("ws-port"), QStringLiteral("Realtime port (0: any free port)."),
                 QStringLiteral("PORT"), QStringLiteral("8080")});
    p.addOption({QStringLiteral("data"), QStringLiteral("Data directory."), QStringLiteral("DIR"),
                 defaultDataDir()});
    p.addOption({QStringLiteral("public-url"),
                 QStringLiteral("Base URL that clients and share links use."),
                 QStringLiteral("URL")});
    p.addOption({QStringLiteral("public-realtime-url"),
                 QStringLiteral("Realtime address handed to clients, ws://HOST:PORT or "
                                "wss://HOST:PORT (behind a proxy; default: the realtime port on "
                                "the public URL's host)."),
                 QStringLiteral("URL")});
    p.addOption({QStringLiteral("tls-cert"),
                 QStringLiteral("PEM certificate (then any intermediate ones): serve HTTPS and "
                                "WSS. Needs --tls-key."),
                 QStringLiteral("PEM")});
    p.addOption({QStringLiteral("tls-key"),
                 QStringLiteral("PEM private key (RSA or EC, no passphrase) of --tls-cert."),
                 QStringLiteral("PEM")});
    p.addOption({QStringLiteral("lock-ttl"),
                 QStringLiteral("Seconds a lock lives without renewal."), QStringLiteral("SECONDS"),
                 QStringLiteral("120")});
    p.addOption({QStringLiteral("activity-timeout"),
                 QStringLiteral("Seconds of silence before the realtime server pings a client (and "
                                "again before it closes it)."),
                 QStringLiteral("SECONDS"), QStringLiteral("30")});
    p.addOption({QStringLiteral("max-subscriptions"),
                 QStringLiteral("Channels one realtime connection may be subscribed to at once."),
                 QStringLiteral("N"), QString::number(PusherServer::kDefaultMaxSubscriptions)});
    p.addOption({QStringLiteral("seed"), QStringLiteral("Create the demo company once (\"demo\")."),
                 QStringLiteral("NAME")});
    p.addOption({QStringLiteral("demo-password"),
                 QStringLiteral("Password of the demo users (else VELMORA_DEMO_PASSWORD, else a "
                                "random one printed once)."),
                 QStringLiteral("PASSWORD")});
    p.addOption({QStringLiteral("faults"),
                 QStringLiteral("Make a seeded share RATE (0 to 1) of the sync requests fail: a "
                                "500, a connection cut mid-answer or a stall (for tests)."),
                 QStringLiteral("SEED:RATE")});
    p.addOption({QStringLiteral("fault-stall-ms"),
                 QStringLiteral("How long a stalled request is held before it is cut."),
                 QStringLiteral("MS"), QStringLiteral("35000")});
    p.addOption({QStringLiteral("request-timeout"),
                 QStringLiteral("Seconds a connection may idle between requests, go without "
                                "sending a byte of a request, or take over a TLS handshake, "
                                "before it is closed."),
                 QStringLiteral("SECONDS"), QStringLiteral("30")});
    p.addOption({QStringLiteral("sign-in-attempts"),
                 QStringLiteral("Failed sign-ins allowed per minute for one e-mail from one "
                                "address before the next wait (0: no limit)."),
                 QStringLiteral("N"), QStringLiteral("5")});
    p.addOption({QStringLiteral("rate-limit"),
                 QStringLiteral("Requests under /api allowed per minute for one token, or for one "
                                "address without a valid token; more are answered 429 (0: no "
                                "limit)."),
                 QStringLiteral("N"), QStringLiteral("0")});
    // The rate limit's window, shortened by tests.
    QCommandLineOption window(QStringLiteral("rate-limit-window"), QString(),
                              QStringLiteral("SECONDS"), QStringLiteral("60"));
    window.setFlags(QCommandLineOption::HiddenFromHelp);
    p.addOption(window);
}

// The numbers among the options, in range.
bool readNumbers(const QCommandLineParser& p, ServerOptions& o, QString* error) {
    // Gathers the verdict over all the numbers, so that the assignments below stay a plain list
    // and a single bad one still refuses the start.
    bool all = true;
    const auto number = [&](const char* name, int min, int max) {
        // toInt() clears ok for text such as "12x" and for numbers too large for an int. The value
        // is returned even when it is refused, so after a false result the numbers in o must not
        // be used.
        bool ok = false;
        const int v = p.value(QLatin1String(name)).toInt(&ok);
        all = all && ok && v >= min && v <= max;
        return v;
    };
    // The cast can wrap: 70000 becomes 4464. By then the range check has cleared the verdict, so
    // that port is never used.
    o.port = quint16(number("port", 0, 65535));
    o.wsPort = quint16(number("ws-port", 0, 65535));
    // The upper end is a year, 31536000 seconds, which fits an int.
    o.lockTtlSeconds = number("lock-ttl", 1, 86400 * 365);
    o.activityTimeoutSeconds = number("activity-timeout", 1, 3600);
    o.requestTimeoutSeconds = number("request-timeout", 1, 3600);
    o.signInAttempts = number("sign-in-attempts", 0, 1000000);
    o.maxSubscriptions = number("max-subscriptions", 1, 1000000);
    o.rateLimit = number("rate-limit", 0, 1000000);
    o.rateLimitWindowSeconds = number("rate-limit-window", 1, 86400);
    if (!all)
        *error = QStringLiteral("--port, --ws-port, --lock-ttl, --activity-timeout, "
                                "--request-timeout, --sign-in-attempts, --max-subscriptions and "
                                "--rate-limit take numbers in range");
    return all;
}

// Without --faults this succeeds at once, leaves the fault settings in o as they were and does not
// read --fault-stall-ms.
bool readFaults(const QCommandLineParser& p, ServerOptions& o, QString* error) {
    if (!p.isSet(QStringLiteral("faults"))) return true;
    const auto faults =
        velmora::server::http::FaultInjector::parse(p.value(QStringLiteral("faults")));
    bool okStall = false;
    o.faultStallMs = p.value(QStringLiteral("fault-stall-ms")).toInt(&okStall);
    // The longest stall is a day, 86400000 ms, which still fits an int. Seed and rate are copied
    // only after every check has passed.
    if (!faults || !okStall || o.faultStallMs < 0 || o.faultStallMs > 24 * 3600 * 1000) {
        *error = QStringLiteral("--faults takes SEED:RATE with RATE from 0 to 1, and "
                                "--fault-stall-ms a number of milliseconds");
        return false;
    }
    o.faultSeed = faults->first;
    o.faultRate = faults->second;
    return true;
}

// TLS and the realtime address clients are told, checked before anything
// listens.
bool readNetwork(const QCommandLineParser& p, ServerOptions& o, QString* error) {
    const bool cert = p.isSet(QStringLiteral("tls-cert"));
    const bool key = p.isSet(QStringLiteral("tls-key"));
    // One option without the other is an error, so a half-configured TLS setup never ends up
    // serving plain HTTP.
    if (cert != key) {
        *error = QStringLiteral("--tls-cert and --tls-key go together");
        return false;
    }
    if (cert) {
        o.tls = TlsIdentity::load(p.value(QStringLiteral("tls-cert")),
                                  p.value(QStringLiteral("tls-key")), error);
        if (!o.tls) return false;
    }
    // The address is kept as text; fromUrl() is called only to check it, and its result is
    // dropped. Testing isSet() rather than emptiness makes an explicitly empty address an error
    // instead of a silent return to the default.
    o.publicRealtimeUrl = p.value(QStringLiteral("public-realtime-url"));
    QString why;
    if (p.isSet(QStringLiteral("public-realtime-url")) &&
        !RealtimeSettings::fromUrl(o.publicRealtimeUrl, &why)) {
        *error = QStringLiteral("--public-realtime-url %1: %2").arg(o.publicRealtimeUrl, why);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Request bodies and socket buffers are allocated in blocks of up to a
    // chunk (10 MiB). glibc serves such blocks with mmap and unmaps them on
    // free, so every chunk would fault in fresh pages: keep them on the heap
    // and reuse them instead (memory stays bounded by a few chunks).
    mallopt(M_MMAP_THRESHOLD, 128 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-devserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    const QStringList args = app.arguments();
    if (args.size() > 1 &&
        (args[1] == QLatin1String("add-user") || args[1] == QLatin1String("add-group")))
        return adminCommand(args[1], args);

    QCommandLineParser p;
    addServerOptions(p);
    if (!p.parse(args)) return fail(p.errorText(), 2);
    if (p.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(p.helpText()), stdout);
        return 0;
    }
    if (p.isSet(QStringLiteral("version"))) {
        std::printf("velmora-devserver %s\n", VELMORA_VERSION);
        return 0;
    }
    if (!p.positionalArguments().isEmpty())
        return fail(QStringLiteral("unknown command: %1").arg(p.positionalArguments().first()), 2);

    ServerOptions o;
    QString wrong;
    if (!readNumbers(p, o, &wrong) || !readFaults(p, o, &wrong) || !readNetwork(p, o, &wrong))
        return fail(wrong, 2);
    o.host = p.value(QStringLiteral("host"));
    o.dataDir = p.value(QStringLiteral("data"));
    o.publicUrl = p.value(QStringLiteral("public-url"));
    o.seed = p.value(QStringLiteral("seed"));
    o.demoPassword = p.isSet(QStringLiteral("demo-password"))
                         ? p.value(QStringLiteral("demo-password"))
                         : qEnvironmentVariable("VELMORA_DEMO_PASSWORD");

    DevServer server(o);
    QString error;
    if (!server.start(&error)) return fail(error);
    return app.exec();
}
