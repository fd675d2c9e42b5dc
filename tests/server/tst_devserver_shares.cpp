// What a person sees of the folders others share with them, against the real
// server process: where a shared folder sits in their area (the top, under a
// name of its own there), what their folder tree, listings and file list
// show, and what their change feed tells them when a share is granted,
// widened, narrowed or revoked and when the owner changes what is shared.
//
// A feed is read as "event name" lines, in its order: the order is what a
// client applies, and it must never delete a folder before what is in it, nor
// a folder before one it still holds moves out.
#include "api/api_client.h"
#include "api/chunked_upload.h"
#include "dev_server.h"
#include "http_helper.h"

#include <QTest>
#include <functional>
#include <qcoro/qcorotask.h>

using namespace velmora;
using namespace velmora::test;

namespace {

const QString kPassword = QStringLiteral("correct-horse-1");

qint64 idOf(const bj::value& v) {
    return v.as_object().at("id").to_number<qint64>();
}

QString nameOf(const bj::object& o) {
    return json::stringIf(o, "name").value_or(QString());
}

// What Ana shares in one case: "Obra N" holding a.txt and "Planos" (holding
// b.txt), and beside it the unshared "Privada N" holding c.txt.
struct Site {
    int n = 0;
    qint64 shared = 0;
    qint64 plans = 0;
    qint64 privateFolder = 0;
    UploadDone a, b, c;
    qint64 entry = 0; // Luis's access-control entry on "Obra N"
};

} // namespace

class TestDevServerShares : public QObject {
    Q_OBJECT

    DevServer _server;
    std::unique_ptr<Http> _http;
    QString _ana, _luis, _marta;
    std::shared_ptr<ApiClient> _anaApi, _luisApi;
    qint64 _luisId = 0;
    int _sites = 0;

    HttpReply grant(const QString& by, qint64 folder, const char* type, qint64 subject,
                    std::initializer_list<const char*> codes) {
        return _http->json("POST", QStringLiteral("/api/v1/folders/%1/acl").arg(folder), by,
                           obj({{"subject_type", type},
                                {"subject_id", subject},
                                {"permissions", strings(codes)}}));
    }
    qint64 folder(const QString& by, const QString& name, std::optional<qint64> parent) {
        const HttpReply r =
            _http->json("POST", "/api/v1/folders", by,
                        obj({{"name", json::toJson(name)}, {"parent_id", json::orNull(parent)}}));
        return r.status == 201 ? idOf(r.data()) : 0;
    }
    UploadDone upload(std::shared_ptr<ApiClient> api, std::optional<qint64> folder,
                      const QString& name, const QByteArray& bytes,
                      std::optional<QString> uuid = std::nullopt) {
        return QCoro::waitFor(uploadBytes(std::move(api), folder, name, bytes, std::move(uuid)));
    }
    // The id of the last event of the user's feed.
    qint64 feedEnd(const QString& token) {
        qint64 end = 0;
        for (;;) {
            const bj::value page =
                _http
                    ->get(QStringLiteral("/api/v1/sync/changes?since=%1&limit=1000").arg(end),
                          token)
                    .data();
            if (!page.is_array() || page.as_array().empty()) return end;
            end = idOf(page.as_array().back());
        }
    }
    QStringList feedSince(const QString& token, qint64 since) {
        QStringList out;
        const bj::value page =
            _http->get(QStringLiteral("/api/v1/sync/changes?since=%1&limit=1000").arg(since), token)
                .data();
        for (const bj::value& e : page.as_array()) {
            const bj::object& o = e.as_object();
            const bj::value* meta = o.if_contains("metadata");
            out << json::stringIf(o, "event_type").value_or(QString()) + u' ' +
                       (meta && meta->is_object() ? nameOf(meta->as_object()) : QString());
        }
        return out;
    }
    // The folders of the top of the user's area, by name.
    QMap<QString, bj::object> top(const QString& token) {
        QMap<QString, bj::object> out;
        const bj::value d = _http->get("/api/v1/folders", token).data();
        for (const bj::value& f : d.as_object().at("folders").as_array())
            out.insert(nameOf(f.as_object()), f.as_object());
        return out;
    }
    // The folder tree as paths, the way a sync client places it.
    QStringList treePaths(const QString& token) {
        QHash<qint64, bj::object> byId;
        const bj::value tree = _http->get("/api/v1/folders/tree", token).data();
        for (const bj::value& f : tree.as_array())
            byId.insert(idOf(f), f.as_object());
        QStringList out;
        for (auto it = byId.cbegin(); it != byId.cend(); ++it) {
            QString path = nameOf(it.value());
            std::optional<qint64> parent = json::intIf(it.value(), "parent_id");
            for (int hops = 0; parent && byId.contains(*parent) && hops < 100; ++hops) {
                path = nameOf(byId[*parent]) + u'/' + path;
                parent = json::intIf(byId[*parent], "parent_id");
            }
            out << path;
        }
        out.sort();
        return out;
    }
    QStringList fileList(const QString& token, const QString& q = {}) {
        QStringList out;
        const bj::value d =
            _http->get(QStringLiteral("/api/v1/files?per_page=1000&q=") + q, token).data();
        for (const bj::value& f : d.as_object().at("data").as_array())
            out << nameOf(f.as_object());
        out.sort();
        return out;
    }

