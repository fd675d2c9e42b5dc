/*
 * Pairs an HTTP status with a text so that both can be thrown as one exception. The named
 * factories fix the status, and the caller supplies at most the wording. The text is held twice:
 * message() returns the QString, what() its UTF-8 copy.
 */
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

} // namespace velmora::server
