/*
 * Drives the share dialog against a local fake HTTP server and checks what it requests, shows and
 * reports. A typical test builds a ShareServer with fixture data, passes its URL to the dialog
 * through an ApiClient, waits for the dialog's coroutine tasks, then compares the dialog's
 * getters, its snack signals and the recorded requests. The server keeps state: creations and
 * deletions change the arrays that later reads return, so a reload shows the effect of the call
 * before it. Overrides replace single answers without touching that state, which is how refusals,
 * lost connections and slow replies are staged. Request counts are taken after the first load, so
 * that later comparisons cover just the action under test.
 */
#include "api/api_client.h"
#include "async_test.h"
#include "common/errors.h"
#include "common/json.h"
#include "fake_http_server.h"
#include "ui/share_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace velmora;
using velmora::test::FakeHttpServer;
using Request = velmora::test::RecordedRequest;
using Response = velmora::test::ScriptedResponse;

// Lets a ScriptedResponse travel inside a QVariant, which the Response columns of loadFailure_data
// and closeWhileARequestRuns_data need for addColumn and QFETCH. The macro has to stand at global
// scope, hence the fully qualified name and the place ahead of the anonymous namespace.
Q_DECLARE_METATYPE(velmora::test::ScriptedResponse)

namespace {

// File and folder tests use the same number, so a filter on the id alone would mix their links.
// The fixtures, kFolderLoad and several override keys spell it out as 5 and have to change with
// it.
constexpr qint64 kId = 5; // the shared file or folder

// Links of several resources: for id 5 the file has links 1 and 4 (4 with its
// id as a floating-point number), the folder has links 2 and 7.
bj::array linksFixture() {
    // The other rows are near misses: 3 and 5 belong to resource 6, 6 differs only in the capital
    // letter of its type, 8 has no resource id and 9 no type. In both matching pairs the first
    // link has a url and the second has null or none, so the address to be derived comes last;
    // loadsOnlyTheLinksOfThisResource relies on that order.
    return json::asArray(json::parse(
        R"([)"
        R"({"id": 1, "resource_type": "file", "resource_id": 5, "token": "a1",)"
        R"("url": "https://velmora.test/s/a1"},)"
        R"({"id": 2, "resource_type": "folder", "resource_id": 5, "token": "b2",)"
        R"("url": "https://velmora.test/s/b2"},)"
        R"({"id": 3, "resource_type": "file", "resource_id": 6, "token": "c3", "url": ""},)"
        R"({"id": 4, "resource_type": "file", "resource_id": 5.0, "token": "d4", "url": null},)"
        R"({"id": 5, "resource_type": "folder", "resource_id": 6, "token": "e5"},)"
        R"({"id": 6, "resource_type": "File", "resource_id": 5, "token": "f6"},)"
        R"({"id": 7, "resource_type": "folder", "resource_id": 5, "token": "g7"},)"
        R"({"id": 8, "resource_type": "file", "token": "h8"},)"
        R"({"id": 9, "resource_id": 5, "token": "i9"})"
        R"(])"));
}

// Entry 31 has no e-mail, so the one expected for it has to come from the people list. Entry 32
// lacks a name and has no codes, to show that both come out as empty texts.
bj::array entriesFixture() {
    return json::asArray(json::parse(
        R"([)"
        R"({"id": 31, "subject_type": "user", "subject_id": 12, "subject_name": "Luis Gómez",)"
        R"("permissions": ["VIEW", "UPLOAD", "OWNER"]},)"
        R"({"id": 32, "subject_type": "group", "subject_id": 21, "permissions": []})"
        R"(])"));
}

// Ana (11) and group 22 have no access entry in entriesFixture(), so a grant to them sends only
// the chosen codes; Luis (12) already holds three codes and group 21 has an entry with none.
bj::object peopleFixture() {
    return json::asObject(
        json::parse(R"({)"
                    R"("users": [{"id": 11, "name": "Ana Pérez", "email": "ana@acme.test"},)"
                    R"({"id": 12, "name": "Luis Gómez", "email": "luis@acme.test"}],)"
                    R"("groups": [{"id": 21, "name": "Diseño"}, {"id": 22, "name": "Ventas"}])"
                    R"(})"));
}

// One link of file 5 beside one whose resource type is a number.
bj::array oddLinks() {
    // The odd link comes first, so that giving up on it would lose link 2 as well and the test
    // would notice.
    return json::asArray(
        json::parse(R"([{"id": 1, "resource_type": 7, "resource_id": 5, "token": "a"},)"
                    R"({"id": 2, "resource_type": "file", "resource_id": 5, "token": "b"}])"));
}

// People lists with gaps: no users, no lists at all, users but no groups.
QByteArray peopleWithoutUsers() {
    // Group 21 stays listed, so the same answer serves two cases: a chosen user disappears, while
    // a chosen group has to survive the empty users list.
    return R"({"users": [], "groups": [{"id": 21}]})";
}
// Both keys are absent, which is not the same as empty arrays: the load still has to end without
// an error.
QByteArray peopleWithoutLists() {
    return "{}";
}
QByteArray peopleWithoutGroups() {
    return R"({"users": [{"id": 11, "name": "Ana"}], "groups": []})";
}

// Links with and without an address of their own.
QByteArray linkWithUrl(const char* url) {
    // The argument is pasted in as raw JSON, so a text needs its own quotes: "\"\"" gives an empty
    // string, while null and 42 give a null and a number.
    return QByteArray(R"({"token": "k9", "url": )") + url + "}";
}
QByteArray linkWithoutUrl() {
    return R"({"token": "k9"})";
}

// Builds the array to compare with a request body. JSON arrays are equal only when their elements
// match in order, so the comparison also checks the order of the codes.
bj::value codes(std::initializer_list<const char*> list) {
    bj::array a;
    for (const char* c : list)
        a.emplace_back(c);
    return a;
}

// The text goes under "message"; the tests expect exactly this text back, as errorText() after a
// failed load or as a snack after a failed action.
Response failure(int status, const char* message) {
    return Response::json(status, bj::object{{"message", message}});
}

// Throws when the object has no "id", so the rows that removeById() walks over need one. An id
// that toInt() cannot turn into a number becomes -1.
qint64 idOf(const bj::object& o) {
    return json::toInt(o.at("id")).value_or(-1);
}

// A server holding the share links, the folder's entries and the company's
// people, answering the dialog's requests by path. An override answers one
// request ("METHOD /path") instead.
struct ShareServer {
    FakeHttpServer http;
    // This is live state, not constants: POST appends, DELETE erases, and a test may swap an array
    // between two loads so that only the second load sees the change.
    bj::array links = linksFixture();
    bj::array entries = entriesFixture();
    bj::object people = peopleFixture();
    // Keys have the form that calls() returns, for example "DELETE /api/v1/acl/31". An override
    // stays in force for each matching request until it is taken out, which is why loadFailure
    // clears the hash before loading again.
    QHash<QByteArray, Response> overrides;
    // Shared by new links and new entries and set above the fixture ids, so the first thing
    // created in a test gets 100. Expectations such as "/s/nuevo100" and the entry ids 31, 32, 100
    // depend on it.
    qint64 nextId = 100;

