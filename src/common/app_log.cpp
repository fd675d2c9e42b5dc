/*
 * Appends timestamped lines to a file whose path is process-wide state: init() sets it, and while
 * it is empty log() returns at once. The file is opened and closed again for each line, so no
 * handle is kept between calls.
 */
#include "common/app_log.h"

#include <QDir>
#include <QFile>
#include <ctime>

namespace velmora {

namespace {
QString g_path; // empty: logging off
}

void AppLog::init(const QString& dir) {
    g_path.clear();
    if (dir.isEmpty() || !QDir().mkpath(dir)) return;
    g_path = dir + QDir::separator() + QStringLiteral("velmora-cloud.log");
}

QString AppLog::path() {
    return g_path;
}

QString AppLog::timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    auto secs = us / 1000000;
    auto frac = us % 1000000;
    // Division truncates towards zero, so a time before 1970 can leave a negative remainder: -1 µs
    // gives secs 0 and frac -1, corrected here to -1 and 999999.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    const std::time_t tt = std::time_t(secs);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &tt);
#else
    localtime_r(&tt, &local);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    QString out = QString::fromLatin1(buf);
    out += QStringLiteral(".%1").arg(frac / 1000, 3, 10, QLatin1Char('0'));
    // A frac of 123456 prints .123456, one of 123000 only .123.
    if (frac % 1000 != 0) out += QStringLiteral("%1").arg(frac % 1000, 3, 10, QLatin1Char('0'));
    return out;
}

void AppLog::log(const QString& message) {
    if (g_path.isEmpty()) return;
    QFile f(g_path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    const QString line =
        timestamp(std::chrono::system_clock::now()) + QStringLiteral("  ") + message + u'\n';
    f.write(line.toUtf8());
}

} // namespace velmora