    Site makeSite(std::initializer_list<const char*> luisRights = {"VIEW", "DOWNLOAD"}) {
        Site s;
        s.n = ++_sites;
        s.shared = folder(_ana, QStringLiteral("Obra %1").arg(s.n), std::nullopt);
        s.plans = folder(_ana, QStringLiteral("Planos"), s.shared);
        s.privateFolder = folder(_ana, QStringLiteral("Privada %1").arg(s.n), std::nullopt);
        s.a = upload(_anaApi, s.shared, QStringLiteral("a.txt"), "uno");
        s.b = upload(_anaApi, s.plans, QStringLiteral("b.txt"), "dos");
        s.c = upload(_anaApi, s.privateFolder, QStringLiteral("c.txt"), "tres");
        if (luisRights.size() > 0) {
            const HttpReply g = grant(_ana, s.shared, "user", _luisId, luisRights);
            if (g.status == 201) s.entry = idOf(g.data());
        }
        return s;
    }

private slots:
    void initTestCase() {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY(_server.addUser("ana@example.test", "Ana", kPassword));
        QVERIFY(_server.addUser("luis@example.test", "Luis", kPassword));
        QVERIFY(_server.addUser("marta@example.test", "Marta", kPassword));
        _ana = _server.login("ana@example.test", kPassword);
        _luis = _server.login("luis@example.test", kPassword);
        _marta = _server.login("marta@example.test", kPassword);
        QVERIFY(!_ana.isEmpty() && !_luis.isEmpty() && !_marta.isEmpty());
        _http = std::make_unique<Http>(_server.restUrl());
        _anaApi = std::make_shared<ApiClient>(_server.restUrl(), _ana);
        _luisApi = std::make_shared<ApiClient>(_server.restUrl(), _luis);
        _luisId = idOf(_http->get("/api/v1/auth/me", _luis).data());
    }

