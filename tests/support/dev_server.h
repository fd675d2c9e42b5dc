#pragma once

#include <QLockFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace velmora::test {

// A real velmora-devserver process for end-to-end tests: free ports on
// 127.0.0.1, a temporary data directory that outlives restarts, killed when
// the object goes away.
//
//   velmora::test::DevServer server;
//   QVERIFY2(server.start(), qPrintable(server.errorString()));
//   QVERIFY(server.addUser("ana@example.test", "Ana", "password-1"));
//   const QString token = server.login("ana@example.test", "password-1");
//   ApiClient api(server.restUrl(), token);
class DevServer {
public:
    struct Options {
        int lockTtlSeconds = 0;         // 0: the server's default (120)
        int activityTimeoutSeconds = 0; // 0: the server's default (30)
        QStringList extraArgs;          // e.g. {"--seed", "demo", "--demo-password", "…"}
    };

    DevServer();
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Keeps the data directory when the object goes (for inspection).
    void keepData() { _dir.setAutoRemove(false); }

    // Arguments added to the command line from the next start on (a restart
    // with other options keeps the data and the ports).
    void setExtraArgs(const QStringList& args) { _options.extraArgs = args; }

    // Starts the server and waits for its two address lines (at most 20 s).
    bool start();
    // Stops and starts again on the same data and the same ports.
    bool restart();
    void stop();
    bool isRunning() const;
    // Holds the process still (SIGSTOP): it keeps its ports, so connections
    // are accepted and never answered, as a hung server or a lost network
    // does. thaw() lets it go on. False where it cannot be done (Windows).
    bool freeze();
    bool thaw();

    QString restUrl() const { return _restUrl; }         // http://127.0.0.1:PORT
    QString realtimeUrl() const { return _realtimeUrl; } // ws://127.0.0.1:PORT
    quint16 restPort() const { return _restPort; }
    quint16 realtimePort() const { return _realtimePort; }
    QString dataDir() const;
    // The realtime application made by the server at its first start.
    QString realtimeKey() const;
    QString realtimeSecret() const;

    // Creates a user (and the company when new) through the add-user
    // sub-command; works while the server runs.
    bool addUser(const QString& email, const QString& name, const QString& password,
                 const QString& company = QStringLiteral("Velmora Test"));
    bool addGroup(const QString& name, const QStringList& memberEmails,
                  const QString& company = QStringLiteral("Velmora Test"));
    // Signs in through POST /api/v1/auth/login; the bearer token, or empty.
    QString login(const QString& email, const QString& password);

    // What the server wrote to its standard error since the last call (waits
    // up to `waitMs` when nothing has come yet).
    QByteArray takeStandardError(int waitMs = 0);

    // Why the last call failed, with the server's standard error.
    QString errorString() const { return _error; }

    static QString executable();

private:
    bool _launch(quint16 restPort, quint16 realtimePort);
    quint16 _claimPort();
    bool _run(const QStringList& args, const QByteArray& input);
    QString _realtimeValue(const char* key) const;

    Options _options;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    QString _restUrl;
    QString _realtimeUrl;
    quint16 _restPort = 0;
    quint16 _realtimePort = 0;
    // The ports this server took, claimed for as long as it lives against
    // the servers of other tests running at the same time.
    std::vector<std::unique_ptr<QLockFile>> _portClaims;
    QString _error;
};

} // namespace velmora::test
