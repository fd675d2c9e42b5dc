#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <optional>

namespace velmora::test {

namespace bj = boost::json;

// One finished HTTP exchange with the server under test.
struct HttpReply {
    // Stays 0 when no HTTP status arrived, as with a refused connection; error then tells why.
    int status = 0;
    QByteArray body;
    // NoError only for a complete 2xx answer.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QPair<QByteArray, QByteArray>> headers;

    // Gives the first match in the order Qt lists the headers, and an empty array when there is
    // none.
    QByteArray header(const QByteArray& name) const {
        for (const auto& [k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
        return {};
    }
    // A body that does not parse gives a JSON null, the same result as a body that is literally
    // null; check body to tell them apart.
    bj::value json() const {
        try {
            return velmora::json::parse(QByteArrayView(body));
        } catch (...) {
            return nullptr;
        }
    }
    // Null covers three cases: no JSON object, no data member, or a data member that is itself
    // null.
    bj::value data() const {
        const bj::value v = json();
        if (!v.is_object()) return nullptr;
        const auto* d = v.get_object().if_contains("data");
        return d ? *d : bj::value(nullptr);
    }
    QString message() const {
        const bj::value v = json();
        if (!v.is_object()) return {};
        return velmora::json::stringIf(v.get_object(), "message").value_or(QString());
    }
};

// Plain synchronous requests: any verb, any body, exactly the bytes given.
class Http {
public:
    explicit Http(QString base)
        : _base(std::move(base)) {}

    HttpReply send(const QByteArray& verb, const QString& path, const QString& token = {},
                   const QByteArray& body = {}, const QByteArray& contentType = {}) {
        QNetworkRequest req(QUrl(_base + path));
        req.setRawHeader("Accept", "application/json");
        if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        if (!contentType.isEmpty()) req.setRawHeader("Content-Type", contentType);
        if (_transferTimeoutMs > 0) req.setTransferTimeout(_transferTimeoutMs);
        QNetworkReply* reply = body.isEmpty() && verb != "POST" && verb != "PATCH"
                                   ? _nam.sendCustomRequest(req, verb)
                                   : _nam.sendCustomRequest(req, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        HttpReply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.headers = reply->rawHeaderPairs();
        out.error = reply->error();
        reply->deleteLater();
        return out;
    }
    // A request that transfers nothing for this long ends with an error
    // instead of waiting (0, the default: it waits as long as it takes).
    void setTransferTimeout(int ms) { _transferTimeoutMs = ms; }
    HttpReply get(const QString& path, const QString& token = {}) {
        return send("GET", path, token);
    }
    HttpReply del(const QString& path, const QString& token = {}) {
        return send("DELETE", path, token);
    }
    HttpReply json(const QByteArray& verb, const QString& path, const QString& token,
                   const bj::object& body) {
        return send(verb, path, token, velmora::json::dump(body), "application/json");
    }

private:
    QString _base;
    QNetworkAccessManager _nam;
    int _transferTimeoutMs = 0;
};

// The value_ref items only refer to their arguments, so the object is built at once, while the
// temporaries of the call still live.
inline bj::object obj(std::initializer_list<std::pair<bj::string_view, bj::value_ref>> init) {
    return bj::object(init);
}

// A JSON array of texts, built outside any initializer list (GCC 12 warns
// about Boost.JSON's nested initializer lists).
inline bj::value strings(std::initializer_list<const char*> items) {
    bj::array a;
    for (const char* s : items)
        a.emplace_back(s);
    return a;
}

// An empty file "acta.txt" of the owner in a new folder "Equipo" that the user
// `editorId` may edit (a file two users share, for lock events); none when a
// step is refused.
struct SharedFile {
    QString uuid;
    qint64 id = 0;
};
inline std::optional<SharedFile> shareEditableFile(Http& http, const QString& owner,
                                                   qint64 editorId) {
    const HttpReply folder = http.json("POST", "/api/v1/folders", owner,
                                       obj({{"name", "Equipo"}, {"parent_id", nullptr}}));
    if (!folder.data().is_object()) return std::nullopt;
    // Both the grant and the upload below refer to the folder by this id.
    const qint64 folderId = folder.data().as_object().at("id").to_number<qint64>();
    const HttpReply grant =
        http.json("POST", QStringLiteral("/api/v1/folders/%1/acl").arg(folderId), owner,
                  obj({{"subject_type", "user"},
                       {"subject_id", editorId},
                       {"permissions", strings({"EDIT"})}}));
    if (grant.status != 201) return std::nullopt;
    const HttpReply upload = http.json(
        "POST", "/api/v1/files/upload/initiate", owner,
        obj({{"name", "acta.txt"}, {"size", 0}, {"chunk_size", 10}, {"folder_id", folderId}}));
    if (!upload.data().is_object()) return std::nullopt;
    const QString uploadUuid =
        velmora::json::toQString(upload.data().as_object().at("upload_uuid").as_string());
    const HttpReply done =
        http.send("POST", "/api/v1/files/upload/" + uploadUuid + "/complete", owner);
    if (done.status != 200) return std::nullopt;
    // The ids come from the completion answer, not from the upload_uuid, which only names the
    // upload in progress.
    return SharedFile{velmora::json::toQString(done.data().as_object().at("uuid").as_string()),
                      done.data().as_object().at("id").to_number<qint64>()};
}

} // namespace velmora::test
