// Wire-exact tests of ApiClient against the scripted in-process server: what
// goes on the wire (method, path, query, headers, body bytes) and how every
// kind of reply is turned into a result or an error.

#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "api/network.h"
#include "common/errors.h"
#include "common/json.h"

#include "async_test.h"
#include "fake_http_server.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>
#include <functional>
#include <memory>

using namespace velmora;
using velmora::test::FakeHttpServer;
using Response = velmora::test::ScriptedResponse;

// An operation of the client whose result the test does not look at.
using ApiOp = std::function<QCoro::Task<>(ApiClient&)>;
// Lets Qt Test carry an ApiOp as a table cell. A cell keeps the type that is streamed into it, so
// the tables wrap a bare lambda in ApiOp before passing it to <<; a raw closure type would not
// match the column.
Q_DECLARE_METATYPE(ApiOp)

namespace {

// The words the client itself gives to a 409 on a lock. They are kept as UTF-8 bytes and turned
// into a QString in acquireLock_data.
const QByteArray kBusyText = "El documento está siendo editado por otro usuario";
// A qint64, so that products such as 25 * MiB have the type of the qint64 columns they are
// streamed into.
constexpr qint64 MiB = 1024 * 1024;

Response jsonReply(int status, QByteArray body) {
    return Response::raw(status, std::move(body), "application/json");
}

// Turns a value back into text for comparison. The member order shows in that text, so the
// comparisons below also check that the order of the keys is kept.
QByteArray dumpJson(const bj::value& v) {
    return json::dump(v);
}

// Content whose every 10 MiB slice differs from the others.
QByteArray patterned(qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    // The term i / 4093 is what makes the slices differ. i * 7 alone repeats every 256 bytes, and
    // 10 MiB is a multiple of 256, so all slices would be equal. With it, the slices at 0, 10 MiB
    // and 20 MiB start with 0, 1 and 3 (10485760 / 4093 = 2561, whose low byte is 1), so a chunk
    // sent twice or out of order is noticed.
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 4093) & 0xff);
    return out;
}

// Lower-case hexadecimal, the form in which DownloadResult::sha256 is expected.
QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// Runs `task` and checks its outcome: "ok", or the name of the exception type
// that must be thrown with the text form `text`.
#define AWAIT_OUTCOME(kind, text, task)                                                            \
    do {                                                                                           \
        const QString velmora_kind = (kind);                                                       \
        if (velmora_kind == QLatin1String("ok"))                                                   \
            AWAIT_DONE(task);                                                                      \
        else if (velmora_kind == QLatin1String("ApiException"))                                    \
            AWAIT_THROWS(ApiException, text, task);                                                \
        else if (velmora_kind == QLatin1String("JsonFormatError"))                                 \
            AWAIT_THROWS(JsonFormatError, text, task);                                             \
        else if (velmora_kind == QLatin1String("TypeError"))                                       \
            AWAIT_THROWS(TypeError, text, task);                                                   \
        else if (velmora_kind == QLatin1String("NetworkError"))                                    \
            AWAIT_THROWS(NetworkError, text, task);                                                \
        else                                                                                       \
            QFAIL("unknown outcome in the test table");                                            \
    } while (false)

// Each test talks over HTTP to its own scripted server, through a client made by client(). A slot
// named X_data fills a table and X runs once per row, with init() and cleanup() around each run,
// so queued replies and recorded requests do not pass from one row to the next. The server is
// scripted in two ways: enqueue() when the number of requests is known, setHandler() when a
// request may be repeated or the answer depends on its path or number.
class TstApiClient : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHttpServer> _server;

    // The server's address is read here, so a client can only be made once init() has run. Passing
    // nullopt gives a client that is not signed in. The result is shared because the upload
    // functions take the client as a shared pointer.
    std::shared_ptr<ApiClient> client(std::optional<QString> token = QStringLiteral("TOKEN")) {
        return std::make_shared<ApiClient>(_server->url(), std::move(token));
    }

