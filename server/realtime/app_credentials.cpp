/*
 * Reads the realtime credentials from the data directory, or makes random ones and saves them when
 * the file does not exist, so that later starts present the same key to clients.
 */
#include "realtime/app_credentials.h"

#include "common/json.h"
#include "store/crypto.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <stdexcept>

namespace velmora::server {

AppCredentials AppCredentials::loadOrCreate(const QString& dataDir) {
    const QString path = dataDir + u'/' + fileName();
    QFile in(path);
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + path.toStdString());
        const auto v = json::parse(QByteArrayView(in.readAll()));
        const auto& o = json::asObject(v, "realtime.json");
        AppCredentials c{json::optString(o, "app_id").value_or(QString()),
                         json::optString(o, "key").value_or(QString()),
                         json::optString(o, "secret").value_or(QString())};
        // randomHex(32) yields 64 characters, hence the lengths. A damaged file is an error and is
        // not replaced: new credentials would silently change the key clients connect with.
        if (c.appId.isEmpty() || c.key.size() != 64 || c.secret.size() != 64)
            throw std::runtime_error(path.toStdString() + " is incomplete");
        return c;
    }
    AppCredentials c;
    c.appId = QString::number(QRandomGenerator::system()->bounded(100000, 999999));
    c.key = crypto::randomHex(32);
    c.secret = crypto::randomHex(32);
    boost::json::object o;
    o["app_id"] = json::toJson(c.appId);
    o["key"] = json::toJson(c.key);
    o["secret"] = json::toJson(c.secret);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    // The rights are narrowed before the secret is written. QSaveFile writes to a temporary file
    // and commit() renames it, so a failed write leaves no partial realtime.json.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(json::dump(o) + '\n');
    if (!out.commit()) throw std::runtime_error("cannot write " + path.toStdString());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return c;
}

} // namespace velmora::server
