// Request-level tests of velmora-devserver's REST API, run against the real
// server process (and, for uploads, through the client's own ApiClient).
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "common/errors.h"
#include "dev_server.h"
#include "http_helper.h"

#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace velmora;
using namespace velmora::test;

namespace {
// Each account the tests add is given this password, so any test can sign a user in again without
// keeping more than the address.
const QString kPassword = QStringLiteral("correct-horse-1");

// The key must be there and hold a whole number that fits qint64: at() and to_number() throw
// otherwise, so a reply of the wrong shape ends in an exception instead of passing as id 0. A
// bj::object argument works too, through a temporary bj::value.
qint64 idOf(const bj::value& v) {
    return v.as_object().at("id").to_number<qint64>();
}
// QCoro 0.8's waitFor() never returns when the task throws: the failure is
// caught inside a coroutine of our own and handed back as text.
QCoro::Task<QString> failureOf(QCoro::Task<void> task) {
    // The co_await has to sit inside the try: the task's exception is rethrown at the point where
    // its result is taken, and outside the block it would leave this coroutine as a throw, which
    // is the case waitFor() cannot end.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        // Only the text survives, not the exception's type, so a caller tells failures apart by
        // the words of the message.
        co_return QString::fromUtf8(e.what());
    }
    // Reached when the task finished without throwing. The result then holds no message, so a
    // caller that expects a certain beginning, as badChunks() does, fails on an unexpected
    // success.
    co_return QString();
}

// The value must be a JSON string: as_string() throws on null or a number, and at() on a missing
// key. Fields that may be null, such as parent_id, are therefore read in other ways.
QString str(const bj::value& v, const char* key) {
    return json::toQString(v.as_object().at(key).as_string());
}
} // namespace

// One server process and its data serve nearly all the tests; lockExpires() and
// restartKeepsEverything() start their own. Qt Test runs the slots in the order they are declared
// and nothing is cleaned up between them, so names placed at the top level of Ana's or Ben's tree
// must differ from test to test, and event counts are compared before and after a step, not with
// fixed totals. Tests also name users by literal id: Ana is 1, Ben 2, Carl 3.
class TestDevServerRest : public QObject {
    Q_OBJECT

    DevServer _server;
    // Made in initTestCase() once the server runs, since it is built from the server's REST
    // address. The tests that start a second server make their own Http for it.
    std::unique_ptr<Http> _http;
    QString _ana, _ben, _carl; // tokens; Ana and Ben share a company, Carl does not

