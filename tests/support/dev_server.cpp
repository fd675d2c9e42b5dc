/*
 * Drives a server program as a child process: start() settles the ports, and _launch() runs the
 * program and reads its two addresses from standard output. After a successful launch the ports
 * are remembered, and later starts reuse them together with the data directory. addUser() and
 * addGroup() run the same executable as a separate short-lived process on that directory. login()
 * goes over HTTP to the address learned at the launch, so it needs a started server, while the
 * realtime getters read a JSON file in the data directory.
 */
#include "dev_server.h"

#include "common/json.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace velmora::test {

QString DevServer::executable() {
#ifdef VELMORA_DEVSERVER_PATH
    return QStringLiteral(VELMORA_DEVSERVER_PATH);
#else
    return QStringLiteral("velmora-devserver");
#endif
}

DevServer::DevServer()
    : DevServer(Options{}) {}

DevServer::DevServer(Options options)
    : _options(std::move(options)) {}

DevServer::~DevServer() {
    stop();
}

QString DevServer::dataDir() const {
    return _dir.filePath(QStringLiteral("data"));
}

bool DevServer::isRunning() const {
    return _process && _process->state() == QProcess::Running;
}

bool DevServer::start() {
    stop();
    // Known ports are reused without a search, so addresses handed out earlier stay valid. If one
    // of them is taken by now, the start fails instead of moving elsewhere.
    if (_restPort != 0) return _launch(_restPort, _realtimePort);
    // A first start takes its ports below the system's range for outgoing
    // connections (32768 and up on Linux), so that a restart gets them back:
    // a port the system handed out for "any free port" may meanwhile be the
    // local end of someone's connection. Each port is claimed by a lock file
    // while this server lives, so that another test's server started while
    // this one is down does not take it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Releases the claims of the previous attempt before two new ports are drawn.
        _portClaims.clear();
        const quint16 rest = _claimPort();
        const quint16 realtime = _claimPort();
        if (rest == 0 || realtime == 0) break;
        if (_launch(rest, realtime)) return true;
        // The claims hold off other tests, not other programs, so the server may still find a port
        // occupied. This is recognised by the text of its standard error, which _launch() puts
        // into _error; other failures are not retried.
        if (!_error.contains(QLatin1String("in use"))) return false;
    }
    _portClaims.clear();
    if (_error.isEmpty()) _error = QStringLiteral("no free port to claim");
    return false;
}

quint16 DevServer::_claimPort() {
    const QString dir = QDir::temp().filePath(QStringLiteral("velmora-test-ports"));
    QDir().mkpath(dir);
    for (int attempt = 0; attempt < 200; ++attempt) {
        // bounded(12000) yields 0 to 11999, so the port lies between 20000 and 31999, below 32768.
        const auto port = quint16(20000 + QRandomGenerator::system()->bounded(12000));
        auto claim = std::make_unique<QLockFile>(QStringLiteral("%1/%2.lock").arg(dir).arg(port));
        claim->setStaleLockTime(0); // held by a live process, or free
        // Moves on at once when the lock is held. As this server's first claim is held as well,
        // its second port cannot equal the first.
        if (!claim->tryLock(0)) continue;
        _portClaims.push_back(std::move(claim));
        return port;
    }
    return 0;
}

bool DevServer::_launch(quint16 restPort, quint16 realtimePort) {
    QStringList args{QStringLiteral("--host"),    QStringLiteral("127.0.0.1"),
                     QStringLiteral("--port"),    QString::number(restPort),
                     QStringLiteral("--ws-port"), QString::number(realtimePort),
                     QStringLiteral("--data"),    dataDir()};
    if (_options.lockTtlSeconds > 0)
        args << QStringLiteral("--lock-ttl") << QString::number(_options.lockTtlSeconds);
    if (_options.activityTimeoutSeconds > 0)
        args << QStringLiteral("--activity-timeout")
             << QString::number(_options.activityTimeoutSeconds);
    args << _options.extraArgs;

    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::SeparateChannels);
    _process->start(executable(), args);
    if (!_process->waitForStarted(10000)) {
        _error = QStringLiteral("cannot start %1: %2").arg(executable(), _process->errorString());
        return false;
    }
    QString rest, realtime;
    QByteArray pending;
    const QDeadlineTimer deadline(20000);
    while ((rest.isEmpty() || realtime.isEmpty()) && !deadline.hasExpired()) {
        if (_process->state() != QProcess::Running) break;
        // Short waits let the loop notice both the deadline and an early exit. No event loop runs
        // here, so this call is also what brings the process state up to date.
        _process->waitForReadyRead(200);
        pending += _process->readAllStandardOutput();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl)).trimmed();
            pending.remove(0, nl + 1);
            if (line.startsWith(QLatin1String("rest ")))
                rest = line.mid(5);
            else if (line.startsWith(QLatin1String("realtime ")))
                realtime = line.mid(9);
        }
    }
    if (rest.isEmpty() || realtime.isEmpty()) {
        // Has to come before stop(), which destroys the process along with its unread standard
        // error.
        _error = QStringLiteral("velmora-devserver did not come up: %1")
                     .arg(QString::fromUtf8(_process->readAllStandardError()));
        stop();
        return false;
    }
    // Set on success alone: after a failed first start _restPort is still 0, and the next start()
    // searches for ports again.
    _restUrl = rest;
    _realtimeUrl = realtime;
    _restPort = quint16(QUrl(rest).port());
    _realtimePort = quint16(QUrl(realtime).port());
    return true;
}

