/*
 * Gives QML tests real application objects (settings-backed app state, sync state, realtime
 * service and sync session) that keep their files in the fixture's own directory and talk to a
 * scripted HTTP server. The constructor wires these objects together, expose() hands them to an
 * engine, and QML then calls the other methods to sign in, fill the list models or read back the
 * requests the server received. Both sign-in methods work through stored state: they write
 * settings.ini and the token, then run the app's init() again. The folder list in _rootFolders is
 * the server's mutable state, so a folder created or renamed through the API shows up in later
 * listings.
 */
#include "qml_fixture.h"

#include "api/api_client.h"
#include "api/http_transfer.h"
#include "app/app_state.h"
#include "async_test.h"
#include "common/json.h"
#include "fake_http_server.h"
#include "platform/autostart.h"
#include "platform/secret_store.h"
#include "realtime/list_models.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_state.h"
#include "ui/share_dialog.h"
#include "ui/ui_module.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>

using namespace velmora;
using velmora::test::closedPort;
using velmora::test::runTask;
using Response = velmora::test::ScriptedResponse;

namespace {

// The value is wrapped in a one-element list because a QJsonDocument holds only an array or an
// object at its top level. The number 5 becomes the text [5], and at(0) takes the 5 out again.
bj::value fromVariant(const QVariant& v) {
    // Through JSON text: QVariant maps and lists become the same JSON.
    const QByteArray text =
        QJsonDocument::fromVariant(QVariantList{v}).toJson(QJsonDocument::Compact);
    return json::parse(text).as_array().at(0);
}

// Every element must be a map, since as_object() accepts no other kind of JSON value.
QList<bj::object> records(const QVariantList& list) {
    QList<bj::object> out;
    for (const QVariant& v : list)
        out << fromVariant(v).as_object();
    return out;
}

bj::value parseJson(const char* text) {
    return json::parse(QByteArray(text));
}

// Fixed replies that do not depend on earlier requests. Paths are matched by their ending, so the
// same share links and permissions come back whichever resource the path names; a path that
// matches nothing gets a 404. The links with ids 1 and 2 share resource_id 5 but differ in type,
// so code that picks links has to compare both fields.
Response answer(const test::RecordedRequest& r) {
    const QByteArray path = r.path;
    if (path.endsWith("/share-links") && r.method == "GET")
        return Response::data(parseJson(
            R"([{"id":1,"resource_type":"file","resource_id":5,"token":"t1","url":""},)"
            R"({"id":2,"resource_type":"folder","resource_id":5,"token":"t2","url":"https://x.test/s/t2"},)"
            R"({"id":3,"resource_type":"folder","resource_id":9,"token":"t3",)"
            R"("url":"https://x.test/s/t3-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}])"));
    if (path.endsWith("/share-links") && r.method == "POST")
        return Response::data(parseJson(R"({"id":4,"resource_type":"folder","resource_id":9,)"
                                        R"("token":"t4","url":"https://x.test/s/t4"})"),
                              201);
    // Subject ids 2 and 7 are the user Luis and the group Diseño of the people reply below; keep
    // the two replies in step.
    if (path.endsWith("/acl"))
        return Response::data(parseJson(
            R"([{"id":40,"subject_type":"user","subject_id":2,"subject_name":"Luis Martín",)"
            R"("permissions":["VIEW","DOWNLOAD"]},)"
            R"({"id":41,"subject_type":"group","subject_id":7,"subject_name":"Diseño",)"
            R"("permissions":["VIEW"]}])"));
    if (path.endsWith("/company/people"))
        return Response::data(
            parseJson(R"({"users":[{"id":1,"name":"Ana García","email":"ana@acme.test"},)"
                      R"({"id":2,"name":"Luis Martín","email":"luis@acme.test"},)"
                      R"({"id":3,"name":"Marta Ruiz","email":"marta@acme.test"}],)"
                      R"("groups":[{"id":7,"name":"Diseño"}]})"));
    return Response::json(404, bj::object{{"message", "No encontrado"}});
}

// Each map has to be a complete folder record, because the parsed result is dereferenced directly.
QList<RemoteFolder> folders(const QVariantList& list) {
    QList<RemoteFolder> out;
    for (const bj::object& r : records(list))
        out << *RemoteFolder::fromJson(r);
    return out;
}

} // namespace

QmlFixture::QmlFixture()
    : _secrets(std::make_shared<MemorySecretStore>())
    , _sync(std::make_unique<SyncState>())
    , _realtime(std::make_unique<RealtimeService>()) {
    _app = std::make_unique<AppState>(
        std::make_unique<QSettings>(_dir.filePath("settings.ini"), QSettings::IniFormat), _secrets);
    // Installed before the first init(), so a request made from then on already finds its handler.
    _server.setHandler([this](const test::RecordedRequest& r) { return _answer(r); });
    runTask(_app->init());
    _syncSession = std::make_unique<SyncSession>(_dir.filePath(QStringLiteral("data")));
    // The session receives plain pointers; the fixture's unique_ptr members keep ownership.
    _syncSession->setAppState(_app.get());
    _syncSession->setSyncState(_sync.get());
    _syncSession->setRealtime(_realtime.get());
    // The settings page's autostart switch writes below the fixture, never
    // into the real ~/.config.
    qputenv("XDG_CONFIG_HOME", _dir.filePath(QStringLiteral("config")).toUtf8());
}

// True only when the entry exists and its path starts with the fixture's directory, so an entry in
// the user's real configuration does not count.
bool QmlFixture::autostartEntry() const {
    return QFile::exists(autostartLocation()) && autostartLocation().startsWith(_dir.path());
}

// The order is upload, then download. The values come from the http layer's free function, not
// from the fixture or the app state.
QVariantList QmlFixture::speedLimits() const {
    const http::SpeedLimits l = http::speedLimits();
    return {l.upload, l.download};
}

// Defaulted here rather than in the header because the includes above make the types held by the
// unique_ptr members complete.
QmlFixture::~QmlFixture() = default;

// The context does not take ownership of the fixture, so the fixture has to stay alive while QML
// can still use the name.
void QmlFixture::expose(QQmlEngine& engine) {
    setUpEngine(engine, {_app.get(), _sync.get(), _realtime.get(), _syncSession.get()});
    engine.rootContext()->setContextProperty(QStringLiteral("fixture"), this);
}

// Signs in against a port on which nothing listens, so the app has a user and a token but its API
// calls cannot connect.
void QmlFixture::signIn(const QString& userJson) {
    {
        // The inner block destroys this QSettings, which writes pending changes to the file,
        // before init() runs.
        QSettings s(_dir.filePath("settings.ini"), QSettings::IniFormat);
        s.setValue("server_url", QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
        s.setValue("user", userJson);
    }
    runTask(_secrets->write(QStringLiteral("token"), QStringLiteral("tok")));
    runTask(_app->init());
}

// Signs in against the scripted server and resets the root folders to two, which it lists with ids
// 9 and 10.
void QmlFixture::signInScripted(const QString& userJson) {
    _rootFolders = QStringList{QStringLiteral("Informes"), QStringLiteral("Actas")};
    {
        QSettings s(_dir.filePath("settings.ini"), QSettings::IniFormat);
        s.setValue("server_url", _server.url());
        s.setValue("user", userJson);
    }
    runTask(_secrets->write(QStringLiteral("token"), QStringLiteral("tok")));
    runTask(_app->init());
    // Has to run after init(), as it does nothing while there is no API client, and before
    // attach(), so that the service starts with the closed port.
    breakRealtime(); // the folders and files answer; the realtime socket does not
    _realtime->attach(_app->api(), 1);
}

QStringList QmlFixture::scriptedFolders() const {
    return _rootFolders;
}

// Handles the requests that depend on _rootFolders, plus two fixed refusals, and passes everything
// else to answer(). A folder's id is its index plus 9, so index 0 is id 9; entries are never
// removed, which keeps the ids stable.
Response QmlFixture::_answer(const test::RecordedRequest& r) {
    const QByteArray path = r.path;
    const auto taken = [](const QString& name) {
        return Response::json(
            422, bj::object{{"message", QStringLiteral("Ya existe un elemento llamado «%1» en "
                                                       "esta carpeta")
                                            .arg(name)
                                            .toStdString()}});
    };
    const auto nameIn = [&r] { return json::optString(json::asObject(r.json()), "name"); };
    if (path == "/api/v1/folders" && r.method == "GET") {
        bj::array list;
        for (qsizetype i = 0; i < _rootFolders.size(); ++i)
            list.push_back(bj::object{
                {"id", 9 + i}, {"name", _rootFolders[i].toStdString()}, {"parent_id", nullptr}});
        return Response::data(bj::object{{"folders", list}, {"files", bj::array{}}});
    }
    if (path == "/api/v1/folders" && r.method == "POST") {
        const QString name = nameIn().value_or(QString());
        if (_rootFolders.contains(name)) return taken(name);
        _rootFolders << name;
        // The size is read after the append: a third folder gets 9 + 3 - 1 = 11, the id the
        // listing gives index 2.
        return Response::data(bj::object{{"id", 9 + _rootFolders.size() - 1}});
    }
    if (path.startsWith("/api/v1/folders/") && r.method == "PATCH") {
        const QString name = nameIn().value_or(QString());
        // 16 is the length of "/api/v1/folders/", so a path ending in 10 gives index 1. Text that
        // is not a number converts to 0 and gives -9, which the range check below rejects; such a
        // request still gets a success reply.
        const qsizetype i = path.mid(16).toLongLong() - 9;
        if (_rootFolders.contains(name)) return taken(name);
        if (i >= 0 && i < _rootFolders.size()) _rootFolders[i] = name;
        return Response::data(bj::object{});
    }
    // Only folder 9 is refused with 403; deleting another id falls through to the 404 in answer().
    if (path == "/api/v1/folders/9" && r.method == "DELETE")
        return Response::json(
            403, bj::object{{"message", "No tienes permiso para borrar esta carpeta"}});
    if (path.startsWith("/api/v1/files/upload"))
        return Response::json(507, bj::object{{"message", "No queda espacio en tu cuenta"}});
    return answer(r);
}

void QmlFixture::signOut() {
    runTask(_app->logout());
}

// The counter is static, so fixtures in the same process share it and each call picks a new
// directory name: data-1, then data-2.
void QmlFixture::freshActivity() {
    static int n = 0;
    _syncSession->setDataDir(_dir.filePath(QStringLiteral("data-%1").arg(++n)));
}

// The detail text is stored as the old path for a Moved entry and as the reason for every other
// kind. A positive daysAgo lies in the past, and an unknown kind aborts the test run.
void QmlFixture::addActivity(const QString& kind, const QString& path, const QString& detail,
                             bool local, int daysAgo) {
    const auto k = velmora::activityKindFromName(kind);
    if (!k) qFatal("addActivity: unknown kind %s", qPrintable(kind));
    velmora::ActivityEntry e;
    e.time = QDateTime::currentDateTime().addDays(-daysAgo);
    e.kind = *k;
    e.path = path;
    (e.kind == velmora::ActivityEntry::Kind::Moved ? e.oldPath : e.reason) = detail;
    e.local = local;
    _syncSession->activity().add(e);
}

// Creates an empty file and its parent directories, emptying a file that already exists. It
// returns the root directory, not the file's path, so the result can go straight to
// setRootFolder().
QString QmlFixture::makeLocalFile(const QString& rel) {
    const QString root = _dir.filePath(QStringLiteral("root"));
    QDir().mkpath(QFileInfo(root + u'/' + rel).absolutePath());
    QFile f(root + u'/' + rel);
    if (!f.open(QIODevice::WriteOnly)) qFatal("makeLocalFile: %s", qPrintable(rel));
    return root;
}

// Creates no directories, so a name with a missing parent ends in qFatal. The file is closed as
// the function returns, so the content is written out before the caller uses the URL.
QUrl QmlFixture::writeFile(const QString& name, const QString& content) {
    QFile f(_dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(content.toUtf8()) < 0)
        qFatal("writeFile: %s", qPrintable(name));
    return QUrl::fromLocalFile(f.fileName());
}

void QmlFixture::setRootFolder(const QString& path) {
    runTask(_app->setRootFolder(path));
}

// A status name that matches none of the listed values leaves the status alone, but the pending
// count is still adjusted.
void QmlFixture::setStatus(const QString& status, const QString& message, int pending) {
    for (SyncStatus s : {SyncStatus::disconnected, SyncStatus::connecting, SyncStatus::syncing,
                         SyncStatus::synced, SyncStatus::paused, SyncStatus::error})
        if (syncStatusName(s) == status) _sync->update(s, message);
    // The count is moved in single steps: going from 1 to 3 takes two increments, and the second
    // loop then does nothing.
    while (_sync->pending() < pending)
        _sync->incrementPending();
    while (_sync->pending() > pending)
        _sync->decrementPending();
}

// Builds rows by way of the same JSON parsing that remote files use. The uuid is derived from the
// id, so id 5 becomes u-5, and setLock() relies on that form to find the row.
void QmlFixture::setFiles(const QVariantList& rows) {
    QList<FileRow> out;
    for (const QVariant& v : rows) {
        const QVariantMap m = v.toMap();
        bj::object r;
        r["id"] = m.value("id").toLongLong();
        r["uuid"] = QStringLiteral("u-%1").arg(m.value("id").toLongLong()).toStdString();
        r["name"] = m.value("name").toString().toStdString();
        r["size"] = m.value("size").toLongLong();
        if (m.contains("mime_type"))
            r["mime_type"] = m.value("mime_type").toString().toStdString();
        else
            r["mime_type"] = nullptr;
        FileRow row = ListedFile::fromRemote(*RemoteFile::fromJson(r));
        // A row without "known" counts as known and gets an explicit lock state, unlocked by
        // default. With "known" set to false, setLock() is not called, leaving the lock state as
        // fromRemote() made it.
        if (m.value("known", true).toBool()) {
            const QString by = m.value("locked_by").toString();
            row->setLock(m.value("locked").toBool(),
                         by.isEmpty() ? std::nullopt : std::optional(by),
                         m.value("owned").toBool());
        }
        out << row;
    }
    qobject_cast<FileListModel*>(_realtime->filesModel())->setRows(out);
    // Emitted on the service's behalf once the new rows are in place, so that listeners read the
    // updated model.
    emit _realtime->changed();
}

// Changes the existing row in place without emitting changed(); an id that has no row is ignored.
void QmlFixture::setLock(int id, bool locked, const QString& by, bool owned) {
    if (const FileRow row = _realtime->rowByUuid(QStringLiteral("u-%1").arg(id)))
        row->setLock(locked, by.isEmpty() ? std::nullopt : std::optional(by), owned);
}

QStringList QmlFixture::prioritised() const {
    return _realtime->prioritised();
}

void QmlFixture::setFolders(const QVariantList& list) {
    qobject_cast<FolderListModel*>(_realtime->foldersModel())->setRows(folders(list));
    emit _realtime->changed();
}

void QmlFixture::setBreadcrumb(const QVariantList& list) {
    qobject_cast<FolderListModel*>(_realtime->breadcrumbModel())->setRows(folders(list));
    emit _realtime->changed();
}

void QmlFixture::setSearchResults(const QVariantList& list) {
    QList<SearchResult> results;
    for (const bj::object& r : records(list)) {
        // "place": where the hit lies, as the search finds it in the folder tree.
        const std::optional<QString> place = json::stringIf(r, "place");
        // Only the type "folder" makes a folder hit; any other type, or none, is parsed as a file.
        if (json::stringIf(r, "type") == QStringLiteral("folder"))
            results << SearchResult{
                SearchResult::Kind::Folder, {}, *RemoteFolder::fromJson(r), place};
        else
            results << SearchResult{SearchResult::Kind::File, *RemoteFile::fromJson(r), {}, place};
    }
    qobject_cast<SearchResultModel*>(_realtime->searchResultsModel())->setRows(results);
    emit _realtime->changed();
}

void QmlFixture::breakRealtime() {
    if (_app->api())
        _app->api()->setRealtime(RealtimeSettings{QStringLiteral("127.0.0.1"), closedPort(),
                                                  std::nullopt, std::nullopt});
}

// The dialog gets its own client for the scripted server, so it works without a prior sign-in and
// whichever server the app uses.
QObject* QmlFixture::shareDialog(const QString& kind, int id, const QString& name) {
    auto api = std::make_shared<ApiClient>(_server.url(), QStringLiteral("tok"));
    // Owned by the fixture until the view closes it (deleteLater).
    auto* dialog = new ShareDialog(api, kind, id, name, this);
    dialog->setSignedInUser(1); // Ana García
    // Tells the engine that C++ keeps ownership, so JavaScript garbage collection does not delete
    // the dialog.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    return dialog;
}

// Counts what reached the scripted server, including requests from share dialogs; after signIn()
// the app's own calls go to the closed port and do not appear here.
int QmlFixture::requestCount() const {
    return int(_server.requests().size());
}

QString QmlFixture::requestPath(int i) const {
    return QString::fromUtf8(_server.request(i).path);
}

QString QmlFixture::requestBody(int i) const {
    return QString::fromUtf8(_server.request(i).body);
}
