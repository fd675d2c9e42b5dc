// Two accounts on one computer: the command line run in-process on one
// settings file and one data directory (one HOME), against real
// velmora-devserver processes. One account's records never act on another
// account's folder, and a folder without this account's record is adopted by
// merging, never by deleting.
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "app/app_state.h"
#include "async_test.h"
#include "cli/cloudcmd.h"
#include "common/hashing.h"
#include "dev_server.h"
#include "in_process_cli.h"
#include "platform/file_stamp.h"
#include "platform/secret_store.h"
#include "test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::DevServer;
using velmora::test::runTask;

namespace {

const QString kAna = QStringLiteral("ana@velmora.test");
const QString kLuis = QStringLiteral("luis@velmora.test");
const QString kPassword = QStringLiteral("contraseña-de-prueba-1");

// One HOME: the settings, the keychain and the data directory every run shares.
struct Computer : velmora::test::InProcessCli {
    int run(const QStringList& args, const QString& input = {}) {
        return InProcessCli::run(args, input, 120000);
    }
    bool login(const QString& server, const QString& email) {
        return run({"--server", server, "login", email}, kPassword + "\n") == 0;
    }
    QString folder(const QString& name) const { return dir.filePath(name); }
    // The paths of `activity --json`, of the kinds given (all when empty).
    QStringList activity(const QStringList& kinds = {}) {
        QStringList paths;
        if (run({"activity", "--json"}) != 0) return {"<activity failed>"};
        const bj::value list = json::parse(out.trimmed());
        for (const bj::value& v : json::asArray(list)) {
            const bj::object& o = v.as_object();
            if (kinds.isEmpty() || kinds.contains(json::toQString(o.at("kind").as_string())))
                paths << json::toQString(o.at("path").as_string());
        }
        return paths;
    }
};

using Tree = QMap<QString, QString>; // relative path -> SHA-256

Tree localTree(const QString& root) {
    Tree t;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        t.insert(QDir(root).relativeFilePath(path), hashFile(path).sha256);
    }
    return t;
}

Tree serverTree(const std::shared_ptr<ApiClient>& api) {
    Tree t;
    const FilePage page = runTask(api->filesPage(1, 1000));
    for (const RemoteFile& f : page.records.items)
        t.insert(f.name.value_or(QString()), f.hash.value_or(QString()));
    return t;
}

// Each scenario starts from an account with no files.
void emptyAccount(const std::shared_ptr<ApiClient>& api) {
    for (const RemoteFile& f : runTask(api->filesPage(1, 1000)).records.items)
        runTask(api->deleteFile(f.uuid));
}

void writeFiles(const QString& root, const QMap<QString, QByteArray>& files) {
    for (auto it = files.begin(); it != files.end(); ++it)
        test::writeTestFile(root + u'/' + it.key(), it.value());
}

Tree treeOf(const QMap<QString, QByteArray>& files) {
    Tree t;
    for (auto it = files.begin(); it != files.end(); ++it)
        t.insert(it.key(), Sha256::of(it.value()));
    return t;
}

} // namespace

class TstCloudCmdAccounts : public QObject {
    Q_OBJECT