    // Adds the version prefix and leaves any %1 in place, so callers apply arg() to the result.
    // Two kinds of path lie outside the prefix and are written out in full: the public /s/ links
    // and /api/broadcasting/auth.
    QString api(const QString& p) { return QStringLiteral("/api/v1") + p; }
    // Creates a folder as the token's user and returns the record from the reply. The default
    // parent, null, means the top level; a number is the id of the folder to put it in.
    bj::object createFolder(const QString& token, const QString& name, bj::value parent = nullptr) {
        const HttpReply r = _http->json("POST", api("/folders"), token,
                                        obj({{"name", json::toJson(name)}, {"parent_id", parent}}));
        // A refusal is only logged here, because QCOMPARE leaves the function with a plain return
        // and cannot be used where a value is returned. The usual cause is a name already taken in
        // the same place by an earlier test.
        if (r.status != 201) qWarning() << r.status << r.body;
        return r.data().as_object();
    }
    // Sends the content through the client's own upload code, then reads the file's record back
    // over plain HTTP, so what a test checks is the server's view and not the client's. Given a
    // fileUuid it adds a version to that file; without one, a file of the same name in the same
    // folder gets the new version, otherwise a new file is made.
    bj::object upload(const QString& token, const QString& name, const QByteArray& content,
                      std::optional<qint64> folder = std::nullopt,
                      std::optional<QString> fileUuid = std::nullopt) {
        auto client = std::make_shared<ApiClient>(_server.restUrl(), token);
        // waitFor() runs the event loop until the whole upload is done, so the record requested
        // next already shows the finished version. A missing id is turned into 0 for that request.
        const UploadDone done =
            QCoro::waitFor(uploadBytes(client, folder, name, content, fileUuid));
        // The record as the server keeps it.
        return _http->get(api("/files/%1").arg(done.id.value_or(0)), token).data().as_object();
    }
    // Returns the user's feed after the given id, oldest first, in one page of at most 500 events.
    // Tests that compare sizes before and after a step rely on the feed staying shorter than that:
    // once it is full, both sizes would be 500 and a new event would go unnoticed.
    bj::array events(const QString& token, qint64 since = 0) {
        return _http->get(api("/sync/changes?since=%1&limit=500").arg(since), token)
            .data()
            .as_array();
    }

private slots:
    // The order matters: the server must run before users can be added, users must exist before
    // they sign in, and the tokens are fetched once for all tests. A failure here makes Qt Test
    // skip the rest.
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        // Users get their ids in the order they are added. Ana must stay first, Ben second and
        // Carl third: channelAuthorisation() expects user_id 1 in the signed data, and the access
        // tests grant to subject_id 2 and expect 3 to be refused.
        QVERIFY2(_server.addUser("ana@example.test", "Ana", kPassword),
                 qPrintable(_server.errorString()));
        QVERIFY(_server.addUser("ben@example.test", "Ben", kPassword));
        // The last argument puts Carl in a company of his own. Ana and Ben, added without it,
        // share the default one, which loginAndMe() expects to be called Velmora Test.
        QVERIFY(_server.addUser("carl@other.test", "Carl", kPassword, "Other Company"));
        _ana = _server.login("ana@example.test", kPassword);
        _ben = _server.login("ben@example.test", kPassword);
        _carl = _server.login("carl@other.test", kPassword);
        QVERIFY(!_ana.isEmpty() && !_ben.isEmpty() && !_carl.isEmpty());
        _http = std::make_unique<Http>(_server.restUrl());
    }

    void loginAndMe() {
        HttpReply r = _http->json("POST", api("/auth/login"), {},
                                  obj({{"email", " ANA@example.test"},
                                       {"password", json::toJson(kPassword)},
                                       {"device_name", "pc"}}));
        QCOMPARE(r.status, 200);
        // A copy, not a reference into the reply: r is assigned again below while the token and
        // the realtime settings are still read from d.
        const bj::object d = r.data().as_object();
        // The token is 64 lowercase hexadecimal digits, that is 32 bytes. The anchors make the
        // pattern cover the whole text, so a longer token fails as well.
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(str(d, "token")).hasMatch());
        QCOMPARE(str(d.at("user"), "email"), QStringLiteral("ana@example.test"));
        QCOMPARE(str(d.at("user").at("company"), "name"), QStringLiteral("Velmora Test"));
        const bj::object& rt = d.at("realtime").as_object();
        QCOMPARE(str(rt, "key"), _server.realtimeKey());
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(str(rt, "key")).hasMatch());
        QCOMPARE(rt.at("port").to_number<int>(), int(_server.realtimePort()));
        QCOMPARE(str(rt, "scheme"), QStringLiteral("ws"));

        // The token just issued must work at once, and the session reply must carry the realtime
        // settings again, so a client that kept its token can connect without a new sign-in.
        r = _http->get(api("/auth/me"), str(d, "token"));
        QCOMPARE(r.status, 200);
        QCOMPARE(str(r.data(), "name"), QStringLiteral("Ana"));
        QVERIFY(r.data().as_object().at("realtime").is_object());

        // A wrong password is answered 422 with a message for the user, not 401; 401 is the answer
        // to a request whose token is absent or unknown, as tokenRequired() checks.
        r = _http->json(
            "POST", api("/auth/login"), {},
            obj({{"email", "ana@example.test"}, {"password", "wrong"}, {"device_name", "pc"}}));
        QCOMPARE(r.status, 422);
        QVERIFY(!r.message().isEmpty());
        r = _http->json("POST", api("/auth/login"), {}, obj({{"email", "ana@example.test"}}));
        QCOMPARE(r.status, 422);
        // Text that is not JSON at all gives 400, while JSON that parses but lacks or misuses a
        // field gives 422, as the request without a password just above.
        r = _http->send("POST", api("/auth/login"), {}, "{not json", "application/json");
        QCOMPARE(r.status, 400);
    }

    // Each row is a route that must ask for a session before anything else. Ids such as 1 and x
    // need not exist, and /nothing/here is no route at all: signed in it gives 404, as
    // survivesBadRequests() shows, so a 401 here proves that the token is checked before the path
    // is resolved.
    void tokenRequired_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        for (const auto& [verb, path] :
             QList<QPair<QByteArray, QString>>{{"GET", "/api/v1/auth/me"},
                                               {"GET", "/api/v1/folders"},
                                               {"GET", "/api/v1/folders/tree"},
                                               {"POST", "/api/v1/folders"},
                                               {"PATCH", "/api/v1/folders/1"},
                                               {"DELETE", "/api/v1/folders/1"},
                                               {"GET", "/api/v1/files"},
                                               {"PATCH", "/api/v1/files/1"},
                                               {"GET", "/api/v1/sync/changes"},
                                               {"POST", "/api/v1/sync/devices"},
                                               {"DELETE", "/api/v1/sync/files/x"},
                                               {"GET", "/api/v1/sync/download/x"},
                                               {"POST", "/api/v1/files/upload/initiate"},
                                               {"POST", "/api/v1/files/upload/x/chunk"},
                                               {"POST", "/api/v1/files/upload/x/complete"},
                                               {"POST", "/api/v1/files/1/lock"},
                                               {"GET", "/api/v1/files/1/lock"},
                                               {"POST", "/api/v1/files/1/lock/renew"},
                                               {"GET", "/api/v1/company/people"},
                                               {"GET", "/api/v1/folders/1/acl"},
                                               {"DELETE", "/api/v1/acl/1"},
                                               {"GET", "/api/v1/share-links"},
                                               {"POST", "/api/v1/share-links"},
                                               {"DELETE", "/api/v1/share-links/1"},
                                               {"GET", "/api/v1/nothing/here"},
                                               {"POST", "/api/broadcasting/auth"}})
            QTest::addRow("%s %s", verb.constData(), qPrintable(path)) << verb << path;
    }
    void tokenRequired() {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        // A request without a token and one with a token nobody was given must get the same status
        // and the same words, so the answer does not tell the two cases apart.
        for (const QString& token : {QString(), QStringLiteral("0123456789abcdef")}) {
            const HttpReply r = _http->send(verb, path, token);
            QCOMPARE(r.status, 401);
            QCOMPARE(r.message(), QStringLiteral("No autenticado"));
        }
    }

    // Walks a folder with a subfolder through creation, listing, name clashes, renaming, a
    // forbidden move and deletion. Each step works on what the one before left, so their order
    // cannot be changed freely.
    void folderLifecycle() {
        const bj::object top = createFolder(_ana, "Proyectos");
        QVERIFY(top.at("parent_id").is_null());
        const bj::object sub = createFolder(_ana, "Informes", idOf(top));
        QCOMPARE(sub.at("parent_id").to_number<qint64>(), idOf(top));

        // A folder's listing keeps folders and files in separate arrays. Only the subfolder is
        // there so far, so the files array must be present and empty.
        HttpReply r = _http->get(api("/folders?parent_id=%1").arg(idOf(top)), _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data().as_object().at("folders").as_array().size(), 1u);
        QCOMPARE(str(r.data().as_object().at("folders").as_array()[0], "name"),
                 QStringLiteral("Informes"));
        QVERIFY(r.data().as_object().at("files").as_array().empty());

        // Same name beside it: refused, whatever the kind.
        r = _http->json("POST", api("/folders"), _ana,
                        obj({{"name", "Informes"}, {"parent_id", idOf(top)}}));
        QCOMPARE(r.status, 422);
        // Puts a file next to the subfolder so that the next request tries a folder under a file's
        // name: folders and files share one set of names within a parent.
        upload(_ana, "nota.txt", "x", idOf(top));
        r = _http->json("POST", api("/folders"), _ana,
                        obj({{"name", "nota.txt"}, {"parent_id", idOf(top)}}));
        QCOMPARE(r.status, 422);

        // PATCH changes only the fields it is sent: with the name alone the folder is renamed and
        // stays where it is.
        r = _http->json("PATCH", api("/folders/%1").arg(idOf(sub)), _ana,
                        obj({{"name", "Informes 2024"}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(str(r.data(), "name"), QStringLiteral("Informes 2024"));
        // A folder cannot go inside itself.
        r = _http->json("PATCH", api("/folders/%1").arg(idOf(top)), _ana,
                        obj({{"parent_id", idOf(sub)}}));
        // The target, sub, lies inside top, so the move would make each an ancestor of the other
        // and cut both off from the top level. The server has to refuse a folder's descendants as
        // its parent, not just the folder itself.
        QCOMPARE(r.status, 422);

        // Deleting a folder takes its contents along: the subfolder is never deleted by itself,
        // yet its own address gives 404 afterwards and neither folder shows in the tree.
        r = _http->del(api("/folders/%1").arg(idOf(top)), _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(_http->get(api("/folders/%1").arg(idOf(sub)), _ana).status, 404);
        // Kept in a local because the loop below runs over a reference into it; the value has to
        // live as long as the loop does.
        const bj::value tree = _http->get(api("/folders/tree"), _ana).data();
        for (const bj::value& f : tree.as_array())
            QVERIFY(idOf(f) != idOf(top) && idOf(f) != idOf(sub));
    }

    void invalidNames_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dotdot") << "..";
        QTest::newRow("slash") << "../etc";
        QTest::newRow("backslash") << "..\\windows";
        // The escape ends at the z because that is no hexadecimal digit. A letter from a to f in
        // its place would be read as part of the escape and give another character.
        QTest::newRow("control") << "a\x01z";
        QTest::newRow("newline") << "a\nb";
        // 256 characters is a length that must be refused; the row says nothing of the longest
        // name that is accepted.
        QTest::newRow("too long") << QString(256, u'a');
    }
    // Folder creation and upload initiation must refuse the same names, each with a message, and a
    // refused name must leave no event behind.
    void invalidNames() {
        QFETCH(QString, name);
        const auto before = events(_ana).size();
        HttpReply r = _http->json("POST", api("/folders"), _ana,
                                  obj({{"name", json::toJson(name)}, {"parent_id", nullptr}}));
        QCOMPARE(r.status, 422);
        QVERIFY(!r.message().isEmpty());
        // Size and chunk size are valid here, so the name is the only reason left for the 422.
        r = _http->json("POST", api("/files/upload/initiate"), _ana,
                        obj({{"name", json::toJson(name)}, {"size", 1}, {"chunk_size", 10}}));
        QCOMPARE(r.status, 422);
        QCOMPARE(events(_ana).size(), before);
    }

    // Names holding characters that mean something in SQL or in a LIKE pattern, each with a search
    // text that must be taken literally. Several queries also differ from the name in case, since
    // the search ignores case. All rows upload as Ben, and each file stays for the rows after it.
    void literalNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("query");
        QTest::newRow("quote") << "O'Brien'); DROP TABLE files;--.txt"
                               << "'); drop TABLE";
        // Taken as a wildcard, the percent sign would let any text stand between the 0 and the
        // space; taken literally, only names with that exact sequence match.
        QTest::newRow("percent") << "100% listo.txt"
                                 << "0% l";
        // As a wildcard the underscore matches any single character, so every name would be found.
        // The files of the two rows before have no underscore, and finding them fails the test.
        QTest::newRow("underscore") << "a_b.txt"
                                    << "_";
        QTest::newRow("double quote") << "say \"hi\".txt"
                                      << "\"HI\"";
        // The capital Ñ in the name must match the small ñ of the query. Folding only A to Z, as
        // SQLite's built-in LIKE does, would miss it.
        QTest::newRow("non-ascii case") << "Informe AÑO.txt"
                                        << "año";
    }
    void literalNames() {
        QFETCH(QString, name);
        QFETCH(QString, query);
        const bj::object f = upload(_ben, name, "content");
        QCOMPARE(str(f, "name"), name);
        // encodeQuery() builds key=value pairs, so the query is encoded under the key x and mid(2)
        // drops the leading x=. The encoded text holds percent sequences such as %27; with a
        // single arg() they stay as they are, whereas a second one would take them for place
        // markers.
        const HttpReply r =
            _http->get(api("/files?q=%1&per_page=200")
                           .arg(QString::fromLatin1(ApiClient::encodeQuery({{"x", query}}).mid(2))),
                       _ben);
        QCOMPARE(r.status, 200);
        const bj::object page = r.data().as_object();
        QStringList names;
        for (const bj::value& v : page.at("data").as_array())
            names << str(v, "name");
        QVERIFY2(names.contains(name), qPrintable(names.join(" | ")));
        // Finding the right name is not enough: each name returned must contain the query, which
        // is what exposes a character taken as a wildcard.
        for (const QString& n : names)
            QVERIFY2(n.contains(query, Qt::CaseInsensitive), qPrintable(n));
        // The total counts all matches and the array only this page; the two agree because Ben has
        // far fewer files than the 200 asked for.
        QCOMPARE(page.at("total").to_number<qint64>(), qint64(names.size()));
        QCOMPARE(page.at("per_page").to_number<qint64>(), 200);
        QCOMPARE(page.at("current_page").to_number<qint64>(), 1);
        // The users table survived the quote above.
        QVERIFY(!_server.login("ben@example.test", kPassword).isEmpty());
    }

    void uploadThroughClient() {
        const bj::object folder = createFolder(_ana, "Subidas");
        // 25 MiB and 3 bytes is 26214403 bytes. With chunks of 10 MiB that makes two full ones of
        // 10485760 bytes and a last one of 5242883, so the upload covers both full chunks and a
        // short end.
        QByteArray content(25 * 1024 * 1024 + 3, Qt::Uninitialized);
        // Gives each byte a value from its position, so lost or shifted bytes change the hash. The
        // value grows slightly faster than the index: at 42 it is 5502 >> 7 = 42, at 43 it is 5633
        // >> 7 = 44. The product passes 3.4 thousand million near the end, too much for a 32-bit
        // int, which is why the index is a qsizetype.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char((i * 131) >> 7);
        const bj::object v1 = upload(_ana, "grande.bin", content, idOf(folder));
        QCOMPARE(v1.at("size").to_number<qint64>(), content.size());
        // The hash is worked out here from the original bytes, so a match shows that the server
        // put the chunks together into exactly the content that was sent.
        QCOMPARE(str(v1, "hash_sha256"),
                 QString::fromLatin1(
                     QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
        const QString uuid = str(v1, "uuid");

        auto client = std::make_shared<ApiClient>(_server.restUrl(), _ana);
        QCOMPARE(QCoro::waitFor(client->download(uuid)), content);
        // The download must announce its full length, which lets a client notice a body that was
        // cut short.
        const HttpReply head = _http->get(api("/sync/download/%1").arg(uuid), _ana);
        QCOMPARE(head.header("Content-Length"), QByteArray::number(content.size()));

        // A new version by uuid, then one by name alone: both land on the
        // same file, and every version is kept.
        const bj::object v2 = upload(_ana, "grande.bin", "two", idOf(folder), uuid);
        QCOMPARE(str(v2, "uuid"), uuid);
        // No uuid this time: the folder and the name alone must lead to the same file. The content
        // is empty, so this also checks that an empty version can replace one with bytes.
        const bj::object v3 = upload(_ana, "grande.bin", "", idOf(folder));
        QCOMPARE(str(v3, "uuid"), uuid);
        QCOMPARE(v3.at("size").to_number<qint64>(), 0);
        QCOMPARE(QCoro::waitFor(client->download(uuid)), QByteArray());
        // Versions are listed newest first: index 0 is the empty one, 1 is "two", and 2 is the
        // first upload with its full size.
        const HttpReply versions = _http->get(api("/files/%1/versions").arg(idOf(v1)), _ana);
        QCOMPARE(versions.data().as_array().size(), 3u);
        QCOMPARE(versions.data().as_array()[2].as_object().at("size").to_number<qint64>(),
                 content.size());

        // An empty file sends no chunk at all; a 10 MiB one exactly one.
        QCOMPARE(upload(_ana, "vacio.txt", {}).at("size").to_number<qint64>(), 0);
        // Exactly one chunk's worth of bytes is the edge where a wrong rounding would ask for a
        // second, empty chunk.
        QCOMPARE(upload(_ana, "diez.bin", QByteArray(ApiClient::kChunkSize, 'x'))
                     .at("size")
                     .to_number<qint64>(),
                 ApiClient::kChunkSize);
    }

    // A new version names the version it was made from, and lands only while
    // the file is still at it: of two devices sending one file at once, the
    // one that comes second is refused (at initiate when it is already too
    // late, at the completion when the other landed in between) with the
    // file's current version, and replaces nothing. Without a base a version
    // lands as it always did.
    void newVersionLandsOnlyOverItsBase_data() {
        QTest::addColumn<QString>("base");    // "current", "stale" or "none"
        QTest::addColumn<bool>("otherLands"); // another version completes before this one
        QTest::addColumn<int>("initiated");   // initiate's status
        QTest::addColumn<int>("completed");   // complete's status (when initiated)
        QTest::newRow("base is the current version") << "current" << false << 201 << 200;
        QTest::newRow("base already replaced") << "stale" << false << 409 << 0;
        QTest::newRow("another version lands before the completion")
            << "current" << true << 201 << 409;
        QTest::newRow("no base: the last one lands") << "none" << true << 201 << 200;
    }
    // Each row starts with a file at "v2" that once was "v1", then sends "mine" step by step so
    // that another version can land between initiate and complete. For the stale base the body
    // names the hash of "v1" while the file is at "v2", so initiate answers 409 and the completion
    // never runs.
    void newVersionLandsOnlyOverItsBase() {
        QFETCH(QString, base);
        QFETCH(bool, otherLands);
        QFETCH(int, initiated);
        QFETCH(int, completed);
        const auto sha = [](const QByteArray& b) {
            return QString::fromLatin1(
                QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
        };
        // The row's name is part of the file name, so each row works on a file of its own and not
        // on the versions a previous row left.
        const QString name = QStringLiteral("base-%1.txt").arg(QTest::currentDataTag());
        const QString uuid = str(upload(_ana, name, "v1"), "uuid");
        const qint64 id = idOf(upload(_ana, name, "v2", std::nullopt, uuid));
        // The size is that of "mine", four bytes, and with a chunk size of 10 it makes a single
        // chunk, number 0. Changing the text sent below means changing this size too.
        bj::object body = obj({{"name", json::toJson(name)},
                               {"size", 4},
                               {"mime_type", "text/plain"},
                               {"chunk_size", 10},
                               {"file_uuid", json::toJson(uuid)}});
        // For "none" the key is left out altogether, not sent as null: it is the absence of a base
        // that lets the version land over whatever is current.
        if (base != "none")
            body["base_sha256"] = json::toJson(sha(base == "current" ? "v2" : "v1"));
        // Counted after the two uploads that prepare the file, so only events of the attempt
        // itself can change the number.
        const auto eventsBefore = events(_ana).size();

        HttpReply r = _http->json("POST", api("/files/upload/initiate"), _ana, body);
        QCOMPARE(r.status, initiated);
        // Holds the hash the file should have in the end: "v2" to begin with, "suya" if the other
        // version lands, and "mine" only if this upload completes.
        QString landed = sha("v2");
        if (r.status == 201) {
            const QString up = str(r.data(), "upload_uuid");
            auto client = std::make_shared<ApiClient>(_server.restUrl(), _ana);
            QCoro::waitFor(client->uploadChunk(up, 0, "mine"));
            // The other version goes in after initiate was accepted and the chunk was stored, so
            // the conflict can only be found at the completion; a base check made at initiate
            // alone would miss it.
            if (otherLands) {
                upload(_ana, name, "suya", std::nullopt, uuid);
                landed = sha("suya");
            }
            r = _http->send("POST", api("/files/upload/%1/complete").arg(up), _ana);
            QCOMPARE(r.status, completed);
            if (r.status == 200) landed = sha("mine");
        }
        const HttpReply file = _http->get(api("/files/%1").arg(id), _ana);
        QCOMPARE(str(file.data(), "hash_sha256"), landed);
        // r is the reply of the last step made, initiate or complete, and both refusals must have
        // the same form.
        if (r.status == 409) {
            // In words, with what the sender needs to keep both versions.
            QVERIFY2(r.message().startsWith(QStringLiteral("El archivo cambió en el servidor")),
                     qPrintable(r.message()));
            // These fields stand at the top level of the body, beside the message, and not under
            // data; hence json() here and data() elsewhere.
            QCOMPARE(str(r.json(), "file_uuid"), uuid);
            QCOMPARE(str(r.json(), "current_sha256"), landed);
            // Refused, nothing of it stays: no version, no event.
            QCOMPARE(_http->get(api("/files/%1/versions").arg(id), _ana).data().as_array().size(),
                     otherLands ? 3u : 2u);
            // The one event allowed is the other device's own version. The refused upload adds
            // none, so a row with no other version must show the count unchanged.
            QCOMPARE(events(_ana).size(), eventsBefore + (otherLands ? 1 : 0));
        }
    }

    // The test declares 15 bytes in chunks of 10, so chunk 0 must have 10 bytes and chunk 1
    // exactly 5. Each row breaks one rule: the row past the end sends 5 bytes under index 2, while
    // 6 bytes are too many for chunk 1 and 9 too few for chunk 0.
    void badChunks_data() {
        QTest::addColumn<qint64>("index");
        QTest::addColumn<int>("size");
        QTest::newRow("index past the end") << qint64(2) << 5;
        QTest::newRow("negative index") << qint64(-1) << 10;
        QTest::newRow("last chunk too long") << qint64(1) << 6;
        QTest::newRow("first chunk too short") << qint64(0) << 9;
        QTest::newRow("empty chunk") << qint64(0) << 0;
    }
    void badChunks() {
        QFETCH(qint64, index);
        QFETCH(int, size);
        const auto before = events(_ana).size();
        HttpReply r = _http->json("POST", api("/files/upload/initiate"), _ana,
                                  obj({{"name", "partes.bin"},
                                       {"size", 15},
                                       {"mime_type", "application/octet-stream"},
                                       {"chunk_size", 10}}));
        QCOMPARE(r.status, 201);
        // This local hides the upload() helper for the rest of the function.
        const QString upload = str(r.data(), "upload_uuid");
        auto client = std::make_shared<ApiClient>(_server.restUrl(), _ana);
        // uploadChunk() reports a refusal by throwing, so it goes through failureOf() to get the
        // server's words back as text.
        const QString failure =
            QCoro::waitFor(failureOf(client->uploadChunk(upload, index, QByteArray(size, 'z'))));
        QVERIFY2(failure.startsWith(QStringLiteral("Índice")) ||
                     failure.startsWith(QStringLiteral("Tamaño")),
                 qPrintable(failure));
        // A refused chunk must not count as received: completing now still reports missing chunks,
        // and the feed shows no new event.
        r = _http->send("POST", api("/files/upload/%1/complete").arg(upload), _ana);
        QCOMPARE(r.status, 422);
        QVERIFY(r.message().startsWith(QStringLiteral("Faltan fragmentos")));
        QCOMPARE(events(_ana).size(), before);
        // Another user cannot touch this upload at all.
        QCOMPARE(_http->send("POST", api("/files/upload/%1/complete").arg(upload), _ben).status,
                 404);
        // Malformed multipart is refused too.
        r = _http->send("POST", api("/files/upload/%1/chunk").arg(upload), _ana, "index=0",
                        "multipart/form-data; boundary=x");
        // The body claims to be multipart but never contains the boundary, so no part can be read
        // from it; the server must answer with a refusal.
        QCOMPARE(r.status, 422);
    }

    // Makes one change after another as a new user and checks that the feed tells them in that
    // order, with the details a syncing client needs. The list of expected types and the indexes
    // used below follow the order of the requests, so a step added in between shifts them all.
    void changeFeed() {
        DevServer::Options o;
        // A user of her own starts with an empty feed, so the whole feed can be compared; Ana's
        // already holds the events of earlier tests.
        QVERIFY(_server.addUser("feed@example.test", "Feed", kPassword));
        const QString t = _server.login("feed@example.test", kPassword);
        const qint64 a = idOf(createFolder(t, "A"));
        const bj::object f = upload(t, "f.txt", "one", a);
        // Same name and same folder, so this is a second version and shows up as file_updated, not
        // as another file_created.
        upload(t, "f.txt", "two", a);
        QCOMPARE(
            _http->json("PATCH", api("/files/%1").arg(idOf(f)), t, obj({{"name", "g.txt"}})).status,
            200);
        QCOMPARE(
            _http->json("PATCH", api("/files/%1").arg(idOf(f)), t, obj({{"folder_id", nullptr}}))
                .status,
            200);
        QCOMPARE(
            _http->json("PATCH", api("/files/%1").arg(idOf(f)), t, obj({{"folder_id", a}})).status,
            200);
        const qint64 b = idOf(createFolder(t, "B"));
        QCOMPARE(_http->json("PATCH", api("/folders/%1").arg(a), t, obj({{"parent_id", b}})).status,
                 200);
        QCOMPARE(_http->json("PATCH", api("/folders/%1").arg(a), t, obj({{"name", "A2"}})).status,
                 200);
        // By now A2 lies inside B and holds g.txt, so this one request yields the last three
        // events of the list: the file, then A2, then B, contents before the folder that held
        // them.
        QCOMPARE(_http->del(api("/folders/%1").arg(b), t).status, 200);

        const bj::array all = events(t);
        QStringList types;
        qint64 last = 0;
        for (const bj::value& e : all) {
            types << str(e, "event_type") + u'/' + str(e, "resource_type");
            // Ids must grow strictly along the feed: a client passes the last id it saw as since,
            // and a repeated or falling id would make it skip or repeat changes.
            QVERIFY(idOf(e) > last);
            last = idOf(e);
        }
        QCOMPARE(
            types,
            QStringList({"folder_created/folder", "file_created/file", "file_updated/file",
                         "file_renamed/file", "file_moved/file", "file_moved/file",
                         "folder_created/folder", "folder_moved/folder", "folder_renamed/folder",
                         "file_deleted/file", "folder_deleted/folder", "folder_deleted/folder"}));
        // Event 2 is the second upload of f.txt. Its metadata must give the name, folder, size and
        // hash the file had then, though the file was renamed and moved afterwards.
        const bj::object& fileMeta = all[2].as_object().at("metadata").as_object();
        QStringList keys;
        for (const auto& kv : fileMeta)
            keys << QString::fromUtf8(kv.key().data(), int(kv.key().size()));
        // The comparison includes the order of the keys, since a Boost.JSON object keeps the order
        // in which they were written. Adding or moving a field in the server's metadata fails
        // here.
        QCOMPARE(keys, QStringList({"name", "uuid", "hash_sha256", "folder_id", "size"}));
        QCOMPARE(str(fileMeta, "hash_sha256"),
                 QString::fromLatin1(
                     QCryptographicHash::hash("two", QCryptographicHash::Sha256).toHex()));
        QCOMPARE(fileMeta.at("folder_id").to_number<qint64>(), a);
        // Event 7 is the move of A into B, and its metadata must name the new parent.
        const bj::object& movedFolder = all[7].as_object().at("metadata").as_object();
        QCOMPARE(movedFolder.at("parent_id").to_number<qint64>(), b);
        // Event 10 is the first of the two folder deletions and must be A, the inner folder,
        // before B.
        QCOMPARE(all[10].as_object().at("metadata").as_object().at("id").to_number<qint64>(), a);

        // Paging: after an id, at most `limit`, oldest first.
        const bj::array page =
            _http->get(api("/sync/changes?since=%1&limit=2").arg(idOf(all[3])), t)
                .data()
                .as_array();
        // since is exclusive: asked from event 3 with a limit of 2, the page holds events 4 and 5,
        // and event 3 is not repeated.
        QCOMPARE(page.size(), 2u);
        QCOMPARE(idOf(page[0]), idOf(all[4]));
        QCOMPARE(_http->get(api("/sync/changes?since=abc"), t).status, 422);
        // Nobody else sees this feed.
        for (const bj::value& e : events(_ben))
            QVERIFY(idOf(e) < idOf(all[0]) || idOf(e) > last);
    }

    // Tries a list of requests on Ana's folder, file and link as two others who were granted
    // nothing. Each must answer 404, as if the thing did not exist; 403 is kept for users who may
    // see it but lack the right for the action.
    void othersAreRefused() {
        const bj::object folder = createFolder(_ana, "Privado");
        const bj::object file = upload(_ana, "secreto.txt", "s", idOf(folder));
        const HttpReply link = _http->json("POST", api("/share-links"), _ana,
                                           obj({{"resource_type", "file"},
                                                {"resource_id", idOf(file)},
                                                {"allow_download", true}}));
        QCOMPARE(link.status, 201);
        const QString fid = QString::number(idOf(file)), dir = QString::number(idOf(folder));
        const QString uuid = str(file, "uuid"), lid = QString::number(idOf(link.data()));
        // Requests that need a body get a well-formed one, so the refusal comes from who is asking
        // and not from a field. Both ways into an upload are covered: as a new version of Ana's
        // file and as a new file in her folder.
        const QList<std::tuple<QByteArray, QString, QByteArray>> cases{
            {"GET", "/folders?parent_id=" + dir, {}},
            {"GET", "/folders/" + dir, {}},
            {"PATCH", "/folders/" + dir, json::dump(obj({{"name", "mio"}}))},
            {"DELETE", "/folders/" + dir, {}},
            {"POST", "/folders", json::dump(obj({{"name", "x"}, {"parent_id", idOf(folder)}}))},
            {"GET", "/folders/" + dir + "/acl", {}},
            {"POST", "/folders/" + dir + "/acl",
             json::dump(obj({{"subject_type", "user"},
                             {"subject_id", 2},
                             {"permissions", strings({"VIEW"})}}))},
            {"GET", "/files/" + fid, {}},
            {"PATCH", "/files/" + fid, json::dump(obj({{"name", "mio.txt"}}))},
            {"GET", "/sync/files/" + uuid, {}},
            {"DELETE", "/sync/files/" + uuid, {}},
            {"GET", "/sync/download/" + uuid, {}},
            {"POST", "/files/" + fid + "/lock", {}},
            {"GET", "/files/" + fid + "/lock", {}},
            {"POST", "/files/upload/initiate",
             json::dump(obj({{"name", "x"}, {"size", 1}, {"file_uuid", json::toJson(uuid)}}))},
            {"POST", "/files/upload/initiate",
             json::dump(obj({{"name", "x"}, {"size", 1}, {"folder_id", idOf(folder)}}))},
            {"DELETE", "/share-links/" + lid, {}},
        };
        // Being in the same company gives Ben no more access than Carl, who is in another one.
        for (const QString& who : {_ben, _carl}) {
            for (const auto& [verb, path, body] : cases) {
                const HttpReply r = _http->send(verb, api(path), who, body,
                                                body.isEmpty() ? QByteArray() : "application/json");
                QVERIFY2(r.status == 404,
                         qPrintable(verb + ' ' + path + " -> " + QString::number(r.status)));
            }
            // Channel authorisation is the exception: it answers 403 for a file the user may not
            // see, not 404.
            const HttpReply auth =
                _http->send("POST", "/api/broadcasting/auth", who,
                            "socket_id=1.2&channel_name=presence-file." + uuid.toLatin1(),
                            "application/x-www-form-urlencoded");
            QCOMPARE(auth.status, 403);
        }
        // Still all there for the owner.
        QCOMPARE(_http->get(api("/files/%1").arg(idOf(file)), _ana).status, 200);
        QCOMPARE(_http->get(api("/share-links"), _ana).status, 200);
    }

    // Follows one file through grants and locks, first with Ben holding EDIT himself, then with
    // VIEW through a group. The steps depend on each other: each lock is released before the next
    // part, and the first grant is deleted before the group is tried, so that no earlier right
    // hides a refusal.
    void locksAndAccessControl() {
        const bj::object folder = createFolder(_ana, "Equipo");
        const bj::object file = upload(_ana, "acta.docx", "acta", idOf(folder));
        const QString lock = api("/files/%1/lock").arg(idOf(file));

        // Ben is granted EDIT on the folder: he sees the file and can lock it.
        HttpReply r = _http->json("POST", api("/folders/%1/acl").arg(idOf(folder)), _ana,
                                  obj({{"subject_type", "user"},
                                       {"subject_id", 2},
                                       {"permissions", strings({"EDIT", "VIEW"})}}));
        QCOMPARE(r.status, 201);
        // Kept so that the grant can be deleted later, once through Ben, who is refused, and once
        // through Ana.
        const qint64 entry = idOf(r.data());
        QCOMPARE(str(r.data(), "subject_name"), QStringLiteral("Ben"));
        QCOMPARE(json::dumpText(r.data().as_object().at("permissions")),
                 QStringLiteral(R"(["EDIT","VIEW"])"));
        QCOMPARE(_http->get(api("/folders?parent_id=%1").arg(idOf(folder)), _ben).status, 200);
        // …but cannot manage access.
        r = _http->json("POST", api("/folders/%1/acl").arg(idOf(folder)), _ben,
                        obj({{"subject_type", "user"},
                             {"subject_id", 2},
                             {"permissions", strings({"MANAGE"})}}));
        // 403 and not 404, because the grant lets Ben see the folder; he only lacks the right to
        // manage it. Asking for MANAGE for himself must not work either.
        QCOMPARE(r.status, 403);
        QCOMPARE(_http->del(api("/acl/%1").arg(entry), _ben).status, 403);
        // Carl is in another company: not a valid subject.
        r = _http->json(
            "POST", api("/folders/%1/acl").arg(idOf(folder)), _ana,
            obj({{"subject_type", "user"}, {"subject_id", 3}, {"permissions", strings({"VIEW"})}}));
        // Subject 3 is Carl. His id exists, so the server has to check the company as well as the
        // user.
        QCOMPARE(r.status, 422);
        r = _http->json(
            "POST", api("/folders/%1/acl").arg(idOf(folder)), _ana,
            obj({{"subject_type", "user"}, {"subject_id", 2}, {"permissions", strings({"ROOT"})}}));
        // Ben is a valid subject here, so the refusal is due to the unknown permission name alone.
        QCOMPARE(r.status, 422);

        // From here the lock passes between the two. While Ana holds it, Ben can read its state
        // and who has it, but locking and renewing give him 409 and releasing it 403.
        r = _http->send("POST", lock, _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data().as_object().at("owned_by_me").as_bool(), true);
        r = _http->get(lock, _ben);
        QCOMPARE(r.data().as_object().at("locked").as_bool(), true);
        QCOMPARE(str(r.data(), "locked_by"), QStringLiteral("Ana"));
        QCOMPARE(r.data().as_object().at("owned_by_me").as_bool(), false);
        QVERIFY(r.data().as_object().at("expires_at").is_string());
        QCOMPARE(_http->send("POST", lock, _ben).status, 409);
        QCOMPARE(_http->send("POST", lock + "/renew", _ben).status, 409);
        QCOMPARE(_http->del(lock, _ben).status, 403);
        QCOMPARE(_http->send("POST", lock, _ana).status, 200); // again by the holder
        QCOMPARE(_http->send("POST", lock + "/renew", _ana).status, 200);
        QCOMPARE(_http->del(lock, _ana).status, 200);
        QCOMPARE(_http->get(lock, _ana).data().as_object().at("locked").as_bool(), false);
        QCOMPARE(_http->send("POST", lock, _ben).status, 200);
        // Owning the file gives no precedence: while Ben has the lock, Ana gets 409 like anyone
        // else.
        QCOMPARE(_http->send("POST", lock, _ana).status, 409);
        QCOMPARE(_http->del(lock, _ben).status, 200);

        // A VIEW-only grant (through a group) allows seeing, not downloading or locking.
        QVERIFY(_server.addGroup("Lectores", {"ben@example.test"}));
        // Deletes Ben's own grant while the group has none yet. The 404 that follows shows that
        // being in the group gives nothing by itself, so what he may do afterwards comes from the
        // group's grant.
        QCOMPARE(_http->del(api("/acl/%1").arg(entry), _ana).status, 200);
        QCOMPARE(_http->get(api("/files/%1").arg(idOf(file)), _ben).status, 404);
        const bj::object people = _http->get(api("/company/people"), _ana).data().as_object();
        qint64 group = 0;
        // The group's id is not known beforehand, so it is looked up by name in the list a client
        // would use. Zero stays as the sign that it was not found.
        for (const bj::value& g : people.at("groups").as_array())
            if (str(g, "name") == QLatin1String("Lectores")) group = idOf(g);
        QVERIFY(group > 0);
        // The list of people must stop at the company's edge: Carl exists on this server but may
        // not be shown to Ana.
        for (const bj::value& u : people.at("users").as_array())
            QVERIFY(str(u, "name") != QLatin1String("Carl"));
        r = _http->json("POST", api("/folders/%1/acl").arg(idOf(folder)), _ana,
                        obj({{"subject_type", "group"},
                             {"subject_id", group},
                             {"permissions", strings({"VIEW"})}}));
        QCOMPARE(r.status, 201);
        // It shows the file, not its content (DOWNLOAD is not granted).
        QCOMPARE(_http->get(api("/files/%1").arg(idOf(file)), _ben).status, 200);
        QCOMPARE(_http->get(api("/sync/download/%1").arg(str(file, "uuid")), _ben).status, 403);
        // The lock is free at this point, so the 403 can only come from the missing right and not
        // from another holder.
        QCOMPARE(_http->send("POST", lock, _ben).status, 403);
        QCOMPARE(_http->del(api("/folders/%1").arg(idOf(folder)), _ben).status, 403);
        // One entry is left, the group's: Ben's was deleted, and the refused requests added none.
        QCOMPARE(
            _http->get(api("/folders/%1/acl").arg(idOf(folder)), _ana).data().as_array().size(),
            1u);
    }

    // Runs a server of its own with other options, because a lock has to lapse within the few
    // seconds the test waits.
    void lockExpires() {
        DevServer server(DevServer::Options{1, 0, {}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("x@example.test", "X", kPassword));
        const QString t = server.login("x@example.test", kPassword);
        Http http(server.restUrl());
        auto client = std::make_shared<ApiClient>(server.restUrl(), t);
        // The dereference takes the id out of the optional in the result, so the upload must have
        // reported one. The value is copied before the temporary result goes away.
        const qint64 f = *QCoro::waitFor(uploadBytes(client, std::nullopt, "a.txt", "a")).id;
        QCOMPARE(http.send("POST", api("/files/%1/lock").arg(f), t).status, 200);
        // The macro repeats the whole expression, a new request each time, until the lock shows as
        // gone or five seconds pass; no other request is needed to make it lapse.
        QTRY_COMPARE_WITH_TIMEOUT(
            http.get(api("/files/%1/lock").arg(f), t).data().as_object().at("locked").as_bool(),
            false, 5000);
        // Renewing does not bring a lapsed lock back: the former holder gets 409 and would have to
        // lock again.
        QCOMPARE(http.send("POST", api("/files/%1/lock/renew").arg(f), t).status, 409);
    }

    // Content leaves the server only with DOWNLOAD (or EDIT, which needs the
    // document, or MANAGE): the file's bytes and its versions' hashes;
    // listing the folder needs only VIEW.
    void contentNeedsDownload_data() {
        QTest::addColumn<QStringList>("granted"); // Ben's permissions on Ana's folder
        QTest::addColumn<int>("listing");
        QTest::addColumn<int>("content"); // download and versions
        QTest::newRow("view") << QStringList{"VIEW"} << 200 << 403;
        QTest::newRow("view, upload") << QStringList{"VIEW", "UPLOAD"} << 200 << 403;
        QTest::newRow("view, share") << QStringList{"VIEW", "SHARE"} << 200 << 403;
        QTest::newRow("view, edit") << QStringList{"VIEW", "EDIT"} << 200 << 200;
        QTest::newRow("view, download") << QStringList{"VIEW", "DOWNLOAD"} << 200 << 200;
        // MANAGE stands here without VIEW, so it must bring both seeing and downloading with it.
        QTest::newRow("manage") << QStringList{"MANAGE"} << 200 << 200;
    }
    void contentNeedsDownload() {
        QFETCH(QStringList, granted);
        QFETCH(int, listing);
        QFETCH(int, content);
        // The permissions are part of the name, as in "Derechos VIEW-EDIT", so each row gets its
        // own folder and Ben's grants from other rows do not reach it.
        const bj::object folder =
            createFolder(_ana, QStringLiteral("Derechos %1").arg(granted.join(u'-')));
        const bj::object file = upload(_ana, "informe.txt", "cifras", idOf(folder));
        bj::array codes;
        for (const QString& c : granted)
            codes.push_back(json::toJson(c));
        QCOMPARE(_http
                     ->json("POST", api("/folders/%1/acl").arg(idOf(folder)), _ana,
                            obj({{"subject_type", "user"},
                                 {"subject_id", 2},
                                 {"permissions", std::move(codes)}}))
                     .status,
                 201);
        QCOMPARE(_http->get(api("/folders?parent_id=%1").arg(idOf(folder)), _ben).status, listing);
        const HttpReply got = _http->get(api("/sync/download/") + str(file, "uuid"), _ben);
        // Bytes and version list are expected to answer alike: 403 for both when only the listing
        // is allowed, 200 for both otherwise.
        QCOMPARE(got.status, content);
        if (content == 200) QCOMPARE(got.body, QByteArray("cifras"));
        QCOMPARE(_http->get(api("/files/%1/versions").arg(idOf(file)), _ben).status, content);
        // The owner always may.
        QCOMPARE(_http->get(api("/sync/download/") + str(file, "uuid"), _ana).status, 200);
    }

    // A link that does not allow downloads shows what it shares, never the
    // bytes: the file's page, the folder's listing without links, and no
    // file of the folder.
    void linkWithoutDownload() {
        const bj::object file = upload(_ana, "solo ver.txt", "secreto");
        HttpReply r = _http->json("POST", api("/share-links"), _ana,
                                  obj({{"resource_type", "file"},
                                       {"resource_id", idOf(file)},
                                       {"allow_download", false}}));
        QCOMPARE(r.status, 201);
        // Links are opened without a session token, as a visitor would.
        r = _http->get("/s/" + str(r.data(), "token"));
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.contains("solo ver.txt"));
        // The file's name and its content share no word, so finding "secreto" in the page could
        // only mean that the bytes leaked into it.
        QVERIFY(!r.body.contains("secreto"));

        const bj::object folder = createFolder(_ana, "Vista");
        const bj::object inner = upload(_ana, "dentro.txt", "privado", idOf(folder));
        r = _http->json("POST", api("/share-links"), _ana,
                        obj({{"resource_type", "folder"},
                             {"resource_id", idOf(folder)},
                             {"allow_download", false}}));
        const QString token = str(r.data(), "token");
        r = _http->get("/s/" + token);
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.contains("dentro.txt"));
        QVERIFY(!r.body.contains("href"));
        // Leaving the address out of the page is not enough: a visitor who knows the uuid can
        // build it, so the request itself must be refused.
        r = _http->get("/s/" + token + "/" + str(inner, "uuid"));
        QCOMPARE(r.status, 403);
        QVERIFY(!r.body.contains("privado"));
    }

    // A link made by a grantee belongs to the owner too (seen and deleted by
    // her), and stops working when its maker loses SHARE.
    void linksOfAGrantee() {
        const bj::object folder = createFolder(_ana, "Compartida por Ben");
        upload(_ana, "nota.txt", "nota", idOf(folder));
        HttpReply r = _http->json("POST", api("/folders/%1/acl").arg(idOf(folder)), _ana,
                                  obj({{"subject_type", "user"},
                                       {"subject_id", 2},
                                       {"permissions", strings({"VIEW", "DOWNLOAD", "SHARE"})}}));
        QCOMPARE(r.status, 201);
        const qint64 entry = idOf(r.data());
        r = _http->json("POST", api("/share-links"), _ben,
                        obj({{"resource_type", "folder"},
                             {"resource_id", idOf(folder)},
                             {"allow_download", true}}));
        QCOMPARE(r.status, 201);
        const qint64 link = idOf(r.data());
        const QString token = str(r.data(), "token");
        QCOMPARE(_http->get("/s/" + token).status, 200);
        // His link serves the bytes only while he may have them himself.
        const auto grant = [&](std::initializer_list<const char*> rights) {
            // Posting again for the same user must replace his permissions, not add to them: after
            // VIEW and SHARE the old DOWNLOAD has to be gone. It must also keep the same entry,
            // since deleting the id kept above is expected to end all his access.
            return _http
                ->json("POST", api("/folders/%1/acl").arg(idOf(folder)), _ana,
                       obj({{"subject_type", "user"},
                            {"subject_id", 2},
                            {"permissions", strings(rights)}}))
                .status;
        };
        // Ben still holds SHARE, but his link promises downloads he may no longer make himself, so
        // it stops with 404. It works again, under the same token, once DOWNLOAD is back.
        QCOMPARE(grant({"VIEW", "SHARE"}), 201);
        QCOMPARE(_http->get("/s/" + token).status, 404);
        QCOMPARE(grant({"VIEW", "DOWNLOAD", "SHARE"}), 201);
        QCOMPARE(_http->get("/s/" + token).status, 200);

        // Looks for the link in one page of 100, so a user's links must not outgrow that page for
        // the answer to hold.
        auto listed = [&](const QString& who) {
            const bj::value page = _http->get(api("/share-links?per_page=100"), who).data();
            for (const bj::value& l : page.at("data").as_array())
                if (idOf(l) == link) return true;
            return false;
        };
        QVERIFY(listed(_ben));
        QVERIFY(listed(_ana)); // the owner's folder
        QVERIFY(!listed(_carl));

        QCOMPARE(_http->del(api("/acl/%1").arg(entry), _ana).status, 200);
        QCOMPARE(_http->get("/s/" + token).status, 404); // Ben may no longer share it
        // To Carl the link does not exist, hence 404. Ana may delete it although Ben made it,
        // because the folder is hers.
        QCOMPARE(_http->del(api("/share-links/%1").arg(link), _carl).status, 404);
        QCOMPARE(_http->del(api("/share-links/%1").arg(link), _ana).status, 200);
        QVERIFY(!listed(_ana));
    }

    // Sizes up to the largest integer count their chunks without overflow.
    void hugeUploadSize() {
        // The largest qint64, 9223372036854775807, divided by 10485760 gives 879609302220 with a
        // remainder, so 879609302221 chunks are expected. Rounding up by first adding the chunk
        // size minus one would overflow; dividing and then adding one for the remainder does not.
        // Only the declaration is sent, no content.
        const HttpReply r = _http->json("POST", api("/files/upload/initiate"), _ana,
                                        obj({{"name", "enorme.bin"},
                                             {"size", std::numeric_limits<qint64>::max()},
                                             {"chunk_size", 10485760}}));
        QCOMPARE(r.status, 201);
        QCOMPARE(r.data().as_object().at("total_chunks").to_number<qint64>(),
                 std::numeric_limits<qint64>::max() / 10485760 + 1);
    }

    void shareLinks() {
        const bj::object file = upload(_ana, "publico.txt", "hola a todos");
        HttpReply r = _http->json("POST", api("/share-links"), _ana,
                                  obj({{"resource_type", "file"},
                                       {"resource_id", idOf(file)},
                                       {"allow_download", true}}));
        QCOMPARE(r.status, 201);
        const QString token = str(r.data(), "token");
        // The address in the reply must be complete and start with the server's own, so it can be
        // handed on as it is.
        QCOMPARE(str(r.data(), "url"), _server.restUrl() + "/s/" + token);
        // With downloads allowed, a file's link returns the bytes themselves and no page around
        // them.
        QCOMPARE(_http->get("/s/" + token).body, QByteArray("hola a todos"));

        const bj::object folder = createFolder(_ana, "Compartida");
        // The name holds markup, and the listing must show it escaped; written as it is, it would
        // become part of the page.
        const bj::object inner = upload(_ana, "dentro <b>.txt", "dentro", idOf(folder));
        r = _http->json("POST", api("/share-links"), _ana,
                        obj({{"resource_type", "folder"},
                             {"resource_id", idOf(folder)},
                             {"allow_download", true}}));
        const QString folderToken = str(r.data(), "token");
        r = _http->get("/s/" + folderToken);
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.contains("dentro &lt;b&gt;.txt"));
        QCOMPARE(_http->get("/s/" + folderToken + "/" + str(inner, "uuid")).body,
                 QByteArray("dentro"));
        QCOMPARE(_http->get("/s/" + folderToken + "/" + str(file, "uuid")).status,
                 404); // outside the folder

        r = _http->get(api("/share-links"), _ana);
        const bj::object page = r.data().as_object();
        QVERIFY(page.at("data").is_array());
        // Holds only while all of Ana's links fit on the first page: total counts them all, the
        // array just that page.
        QCOMPARE(page.at("total").to_number<qint64>(), qint64(page.at("data").as_array().size()));
        QCOMPARE(_http
                     ->json("POST", api("/share-links"), _ana,
                            obj({{"resource_type", "disk"}, {"resource_id", 1}}))
                     .status,
                 422);
        // Deletes the file's link after finding it by its token, so that the request below can
        // show that a deleted link answers 404, like one that never was.
        for (const bj::value& l : page.at("data").as_array())
            if (str(l, "token") == token)
                QCOMPARE(_http->del(api("/share-links/%1").arg(idOf(l)), _ana).status, 200);
        QCOMPARE(_http->get("/s/" + token).status, 404);
        QCOMPARE(_http->get("/s/nonexistent").status, 404);
    }

    // Checks a granted channel down to the signature, which the test works out again with the
    // server's key and secret, and then a few that must be refused.
    void channelAuthorisation() {
        const bj::object file = upload(_ana, "canal.txt", "c");
        const QByteArray channel = "presence-file." + str(file, "uuid").toLatin1();
        HttpReply r = _http->send("POST", "/api/broadcasting/auth", _ana,
                                  "socket_id=123.456&channel_name=" + channel,
                                  "application/x-www-form-urlencoded");
        QCOMPARE(r.status, 200);
        const bj::object body = r.json().as_object();
        const QString channelData = str(body, "channel_data");
        // Compared as exact text, because the signature covers these very bytes: another key order
        // or an added space would change it. User 1 is Ana, the first one added.
        QCOMPARE(channelData, QStringLiteral(R"({"user_id":1,"user_info":{"id":1,"name":"Ana"}})"));
        // The signed text is the socket id, the channel and the channel data joined by colons. The
        // result is an HMAC-SHA256 in hexadecimal, and auth puts the public key and a colon before
        // it.
        const QByteArray mac = QMessageAuthenticationCode::hash(
                                   "123.456:" + channel + ":" + channelData.toUtf8(),
                                   _server.realtimeSecret().toUtf8(), QCryptographicHash::Sha256)
                                   .toHex();
        QCOMPARE(str(body, "auth"), _server.realtimeKey() + ":" + QString::fromLatin1(mac));

        // None of these names a file Ana may see: one is another kind of channel, one holds no
        // known uuid, and one is the right uuid with a letter too many, which catches a comparison
        // by prefix.
        for (const QByteArray& form :
             {QByteArray("socket_id=123.456&channel_name=private-x"),
              QByteArray("socket_id=123.456&channel_name=presence-file.nope"),
              "socket_id=123.456&channel_name=" + channel + "x"})
            QCOMPARE(_http
                         ->send("POST", "/api/broadcasting/auth", _ana, form,
                                "application/x-www-form-urlencoded")
                         .status,
                     403);
        // The channel is allowed here, so the 422 concerns the socket id, which is not the two
        // numbers joined by a dot used above. It goes into the signed text, so its form has to be
        // checked first.
        QCOMPARE(_http
                     ->send("POST", "/api/broadcasting/auth", _ana,
                            "socket_id=evil&channel_name=" + channel,
                            "application/x-www-form-urlencoded")
                     .status,
                 422);
    }

    // A channel is authorised only for a file the user may see: any other
    // (someone else's, trashed, unknown, or not a file's channel at all) is
    // refused with 403 and a message, never "not found"; who is asking must
    // be known first (401).
    void channelAuthorisationRefusals_data() {
        QTest::addColumn<QString>("who"); // "ana", "ben", "carl", "nobody", "stranger"
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<int>("status");
        // The data function runs once, before the first row, so the files made here are shared by
        // all rows.
        const QByteArray mine = str(upload(_ana, "canal-propio.txt", "p"), "uuid").toLatin1();
        const bj::object trashedFile = upload(_ana, "canal-papelera.txt", "t");
        // Deleted only after its uuid was known: the row then names a file that did exist and was
        // Ana's, and must still be refused.
        QCOMPARE(_http->del(api("/files/%1").arg(idOf(trashedFile)), _ana).status, 200);
        const QByteArray trashed = str(trashedFile, "uuid").toLatin1();
        const QByteArray bens = str(upload(_ben, "canal-ajeno.txt", "b"), "uuid").toLatin1();
        const auto form = [](const QByteArray& channel) {
            return "socket_id=1.2&channel_name=" + channel;
        };
        QTest::newRow("own file") << "ana" << form("presence-file." + mine) << 200;
        QTest::newRow("a colleague's file, not shared")
            << "ana" << form("presence-file." + bens) << 403;
        QTest::newRow("another company's user") << "carl" << form("presence-file." + mine) << 403;
        QTest::newRow("a trashed file") << "ana" << form("presence-file." + trashed) << 403;
        QTest::newRow("no such file")
            << "ana" << form("presence-file.00000000-0000-0000-0000-000000000000") << 403;
        QTest::newRow("no file named") << "ana" << form("presence-file.") << 403;
        // The channel's prefix is matched with its case: the same uuid after capitals is no file
        // channel.
        QTest::newRow("a file's name in capitals") << "ana" << form("PRESENCE-FILE." + mine) << 403;
        QTest::newRow("a private channel") << "ana" << form("private-file." + mine) << 403;
        QTest::newRow("a folder's channel") << "ana" << form("presence-folder.1") << 403;
        // A form without a channel gets the 403 of a channel not allowed, not the 422 given for a
        // malformed field.
        QTest::newRow("no channel") << "ana" << QByteArray("socket_id=1.2") << 403;
        // The file is real and Ana's, yet without a known user the answer is 401: the token is
        // checked before the channel.
        QTest::newRow("no token") << "nobody" << form("presence-file." + mine) << 401;
        QTest::newRow("a token that is no one's")
            << "stranger" << form("presence-file." + mine) << 401;
    }
    void channelAuthorisationRefusals() {
        QFETCH(QString, who);
        QFETCH(QByteArray, form);
        QFETCH(int, status);
        // Turns the names used in the rows into tokens: "nobody" sends none, "stranger" one that
        // was never issued.
        const QHash<QString, QString> tokens{{"ana", _ana},
                                             {"ben", _ben},
                                             {"carl", _carl},
                                             {"nobody", QString()},
                                             {"stranger", QStringLiteral("0123456789abcdef")}};
        const HttpReply r = _http->send("POST", "/api/broadcasting/auth", tokens.value(who), form,
                                        "application/x-www-form-urlencoded");
        QCOMPARE(r.status, status);
        if (status != 200) QVERIFY2(!r.message().isEmpty(), r.body.constData());
    }

    // Uses a server of its own so that the restart does not disturb the shared one. It compares
    // users, sessions, folders, versions, events and the realtime key from before and after.
    void restartKeepsEverything() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.addUser("r@example.test", "R", kPassword));
        const QString t = server.login("r@example.test", kPassword);
        const QString key = server.realtimeKey();
        auto client = std::make_shared<ApiClient>(server.restUrl(), t);
        const qint64 folder = *QCoro::waitFor(client->createFolder("Docs", std::nullopt));
        const UploadDone v1 = QCoro::waitFor(uploadBytes(client, folder, "a.txt", "first"));
        QCoro::waitFor(uploadBytes(client, folder, "a.txt", "second"));
        Http http(server.restUrl());
        // The raw body is kept, not the parsed events, so after the restart the ids, times and
        // details must come back byte for byte.
        const QByteArray before = http.get(api("/sync/changes?since=0&limit=500"), t).body;

        QVERIFY2(server.restart(), qPrintable(server.errorString()));
        QCOMPARE(server.realtimeKey(), key);
        QVERIFY(!server.login("r@example.test", kPassword).isEmpty());
        // A new client with the token from before the restart: sessions must outlive the process,
        // so that users are not signed out. The plain Http object is used again as it is, which
        // also needs the address to stay the same.
        auto again = std::make_shared<ApiClient>(server.restUrl(), t); // the old token
        QCOMPARE(http.get(api("/sync/changes?since=0&limit=500"), t).body, before);
        QCOMPARE(QCoro::waitFor(again->folderTree()).items.size(), 1);
        // The uuid was reported by the first upload, yet the content is "second": it names the
        // file, not one version of it, and so gives the latest.
        QCOMPARE(QCoro::waitFor(again->download(*v1.uuid)), QByteArray("second"));
        QCOMPARE(http.get(api("/files/%1/versions").arg(*v1.id), t).data().as_array().size(), 2u);
        QCOMPARE(QCoro::waitFor(again->me()).realtime->key, key);
    }

    // Sends input that is wrong in different ways and expects a plain refusal for each one, then
    // asks for the session to see that the server still answers.
    void survivesBadRequests() {
        // A JSON array parses, so this is not the 400 of broken text, but it is no object and has
        // no fields: 422.
        QCOMPARE(_http->send("POST", api("/folders"), _ana, "[1,2]", "application/json").status,
                 422);
        QCOMPARE(_http
                     ->send("POST", api("/folders"), _ana, "{\"name\":5,\"parent_id\":null}",
                            "application/json")
                     .status,
                 422);
        // The parent id is the text "1", not a number. It must be refused and not converted.
        QCOMPARE(_http
                     ->send("POST", api("/folders"), _ana, "{\"name\":\"x\",\"parent_id\":\"1\"}",
                            "application/json")
                     .status,
                 422);
        QCOMPARE(_http->get(api("/folders/abc"), _ana).status, 404);
        // Twenty digits do not fit in 64 bits; the largest qint64 has nineteen. The id must count
        // as not found, not wrap round to some other folder's.
        QCOMPARE(_http->get(api("/folders/99999999999999999999"), _ana).status, 404);
        QCOMPARE(_http->get(api("/nothing/here"), _ana).status, 404);
        QCOMPARE(_http->send("PUT", api("/folders/tree"), _ana).status, 405);
        QCOMPARE(_http
                     ->json("POST", api("/files/upload/initiate"), _ana,
                            obj({{"name", "x"}, {"size", -1}}))
                     .status,
                 422);
        // 1LL << 40 is about 1.1 million million bytes, far too big for one chunk, so the chunk
        // size has an upper limit. The LL is needed because the shift would not fit in an int.
        QCOMPARE(_http
                     ->json("POST", api("/files/upload/initiate"), _ana,
                            obj({{"name", "x"}, {"size", 1}, {"chunk_size", 1LL << 40}}))
                     .status,
                 422);
        // A base names a version of the file given, as a SHA-256.
        const QString anyFile = str(upload(_ana, "con-base.txt", "b"), "uuid");
        // The first body has a base in the right form but no file it could belong to; the second
        // names a real file but gives a base that is no SHA-256. Both messages must name the
        // field, so that a 422 for another reason does not pass.
        for (const bj::object& bad :
             {obj({{"name", "x"}, {"size", 1}, {"base_sha256", std::string(64, 'a')}}),
              obj({{"name", "x"},
                   {"size", 1},
                   {"file_uuid", json::toJson(anyFile)},
                   {"base_sha256", "ABC"}})}) {
            const HttpReply r = _http->json("POST", api("/files/upload/initiate"), _ana, bad);
            QCOMPARE(r.status, 422);
            QVERIFY2(r.message().contains("base_sha256"), qPrintable(r.message()));
        }
        QCOMPARE(_http->get(api("/auth/me"), _ana).status, 200);
    }

    // The router's refusals, signed in: a method a route does not take, a path
    // no route has, and which of the two comes first where both apply (an id
    // that cannot be one, a file that is not there).
    void routeRefusals_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // Two kinds of 404 have different words, one for a path that is no route and one for a
        // thing that is not there. The message is therefore compared too: the status alone could
        // not show which check answered.
        const QString method = QStringLiteral("Método no permitido");
        const QString route = QStringLiteral("Ruta no encontrada");
        const QString missing = QStringLiteral("No encontrado");
        // The id abc can never be valid, while 999999 has the right form and belongs to nothing.
        // The pairs show the order of the checks: POST on folders/abc is 404 but on folders/999999
        // is 405, so there the id is read, then the method, and no folder is looked up. For a lock
        // the file is looked up first, so 999999 gives 404 even with a wrong method.
        const QList<std::tuple<QByteArray, QString, int, QString>> cases{
            {"GET", "/api/v1/auth/login", 405, method},
            {"PUT", "/api/v1/auth/me", 405, method},
            {"GET", "/api/v1/auth/logout", 405, method},
            {"GET", "/api/v1/auth/nothing", 404, route},
            {"GET", "/api/v1/sync/devices", 405, method},
            {"POST", "/api/v1/sync/changes", 405, method},
            {"PUT", "/api/v1/sync/files/nope", 404, missing}, // the file is looked up first
            {"POST", "/api/v1/sync/download/nope", 405, method},
            {"PATCH", "/api/v1/folders", 405, method},
            {"DELETE", "/api/v1/folders/tree", 405, method},
            {"POST", "/api/v1/folders/abc", 404, missing}, // the id is read first
            {"POST", "/api/v1/folders/999999", 405, method},
            {"PUT", "/api/v1/folders/abc/acl", 404, missing},
            {"PUT", "/api/v1/folders/999999/acl", 405, method},
            {"GET", "/api/v1/acl/abc", 405, method}, // the method is checked first
            {"DELETE", "/api/v1/acl/abc", 404, missing},
            {"POST", "/api/v1/files", 405, method},
            {"POST", "/api/v1/files/abc", 404, missing},
            {"POST", "/api/v1/files/999999", 405, method},
            {"POST", "/api/v1/files/abc/versions", 405, method},
            {"GET", "/api/v1/files/upload", 404, missing}, // not an id
            {"GET", "/api/v1/files/upload/initiate", 405, method},
            {"GET", "/api/v1/files/upload/x/chunk", 405, method},
            {"GET", "/api/v1/files/upload/x/complete", 405, method},
            {"PUT", "/api/v1/files/abc/lock", 404, missing},
            {"PUT", "/api/v1/files/999999/lock", 404, missing},
            {"GET", "/api/v1/files/999999/lock/renew", 405, method},
            {"GET", "/api/v1/files/1/nothing", 404, route},
            {"POST", "/api/v1/company/people", 405, method},
            {"GET", "/api/v1/company", 404, route},
            {"PUT", "/api/v1/share-links", 405, method},
            {"GET", "/api/v1/share-links/abc", 405, method},
            {"DELETE", "/api/v1/share-links/abc", 404, missing},
            {"GET", "/api/broadcasting/auth", 405, method},
            {"GET", "/api/v2/folders", 404, route},
        };
        for (const auto& [verb, path, status, message] : cases)
            QTest::addRow("%s %s", verb.constData(), qPrintable(path))
                << verb << path << status << message;
    }
    void routeRefusals() {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Sent with Ana's token because without one each of these would stop at 401 before the
        // router's own answer.
        const HttpReply r = _http->send(verb, path, _ana);
        QCOMPARE(r.status, status);
        QCOMPARE(r.message(), message);
    }
};

// Supplies a main() with a QCoreApplication and no GUI, so the tests run without a display. The
// event loop that waitFor() and the network replies need comes with it.
QTEST_GUILESS_MAIN(TestDevServerRest)
#include "tst_devserver_rest.moc"
