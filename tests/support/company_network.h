#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace velmora::test {

// The real programs a company puts between its people and the server, run
// for a test from a temporary directory and stopped when the object goes.

// nginx in front of a development server: TLS on one port (HTTP/1.1 and
// HTTP/2), the REST API on "/" and the realtime socket (its upgrade passed
// through) on "/app/".
class ReverseProxy {
public:
    struct Options {
        QString certificate; // PEM of the server's certificate and key
        QString key;
        quint16 restPort = 0; // where the server listens (plain HTTP)
        quint16 realtimePort = 0;
        quint16 port = 0; // where nginx listens; 0: a free port
    };
    ReverseProxy() = default;
    ~ReverseProxy();
    ReverseProxy(const ReverseProxy&) = delete;
    ReverseProxy& operator=(const ReverseProxy&) = delete;

    static bool available(); // nginx is installed

    bool start(const Options& options);
    void stop();
    quint16 port() const { return _port; }
    QString url() const; // https://localhost:PORT
    QString errorString() const { return _error; }
    // What nginx logged about the requests it passed on.
    QByteArray accessLog() const;

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
    QString _error;
};

// tinyproxy, an HTTP proxy (plain requests and CONNECT tunnels), optionally
// asking for a user name and password.
class ForwardProxy {
public:
    ForwardProxy() = default;
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    static bool available(); // tinyproxy is installed

    bool start(const QString& user = QString(), const QString& password = QString());
    void stop();
    quint16 port() const { return _port; }
    QString url() const; // http://127.0.0.1:PORT
    QString errorString() const { return _error; }
    // The proxy's log: one line per connection it made on a client's behalf.
    QByteArray log() const;

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
    QString _error;
};

// A free TCP port on 127.0.0.1 (free when asked; nothing holds it).
quint16 freePort();

} // namespace velmora::test
