#include "api/http_transfer.h"

#include "common/hashing.h"

#include <QFileDevice>
#include <QFuture>
#include <QIODevice>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <qcoro/qcorofuture.h>
#include <thread>

namespace velmora::http {

namespace {

constexpr int kThreads = 8;

// Process-wide state of the transfers; never destroyed, like the network
// manager (a worker may still be finishing when statics go away).
class Transfers {
public:
    static Transfers& instance() {
        static Transfers* t = new Transfers();
        return *t;
    }

    CURLSH* share() const { return _share; }
    QThreadPool& pool() { return _pool; }

private:
    Transfers() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        _share = curl_share_init();
        curl_share_setopt(_share, CURLSHOPT_LOCKFUNC, &Transfers::lock);
        curl_share_setopt(_share, CURLSHOPT_UNLOCKFUNC, &Transfers::unlock);
        curl_share_setopt(_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // The threads mostly wait on the network; the sync engine keeps a
        // handful of uploads going at once. Hashing has the global pool.
        _pool.setMaxThreadCount(kThreads);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Transfers*>(self)->_locks.at(size_t(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Transfers*>(self)->_locks.at(size_t(data)).unlock();
    }

    CURLSH* _share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> _locks;
    QThreadPool _pool;
};

using Clock = std::chrono::steady_clock;

std::atomic<qint64> uploadLimit{0};
std::atomic<qint64> downloadLimit{0};

// Never destroyed, like the transfers' other state.
RateGate& uploadGate() {
    static RateGate* gate = new RateGate();
    return *gate;
}
RateGate& downloadGate() {
    static RateGate* gate = new RateGate();
    return *gate;
}

// Waits, on this transfer thread, for `bytes` to have their turn at `gate`.
void pace(RateGate& gate, qint64 bytes, qint64 rate) {
    const Clock::duration wait = gate.reserve(bytes, rate, Clock::now());
    if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
}

// One transfer on one worker thread: the handle, its headers and the
// inactivity watch.
class Easy {
public:
    explicit Easy(const Request& r)
        : _handle(threadHandle())
        , _timeout(r.timeout) {
        if (!_handle) throw std::runtime_error("libcurl: no handle");
        _errorText[0] = '\0';
        for (const QByteArray& h : r.headers)
            _headers = curl_slist_append(_headers, h.constData());
        curl_easy_setopt(_handle, CURLOPT_URL, r.url.constData());
        curl_easy_setopt(_handle, CURLOPT_HTTPHEADER, _headers);
        curl_easy_setopt(_handle, CURLOPT_SHARE, Transfers::instance().share());
        curl_easy_setopt(_handle, CURLOPT_NOSIGNAL, 1L);
        // Room for an idle connection of every transfer thread (the default
        // of five closed some after each transfer).
        curl_easy_setopt(_handle, CURLOPT_MAXCONNECTS, long(kThreads) * 2);
        curl_easy_setopt(_handle, CURLOPT_ERRORBUFFER, _errorText);
        _useNetwork(r.url);
        curl_easy_setopt(_handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(_handle, CURLOPT_XFERINFOFUNCTION, &Easy::onProgress);
        curl_easy_setopt(_handle, CURLOPT_XFERINFODATA, this);
        if (_timeout.count() > 0)
            curl_easy_setopt(_handle, CURLOPT_CONNECTTIMEOUT_MS, long(_timeout.count()));
        _speed = speedOptions(speedLimits(), r.minSpeed);
        if (_speed.maxSend > 0)
            curl_easy_setopt(_handle, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(_speed.maxSend));
        if (_speed.maxReceive > 0)
            curl_easy_setopt(_handle, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(_speed.maxReceive));
        if (_speed.minSpeed > 0) {
            curl_easy_setopt(_handle, CURLOPT_LOW_SPEED_LIMIT, long(_speed.minSpeed));
            curl_easy_setopt(_handle, CURLOPT_LOW_SPEED_TIME, long(r.minSpeedWindow.count()));
        }
        _lastMove = Clock::now();
    }
    ~Easy() {
        // Back to a blank handle; its connections stay open for the next
        // transfer of this thread.
        curl_easy_reset(_handle);
        curl_slist_free_all(_headers);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    CURL* handle() const { return _handle; }
    const SpeedOptions& speed() const { return _speed; }

    // Runs the transfer; fills status, error and timedOut of `answer`.
    void perform(Answer& answer) {
        const CURLcode rc = curl_easy_perform(_handle);
        long status = 0;
        curl_easy_getinfo(_handle, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK && !(status == 407 && _proxy)) {
            answer.status = int(status);
            return;
        }
        // libcurl reports its own speed rule as a time-out.
        answer.tooSlow = !_timedOut && rc == CURLE_OPERATION_TIMEDOUT;
        answer.timedOut = _timedOut;
        answer.error = QString::fromUtf8(_errorText[0] ? _errorText : curl_easy_strerror(rc));
        long osErrno = 0;
        curl_easy_getinfo(_handle, CURLINFO_OS_ERRNO, &osErrno);
        answer.problem = connectionProblemFromCurl(int(rc), osErrno);
        answer.status = 0;
        _explain(rc, status, answer);
    }

    // Retry-After of the answer, when it comes with one.
    static size_t onHeader(char* data, size_t size, size_t count, void* answer) {
        const QByteArray line = QByteArray(data, qsizetype(size * count));
        if (line.startsWith("HTTP/")) static_cast<Answer*>(answer)->retryAfter.clear();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "retry-after")
            static_cast<Answer*>(answer)->retryAfter = line.mid(colon + 1).trimmed();
        return size * count;
    }

    long responseCode() const {
        long status = 0;
        curl_easy_getinfo(_handle, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

private:
    // The network the process was set up for: its proxy for this address and
    // the company's certificate authorities beside the system's.
    void _useNetwork(const QByteArray& url) {
        _proxy = proxyFor(QUrl::fromEncoded(url));
        if (_proxy) {
            _proxyAddress = QStringLiteral("http://%1:%2").arg(_proxy->host()).arg(_proxy->port());
            curl_easy_setopt(_handle, CURLOPT_PROXY, _proxyAddress.toUtf8().constData());
            if (!_proxy->userName().isEmpty()) {
                curl_easy_setopt(_handle, CURLOPT_PROXYUSERNAME,
                                 _proxy->userName().toUtf8().constData());
                curl_easy_setopt(_handle, CURLOPT_PROXYPASSWORD,
                                 _proxy->password().toUtf8().constData());
            }
        } else {
            curl_easy_setopt(_handle, CURLOPT_PROXY, ""); // not the environment's own reading
        }
        // HTTP/1.1 unless HTTP/2 is turned on (libcurl's own default is HTTP/2
        // wherever TLS offers it).
        curl_easy_setopt(_handle, CURLOPT_HTTP_VERSION,
                         long(http2Allowed() ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
#ifdef Q_OS_WIN
        // OpenSSL has no system store on Windows: libcurl is told to read the
        // Windows one, where the certificates Qt's requests trust come from too.
        curl_easy_setopt(_handle, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
        _companyCas = extraCaPem();
        if (!_companyCas.isEmpty()) {
            curl_easy_setopt(_handle, CURLOPT_SSL_CTX_FUNCTION, &Easy::addCompanyCas);
            curl_easy_setopt(_handle, CURLOPT_SSL_CTX_DATA, &_companyCas);
        }
    }

    static CURLcode addCompanyCas(CURL*, void* sslContext, void* pem) {
        const QByteArray& text = *static_cast<const QByteArray*>(pem);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        BIO* bio = BIO_new_mem_buf(text.constData(), int(text.size()));
        if (!bio) return CURLE_OUT_OF_MEMORY;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert); // a certificate already there is no failure
            X509_free(cert);
        }
        BIO_free(bio);
        return CURLE_OK;
    }

    // What the user can act on behind a failed transfer.
    void _explain(CURLcode rc, long status, Answer& answer) const {
        if (rc == CURLE_PEER_FAILED_VERIFICATION) {
            long verify = 0;
            curl_easy_getinfo(_handle, CURLINFO_SSL_VERIFYRESULT, &verify);
            answer.certificate = certificateProblemFromVerifyResult(verify);
            return;
        }
        if (!_proxy) return;
        long connectCode = 0;
        curl_easy_getinfo(_handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        std::optional<ProxyProblem> problem;
        if (connectCode == 407 || status == 407)
            problem = credentialProblem(*_proxy);
        else if (rc == CURLE_COULDNT_RESOLVE_PROXY)
            problem = ProxyProblem::NotFound;
        else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_PROXY || connectCode >= 400)
            problem = ProxyProblem::Refused;
        if (!problem) return;
        answer.proxy = _proxy;
        answer.proxy->setPassword(QString());
        answer.proxyProblem = problem;
    }

    // One handle per transfer thread, kept for the thread's life: a handle
    // keeps its connections open between transfers (keep-alive), so the chunks
    // of an upload and the requests around them reuse one connection.
    static CURL* threadHandle() {
        struct Owned {
            CURL* handle = curl_easy_init();
            ~Owned() { curl_easy_cleanup(handle); }
        };
        thread_local Owned owned;
        return owned.handle;
    }

    // No byte in either direction for the time-out: give up, as Qt's transfer
    // time-out does. libcurl calls this at least once a second while waiting.
    static int onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* e = static_cast<Easy*>(self);
        const auto now = Clock::now();
        const curl_off_t moved = dlnow + ulnow;
        if (moved != e->_moved) {
            e->_moved = moved;
            e->_lastMove = now;
            return 0;
        }
        if (e->_timeout.count() > 0 && now - e->_lastMove >= e->_timeout) {
            e->_timedOut = true;
            return 1;
        }
        return 0;
    }

    CURL* _handle;
    curl_slist* _headers = nullptr;
    char _errorText[CURL_ERROR_SIZE];
    std::chrono::milliseconds _timeout;
    Clock::time_point _lastMove;
    curl_off_t _moved = 0;
    bool _timedOut = false;
    std::optional<QUrl> _proxy;
    QString _proxyAddress;
    QByteArray _companyCas;
    SpeedOptions _speed;
};

const Answer& answerOf(const Answer& a) {
    return a;
}
const Answer& answerOf(const Streamed& s) {
    return s.answer;
}

// Runs `once` again while the server says it is busy, waiting on this
// (transfer) thread.
template <typename Once> auto askWhileBusy(RetryRule rule, Once once) {
    for (int retries = 0;; ++retries) {
        auto outcome = once();
        const Answer& a = answerOf(outcome);
        const auto wait =
            retryDelay(rule, a.status, a.retryAfter, retries, QDateTime::currentDateTimeUtc());
        if (!wait) return outcome;
        std::this_thread::sleep_for(*wait);
    }
}

// An answer collected in memory, up to its bound.
struct Collected {
    QByteArray body;
    qint64 max = -1;
    bool tooLong = false;

    static size_t append(char* data, size_t size, size_t count, void* self) {
        auto* c = static_cast<Collected*>(self);
        const qsizetype n = qsizetype(size * count);
        if (c->max >= 0 && c->body.size() + n > c->max) {
            c->tooLong = true;
            return 0; // ends the transfer
        }
        c->body.append(data, n);
        return size_t(n);
    }
};

// The chunk part's body, read straight from the caller's bytes (no copy);
// seekable so that libcurl can send it again on a fresh connection.
struct ChunkSource {
    QByteArray bytes;
    qsizetype pos = 0;

    static size_t read(char* buffer, size_t size, size_t count, void* self) {
        auto* s = static_cast<ChunkSource*>(self);
        qsizetype n = std::min<qsizetype>(qsizetype(size * count), s->bytes.size() - s->pos);
        if (const qint64 rate = uploadLimit.load(); rate > 0 && n > 0) {
            n = std::min<qsizetype>(n, qsizetype(RateGate::piece(rate)));
            pace(uploadGate(), n, rate);
        }
        memcpy(buffer, s->bytes.constData() + s->pos, size_t(n));
        s->pos += n;
        return size_t(n);
    }
    static int seek(void* self, curl_off_t offset, int origin) {
        auto* s = static_cast<ChunkSource*>(self);
        if (origin != SEEK_SET || offset < 0 || offset > s->bytes.size())
            return CURL_SEEKFUNC_CANTSEEK;
        s->pos = qsizetype(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// Runs a transfer whose answer is collected in memory; `prepare` sets the
// request's body on the handle.
Answer collectAnswer(const Request& request, const std::function<void(CURL*)>& prepare) {
    Answer answer;
    try {
        Easy easy(request);
        CURL* h = easy.handle();
        prepare(h);
        Collected collected{QByteArray(), request.maxBody};
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collected::append);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Easy::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
        easy.perform(answer);
        answer.tooLong = collected.tooLong;
        if (answer.status != 0) answer.body = std::move(collected.body);
    } catch (const std::exception& e) {
        answer = Answer{};
        answer.error = QString::fromUtf8(e.what());
    }
    return answer;
}

} // namespace

Answer postJsonNow(const Request& request, const QByteArray& json) {
    Request r = request;
    // An empty body goes without a type (libcurl would call it a form).
    r.headers.append(json.isNull() ? "Content-Type:" : "Content-Type: application/json");
    return askWhileBusy(RetryRule::WhenRefused, [&] {
        return collectAnswer(r, [&json](CURL* h) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.isNull() ? "" : json.constData());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(json.size()));
        });
    });
}

namespace {

Answer postChunkOnce(const Request& r, qint64 index, const QByteArray& bytes) {
    ChunkSource source{bytes};
    const QByteArray indexText = QByteArray::number(index);
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, &curl_mime_free);
    return collectAnswer(r, [&](CURL* h) {
        mime.reset(curl_mime_init(h));
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, "index");
        curl_mime_data(part, indexText.constData(), CURL_ZERO_TERMINATED);
        part = curl_mime_addpart(mime.get());
        curl_mime_name(part, "chunk");
        curl_mime_filename(part, "chunk");
        curl_mime_type(part, "application/octet-stream");
        curl_mime_data_cb(part, curl_off_t(source.bytes.size()), &ChunkSource::read,
                          &ChunkSource::seek, nullptr, &source);
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        // Large pieces: fewer system calls for a 10 MiB body (smaller ones
        // under a limit, for an even pace).
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                         long(speedOptions(speedLimits(), r.minSpeed).uploadBuffer));
    });
}

} // namespace

Answer postChunkNow(const Request& request, qint64 index, QByteArray bytes) {
    Request r = request;
    // The body follows the head at once, without waiting for a go-ahead.
    r.headers.append("Expect:");
    return askWhileBusy(RetryRule::Idempotent, [&] { return postChunkOnce(r, index, bytes); });
}

namespace {

// Where a download's body goes: blocks of 1 MiB written to the device and
// hashed on a pool thread while the transfer thread receives the next block
// (the two overlap instead of taking turns). At most two blocks are held.
class Sink {
public:
    static constexpr qsizetype kBlock = 1 << 20;

