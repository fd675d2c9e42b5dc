// velmora-devserver against Pusher code we did not write: the pusher-js
// client and the `pusher` server library's channel authoriser (Node.js, the
// packages installed by the server_interop_npm fixture).
#include "dev_server.h"
#include "http_helper.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

using namespace velmora;
using namespace velmora::test;

namespace {
const QString kPassword = QStringLiteral("correct-horse-1");
}

// Qt Test runs initTestCase first, and it fills the tokens, uuid and file id that both tests read.
// Each test hands what its Node script needs to node() as environment variables and judges the
// script by its exit code, quoting its output on failure.
class TestPusherInterop : public QObject {
    Q_OBJECT

    DevServer _server;
    std::unique_ptr<Http> _http;
    QString _ana, _ben, _uuid;
    qint64 _fileId = 0;

    // Runs one script; yields its exit code, with its output on failure.
    int node(const QString& script, const QMap<QString, QString>& vars, QString* output) {
        // The script inherits the system environment, then NODE_PATH so that it can load the
        // installed packages, then the caller's variables. Standard error is merged into standard
        // output, so an uncaught exception's stack trace lands in *output too.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NODE_PATH", QStringLiteral(VELMORA_INTEROP_MODULES));
        env.insert("NODE_NO_WARNINGS", "1");
        // Inserted last, so a caller's value replaces an inherited variable of the same name.
        for (auto it = vars.begin(); it != vars.end(); ++it)
            env.insert(it.key(), it.value());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStandardPaths::findExecutable("node"),
                {QStringLiteral(VELMORA_INTEROP_SOURCE_DIR) + "/" + script});
        if (!p.waitForFinished(30000)) p.kill();
        *output = QString::fromUtf8(p.readAll());
        // A crashed process has no meaningful exit code, so it yields -1, which the callers' check
        // for 0 rejects.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

private slots:
    void initTestCase() {
        // Both checks come before the server starts. A failure in initTestCase makes Qt Test skip
        // the test functions, so a missing tool is reported once, here.
        if (QStandardPaths::findExecutable("node").isEmpty())
            QFAIL("Node.js (node) is not installed");
        QVERIFY2(QFile::exists(QStringLiteral(VELMORA_INTEROP_MODULES) + "/pusher-js/package.json"),
                 "pusher-js is not installed: run the server_interop_npm test first (npm ci)");
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        // Ana is added before Ben because the 2 passed to shareEditableFile below is Ben's user
        // id.
        QVERIFY(_server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(_server.addUser("ben@example.test", "Ben Núñez", kPassword));
        _ana = _server.login("ana@example.test", kPassword);
        _ben = _server.login("ben@example.test", kPassword);
        _http = std::make_unique<Http>(_server.restUrl());
        // Ana's file in a folder Ben may edit.
        const std::optional<SharedFile> shared = shareEditableFile(*_http, _ana, 2);
        // A failed QVERIFY returns from the function, so the empty optional is not dereferenced
        // below.
        QVERIFY(shared);
        _uuid = shared->uuid;
        _fileId = shared->id;
    }

    // Ana's token watches the file's channel while Ben's takes the lock. The accented name must
    // survive the server, the script and the UTF-8 decoding in node() to match at the end.
    void pusherJsHearsAnotherUsersLock() {
        const QUrl ws(_server.realtimeUrl());
        QString output;
        const int code = node("presence_lock.js",
                              {{"VELMORA_REST", _server.restUrl()},
                               {"VELMORA_WS_HOST", ws.host()},
                               {"VELMORA_WS_PORT", QString::number(ws.port())},
                               {"VELMORA_KEY", _server.realtimeKey()},
                               {"WATCHER_TOKEN", _ana},
                               {"LOCKER_TOKEN", _ben},
                               {"LOCKER_NAME", "Ben Núñez"},
                               {"FILE_ID", QString::number(_fileId)},
                               {"FILE_UUID", _uuid}},
                              &output);
        QVERIFY2(code == 0, qPrintable(output));
        // Checked besides the exit code, so a script that ends normally without reporting the
        // event still fails.
        QVERIFY(output.contains("FileEditingStarted by Ben Núñez"));
    }

    // The server signs a subscription through its REST endpoint, and the script gets that
    // signature together with the key, secret, socket id and channel that went into it. The
    // channel data is passed on as the exact text the server returned, because the signature
    // covers its bytes and a reserialised copy might differ.
    void signaturesAgreeWithPusherLibrary() {
        // No connection is opened here; the endpoint signs for whatever well-formed id the request
        // names.
        const QByteArray socketId = "81234.5678901";
        const QByteArray channel = "presence-file." + _uuid.toLatin1();
        const HttpReply r = _http->send("POST", "/api/broadcasting/auth", _ben,
                                        "socket_id=" + socketId + "&channel_name=" + channel,
                                        "application/x-www-form-urlencoded");
        QCOMPARE(r.status, 200);
        // The app id is taken from the server's data directory, while the key and secret come from
        // DevServer's accessors.
        QFile creds(_server.dataDir() + "/realtime.json");
        QVERIFY(creds.open(QIODevice::ReadOnly));
        const bj::object app = json::parse(QByteArrayView(creds.readAll())).as_object();
        QString output;
        const int code =
            node("signature.js",
                 {{"APP_ID", json::toQString(app.at("app_id").as_string())},
                  {"VELMORA_KEY", _server.realtimeKey()},
                  {"VELMORA_SECRET", _server.realtimeSecret()},
                  {"SOCKET_ID", QString::fromLatin1(socketId)},
                  {"CHANNEL", QString::fromLatin1(channel)},
                  {"SERVER_AUTH", json::toQString(r.json().as_object().at("auth").as_string())},
                  {"SERVER_CHANNEL_DATA",
                   json::toQString(r.json().as_object().at("channel_data").as_string())}},
                 &output);
        QVERIFY2(code == 0, qPrintable(output));
    }
};

// No GUI application object is created, so the test runs without a display.
QTEST_GUILESS_MAIN(TestPusherInterop)
#include "tst_pusher_interop.moc"
