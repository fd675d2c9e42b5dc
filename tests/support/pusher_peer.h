/*
 * Drives one WebSocket connection from a test: the constructor wires the signals and opens the
 * socket, each text message is parsed and appended to a list, and the query methods search that
 * list. Messages arrive only while the Qt event loop runs, which waitFor sees to as it polls. The
 * class itself removes no frame, so a second wait for the same event finds the same frame again
 * unless `skip` is raised.
 */
#pragma once

#include "common/json.h"

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>
#include <optional>

namespace velmora::test {

namespace bj = boost::json;

// A Pusher (v7) client's WebSocket that keeps every frame it receives,
// decoded; over TLS with `tls` when given (wss:// URLs).
class PusherPeer : public QObject {
public:
    QWebSocket ws;
    QList<bj::object> frames;
    bool closed = false;
    int closeCode = 0;
    bool answerPings = true; // as pusher-js does

    explicit PusherPeer(const QString& url,
                        const std::optional<QSslConfiguration>& tls = std::nullopt) {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& t) {
            const bj::value v = json::parse(t);
            frames << v.as_object();
            if (answerPings &&
                json::stringIf(v.as_object(), "event") == QLatin1String("pusher:ping"))
                ws.sendTextMessage(QStringLiteral(R"({"event":"pusher:pong","data":{}})"));
        });
        connect(&ws, &QWebSocket::disconnected, this, [this] {
            closed = true;
            closeCode = int(ws.closeCode());
        });
        // Has to come before open(), because the TLS handshake uses the configuration in place
        // when the connection starts.
        if (tls) ws.setSslConfiguration(*tls);
        ws.open(QUrl(url));
    }
    // The frame number `skip` with this event (and channel), waiting up to
    // timeoutMs for it.
    std::optional<bj::object> waitFor(const QString& event, const QString& channel = {},
                                      int skip = 0, int timeoutMs = 5000) {
        // Rescans the whole list every 20 ms, so frames that came before the call count too. The
        // default 5000 ms gives 250 scans.
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            // Counts matches only, since seen++ is evaluated last: with skip 1 the first match
            // compares 0 == 1 and the second 1 == 1, which returns it.
            int seen = 0;
            for (const bj::object& f : frames)
                if (json::stringIf(f, "event") == event &&
                    (channel.isEmpty() || json::stringIf(f, "channel") == channel) &&
                    seen++ == skip)
                    return f;
            QTest::qWait(20);
        }
        return std::nullopt;
    }
    // Counts what has arrived so far without waiting. Unlike in waitFor, an empty channel is no
    // wildcard here.
    int count(const QString& event, const QString& channel) const {
        return int(std::count_if(frames.begin(), frames.end(), [&](const bj::object& f) {
            return json::stringIf(f, "event") == event && json::stringIf(f, "channel") == channel;
        }));
    }
    void send(const QString& event, const bj::object& data) {
        bj::object msg;
        msg["event"] = json::toJson(event);
        msg["data"] = data;
        ws.sendTextMessage(json::dumpText(msg));
    }
    QString socketId() {
        const auto f = waitFor("pusher:connection_established");
        if (!f) return {};
        // Pusher sends this event's data as a string that itself holds JSON, hence the second
        // parse.
        return json::stringIf(
                   json::asObject(json::parse(json::toQString(f->at("data").as_string()))),
                   "socket_id")
            .value_or(QString());
    }
};

} // namespace velmora::test