    // Granted, the folder is at the top of Luis's area with all it holds, in
    // every listing his client reads; revoked, it leaves every one of them.
    void grantedThenRevoked() {
        const qint64 mark = feedEnd(_luis);
        const Site s = makeSite();
        QVERIFY(s.entry);
        QCOMPARE(feedSince(_luis, mark),
                 QStringList({"folder_created Obra 1", "file_created a.txt",
                              "folder_created Planos", "file_created b.txt"}));
        const auto shown = top(_luis);
        QVERIFY(shown.contains("Obra 1"));
        QVERIFY(!shown.contains("Privada 1"));
        QCOMPARE(shown["Obra 1"].at("parent_id"), bj::value(nullptr));
        QCOMPARE(json::stringIf(shown["Obra 1"], "owner_name"), QStringLiteral("Ana"));
        QCOMPARE(shown["Obra 1"].at("permissions"), strings({"VIEW", "DOWNLOAD"}));
        QCOMPARE(treePaths(_luis), QStringList({"Obra 1", "Obra 1/Planos"}));
        QCOMPARE(fileList(_luis), QStringList({"a.txt", "b.txt"}));
        const bj::value plans =
            _http->get(QStringLiteral("/api/v1/folders?parent_id=%1").arg(s.plans), _luis).data();
        QCOMPARE(plans.as_object().at("files").as_array().size(), 1u);
        // The owner's own view is unchanged.
        QVERIFY(!json::stringIf(top(_ana)["Obra 1"], "owner_name"));

        const qint64 before = feedEnd(_luis);
        QCOMPARE(_http->del(QStringLiteral("/api/v1/acl/%1").arg(s.entry), _ana).status, 200);
        QCOMPARE(feedSince(_luis, before),
                 QStringList({"file_deleted b.txt", "folder_deleted Planos", "file_deleted a.txt",
                              "folder_deleted Obra 1"}));
        QVERIFY(!top(_luis).contains("Obra 1"));
        QCOMPARE(treePaths(_luis), QStringList());
        QCOMPARE(fileList(_luis), QStringList());
        // Nothing of Ana's went.
        QCOMPARE(fileList(_ana, "b.txt"), QStringList({"b.txt"}));
    }

    // What the owner does in a shared folder reaches the grantee's feed, and
    // only that.
    void ownerChangesReachTheGrantee_data() {
        QTest::addColumn<std::function<void(TestDevServerShares*, const Site&)>>("act");
        QTest::addColumn<QStringList>("feed");
        using Act = std::function<void(TestDevServerShares*, const Site&)>;
        QTest::newRow("file uploaded") << Act([](TestDevServerShares* t, const Site& s) {
            t->upload(t->_anaApi, s.shared, QStringLiteral("nuevo.txt"), "n");
        }) << QStringList{"file_created nuevo.txt"};
        QTest::newRow("new version") << Act([](TestDevServerShares* t, const Site& s) {
            t->upload(t->_anaApi, s.shared, QStringLiteral("a.txt"), "uno bis", s.a.uuid);
        }) << QStringList{"file_updated a.txt"};
        QTest::newRow("file trashed") << Act([](TestDevServerShares* t, const Site& s) {
            QCOMPARE(
                t->_http->del(QStringLiteral("/api/v1/sync/files/") + *s.a.uuid, t->_ana).status,
                200);
        }) << QStringList{"file_deleted a.txt"};
        QTest::newRow("sub-folder made") << Act([](TestDevServerShares* t, const Site& s) {
            QVERIFY(t->folder(t->_ana, QStringLiteral("Fotos"), s.shared));
        }) << QStringList{"folder_created Fotos"};
        QTest::newRow("shared folder renamed") << Act([](TestDevServerShares* t, const Site& s) {
            QCOMPARE(t->_http
                         ->json("PATCH", QStringLiteral("/api/v1/folders/%1").arg(s.shared),
                                t->_ana, obj({{"name", "Obra renombrada"}}))
                         .status,
                     200);
        }) << QStringList{"folder_renamed Obra renombrada"};
        QTest::newRow("file moved out of the share")
            << Act([](TestDevServerShares* t, const Site& s) {
                   QCOMPARE(t->_http
                                ->json("PATCH", QStringLiteral("/api/v1/files/%1").arg(*s.a.id),
                                       t->_ana, obj({{"folder_id", s.privateFolder}}))
                                .status,
                            200);
               })
            << QStringList{"file_deleted a.txt"};
        QTest::newRow("file moved into the share")
            << Act([](TestDevServerShares* t, const Site& s) {
                   QCOMPARE(t->_http
                                ->json("PATCH", QStringLiteral("/api/v1/files/%1").arg(*s.c.id),
                                       t->_ana, obj({{"folder_id", s.plans}}))
                                .status,
                            200);
               })
            << QStringList{"file_moved c.txt"};
        QTest::newRow("sub-folder moved out of the share")
            << Act([](TestDevServerShares* t, const Site& s) {
                   QCOMPARE(t->_http
                                ->json("PATCH", QStringLiteral("/api/v1/folders/%1").arg(s.plans),
                                       t->_ana, obj({{"parent_id", s.privateFolder}}))
                                .status,
                            200);
               })
            << QStringList{"file_deleted b.txt", "folder_deleted Planos"};
        QTest::newRow("unshared folder moved into the share") << Act([](TestDevServerShares* t,
                                                                        const Site& s) {
            QCOMPARE(t->_http
                         ->json("PATCH", QStringLiteral("/api/v1/folders/%1").arg(s.privateFolder),
                                t->_ana, obj({{"parent_id", s.plans}}))
                         .status,
                     200);
        }) << QStringList{"folder_created Privada " + QString::number(0), "file_created c.txt"};
        QTest::newRow("sub-folder trashed") << Act([](TestDevServerShares* t, const Site& s) {
            QCOMPARE(
                t->_http->del(QStringLiteral("/api/v1/folders/%1").arg(s.plans), t->_ana).status,
                200);
        }) << QStringList{"file_deleted b.txt", "folder_deleted Planos"};
        QTest::newRow("shared folder trashed") << Act([](TestDevServerShares* t, const Site& s) {
            QCOMPARE(
                t->_http->del(QStringLiteral("/api/v1/folders/%1").arg(s.shared), t->_ana).status,
                200);
        })
                                               << QStringList{"file_deleted a.txt",
                                                              "file_deleted b.txt",
                                                              "folder_deleted Planos",
                                                              "folder_deleted Obra"};
        QTest::newRow("unshared folder changed") << Act([](TestDevServerShares* t, const Site& s) {
            t->upload(t->_anaApi, s.privateFolder, QStringLiteral("otro.txt"), "o");
            QVERIFY(t->folder(t->_ana, QStringLiteral("Sub"), s.privateFolder));
        }) << QStringList{};
    }
    void ownerChangesReachTheGrantee() {
        QFETCH(std::function<void(TestDevServerShares*, const Site&)>, act);
        QFETCH(QStringList, feed);
        const Site s = makeSite();
        QVERIFY(s.entry && s.a.id && s.c.id);
        // Names that carry the case's number.
        for (QString& line : feed) {
            if (line == QLatin1String("folder_deleted Obra"))
                line = QStringLiteral("folder_deleted Obra %1").arg(s.n);
            if (line == QLatin1String("folder_created Privada 0"))
                line = QStringLiteral("folder_created Privada %1").arg(s.n);
        }
        const qint64 mark = feedEnd(_luis);
        act(this, s);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(feedSince(_luis, mark), feed);
        // Done with it (a trashed folder's entry goes with it).
        _http->del(QStringLiteral("/api/v1/acl/%1").arg(s.entry), _ana);
        QCOMPARE(treePaths(_luis), QStringList());
    }