    Sink(Easy& easy, QIODevice* out, qint64 announced)
        : _easy(easy)
        , _out(out)
        , _announced(announced) {
        _block.reserve(kBlock);
    }
    // Nothing outlives the transfer: a block under way is waited for.
    ~Sink() { _settle(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    static size_t onData(char* data, size_t size, size_t count, void* self) {
        return static_cast<Sink*>(self)->_take(data, qsizetype(size * count));
    }
    // Notes whether the body comes encoded (its Content-Length then does not
    // count the bytes written).
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* s = static_cast<Sink*>(self);
        const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
        if (line.startsWith("HTTP/")) s->_encoded = false; // a new answer (after a redirect)
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-encoding") {
            const QByteArray value = line.mid(colon + 1).trimmed().toLower();
            s->_encoded = !value.isEmpty() && value != "identity";
        }
        Easy::onHeader(data, size, count, &s->_head);
        return size * count;
    }
    const QByteArray& retryAfter() const { return _head.retryAfter; }

    // After the transfer: the last block written (unless the body was refused
    // or a write failed), and the outcome.
    void finish() {
        _settle();
        if (_refused || !_writeError.isEmpty() || _block.isEmpty()) return;
        const Written w = writeBlock(_out, _block, _hash);
        _writeError = w.error;
        _writeErrno = w.code;
        _block.clear();
    }

