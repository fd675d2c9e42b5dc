/*
 * Wraps Boost.JSON with Qt types, user-facing Spanish errors and checked access to values. Both
 * ways of parsing meet in parseInto(), which turns the parser's error code into a JsonFormatError.
 * Writing goes through dump(), which repairs the number forms that JSON lacks. The readers build
 * on find() and toInt(): the strict ones report a mismatch through typeError(), the lenient ones
 * return none or null.
 */
#include "common/json.h"

#include "common/errors.h"

#include <boost/json/monotonic_resource.hpp>

#include <cmath>
#include <limits>

namespace velmora::json {

QString parseErrorReason(const boost::system::error_code& ec, qsizetype textSize) {
    using E = bj::error;
    // Tested before the codes because the parser reports an empty text as merely incomplete, which
    // would read as if something had been cut off.
    if (textSize == 0) return QStringLiteral("no hay ningún texto");
    if (ec == E::extra_data) return QStringLiteral("sobra texto después del valor");
    if (ec == E::incomplete) return QStringLiteral("el texto se corta antes del final");
    if (ec == E::exponent_overflow) return QStringLiteral("un número es demasiado grande");
    if (ec == E::too_deep) return QStringLiteral("tiene demasiados niveles anidados");
    if (ec == E::illegal_leading_surrogate || ec == E::illegal_trailing_surrogate)
        return QStringLiteral("un carácter escrito como \\u no es válido");
    if (ec == E::expected_hex_digit || ec == E::expected_utf16_escape || ec == E::invalid_escape)
        return QStringLiteral("una secuencia de escape no es válida");
    if (ec == E::object_too_large || ec == E::array_too_large || ec == E::key_too_large ||
        ec == E::string_too_large)
        return QStringLiteral("un valor es demasiado grande");
    // The parser tells malformed UTF-8 as a syntax error too.
    return QStringLiteral("error de sintaxis o texto que no es UTF-8");
}

// The storage decides where every part of the resulting value is allocated. An empty `what`
// selects the message that names no source.
static bj::value parseInto(QByteArrayView bytes, bj::storage_ptr storage, const QString& what) {
    boost::system::error_code ec;
    bj::parse_options opts; // strict JSON, UTF-8 validated
    bj::value v = bj::parse(bj::string_view(bytes.data(), size_t(bytes.size())), ec,
                            std::move(storage), opts);
    if (ec) {
        const QString reason = parseErrorReason(ec, bytes.size());
        throw JsonFormatError(what.isEmpty()
                                  ? QStringLiteral("JSON no válido: %1").arg(reason)
                                  : QStringLiteral("%1 no es JSON válido: %2").arg(what, reason));
    }
    return v;
}

bj::value parse(QByteArrayView bytes) {
    return parseInto(bytes, bj::storage_ptr(), {});
}

bj::value parseOnce(QByteArrayView bytes, const QString& what) {
    // The arena is reference-counted by the values allocated in it, so it outlives this call. It
    // gives no memory back until it is destroyed, so repeated changes to such a value would only
    // make it grow.
    return parseInto(bytes, bj::make_shared_resource<bj::monotonic_resource>(), what);
}

bj::value parse(const QString& text) {
    // The temporary UTF-8 bytes live until the call returns, and the parsed value holds its own
    // copies.
    return parse(QByteArrayView(text.toUtf8()));
}

// Boost.JSON reads a number beyond a double's range (1e400) as infinity and
// writes an infinity as Infinity, which no JSON reader takes (NaN likewise):
// outside strings they become 1e999 (read back as the same infinity) and null.
static std::string withValidNumbers(const std::string& s) {
    // Tracks whether the scan is inside a string, so a text such as "NaN" between quotes stays as
    // it is. For a negative infinity the minus sign is copied as an ordinary character first,
    // which makes -Infinity into -1e999.
    std::string out;
    out.reserve(s.size() + 8);
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\') {
                out += c;
                // Taking the escaped character together with its backslash keeps an escaped quote
                // from ending the string. The serializer never ends its output on a backslash, so
                // the index stays in range.
                out += s[++i]; // the escaped character, whatever it is
                continue;
            }
            if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (s.compare(i, 8, "Infinity") == 0) {
            out += "1e999";
            // Skips 7 of the 8 letters; the loop's own increment skips the last.
            i += 7;
            continue;
        } else if (s.compare(i, 3, "NaN") == 0) {
            out += "null";
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

QByteArray dump(const bj::value& v) {
    std::string s = bj::serialize(v);
    // A cheap search that spares ordinary output the second pass. A match inside a string only
    // costs that pass, since the rewriting leaves strings alone.
    if (s.find("Infinity") != std::string::npos || s.find("NaN") != std::string::npos)
        s = withValidNumbers(s);
    return QByteArray(s.data(), qsizetype(s.size()));
}

QString dumpText(const bj::value& v) {
    return QString::fromUtf8(dump(v));
}

bj::value toJson(const QString& s) {
    const QByteArray u = s.toUtf8();
    return bj::string(bj::string_view(u.constData(), size_t(u.size())));
}

QString toQString(bj::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

static const char* kindName(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        return "null";
    case bj::kind::bool_:
        return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
        return "number";
    case bj::kind::string:
        return "string";
    case bj::kind::array:
        return "array";
    case bj::kind::object:
        return "object";
    }
    return "value";
}

[[noreturn]] static void typeError(const char* what, const char* expected, const bj::value& v) {
    // A number was wanted and a number came, so only its range can be at fault. For a member
    // "size" holding 18446744073709551615 the text is "size: número fuera de rango
    // (18446744073709551615)".
    if (v.is_number() && std::string_view(expected) == "number")
        throw TypeError(QStringLiteral("%1: número fuera de rango (%2)")
                            .arg(QString::fromUtf8(what), dumpText(v)));
    throw TypeError(QStringLiteral("%1: se esperaba %2, llegó %3")
                        .arg(QString::fromUtf8(what), QString::fromUtf8(expected),
                             QString::fromUtf8(kindName(v))));
}

// The reference points into `v` and is valid only as long as that value lives; takeObject() is the
// form for a value about to go away.
const bj::object& asObject(const bj::value& v, const char* what) {
    if (!v.is_object()) typeError(what, "object", v);
    return v.get_object();
}

const bj::array& asArray(const bj::value& v, const char* what) {
    if (!v.is_array()) typeError(what, "array", v);
    return v.get_array();
}

bj::object takeObject(bj::value v, const char* what) {
    if (!v.is_object()) typeError(what, "object", v);
    // Moving the object out keeps its memory resource, so parts that came from parseOnce() stay
    // valid after `v` is gone.
    return std::move(v.get_object());
}

bj::array takeArray(bj::value v, const char* what) {
    if (!v.is_array()) typeError(what, "array", v);
    return std::move(v.get_array());
}

// The pointer refers to the member inside `o`, so adding or removing members can invalidate it. A
// member that is present but null gives a pointer to that null, not nullptr.
const bj::value* find(const bj::object& o, bj::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

std::optional<QString> optString(const bj::object& o, bj::string_view key) {
    const bj::value* v = find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    // A string_view need not end in a null character, hence the std::string; the temporary lasts
    // through the call.
    if (!v->is_string()) typeError(std::string(key).c_str(), "string", *v);
    return toQString(v->get_string());
}

std::optional<qint64> toInt(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::int64:
        return v.get_int64();
    case bj::kind::uint64:
        // Above the largest signed value: out of range, not a negative number.
        if (v.get_uint64() > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(v.get_uint64());
    case bj::kind::double_: {
        const double d = v.get_double();
        // The bound lies just below 2^63 (about 9.223e18), so the conversion to qint64 cannot
        // overflow. Infinity and NaN are refused too. Within the bound 3.9 gives 3 and -3.9 gives
        // -3.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return qint64(std::trunc(d));
    }
    default:
        return std::nullopt;
    }
}

std::optional<qint64> optInt(const bj::object& o, bj::string_view key) {
    const bj::value* v = find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    auto i = toInt(*v);
    // toInt() returns none both for another kind and for a number out of range; typeError() tells
    // the two apart in its text.
    if (!i) typeError(std::string(key).c_str(), "number", *v);
    return i;
}

std::optional<QString> stringIf(const bj::object& o, bj::string_view key) {
    const bj::value* v = find(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return toQString(v->get_string());
}

std::optional<qint64> intIf(const bj::object& o, bj::string_view key) {
    const bj::value* v = find(o, key);
    // Unlike optInt(), a wrong kind or an out-of-range number looks the same as an absent member.
    return v ? toInt(*v) : std::nullopt;
}

const bj::object* objectIf(const bj::object& o, bj::string_view key) {
    const bj::value* v = find(o, key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

} // namespace velmora::json
