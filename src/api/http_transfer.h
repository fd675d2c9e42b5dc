#pragma once

#include "api/busy_server.h"
#include "api/network.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>

class QIODevice;
class QThreadPool;

namespace velmora::http {

// The bulk transfers of the client (upload chunks and streamed downloads) run
// through libcurl on worker threads of their own. Qt's HTTP client feeds a
// request body to its network thread 16 KiB at a time through the event loop
// and hands a download back the same way, which held a 10 MiB chunk to about
// a third of what the link and the server carry. Everything else stays on
// QNetworkAccessManager.
//
// Connections, DNS answers and TLS sessions are shared by every transfer of
// the process, so chunks of one upload follow each other on one connection.

struct Request {
    QByteArray url;                       // fully encoded
    QList<QByteArray> headers;            // "Name: value", in order
    std::chrono::milliseconds timeout{0}; // no byte moved for this long fails; 0: none
    // A body longer than this fails the transfer; -1: no bound. A streamed
    // download is also allowed the Content-Length of an unencoded body.
    qint64 maxBody = -1;
    // Fewer than `minSpeed` bytes a second over `minSpeedWindow` fails the
    // transfer (a body that trickles); 0: no such rule.
    qint64 minSpeed = 0;
    std::chrono::seconds minSpeedWindow{60};
};

// ---- Speed limits ----------------------------------------------------------
//
// The user's limits in bytes a second (0: none), for the whole process: what
// the transfers under way in one direction move together stays under its
// limit. Each transfer tells libcurl the limit as it starts
// (CURLOPT_MAX_SEND_SPEED_LARGE / CURLOPT_MAX_RECV_SPEED_LARGE, with buffers
// small enough for the pace to be even), and every transfer of a direction
// also waits its turn at one gate as its bytes go through our callbacks: the
// engine runs several uploads at once, each of which libcurl limits on its
// own, and libcurl sanctions no change of a running transfer's options, while
// the gate reads the limit each time. So a lower limit holds at once for
// running transfers too; a higher one reaches a running transfer when it
// ends (an upload's chunk is at most 10 MiB; a download is one file).
struct SpeedLimits {
    qint64 upload = 0;
    qint64 download = 0;
    bool operator==(const SpeedLimits&) const = default;
};
void setSpeedLimits(SpeedLimits limits);
SpeedLimits speedLimits();

// What a transfer starting under `limits` sets on its handle.
struct SpeedOptions {
    qint64 maxSend = 0;                // CURLOPT_MAX_SEND_SPEED_LARGE; 0: none
    qint64 maxReceive = 0;             // CURLOPT_MAX_RECV_SPEED_LARGE; 0: none
    qint64 uploadBuffer = 2LL << 20;   // CURLOPT_UPLOAD_BUFFERSIZE of a chunk
    qint64 downloadBuffer = 1LL << 20; // CURLOPT_BUFFERSIZE of a download
    // CURLOPT_LOW_SPEED_LIMIT: a transfer held to a limit below the request's
    // minimum speed would otherwise fail as too slow.
    qint64 minSpeed = 0;
};
SpeedOptions speedOptions(const SpeedLimits& limits, qint64 requestMinSpeed);

// The pace the transfers of one direction share: each asks, before moving
// `bytes`, how long to wait first. An idle gate lets a short burst (a fifth
// of a second's worth) through at once.
class RateGate {
public:
    using Clock = std::chrono::steady_clock;
    // `rate`: bytes a second; 0 lets everything through (and forgets the debt).
    Clock::duration reserve(qint64 bytes, qint64 rate, Clock::time_point now);
    // The most a transfer should move in one go at `rate`, so that the
    // transfers take turns often.
    static qint64 piece(qint64 rate);

private:
    std::mutex _lock;
    std::optional<Clock::time_point> _next; // when the bytes granted so far have gone
};

// What the server answered. `status` is 0 when no complete answer arrived;
// `problem` then says why, and `error` in the transfer library's own text
// (for the log: it is English).
struct Answer {
    int status = 0;
    QByteArray body;
    QString error;
    ConnectionProblem problem = ConnectionProblem::Other;
    bool timedOut = false;
    bool tooSlow = false;  // below the minimum speed
    bool tooLong = false;  // a body past maxBody
    QByteArray retryAfter; // the header of a busy server's answer
    // Why there is no answer, where the user can act on it: the server's
    // certificate, or the proxy in between.
    std::optional<CertificateProblem> certificate;
    std::optional<QUrl> proxy;
    std::optional<ProxyProblem> proxyProblem;
};

// POST multipart/form-data with a text part "index" and a part "chunk"
// (filename "chunk", application/octet-stream) holding `bytes`.
QCoro::Task<Answer> postChunk(Request request, qint64 index, QByteArray bytes);

// The blocking forms, for work that already runs on a transfer thread (see
// transferPool): POST with a JSON body, or with none when `json` is null.
// Every transfer is asked again while the server says it is busy (a POST
// only after a 429, a chunk and a download after a 503 too), waiting on the
// transfer thread.
Answer postJsonNow(const Request& request, const QByteArray& json);
Answer postChunkNow(const Request& request, qint64 index, QByteArray bytes);

// The transfer library and its TLS library, as they report themselves.
QString transferLibraryVersion();

// The pool the transfers run on: threads that mostly wait on the network.
QThreadPool& transferPool();

// What a streamed download wrote.
struct Streamed {
    Answer answer; // the body stays empty: it went to the device
    qint64 size = 0;
    QString sha256;     // of the bytes written
    QString writeError; // the device refused a write; nothing after it was written
    int writeErrno = 0; // the system's error number of that refusal, 0 when not known
};

// GET with the body streamed into `out` and hashed on the way, on a worker
// thread: nobody may touch `out` until the task ends. A status of 400 or more
// writes nothing. Memory stays bounded whatever the size.
QCoro::Task<Streamed> getTo(Request request, QIODevice* out);

} // namespace velmora::http