    bool refused() const { return _refused; }
    bool tooLong() const { return _tooLong; }
    const QString& writeError() const { return _writeError; }
    int writeErrno() const { return _writeErrno; }
    qint64 size() const { return _size; }
    QString hex() { return _hash.hex(); }

private:
    struct Written {
        QString error;
        int code = 0;
    };
    static Written writeBlock(QIODevice* out, const QByteArray& block, Sha256& hash) {
        // A write cut short (the disk filled up part way) sets no error of
        // its own; writing the rest then fails at once, with the system's
        // reason, read before anything else can change it.
        qint64 done = 0;
        while (done < block.size()) {
            errno = 0;
            const qint64 n = out->write(block.constData() + done, block.size() - done);
            if (n > 0) {
                done += n;
                continue;
            }
            Written w{out->errorString(), errno};
            const auto* file = qobject_cast<const QFileDevice*>(out);
            if (!w.code && file && file->error() == QFileDevice::ResourceError) w.code = ENOSPC;
            if (w.error.isEmpty()) w.error = QStringLiteral("escritura incompleta");
            return w;
        }
        hash.add(block);
        return {};
    }

    size_t _take(const char* data, qsizetype n) {
        // A refusal's body is not content.
        if (_refused || _easy.responseCode() >= 400) {
            _refused = true;
            return 0;
        }
        if (_limit < -1) _limit = _bodyLimit();
        if (_limit >= 0 && _size + n > _limit) {
            _tooLong = true;
            return 0;
        }
        _block.append(data, n);
        _size += n;
        // Received, so the next bytes wait their turn (the socket meanwhile
        // holds the sender back).
        if (const qint64 rate = downloadLimit.load(); rate > 0) pace(downloadGate(), n, rate);
        if (_block.size() >= kBlock) {
            _settle();
            if (!_writeError.isEmpty()) return 0;
            QIODevice* out = _out;
            Sha256* hash = &_hash;
            _writing = QtConcurrent::run(
                [out, hash, block = std::move(_block)] { return writeBlock(out, block, *hash); });
            _block = QByteArray();
            _block.reserve(kBlock);
        }
        return size_t(n);
    }