    // The handler keeps a pointer to this object, so a ShareServer has to stay where it was built;
    // a copy's handler would still answer from the first one's arrays.
    ShareServer() {
        http.setHandler([this](const Request& r) { return answer(r); });
    }

    // "GET /api/v1/share-links", … in the order they came.
    QList<QByteArray> calls(int from = 0) const {
        // Pass a count() taken earlier as from to get just the requests made since then; if there
        // were none, the list is empty.
        QList<QByteArray> out;
        for (int i = from; i < http.requests().size(); ++i)
            out.append(http.request(i).method + ' ' + http.request(i).path);
        return out;
    }
    int count() const { return http.requests().size(); }

    // Erases the first match and returns at once, because erase() invalidates the iterator that
    // the loop would go on to increment.
    static bool removeById(bj::array& list, qint64 id) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (idOf(it->as_object()) == id) {
                list.erase(it);
                return true;
            }
        return false;
    }
    // Takes the number after the last slash: "/api/v1/acl/31" gives 31. Text that is not a number
    // gives 0, an id that no fixture row has.
    static qint64 tail(const QByteArray& path) {
        return path.mid(path.lastIndexOf('/') + 1).toLongLong();
    }

    // Looks for an override first, then for exact "METHOD /path" keys, and uses prefixes only for
    // the two DELETE routes, whose paths end in a varying id.
    Response answer(const Request& r) {
        const QByteArray key = r.method + ' ' + r.path;
        // Returning here also skips the side effects below: an overridden POST adds nothing and an
        // overridden DELETE leaves the row in place for the next reload.
        if (overrides.contains(key)) return overrides.value(key);
        const QByteArray acl = "/api/v1/folders/" + QByteArray::number(kId) + "/acl";
        // Sends the links of all resources, so picking the right ones is left to the dialog.
        if (key == "GET /api/v1/share-links") return Response::data(links);
        if (key == "POST /api/v1/share-links") {
            // The at() calls below throw on a missing key, so this branch relies on the request
            // carrying both resource fields.
            const bj::object body = json::asObject(r.json());
            const qint64 id = nextId++;
            const std::string token = "nuevo" + std::to_string(id);
            // The url is left empty on purpose of the tests: the dialog then has to build the
            // address from the base URL and the token, here "/s/nuevo100" for the first link.
            bj::object link{{"id", id},
                            {"resource_type", body.at("resource_type")},
                            {"resource_id", body.at("resource_id")},
                            {"token", bj::string_view(token)},
                            {"url", ""}};
            // Stored before the reply goes out, so the reload that follows a creation already
            // lists the new link.
            links.push_back(link);
            return Response::data(link, 201);
        }
        if (r.method == "DELETE" && r.path.startsWith("/api/v1/share-links/")) {
            // The result is ignored, so deleting an id that is not in the list is answered with
            // 204 too.
            removeById(links, tail(r.path));
            return Response::raw(204, {}, {});
        }
        if (key == "GET " + acl) return Response::data(entries);
        if (key == "POST " + acl) {
            const bj::object body = json::asObject(r.json());
            // Adds a row even if the subject already has one. Tests of grants to a current holder
            // therefore look at the body that was sent and not at the reloaded entries.
            bj::object entry{{"id", nextId++},
                             {"subject_type", body.at("subject_type")},
                             {"subject_id", body.at("subject_id")},
                             {"subject_name", "Nuevo"},
                             {"permissions", body.at("permissions")}};
            entries.push_back(entry);
            return Response::data(entry, 201);
        }
        if (r.method == "DELETE" && r.path.startsWith("/api/v1/acl/")) {
            removeById(entries, tail(r.path));
            return Response::raw(204, {}, {});
        }
        if (key == "GET /api/v1/company/people") return Response::data(people);
        // Reached by requests outside the routes above, for instance the acl of a folder other
        // than kId.
        return Response::noScript();
    }
};

