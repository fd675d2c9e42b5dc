/*
 * Turns events into system notifications, or drops them. Each kind of event first brings up to
 * date what is remembered about it, then passes through _notify(), which applies the setting, the
 * window's state and the quiet period.
 */
#include "system_notifier.h"

#include <QCoreApplication>

namespace velmora {

namespace {

// The class is not a QObject and has no tr() of its own, so the translation context is given by
// name.
QString tr(const char* text) {
    return QCoreApplication::translate("SystemNotifier", text);
}

QString appName() {
    return QStringLiteral("Velmora Cloud");
}

} // namespace

SystemNotifier::SystemNotifier(NotificationSink* sink, Clock clock)
    : _sink(sink)
    , _clock(std::move(clock)) {}

void SystemNotifier::_notify(const QString& key, const QString& title, const QString& text) {
    // Returning before _lastShown is written means that a suppressed event starts no quiet period.
    if (!_enabled || !_hidden || !_sink) return;
    const std::chrono::milliseconds now = _clock();
    const auto last = _lastShown.constFind(key);
    // Shown at 10000 ms, the same key is dropped at 69999 and shown again at 70000. A dropped
    // event does not prolong the period.
    if (last != _lastShown.constEnd() && now - *last < kQuietPeriod) return;
    _lastShown.insert(key, now);
    _sink->show(title, text);
}

void SystemNotifier::editingStarted(const QString& fileKey, const QString& name,
                                    const QString& who) {
    // The realtime side's own words for it.
    _notify(QStringLiteral("file:") + fileKey, appName(),
            QCoreApplication::translate("velmora::RealtimeConnection", "%1 está editando \"%2\"")
                .arg(who, name));
}

void SystemNotifier::lockLost(const QString& fileKey, const QString& name) {
    // The key is the one editingStarted() uses, so both kinds of event share one quiet period per
    // file.
    _notify(QStringLiteral("file:") + fileKey, appName(),
            tr("Has perdido el bloqueo de \"%1\"").arg(name));
}

void SystemNotifier::syncStatus(SyncStatus status, const QString& message) {
    // Compared before _status is overwritten: going from error to error stays silent, even with a
    // new message.
    const bool stopped = status == SyncStatus::error && _status != SyncStatus::error;
    _status = status;
    if (stopped)
        _notify(QStringLiteral("sync-error"), tr("La sincronización se ha detenido"), message);
}

void SystemNotifier::conflicts(const QList<ConflictedCopy>& copies) {
    QSet<QString> now;
    QList<ConflictedCopy> fresh;
    for (const ConflictedCopy& c : copies) {
        now.insert(c.copy);
        if (!_copies.contains(c.copy)) fresh << c;
    }
    const bool first = !_copiesKnown;
    // The set is replaced, not added to, so a copy that was resolved and later comes back counts
    // as new.
    _copies = now;
    _copiesKnown = true;
    // The copies there were before anything was told are not new.
    if (first || fresh.isEmpty()) return;
    const QString text = fresh.size() == 1
                             ? tr("Nuevo conflicto en \"%1\"").arg(fresh.first().original)
                             : tr("%1 conflictos nuevos").arg(fresh.size());
    _notify(QStringLiteral("conflicts"), appName(), text);
}

} // namespace velmora