    // The most this body may write: the size announced for the file, or the
    // Content-Length of an unencoded body when that is more (the file may
    // have changed since it was announced); -1 when neither is known.
    qint64 _bodyLimit() const {
        curl_off_t length = -1;
        curl_easy_getinfo(_easy.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (_encoded || length < 0) return _announced;
        return std::max<qint64>(_announced, qint64(length));
    }

    // Waits for the block under way and takes its outcome.
    void _settle() {
        if (!_writing.isValid()) return;
        _writing.waitForFinished();
        const Written w = _writing.result();
        _writing = QFuture<Written>();
        if (_writeError.isEmpty()) {
            _writeError = w.error;
            _writeErrno = w.code;
        }
    }

    Easy& _easy;
    QIODevice* _out;
    QByteArray _block;
    QFuture<Written> _writing;
    Sha256 _hash; // used by one thread at a time, in block order
    qint64 _size = 0;
    qint64 _announced = -1;
    qint64 _limit = -2; // -2: not known until the first byte
    bool _encoded = false;
    bool _refused = false;
    bool _tooLong = false;
    QString _writeError;
    int _writeErrno = 0;
    Answer _head; // what the headers said
};

Streamed getOnce(const Request& request, QIODevice* out) {
    Streamed result;
    try {
        const bool https = request.url.startsWith("https:");
        Easy easy(request);
        CURL* h = easy.handle();
        Sink sink(easy, out, request.maxBody);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Redirects as Qt's client follows them: never from https to http.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 50L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(easy.speed().downloadBuffer));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::onData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Sink::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
        easy.perform(result.answer);
        result.answer.tooLong = sink.tooLong();
        sink.finish();
        if (sink.refused() && !result.answer.proxyProblem) {
            // Stopped on purpose at the first byte of a refusal's body.
            result.answer.status = int(easy.responseCode());
            result.answer.error.clear();
            result.answer.timedOut = false;
        }
        result.writeError = sink.writeError();
        result.writeErrno = sink.writeErrno();
        result.size = sink.size();
        result.sha256 = sink.hex();
        result.answer.retryAfter = sink.retryAfter();
    } catch (const std::exception& e) {
        result = Streamed{};
        result.answer.error = QString::fromUtf8(e.what());
    }
    return result;
}

// A refusal writes nothing (see Sink), so a busy server's is asked again.
Streamed runGetTo(const Request& request, QIODevice* out) {
    return askWhileBusy(RetryRule::Idempotent, [&] { return getOnce(request, out); });
}

} // namespace

void setSpeedLimits(SpeedLimits limits) {
    uploadLimit.store(std::max<qint64>(0, limits.upload));
    downloadLimit.store(std::max<qint64>(0, limits.download));
}

SpeedLimits speedLimits() {
    return {uploadLimit.load(), downloadLimit.load()};
}

SpeedOptions speedOptions(const SpeedLimits& limits, qint64 requestMinSpeed) {
    SpeedOptions o;
    o.maxSend = limits.upload;
    o.maxReceive = limits.download;
    // libcurl's own bounds: 16 KiB to 2 MiB for uploads, 1 KiB to 10 MiB otherwise.
    if (limits.upload > 0)
        o.uploadBuffer = std::clamp<qint64>(RateGate::piece(limits.upload), 16 << 10, 2 << 20);
    if (limits.download > 0)
        o.downloadBuffer = std::clamp<qint64>(RateGate::piece(limits.download), 1 << 10, 1 << 20);
    o.minSpeed = requestMinSpeed;
    for (const qint64 limit : {limits.upload, limits.download})
        if (limit > 0 && o.minSpeed > limit / 4) o.minSpeed = std::max<qint64>(1, limit / 4);
    return o;
}

qint64 RateGate::piece(qint64 rate) {
    return std::clamp<qint64>(rate / 5, 1 << 10, 1 << 20);
}

RateGate::Clock::duration RateGate::reserve(qint64 bytes, qint64 rate, Clock::time_point now) {
    std::lock_guard lock(_lock);
    if (rate <= 0) {
        _next.reset();
        return Clock::duration::zero();
    }
    constexpr auto kBurst = std::chrono::milliseconds(200);
    const Clock::time_point start = _next ? std::max(*_next, now - kBurst) : now - kBurst;
    _next = start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(bytes) / double(rate)));
    return start > now ? start - now : Clock::duration::zero();
}

QString transferLibraryVersion() {
    return QString::fromUtf8(curl_version());
}

QThreadPool& transferPool() {
    return Transfers::instance().pool();
}

QCoro::Task<Answer> postChunk(Request request, qint64 index, QByteArray bytes) {
    QFuture<Answer> running = QtConcurrent::run(&transferPool(), &postChunkNow, std::move(request),
                                                index, std::move(bytes));
    co_return co_await running;
}

QCoro::Task<Streamed> getTo(Request request, QIODevice* out) {
    QFuture<Streamed> running =
        QtConcurrent::run(&transferPool(), &runGetTo, std::move(request), out);
    co_return co_await running;
}

} // namespace velmora::http