// Loading a file asks for links only; access entries and people are requested for folders.
const QList<QByteArray> kFileLoad{"GET /api/v1/share-links"};
// The order counts, since the requests run one after another: when one fails, the later ones are
// not sent, and what the earlier ones brought is kept.
const QList<QByteArray> kFolderLoad{"GET /api/v1/share-links", "GET /api/v1/folders/5/acl",
                                    "GET /api/v1/company/people"};

// The base URL of this client is also the start of the addresses that the dialog derives for links
// without a url. ShareServer does not look at the token.
std::shared_ptr<ApiClient> apiFor(const ShareServer& s) {
    return std::make_shared<ApiClient>(s.http.url(), QStringLiteral("tok"));
}

// Keeps the dialog's order, so comparisons with the result check the order as well as the ids.
QList<qint64> linkIds(const ShareDialog& d) {
    QList<qint64> ids;
    for (const ShareLink& l : d.links())
        ids.append(l.id);
    return ids;
}

// Reads the rows made for the view instead of links(), because only the rows hold the address as
// shown, including the derived one.
QStringList linkUrls(const ShareDialog& d) {
    QStringList urls;
    for (const QVariant& v : d.linkItems())
        urls.append(v.toMap().value("url").toString());
    return urls;
}

QList<qint64> entryIds(const ShareDialog& d) {
    QList<qint64> ids;
    for (const Permission& e : d.entries())
        ids.append(e.id);
    return ids;
}

// -1 for "no recipient".
qint64 recipientOf(const ShareDialog& d) {
    // Works as a marker because no user or group in the fixtures has the id -1.
    return d.recipient().value_or(-1);
}

} // namespace

// Qt Test runs each private slot as a test; where a slot of the same name ending in _data exists,
// it is called first and the test runs once per row it adds. Each run builds its own dialog, so
// rows do not depend on what earlier ones selected or loaded.
class TstShareDialog : public QObject {
    Q_OBJECT
private slots:
    // ---- loading -------------------------------------------------------------