bool DevServer::restart() {
    stop();
    return start();
}

bool DevServer::freeze() {
#ifdef Q_OS_UNIX
    // SIGSTOP cannot be caught or ignored. QProcess still reports a stopped child as running, so
    // thaw() gets past the same check.
    return isRunning() && ::kill(pid_t(_process->processId()), SIGSTOP) == 0;
#else
    return false;
#endif
}

bool DevServer::thaw() {
#ifdef Q_OS_UNIX
    return isRunning() && ::kill(pid_t(_process->processId()), SIGCONT) == 0;
#else
    return false;
#endif
}

// Ports, addresses and claims are kept, which lets restart() come back on the same ports. Standard
// error not yet taken is lost with the process.
void DevServer::stop() {
    if (!_process) return;
    if (_process->state() != QProcess::NotRunning) {
        thaw(); // a frozen process would not see the termination
        _process->terminate();
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(5000);
        }
    }
    _process.reset();
}

QByteArray DevServer::takeStandardError(int waitMs) {
    if (!_process) return {};
    // waitForReadyRead() answers for the current read channel, so standard error has to be
    // selected first; the channel is set back before returning. With waitMs 500 and text already
    // buffered, the wait is 0.
    _process->setReadChannel(QProcess::StandardError);
    QByteArray err = _process->readAllStandardError();
    // What the pipe holds already (no event loop may have run since it came),
    // or, when nothing came, what comes within `waitMs`.
    if (_process->waitForReadyRead(err.isEmpty() ? waitMs : 0))
        err += _process->readAllStandardError();
    _process->setReadChannel(QProcess::StandardOutput);
    return err;
}

bool DevServer::_run(const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(executable(), args);
    if (!p.waitForStarted(10000)) {
        _error = p.errorString();
        return false;
    }
    p.write(input);
    // Ends the child's standard input once the queued bytes are written, so a sub-command reading
    // to the end does not hang.
    p.closeWriteChannel();
    // Success means a normal exit with code 0 within 30 s. After a timeout the child is still
    // running, and the destructor of p kills it.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        _error = QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    return true;
}

bool DevServer::addUser(const QString& email, const QString& name, const QString& password,
                        const QString& company) {
    // The password goes in as one line on standard input, which keeps it out of the argument list.
    return _run({QStringLiteral("add-user"), QStringLiteral("--data"), dataDir(),
                 QStringLiteral("--company"), company, QStringLiteral("--email"), email,
                 QStringLiteral("--name"), name},
                password.toUtf8() + '\n');
}

bool DevServer::addGroup(const QString& name, const QStringList& memberEmails,
                         const QString& company) {
    // The members become a single argument: "ana" and "ben" are passed as "ana,ben", so no entry
    // may contain a comma.
    return _run({QStringLiteral("add-group"), QStringLiteral("--data"), dataDir(),
                 QStringLiteral("--company"), company, QStringLiteral("--name"), name,
                 QStringLiteral("--members"), memberEmails.join(u',')},
                {});
}

QString DevServer::login(const QString& email, const QString& password) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(_restUrl + QStringLiteral("/api/v1/auth/login")));
    req.setRawHeader("Accept", "application/json");
    req.setRawHeader("Content-Type", "application/json");
    boost::json::object body;
    body["email"] = json::toJson(email);
    body["password"] = json::toJson(password);
    body["device_name"] = "test";
    QNetworkReply* reply = nam.post(req, json::dump(body));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // finished is delivered through the event loop, so connecting after post() does not miss it.
    // Other events of the calling thread are handled during this wait too.
    loop.exec();
    // This just schedules the deletion; the body can still be read below.
    reply->deleteLater();
    try {
        // The body decides, not the HTTP status: {"data":{"token":"abc"}} gives "abc", and JSON
        // without that string gives an empty result.
        const auto v = json::parse(QByteArrayView(reply->readAll()));
        if (const auto* data = json::objectIf(json::asObject(v), "data"))
            if (auto token = json::stringIf(*data, "token")) return *token;
    } catch (const std::exception& e) {
        _error = QString::fromUtf8(e.what());
    }
    return {};
}

// Reads the file anew on each call. A missing file, invalid JSON or an absent key all give an
// empty string, without touching _error.
QString DevServer::_realtimeValue(const char* key) const {
    QFile f(dataDir() + QStringLiteral("/realtime.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    try {
        return json::stringIf(json::asObject(json::parse(QByteArrayView(f.readAll()))), key)
            .value_or(QString());
    } catch (...) {
        return {};
    }
}

QString DevServer::realtimeKey() const {
    return _realtimeValue("key");
}
QString DevServer::realtimeSecret() const {
    return _realtimeValue("secret");
}

} // namespace velmora::test
