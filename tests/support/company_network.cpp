/*
 * Runs nginx and tinyproxy as child processes for tests, each from a configuration written into
 * the object's own temporary directory. Both start() methods take the same path: stop an earlier
 * process, choose a port, write the configuration, launch in the foreground and probe the port
 * until it accepts. When the launch or the probing fails, the process is stopped again and the
 * daemon's log is appended to the error text. The logs belong to the directory, not to the
 * process, so they can still be read after stop().
 */
#include "company_network.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace velmora::test {

namespace {

// nginx and tinyproxy drop root for their workers; elsewhere nobody is root.
bool runningAsRoot() {
#ifdef Q_OS_WIN
    return false;
#else
    return geteuid() == 0;
#endif
}

QString program(const char* name) {
    // The daemons live in sbin, which an ordinary PATH may leave out.
    const QString found = QStandardPaths::findExecutable(QLatin1String(name));
    if (!found.isEmpty()) return found;
    // An empty result from here means not installed, which is what available() tests for.
    return QStandardPaths::findExecutable(QLatin1String(name),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

bool writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    // A short write counts as failure. The destructor of f flushes and closes the file before the
    // caller launches the daemon that reads it.
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // A missing file reads as empty, so the log getters can be called before the daemon has
    // written anything.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits until something accepts connections on the port, or the process ends.
bool waitListening(QProcess& process, quint16 port, QString* error) {
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning) {
            *error = QStringLiteral("exited: ") + QString::fromUtf8(process.readAllStandardError());
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200)) return true;
        // A refused connection on loopback fails at once instead of using up its 200 ms, so
        // without this pause the loop would spin.
        QThread::msleep(50);
    }
    *error = QStringLiteral("not listening after 15 s: ") +
             QString::fromUtf8(process.readAllStandardError());
    return false;
}

// Asks before it kills: on SIGTERM the nginx master ends its worker too, while a killed master
// could leave the worker holding the port. Resetting the pointer makes a second stop do nothing.
// The waits add up to at most 7 s.
void stopProcess(std::unique_ptr<QProcess>& p) {
    if (!p) return;
    p->terminate();
    if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(2000);
    }
    p.reset();
}

} // namespace

