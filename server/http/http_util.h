#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <optional>

namespace velmora::server::http {

// application/x-www-form-urlencoded pairs (also a URL's query): '+' is a
// space, %XX are UTF-8 bytes. Order kept.
using Fields = QList<QPair<QString, QString>>;
Fields parseForm(QByteArrayView encoded);
std::optional<QString> field(const Fields& fields, const QString& name);

// One part of a multipart/form-data body, as its headers name it.
struct Part {
    QString name;
    std::optional<QString> filename;
    QByteArray contentType;
};
// Boundary from a Content-Type header, or empty when it is not multipart.
QByteArray multipartBoundary(const QByteArray& contentType);
// A part's name, file name and type from the headers of its part.
Part partOf(const QByteArray& headers);

// A multipart/form-data body read as it arrives, a piece at a time: each
// part's headers, its content in pieces, its end. Memory stays at a piece
// (and a delimiter's length) whatever the parts' sizes.
class MultipartReader {
public:
    class Parts {
    public:
        virtual ~Parts() = default;
        virtual void partBegins(const Part& part) = 0;
        virtual void partData(const char* data, qsizetype size) = 0;
        virtual void partEnds() = 0;
    };
    static constexpr qsizetype kMaxPartHeaders = 8 * 1024;

    MultipartReader(const QByteArray& boundary, Parts& parts);
    void feed(const char* data, qsizetype size);
    // The closing delimiter was read.
    bool done() const { return _state == State::Done; }
    bool failed() const { return _state == State::Failed; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Failed };
    void _run();
    bool _step(qsizetype& at);
    bool _passContent(QByteArrayView in);
    bool _fail();

    QByteArray _delimiter;
    Parts& _parts;
    State _state = State::Preamble;
    QByteArray _held; // read but not yet passed on
};

// Whether a path's segments are exactly `parts`, "*" standing for any one.
bool segmentsMatch(const QStringList& segments, std::initializer_list<const char*> parts);

// Only the status line and headers (the body follows separately).
QByteArray head(int status, const QList<QPair<QByteArray, QByteArray>>& headers);
QByteArray reasonPhrase(int status);

// Content-Disposition for a download, with the UTF-8 name (RFC 6266).
QByteArray attachment(const QString& name);

} // namespace velmora::server::http
