#pragma once

// A small scripted company server for the engine's tests: a folder tree, a
// change feed, file contents and the upload endpoints, on the scripted HTTP
// server. Everything the engine asks is recorded by the server underneath.

#include "common/hashing.h"
#include "common/json.h"
#include "fake_http_server.h"
#include "platform/directory_watch.h"

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <map>

namespace velmora::test {

namespace bj = boost::json;

struct CloudFile {
    QString uuid;
    QByteArray content;
};

class FakeCloud {
public:
    FakeCloud() {
        // The handler keeps a pointer to this object, so a FakeCloud must stay at one address
        // while its server can still call it.
        server.setHandler([this](const RecordedRequest& r) { return handle(r); });
    }

    FakeHttpServer server;
    bj::array tree;                   // answer of /folders/tree
    QList<bj::array> feed;            // pages of /sync/changes, in order
    QHash<QString, QByteArray> blobs; // content by uuid
    QSet<QString> failingDownloads;   // uuids answered 500
    QSet<QString> goneDownloads;      // uuids answered 404
    bj::array fileRecords;            // answer of /files (server hashes, the full listing)
    // Above 0, /files answers as the real server does: pages of at most this
    // many records (whatever per_page asks), with total and last_page.
    int filesPageCap = 0;
    int failFilesPage = 0; // answer this page of /files with 500
    // Answers of GET /folders?parent_id=ID (what a folder holds); a folder
    // not named here holds nothing.
    QHash<qint64, bj::object> listings;
    QHash<QByteArray, int> deleteStatus; // DELETE path suffix ("/sync/files/u1") -> status
    bool failChanges = false;
    int failChunkIndex = -1;  // answer this chunk index with 500
    QByteArray failChunkWith; // answer a chunk carrying exactly these bytes with 500
    int chunkDelayMs = 0;     // answer chunks this late
    qint64 nextId = 100;
    // Answers a request before anything above does (a misbehaving server).
    std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> intercept;
    int uploads = 0;
    int changesCalls = 0;
    // Like every server, the feed shows each completed upload (after the
    // scripted pages, with the next free id); off for a server that lost
    // them (put back from an older copy).
    bool announceUploads = true;
    bj::array announced;

    static bj::object folder(qint64 id, const char* name, std::optional<qint64> parent) {
        bj::object o{{"id", id}, {"name", name}};
        o["parent_id"] = parent ? bj::value(*parent) : bj::value(nullptr);
        return o;
    }
    static bj::object fileEvent(qint64 id, const char* type, const QString& name,
                                const QString& uuid, const std::optional<QString>& hash,
                                std::optional<qint64> folder) {
        bj::object md;
        md["name"] = json::toJson(name);
        md["uuid"] = json::toJson(uuid);
        md["hash_sha256"] = json::orNull(hash);
        md["folder_id"] = json::orNull(folder);
        return bj::object{
            {"id", id}, {"event_type", type}, {"resource_type", "file"}, {"metadata", md}};
    }
    static bj::object folderEvent(qint64 id, const char* type, qint64 folderId, const char* name,
                                  std::optional<qint64> parent) {
        return bj::object{{"id", id},
                          {"event_type", type},
                          {"resource_type", "folder"},
                          {"metadata", folder(folderId, name, parent)}};
    }
    // A record of the server's file listing.
    static bj::object fileRecord(const QString& name, const QString& uuid,
                                 const QByteArray& content,
                                 std::optional<qint64> folder = std::nullopt,
                                 std::optional<qint64> id = std::nullopt) {
        bj::object o;
        if (id) o["id"] = *id;
        o["name"] = json::toJson(name);
        o["uuid"] = json::toJson(uuid);
        o["hash_sha256"] = json::toJson(Sha256::of(content));
        o["folder_id"] = json::orNull(folder);
        return o;
    }
    // What a folder holds on the server, for GET /folders: files as
    // fileRecord makes them (with an id), folders as folder() does.
    static bj::object listing(bj::array files, bj::array folders = {}) {
        return bj::object{{"folders", std::move(folders)}, {"files", std::move(files)}};
    }
    // A file the server has: its content is served, and an event announces it.
    bj::object serverFile(qint64 eventId, const QString& name, const QString& uuid,
                          const QByteArray& content, std::optional<qint64> folder = std::nullopt) {
        blobs.insert(uuid, content);
        return fileEvent(eventId, "file_created", name, uuid, Sha256::of(content), folder);
    }