    // At the top of Luis's area every name is his own: a shared folder
    // whose name is taken there gets its owner's name beside it, kept while
    // it keeps its own; his new folders cannot take a shared folder's name.
    void namesAtTheTop() {
        QVERIFY(folder(_luis, QStringLiteral("Común"), std::nullopt));
        const qint64 anas = folder(_ana, QStringLiteral("Común"), std::nullopt);
        const qint64 martas = folder(_marta, QStringLiteral("Común"), std::nullopt);
        QVERIFY(anas && martas);
        const HttpReply anaGrant = grant(_ana, anas, "user", _luisId, {"VIEW"});
        const HttpReply martaGrant = grant(_marta, martas, "user", _luisId, {"VIEW"});
        QCOMPARE(anaGrant.status, 201);
        QCOMPARE(martaGrant.status, 201);
        const qint64 anaEntry = idOf(anaGrant.data()), martaEntry = idOf(martaGrant.data());
        auto shown = top(_luis);
        QVERIFY(shown.contains("Común"));
        QCOMPARE(idOf(shown["Común (Ana)"]), anas);
        QCOMPARE(idOf(shown["Común (Marta)"]), martas);

        const HttpReply taken = _http->json("POST", "/api/v1/folders", _luis,
                                            obj({{"name", "Común (Ana)"}, {"parent_id", nullptr}}));
        QCOMPARE(taken.status, 422);
        const HttpReply upload =
            _http->json("POST", "/api/v1/files/upload/initiate", _luis,
                        obj({{"name", "Común (Marta)"}, {"size", 1}, {"chunk_size", 10}}));
        QCOMPARE(upload.status, 422);

        // Granted more, the name stays; renamed by its owner, the new name shows.
        QCOMPARE(grant(_ana, anas, "user", _luisId, {"VIEW", "DOWNLOAD"}).status, 201);
        QVERIFY(top(_luis).contains("Común (Ana)"));
        const qint64 mark = feedEnd(_luis);
        QCOMPARE(_http
                     ->json("PATCH", QStringLiteral("/api/v1/folders/%1").arg(anas), _ana,
                            obj({{"name", "Compras"}}))
                     .status,
                 200);
        QCOMPARE(feedSince(_luis, mark), QStringList({"folder_renamed Compras"}));
        QCOMPARE(idOf(top(_luis)["Compras"]), anas);
        QCOMPARE(_http->del(QStringLiteral("/api/v1/acl/%1").arg(anaEntry), _ana).status, 200);
        QCOMPARE(_http->del(QStringLiteral("/api/v1/acl/%1").arg(martaEntry), _marta).status, 200);
        QCOMPARE(treePaths(_luis), QStringList({"Común"}));
        QCOMPARE(
            _http->del(QStringLiteral("/api/v1/folders/%1").arg(idOf(top(_luis)["Común"])), _luis)
                .status,
            200);
    }

