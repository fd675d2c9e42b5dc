/*
 * Converts between raw HTTP bytes and the values the REST code works with: form pairs, multipart
 * bodies, response heads, path patterns and download names. The free functions keep no state; the
 * multipart reader does. Its feed adds bytes to a buffer, _run repeats _step until more bytes are
 * needed, and _step reports parts through callbacks. Large pieces of content bypass the buffer in
 * _passContent.
 */
#include "http/http_util.h"

#include <QUrl>

namespace velmora::server::http {

namespace {
// The plus signs are replaced before the percent-decoding, so that an encoded plus survives:
// a%2Bb+c becomes "a+b c".
QString decodeComponent(QByteArray raw) {
    raw.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(raw));
}
} // namespace

// The text is cut at & and = before it is decoded, so an encoded %26 or %3D stays inside its
// value. Only the first = of a pair counts: a=1&&b&c=x=y gives a="1", b="" and c="x=y".
Fields parseForm(QByteArrayView encoded) {
    Fields out;
    for (const QByteArray& pair : encoded.toByteArray().split('&')) {
        if (pair.isEmpty()) continue;
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0)
            out.append(qMakePair(decodeComponent(pair), QString()));
        else
            out.append(
                qMakePair(decodeComponent(pair.left(eq)), decodeComponent(pair.mid(eq + 1))));
    }
    return out;
}

// With a repeated name the first value wins. An absent name gives nothing, which differs from a
// name with an empty value.
std::optional<QString> field(const Fields& fields, const QString& name) {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return std::nullopt;
}

// The search runs on a lower-cased copy and the cut on the original, because a boundary is
// case-sensitive. Lower-casing keeps the length, so the position fits both.
QByteArray multipartBoundary(const QByteArray& contentType) {
    const QByteArray lower = contentType.toLower();
    if (!lower.trimmed().startsWith("multipart/form-data")) return {};
    const qsizetype at = lower.indexOf("boundary=");
    if (at < 0) return {};
    QByteArray b = contentType.mid(at + 9);
    const qsizetype semi = b.indexOf(';');
    if (semi >= 0) b.truncate(semi);
    b = b.trimmed();
    if (b.size() >= 2 && b.startsWith('"') && b.endsWith('"')) b = b.mid(1, b.size() - 2);
    return b;
}

Part partOf(const QByteArray& headers) {
    Part part;
    for (const QByteArray& line : headers.split('\n')) {
        const QByteArray l = line.trimmed();
        const qsizetype colon = l.indexOf(':');
        if (colon < 0) continue;
        const QByteArray name = l.left(colon).trimmed().toLower();
        const QByteArray value = l.mid(colon + 1).trimmed();
        if (name == "content-type") {
            part.contentType = value;
        } else if (name == "content-disposition") {
            for (const QByteArray& param : value.split(';')) {
                const QByteArray p = param.trimmed();
                const qsizetype eq = p.indexOf('=');
                if (eq < 0) continue;
                const QByteArray key = p.left(eq).trimmed().toLower();
                QByteArray v = p.mid(eq + 1).trimmed();
                if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
                    v = v.mid(1, v.size() - 2);
                // The key is compared whole, so filename* is not taken for filename. Without a
                // filename parameter the optional stays empty, which tells a plain field from a
                // file with an empty name.
                if (key == "name")
                    part.name = QString::fromUtf8(v);
                else if (key == "filename")
                    part.filename = QString::fromUtf8(v);
            }
        }
    }
    return part;
}

// The reader keeps a reference to the receiver, which has to outlive it. The CRLF belongs to the
// delimiter, so the line break before a boundary does not end up in the content.
MultipartReader::MultipartReader(const QByteArray& boundary, Parts& parts)
    : _delimiter("\r\n--" + boundary)
    , _parts(parts) {
    // The first delimiter may open the body without the CRLF before it.
    _held = "\r\n";
}

void MultipartReader::feed(const char* data, qsizetype size) {
    if (_state == State::Failed || _state == State::Done) return;
    const QByteArrayView in(data, size);
    if (_state == State::Content && _held.size() < _delimiter.size() &&
        in.size() >= _delimiter.size() && _passContent(in))
        return;
    _held.append(in);
    _run();
}

void MultipartReader::_run() {
    // The steps move an offset and the buffer is cut once at the end. partData gets pointers into
    // this buffer, so a receiver has to use the bytes before it returns.
    qsizetype at = 0;
    while (_step(at)) {
    }
    _held.remove(0, at);
}