    DevServer _server;
    DevServer _otherServer; // where the same e-mail is another account

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY2(_otherServer.start(), qPrintable(_otherServer.errorString()));
        QVERIFY(_server.addUser(kAna, "Ana", kPassword));
        QVERIFY(_server.addUser(kLuis, "Luis", kPassword, "Otra Empresa"));
        QVERIFY(_otherServer.addUser(kAna, "Ana", kPassword));
    }

    // Ana syncs 30 files (25 of hers, 5 from the server) and signs out; then
    // someone signs in on the same computer and syncs.
    void secondSessionOnTheSameComputer_data() {
        QTest::addColumn<bool>("otherServer");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>(
            "folder"); // "ana": Ana's; "new": empty; "filled": files, no record
        QTest::addColumn<int>("code");
        QTest::newRow("another account of the server, Ana's folder")
            << false << kLuis << "ana" << 1;
        QTest::newRow("the same e-mail on another server, Ana's folder")
            << true << kAna << "ana" << 1;
        QTest::newRow("another account, a folder of its own") << false << kLuis << "new" << 0;
        QTest::newRow("another account adopts a filled folder by merging")
            << false << kLuis << "filled" << 0;
        QTest::newRow("Ana signs in again and resumes") << false << kAna << "ana" << 0;
    }
    void secondSessionOnTheSameComputer() {
        try {
            scenario();
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

    // Whose folder it is is settled when a sync of it starts, not when one
    // ends well: a first sync that fails (here the server is down) still
    // makes the folder its account's, so the other account is refused it;
    // and that refusal leaves nothing behind that stops the owner.
    void aFolderIsTheFirstChoosers_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("firstFails");
        QTest::newRow("Ana's first sync fails: her folder all the same") << kAna << kLuis << true;
        QTest::newRow("Ana's first sync ends well, Luis is refused, Ana resumes")
            << kAna << kLuis << false;
        QTest::newRow("Luis's first sync of a folder nobody chose fails: his")
            << kLuis << kAna << true;
    }
    void aFolderIsTheFirstChoosers() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, firstFails);
        try {
            Computer pc;
            const QString dir = pc.folder("Velmora");
            const auto firstApi =
                std::make_shared<ApiClient>(_server.restUrl(), _server.login(first, kPassword));
            const auto secondApi =
                std::make_shared<ApiClient>(_server.restUrl(), _server.login(second, kPassword));
            emptyAccount(firstApi);
            emptyAccount(secondApi);
            runTask(uploadBytes(firstApi, std::nullopt, "del servidor.txt", "del primero"));
            runTask(uploadBytes(secondApi, std::nullopt, "suyo.txt", "del segundo"));
            writeFiles(dir, {{"aquí-1.txt", "local 1"}, {"aquí-2.txt", "local 2"}});

            QVERIFY(pc.login(_server.restUrl(), first));
            if (firstFails) _server.stop();
            const int firstCode = pc.run({"sync", dir, "--once"});
            const QString firstErr = pc.err;
            if (firstFails) QVERIFY2(_server.start(), qPrintable(_server.errorString()));
            QVERIFY2(firstCode == (firstFails ? 1 : 0), qPrintable(firstErr));
            const Tree held = localTree(dir);
            const QStringList firstActivity = pc.activity();
            QCOMPARE(pc.run({"logout"}), 0);

            QVERIFY(pc.login(_server.restUrl(), second));
            const Tree secondSpace = serverTree(secondApi);
            QCOMPARE(pc.run({"sync", dir, "--once"}), 1);
            QVERIFY2(pc.err.contains("otra cuenta") && pc.err.contains(dir), qPrintable(pc.err));
            QCOMPARE(localTree(dir), held);
            QCOMPARE(serverTree(secondApi), secondSpace);
            QCOMPARE(pc.run({"logout"}), 0);

            // The owner signs in again: the folder is still its own.
            QVERIFY(pc.login(_server.restUrl(), first));
            QVERIFY2(pc.run({"sync", dir, "--once"}) == 0, qPrintable(pc.err));
            const Tree merged = treeOf({{"del servidor.txt", "del primero"},
                                        {"aquí-1.txt", "local 1"},
                                        {"aquí-2.txt", "local 2"}});
            QCOMPARE(localTree(dir), merged);
            QCOMPARE(serverTree(firstApi), merged);
            // Resumed from its record: nothing came down or went up again.
            if (!firstFails) QCOMPARE(pc.activity(), firstActivity);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

private:
    void scenario() {
        QFETCH(bool, otherServer);
        QFETCH(QString, email);
        QFETCH(QString, folder);
        QFETCH(int, code);
        Computer pc;
        const QString anaDir = pc.folder("Velmora");
        const auto anaApi =
            std::make_shared<ApiClient>(_server.restUrl(), _server.login(kAna, kPassword));
        emptyAccount(anaApi);
        QMap<QString, QByteArray> anas;
        for (int i = 1; i <= 25; ++i)
            anas.insert(QStringLiteral("ana-%1.txt").arg(i), "de Ana " + QByteArray::number(i));
        writeFiles(anaDir, anas);
        for (int i = 1; i <= 5; ++i) {
            const QString name = QStringLiteral("web-%1.txt").arg(i);
            const QByteArray bytes = "web " + QByteArray::number(i);
            runTask(uploadBytes(anaApi, std::nullopt, name, bytes));
            anas.insert(name, bytes);
        }
        QVERIFY(pc.login(_server.restUrl(), kAna));
        QVERIFY2(pc.run({"sync", anaDir, "--once"}) == 0, qPrintable(pc.err));
        const Tree anaTree = treeOf(anas);
        QCOMPARE(localTree(anaDir), anaTree);
        QCOMPARE(serverTree(anaApi), anaTree);
        const QStringList anaActivity = pc.activity();
        QCOMPARE(pc.activity({"downloaded"}).size(), 5);
        const std::optional<FileStamp> stampBefore = fileStamp(anaDir + "/web-1.txt");
        QCOMPARE(pc.run({"logout"}), 0);

        DevServer& server = otherServer ? _otherServer : _server;
        const auto api =
            std::make_shared<ApiClient>(server.restUrl(), server.login(email, kPassword));
        const bool sameAccount = !otherServer && email == kAna;
        if (!sameAccount) {
            emptyAccount(api);
            runTask(uploadBytes(api, std::nullopt, "suyo.txt", "del otro"));
        }
        QVERIFY(pc.login(server.restUrl(), email));
        // Nothing of Ana's is shown to another account.
        if (!sameAccount) QCOMPARE(pc.activity(), QStringList());

        QString dir = anaDir;
        Tree expectedHere = anaTree;
        if (folder == "new") {
            dir = pc.folder("Luis");
            expectedHere = serverTree(api);
        } else if (folder == "filled") {
            dir = pc.folder("Antigua");
            runTask(uploadBytes(api, std::nullopt, "igual.txt", "lo mismo"));
            runTask(uploadBytes(api, std::nullopt, "distinto.txt", "del servidor"));
            writeFiles(dir, {{"igual.txt", "lo mismo"},
                             {"distinto.txt", "de aquí"},
                             {"solo aquí.txt", "local"}});
            expectedHere = treeOf({{"suyo.txt", "del otro"},
                                   {"igual.txt", "lo mismo"},
                                   {"distinto.txt", "del servidor"},
                                   {"distinto (conflicted copy).txt", "de aquí"},
                                   {"solo aquí.txt", "local"}});
        }
        const Tree serverBefore = serverTree(api);
        // A folder not there yet is made by the sync when asked to.
        QCOMPARE(pc.run({"sync", dir, "--once", "--create"}), code);
        if (code != 0) {
            QVERIFY2(pc.err.contains("otra cuenta") && pc.err.contains(anaDir), qPrintable(pc.err));
            QCOMPARE(serverTree(api), serverBefore);
        } else {
            // Only the run's summary.
            QVERIFY2(pc.err.endsWith(" en conflicto\n") && pc.err.count(u'\n') == 1,
                     qPrintable(pc.err));
            QCOMPARE(localTree(dir), expectedHere);
            QCOMPARE(serverTree(api), expectedHere);
        }
        // Ana's folder and Ana's files on the server are as she left them.
        QCOMPARE(localTree(anaDir), anaTree);
        QCOMPARE(serverTree(anaApi), anaTree);
        if (sameAccount) {
            // Resumed from her record: nothing came down again.
            QCOMPARE(pc.activity(), anaActivity);
            QCOMPARE(fileStamp(anaDir + "/web-1.txt"), stampBefore);
        } else {
            for (const QString& path : pc.activity())
                QVERIFY2(!anaActivity.contains(path), qPrintable(path));
        }
    }
};

QTEST_GUILESS_MAIN(TstCloudCmdAccounts)
#include "tst_cloudcmd_accounts.moc"