    // The rights held decide what syncs: seen only, the folders show and the
    // files are found by a search, but neither the file list nor the feed
    // carries them (their content cannot be had); widened, they come; held
    // read-only, writing there is refused with a reason and changes nothing.
    void rightsDecideWhatSyncs() {
        const qint64 mark = feedEnd(_luis);
        const Site s = makeSite({"VIEW"});
        QVERIFY(s.entry);
        QCOMPARE(feedSince(_luis, mark), QStringList({"folder_created Obra " + QString::number(s.n),
                                                      "folder_created Planos"}));
        QCOMPARE(fileList(_luis), QStringList());
        QCOMPARE(fileList(_luis, "b.txt"), QStringList({"b.txt"}));

        const qint64 widened = feedEnd(_luis);
        QCOMPARE(grant(_ana, s.shared, "user", _luisId, {"VIEW", "DOWNLOAD"}).status, 201);
        QCOMPARE(feedSince(_luis, widened),
                 QStringList({"file_created a.txt", "file_created b.txt"}));
        QCOMPARE(fileList(_luis), QStringList({"a.txt", "b.txt"}));

        // Read-only: no new file, no new version, no folder; the reason says so.
        const HttpReply added = _http->json(
            "POST", "/api/v1/files/upload/initiate", _luis,
            obj({{"name", "mio.txt"}, {"size", 1}, {"chunk_size", 10}, {"folder_id", s.plans}}));
        QCOMPARE(added.status, 403);
        QVERIFY2(added.message().contains(QStringLiteral("solo lectura")),
                 qPrintable(added.message()));
        const HttpReply version = _http->json("POST", "/api/v1/files/upload/initiate", _luis,
                                              obj({{"name", "a.txt"},
                                                   {"size", 1},
                                                   {"chunk_size", 10},
                                                   {"file_uuid", json::toJson(*s.a.uuid)}}));
        QCOMPARE(version.status, 403);
        QVERIFY(!version.message().isEmpty());
        QCOMPARE(_http
                     ->json("POST", "/api/v1/folders", _luis,
                            obj({{"name", "Nueva"}, {"parent_id", s.plans}}))
                     .status,
                 403);

        // With UPLOAD, what Luis adds reaches Ana and his own feed alike.
        QCOMPARE(grant(_ana, s.shared, "user", _luisId, {"VIEW", "DOWNLOAD", "UPLOAD"}).status,
                 201);
        const qint64 anaMark = feedEnd(_ana);
        const qint64 luisMark = feedEnd(_luis);
        QVERIFY(upload(_luisApi, s.plans, QStringLiteral("de-luis.txt"), "l").uuid);
        QCOMPARE(feedSince(_ana, anaMark), QStringList({"file_created de-luis.txt"}));
        QCOMPARE(feedSince(_luis, luisMark), QStringList({"file_created de-luis.txt"}));

        // Narrowed to VIEW again, the files leave his sync (not the folders).
        const qint64 narrowed = feedEnd(_luis);
        QCOMPARE(grant(_ana, s.shared, "user", _luisId, {"VIEW"}).status, 201);
        QCOMPARE(
            feedSince(_luis, narrowed),
            QStringList({"file_deleted a.txt", "file_deleted b.txt", "file_deleted de-luis.txt"}));
        QCOMPARE(treePaths(_luis).filter(QStringLiteral("Obra %1").arg(s.n)).size(), 2);
        QCOMPARE(_http->del(QStringLiteral("/api/v1/acl/%1").arg(s.entry), _ana).status, 200);
    }