    QList<RecordedRequest> requestsTo(const QByteArray& method, const QByteArray& pathPart) const {
        QList<RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.method == method && r.path.contains(pathPart)) out << r;
        return out;
    }
    QList<QByteArray> calls() const {
        QList<QByteArray> out;
        for (const auto& r : server.requests())
            out << r.method + ' ' + r.path;
        return out;
    }

private:
    ScriptedResponse handle(const RecordedRequest& r) {
        if (intercept)
            if (auto answer = intercept(r)) return *answer;
        const QByteArray p = r.path;
        if (p.endsWith("/sync/devices")) return ScriptedResponse::data(bj::object{{"id", 1}});
        if (p.endsWith("/folders/tree")) return ScriptedResponse::data(tree);
        if (p.endsWith("/sync/changes")) {
            ++changesCalls;
            if (failChanges)
                return ScriptedResponse::json(500, bj::object{{"message", "feed down"}});
            qint64 since = 0;
            for (const auto& [k, v] : r.queryItems)
                if (k == QStringLiteral("since")) since = v.toLongLong();
            bj::array page;
            for (const bj::array& pg : feed) {
                bool after = false;
                for (const auto& e : pg) {
                    if (json::toInt(e.as_object().at("id")).value_or(0) > since) after = true;
                }
                if (after) {
                    page = pg;
                    break;
                }
            }
            if (page.empty())
                for (const auto& e : announced)
                    if (json::toInt(e.as_object().at("id")).value_or(0) > since) page.push_back(e);
            return ScriptedResponse::data(page);
        }
        if (r.method == "GET" && p.endsWith("/api/v1/files")) {
            if (filesPageCap <= 0) return ScriptedResponse::data(fileRecords);
            qint64 page = 1;
            qint64 perPage = 50;
            for (const auto& [k, v] : r.queryItems) {
                if (k == QStringLiteral("page")) page = v.toLongLong();
                if (k == QStringLiteral("per_page")) perPage = v.toLongLong();
            }
            if (page == failFilesPage)
                return ScriptedResponse::json(500, bj::object{{"message", "listado caído"}});
            perPage = std::min<qint64>(perPage, filesPageCap);
            const qint64 total = qint64(fileRecords.size());
            bj::array data;
            for (qint64 i = (page - 1) * perPage; i < std::min(total, page * perPage); ++i)
                data.push_back(fileRecords[size_t(i)]);
            bj::object out{{"data", data}, {"current_page", page}, {"per_page", perPage}};
            out["total"] = total;
            out["last_page"] = std::max<qint64>(1, (total + perPage - 1) / perPage);
            return ScriptedResponse::data(out);
        }
        if (r.method == "GET" && p.endsWith("/api/v1/folders")) {
            qint64 parent = 0;
            for (const auto& [k, v] : r.queryItems)
                if (k == QStringLiteral("parent_id")) parent = v.toLongLong();
            return ScriptedResponse::data(listings.value(
                parent, bj::object{{"folders", bj::array{}}, {"files", bj::array{}}}));
        }
        if (r.method == "POST" && p.endsWith("/api/v1/folders")) {
            const auto body = json::asObject(r.json());
            bj::object created{{"id", nextId++}, {"name", body.at("name")}};
            created["parent_id"] = body.at("parent_id");
            return ScriptedResponse::data(created);
        }
        if (p.endsWith("/files/upload/initiate")) {
            const std::string id = "up-" + std::to_string(uploads++);
            _sending[QString::fromStdString(id)] = {json::asObject(r.json()), {}};
            return ScriptedResponse::data(bj::object{{"upload_uuid", id}});
        }
        if (p.endsWith("/chunk")) {
            const auto parts = r.multipart();
            if ((failChunkIndex >= 0 && parts.value(0).body.toInt() == failChunkIndex) ||
                (!failChunkWith.isNull() && parts.value(1).body == failChunkWith))
                return ScriptedResponse::json(500, bj::object{{"message", "disco lleno"}})
                    .delay(chunkDelayMs);
            if (auto it = _sending.find(_uploadOf(p)); it != _sending.end())
                it->second.second += parts.value(1).body;
            return ScriptedResponse::data(bj::object{}).delay(chunkDelayMs);
        }
        if (p.endsWith("/complete")) {
            QString uuid = QStringLiteral("srv-%1").arg(nextId++);
            auto it = _sending.find(_uploadOf(p));
            // A new version keeps its file's UUID, as on every server.
            if (it != _sending.end())
                if (const bj::value* given = it->second.first.if_contains("file_uuid");
                    given && given->is_string())
                    uuid = json::toQString(given->as_string());
            if (it != _sending.end() && announceUploads)
                _announce(it->second.first, uuid, it->second.second);
            return ScriptedResponse::data(bj::object{{"uuid", json::toJson(uuid)}});
        }
        if (p.contains("/sync/download/")) {
            const QString uuid = QString::fromUtf8(p.mid(p.lastIndexOf('/') + 1));
            if (goneDownloads.contains(uuid))
                return ScriptedResponse::json(404, bj::object{{"message", "no"}});
            if (failingDownloads.contains(uuid) || !blobs.contains(uuid))
                return ScriptedResponse::json(500, bj::object{{"message", "x"}});
            return ScriptedResponse::raw(200, blobs.value(uuid));
        }
        if (r.method == "DELETE") {
            for (auto it = deleteStatus.begin(); it != deleteStatus.end(); ++it)
                if (p.endsWith(it.key()))
                    return ScriptedResponse::json(it.value(), bj::object{{"message", "no"}});
            return ScriptedResponse::data(bj::object{});
        }
        return ScriptedResponse::noScript();
    }

