#pragma once

#include "sync_engine/conflicted_copies.h"
#include "sync_engine/sync_state.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>

namespace velmora {

// Where the system notifications go (the tray icon's message balloon).
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    virtual void show(const QString& title, const QString& text) = 0;
};

// Decides which events become a system notification: only while the window
// is hidden (closed to the tray or minimised) and the setting is on, and at
// most one per file per minute (per kind of event for the others). Told every
// event whatever the window does, so that what happened while it was shown
// is never announced later.
class SystemNotifier {
public:
    // A monotonic clock.
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds kQuietPeriod{60000};

    SystemNotifier(NotificationSink* sink, Clock clock);

    void setEnabled(bool on) { _enabled = on; }
    void setWindowHidden(bool hidden) { _hidden = hidden; }
    bool enabled() const { return _enabled; }
    bool windowHidden() const { return _hidden; }

    // Someone else started editing a file (`fileKey` tells files apart).
    void editingStarted(const QString& fileKey, const QString& name, const QString& who);
    // This user's lock of a file expired or went to someone else.
    void lockLost(const QString& fileKey, const QString& name);
    // The sync status as it is now; told when it turns to error.
    void syncStatus(SyncStatus status, const QString& message);
    // The conflicted copies there are now; told of those that are new.
    void conflicts(const QList<ConflictedCopy>& copies);

private:
    void _notify(const QString& key, const QString& title, const QString& text);

    NotificationSink* _sink;
    Clock _clock;
    bool _enabled = true;
    bool _hidden = false;
    QHash<QString, std::chrono::milliseconds> _lastShown; // by file or kind
    SyncStatus _status = SyncStatus::disconnected;
    QSet<QString> _copies;
    bool _copiesKnown = false;
};

} // namespace velmora
