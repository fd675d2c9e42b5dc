#pragma once

#include <QObject>
#include <QString>

namespace velmora {

// The engine's status as the views show it.
enum class SyncStatus { disconnected, connecting, syncing, synced, paused, error };

// The label shown as the status title.
QString syncStatusLabel(SyncStatus s);
// The value's name ("synced", …), for scripts and logs.
QString syncStatusName(SyncStatus s);

// The observable sync status shared by every engine of the run.
class SyncState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ statusName NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(int pending READ pending NOTIFY changed)
    Q_PROPERTY(qint64 bytesToSend READ bytesToSend NOTIFY progressChanged)
    Q_PROPERTY(qint64 bytesSent READ bytesSent NOTIFY progressChanged)

public:
    using QObject::QObject;

    SyncStatus status() const { return _status; }
    QString statusName() const { return syncStatusName(_status); }
    QString label() const { return syncStatusLabel(_status); }
    QString message() const { return _message; }
    int pending() const { return _pending; }

    // Sets status and message together and notifies once; no message clears
    // an earlier one.
    void update(SyncStatus status, const QString& message = QString());

    // Uploads in progress: one step at a time, each step notified.
    void incrementPending();
    void decrementPending();

    // Bytes of the uploads under way (sent of to send), for a progress bar.
    qint64 bytesToSend() const { return _bytesToSend; }
    qint64 bytesSent() const { return _bytesSent; }
    void addBytesToSend(qint64 n);
    void addBytesSent(qint64 n);
    void resetProgress();

signals:
    void changed();
    void progressChanged();

private:
    SyncStatus _status = SyncStatus::disconnected;
    QString _message;
    int _pending = 0;
    qint64 _bytesToSend = 0;
    qint64 _bytesSent = 0;
};

} // namespace velmora
