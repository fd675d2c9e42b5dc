#include "api/busy_server.h"

#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <limits>

namespace velmora {

namespace {

// The three date forms HTTP allows, all in GMT. The day's name is dropped
// first: it says nothing the date does not, and a two-digit year would make
// it disagree with the date it is read as.
std::optional<QDateTime> httpDate(const QByteArray& value) {
    QString text = QString::fromLatin1(value).simplified();
    const qsizetype comma = text.indexOf(u',');
    text = comma >= 0 ? text.mid(comma + 1).trimmed() : text.section(u' ', 1);
    const QLocale c = QLocale::c();
    for (const char* format :
         {"dd MMM yyyy HH:mm:ss 'GMT'", "dd-MMM-yy HH:mm:ss 'GMT'", "MMM d HH:mm:ss yyyy"}) {
        QDateTime t = c.toDateTime(text, QLatin1String(format));
        if (!t.isValid()) continue;
        if (t.date().year() < 1970) t = t.addYears(100); // two-digit years
        t.setTimeZone(QTimeZone::utc());
        return t;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::chrono::seconds> parseRetryAfter(const QByteArray& value, const QDateTime& now) {
    const QByteArray v = value.trimmed();
    if (v.isEmpty()) return std::nullopt;
    if (std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        bool ok = false;
        const qint64 s = v.size() > 12 ? -1 : v.toLongLong(&ok);
        if (!ok || s < 0) return std::chrono::seconds(std::numeric_limits<int>::max());
        return std::chrono::seconds(s);
    }
    const std::optional<QDateTime> at = httpDate(v);
    if (!at) return std::nullopt;
    return std::chrono::seconds(std::max<qint64>(0, now.secsTo(*at)));
}

std::optional<std::chrono::milliseconds> retryDelay(RetryRule rule, int status,
                                                    const QByteArray& retryAfter, int retriesSoFar,
                                                    const QDateTime& now) {
    const bool busy = (status == 429 && rule != RetryRule::Never) ||
                      (status == 503 && rule == RetryRule::Idempotent);
    if (!busy || retriesSoFar >= BusyServer::kMaxRetries) return std::nullopt;
    using std::chrono::milliseconds;
    const milliseconds most = BusyServer::kMaxWait;
    if (const auto said = parseRetryAfter(retryAfter, now)) {
        // A quarter of a second more than asked: the server's window may end
        // a little after the whole second it names.
        const milliseconds wait = std::min<milliseconds>(*said, most);
        return std::min(wait + milliseconds(*said > std::chrono::seconds(0) ? 250 : 0), most);
    }
    return std::min<milliseconds>(std::chrono::seconds(1 << std::min(retriesSoFar, 6)), most);
}

} // namespace velmora