    static QString _uploadOf(const QByteArray& path) {
        const QList<QByteArray> parts = path.split('/');
        return parts.size() >= 2 ? QString::fromUtf8(parts[parts.size() - 2]) : QString();
    }
    void _announce(const bj::object& initiate, const QString& madeUuid, const QByteArray& bytes) {
        qint64 last = 0;
        for (const bj::array& pg : feed)
            for (const auto& e : pg)
                last = std::max(last, json::toInt(e.as_object().at("id")).value_or(0));
        for (const auto& e : announced)
            last = std::max(last, json::toInt(e.as_object().at("id")).value_or(0));
        const bj::value* given = initiate.if_contains("file_uuid");
        const bool version = given && given->is_string();
        const QString uuid = version ? json::toQString(given->as_string()) : madeUuid;
        const bj::value* folderId = initiate.if_contains("folder_id");
        const std::optional<qint64> folder =
            folderId && !folderId->is_null() ? json::toInt(*folderId) : std::nullopt;
        const bj::value* name = initiate.if_contains("name");
        announced.push_back(
            fileEvent(last + 1, version ? "file_updated" : "file_created",
                      name && name->is_string() ? json::toQString(name->as_string()) : QString(),
                      uuid, Sha256::of(bytes), folder));
    }

    std::map<QString, std::pair<bj::object, QByteArray>> _sending; // upload uuid -> initiate, bytes
};

// A watch the test drives by hand.
class ScriptedWatch : public DirectoryWatch {
public:
    using DirectoryWatch::DirectoryWatch;
    bool start(const QString& root) override {
        watching = root;
        return true;
    }
    void stop() override { watching.clear(); }
    QString errorString() const override { return {}; }
    // Emits whether or not the watch is started, so a test can also deliver a change after stop.
    void emitChange(const QString& path, Change c) { emit changed(path, c); }
    QString watching;
};

} // namespace velmora::test
