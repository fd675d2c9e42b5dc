#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace velmora {

// Every failure the core raises derives from Error; its text form (what()) is
// what the views show as it comes.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& text)
        : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromUtf8(what()); }
};

// The server answered with a failure status; the text is the server's message.
class ApiException : public Error {
public:
    explicit ApiException(const QString& message, int status = 0,
                          std::optional<std::chrono::seconds> retryAfter = std::nullopt)
        : Error(message)
        , _status(status)
        , _retryAfter(retryAfter) {}
    QString message() const { return text(); }
    // The HTTP status, where the caller needs it (downloads); 0 when not kept.
    int status() const { return _status; }
    // A busy server's (429, 503) word on when to come back.
    std::optional<std::chrono::seconds> retryAfter() const { return _retryAfter; }

private:
    int _status = 0;
    std::optional<std::chrono::seconds> _retryAfter;
};

// A new version refused (409) because the file is no longer at the version
// it was made from: another one landed on the server meanwhile. The answer
// names the file and the hash of its current version.
class StaleBaseError : public ApiException {
public:
    StaleBaseError(const QString& message, QString fileUuid, QString currentHash)
        : ApiException(message, 409)
        , _fileUuid(std::move(fileUuid))
        , _currentHash(std::move(currentHash)) {}
    const QString& fileUuid() const { return _fileUuid; }
    const QString& currentHash() const { return _currentHash; }

private:
    QString _fileUuid;
    QString _currentHash;
};

// The exchange itself failed: host not found, refused, lost, timed out. The
// text is the HTTP client's own.
class NetworkError : public Error {
public:
    using Error::Error;
};

// The server's certificate cannot be trusted (unknown authority, expired,
// another host's). Never passed over: the exchange does not happen.
class CertificateError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// A body that is not UTF-8 or not JSON.
class JsonFormatError : public Error {
public:
    using Error::Error;
};

// A JSON value of another kind than the one required.
class TypeError : public Error {
public:
    using Error::Error;
};

// An operation called in a state that does not allow it.
class StateError : public Error {
public:
    using Error::Error;
};

// Writing to this computer's disk failed (no space left, no permission, a
// read-only or failing disk): no other file would fare better, so the run
// ends. `code` is the system's error number (errno), 0 when not known.
class WriteError : public Error {
public:
    WriteError(const QString& text, int code)
        : Error(text)
        , _code(code) {}
    int code() const { return _code; }

private:
    int _code = 0;
};

// Text form of any exception, for statuses, notifications and logs.
inline QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

} // namespace velmora
