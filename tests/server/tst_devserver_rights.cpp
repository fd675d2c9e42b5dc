// Who may do what with a shared folder, route by route, against the real
// server process: every route that acts on a folder or on a file in it, for
// the folder's owner, for a colleague holding exactly one right on the folder
// (or none), and for a user of another company, who can be granted nothing.
//
// The expected answers come from what each right means to whoever grants it
// in the share dialog, not from the server's own tables.
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "dev_server.h"
#include "http_helper.h"

#include <QTest>
#include <functional>
#include <qcoro/qcorotask.h>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

const QString kPassword = QStringLiteral("correct-horse-1");
const QByteArray kContent = "cifras";

// The rights the share dialog offers, in its order.
enum Right : int {
    View = 1,
    Download = 2,
    Upload = 4,
    Edit = 8,
    Delete = 16,
    Move = 32,
    Share = 64,
    Manage = 128,
};
constexpr int kEveryRight = 255;
const QList<QPair<QString, int>> kRights{
    {"VIEW", View},     {"DOWNLOAD", Download}, {"UPLOAD", Upload}, {"EDIT", Edit},
    {"DELETE", Delete}, {"MOVE", Move},         {"SHARE", Share},   {"MANAGE", Manage}};

int rightOf(const QString& code) {
    for (const auto& [c, bit] : kRights)
        if (c == code) return bit;
    return 0;
}

enum class Actor { Owner, Colleague, Outsider };

// What one row acts on, made by the owner for that row alone.
struct Fixture {
    int n = 0;
    qint64 folder = 0; // "Compartida N", the folder the rights are on
    qint64 file = 0;   // "informe-N.txt" in it, holding kContent
    QString uuid;
    qint64 target = 0;     // "Destino N", where the colleague may add things
    qint64 otherEntry = 0; // Dana's VIEW on the folder
    qint64 feedBefore = 0; // the owner's last change before the row's
};

enum Setup : int {
    Plain = 0,
    WithTarget = 1,
    WithOtherGrantee = 2,
    LockHeld = 4, // by the actor, taken while holding EDIT
    MarkFeed = 8,
};

// One request on the folder's content and what it takes.
struct Act {
    const char* name = "";
    // Each group must hold one of the actor's rights; none: any right at all.
    std::vector<int> needs = {};
    int status = 200; // when allowed
    int setup = Plain;
    std::function<HttpReply(const Fixture&, const QString& token)> run = {};
    // Whether the answer carries the row's file (its record in a listing, or
    // its bytes); not looked at when empty.
    std::function<bool(const HttpReply&, const Fixture&)> carries = {};
    // A listing of the user's whole area (their own tree and what is shared
    // with them): it answers everyone, and shows the file to a colleague
    // holding one of `shownWith` (any right at all when 0).
    bool wholeArea = false;
    int shownWith = 0;
    // Without any right on the folder: as for what does not exist.
    int hidden = 404;
};

// MANAGE is every right to whoever grants it.
int meaning(int granted) {
    return granted & Manage ? kEveryRight : granted;
}

int expectedStatus(const Act& act, int rights) {
    if (act.wholeArea) return act.status;
    if (rights == 0) return act.hidden;
    for (int anyOf : act.needs)
        if ((meaning(rights) & anyOf) == 0) return 403;
    return act.status;
}

bool expectedCarries(const Act& act, Actor actor, int rights) {
    if (expectedStatus(act, rights) / 100 != 2 || rights == 0) return false;
    if (!act.wholeArea || actor == Actor::Owner) return true;
    return act.shownWith == 0 || (meaning(rights) & act.shownWith) != 0;
}

qint64 idOf(const bj::value& v) {
    return v.as_object().at("id").to_number<qint64>();
}

// Whether the list in member `key` of the answer's data names the file.
bool lists(const HttpReply& r, const char* key, const QString& uuid) {
    const bj::value d = r.data();
    const bj::value* list = d.is_object() ? d.as_object().if_contains(key) : nullptr;
    if (!list || !list->is_array()) return false;
    for (const bj::value& v : list->as_array())
        if (v.is_object() && json::stringIf(v.as_object(), "uuid") == uuid) return true;
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Actor)

class TestDevServerRights : public QObject {
    Q_OBJECT

    DevServer _server;
    std::unique_ptr<Http> _http;
    std::shared_ptr<ApiClient> _anaClient;
    // Ana owns every fixture; Ben and Dana share her company, Carl does not.
    QString _ana, _ben, _carl, _dana;
    qint64 _benId = 0, _danaId = 0;
    int _rows = 0;
    qint64 _feedCursor = 0;
    const std::vector<Act> _acts = acts();

    static QString api(const QString& p) { return QStringLiteral("/api/v1") + p; }

