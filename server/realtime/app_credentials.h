#pragma once

#include <QString>

namespace velmora::server {

// The realtime application's identity: made once at first start, kept in the
// data directory (realtime.json, readable by the owner only) and reused after.
struct AppCredentials {
    QString appId;
    QString key;    // 64 lower-case hexadecimal characters; public (clients connect with it)
    QString secret; // 64 lower-case hexadecimal characters; signs channel authorisations

    static AppCredentials loadOrCreate(const QString& dataDir);
    static QString fileName() { return QStringLiteral("realtime.json"); }
};

} // namespace velmora::server