private slots:
    void initTestCase() {
        // Only ever 127.0.0.1, whatever the environment says about proxies.
        NetworkSettings direct;
        direct.proxy.kind = ProxySetting::Kind::None;
        applyNetworkSettings(direct);
    }

    // Qt Test runs this before each row. If the server cannot listen, the failed check keeps the
    // test function itself from running.
    void init() {
        _server = std::make_unique<FakeHttpServer>();
        QVERIFY(_server->isListening());
    }

    // Runs after the test function has returned, also when it failed, so clients held in its local
    // variables are already gone when the server is destroyed.
    void cleanup() { _server.reset(); }

    // ---- Requests -----------------------------------------------------------

    void requestOnTheWire_data() {
        QTest::addColumn<ApiOp>("op");
        // A null reply stands for a 204 without body; requestOnTheWire makes that choice.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("authorised"); // sends the bearer token when it has one
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("query"); // null: no '?' at all
        QTest::addColumn<QByteArray>("body");  // null: no body, no Content-Type

        const QByteArray obj = R"({"data":{}})";
        // What an initiation must answer (the upload is named by it).
        const QByteArray started = R"({"data":{"upload_uuid":"up-1"}})";
        const QByteArray list = R"({"data":[]})";
        // Null, which is not the same as empty here: as a query it means no question mark, as a
        // body no Content-Type, and as a reply a 204. The defaulted arguments of row() are null in
        // the same way.
        const QByteArray none;
        // Takes its arguments in another order than the columns, so that the usually absent query
        // and body and the usually true flag can be left out. The chain of << must follow the
        // order of the addColumn calls above.
        auto row = [&](const char* name, ApiOp op, QByteArray reply, QByteArray method,
                       QByteArray path, QByteArray query = {}, QByteArray body = {},
                       bool authorised = true) {
            QTest::newRow(name) << op << reply << authorised << method << path << query << body;
        };

        row(
            "login",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.login(QStringLiteral("ana@example.com"), QStringLiteral("pa ss\"ñ"),
                                 QStringLiteral("PC-01"));
            },
            R"({"data":{"token":"T2","user":{"id":1}}})", "POST", "/api/v1/auth/login", none,
            "{\"email\":\"ana@example.com\",\"password\":\"pa ss\\\"ñ\",\"device_name\":\"PC-01\"}",
            false);
        row(
            "me", [](ApiClient& a) -> QCoro::Task<> { co_await a.me(); }, obj, "GET",
            "/api/v1/auth/me");
        // The caller gives only the identifier and the name; the platform and the explicit null
        // version are added by the client.
        row(
            "registerDevice",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.registerDevice(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                          QStringLiteral("PC-01"));
            },
            obj, "POST", "/api/v1/sync/devices", none,
            R"({"device_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"PC-01","platform":"windows","version":null})");
        // Without a parent the query is left out altogether, rather than sent with an empty
        // parent_id. The next row shows the same call with one.
        row(
            "folders at the root",
            [](ApiClient& a) -> QCoro::Task<> { co_await a.folders(std::nullopt); }, obj, "GET",
            "/api/v1/folders");
        row(
            "folders in 7", [](ApiClient& a) -> QCoro::Task<> { co_await a.folders(7); }, obj,
            "GET", "/api/v1/folders", "parent_id=7");
        row(
            "folderTree", [](ApiClient& a) -> QCoro::Task<> { co_await a.folderTree(); }, list,
            "GET", "/api/v1/folders/tree");
        // The page size is added by the client. Without a search text the q key is absent, which
        // differs from searching for an empty text (see queryEncoding_data).
        row(
            "files without search",
            [](ApiClient& a) -> QCoro::Task<> { co_await a.files(std::nullopt); }, list, "GET",
            "/api/v1/files", "per_page=200");
        row(
            "files with search",
            [](ApiClient& a) -> QCoro::Task<> { co_await a.files(QStringLiteral("a b")); }, list,
            "GET", "/api/v1/files", "q=a+b&per_page=200");
        // The cursor is larger than 32 bits can hold (1234567890123 against 4294967295), so a
        // narrowing anywhere on its way would change the query.
        row(
            "changes", [](ApiClient& a) -> QCoro::Task<> { co_await a.changes(1234567890123); },
            list, "GET", "/api/v1/sync/changes", "since=1234567890123&limit=500");
        // Zero is a cursor like any other and must be sent, not taken for a missing value.
        row(
            "changes from zero", [](ApiClient& a) -> QCoro::Task<> { co_await a.changes(0); }, list,
            "GET", "/api/v1/sync/changes", "since=0&limit=500");
        // The root is written as an explicit null here, whereas initiateUpload leaves folder_id
        // out for the root. Both forms are pinned by the rows of this table.
        row(
            "createFolder at the root",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.createFolder(QStringLiteral("Informes"), std::nullopt);
            },
            obj, "POST", "/api/v1/folders", none, R"({"name":"Informes","parent_id":null})");
        row(
            "createFolder in 7",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.createFolder(QStringLiteral("Año 2024"), 7);
            },
            obj, "POST", "/api/v1/folders", none, R"({"name":"Año 2024","parent_id":7})");
        row(
            "renameFolder",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.renameFolder(7, QStringLiteral("Nuevo"));
            },
            obj, "PATCH", "/api/v1/folders/7", none, R"({"name":"Nuevo"})");
        row(
            "deleteFolder", [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteFolder(7); }, none,
            "DELETE", "/api/v1/folders/7");
        // The quotes in the name must be escaped in the JSON body. Renaming addresses the file by
        // its number, while the deletion below uses the uuid under the sync path.
        row(
            "renameFile",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.renameFile(9, QStringLiteral("acta \"final\".docx"));
            },
            obj, "PATCH", "/api/v1/files/9", none, "{\"name\":\"acta \\\"final\\\".docx\"}");
        row(
            "deleteFile",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.deleteFile(QStringLiteral("6a1f3c2e-0000-4000-8000-00000000abcd"));
            },
            none, "DELETE", "/api/v1/sync/files/6a1f3c2e-0000-4000-8000-00000000abcd");
        // Each delimiter in the identifier has to be percent-encoded: "/" as %2F, "?" as %3F, "#"
        // as %23 and "%" as %25. Otherwise the request would go to another path or grow a query.
        // The dots may stay, since without real slashes around them they are no path steps.
        row(
            "deleteFile, an identifier that would leave its segment",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.deleteFileStatus(QStringLiteral("../../x?y#z%w"));
            },
            none, "DELETE", "/api/v1/sync/files/..%2F..%2Fx%3Fy%23z%25w");
        // The same rule where the identifier stands in the middle of the path: the final
        // "/complete" must remain a segment of its own.
        row(
            "completeUpload, an identifier that would leave its segment",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.completeUpload(QStringLiteral("../../etc/passwd"));
            },
            obj, "POST", "/api/v1/files/upload/..%2F..%2Fetc%2Fpasswd/complete");
        // MIME type and chunk size are supplied by the client: 10485760 bytes is 10 MiB, the size
        // by which uploadInChunks expects the content to be cut. Neither file_uuid nor folder_id
        // appears when it has no value.
        row(
            "initiateUpload, new file at the root",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.initiateUpload(std::nullopt, QStringLiteral("a.txt"), 5, std::nullopt);
            },
            started, "POST", "/api/v1/files/upload/initiate", none,
            R"({"name":"a.txt","size":5,"mime_type":"application/octet-stream","chunk_size":10485760})");
        // With a file uuid the request is for a new version. The body is compared byte by byte, so
        // file_uuid must come before folder_id.
        row(
            "initiateUpload, new version in a folder",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.initiateUpload(7, QStringLiteral("a.txt"), 26214400,
                                          QStringLiteral("u-1"));
            },
            started, "POST", "/api/v1/files/upload/initiate", none,
            R"({"name":"a.txt","size":26214400,"mime_type":"application/octet-stream","chunk_size":10485760,"file_uuid":"u-1","folder_id":7})");
        // The hash of the version that the change was made from travels as base_sha256, after all
        // other members.
        row(
            "initiateUpload, new version made from a known version",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.initiateUpload(7, QStringLiteral("a.txt"), 3, QStringLiteral("u-1"),
                                          QStringLiteral("ab12"));
            },
            started, "POST", "/api/v1/files/upload/initiate", none,
            R"({"name":"a.txt","size":3,"mime_type":"application/octet-stream","chunk_size":10485760,"file_uuid":"u-1","folder_id":7,"base_sha256":"ab12"})");
        // The base is given but there is no file it could belong to, so the body must equal that
        // of a plain new file.
        row(
            "initiateUpload, a base without a file is not sent",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.initiateUpload(std::nullopt, QStringLiteral("a.txt"), 3, std::nullopt,
                                          QStringLiteral("ab12"));
            },
            started, "POST", "/api/v1/files/upload/initiate", none,
            R"({"name":"a.txt","size":3,"mime_type":"application/octet-stream","chunk_size":10485760})");
        // A size of 0 is sent as a number like any other; an empty file is still announced.
        row(
            "initiateUpload, new file in a folder",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.initiateUpload(7, QStringLiteral("a.txt"), 0, std::nullopt);
            },
            started, "POST", "/api/v1/files/upload/initiate", none,
            R"({"name":"a.txt","size":0,"mime_type":"application/octet-stream","chunk_size":10485760,"folder_id":7})");
        row(
            "completeUpload",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.completeUpload(QStringLiteral("up-1"));
            },
            obj, "POST", "/api/v1/files/upload/up-1/complete");
        // The reply is not JSON although jsonReply labels it so. The call must succeed all the
        // same, because a download hands over the body without parsing it.
        row(
            "download",
            [](ApiClient& a) -> QCoro::Task<> { co_await a.download(QStringLiteral("u-1")); },
            "bytes", "GET", "/api/v1/sync/download/u-1");
        // Taking, releasing and querying a lock share one path and differ only in the method;
        // renewing has a path of its own.
        row(
            "acquireLock", [](ApiClient& a) -> QCoro::Task<> { co_await a.acquireLock(9); }, obj,
            "POST", "/api/v1/files/9/lock");
        row(
            "renewLock", [](ApiClient& a) -> QCoro::Task<> { co_await a.renewLock(9); }, obj,
            "POST", "/api/v1/files/9/lock/renew");
        row(
            "releaseLock", [](ApiClient& a) -> QCoro::Task<> { co_await a.releaseLock(9); }, none,
            "DELETE", "/api/v1/files/9/lock");
        row(
            "lockStatus", [](ApiClient& a) -> QCoro::Task<> { co_await a.lockStatus(9); }, obj,
            "GET", "/api/v1/files/9/lock");
        row(
            "companyPeople", [](ApiClient& a) -> QCoro::Task<> { co_await a.companyPeople(); }, obj,
            "GET", "/api/v1/company/people");
        row(
            "aclEntries", [](ApiClient& a) -> QCoro::Task<> { co_await a.aclEntries(7); }, list,
            "GET", "/api/v1/folders/7/acl");
        // The codes must be sent in the order in which they are given, EDIT before VIEW, neither
        // sorted nor put in display order.
        row(
            "grantAcl, permissions in selection order",
            [](ApiClient& a) -> QCoro::Task<> {
                // (GCC 12 cannot brace-initialise QStringLiterals inside a coroutine.)
                const QStringList selected = QString::fromLatin1("EDIT,VIEW").split(u',');
                co_await a.grantAcl(7, selected, 3, QStringLiteral("user"));
            },
            obj, "POST", "/api/v1/folders/7/acl", none,
            R"({"subject_type":"user","subject_id":3,"permissions":["EDIT","VIEW"]})");
        // An empty selection is sent as an empty array and not left out.
        row(
            "grantAcl, no permissions",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.grantAcl(7, {}, 12, QStringLiteral("group"));
            },
            obj, "POST", "/api/v1/folders/7/acl", none,
            R"({"subject_type":"group","subject_id":12,"permissions":[]})");
        row(
            "revokeAcl", [](ApiClient& a) -> QCoro::Task<> { co_await a.revokeAcl(11); }, none,
            "DELETE", "/api/v1/acl/11");
        row(
            "shareLinks", [](ApiClient& a) -> QCoro::Task<> { co_await a.shareLinks(); }, list,
            "GET", "/api/v1/share-links");
        // The caller names only the resource; allow_download is set to true by the client.
        row(
            "createShareLink",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.createShareLink(9, QStringLiteral("file"));
            },
            obj, "POST", "/api/v1/share-links", none,
            R"({"resource_type":"file","resource_id":9,"allow_download":true})");
        row(
            "createShareLink for a folder",
            [](ApiClient& a) -> QCoro::Task<> {
                co_await a.createShareLink(7, QStringLiteral("folder"));
            },
            obj, "POST", "/api/v1/share-links", none,
            R"({"resource_type":"folder","resource_id":7,"allow_download":true})");
        row(
            "deleteShareLink", [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteShareLink(5); },
            none, "DELETE", "/api/v1/share-links/5");
    }

    // Every operation once with a token and once without one.
    void requestOnTheWire() {
        QFETCH(ApiOp, op);
        QFETCH(QByteArray, reply);
        QFETCH(bool, authorised);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, body);

        for (const bool withToken : {true, false}) {
            // Forgets the first pass, so that the count of one request below holds for the second
            // pass too.
            _server->reset();
            _server->enqueue(reply.isNull() ? Response::raw(204, {}, {}) : jsonReply(200, reply));
            auto api = client(withToken ? std::optional(QStringLiteral("TOKEN")) : std::nullopt);
            AWAIT_DONE(op(*api));
            // Counted before anything is compared: an operation that sends an additional request
            // would otherwise be judged by its last one alone.
            QCOMPARE(_server->requests().size(), 1);
            const auto& req = _server->lastRequest();

            QCOMPARE(req.method, method);
            QCOMPARE(req.path, path);
            QCOMPARE(req.rawQuery, query);
            // The comparison above cannot see a lone question mark, because a null and an empty
            // QByteArray compare equal. This one does.
            QCOMPARE(req.hasQuery(), !query.isNull());
            // The count catches a header that is set twice, which looking up its value would not
            // show.
            QCOMPARE(req.headers.count("Accept"), 1);
            QCOMPARE(req.header("Accept"), QByteArray("application/json"));
            // The bearer token is expected only if the operation uses one and the client has one.
            // In the three other combinations the header must be missing, not present with an
            // empty token.
            if (authorised && withToken) {
                QCOMPARE(req.headers.count("Authorization"), 1);
                QCOMPARE(req.header("Authorization"), QByteArray("Bearer TOKEN"));
            } else {
                QVERIFY2(!req.hasHeader("Authorization"), req.header("Authorization").constData());
            }
            // A request without a body must not announce a type for it. The body is compared too,
            // since a missing Content-Type alone would not prove that nothing was sent.
            if (body.isNull()) {
                QCOMPARE(req.body, QByteArray());
                QVERIFY2(!req.hasHeader("Content-Type"), req.header("Content-Type").constData());
            } else {
                QCOMPARE(req.headers.count("Content-Type"), 1);
                QCOMPARE(req.header("Content-Type"), QByteArray("application/json"));
                QCOMPARE(req.body, body);
            }
        }
    }

    // A base address may have a path of its own. It must be kept in front of the API path, and not
    // replaced by it as the resolution of an absolute path would do.
    void baseUrlWithPath() {
        _server->enqueue(jsonReply(200, R"({"data":{}})"));
        ApiClient api(_server->url() + QStringLiteral("/cloud"), QStringLiteral("TOKEN"));
        AWAIT_DONE(api.folders(7));
        QCOMPARE(_server->lastRequest().target, QByteArray("/cloud/api/v1/folders?parent_id=7"));
    }

    void queryEncoding_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QByteArray>("query");

        // The q value is encoded as in a form: a space becomes "+", which is why a real plus sign
        // has to become %2B in the next row.
        QTest::newRow("space becomes plus")
            << QStringLiteral("a b") << QByteArray("q=a+b&per_page=200");
        // These are the characters that would end or split the value if they were sent as they
        // are. "ñ" becomes the two bytes of its UTF-8 form, C3 B1.
        QTest::newRow("delimiters and non-ASCII")
            << QStringLiteral("&=+/ñ%#?")
            << QByteArray("q=%26%3D%2B%2F%C3%B1%25%23%3F&per_page=200");
        QTest::newRow("other reserved characters")
            << QStringLiteral("!*'();:@$,[]")
            << QByteArray("q=%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D&per_page=200");
        QTest::newRow("unreserved characters stay")
            << QStringLiteral("AZaz09-._~") << QByteArray("q=AZaz09-._~&per_page=200");
        // The text is taken literally. If "%41%2F" were passed through, the server would search
        // for "A/" instead of what the user typed; encoding the percent signs again keeps it as it
        // was.
        QTest::newRow("already percent-encoded text is encoded again")
            << QStringLiteral("%41%2F") << QByteArray("q=%2541%252F&per_page=200");
        // In a QString this character is a surrogate pair. It must be encoded as one character of
        // four UTF-8 bytes, not as two separate halves.
        QTest::newRow("outside the BMP")
            << QStringLiteral("\U0001F600") << QByteArray("q=%F0%9F%98%80&per_page=200");
        // An empty but present search text sends the key without an equals sign, while nullopt
        // sends no q at all. The text is QString("") because a table cell needs a value, and this
        // one is empty without being null.
        QTest::newRow("empty text is the key alone") << QString("") << QByteArray("q&per_page=200");
    }

    void queryEncoding() {
        QFETCH(QString, search);
        QFETCH(QByteArray, query);
        _server->enqueue(jsonReply(200, R"({"data":[]})"));
        auto api = client();
        AWAIT_DONE(api->files(search));
        // The raw query is checked first, for its exact encoding; the decoded items then show that
        // this encoding also reads back as the original text.
        const auto& req = _server->lastRequest();
        QCOMPARE(req.rawQuery, query);
        // What the server decodes is what was asked for, keys in order.
        QCOMPARE(req.queryItems.size(), 2);
        QCOMPARE(req.queryItems.at(0).first, QStringLiteral("q"));
        QCOMPARE(req.queryItems.at(0).second.isEmpty(), search.isEmpty());
        if (!search.isEmpty()) QCOMPARE(req.queryItems.at(0).second, search);
        QCOMPARE(req.queryItems.at(1),
                 qMakePair(QStringLiteral("per_page"), QStringLiteral("200")));
    }

    // ---- Replies ------------------------------------------------------------

    void decode_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // Selects the branch of AWAIT_OUTCOME: "ok" or the name of the exception type. A name that
        // the macro does not know fails the test, so a typing error here does not pass unnoticed.
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("text");

        const QByteArray js = "application/json";
        const QByteArray html = "text/html";
        QTest::newRow("200 with data")
            << 200 << js << QByteArray(R"({"data":{"id":1}})") << "ok" << QString();
        QTest::newRow("201 with data")
            << 201 << js << QByteArray(R"({"data":{"id":1}})") << "ok" << QString();
        QTest::newRow("200 with a message too")
            << 200 << js << QByteArray(R"({"message":"Creado","data":{}})") << "ok" << QString();
        // A refusal without a usable message gets the fixed text "Error"; the details under errors
        // are not used for it. A null message, in the next row, counts as a missing one.
        QTest::newRow("422 without message")
            << 422 << js << QByteArray(R"({"errors":{"name":["x"]}})") << "ApiException"
            << "Error";
        QTest::newRow("422 with null message")
            << 422 << js << QByteArray(R"({"message":null})") << "ApiException"
            << "Error";
        QTest::newRow("401 with message")
            << 401 << js << QByteArray(R"({"message":"Unauthenticated."})") << "ApiException"
            << "Unauthenticated.";
        // From 400 on the reply is a refusal, even if it carries data that would have been valid.
        QTest::newRow("400 with message and data")
            << 400 << js << QByteArray(R"({"message":"Nombre no válido","data":{"id":1}})")
            << "ApiException" << QStringLiteral("Nombre no válido");
        // A message that is no string is shown in its JSON form rather than dropped. The row after
        // this one does the same with false, so the test for a message must look for null or
        // absence and not for a false value.
        QTest::newRow("400 with a number as message")
            << 400 << js << QByteArray(R"({"message":42})") << "ApiException"
            << "42";
        QTest::newRow("400 with a boolean as message")
            << 400 << js << QByteArray(R"({"message":false})") << "ApiException"
            << "false";
        // The body is parsed before the status is looked at. An error page from something in front
        // of the server is therefore reported as bad JSON, not as an ApiException with status 500.
        QTest::newRow("500 with an HTML page")
            << 500 << html
            << QByteArray("<html><body><h1>500 Internal Server Error</h1></body></html>")
            << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: error de sintaxis o "
                              "texto que no es UTF-8");
        // An empty body has a wording of its own, apart from the one for a syntax error.
        QTest::newRow("502 with an empty body")
            << 502 << QByteArray() << QByteArray() << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: no hay ningún texto");
        QTest::newRow("200 with an HTML page")
            << 200 << html << QByteArray("<!doctype html><p>hola</p>") << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: error de sintaxis o "
                              "texto que no es UTF-8");
        // Both closing braces are missing. What is there is valid so far, hence the wording that
        // the text is cut off rather than a syntax error.
        QTest::newRow("200 with truncated JSON")
            << 200 << js << QByteArray(R"({"data":{"id":1)") << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: el texto se corta "
                              "antes del final");
        // The first object is complete, so a parser that stops after one value would accept this
        // reply. Anything left over must make it fail.
        QTest::newRow("200 with more after the object")
            << 200 << js << QByteArray(R"({"data":{}} {"data":{}})") << "JsonFormatError"
            << QStringLiteral(
                   "La respuesta del servidor no es JSON válido: sobra texto después del valor");
        // The brackets are balanced, so depth is all that is wrong: 100 arrays inside one object
        // make 101 levels. The row does not pin where the bound lies, only that this is past it.
        QTest::newRow("200 nested past the bound")
            << 200 << js
            << QByteArray(R"({"data":)") + QByteArray(100, '[') + QByteArray(100, ']') + "}"
            << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: tiene demasiados "
                              "niveles anidados");
        QTest::newRow("200 with a bad escape")
            << 200 << js << QByteArray(R"({"data":"\u12zz"})") << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: una secuencia de "
                              "escape no es válida");
        // A low surrogate without the high one before it. The escape is well formed but stands for
        // no character, which is why its wording differs from that of the row above.
        QTest::newRow("200 with a lone surrogate")
            << 200 << js << QByteArray(R"({"data":"\udc00"})") << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: un carácter escrito "
                              "como \\u no es válido");
        // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows, so the text is
        // not valid UTF-8. It shares the wording of a syntax error.
        QTest::newRow("200 not UTF-8")
            << 200 << js << QByteArray("{\"data\":{\"name\":\"caf\xe9\"}}") << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: error de sintaxis o "
                              "texto que no es UTF-8");
        QTest::newRow("400 not UTF-8, status not looked at")
            << 400 << js << QByteArray("{\"message\":\"caf\xe9\"}") << "JsonFormatError"
            << QStringLiteral("La respuesta del servidor no es JSON válido: error de sintaxis o "
                              "texto que no es UTF-8");
        // The reply must be an object at the top level; a list is valid JSON of the wrong kind,
        // hence TypeError and not JsonFormatError.
        QTest::newRow("200 with a list")
            << 200 << js << QByteArray("[1,2]") << "TypeError" << QString();
        // The order of the checks shows here: first the syntax, then the kind of the top value,
        // and only then the status. A 404 with a bare string is therefore a TypeError.
        QTest::newRow("404 with a JSON string, kind checked before status")
            << 404 << js << QByteArray(R"("not found")") << "TypeError" << QString();
        // Decoding alone accepts a reply without data and gives null (see
        // decodeReturnsDataOrNull). The error comes from me(), which needs an object to read the
        // user from.
        QTest::newRow("200 without data, where an object is required")
            << 200 << js << QByteArray(R"({"message":"ok"})") << "TypeError" << QString();
        QTest::newRow("200 with a list as data")
            << 200 << js << QByteArray(R"({"data":[]})") << "TypeError" << QString();
        QTest::newRow("200 with null data")
            << 200 << js << QByteArray(R"({"data":null})") << "TypeError" << QString();
    }

    void decode() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QFETCH(QString, text);
        _server->enqueue(Response::raw(status, body, contentType));
        auto api = client();
        // me() serves for all rows because it requires an object as data, so it covers both the
        // envelope and the kind of its content. The macro repeats the call in each of its
        // branches, but only the branch that is taken runs it.
        AWAIT_OUTCOME(outcome, text, api->me());
    }

    // The envelope's data as it is, none when absent (no endpoint returns it raw).
    void decodeReturnsDataOrNull() {
        // Called without a client or a server, as decodeReply is static. Unknown members are
        // ignored and missing data becomes null.
        QCOMPARE(dumpJson(ApiClient::decodeReply(200, R"({"x":1})")), QByteArray("null"));
        QCOMPARE(dumpJson(ApiClient::decodeReply(204, R"({"data":null})")), QByteArray("null"));
        // 399 is the last status that counts as a success; the check with 400 below is the first
        // refusal. Data may be of any kind at this level, here a plain string.
        QCOMPARE(dumpJson(ApiClient::decodeReply(399, R"({"data":"t"})")), QByteArray(R"("t")"));
        QCOMPARE(dumpJson(ApiClient::decodeReply(200, R"({"data":{"b":1,"a":[true,null]}})")),
                 QByteArray(R"({"b":1,"a":[true,null]})"));
        QVERIFY_THROWS_EXCEPTION(ApiException, ApiClient::decodeReply(400, R"({"data":{}})"));
    }

    // A 409 that names a file and its current version is a version refused
    // over a replaced base; any other 409 stays an ordinary refusal.
    void staleBaseRefusal_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("stale");
        QTest::newRow("file and current version")
            << QByteArray(R"({"message":"cambió","file_uuid":"u-1","current_sha256":"ab"})")
            << true;
        // Without the file and its version the 409 says nothing about a replaced base, so it must
        // remain a plain ApiException.
        QTest::newRow("no current version")
            << QByteArray(R"({"message":"La subida ya se está completando"})") << false;
        // Both members are there but the version is a number. It must not be converted to "5" and
        // taken for a hash.
        QTest::newRow("current version not text")
            << QByteArray(R"({"message":"x","file_uuid":"u-1","current_sha256":5})") << false;
    }
    void staleBaseRefusal() {
        QFETCH(QByteArray, body);
        QFETCH(bool, stale);
        // The handlers sort the outcome by type and each one checks the stale flag, so a row fails
        // if the wrong kind is thrown. StaleBaseError comes first, as a handler for the general
        // type placed before it could take it.
        try {
            ApiClient::decodeReply(409, body);
            QFAIL("a 409 was taken for a success");
        } catch (const StaleBaseError& e) {
            QVERIFY(stale);
            QCOMPARE(e.message(), QStringLiteral("cambió"));
            QCOMPARE(e.status(), 409);
            QCOMPARE(e.fileUuid(), QStringLiteral("u-1"));
            QCOMPARE(e.currentHash(), QStringLiteral("ab"));
        } catch (const ApiException& e) {
            QVERIFY(!stale);
            QCOMPARE(e.status(), 409);
        }
    }

    void listShapes_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("list");

        // A paginated reply has two members called data, the envelope's and the page's. The
        // records are in the inner one, and the other page members are dropped.
        QTest::newRow("paginated")
            << QByteArray(R"({"data":{"current_page":1,"data":[{"id":1},{"id":2}],"total":2}})")
            << QByteArray(R"([{"id":1},{"id":2}])");
        QTest::newRow("plain list")
            << QByteArray(R"({"data":[{"id":3}]})") << QByteArray(R"([{"id":3}])");
        QTest::newRow("empty page") << QByteArray(R"({"data":{"data":[]}})") << QByteArray("[]");
        // From here on nothing in the reply is a list. The listings answer with an empty list
        // instead of an error, whether data is an object, a text, null or absent.
        QTest::newRow("object without inner list")
            << QByteArray(R"({"data":{"items":[{"id":1}]}})") << QByteArray("[]");
        QTest::newRow("inner data not a list")
            << QByteArray(R"({"data":{"data":{"id":1}}})") << QByteArray("[]");
        QTest::newRow("text") << QByteArray(R"({"data":"x"})") << QByteArray("[]");
        QTest::newRow("null") << QByteArray(R"({"data":null})") << QByteArray("[]");
        QTest::newRow("absent") << QByteArray(R"({})") << QByteArray("[]");
    }

    void listShapes() {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, list);
        auto api = client();

        // The unwrapping is checked on its own first, with the exact records; the two listings
        // below are then only checked for how many records they return.
        QCOMPARE(dumpJson(ApiClient::listOrPage(ApiClient::decodeReply(200, body))), list);
        const size_t records = json::parse(list).as_array().size();

        _server->enqueue(jsonReply(200, body));
        AWAIT_OK(const Records<RemoteFile> files, api->files(std::nullopt));
        QCOMPARE(size_t(files.count()), records);

        // Each call uses up a queued reply, so the same body is queued again for the second
        // listing.
        _server->enqueue(jsonReply(200, body));
        AWAIT_OK(const QList<ShareLink> links, api->shareLinks());
        QCOMPARE(size_t(links.size()), records);
    }

    // A refused listing is still an error, not an empty list.
    void listShapesRefused() {
        auto api = client();
        _server->enqueue(jsonReply(403, R"({"message":"Sin permiso"})"));
        // The leniency about shapes starts only after decoding: a 403 and an HTML page raise the
        // same errors here as for any other call. Without this, a refusal would look like an empty
        // folder.
        AWAIT_THROWS(ApiException, "Sin permiso", api->files(QStringLiteral("x")));
        _server->enqueue(Response::html(500, "<html>oops</html>"));
        AWAIT_THROWS(JsonFormatError, QString(), api->shareLinks());
    }

    void wrongDataKind_data() {
        QTest::addColumn<ApiOp>("op");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("me, list") << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.me(); })
                                  << QByteArray(R"({"data":[]})");
        QTest::newRow("folders, list")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.folders(std::nullopt); })
            << QByteArray(R"({"data":[{"id":1}]})");
        // The tree must be a plain list. The paginated form, which files() and shareLinks()
        // accept, is an error here, and aclEntries below is just as strict.
        QTest::newRow("folderTree, paginated object")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.folderTree(); })
            << QByteArray(R"({"data":{"data":[]}})");
        // A missing data member is an error and not an empty result; a caller could otherwise take
        // a malformed reply for "no changes".
        QTest::newRow("changes, absent")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.changes(0); })
            << QByteArray(R"({})");
        QTest::newRow("createFolder, number") << ApiOp([](ApiClient& a) -> QCoro::Task<> {
            co_await a.createFolder(QStringLiteral("x"), std::nullopt);
        }) << QByteArray(R"({"data":12})");
        QTest::newRow("initiateUpload, text") << ApiOp([](ApiClient& a) -> QCoro::Task<> {
            co_await a.initiateUpload(std::nullopt, QStringLiteral("x"), 1, std::nullopt);
        }) << QByteArray(R"({"data":"up-1"})");
        QTest::newRow("completeUpload, null") << ApiOp([](ApiClient& a) -> QCoro::Task<> {
            co_await a.completeUpload(QStringLiteral("up-1"));
        }) << QByteArray(R"({"data":null})");
        QTest::newRow("lockStatus, boolean")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.lockStatus(9); })
            << QByteArray(R"({"data":true})");
        QTest::newRow("acquireLock, list")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.acquireLock(9); })
            << QByteArray(R"({"data":[]})");
        QTest::newRow("aclEntries, object")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.aclEntries(7); })
            << QByteArray(R"({"data":{"data":[]}})");
        QTest::newRow("companyPeople, list")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.companyPeople(); })
            << QByteArray(R"({"data":[]})");
        // The id stands at the top level and not under data. A record outside the envelope must
        // not be picked up from there.
        QTest::newRow("createShareLink, absent") << ApiOp([](ApiClient& a) -> QCoro::Task<> {
            co_await a.createShareLink(1, QStringLiteral("file"));
        }) << QByteArray(R"({"id":1})");
    }

    void wrongDataKind() {
        QFETCH(ApiOp, op);
        QFETCH(QByteArray, body);
        // Status 200 and valid JSON, so the kind of data is the one thing left that can raise the
        // error.
        _server->enqueue(jsonReply(200, body));
        auto api = client();
        AWAIT_THROWS(TypeError, QString(), op(*api));
    }

    // ---- Locks ----------------------------------------------------------------

    void acquireLock_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("text");

        const QString busy = QString::fromUtf8(kBusyText);
        // On a 409 the client uses its own text and does not need the body, so an empty one, one
        // with a message and an HTML page all end in the same ApiException.
        QTest::newRow("409, empty body") << 409 << QByteArray() << "ApiException" << busy;
        QTest::newRow("409, the server's own message is not used")
            << 409 << QByteArray(R"({"message":"Locked by Ana"})") << "ApiException" << busy;
        QTest::newRow("409, HTML")
            << 409 << QByteArray("<html>409</html>") << "ApiException" << busy;
        // Only 409 has the fixed text. A 423 goes through the ordinary decoding, with the server's
        // message or "Error" when there is none.
        QTest::newRow("423 with message")
            << 423 << QByteArray(R"({"message":"Bloqueado por Ana"})") << "ApiException"
            << "Bloqueado por Ana";
        QTest::newRow("423 without message") << 423 << QByteArray("{}") << "ApiException"
                                             << "Error";
        // The counterpart of the empty 409: as this body does have to be parsed, having none is a
        // format error.
        QTest::newRow("423, empty body") << 423 << QByteArray() << "JsonFormatError" << QString();
        QTest::newRow("200") << 200 << QByteArray(R"({"data":{"locked":true}})") << "ok"
                             << QString();
    }

    void acquireLock() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QFETCH(QString, text);
        _server->enqueue(jsonReply(status, body));
        auto api = client();
        AWAIT_OUTCOME(outcome, text, api->acquireLock(9));
    }

    // ---- Deletions --------------------------------------------------------------

    void deletionsIgnoreStatus_data() {
        QTest::addColumn<ApiOp>("op");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // The deletions that do not look at the status. Each is combined with each reply below, 5
        // times 5 rows, with names such as "deleteFolder 403".
        const QList<QPair<const char*, ApiOp>> ops{
            {"deleteFolder", [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteFolder(7); }},
            {"deleteFile",
             [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteFile(QStringLiteral("u-1")); }},
            {"releaseLock", [](ApiClient& a) -> QCoro::Task<> { co_await a.releaseLock(9); }},
            {"revokeAcl", [](ApiClient& a) -> QCoro::Task<> { co_await a.revokeAcl(11); }},
            {"deleteShareLink",
             [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteShareLink(5); }},
        };
        // Refusals with a message, an HTML error page, an empty success and a success that is not
        // JSON. The last one shows that the body is not parsed at all.
        const QList<QPair<int, QByteArray>> replies{
            {403, R"({"message":"Sin permiso"})"},
            {404, R"({"message":"No encontrado"})"},
            {500, "<html><body>Internal Server Error</body></html>"},
            {204, {}},
            {200, "not json at all"},
        };
        for (const auto& [name, op] : ops)
            for (const auto& [status, body] : replies)
                QTest::addRow("%s %d", name, status) << op << status << body;
    }

    void deletionsIgnoreStatus() {
        QFETCH(ApiOp, op);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        _server->enqueue(Response::raw(status, body, "text/plain"));
        auto api = client();
        // Must end without an exception whatever the status was. The count that follows shows that
        // a refusal does not make the client try again.
        AWAIT_DONE(op(*api));
        QCOMPARE(_server->requests().size(), 1);
    }

    // The browser's deletions: a success needs no body, a refusal says why
    // (the server's message), a refusal that is no JSON is a format error.
    void browserDeletionsRaiseRefusals_data() {
        QTest::addColumn<ApiOp>("op");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("refusal"); // empty: success
        QTest::addColumn<QByteArray>("path");
        const QList<std::tuple<const char*, ApiOp, QByteArray>> ops{
            {"folder", [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteFolderOrRefusal(7); },
             "/api/v1/folders/7"},
            {"file",
             [](ApiClient& a) -> QCoro::Task<> {
                 co_await a.deleteFileOrRefusal(QStringLiteral("u-1"));
             },
             "/api/v1/sync/files/u-1"},
        };
        for (const auto& [name, op, path] : ops) {
            QTest::addRow("%s, 204", name) << op << 204 << QByteArray() << QString() << path;
            // On success the body is not parsed, so "ok" does no harm. It would be a
            // JsonFormatError if the reply went through the ordinary decoding.
            QTest::addRow("%s, 200 not json", name)
                << op << 200 << QByteArray("ok") << QString() << path;
            QTest::addRow("%s, 403", name)
                << op << 403 << QByteArray(R"({"message":"Sin permiso"})") << "Sin permiso" << path;
            // A refusal without a message falls back to "Error", as in the other calls.
            QTest::addRow("%s, 404 without message", name)
                << op << 404 << QByteArray("{}") << "Error" << path;
        }
    }

    void browserDeletionsRaiseRefusals() {
        QFETCH(ApiOp, op);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, refusal);
        QFETCH(QByteArray, path);
        _server->enqueue(Response::raw(status, body, "application/json"));
        auto api = client();
        // An empty refusal text marks the rows that must succeed. Method and path are checked
        // after either outcome, since these deletions must use the same addresses as the ones that
        // ignore the status.
        if (refusal.isEmpty())
            AWAIT_DONE(op(*api));
        else
            AWAIT_THROWS(ApiException, refusal, op(*api));
        QCOMPARE(_server->lastRequest().method, QByteArray("DELETE"));
        QCOMPARE(_server->lastRequest().path, path);
    }

    void browserDeletionOfAnHtmlRefusal() {
        _server->enqueue(Response::raw(502, "<html>Bad Gateway</html>", "text/html"));
        auto api = client();
        // The refusal's text has to come from JSON, so a page of HTML gives a format error.
        // deleteFolder, given such a page, would report nothing.
        AWAIT_THROWS(JsonFormatError, QString(), api->deleteFolderOrRefusal(7));
    }

    // A lost connection is a failure even where the status is not looked at.
    void deletionsReportNetworkFailure_data() {
        QTest::addColumn<ApiOp>("op");
        QTest::newRow("deleteFolder")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.deleteFolder(7); });
        QTest::newRow("deleteFile") << ApiOp(
            [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteFile(QStringLiteral("u-1")); });
        QTest::newRow("releaseLock")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.releaseLock(9); });
        QTest::newRow("revokeAcl")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.revokeAcl(11); });
        QTest::newRow("deleteShareLink")
            << ApiOp([](ApiClient& a) -> QCoro::Task<> { co_await a.deleteShareLink(5); });
    }

    void deletionsReportNetworkFailure() {
        QFETCH(ApiOp, op);
        // Every attempt is dropped: the HTTP client may retry once on a fresh connection.
        _server->setHandler([](const auto&) { return Response::dropped(); });
        auto api = client();
        AWAIT_THROWS(NetworkError, QString(), op(*api));
        // Shows that the request reached the server, so the error comes from the dropped
        // connection and not from a failure to connect. The number is left open because of the
        // possible retry.
        QVERIFY(!_server->requests().isEmpty());
    }

    void connectionRefused() {
        QTcpServer closed;
        // Port 0 lets the system choose a free port. Closing the listener again leaves an address
        // where nobody answers, without relying on a fixed port number.
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        ApiClient api(QStringLiteral("http://127.0.0.1:%1").arg(port), QStringLiteral("TOKEN"));
        AWAIT_THROWS(NetworkError, QString(), api.me());
        // Ignoring the status does not mean ignoring a request that got no answer: the deletion
        // fails just like the other two calls.
        AWAIT_THROWS(NetworkError, QString(), api.deleteFolder(7));
        AWAIT_THROWS(NetworkError, QString(), api.download(QStringLiteral("u-1")));
    }

    // ---- Downloads --------------------------------------------------------------

    void downloadReturnsRawBytes() {
        // All 256 byte values, so a conversion to text, a stop at the zero byte or a change of
        // line ends would be noticed. The JSON added at the end must not be read as a message
        // either.
        QByteArray bytes;
        for (int i = 0; i < 256; ++i)
            bytes.append(char(i));
        bytes += R"({"message":"looks like JSON but is content"})";
        _server->enqueue(Response::raw(200, bytes));
        auto api = client();
        AWAIT_OK(const QByteArray got, api->download(QStringLiteral("u-1")));
        QCOMPARE(got, bytes);

        // An empty file is a valid download: no error, and no bytes.
        _server->enqueue(Response::raw(200, {}));
        AWAIT_OK(const QByteArray empty, api->download(QStringLiteral("u-2")));
        QVERIFY(empty.isEmpty());
    }

    void downloadRefused_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The server's message is not used for downloads. All rows expect the same text, so it
        // makes no difference whether the body is JSON, empty, HTML or not even UTF-8.
        QTest::newRow("404 JSON") << 404 << QByteArray(R"({"message":"No existe"})");
        QTest::newRow("403 empty") << 403 << QByteArray();
        QTest::newRow("500 HTML") << 500 << QByteArray("<html>boom</html>");
        QTest::newRow("400 not UTF-8") << 400 << QByteArray("\xff\xfe");
    }

    void downloadRefused() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        auto api = client();
        _server->enqueue(Response::raw(status, body, "application/json"));
        AWAIT_THROWS(ApiException, "Error al descargar", api->download(QStringLiteral("u-1")));

        // The streaming variant must refuse in the same way, and it needs a reply of its own. It
        // has to look at the status before it writes, or the error page would end up in the user's
        // file.
        _server->enqueue(Response::raw(status, body, "application/json"));
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        AWAIT_THROWS(ApiException, "Error al descargar",
                     api->downloadTo(QStringLiteral("u-1"), &out));
        QCOMPARE(out.data(), QByteArray()); // the refusal's body is not content
    }

    void downloadToStreams_data() {
        QTest::addColumn<qint64>("size");
        QTest::newRow("empty") << qint64(0);
        QTest::newRow("small") << qint64(1000);
        // Larger than the reply's read buffer, so it arrives in many pieces.
        QTest::newRow("9 MiB") << 9 * MiB + 17;
    }

    void downloadToStreams() {
        QFETCH(qint64, size);
        const QByteArray content = patterned(size);
        auto api = client();

        _server->enqueue(Response::raw(200, content));
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        // The result carries the size and the hash of what was received, so a caller can verify
        // the content without reading the file again. For the empty row that is the hash of no
        // bytes.
        AWAIT_OK(const DownloadResult r, api->downloadTo(QStringLiteral("u-1"), &buffer));
        QCOMPARE(r.size, size);
        QCOMPARE(r.sha256, sha256Hex(content));
        QVERIFY(buffer.data() == content);
        QCOMPARE(_server->lastRequest().path, QByteArray("/api/v1/sync/download/u-1"));
        QCOMPARE(_server->lastRequest().header("Authorization"), QByteArray("Bearer TOKEN"));

        _server->enqueue(Response::raw(200, content));
        // Once more with a real file in place of a memory buffer.
        QTemporaryFile file;
        QVERIFY(file.open());
        AWAIT_OK(const DownloadResult f, api->downloadTo(QStringLiteral("u-1"), &file));
        QCOMPARE(f.size, size);
        QCOMPARE(f.sha256, sha256Hex(content));
        // After the download the position is at the end of the file; without going back, readAll()
        // would return nothing.
        QVERIFY(file.seek(0));
        QVERIFY(file.readAll() == content);
    }

    void downloadToReportsWriteFailure_data() {
        QTest::addColumn<qint64>("size");
        QTest::newRow("small") << qint64(1000);
        // Written block by block while the rest arrives.
        QTest::newRow("several blocks") << 5 * MiB;
    }

    void downloadToReportsWriteFailure() {
        QFETCH(qint64, size);
        _server->enqueue(Response::raw(200, patterned(size)));
        auto api = client();
        QBuffer readOnly;
        // Opened for reading only, so each write to it fails while the network side works
        // normally.
        QVERIFY(readOnly.open(QIODevice::ReadOnly));
        // Waits for the task and keeps its exception instead of checking it, because here the type
        // has to be examined by hand.
        auto settled = test::settle(api->downloadTo(QStringLiteral("u-1"), &readOnly));
        QVERIFY(settled->done);
        QVERIFY(settled->error);
        try {
            // Thrown again to sort it by type. NetworkError is caught first: a caller that retries
            // lost connections must not do so when it is the local device that refuses the data.
            // Only the fixed beginning of the text is compared.
            std::rethrow_exception(settled->error);
        } catch (const NetworkError& e) {
            QFAIL(qPrintable("a write failure reported as a network failure: " + errorText(e)));
        } catch (const Error& e) {
            QVERIFY2(e.text().startsWith("No se pudo escribir la descarga: "), e.what());
        }
    }

    // The connection ends before the announced length: never a short success.
    void interruptedBody_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("sent");
        QTest::newRow("nothing of the body") << qint64(1000) << qint64(0);
        QTest::newRow("half") << qint64(1000) << qint64(500);
        // The hardest case to notice: a single byte is missing, so only the comparison with the
        // announced length can tell.
        QTest::newRow("all but one byte") << 3 * MiB << 3 * MiB - 1;
    }

    void interruptedBody() {
        QFETCH(qint64, size);
        QFETCH(qint64, sent);
        const QByteArray content = patterned(size);
        auto api = client();
        // Answered by path, not from a queue: the HTTP client may send a request
        // again on a new connection when the first one broke, and the repeat
        // must meet the same broken answer.
        _server->setHandler([&](const velmora::test::RecordedRequest& r) {
            if (r.path.endsWith("/auth/me"))
                return jsonReply(200, R"({"data":{"id":1,"name":"informe.pdf"}})")
                    .truncatedAfter(10);
            return Response::raw(200, content).truncatedAfter(sent);
        });

        // The variant that returns the bytes must not return a part of them; the streaming variant
        // below may already have written some, so its error is what tells the caller not to use
        // them.
        AWAIT_THROWS(NetworkError, QString(), api->download(QStringLiteral("u-1")));

        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        AWAIT_THROWS(NetworkError, QString(), api->downloadTo(QStringLiteral("u-1"), &buffer));

        // A JSON reply cut short is a lost connection too, not a format error.
        AWAIT_THROWS(NetworkError, QString(), api->me());
    }

    // ---- Uploads ----------------------------------------------------------------

    void uploadChunkMultipart() {
        // Content that contains what a boundary line looks like.
        QByteArray bytes = "\r\n--boundary\r\n\0\xff--\r\n";
        // Since 7 is odd, the first 256 bytes of the pattern hold each byte value once, zero
        // included. The chunk thus has to travel as binary data and not as text.
        bytes += patterned(4096);
        _server->enqueue(jsonReply(200, R"({"data":{"received":true}})"));
        auto api = client();
        AWAIT_DONE(api->uploadChunk(QStringLiteral("up-1"), 3, bytes));

        const auto& req = _server->lastRequest();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.path, QByteArray("/api/v1/files/upload/up-1/chunk"));
        QVERIFY(!req.hasQuery());
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
        QCOMPARE(req.header("Authorization"), QByteArray("Bearer TOKEN"));
        // There must be one Content-Type, the multipart one with its boundary. A second one, such
        // as the JSON type of the other requests, would leave the server without a clear way to
        // split the body.
        QCOMPARE(req.headers.count("Content-Type"), 1);
        QVERIFY2(req.header("Content-Type").startsWith("multipart/form-data; boundary="),
                 req.header("Content-Type").constData());

        const QList<test::MultipartPart> parts = req.multipart();
        // Exactly two parts, the index first and the content after it.
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[0].name(), QByteArray("index"));
        // The index is a plain form field. Null, not empty, means that the part has no file name
        // and no type at all.
        QVERIFY(parts[0].fileName().isNull());
        QVERIFY(parts[0].contentType().isNull());
        QCOMPARE(parts[0].body, QByteArray("3"));
        QCOMPARE(parts[1].name(), QByteArray("chunk"));
        // The content part does need a file name, as servers commonly treat a part as an uploaded
        // file by that. The name is fixed and says nothing of the real file.
        QCOMPARE(parts[1].fileName(), QByteArray("chunk"));
        QCOMPARE(parts[1].contentType(), QByteArray("application/octet-stream"));
        QVERIFY(parts[1].body == bytes);
    }

    void uploadChunkRefused() {
        _server->enqueue(jsonReply(413, R"({"message":"Fragmento demasiado grande"})"));
        auto api = client();
        // A refused chunk is decoded like any other reply, so the server's message reaches the
        // caller.
        AWAIT_THROWS(ApiException, "Fragmento demasiado grande",
                     api->uploadChunk(QStringLiteral("up-1"), 0, "x"));
    }

    void uploadInChunks_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<qint64>>("chunkSizes");

        // The content is cut every 10 MiB and the last chunk takes the rest: 25 = 10 + 10 + 5.
        QTest::newRow("25 MiB") << 25 * MiB << QList<qint64>{10 * MiB, 10 * MiB, 5 * MiB};
        // A full last chunk must not be followed by an empty one.
        QTest::newRow("exactly 10 MiB") << 10 * MiB << QList<qint64>{10 * MiB};
        QTest::newRow("10 MiB and one byte") << 10 * MiB + 1 << QList<qint64>{10 * MiB, 1};
        QTest::newRow("one byte") << qint64(1) << QList<qint64>{1};
        // No chunk at all: the upload consists of its initiation and its completion.
        QTest::newRow("empty") << qint64(0) << QList<qint64>{};
    }

    void uploadInChunks() {
        QFETCH(qint64, size);
        QFETCH(QList<qint64>, chunkSizes);
        const QByteArray content = patterned(size);
        // Answers by the end of the path, so the number of chunks need not be known. The
        // identifier "up-9" is given only here, and finding it in the later paths proves that the
        // client took it from this reply.
        _server->setHandler([](const test::RecordedRequest& r) {
            if (r.path.endsWith("/initiate"))
                return jsonReply(200, R"({"data":{"upload_uuid":"up-9"}})");
            if (r.path.endsWith("/chunk")) return jsonReply(200, R"({"data":{}})");
            if (r.path.endsWith("/complete"))
                return jsonReply(200, R"({"data":{"uuid":"f-1","name":"a.bin"}})");
            return Response::noScript();
        });
        auto api = client();
        AWAIT_OK(const UploadDone done, velmora::uploadBytes(api, 7, QStringLiteral("a.bin"),
                                                             content, QStringLiteral("f-0")));
        // The uuid comes from the answer to the completion, "f-1", and not from the "f-0" that was
        // passed in.
        QCOMPARE(done.uuid, QStringLiteral("f-1"));

        const auto& reqs = _server->requests();
        // One initiation and one completion surround the chunks, so 25 MiB makes 3 + 2 = 5
        // requests and an empty file makes 2.
        QCOMPARE(reqs.size(), chunkSizes.size() + 2);
        QCOMPARE(reqs.first().path, QByteArray("/api/v1/files/upload/initiate"));
        QCOMPARE(reqs.first().body,
                 "{\"name\":\"a.bin\",\"size\":" + QByteArray::number(size) +
                     ",\"mime_type\":\"application/octet-stream\",\"chunk_size\":10485760,"
                     "\"file_uuid\":\"f-0\",\"folder_id\":7}");
        qint64 offset = 0;
        // Request 0 is the initiation, so chunk i is request i + 1, while the index sent in the
        // form starts at 0. The expected content is cut from the original at the running offset,
        // which finds chunks that are swapped or shifted.
        for (int i = 0; i < chunkSizes.size(); ++i) {
            const auto& req = reqs.at(i + 1);
            QCOMPARE(req.path, QByteArray("/api/v1/files/upload/up-9/chunk"));
            const auto parts = req.multipart();
            QCOMPARE(parts.size(), 2);
            QCOMPARE(parts[0].body, QByteArray::number(i));
            QCOMPARE(parts[1].body.size(), chunkSizes.at(i));
            QVERIFY2(parts[1].body == content.mid(offset, chunkSizes.at(i)),
                     qPrintable(QStringLiteral("chunk %1 holds other bytes").arg(i)));
            offset += chunkSizes.at(i);
        }
        // The expected chunk sizes must add up to the whole content, or a mistake in the table
        // could hide a missing tail.
        QCOMPARE(offset, size);
        QCOMPARE(reqs.last().method, QByteArray("POST"));
        QCOMPARE(reqs.last().path, QByteArray("/api/v1/files/upload/up-9/complete"));
        QVERIFY(reqs.last().body.isEmpty());
    }

    void uploadReportsProgress() {
        _server->setHandler([](const test::RecordedRequest& r) {
            if (r.path.endsWith("/initiate"))
                return jsonReply(200, R"({"data":{"upload_uuid":"up-9"}})");
            // Serves for the chunks and for the completion. The latter thus answers without a
            // uuid, and the upload must still end without an error.
            return jsonReply(200, R"({"data":{}})");
        });
        const QByteArray content = patterned(21 * MiB);
        QList<qint64> progress;
        QList<QPair<qint64, qint64>> reads;
        UploadTarget target{std::nullopt, QStringLiteral("a.bin"), content.size(), std::nullopt,
                            std::nullopt};
        AWAIT_DONE(velmora::uploadInChunks(
            client(), target,
            [&](qint64 offset, qint64 length) {
                reads.append({offset, length});
                return content.mid(offset, length);
            },
            [&](qint64 sent) { progress.append(sent); }));
        // The content is asked for one chunk at a time, in order and without overlap, so a caller
        // can read it from a file and need not hold all of it in memory.
        QCOMPARE(reads, (QList<QPair<qint64, qint64>>{
                            {0, 10 * MiB}, {10 * MiB, 10 * MiB}, {20 * MiB, MiB}}));
        // Progress is the running total after each chunk, not the size of the chunk; the last
        // value is the full size, 21 MiB.
        QCOMPARE(progress, (QList<qint64>{10 * MiB, 20 * MiB, 21 * MiB}));
    }

    // A failed step ends the upload there: nothing after it is sent.
    void uploadStopsAtFailure_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("failingRequest"); // 0: initiate, 1..n: chunk
        QTest::addColumn<QByteArray>("failure");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("text");

        // The failure texts also choose the status in the handler below: one that contains
        // "message" is sent with 500, any other with 200, and an empty one drops the connection.
        const QByteArray quota = R"({"message":"Cuota superada"})";
        const QByteArray full = R"({"message":"disco lleno"})";
        const QByteArray noUuid = R"({"data":{"id":1}})";
        // Several chunks, and content of one chunk (its requests made back to
        // back on a transfer thread).
        for (const qint64 size : {25 * MiB, qint64(1000)}) {
            const QString of =
                size > MiB ? QStringLiteral(", 25 MiB") : QStringLiteral(", one chunk");
            QTest::addRow("initiate refused%s", qPrintable(of))
                << size << 0 << quota << "ApiException"
                << "Cuota superada";
            // The initiation succeeds but does not name the upload. The client must stop here, as
            // the paths of the chunks and of the completion are built from that identifier.
            QTest::addRow("initiate without upload_uuid%s", qPrintable(of))
                << size << 0 << noUuid << "TypeError"
                << "upload_uuid: falta en la respuesta";
            QTest::addRow("first chunk refused%s", qPrintable(of))
                << size << 1 << full << "ApiException"
                << "disco lleno";
            QTest::addRow("first chunk lost%s", qPrintable(of))
                << size << 1 << QByteArray() << "NetworkError" << QString();
        }
        // Only with 25 MiB, since the small content has no second chunk.
        QTest::newRow("second chunk refused") << 25 * MiB << 2 << full << "ApiException"
                                              << "disco lleno";
        QTest::newRow("second chunk lost")
            << 25 * MiB << 2 << QByteArray() << "NetworkError" << QString();
    }

    void uploadStopsAtFailure() {
        QFETCH(qint64, size);
        QFETCH(int, failingRequest);
        QFETCH(QByteArray, failure);
        QFETCH(QString, outcome);
        QFETCH(QString, text);
        _server->setHandler([this, failingRequest, failure](const test::RecordedRequest&) {
            // The number of requests recorded so far is the number of this one: 0 is the
            // initiation, 1 the first chunk, 2 the second.
            const int index = int(_server->requests().size()); // this request is not yet recorded
            if (index == failingRequest) {
                if (failure.isEmpty()) return Response::dropped();
                return jsonReply(failure.contains("message") ? 500 : 200, failure);
            }
            if (index == 0) return jsonReply(200, R"({"data":{"upload_uuid":"up-9"}})");
            if (index > failingRequest) return Response::dropped(); // a retry of the lost chunk
            // A chunk before the one that is to fail. With failingRequest 2 this is the first
            // chunk, so the failure meets an upload already under way.
            return jsonReply(200, R"({"data":{}})");
        });
        auto api = client();
        AWAIT_OUTCOME(
            outcome, text,
            velmora::uploadBytes(api, std::nullopt, QStringLiteral("a.bin"), patterned(size)));
        // Looks through all that was sent and not just the last request, since a completion or a
        // later chunk could have gone out at any point.
        for (const auto& req : _server->requests()) {
            QVERIFY2(!req.path.endsWith("/complete"), "the upload must not be completed");
            if (req.path.endsWith("/chunk"))
                QVERIFY(req.multipart().at(0).body.toInt() < failingRequest);
        }
    }

    // ---- Sign-in ----------------------------------------------------------------

    void login_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("user");     // null: not returned
        QTest::addColumn<QByteArray>("token");    // the token afterwards; null: none
        QTest::addColumn<QByteArray>("realtime"); // afterwards; null: none

        // The user and the realtime settings are handed on as the server sent them, in the same
        // member order.
        QTest::newRow("with realtime")
            << 200
            << QByteArray(
                   R"({"data":{"token":"T-new","user":{"name":"Ana","id":4},"realtime":{"key":"k","host":"rt.example","port":443,"scheme":"wss"}}})")
            << "ok" << QString() << QByteArray(R"({"name":"Ana","id":4})") << QByteArray("T-new")
            << QByteArray(R"({"key":"k","host":"rt.example","port":443,"scheme":"wss"})");
        QTest::newRow("realtime missing")
            << 200 << QByteArray(R"({"data":{"token":"T-new","user":{"id":4}}})") << "ok"
            << QString() << QByteArray(R"({"id":4})") << QByteArray("T-new") << QByteArray();
        // Realtime settings of the wrong kind count as missing. The sign-in still succeeds, and
        // the settings of the former session are gone rather than kept.
        QTest::newRow("realtime not an object")
            << 200
            << QByteArray(R"({"data":{"token":"T-new","user":{"id":4},"realtime":"wss:rt"}})")
            << "ok" << QString() << QByteArray(R"({"id":4})") << QByteArray("T-new")
            << QByteArray();
        // A reply without a token is no error either, but the old token must not stay in use for
        // the new user.
        QTest::newRow("token missing")
            << 200 << QByteArray(R"({"data":{"user":{"id":4}}})") << "ok" << QString()
            << QByteArray(R"({"id":4})") << QByteArray() << QByteArray();
        // The token is taken over before the user is read, so it is the new one that remains
        // although the call fails. A change in the order of these steps would show here.
        QTest::newRow("user missing")
            << 200 << QByteArray(R"({"data":{"token":"T-new"}})") << "TypeError" << QString()
            << QByteArray() << QByteArray("T-new") << QByteArray();
        QTest::newRow("user not an object")
            << 200 << QByteArray(R"({"data":{"token":"T-new","user":[4]}})") << "TypeError"
            << QString() << QByteArray() << QByteArray("T-new") << QByteArray();
        // Nothing could be read from this reply, so the client keeps the token and the realtime
        // settings it had. The same holds for a refusal and for an error page in the rows below.
        QTest::newRow("data not an object")
            << 200 << QByteArray(R"({"data":[]})") << "TypeError" << QString() << QByteArray()
            << QByteArray("OLD") << QByteArray(R"({"key":"old"})");
        QTest::newRow("wrong password")
            << 422 << QByteArray(R"({"message":"Credenciales incorrectas"})") << "ApiException"
            << QStringLiteral("Credenciales incorrectas") << QByteArray() << QByteArray("OLD")
            << QByteArray(R"({"key":"old"})");
        QTest::newRow("HTML error page")
            << 502 << QByteArray("<html>Bad Gateway</html>") << "JsonFormatError" << QString()
            << QByteArray() << QByteArray("OLD") << QByteArray(R"({"key":"old"})");
    }

    void login() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QFETCH(QString, text);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, realtime);

        // Starts with an old token and old realtime settings. Only so can a row tell whether a
        // value was replaced, cleared or left alone.
        auto api = client(QStringLiteral("OLD"));
        api->setRealtime(RealtimeSettings::fromJson(bj::object{{"key", "old"}}));
        _server->enqueue(jsonReply(status, body));
        // Success is handled apart from AWAIT_OUTCOME because the returned user is needed for the
        // comparison.
        if (outcome == QLatin1String("ok")) {
            AWAIT_OK(const User u, api->login(QStringLiteral("ana@example.com"),
                                              QStringLiteral("pw"), QStringLiteral("PC")));
            QCOMPARE(dumpJson(u.record()), user);
        } else {
            AWAIT_OUTCOME(outcome, text,
                          api->login(QStringLiteral("ana@example.com"), QStringLiteral("pw"),
                                     QStringLiteral("PC")));
        }
        // Presence is compared before the value, so that an empty token is not mistaken for none.
        QCOMPARE(api->token().has_value(), !token.isNull());
        if (!token.isNull()) QCOMPARE(api->token()->toUtf8(), token);
        QCOMPARE(api->realtime().has_value(), !realtime.isNull());
        if (!realtime.isNull())
            QCOMPARE(*api->realtime(),
                     RealtimeSettings::fromJson(json::parse(realtime).as_object()));
        // Must stand before the next request, as it looks at the last one. Signing in sends no
        // token even though the client held "OLD" at that time.
        QVERIFY(!_server->lastRequest().hasHeader("Authorization"));

        // The next request carries whatever token the client now holds.
        _server->enqueue(jsonReply(200, R"({"data":{}})"));
        // The state seen through token() could differ from what is really sent, so a further
        // request shows which token goes on the wire.
        AWAIT_DONE(api->me());
        if (token.isNull())
            QVERIFY(!_server->lastRequest().hasHeader("Authorization"));
        else
            QCOMPARE(_server->lastRequest().header("Authorization"), "Bearer " + token);
    }

    // ---- Time-outs --------------------------------------------------------------

    void timeout_data() {
        QTest::addColumn<ApiOp>("op");
        QTest::addColumn<bool>("headersFirst"); // the server stalls in the middle of the body

        const ApiOp me = [](ApiClient& a) -> QCoro::Task<> { co_await a.me(); };
        const ApiOp download = [](ApiClient& a) -> QCoro::Task<> {
            co_await a.download(QStringLiteral("u-1"));
        };
        // The buffer is a local variable of the coroutine. It lives in the coroutine's frame until
        // the awaited download has ended, so the pointer to it stays valid for that long.
        const ApiOp downloadTo = [](ApiClient& a) -> QCoro::Task<> {
            QBuffer out;
            (void)out.open(QIODevice::WriteOnly);
            co_await a.downloadTo(QStringLiteral("u-1"), &out);
        };
        const ApiOp remove = [](ApiClient& a) -> QCoro::Task<> { co_await a.deleteFolder(7); };
        // 3 MiB, so that the request has a body of some size to send before the wait for the
        // answer begins.
        const ApiOp chunk = [](ApiClient& a) -> QCoro::Task<> {
            co_await a.uploadChunk(QStringLiteral("up-1"), 0, QByteArray(3 * MiB, 'c'));
        };
        QTest::newRow("me, no answer") << me << false;
        QTest::newRow("uploadChunk, no answer") << chunk << false;
        QTest::newRow("uploadChunk, body stalls") << chunk << true;
        QTest::newRow("deleteFolder, no answer") << remove << false;
        QTest::newRow("download, no answer") << download << false;
        QTest::newRow("me, body stalls") << me << true;
        QTest::newRow("download, body stalls") << download << true;
        QTest::newRow("downloadTo, no answer") << downloadTo << false;
        QTest::newRow("downloadTo, body stalls") << downloadTo << true;
    }

    void timeout() {
        QFETCH(ApiOp, op);
        QFETCH(bool, headersFirst);
        Response r = jsonReply(200, R"({"data":{"id":1,"name":"informe.pdf"}})");
        // Twelve bytes of the body arrive and then nothing more, on a connection that stays open.
        // No end of connection can be noticed, so the time-out has to cover the reading of the
        // body too. In the other case the whole answer is delayed far beyond the 300 ms set below.
        if (headersFirst)
            r.truncatedAfter(12).holdOpen = true;
        else
            r.delay(60000);
        // A handler and not a queued reply, so a repeated request would meet the same silence.
        _server->setHandler([r](const auto&) { return r; });
        auto api = client();
        api->setTimeout(std::chrono::milliseconds(300));
        // A time-out is a NetworkError like a lost connection, so callers need a single way to
        // handle both. It holds for the deletion too, although that ignores the status.
        AWAIT_THROWS(NetworkError, QString(), op(*api));
    }
};

// Runs the tests under a QCoreApplication: the network classes need its event loop, but no display
// is required.
QTEST_GUILESS_MAIN(TstApiClient)
#include "tst_api_client.moc"
