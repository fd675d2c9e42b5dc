#pragma once

#include <QByteArray>
#include <QString>
#include <boost/json.hpp>
#include <optional>

// Small helpers around Boost.JSON, the one JSON library of the project: objects
// keep the order of their members, which request bodies and the manifest need.
namespace velmora::json {

namespace bj = boost::json;

// Parses UTF-8 JSON text; malformed UTF-8 or JSON raises JsonFormatError.
bj::value parse(QByteArrayView bytes);
// The same for a value read once and then dropped (a server's reply): its
// parts come from one arena freed with the last of them, not one allocation
// each. Not for values that are kept and changed. `what` names the text in
// the error ("La respuesta del servidor no es JSON válido: …").
bj::value parseOnce(QByteArrayView bytes, const QString& what = {});

// Why a text is not JSON, in the user's words (the parser's own message is
// English): the one table of the parser's errors.
QString parseErrorReason(const boost::system::error_code& ec, qsizetype textSize);
bj::value parse(const QString& text);
inline bj::value parse(const QByteArray& bytes) {
    return parse(QByteArrayView(bytes));
}
inline bj::value parse(const char* text) {
    return parse(QByteArrayView(text));
}

// Compact JSON text that parse() reads back (an infinity, what a number beyond
// a double's range reads as, is written 1e999).
QByteArray dump(const bj::value& v);
QString dumpText(const bj::value& v);

bj::value toJson(const QString& s);
QString toQString(bj::string_view s);

// Typed views; each raises TypeError (naming `what`) when the kind differs.
const bj::object& asObject(const bj::value& v, const char* what = "value");
const bj::array& asArray(const bj::value& v, const char* what = "value");
bj::object takeObject(bj::value v, const char* what = "value");
bj::array takeArray(bj::value v, const char* what = "value");

// Member access. A member that is absent or null yields none; one of another
// kind raises TypeError.
const bj::value* find(const bj::object& o, bj::string_view key);
std::optional<QString> optString(const bj::object& o, bj::string_view key);
// Numbers (integer or floating) truncated towards zero.
std::optional<qint64> optInt(const bj::object& o, bj::string_view key);
std::optional<qint64> toInt(const bj::value& v); // none when not a number

// Lenient forms used where the system reads "when present and of that kind".
std::optional<QString> stringIf(const bj::object& o, bj::string_view key);
std::optional<qint64> intIf(const bj::object& o, bj::string_view key);
const bj::object* objectIf(const bj::object& o, bj::string_view key);

// JSON null or a value.
inline bj::value orNull(const std::optional<QString>& s) {
    return s ? toJson(*s) : bj::value(nullptr);
}
inline bj::value orNull(const std::optional<qint64>& i) {
    return i ? bj::value(*i) : bj::value(nullptr);
}

} // namespace velmora::json