    HttpReply patch(const QString& path, const QString& token, const bj::object& body) {
        return _http->json("PATCH", api(path), token, body);
    }
    HttpReply grant(qint64 folder, qint64 user, const QString& code) {
        bj::array codes;
        codes.emplace_back(json::toJson(code));
        return _http->json("POST", api("/folders/%1/acl").arg(folder), _ana,
                           obj({{"subject_type", "user"},
                                {"subject_id", user},
                                {"permissions", std::move(codes)}}));
    }
    // An empty upload from initiation to completion; the initiation's answer,
    // or the completion's when that one fails.
    HttpReply uploadEmpty(const QString& token, bj::object body) {
        body["size"] = 0;
        const HttpReply started = _http->json("POST", api("/files/upload/initiate"), token, body);
        if (started.status != 201) return started;
        const QString upload = json::stringIf(started.data().as_object(), "upload_uuid").value();
        const HttpReply done =
            _http->send("POST", api("/files/upload/%1/complete").arg(upload), token);
        return done.status == 200 ? started : done;
    }
    HttpReply link(const QString& token, const char* type, qint64 id, bool allowDownload) {
        return _http->json(
            "POST", api("/share-links"), token,
            obj({{"resource_type", type}, {"resource_id", id}, {"allow_download", allowDownload}}));
    }
    // The id of the owner's newest change.
    qint64 ownerFeedEnd() {
        for (;;) {
            const bj::value page =
                _http->get(api("/sync/changes?since=%1&limit=1000").arg(_feedCursor), _ana).data();
            if (!page.is_array() || page.as_array().empty()) return _feedCursor;
            _feedCursor = idOf(page.as_array().back());
        }
    }

