#pragma once

#include "http/fault_injector.h"
#include "http/http_server.h"
#include "http/rate_limiter.h"
#include "http/sign_in_throttle.h"
#include "store/store.h"

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::server {

class PusherServer;

// Realtime settings handed to clients at sign-in.
struct RealtimeSettings {
    QString host;
    quint16 port = 0;
    QString scheme = QStringLiteral("ws");

    // From "ws://HOST:PORT" or "wss://HOST:PORT"; none, with the reason,
    // for anything else (another scheme, no host, no port or port 0, a path,
    // a query or a user).
    static std::optional<RealtimeSettings> fromUrl(const QString& url, QString* error);
};

// The REST API under /api/v1, the channel authorisation endpoint and the
// public share links. Replies are JSON envelopes ({"data": …} or
// {"message": …}); every failure of a request ends in a reply, never in the
// end of the process. Requests arrive on the HTTP server's threads at once;
// password checks run on a pool of their own so that a burst of sign-ins
// never holds up the other requests.
class RestServer : public http::Handler {
public:
    // JSON and form bodies; a chunk may bring its multipart framing on top
    // of its upload's chunk size.
    static constexpr qint64 kBodyLimit = 1024 * 1024;
    static constexpr qint64 kMultipartOverhead = 64 * 1024;

    RestServer(Store& store, PusherServer& realtime);
    ~RestServer() override;
    void setRealtimeSettings(RealtimeSettings s) { _realtime = std::move(s); }
    // Injects faults into the sync routes (velmora-devserver --faults).
    void setFaults(std::unique_ptr<http::FaultInjector> faults) { _faults = std::move(faults); }

    // Failed sign-ins allowed per minute for one e-mail from one address
    // (0: no limit).
    void setSignInAttempts(int attempts) {
        _throttle = std::make_unique<http::SignInThrottle>(attempts);
    }
    // Requests allowed per window under /api for each token, or for each
    // client address when a request has no valid token (0: no limit).
    void setRateLimit(int requests, std::chrono::seconds window = std::chrono::seconds(60));

    http::BodyPlan bodyPlan(const http::RequestHead& head) override;
    void handle(http::Request request, std::function<void(http::Reply)> respond) override;

    struct Ctx;

private:
    struct ApiRequest;

    // Counts a request under /api against its token's (or address's)
    // limit; none when nothing is counted.
    std::optional<http::RateLimiter::Verdict> _countRequest(const http::RequestHead& head,
                                                            const QStringList& seg);
    // Where the body goes, by the route.
    http::BodyPlan _routePlan(const http::RequestHead& head, const QStringList& seg);
    // Answers the request with an injected fault when one is drawn (true),
    // or marks its answer to be spoiled after the work.
    bool _injectFault(Ctx& ctx);
    // Hands the request to the API, the channel authorisation, the share
    // links or the root page, by its path.
    void _dispatch(Ctx& ctx);
    // /api/v1: sign-in, else the signed-in request handed to the family of
    // routes that knows its path (`seg` are the segments below /api/v1).
    void _api(Ctx& ctx, const QStringList& seg);
    void _login(Ctx& ctx);
    // The password check and its answer, on the sign-in pool.
    void _checkPassword(const QString& email, const QString& password, const QString& device,
                        const QString& peer, const std::function<void(http::Reply)>& respond);
    // Where a chunk's body goes: a file, as large as its upload's chunks.
    http::BodyPlan _chunkPlan(const http::RequestHead& head, const QString& uploadUuid);

    // The route families. Each answers a request on one of its own paths
    // (true) or leaves it alone (false); their paths never overlap.
    bool _authRoutes(const ApiRequest& r);
    bool _syncRoutes(const ApiRequest& r);
    bool _folderRoutes(const ApiRequest& r);
    bool _aclRoutes(const ApiRequest& r);
    bool _fileRoutes(const ApiRequest& r);
    bool _uploadRoutes(const ApiRequest& r);
    bool _lockRoutes(const ApiRequest& r);
    bool _shareLinkRoutes(const ApiRequest& r);

    // One folder or one file by its id: read, changed or trashed.
    void _folder(const ApiRequest& r, qint64 id);
    void _file(const ApiRequest& r, qint64 id);
    // A file as the sync client names it (by UUID): read or trashed.
    void _syncedFile(const ApiRequest& r, const FileRow& f);
    void _registerDevice(const ApiRequest& r);
    void _putChunk(const ApiRequest& r);

    void _broadcastAuth(Ctx& ctx);
    void _shared(Ctx& ctx, const QStringList& seg);
    // The page of a file link that does not allow downloads: its name and size.
    void _sharedFilePage(Ctx& ctx, const FileRow& f);
    User _auth(Ctx& ctx);
    boost::json::object _realtimeJson() const;
    void _download(Ctx& ctx, const FileRow& f);
    void _complete(Ctx& ctx, const User& me, const QString& uploadUuid);
    void _announce(const std::optional<LockChange>& change, const char* event);

    Store& _store;
    PusherServer& _pusher;
    RealtimeSettings _realtime;
    std::unique_ptr<http::FaultInjector> _faults;
    std::unique_ptr<http::SignInThrottle> _throttle = std::make_unique<http::SignInThrottle>();
    std::unique_ptr<http::RateLimiter> _rateLimit; // none: no limit
    boost::asio::thread_pool _signIns;
};

} // namespace velmora::server
