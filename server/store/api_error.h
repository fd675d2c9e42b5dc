#pragma once

#include <QString>
#include <stdexcept>

namespace velmora::server {

// A refusal that reaches the client as an HTTP status with {"message": …}.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, const QString& message)
        : std::runtime_error(message.toStdString())
        , _status(status)
        , _message(message) {}
    int status() const { return _status; }
    const QString& message() const { return _message; }

    static ApiError notFound() { return {404, QStringLiteral("No encontrado")}; }
    static ApiError forbidden(const QString& why = QStringLiteral("No tienes permiso para esto")) {
        return {403, why};
    }
    static ApiError invalid(const QString& why) { return {422, why}; }
    static ApiError conflict(const QString& why) { return {409, why}; }

private:
    int _status;
    QString _message;
};

// A new version refused because the file is no longer at the version it was
// made from: another one landed since. The answer names the file and the
// hash of its current version, so that the sender can keep both.
class StaleBase : public ApiError {
public:
    StaleBase(QString fileUuid, QString currentSha256)
        : ApiError(409, QStringLiteral("El archivo cambió en el servidor desde la versión en la "
                                       "que se basa esta subida"))
        , _fileUuid(std::move(fileUuid))
        , _current(std::move(currentSha256)) {}
    const QString& fileUuid() const { return _fileUuid; }
    const QString& currentSha256() const { return _current; }

private:
    QString _fileUuid;
    QString _current;
};

} // namespace velmora::server