    std::vector<Act> acts() {
        return {
            // Seeing needs any right; what is in the folder shows with it.
            {.name = "list folder",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/folders?parent_id=%1").arg(f.folder), t);
                 },
             .carries = [](const HttpReply& r,
                           const Fixture& f) { return lists(r, "files", f.uuid); }},
            {.name = "get folder",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/folders/%1").arg(f.folder), t);
                 }},
            {.name = "rename folder",
             .needs = {Edit},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return patch(
                         QStringLiteral("/folders/%1").arg(f.folder), t,
                         obj({{"name", json::toJson(QStringLiteral("Renombrada %1").arg(f.n))}}));
                 }},
            {.name = "move folder",
             .needs = {Move},
             .setup = WithTarget,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return patch(QStringLiteral("/folders/%1").arg(f.folder), t,
                                  obj({{"parent_id", f.target}}));
                 }},
            {.name = "trash folder",
             .needs = {Delete},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->del(api("/folders/%1").arg(f.folder), t);
                 }},
            // Adding to a folder: UPLOAD, or EDIT (an editor saves a new
            // document beside the others).
            {.name = "create subfolder",
             .needs = {Upload | Edit},
             .status = 201,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->json("POST", api("/folders"), t,
                                        obj({{"name", "Nueva"}, {"parent_id", f.folder}}));
                 }},
            // Who else has access is part of what one sees.
            {.name = "list access",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/folders/%1/acl").arg(f.folder), t);
                 }},
            {.name = "grant access",
             .needs = {Manage},
             .status = 201,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->json("POST", api("/folders/%1/acl").arg(f.folder), t,
                                        obj({{"subject_type", "user"},
                                             {"subject_id", _danaId},
                                             {"permissions", strings({"VIEW"})}}));
                 }},
            {.name = "revoke access",
             .needs = {Manage},
             .setup = WithOtherGrantee,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->del(api("/acl/%1").arg(f.otherEntry), t);
                 }},
            {.name = "get file",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/files/%1").arg(f.file), t);
                 }},
            // The bytes, and the versions' hashes that name them: DOWNLOAD,
            // or EDIT (editing a document needs it).
            {.name = "file versions",
             .needs = {Download | Edit},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/files/%1/versions").arg(f.file), t);
                 }},
            {.name = "rename file",
             .needs = {Edit},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return patch(
                         QStringLiteral("/files/%1").arg(f.file), t,
                         obj({{"name",
                               json::toJson(QStringLiteral("renombrado-%1.txt").arg(f.n))}}));
                 }},
            {.name = "move file",
             .needs = {Move},
             .setup = WithTarget,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return patch(QStringLiteral("/files/%1").arg(f.file), t,
                                  obj({{"folder_id", f.target}}));
                 }},
            {.name = "trash file",
             .needs = {Delete},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->del(api("/files/%1").arg(f.file), t);
                 }},
            {.name = "sync: get file",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/sync/files/") + f.uuid, t);
                 }},
            {.name = "sync: trash file",
             .needs = {Delete},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->del(api("/sync/files/") + f.uuid, t);
                 }},
            {.name = "sync: download",
             .needs = {Download | Edit},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/sync/download/") + f.uuid, t);
                 },
             .carries = [](const HttpReply& r, const Fixture&) { return r.body == kContent; }},
            {.name = "upload into folder",
             .needs = {Upload | Edit},
             .status = 201,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return uploadEmpty(t, obj({{"name", "nuevo.txt"}, {"folder_id", f.folder}}));
                 }},
            // A new version: EDIT, or UPLOAD (a new upload of a name already
            // there becomes its new version too).
            {.name = "upload new version",
             .needs = {Edit | Upload},
             .status = 201,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return uploadEmpty(
                         t, obj({{"name", "informe.txt"}, {"file_uuid", json::toJson(f.uuid)}}));
                 }},
            // A lock is an editor's claim on the document.
            {.name = "take lock",
             .needs = {Edit},
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->send("POST", api("/files/%1/lock").arg(f.file), t);
                 }},
            {.name = "lock status",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/files/%1/lock").arg(f.file), t);
                 }},
            // Keeping the claim alive needs EDIT still; letting it go, nothing.
            {.name = "renew own lock",
             .needs = {Edit},
             .setup = LockHeld,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->send("POST", api("/files/%1/lock/renew").arg(f.file), t);
                 }},
            {.name = "release own lock",
             .setup = LockHeld,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->del(api("/files/%1/lock").arg(f.file), t);
                 }},
            // A public link hands out what it shows: sharing, and for a link
            // that serves the bytes, the right to them as well.
            {.name = "link to folder, view only",
             .needs = {Share},
             .status = 201,
             .run = [this](const Fixture& f,
                           const QString& t) { return link(t, "folder", f.folder, false); }},
            {.name = "link to folder, download",
             .needs = {Share, Download | Edit},
             .status = 201,
             .run = [this](const Fixture& f,
                           const QString& t) { return link(t, "folder", f.folder, true); }},
            {.name = "link to file, view only",
             .needs = {Share},
             .status = 201,
             .run = [this](const Fixture& f,
                           const QString& t) { return link(t, "file", f.file, false); }},
            {.name = "link to file, download",
             .needs = {Share, Download | Edit},
             .status = 201,
             .run = [this](const Fixture& f,
                           const QString& t) { return link(t, "file", f.file, true); }},
            // Who is looking at a document: whoever sees it. The channel
            // answers a refusal rather than "not found".
            {.name = "presence channel",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->send("POST", "/api/broadcasting/auth", t,
                                        "socket_id=1.2&channel_name=presence-file." +
                                            f.uuid.toLatin1(),
                                        "application/x-www-form-urlencoded");
                 },
             .hidden = 403},
            // Search and the change feed cover the user's area, the one the
            // sync client mirrors: a shared folder's files are found by whoever
            // sees them, and synced by whoever may have their content.
            {.name = "search",
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/files?q=informe-%1.txt").arg(f.n), t);
                 },
             .carries = [](const HttpReply& r,
                           const Fixture& f) { return lists(r, "data", f.uuid); },
             .wholeArea = true},
            {.name = "file list",
             .run = [this](const Fixture&,
                           const QString& t) { return _http->get(api("/files?per_page=1000"), t); },
             .carries = [](const HttpReply& r,
                           const Fixture& f) { return lists(r, "data", f.uuid); },
             .wholeArea = true,
             .shownWith = Download | Edit},
            {.name = "change feed",
             .setup = MarkFeed,
             .run =
                 [this](const Fixture& f, const QString& t) {
                     return _http->get(api("/sync/changes?since=%1&limit=1000").arg(f.feedBefore),
                                       t);
                 },
             .carries =
                 [](const HttpReply& r, const Fixture& f) {
                     const bj::value feed = r.data();
                     for (const bj::value& e : feed.as_array())
                         if (json::stringIf(e.as_object(), "resource_type") ==
                                 QLatin1String("file") &&
                             json::intIf(e.as_object(), "resource_id") == f.file)
                             return true;
                     return false;
                 },
             .wholeArea = true,
             .shownWith = Download | Edit},
        };
    }

    // The row's fixture; the colleague holds `code` on the folder (nothing
    // when empty).
    void prepare(Fixture& f, const Act& act, Actor actor, const QString& code) {
        f.n = ++_rows;
        if (act.setup & MarkFeed) f.feedBefore = ownerFeedEnd();
        const HttpReply folder =
            _http->json("POST", api("/folders"), _ana,
                        obj({{"name", json::toJson(QStringLiteral("Compartida %1").arg(f.n))},
                             {"parent_id", nullptr}}));
        QCOMPARE(folder.status, 201);
        f.folder = idOf(folder.data());
        const UploadDone file = QCoro::waitFor(
            uploadBytes(_anaClient, f.folder, QStringLiteral("informe-%1.txt").arg(f.n), kContent));
        QVERIFY(file.id && file.uuid);
        f.file = *file.id;
        f.uuid = *file.uuid;
        if (act.setup & WithTarget) {
            const HttpReply target =
                _http->json("POST", api("/folders"), _ana,
                            obj({{"name", json::toJson(QStringLiteral("Destino %1").arg(f.n))},
                                 {"parent_id", nullptr}}));
            QCOMPARE(target.status, 201);
            f.target = idOf(target.data());
            if (actor == Actor::Colleague) QCOMPARE(grant(f.target, _benId, "UPLOAD").status, 201);
        }
        if (act.setup & WithOtherGrantee) {
            const HttpReply entry = grant(f.folder, _danaId, "VIEW");
            QCOMPARE(entry.status, 201);
            f.otherEntry = idOf(entry.data());
        }
        if (actor != Actor::Colleague) {
            if (act.setup & LockHeld && actor == Actor::Owner)
                QCOMPARE(_http->send("POST", api("/files/%1/lock").arg(f.file), _ana).status, 200);
            return;
        }
        if (act.setup & LockHeld) {
            const HttpReply editor = grant(f.folder, _benId, "EDIT");
            QCOMPARE(editor.status, 201);
            QCOMPARE(_http->send("POST", api("/files/%1/lock").arg(f.file), _ben).status, 200);
            if (code.isEmpty())
                QCOMPARE(_http->del(api("/acl/%1").arg(idOf(editor.data())), _ana).status, 200);
        }
        if (!code.isEmpty()) QCOMPARE(grant(f.folder, _benId, code).status, 201);
    }

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY2(_server.addUser("ana@example.test", "Ana", kPassword),
                 qPrintable(_server.errorString()));
        QVERIFY(_server.addUser("ben@example.test", "Ben", kPassword));
        QVERIFY(_server.addUser("dana@example.test", "Dana", kPassword));
        QVERIFY(_server.addUser("carl@other.test", "Carl", kPassword, "Other Company"));
        _ana = _server.login("ana@example.test", kPassword);
        _ben = _server.login("ben@example.test", kPassword);
        _dana = _server.login("dana@example.test", kPassword);
        _carl = _server.login("carl@other.test", kPassword);
        QVERIFY(!_ana.isEmpty() && !_ben.isEmpty() && !_dana.isEmpty() && !_carl.isEmpty());
        _http = std::make_unique<Http>(_server.restUrl());
        _anaClient = std::make_shared<ApiClient>(_server.restUrl(), _ana);
        _benId = idOf(_http->get(api("/auth/me"), _ben).data());
        _danaId = idOf(_http->get(api("/auth/me"), _dana).data());
    }

    void rights_data() {
        QTest::addColumn<int>("act");
        QTest::addColumn<Actor>("actor");
        QTest::addColumn<QString>("code"); // the colleague's one right; empty: none
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("carries");
        for (int i = 0; i < int(_acts.size()); ++i) {
            const Act& act = _acts[size_t(i)];
            auto row = [&](Actor actor, const QString& code, const char* who) {
                const int rights = actor == Actor::Owner       ? kEveryRight
                                   : actor == Actor::Colleague ? rightOf(code)
                                                               : 0;
                QTest::addRow("%s: %s", act.name, who)
                    << i << actor << code << expectedStatus(act, rights)
                    << expectedCarries(act, actor, rights);
            };
            row(Actor::Owner, {}, "owner");
            row(Actor::Colleague, {}, "colleague without rights");
            for (const auto& [code, bit] : kRights)
                row(Actor::Colleague, code,
                    qPrintable(QStringLiteral("colleague with %1").arg(code)));
            row(Actor::Outsider, {}, "other company");
        }
    }
    void rights() {
        QFETCH(int, act);
        QFETCH(Actor, actor);
        QFETCH(QString, code);
        QFETCH(int, status);
        QFETCH(bool, carries);
        const Act& a = _acts[size_t(act)];
        Fixture f;
        prepare(f, a, actor, code);
        if (QTest::currentTestFailed()) return;
        const QString token = actor == Actor::Owner       ? _ana
                              : actor == Actor::Colleague ? _ben
                                                          : _carl;
        const HttpReply r = a.run(f, token);
        QVERIFY2(r.status == status, qPrintable(QStringLiteral("%1 instead of %2: %3")
                                                    .arg(r.status)
                                                    .arg(status)
                                                    .arg(QString::fromUtf8(r.body.left(200)))));
        if (a.carries && r.status / 100 == 2) QCOMPARE(a.carries(r, f), carries);
    }
};

QTEST_GUILESS_MAIN(TestDevServerRights)
#include "tst_devserver_rights.moc"
