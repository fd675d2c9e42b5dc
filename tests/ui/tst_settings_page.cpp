// The settings page's controller: what it accepts of the fields, what reaches
// the settings file and the keychain, and the diagnostic archive.
#include "api/http_transfer.h"
#include "app/app_state.h"
#include "async_test.h"
#include "common/errors.h"
#include "platform/secret_store.h"
#include "temp_world.h"
#include "test_certificates.h"
#include "ui/diagnostics.h"
#include "ui/settings_page.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::runTask;

namespace {

// A secret store that lets the test look inside.
class PeekSecrets : public SecretStore {
public:
    // A key that was never written, or was removed, gives nullopt, which is not the same as a
    // stored empty string. None of the three operations awaits anything, so they have no
    // intermediate state a test could run into.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_return values.contains(key) ? std::optional(values.value(key)) : std::nullopt;
    }
    // Replaces the value of a key that is already there, so a test finds the latest one.
    QCoro::Task<void> write(QString key, QString value) override {
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        values.remove(key);
        co_return;
    }
    // Public so that a test can compare the stored secrets directly: it keeps its own shared_ptr
    // to the store it hands to AppState, and both see this same hash.
    QHash<QString, QString> values;
};

// A file that cannot be opened gives empty bytes, just like an empty file, so a check that some
// text is present fails in both cases.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The tests work on temporary files and their own AppState, but some state belongs to the process
// and outlives a test: the transfers' speed limits, the proxy in use and the working directory. A
// test that changes one of these has to put it back, or later tests start from it.
class TstSettingsPage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and each data row, failed ones too, so limits
    // set by one test do not slow or confuse the next.
    void cleanup() { http::setSpeedLimits({}); }

    void speedLimitText_data() {
        QTest::addColumn<QString>("text");
        // The number is in units of 1024 bytes per second. -1 stands for an expected exception and
        // is not a value the parser is meant to return.
        QTest::addColumn<int>("kbps"); // -1: refused
        // Blank and "0" both mean unlimited and share the value 0, so the caller needs no separate
        // case for an empty field.
        QTest::newRow("blank is none") << "  " << 0;
        QTest::newRow("zero is none") << "0" << 0;
        QTest::newRow("a number") << " 512 " << 512;
        // The upper bound is inclusive: 10000000 passes and the next integer is refused, not
        // clamped.
        QTest::newRow("the largest") << "10000000" << 10000000;
        QTest::newRow("past the largest") << "10000001" << -1;
        QTest::newRow("negative") << "-5" << -1;
        // The value 5 would be in range; it is the form of the text that is refused.
        QTest::newRow("plus sign") << "+5" << -1;
        QTest::newRow("decimal") << "1.5" << -1;
        QTest::newRow("with a unit") << "100 KB/s" << -1;
        // Twenty digits exceed 64 bits as well as int, so this row catches a conversion that wraps
        // or saturates where it has to report failure.
        QTest::newRow("beyond any int") << "99999999999999999999" << -1;
    }
    void speedLimitText() {
        QFETCH(QString, text);
        QFETCH(int, kbps);
        try {
            // On a refused row a normal return ends in failure too: if "-5" came back as 0, the
            // comparison with -1 would not hold. Such a row passes through the catch below.
            QCOMPARE(SettingsPage::parseSpeedLimit(text, QStringLiteral("subida")), kbps);
        } catch (const Error& e) {
            // An exception is right just for the rows marked -1; for a valid text the parser's own
            // message becomes the failure text.
            QVERIFY2(kbps < 0, e.what());
            // The second argument names the direction, and the message has to carry it, so that
            // the user can tell which of the two fields is wrong.
            QVERIFY(e.text().contains(QStringLiteral("límite de subida")));
        }
    }

    // What the manual proxy's fields make, as AppState::setProxy takes it; a
    // password with URL syntax in it survives the trip.
    void manualProxy_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("url"); // empty: refused
        // The spaces around the host are dropped, as text pasted into the field often brings them
        // along.
        QTest::newRow("host and port") << " proxy.acme.test "
                                       << "3128"
                                       << ""
                                       << ""
                                       << "http://proxy.acme.test:3128";
        QTest::newRow("user") << "10.0.0.1"
                              << "8080"
                              << "ana"
                              << ""
                              << "http://ana@10.0.0.1:8080";
        // In the password @ becomes %40, / becomes %2F and % becomes %25. The colon may stay,
        // since the first colon after the user name is the one that separates the password.
        QTest::newRow("password with @ : / %") << "proxy"
                                               << "3128"
                                               << "ana"
                                               << "p@ss:w/o%rd"
                                               << "http://ana:p%40ss:w%2Fo%25rd@proxy:3128";
        // The brackets keep the address's own colons apart from the one before the port. Without
        // brackets a colon in the host is refused, as the "port in the host" row shows.
        QTest::newRow("IPv6 in brackets") << "[::1]"
                                          << "3128"
                                          << ""
                                          << ""
                                          << "http://[::1]:3128";
        QTest::newRow("no host") << ""
                                 << "3128"
                                 << ""
                                 << ""
                                 << "";
        QTest::newRow("scheme in the host") << "http://proxy"
                                            << "3128"
                                            << ""
                                            << ""
                                            << "";
        QTest::newRow("port in the host") << "proxy:3128"
                                          << "3128"
                                          << ""
                                          << ""
                                          << "";
        QTest::newRow("no port") << "proxy"
                                 << ""
                                 << ""
                                 << ""
                                 << "";
        // With the next row this fixes the accepted ports at 1 to 65535: 0 and 65536 lie just
        // outside.
        QTest::newRow("port 0") << "proxy"
                                << "0"
                                << ""
                                << ""
                                << "";
        QTest::newRow("port past 65535") << "proxy"
                                         << "65536"
                                         << ""
                                         << ""
                                         << "";
        // Refused rather than dropped in silence, so that the user learns the password would not
        // be used.
        QTest::newRow("password without user") << "proxy"
                                               << "3128"
                                               << ""
                                               << "x"
                                               << "";
    }
    void manualProxy() {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, url);
        try {
            // The fields go out and back: manualProxy() joins them into one URL, and parse() takes
            // it apart again, handing the password out through its second argument. User and
            // password must return exactly as typed, which fails if either side skips or repeats
            // the percent encoding.
            const QString made = SettingsPage::manualProxy(host, port, user, password);
            QCOMPARE(made, url);
            QString split;
            const ProxySetting parsed = ProxySetting::parse(made, &split);
            QCOMPARE(split, password);
            QCOMPARE(parsed.url.userName(), user);
        } catch (const Error& e) {
            // Rows with an expected URL must not throw. A row without one fails in the comparison
            // above if the fields were accepted after all.
            QVERIFY2(url.isEmpty(), e.what());
        }
    }

    // The window's proxy goes through the session's own setter: the password
    // to the keychain, never to the file; a blank password field keeps it
    // for the same proxy and user, and "none" forgets it.
    void proxyPasswordStaysInTheKeychain() {
        test::TempWorld world;
        const QString ini = world.path(QStringLiteral("s.ini"));
        auto secrets = std::make_shared<PeekSecrets>();
        AppState app(std::make_unique<QSettings>(ini, QSettings::IniFormat), secrets);
        runTask(app.init());
        SettingsPage page;
        page.setAppState(&app);
        // Holds the characters that have a meaning in a URL, next to a plain part, "s3cr3t", that
        // percent encoding leaves unchanged.
        const QString password = QStringLiteral("s3cr3t:@/%x");
        runTask(page.applyProxyNow(QStringLiteral("manual"), QStringLiteral("proxy.acme.test"),
                                   QStringLiteral("3128"), QStringLiteral("ana"), password));
        QCOMPARE(page.proxyError(), QString());
        QCOMPARE(page.proxyMode(), QStringLiteral("manual"));
        QCOMPARE(page.proxyHost(), QStringLiteral("proxy.acme.test"));
        QCOMPARE(page.proxyPort(), QStringLiteral("3128"));
        QCOMPARE(page.proxyUser(), QStringLiteral("ana"));
        QVERIFY(page.proxyHasPassword());
        QCOMPARE(secrets->values.value(QStringLiteral("proxy_password")), password);
        QSettings stored(ini, QSettings::IniFormat);
        // The stored URL keeps the user but no password. QSettings objects on one file share their
        // state within a process, so this one sees what the app has set.
        QCOMPARE(stored.value(QStringLiteral("proxy")).toString(),
                 QStringLiteral("http://ana@proxy.acme.test:3128"));
        // Searching for the plain part finds the password in raw and in percent-encoded form
        // alike.
        QVERIFY(!fileBytes(ini).contains("s3cr3t"));
        // The proxy in use does carry the password, decoded, although the setting lacks it: the
        // two are joined again for the transfers.
        QCOMPARE(proxyFor(QUrl(QStringLiteral("https://cloud.acme.test")))->password(), password);

        // Saved again with the password field blank (the page never shows it).
        runTask(page.applyProxyNow(QStringLiteral("manual"), QStringLiteral("proxy.acme.test"),
                                   QStringLiteral("3129"), QStringLiteral("ana"), QString()));
        // Only the port differs from the first save, 3129 for 3128. That still counts as the same
        // proxy and user, so the blank field means "keep" and not "erase".
        QCOMPARE(secrets->values.value(QStringLiteral("proxy_password")), password);
        QCOMPARE(page.proxyPort(), QStringLiteral("3129"));
        // Refused: nothing changes, the reason is shown.
        runTask(page.applyProxyNow(QStringLiteral("manual"), QStringLiteral("proxy.acme.test"),
                                   QStringLiteral("puerto"), QStringLiteral("ana"), QString()));
        QVERIFY(page.proxyError().contains(QLatin1String("puerto")));
        // Still the port of the last accepted save: the bad input reaches neither the setting nor
        // what the page shows.
        QCOMPARE(page.proxyPort(), QStringLiteral("3129"));
        runTask(page.applyProxyNow(QStringLiteral("none"), {}, {}, {}, {}));
        // An accepted change also clears the error left by the refused one.
        QCOMPARE(page.proxyError(), QString());
        QCOMPARE(page.proxyMode(), QStringLiteral("none"));
        QVERIFY(!secrets->values.contains(QStringLiteral("proxy_password")));
        // Goes back to the system's proxy, because cleanup() resets just the speed limits and the
        // mode set here would last into the tests that follow.
        runTask(page.applyProxyNow(QStringLiteral("system"), {}, {}, {}, {}));
    }

    // The company CA: a file that is not one is refused in words and changes
    // nothing; a good one shows whom it names.
    void companyCaFile() {
        test::TempWorld world;
        auto secrets = std::make_shared<PeekSecrets>();
        AppState app(
            std::make_unique<QSettings>(world.path(QStringLiteral("s.ini")), QSettings::IniFormat),
            secrets);
        runTask(app.init());
        SettingsPage page;
        page.setAppState(&app);
        const QString junk = world.path(QStringLiteral("junk.pem"));
        // This file exists and can be read, so it gets as far as the search for certificates; the
        // missing file further down fails earlier, with a different message.
        QFile f(junk);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("esto no es un certificado\n");
        f.close();
        runTask(page.setCaFileNow(junk));
        QVERIFY2(page.caError().contains(QStringLiteral("no contiene ningún certificado")),
                 qPrintable(page.caError()));
        // Empty because no CA was set before: the refused path must not be kept.
        QCOMPARE(page.caFile(), QString());
        runTask(page.setCaFileNow(world.path(QStringLiteral("missing.pem"))));
        QVERIFY2(page.caError().startsWith(QLatin1String("No se pudo leer el archivo")),
                 qPrintable(page.caError()));

        // Created only after both refusals, so the good file also shows that an earlier error does
        // not stick.
        test::TestCa ca(world.home(), QStringLiteral("Empresa-CA"));
        runTask(page.setCaFileNow(ca.files().cert));
        QCOMPARE(page.caError(), QString());
        QCOMPARE(page.caFile(), ca.files().cert);
        // The expected name is read from the certificate itself, so the test does not depend on
        // how TestCa builds the common name from its argument.
        QVERIFY2(page.caSubject().contains(
                     ca.certificate().subjectInfo(QSslCertificate::CommonName).value(0)),
                 qPrintable(page.caSubject()));
        QVERIFY(page.caSubject().contains(QStringLiteral("válido hasta el")));
        // An empty path is the way to remove the CA: it is no error, and the subject goes along
        // with the file.
        runTask(page.setCaFileNow(QString()));
        QCOMPARE(page.caFile(), QString());
        QCOMPARE(page.caSubject(), QString());
    }

    // The limits reach the transfers at once, and are kept.
    void limitsReachTheTransfers() {
        test::TempWorld world;
        const QString ini = world.path(QStringLiteral("s.ini"));
        AppState app(std::make_unique<QSettings>(ini, QSettings::IniFormat),
                     std::make_shared<PeekSecrets>());
        runTask(app.init());
        SettingsPage page;
        page.setAppState(&app);
        // The upload field comes first. The blank download field means no limit, hence the 0 in
        // the pair below.
        page.applyLimits(QStringLiteral("512"), QString());
        QCOMPARE(page.limitsError(), QString());
        // 512 in the field becomes 512 * 1024 = 524288 bytes per second. The extra parentheses
        // keep the comma inside the braces from splitting the macro's arguments.
        QCOMPARE(http::speedLimits(), (http::SpeedLimits{512 * 1024, 0}));
        QCOMPARE(page.uploadLimitText(), QStringLiteral("512"));
        page.applyLimits(QStringLiteral("mucho"), QStringLiteral("100"));
        QVERIFY(!page.limitsError().isEmpty());
        // Both fields are accepted together or not at all: the valid "100" would have made the
        // second value 102400, but the bad upload text holds it back.
        QCOMPARE(http::speedLimits(), (http::SpeedLimits{512 * 1024, 0})); // unchanged
        // Clears the limits of the process first; otherwise the check after the second init()
        // would pass on the values still in force.
        http::setSpeedLimits({});
        // A new start of the program applies what was kept.
        AppState again(std::make_unique<QSettings>(ini, QSettings::IniFormat),
                       std::make_shared<PeekSecrets>());
        runTask(again.init());
        QCOMPARE(http::speedLimits(), (http::SpeedLimits{512 * 1024, 0}));
    }

    // The archive opens with unzip, holds its four parts, and carries
    // neither the token nor the proxy's password, wherever they were.
    // What the pickers answer: Qt's own save picker gives a bare path, its
    // open picker a file URL; anything that names no file of this computer
    // by an absolute path is refused (it used to land as ".zip" in the
    // program's working directory).
    void pickedFile_data() {
        QTest::addColumn<QUrl>("answer");
        QTest::addColumn<QString>("path"); // empty: refused
        // fromLocalFile() gives a URL with the file scheme, while QUrl of a bare path has no
        // scheme at all. QUrl::toLocalFile() returns nothing for the latter, so the two forms need
        // separate handling.
        QTest::newRow("file URL") << QUrl::fromLocalFile("/tmp/soporte/diag.zip")
                                  << "/tmp/soporte/diag.zip";
        QTest::newRow("bare path (save picker)")
            << QUrl("/tmp/soporte/diag.zip") << "/tmp/soporte/diag.zip";
        QTest::newRow("bare path with a space")
            << QUrl("/tmp/mis datos/diag.zip") << "/tmp/mis datos/diag.zip";
        // Without a leading slash the place would depend on the working directory, so the name is
        // refused and not completed.
        QTest::newRow("relative name") << QUrl("diag.zip") << "";
        // The trailing slash leaves no file name to write to, even though the URL is local and
        // absolute.
        QTest::newRow("a folder") << QUrl::fromLocalFile("/tmp/soporte/") << "";
        QTest::newRow("remote URL") << QUrl("https://x.test/diag.zip") << "";
        QTest::newRow("nothing") << QUrl() << "";
    }
    void pickedFile() {
        QFETCH(QUrl, answer);
        QFETCH(QString, path);
        // A refusal is a nullopt, turned here into the empty string that the rows use for it.
        QCOMPARE(SettingsPage::pickedFile(answer).value_or(QString()), path);
    }

    // The save picker's bare path is where the archive goes; a refused answer
    // writes nothing and says why.
    void diagnosticArchiveGoesWherePicked() {
        QTemporaryDir dir;
        const QDir cwd = QDir::current();
        // Makes the temporary directory the working one, so that a file written under a relative
        // or empty name would land where the last check looks.
        QDir::setCurrent(dir.path());
        SettingsPage page;
        // Must be connected before the first call: the messages are counted right after
        // createDiagnostics() returns, without running the event loop. The page gets no AppState
        // here, and the archive is made all the same.
        QSignalSpy messages(&page, &SettingsPage::message);
        const QString zip = dir.filePath(QStringLiteral("soporte/diag.zip"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("soporte"))));
        page.createDiagnostics(QUrl(zip));
        // value(0) yields an empty entry when no message came, where at(0) would stop the program
        // before the failure is reported.
        QVERIFY2(QFile::exists(zip), qPrintable(messages.value(0).value(0).toString()));
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages.at(0).at(0).toString().contains(QStringLiteral("guardado")));

        page.createDiagnostics(QUrl(QStringLiteral("https://x.test/diag.zip")));
        // One message per call, whether it succeeds or is refused, so the count goes from 1 to 2.
        QCOMPARE(messages.size(), 2);
        QVERIFY2(messages.at(1).at(0).toString().startsWith(
                     QStringLiteral("No se pudo crear el archivo de diagnóstico")),
                 qPrintable(messages.at(1).at(0).toString()));
        // Lists just the files directly in the working directory; the good archive lies in the
        // subfolder "soporte" and does not count.
        QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        // Has to happen before the QTemporaryDir goes out of scope and deletes the directory the
        // process is standing in.
        QDir::setCurrent(cwd.path());
    }

    void diagnosticArchiveHasNoSecret() {
        // An independent program reads the archive, so the test does not rely on the writer's own
        // idea of the format. Where it is absent the test is skipped, not failed.
        if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
            QSKIP("unzip is not installed (scripts/setup installs it)");
        QTemporaryDir dir;
        const QString token = QStringLiteral("tok-9f8e7d6c5b4a");
        // The colon and the @ give the password a second form, pw%3A%40clave, which is the one
        // inside the proxy URL. Both forms are searched for below.
        const QString password = QStringLiteral("pw:@clave");
        QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("server_url"), QStringLiteral("https://cloud.acme.test"));
        // A single arg() call is enough here; a further one would take the %3 of the encoded "%3A"
        // for a placeholder.
        settings.setValue(QStringLiteral("proxy"),
                          QStringLiteral("http://ana:%1@proxy:3128")
                              .arg(QString::fromUtf8(QUrl::toPercentEncoding(password))));
        settings.setValue(QStringLiteral("token"), token); // a file from before the keychain
        // The secret sits in a nested key, so looking at top-level names alone would miss it.
        settings.setValue(QStringLiteral("accounts/abc/proxy_password"), password);
        settings.sync();
        const QString log = dir.filePath(QStringLiteral("velmora-cloud.log"));
        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::WriteOnly));
        // Both values go into the log in plain text. Passing them in one arg() call keeps a % in
        // the first from being read as a placeholder for the second.
        logFile.write(QStringLiteral("2024-05-01T10:00:00.000  Bearer %1\n2024-05-01T10:00:01.000  "
                                     "proxy %2\n")
                          .arg(token, password)
                          .toUtf8());
        logFile.close();
        const QString manifest = dir.filePath(QStringLiteral("manifest.json"));
        QFile m(manifest);
        QVERIFY(m.open(QIODevice::WriteOnly));
        // One file entry and cursor 42 are the figures that the summary is checked for further
        // down.
        m.write(R"({"cursor":42,"files":{"a.txt":{"uuid":"u1","sha256":"00","synced_at":"x"}},)"
                R"("folders":{},"root":"/home/ana/Velmora"})");
        m.close();

        DiagnosticSources sources;
        sources.logFile = log;
        sources.manifestFile = manifest;
        sources.syncFolder = QStringLiteral("/home/ana/Velmora");
        // A plain pointer to the local object above, which outlives the call that reads it.
        sources.settings = &settings;
        sources.secrets = {token, password};
        const QString zip = dir.filePath(QStringLiteral("diag.zip"));
        writeDiagnosticArchive(zip, sources);

        QProcess unzip;
        // -t makes unzip read each entry and compare its checksum without writing anything; the
        // second run extracts. The same QProcess can be started again because the first run has
        // been waited for.
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
        QVERIFY(unzip.waitForFinished(30000));
        QCOMPARE(unzip.exitCode(), 0);
        const QString out = dir.filePath(QStringLiteral("out"));
        unzip.start(QStringLiteral("unzip"),
                    {QStringLiteral("-q"), zip, QStringLiteral("-d"), out});
        QVERIFY(unzip.waitForFinished(30000));
        QCOMPARE(unzip.exitCode(), 0);
        QByteArray everything = fileBytes(zip);
        for (const char* part :
             {"velmora-cloud.log", "ajustes.txt", "sincronizacion.txt", "versiones.txt"})
            QVERIFY2(QFile::exists(out + u'/' + QLatin1String(part)), part);
        for (const QString& secret :
             {token, password, QString::fromUtf8(QUrl::toPercentEncoding(password))})
            QVERIFY2(!everything.contains(secret.toUtf8()), qPrintable(secret));
        const QByteArray summary = fileBytes(out + QStringLiteral("/sincronizacion.txt"));
        QVERIFY2(summary.contains("Archivos registrados: 1"), summary.constData());
        QVERIFY(summary.contains("Cursor de cambios: 42"));
        // The manifest names a.txt, but the summary may give no more than the number of files,
        // since file names can be private too.
        QVERIFY(!summary.contains("a.txt")); // counts, not names
        const QByteArray kept = fileBytes(out + QStringLiteral("/ajustes.txt"));
        QVERIFY2(kept.contains("server_url = https://cloud.acme.test"), kept.constData());
        // The user stays in the proxy URL and the password is cut out, so the line remains useful
        // for support.
        QVERIFY(kept.contains("proxy = http://ana@proxy:3128"));
        // A secret setting keeps its name and loses its value: the reader can see that a token was
        // stored in the file.
        QVERIFY(kept.contains("token = (oculto)"));
        QVERIFY(fileBytes(out + QStringLiteral("/versiones.txt")).contains("libcurl: "));
    }
};

// Unlike QTEST_APPLESS_MAIN this creates an application object, which Qt's event loop needs.
QTEST_MAIN(TstSettingsPage)
#include "tst_settings_page.moc"