    void loadsOnlyTheLinksOfThisResource_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QList<QByteArray>>("calls");
        // The second address is only a path here, because the server's URL is not known until the
        // test runs; the slot then puts it in front of the last element.
        QTest::newRow("file") << "file" << QList<qint64>{1, 4}
                              << QStringList{"https://velmora.test/s/a1", "/s/d4"} << kFileLoad;
        QTest::newRow("folder with the same id")
            << "folder" << QList<qint64>{2, 7} << QStringList{"https://velmora.test/s/b2", "/s/g7"}
            << kFolderLoad;
    }
    void loadsOnlyTheLinksOfThisResource() {
        QFETCH(QString, type);
        QFETCH(QList<qint64>, ids);
        QFETCH(QStringList, urls);
        QFETCH(QList<QByteArray>, calls);
        ShareServer srv;
        ShareDialog dlg(apiFor(srv), type, kId, QStringLiteral("Informe 2024"));
        QCOMPARE(dlg.title(), QStringLiteral("Compartir \"Informe 2024\""));
        // The dialog counts as loading from construction on, yet the request list compared below
        // holds a single load, the one made by refresh().
        QVERIFY(dlg.loading());
        AWAIT_DONE(dlg.refresh());
        QVERIFY(!dlg.loading());
        QVERIFY2(!dlg.hasError(), qPrintable(dlg.errorText()));
        QCOMPARE(linkIds(dlg), ids);
        // Links without an address are shown under the client's base URL.
        urls.last().prepend(srv.http.url());
        QCOMPARE(linkUrls(dlg), urls);
        QCOMPARE(srv.calls(), calls);
        // A file load does not fetch entries or people, so these stay empty and there is nobody
        // who could be a recipient.
        if (type == "file") {
            QVERIFY(dlg.entries().isEmpty());
            QVERIFY(dlg.users().isEmpty());
            QVERIFY(!dlg.recipient());
        }
    }

    void linkWithAResourceTypeThatIsNotATextIsLeftOut() {
        ShareServer srv;
        srv.links = oddLinks();
        ShareDialog dlg(apiFor(srv), "file", kId, "x");
        AWAIT_DONE(dlg.refresh());
        QVERIFY2(!dlg.hasError(), qPrintable(dlg.errorText()));
        QCOMPARE(linkIds(dlg), QList<qint64>{2});
    }

    // Nobody is the recipient until the user picks one; the signed-in user
    // is never offered; people come with their e-mail.
    void folderListsEntriesAndNobodyIsChosen() {
        ShareServer srv;
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        dlg.setSignedInUser(11); // Ana
        AWAIT_DONE(dlg.refresh());
        QCOMPARE(entryIds(dlg), (QList<qint64>{31, 32}));
        // Codes with a label are shown by it (VIEW as "Ver", UPLOAD as "Crear / Subir"), while
        // OWNER has none and appears as it is. Whole maps are compared, so a key added to
        // entryItems() has to be added here too.
        QCOMPARE(dlg.entryItems(),
                 (QVariantList{QVariantMap{{"id", qint64(31)},
                                           {"subjectName", "Luis Gómez"},
                                           {"email", "luis@acme.test"},
                                           {"isGroup", false},
                                           {"permissions", "Ver, Crear / Subir, OWNER"}},
                               QVariantMap{{"id", qint64(32)},
                                           {"subjectName", QString()},
                                           {"email", QString()},
                                           {"isGroup", true},
                                           {"permissions", QString()}}}));

        QCOMPARE(dlg.subjectType(), QStringLiteral("user"));
        QCOMPARE(recipientOf(dlg), -1);
        // Of the two users only Luis is left, because Ana is signed in.
        QCOMPARE(dlg.recipientItems(),
                 (QVariantList{QVariantMap{
                     {"id", qint64(12)}, {"name", "Luis Gómez"}, {"email", "luis@acme.test"}}}));
        // Oneself cannot be chosen, even by id.
        dlg.setRecipientValue(qint64(11));
        // The refused choice leaves the recipient as it was, which at this point is nobody.
        QCOMPARE(recipientOf(dlg), -1);
        dlg.setRecipientValue(qint64(12));
        QCOMPARE(recipientOf(dlg), 12);

        // Another subject type starts again from nobody; a group with the
        // signed-in user's id is a group like any other.
        dlg.setSubjectType("group");
        QCOMPARE(recipientOf(dlg), -1);
        QCOMPARE(dlg.recipientItems().size(), 2);
        QCOMPARE(dlg.recipientItems().at(0).toMap().value("name").toString(),
                 QStringLiteral("Diseño"));
        dlg.setRecipientValue(qint64(22));
        QCOMPARE(recipientOf(dlg), 22);

        // A reload keeps the subject type and the chosen recipient.
        AWAIT_DONE(dlg.refresh());
        QCOMPARE(dlg.subjectType(), QStringLiteral("group"));
        QCOMPARE(recipientOf(dlg), 22);

        // No value chosen means "user".
        dlg.setSubjectType(QString());
        QCOMPARE(dlg.subjectType(), QStringLiteral("user"));
        QCOMPARE(recipientOf(dlg), -1);
    }

    // A reload keeps the chosen recipient while the server still lists it.
    void recipientAfterAReload_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("chosen");
        QTest::addColumn<QByteArray>("people"); // the people of the reload; empty: as before
        QTest::addColumn<qint64>("after");
        QTest::newRow("user still listed") << "user" << qint64(12) << QByteArray() << qint64(12);
        QTest::newRow("user gone") << "user" << qint64(11) << peopleWithoutUsers() << qint64(-1);
        // The users list is empty in this reload too, but a chosen group is looked up among the
        // groups, so 21 stays chosen.
        QTest::newRow("group still listed")
            << "group" << qint64(21) << peopleWithoutUsers() << qint64(21);
        QTest::newRow("group gone") << "group" << qint64(21) << peopleWithoutGroups() << qint64(-1);
        QTest::newRow("lists missing")
            << "group" << qint64(22) << peopleWithoutLists() << qint64(-1);
    }
    void recipientAfterAReload() {
        QFETCH(QString, type);
        QFETCH(qint64, chosen);
        QFETCH(QByteArray, people);
        QFETCH(qint64, after);
        ShareServer srv;
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        dlg.setSubjectType(type);
        // No signed-in user is set in this test, so 11 can be chosen like anyone else.
        dlg.setRecipientValue(chosen);
        // Makes sure the choice was accepted before the reload; otherwise the rows that expect -1
        // would pass without testing anything.
        QCOMPARE(recipientOf(dlg), chosen);
        // Swapped after the first load, so the choice is made from the full lists and only the
        // second load sees the gaps.
        if (!people.isEmpty()) srv.people = json::asObject(json::parse(people));
        AWAIT_DONE(dlg.refresh());
        QVERIFY(!dlg.hasError());
        QCOMPARE(dlg.subjectType(), type);
        QCOMPARE(recipientOf(dlg), after);
    }

    // The last two columns record how far the load got before it failed. With the entries refused,
    // links 2 and 7 are in but no entries; with the people refused, entries 31 and 32 are in as
    // well.
    void loadFailure_data() {
        QTest::addColumn<QByteArray>("failing");
        QTest::addColumn<Response>("reply");
        QTest::addColumn<QString>("error"); // null: any text
        QTest::addColumn<QList<qint64>>("links");
        QTest::addColumn<QList<qint64>>("entries");
        QTest::newRow("links refused")
            << QByteArray("GET /api/v1/share-links") << failure(500, "Fallo interno")
            << "Fallo interno" << QList<qint64>{} << QList<qint64>{};
        // The text for a lost connection does not come from the scripted reply, so the row leaves
        // it open with a null QString; an empty but non-null one would be compared literally.
        QTest::newRow("links connection lost")
            << QByteArray("GET /api/v1/share-links") << Response::dropped() << QString()
            << QList<qint64>{} << QList<qint64>{};
        QTest::newRow("entries refused")
            << QByteArray("GET /api/v1/folders/5/acl") << failure(403, "Sin acceso") << "Sin acceso"
            << QList<qint64>{2, 7} << QList<qint64>{};
        QTest::newRow("people refused")
            << QByteArray("GET /api/v1/company/people") << failure(500, "Error de empresa")
            << "Error de empresa" << QList<qint64>{2, 7} << QList<qint64>{31, 32};
    }
    void loadFailure() {
        QFETCH(QByteArray, failing);
        QFETCH(Response, reply);
        QFETCH(QString, error);
        QFETCH(QList<qint64>, links);
        QFETCH(QList<qint64>, entries);
        ShareServer srv;
        srv.overrides.insert(failing, reply);
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        QVERIFY(!dlg.loading());
        QVERIFY(dlg.hasError());
        if (error.isNull())
            QVERIFY(!dlg.errorText().isEmpty());
        else
            QCOMPARE(dlg.errorText(), error);
        // What was loaded before the failure stays.
        QCOMPARE(linkIds(dlg), links);
        QCOMPARE(entryIds(dlg), entries);
        // Shows that nothing was requested after the failure. Only the last call is compared, as a
        // dropped request may be sent more than once.
        QCOMPARE(srv.calls().constLast(), failing);

        // The next load starts clean and, once the server answers, shows no error.
        srv.overrides.clear();
        dlg.load();
        // These two checks run before the new replies are handled: starting a load has to set the
        // loading state and drop the old error at once.
        QVERIFY(dlg.loading());
        QVERIFY(!dlg.hasError());
        // Nothing from load() is awaited here, so the test polls, running the event loop, for at
        // most ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.loading(), 10000);
        QVERIFY(!dlg.hasError());
        QCOMPARE(linkIds(dlg), (QList<qint64>{2, 7}));
        QCOMPARE(entryIds(dlg), (QList<qint64>{31, 32}));
    }

    // ---- access entries --------------------------------------------------------

    void grantNeedsRecipientAndPermission_data() {
        // False means that the people answer has no users, so there is nobody to choose.
        QTest::addColumn<bool>("withUsers");
        QTest::addColumn<QStringList>("chips");
        QTest::newRow("recipient, no permission") << true << QStringList{};
        QTest::newRow("permission, no recipient") << false << QStringList{"VIEW"};
        QTest::newRow("neither") << false << QStringList{};
    }
    void grantNeedsRecipientAndPermission() {
        QFETCH(bool, withUsers);
        QFETCH(QStringList, chips);
        ShareServer srv;
        if (!withUsers) srv.people = bj::object{{"users", bj::array{}}};
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        if (withUsers) dlg.setRecipientValue(qint64(11));
        for (const QString& c : chips)
            dlg.togglePermission(c);
        // An unchanged count at the end proves that the grant was turned down inside the dialog,
        // before a request went out.
        const int before = srv.count();
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        AWAIT_DONE(dlg.grantSelected());
        QCOMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(),
                 QStringLiteral("Selecciona un destinatario y al menos un permiso"));
        QCOMPARE(srv.count(), before);
        // The chosen chips stay, so the user only has to add what was missing.
        QCOMPARE(dlg.selectedPermissions(), chips);
    }

    void grantSendsTheSelectionInOrderAndReloads() {
        ShareServer srv;
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        dlg.setSubjectType("group");
        dlg.setRecipientValue(qint64(22));
        // Selection order, not display order; a chip toggled off and on goes last.
        for (const char* c : {"SHARE", "VIEW", "EDIT", "VIEW", "VIEW"})
            dlg.togglePermission(c);
        // Step by step: SHARE; SHARE, VIEW; SHARE, VIEW, EDIT; then VIEW goes off, leaving SHARE,
        // EDIT; and comes back at the end.
        QCOMPARE(dlg.selectedPermissions(), (QStringList{"SHARE", "EDIT", "VIEW"}));
        QVERIFY(dlg.isSelected("VIEW"));
        QVERIFY(!dlg.isSelected("MANAGE"));

        const int before = srv.count();
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        AWAIT_DONE(dlg.grantSelected());
        // A successful grant is followed by a complete folder load, not just by a new request for
        // the entries.
        QCOMPARE(srv.calls(before), QList<QByteArray>{"POST /api/v1/folders/5/acl"} + kFolderLoad);
        // The number of requests before the grant is also the index of the first one after it, so
        // this is the POST.
        const bj::object body = json::asObject(srv.http.request(before).json());
        QCOMPARE(body.at("subject_type").as_string(), "group");
        QCOMPARE(json::toInt(body.at("subject_id")), std::optional<qint64>(22));
        QCOMPARE(body.at("permissions"), codes({"SHARE", "EDIT", "VIEW"}));

        // Success empties the chips but keeps the subject type and the recipient, so another grant
        // to the same group needs only new chips.
        QVERIFY(dlg.selectedPermissions().isEmpty());
        QCOMPARE(dlg.subjectType(), QStringLiteral("group"));
        QCOMPARE(recipientOf(dlg), 22);
        QCOMPARE(entryIds(dlg), (QList<qint64>{31, 32, 100}));
        QVERIFY(!dlg.loading());
        QCOMPARE(snacks.count(), 0);
    }

    // "Agregar permiso" adds to what the recipient holds: the server
    // replaces an entry's codes on a grant to the same subject, so the grant
    // carries the held codes, then the new ones in the order chosen.
    void grantAddsToTheRightsHeld_data() {
        QTest::addColumn<QByteArray>("entries"); // empty: the usual entries
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("recipient");
        QTest::addColumn<QStringList>("chips");
        // Held codes come first and chosen ones follow unless already held. In the row "rights
        // held", VIEW, UPLOAD and OWNER are held and EDIT, VIEW and SHARE are chosen; VIEW is not
        // repeated, so EDIT and SHARE are added at the end.
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("nothing held") << QByteArray() << "user" << qint64(11)
                                      << QStringList{"EDIT", "VIEW"} << QStringList{"EDIT", "VIEW"};
        // Codes the dialog has no label for are the server's own: kept.
        QTest::newRow("rights held")
            << QByteArray() << "user" << qint64(12) << QStringList{"EDIT", "VIEW", "SHARE"}
            << QStringList{"VIEW", "UPLOAD", "OWNER", "EDIT", "SHARE"};
        // Group 21 does have an entry, but its list of codes is empty, so there is nothing to
        // carry over.
        QTest::newRow("entry without codes") << QByteArray() << "group" << qint64(21)
                                             << QStringList{"SHARE"} << QStringList{"SHARE"};
        // Entry 40 belongs to group 11 and the recipient is user 11. Matching by id alone would
        // put MANAGE into the body.
        QTest::newRow("same id, other subject type")
            << QByteArray(R"([{"id": 40, "subject_type": "group", "subject_id": 11,)"
                          R"("subject_name": "Diseño", "permissions": ["MANAGE"]}])")
            << "user" << qint64(11) << QStringList{"VIEW"} << QStringList{"VIEW"};
        // The entry has neither a subject type nor a subject id, so only the name "Ana Pérez" ties
        // it to user 11; the VIEW it holds still has to be sent along.
        QTest::newRow("entry known only by its name")
            << QByteArray(R"([{"id": 40, "subject_name": "Ana Pérez", "permissions": ["VIEW"]}])")
            << "user" << qint64(11) << QStringList{"DOWNLOAD"} << QStringList{"VIEW", "DOWNLOAD"};
    }
    void grantAddsToTheRightsHeld() {
        QFETCH(QByteArray, entries);
        QFETCH(QString, type);
        QFETCH(qint64, recipient);
        QFETCH(QStringList, chips);
        QFETCH(QStringList, sent);
        ShareServer srv;
        if (!entries.isEmpty()) srv.entries = json::asArray(json::parse(entries));
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        dlg.setSubjectType(type);
        dlg.setRecipientValue(recipient);
        for (const QString& c : chips)
            dlg.togglePermission(c);
        const int before = srv.count();
        AWAIT_DONE(dlg.grantSelected());
        // value(0) gives an empty byte array when nothing was sent, so the comparison fails
        // cleanly instead of reading past the end of the list.
        QCOMPARE(srv.calls(before).value(0), QByteArray("POST /api/v1/folders/5/acl"));
        const bj::object body = json::asObject(srv.http.request(before).json());
        QStringList got;
        for (const bj::value& c : body.at("permissions").as_array())
            got << json::toQString(c.as_string());
        QCOMPARE(got, sent);
        QVERIFY(dlg.selectedPermissions().isEmpty());
    }

    // Choosing only what the recipient already holds sends nothing and says so.
    void grantOfRightsAlreadyHeldSaysSo() {
        ShareServer srv;
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        dlg.setRecipientValue(qint64(12));
        // Luis holds VIEW, UPLOAD and OWNER. The two are toggled in the other order, so what
        // counts is whether each code is held, not its position.
        dlg.togglePermission("UPLOAD");
        dlg.togglePermission("VIEW");
        const int before = srv.count();
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        AWAIT_DONE(dlg.grantSelected());
        QCOMPARE(srv.count(), before);
        QCOMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(),
                 QStringLiteral("Luis Gómez ya tiene esos permisos"));
        // The chips are emptied although nothing was sent, unlike the refusal for a missing
        // recipient or permission, which keeps them.
        QVERIFY(dlg.selectedPermissions().isEmpty());
    }

    void grantFailureKeepsTheSelection() {
        ShareServer srv;
        srv.overrides.insert("POST /api/v1/folders/5/acl",
                             failure(403, "No tienes permiso para compartir"));
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        dlg.setRecipientValue(qint64(11));
        dlg.togglePermission("EDIT");
        dlg.togglePermission("VIEW");
        const int before = srv.count();
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        AWAIT_DONE(dlg.grantSelected());
        QCOMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("No tienes permiso para compartir"));
        // Both the chips and the recipient survive a refusal, so the same grant can be tried again
        // without choosing anything anew.
        QCOMPARE(dlg.selectedPermissions(), (QStringList{"EDIT", "VIEW"}));
        QCOMPARE(recipientOf(dlg), 11);
        // No reload, and the failure is not a load error.
        QCOMPARE(srv.calls(before), QList<QByteArray>{"POST /api/v1/folders/5/acl"});
        QVERIFY(!dlg.hasError());
    }

    // ---- removals ------------------------------------------------------------

    void removalReloadsWhateverTheServerSays_data() {
        QTest::addColumn<bool>("revoke");
        QTest::addColumn<bool>("refused");
        QTest::newRow("link deleted") << false << false;
        QTest::newRow("link deletion refused") << false << true;
        QTest::newRow("entry revoked") << true << false;
        QTest::newRow("revocation refused") << true << true;
    }
    // A refusal by the server is handled like a success: the dialog reloads, with no snack and no
    // error, and the list shows whether the row is still there.
    void removalReloadsWhateverTheServerSays() {
        QFETCH(bool, revoke);
        QFETCH(bool, refused);
        ShareServer srv;
        const QByteArray call = revoke ? "DELETE /api/v1/acl/31" : "DELETE /api/v1/share-links/2";
        if (refused) srv.overrides.insert(call, failure(403, "No autorizado"));
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        const int before = srv.count();
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        if (revoke)
            AWAIT_DONE(dlg.revokeEntry(31));
        else
            AWAIT_DONE(dlg.removeLink(2));
        QCOMPARE(srv.calls(before), QList<QByteArray>{call} + kFolderLoad);
        // Entry 31 is missing only after an accepted revocation: with revoke true and refused
        // false this gives false, and in the other three rows true. The next line does the same
        // for link 2.
        QCOMPARE(entryIds(dlg).contains(31), !revoke || refused);
        QCOMPARE(linkIds(dlg).contains(2), revoke || refused);
        QCOMPARE(snacks.count(), 0);
        QVERIFY(!dlg.hasError());
    }

    void removalStopsOnANetworkFailure_data() {
        QTest::addColumn<bool>("revoke");
        QTest::newRow("delete link") << false;
        QTest::newRow("revoke") << true;
    }
    // In contrast to an HTTP refusal, a lost connection leaves the task as a NetworkError for the
    // caller to handle, and the dialog neither reloads nor shows a snack.
    void removalStopsOnANetworkFailure() {
        QFETCH(bool, revoke);
        ShareServer srv;
        const QByteArray call = revoke ? "DELETE /api/v1/acl/31" : "DELETE /api/v1/share-links/2";
        srv.overrides.insert(call, Response::dropped());
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        const int before = srv.count();
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        if (revoke)
            AWAIT_THROWS(NetworkError, QString(), dlg.revokeEntry(31));
        else
            AWAIT_THROWS(NetworkError, QString(), dlg.removeLink(2));
        // Only the removal (the HTTP client may resend it), no reload.
        const QList<QByteArray> calls = srv.calls(before);
        // Without this check the loop below would also pass on an empty list, that is, if the
        // removal had never been sent.
        QVERIFY(!calls.isEmpty());
        for (const QByteArray& c : calls)
            QCOMPARE(c, call);
        QCOMPARE(snacks.count(), 0);
        QVERIFY(!dlg.loading());
    }

    // ---- public links ------------------------------------------------------------

    void urlOfALink_data() {
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<QString>("url");
        // Made of the base URL that the slot gives its client, then "/s/" and the token of the
        // link helpers; a change to one of them has to be repeated here.
        const QString fallback = QStringLiteral("http://files.acme.test:8000/s/k9");
        QTest::newRow("address given")
            << linkWithUrl("\"https://x.test/s/k9\"") << "https://x.test/s/k9";
        QTest::newRow("empty address") << linkWithUrl("\"\"") << fallback;
        QTest::newRow("null address") << linkWithUrl("null") << fallback;
        QTest::newRow("no address") << linkWithoutUrl() << fallback;
        // A number in place of the address counts as no address and must not make the parsing
        // throw.
        QTest::newRow("address that is not a text") << linkWithUrl("42") << fallback;
    }
    // Needs no server: linkAddress() works from the link and the client's base URL, and the dialog
    // is not asked to load anything.
    void urlOfALink() {
        QFETCH(QByteArray, link);
        QFETCH(QString, url);
        ShareDialog dlg(std::make_shared<ApiClient>(QStringLiteral("http://files.acme.test:8000")),
                        "file", kId, "x");
        QString got;
        try {
            got = dlg.linkAddress(ShareLink::fromJson(json::asObject(json::parse(link))));
        } catch (const std::exception& e) {
            // Reported as a failure of this row only: an escaping exception would end the run.
            QFAIL(qPrintable(QStringLiteral("threw: ") + errorText(e)));
        }
        QCOMPARE(got, url);
    }

    void createCopyAndDeleteALink_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QList<QByteArray>>("load");
        QTest::newRow("file") << "file" << kFileLoad;
        QTest::newRow("folder") << "folder" << kFolderLoad;
    }
    void createCopyAndDeleteALink() {
        QFETCH(QString, type);
        QFETCH(QList<QByteArray>, load);
        ShareServer srv;
        ShareDialog dlg(apiFor(srv), type, kId, "Proyectos");
        QStringList clipboard;
        // Records each copied text in order, so the test can check repeated copies and leaves the
        // system clipboard alone.
        dlg.setClipboard([&clipboard](const QString& text) { clipboard.append(text); });
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        AWAIT_DONE(dlg.refresh());
        // Loading existing links does not fill the copy row; only a link made in this dialog does.
        QVERIFY(!dlg.hasCreatedLink());

        int before = srv.count();
        AWAIT_DONE(dlg.makeLink());
        // Creating a link is followed by the complete load for the resource type: one request for
        // a file, three for a folder.
        QCOMPARE(srv.calls(before), QList<QByteArray>{"POST /api/v1/share-links"} + load);
        const bj::object body = json::asObject(srv.http.request(before).json());
        QCOMPARE(json::toQString(body.at("resource_type").as_string()), type);
        QCOMPARE(json::toInt(body.at("resource_id")), std::optional<qint64>(kId));

        // The new link has no address of its own: it is shown under the base URL,
        // in the copy row and in the reloaded list.
        const QString address = srv.http.url() + QStringLiteral("/s/nuevo100");
        QCOMPARE(dlg.createdLink(), std::optional<QString>(address));
        QVERIFY(linkIds(dlg).contains(100));
        QVERIFY(linkUrls(dlg).contains(address));
        QVERIFY(!dlg.loading());

        dlg.copyLink();
        QCOMPARE(clipboard, QStringList{address});
        QCOMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("Enlace copiado"));
        // Any listed link's copy button does the same with its own address.
        const QString listed = linkUrls(dlg).constFirst();
        dlg.copyAddress(listed);
        QCOMPARE(clipboard, (QStringList{address, listed}));
        QCOMPARE(snacks.count(), 2);
        QCOMPARE(snacks.at(1).at(0).toString(), QStringLiteral("Enlace copiado"));

        // Deleting that very link leaves its address in the copy row.
        before = srv.count();
        AWAIT_DONE(dlg.removeLink(100));
        QCOMPARE(srv.calls(before), QList<QByteArray>{"DELETE /api/v1/share-links/100"} + load);
        QVERIFY(!linkIds(dlg).contains(100));
        QCOMPARE(dlg.createdLink(), std::optional<QString>(address));
        // Still the two snacks from copying: a deletion adds none.
        QCOMPARE(snacks.count(), 2);
    }

    // No setClipboard() call is made here, so the copy goes through QGuiApplication, which
    // therefore has to exist when this test runs.
    void copyWithoutAClipboardFunctionUsesTheSystemClipboard() {
        ShareServer srv;
        ShareDialog dlg(apiFor(srv), "file", kId, "x");
        AWAIT_DONE(dlg.refresh());
        AWAIT_DONE(dlg.makeLink());
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        dlg.copyLink();
        QCOMPARE(QGuiApplication::clipboard()->text(), *dlg.createdLink());
        QCOMPARE(snacks.count(), 1);
    }

    void createLinkFailureShowsTheMessage() {
        ShareServer srv;
        srv.overrides.insert("POST /api/v1/share-links",
                             failure(422, "Límite de enlaces alcanzado"));
        ShareDialog dlg(apiFor(srv), "folder", kId, "Proyectos");
        AWAIT_DONE(dlg.refresh());
        const int before = srv.count();
        QSignalSpy snacks(&dlg, &ShareDialog::snack);
        AWAIT_DONE(dlg.makeLink());
        QCOMPARE(snacks.count(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("Límite de enlaces alcanzado"));
        QVERIFY(!dlg.hasCreatedLink());
        QVERIFY(!dlg.hasError());
        // A refused creation does not reload, whereas a refused removal does.
        QCOMPARE(srv.calls(before), QList<QByteArray>{"POST /api/v1/share-links"});
        QCOMPARE(linkIds(dlg), (QList<qint64>{2, 7}));
    }

    // ---- closing -----------------------------------------------------------------

    void closeWhileARequestRuns_data() {
        // The delay keeps the reply back until the dialog has been closed. Success and failure
        // both have rows because the code goes on differently after each of them, and neither way
        // may touch the closed dialog.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<Response>("reply");
        QTest::newRow("load fails")
            << "load" << QByteArray("GET /api/v1/share-links") << failure(500, "Fallo").delay(100);
        QTest::newRow("load succeeds") << "load" << QByteArray("GET /api/v1/share-links")
                                       << Response::data(linksFixture()).delay(100);
        QTest::newRow("create link fails") << "create" << QByteArray("POST /api/v1/share-links")
                                           << failure(422, "Límite").delay(100);
        QTest::newRow("create link succeeds")
            << "create" << QByteArray("POST /api/v1/share-links")
            << Response::data(bj::object{{"id", 100}, {"token", "t"}}, 201).delay(100);
        QTest::newRow("grant fails")
            << "grant" << QByteArray("POST /api/v1/folders/5/acl") << failure(403, "No").delay(100);
        QTest::newRow("grant succeeds") << "grant" << QByteArray("POST /api/v1/folders/5/acl")
                                        << Response::data(bj::object{{"id", 100}}).delay(100);
    }
    void closeWhileARequestRuns() {
        QFETCH(QString, op);
        QFETCH(QByteArray, call);
        QFETCH(Response, reply);
        ShareServer srv;
        // Created on the heap because closing the dialog also gets it deleted; the QPointer then
        // turns null, which the test checks at the end.
        QPointer<ShareDialog> dlg = new ShareDialog(apiFor(srv), "folder", kId, "Proyectos");
        // This first load uses the normal answers, so that user 11 is there to be chosen for the
        // grant rows.
        AWAIT_DONE(dlg->refresh());
        dlg->setRecipientValue(qint64(11));
        dlg->togglePermission("VIEW");
        // Added only after the first load; otherwise the "load" rows would already fail or wait
        // there.
        srv.overrides.insert(call, reply);
        const int before = srv.count();

        QSignalSpy snacks(dlg.data(), &ShareDialog::snack);
        QSignalSpy changes(dlg.data(), &ShareDialog::changed);
        // A QCoro task starts running when it is called, up to its first wait, so the operation is
        // already under way when the dialog is closed. An op other than "load" or "create" means a
        // grant.
        QCoro::Task<void> task = op == "load"     ? dlg->refresh()
                                 : op == "create" ? dlg->makeLink()
                                                  : dlg->grantSelected();
        // Signals sent while the operation starts are allowed; the count is taken here so that
        // only those after closing are caught.
        const int changesAtClose = changes.count();
        dlg->close();
        // The task ends once its reply comes, long after the dialog is gone.
        AWAIT_DONE(std::move(task));
        QVERIFY(dlg.isNull());
        // Only the operation's own request is there: a link or grant that succeeds after closing
        // does not start the usual reload.
        QCOMPARE(srv.calls(before), QList<QByteArray>{call});
        // The spies can still be read after their sender is gone, since they keep their own record
        // of the signals.
        QCOMPARE(snacks.count(), 0);
        QCOMPARE(changes.count(), changesAtClose);
    }
};

// With Qt GUI in use, QTEST_MAIN creates a GUI application object, which the system clipboard test
// needs. The moc output is included below because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_MAIN(TstShareDialog)
#include "tst_share_dialog.moc"
