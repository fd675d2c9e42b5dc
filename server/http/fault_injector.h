#pragma once

#include "http/http_server.h"

#include <QByteArray>
#include <QStringList>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>

namespace velmora::server::http {

// What an injected fault does to one request.
struct Fault {
    enum class Kind {
        Error500, // answers 500 {"message":"fallo inyectado"}
        Drop,     // sends the head with the full length, part of the body, then cuts
        Stall,    // holds the request past the client's time-out, then cuts
    };
    Kind kind = Kind::Error500;
    // The work is done first and only the answer is spoiled (a commit whose
    // answer never arrives whole); otherwise the request changes nothing.
    bool afterWork = false;
    // Share of the body sent before a drop cuts the connection.
    double cutAt = 0.5;

    const char* name() const;
};

// Makes a seeded share of the requests to the routes a sync client uses fail,
// so a client's handling of failures (including failures after the server
// committed) can be exercised and replayed: the same seed and the same
// sequence of requests give the same faults.
class FaultInjector {
public:
    FaultInjector(quint64 seed, double rate, int stallMs);

    // Parses "SEED:RATE" (RATE in [0,1]); none when malformed.
    static std::optional<std::pair<quint64, double>> parse(const QString& text);

    // Whether the route (segments after /api/v1) is one faults are injected
    // into: downloads, uploads, deletions, the change feed, the folder tree,
    // the file list and folder creation. Sign-in, /auth/me and device
    // registration never fail, so a client can always sign in.
    static bool covers(const QByteArray& method, const QStringList& apiSegments);

    // Draws whether this request fails, and how; logs the fault to standard
    // error as "fault: 500|drop|stall METHOD PATH".
    std::optional<Fault> draw(const QByteArray& method, const QStringList& apiSegments,
                              const QString& path);

    std::chrono::milliseconds stallTime() const { return std::chrono::milliseconds(_stallMs); }

    // Spoils the answer the request would have had: a 500 instead, or the
    // head and part of the body before the connection is cut.
    static void spoil(Reply& reply, const Fault& fault);

private:
    std::mutex _lock; // requests draw from several threads
    std::mt19937_64 _rng;
    double _rate;
    int _stallMs;
};

} // namespace velmora::server::http