// The common case, a part's content arriving in large pieces, without
// copying it: false when the piece is to go the ordinary way.
bool MultipartReader::_passContent(QByteArrayView in) {
    if (!_held.isEmpty()) {
        // What was held back is content unless a delimiter starts in it.
        const QByteArray seam = _held + in.first(_delimiter.size()).toByteArray();
        // Nothing has been passed on yet, so feed can still append the piece to the buffer without
        // delivering content twice.
        if (QByteArrayView(seam).indexOf(_delimiter) >= 0) return false;
        _parts.partData(_held.constData(), _held.size());
        _held.clear();
    }
    const qsizetype found = in.indexOf(_delimiter);
    if (found < 0) {
        // The last bytes may begin a delimiter and have to wait: with a 10-byte delimiter and a
        // piece of 100 bytes, 91 go on and 9 are held.
        const qsizetype safe = in.size() - _delimiter.size() + 1;
        _parts.partData(in.data(), safe);
        _held = in.sliced(safe).toByteArray();
        return true;
    }
    if (found > 0) _parts.partData(in.data(), found);
    _held = in.sliced(found).toByteArray();
    _run();
    return true;
}

bool MultipartReader::_fail() {
    _state = State::Failed;
    return false;
}

// One step of the reading from `at`; false when more bytes are needed.
bool MultipartReader::_step(qsizetype& at) {
    const QByteArrayView rest = QByteArrayView(_held).sliced(at);
    switch (_state) {
    case State::Preamble:
    case State::Content: {
        const qsizetype found = rest.indexOf(_delimiter);
        // What cannot be the start of a delimiter is content (or preamble).
        const qsizetype safe =
            found >= 0 ? found : std::max<qsizetype>(0, rest.size() - _delimiter.size() + 1);
        if (_state == State::Content && safe > 0) _parts.partData(rest.data(), safe);
        at += safe;
        if (found < 0) return false;
        if (_state == State::Content) _parts.partEnds();
        at += _delimiter.size();
        _state = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter:
        // The two bytes behind a delimiter decide: -- closes the form, CRLF opens a part, anything
        // else fails. They may come in a later piece.
        if (rest.size() < 2) return false;
        if (rest.startsWith("--")) {
            _state = State::Done;
            return false;
        }
        if (!rest.startsWith("\r\n")) return _fail();
        at += 2;
        _state = State::Headers;
        return true;
    case State::Headers: {
        const qsizetype end = rest.indexOf("\r\n\r\n");
        // Keeps a part's headers from growing the buffer without end: 8192 bytes without a blank
        // line still wait for more, 8193 fail.
        if (end < 0) return rest.size() > kMaxPartHeaders ? _fail() : false;
        const Part part = partOf(rest.first(end).toByteArray());
        at += end + 4;
        _state = State::Content;
        _parts.partBegins(part);
        return true;
    }
    case State::Done:
    case State::Failed:
        return false;
    }
    return false;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Content";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        return "Status";
    }
}

QByteArray head(int status, const QList<QPair<QByteArray, QByteArray>>& headers) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [k, v] : headers)
        out += k + ": " + v + "\r\n";
    out += "\r\n";
    return out;
}

bool segmentsMatch(const QStringList& segments, std::initializer_list<const char*> parts) {
    // The equal count keeps the index below in range. The pattern files, *, lock matches
    // files/7/lock but not files/7/lock/renew.
    if (segments.size() != qsizetype(parts.size())) return false;
    qsizetype i = 0;
    for (const char* p : parts) {
        if (qstrcmp(p, "*") != 0 && segments[i] != QLatin1String(p)) return false;
        ++i;
    }
    return true;
}

// Sends the name twice: "año.pdf" gives a_o.pdf for clients that read only the plain name, and
// a%C3%B1o.pdf beside it. A quote or backslash would end or escape the quoted text and a line
// break would split the header, so they become underscores.
QByteArray attachment(const QString& name) {
    QString ascii;
    for (QChar c : name)
        ascii += (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'"' && c != u'\\') ? c : u'_';
    return "attachment; filename=\"" + ascii.toLatin1() + "\"; filename*=UTF-8''" +
           QUrl::toPercentEncoding(name);
}

} // namespace velmora::server::http
