// velmora-devserver --faults SEED:RATE: which routes fail, that sign-in never
// does, and that a seed replays the same faults.
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "dev_server.h"
#include "http_helper.h"

#include <QRegularExpression>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace velmora;
using namespace velmora::test;

namespace {
const QString kEmail = QStringLiteral("ana@example.test");
const QString kPassword = QStringLiteral("correct-horse-1");

QStringList faultLines(const QByteArray& err) {
    QStringList lines;
    for (const QByteArray& line : err.split('\n'))
        if (line.startsWith("fault: ")) lines << QString::fromUtf8(line);
    return lines;
}
} // namespace

class TestDevServerFaults : public QObject {
    Q_OBJECT

    DevServer _server;
    QString _fileUuid;
    QByteArray _content = QByteArray(300000, 'x');
    int _runs = 0; // each run its own seed and folder name, so the fault kinds vary

    void restartWith(const QStringList& args) {
        _server.setExtraArgs(args);
        QVERIFY2(_server.restart(), qPrintable(_server.errorString()));
        _server.takeStandardError();
    }

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY2(_server.addUser(kEmail, "Ana", kPassword), qPrintable(_server.errorString()));
        const QString token = _server.login(kEmail, kPassword);
        auto api = std::make_shared<ApiClient>(_server.restUrl(), token);
        _fileUuid = *QCoro::waitFor(uploadBytes(api, std::nullopt, "datos.bin", _content)).uuid;
    }

    void faultsByRoute_data() {
        QTest::addColumn<QString>("rate");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("faulted");

        const QByteArray folder = R"({"name":"Nueva RUN","parent_id":null})";
        const QByteArray device = R"({"device_uuid":"d-1","name":"portátil"})";
        const QByteArray upload = R"({"name":"a.txt","size":1,"folder_id":null})";
        QTest::newRow("rate 1: change feed")
            << "1" << QByteArray("GET") << "/sync/changes" << QByteArray() << true;
        QTest::newRow("rate 1: download")
            << "1" << QByteArray("GET") << "/sync/download/FILE" << QByteArray() << true;
        QTest::newRow("rate 1: folder tree")
            << "1" << QByteArray("GET") << "/folders/tree" << QByteArray() << true;
        QTest::newRow("rate 1: file list")
            << "1" << QByteArray("GET") << "/files" << QByteArray() << true;
        QTest::newRow("rate 1: folder creation")
            << "1" << QByteArray("POST") << "/folders" << folder << true;
        QTest::newRow("rate 1: upload initiation")
            << "1" << QByteArray("POST") << "/files/upload/initiate" << upload << true;
        QTest::newRow("rate 1: file deletion")
            << "1" << QByteArray("DELETE") << "/sync/files/no-such-file" << QByteArray() << true;
        QTest::newRow("rate 1: folder deletion")
            << "1" << QByteArray("DELETE") << "/folders/999" << QByteArray() << true;
        QTest::newRow("rate 1: sign-in")
            << "1" << QByteArray("POST") << "/auth/login"
            << QByteArray(R"({"email":"ana@example.test","password":"correct-horse-1"})") << false;
        QTest::newRow("rate 1: the session")
            << "1" << QByteArray("GET") << "/auth/me" << QByteArray() << false;
        QTest::newRow("rate 1: device registration")
            << "1" << QByteArray("POST") << "/sync/devices" << device << false;
        QTest::newRow("rate 0: change feed")
            << "0" << QByteArray("GET") << "/sync/changes" << QByteArray() << false;
        QTest::newRow("rate 0: download")
            << "0" << QByteArray("GET") << "/sync/download/FILE" << QByteArray() << false;
        QTest::newRow("rate 0: folder creation")
            << "0" << QByteArray("POST") << "/folders" << folder << false;
    }

    // A faulted request fails (500, a connection cut mid-answer or a stall
    // that ends in a cut) and is logged; the others are answered as usual.
    void faultsByRoute() {
        QFETCH(QString, rate);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, faulted);
        const QString run = QString::number(++_runs);
        restartWith({"--faults", run + ":" + rate, "--fault-stall-ms", "300"});
        const QString token = _server.login(kEmail, kPassword);
        QVERIFY(!token.isEmpty());

        const QString full = "/api/v1" + QString(path).replace("FILE", _fileUuid);
        Http http(_server.restUrl());
        const HttpReply r = http.send(method, full, path == "/auth/login" ? QString() : token,
                                      QByteArray(body).replace("RUN", run.toUtf8()),
                                      body.isEmpty() ? QByteArray() : "application/json");
        // A faulted request is logged at once; a loaded machine may take a while to
        // show it (the wait ends as soon as it comes).
        const QStringList logged = faultLines(_server.takeStandardError(faulted ? 10000 : 300));
        if (faulted) {
            // Qt's client may take a body cut short for a whole one: the
            // length tells.
            const bool cut = r.body.size() < r.header("Content-Length").toLongLong();
            QVERIFY2(r.error != QNetworkReply::NoError || cut,
                     qPrintable(QStringLiteral("%1 answered %2").arg(r.status).arg(r.body)));
            // Qt's client sends a request again once when the connection
            // closes before any answer: the second try may fail too.
            QVERIFY2(logged.size() == 1 || logged.size() == 2, qPrintable(logged.join(u'\n')));
            const QRegularExpression line(
                QStringLiteral("^fault: (500|drop|stall) %1 %2")
                    .arg(QString::fromLatin1(method), QRegularExpression::escape(full)));
            for (const QString& l : logged)
                QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
            if (r.status == 500 && !cut && !r.body.isEmpty())
                QCOMPARE(r.message(), QStringLiteral("fallo inyectado"));
        } else {
            QVERIFY2(r.error == QNetworkReply::NoError,
                     qPrintable(QStringLiteral("%1 answered %2").arg(r.status).arg(r.body)));
            QVERIFY2(logged.isEmpty(), qPrintable(logged.join(u'\n')));
            if (path.startsWith("/sync/download")) QCOMPARE(r.body, _content);
        }
    }

    // The same seed and the same requests give the same faults; a share of
    // them, not all or none.
    void aSeedReplaysItsFaults() {
        QStringList runs[2];
        for (QStringList& run : runs) {
            restartWith({"--faults", "9:0.5", "--fault-stall-ms", "100"});
            const QString token = _server.login(kEmail, kPassword);
            Http http(_server.restUrl());
            QList<bool> failed;
            for (int i = 0; i < 16; ++i)
                failed << (http.get("/api/v1/sync/changes", token).error != QNetworkReply::NoError);
            run = faultLines(_server.takeStandardError(1000));
            // A failure may hide a second fault (Qt's client tries again once).
            QVERIFY(failed.count(true) > 0 && failed.count(true) <= run.size());
        }
        QCOMPARE(runs[0], runs[1]);
        QVERIFY2(runs[0].size() > 0 && runs[0].size() < 16, qPrintable(runs[0].join(u'\n')));
    }

    // Without --faults nothing fails.
    void noFaultsWithoutTheOption() {
        restartWith({});
        const QString token = _server.login(kEmail, kPassword);
        Http http(_server.restUrl());
        for (int i = 0; i < 20; ++i) {
            const HttpReply r = http.get("/api/v1/sync/download/" + _fileUuid, token);
            QCOMPARE(r.error, QNetworkReply::NoError);
            QCOMPARE(r.body.size(), _content.size());
        }
        QVERIFY(faultLines(_server.takeStandardError(300)).isEmpty());
    }

    // A malformed option is refused at start.
    void malformedOptionIsRefused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no rate") << QStringList{"--faults", "5"};
        QTest::newRow("rate above 1") << QStringList{"--faults", "5:1.5"};
        QTest::newRow("negative rate") << QStringList{"--faults", "5:-0.1"};
        QTest::newRow("seed not a number") << QStringList{"--faults", "x:0.1"};
        QTest::newRow("stall not a number")
            << QStringList{"--faults", "5:0.1", "--fault-stall-ms", "soon"};
    }
    void malformedOptionIsRefused() {
        QFETCH(QStringList, args);
        _server.setExtraArgs(args);
        QVERIFY(!_server.restart());
        _server.setExtraArgs({});
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
    }
};

QTEST_GUILESS_MAIN(TestDevServerFaults)
#include "tst_devserver_faults.moc"