    // A folder shared with Luis on its own, inside one shared with him too:
    // when the outer share goes, the inner folder moves to the top of his
    // area before the outer one is deleted, and keeps its files.
    void anInnerShareOutlivesTheOuter() {
        const Site s = makeSite();
        QCOMPARE(grant(_ana, s.plans, "user", _luisId, {"VIEW", "DOWNLOAD"}).status, 201);
        const QString obra = QStringLiteral("Obra %1").arg(s.n);
        QVERIFY(treePaths(_luis).contains(obra + "/Planos"));
        const qint64 mark = feedEnd(_luis);
        QCOMPARE(_http->del(QStringLiteral("/api/v1/acl/%1").arg(s.entry), _ana).status, 200);
        QCOMPARE(feedSince(_luis, mark), QStringList({"folder_moved Planos", "file_deleted a.txt",
                                                      "folder_deleted " + obra}));
        QCOMPARE(treePaths(_luis), QStringList({"Planos"}));
        QCOMPARE(fileList(_luis), QStringList({"b.txt"}));
        QCOMPARE(top(_luis)["Planos"].at("parent_id"), bj::value(nullptr));
        // Done with it: the next cases start from an empty area.
        const bj::value entries =
            _http->get(QStringLiteral("/api/v1/folders/%1/acl").arg(s.plans), _ana).data();
        for (const bj::value& e : entries.as_array())
            QCOMPARE(_http->del(QStringLiteral("/api/v1/acl/%1").arg(idOf(e)), _ana).status, 200);
        QCOMPARE(treePaths(_luis), QStringList());
    }

    // Through a group, the same; a restart changes nothing of anyone's view
    // and tells nobody anything new.
    void throughAGroupAndAcrossARestart() {
        QVERIFY(_server.addGroup("Obras", {"luis@example.test", "marta@example.test"}));
        const bj::value people = _http->get("/api/v1/company/people", _ana).data();
        qint64 group = 0;
        for (const bj::value& g : people.as_object().at("groups").as_array())
            if (nameOf(g.as_object()) == QLatin1String("Obras")) group = idOf(g);
        QVERIFY(group);
        const Site s = makeSite({});
        QCOMPARE(grant(_ana, s.shared, "group", group, {"VIEW", "DOWNLOAD", "EDIT"}).status, 201);
        const QString obra = QStringLiteral("Obra %1").arg(s.n);
        QVERIFY(top(_luis).contains(obra));
        QVERIFY(top(_marta).contains(obra));
        QCOMPARE(top(_marta)[obra].at("permissions"), strings({"VIEW", "DOWNLOAD", "EDIT"}));

        const qint64 luisEnd = feedEnd(_luis), martaEnd = feedEnd(_marta);
        const QStringList luisTree = treePaths(_luis);
        QVERIFY2(_server.restart(), qPrintable(_server.errorString()));
        QCOMPARE(feedEnd(_luis), luisEnd);
        QCOMPARE(feedEnd(_marta), martaEnd);
        QCOMPARE(treePaths(_luis), luisTree);
    }
};

QTEST_GUILESS_MAIN(TestDevServerShares)
#include "tst_devserver_shares.moc"