quint16 freePort() {
    QTcpServer s;
    // Without a port number the system picks one. The socket closes on return, so the caller
    // should bind the port soon.
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// ---- nginx ------------------------------------------------------------------------

bool ReverseProxy::available() {
    return !program("nginx").isEmpty();
}

ReverseProxy::~ReverseProxy() {
    stop();
}

QString ReverseProxy::url() const {
    return QStringLiteral("https://localhost:%1").arg(_port);
}

QByteArray ReverseProxy::accessLog() const {
    return readFile(_dir.filePath(QStringLiteral("access.log")));
}

// Calling this again replaces the running nginx. With port 0 a new port is chosen each time, so
// url() has to be read after the start. The certificate and key are passed on as paths; nginx
// resolves a relative one against the directory of nginx.conf, not the test's current directory.
bool ReverseProxy::start(const Options& o) {
    stop();
    _port = o.port ? o.port : freePort();
    const QString d = _dir.path();
    // As root the workers would run as nobody, who cannot reach the files here.
    const QString user = runningAsRoot() ? QStringLiteral("user root;\n") : QString();
    // "daemon off" keeps nginx the direct child, so that terminate() reaches it. The temporary
    // paths are set because the built-in ones may not be writable for an ordinary user. The map
    // sends "Connection: upgrade" when the client asks for an upgrade and "close" otherwise; on
    // "/" the header is emptied so that the kept-alive upstream connections can be reused. Each
    // arg() call fills the lowest markers left: with ports 8001, 8002 and 8443, %3, %4 and %5
    // become these in that order.
    const QString conf = QStringLiteral(R"(%1
worker_processes 1;
daemon off;
pid %2/nginx.pid;
error_log %2/error.log info;
events { worker_connections 512; }
http {
    access_log %2/access.log;
    client_body_temp_path %2/body;
    proxy_temp_path %2/proxy;
    fastcgi_temp_path %2/fastcgi;
    uwsgi_temp_path %2/uwsgi;
    scgi_temp_path %2/scgi;
    client_max_body_size 64m;
    map $http_upgrade $connection_upgrade { default upgrade; '' close; }
    upstream rest { server 127.0.0.1:%3; keepalive 16; }
    server {
        listen 127.0.0.1:%5 ssl http2;
        server_name localhost;
        ssl_certificate %6;
        ssl_certificate_key %7;
        location /app/ {
            proxy_pass http://127.0.0.1:%4;
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
            proxy_set_header Host $host;
            proxy_read_timeout 1h;
        }
        location / {
            proxy_pass http://rest;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $remote_addr;
            proxy_set_header X-Forwarded-Proto https;
            proxy_request_buffering off;
            proxy_buffering off;
            proxy_read_timeout 5m;
        }
    }
}
)")
                             .arg(user, d)
                             .arg(o.restPort)
                             .arg(o.realtimePort)
                             .arg(_port)
                             .arg(o.certificate, o.key);
    if (!writeFile(_dir.filePath(QStringLiteral("nginx.conf")), conf.toUtf8())) {
        _error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    _process = std::make_unique<QProcess>();
    _process->setProgram(program("nginx"));
    // -e catches what nginx logs before it has read the configuration; the failure branch below
    // reads the same file.
    _process->setArguments({QStringLiteral("-p"), d, QStringLiteral("-c"),
                            _dir.filePath(QStringLiteral("nginx.conf")), QStringLiteral("-e"),
                            _dir.filePath(QStringLiteral("error.log"))});
    _process->start();
    if (!_process->waitForStarted(5000) || !waitListening(*_process, _port, &_error)) {
        _error += QStringLiteral("\n") + QString::fromUtf8(readFile(_dir.filePath("error.log")));
        stopProcess(_process);
        return false;
    }
    return true;
}

void ReverseProxy::stop() {
    stopProcess(_process);
}

// ---- tinyproxy --------------------------------------------------------------------

bool ForwardProxy::available() {
    return !program("tinyproxy").isEmpty();
}

ForwardProxy::~ForwardProxy() {
    stop();
}

QString ForwardProxy::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

QByteArray ForwardProxy::log() const {
    return readFile(_dir.filePath(QStringLiteral("tinyproxy.log")));
}

bool ForwardProxy::start(const QString& user, const QString& password) {
    stop();
    _port = freePort();
    // As root it must drop to an ordinary user, who then writes the log.
    QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                           QFileDevice::WriteOther | QFileDevice::ExeOther);
    QString conf = QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\n"
                                  "Allow 127.0.0.1\nLogLevel Info\nLogFile \"%2\"\n")
                       .arg(_port)
                       .arg(_dir.filePath(QStringLiteral("tinyproxy.log")));
    // An ordinary user cannot switch to another identity, so these lines are for root alone.
    if (runningAsRoot()) conf += QStringLiteral("User nobody\nGroup nogroup\n");
    // An empty user leaves the proxy open to clients without credentials. Name and password are
    // written unquoted with a space between them, so neither may contain one.
    if (!user.isEmpty()) conf += QStringLiteral("BasicAuth %1 %2\n").arg(user, password);
    if (!writeFile(_dir.filePath(QStringLiteral("tinyproxy.conf")), conf.toUtf8())) {
        _error = QStringLiteral("cannot write tinyproxy.conf");
        return false;
    }
    _process = std::make_unique<QProcess>();
    _process->setProgram(program("tinyproxy"));
    // -d keeps tinyproxy in the foreground, so that the QProcess stays tied to the daemon itself.
    _process->setArguments({QStringLiteral("-d"), QStringLiteral("-c"),
                            _dir.filePath(QStringLiteral("tinyproxy.conf"))});
    _process->start();
    if (!_process->waitForStarted(5000) || !waitListening(*_process, _port, &_error)) {
        _error += QStringLiteral("\n") + QString::fromUtf8(log());
        stopProcess(_process);
        return false;
    }
    return true;
}

void ForwardProxy::stop() {
    stopProcess(_process);
}

} // namespace velmora::test
