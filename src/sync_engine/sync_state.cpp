/*
 * Translates status values into labels and fixed names, and changes the shared status, upload
 * count and byte totals. Status, message and count are announced by changed(), the byte totals by
 * progressChanged(). Each value is written before its signal, so a slot called directly reads the
 * new one.
 */
#include "sync_engine/sync_state.h"

namespace velmora {

QString syncStatusLabel(SyncStatus s) {
    switch (s) {
    case SyncStatus::disconnected:
        return QObject::tr("Desconectado");
    case SyncStatus::connecting:
        return QObject::tr("Conectando\u2026");
    case SyncStatus::syncing:
        return QObject::tr("Sincronizando\u2026");
    case SyncStatus::synced:
        return QObject::tr("Sincronizado");
    case SyncStatus::paused:
        return QObject::tr("Pausado");
    case SyncStatus::error:
        return QObject::tr("Error");
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can warn
    // about an enumerator without a case.
    return {};
}

QString syncStatusName(SyncStatus s) {
    switch (s) {
    case SyncStatus::disconnected:
        return QStringLiteral("disconnected");
    case SyncStatus::connecting:
        return QStringLiteral("connecting");
    case SyncStatus::syncing:
        return QStringLiteral("syncing");
    case SyncStatus::synced:
        return QStringLiteral("synced");
    case SyncStatus::paused:
        return QStringLiteral("paused");
    case SyncStatus::error:
        return QStringLiteral("error");
    }
    return {};
}

void SyncState::update(SyncStatus status, const QString& message) {
    _status = status;
    _message = message;
    emit changed();
}

void SyncState::incrementPending() {
    ++_pending;
    emit changed();
}

void SyncState::decrementPending() {
    --_pending;
    emit changed();
    // The byte totals span all overlapping uploads: going from 2 to 1 keeps them, going from 1 to
    // 0 clears them for the next batch.
    if (_pending == 0) resetProgress();
}

void SyncState::addBytesToSend(qint64 n) {
    _bytesToSend += n;
    emit progressChanged();
}

void SyncState::addBytesSent(qint64 n) {
    _bytesSent += n;
    emit progressChanged();
}

void SyncState::resetProgress() {
    if (_bytesToSend == 0 && _bytesSent == 0) return;
    _bytesToSend = 0;
    _bytesSent = 0;
    emit progressChanged();
}

} // namespace velmora
