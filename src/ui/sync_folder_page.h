#pragma once

#include "sync_engine/conflicted_copies.h"
#include "sync_engine/sync_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <qcorotask.h>

namespace velmora {

class AppState;
class DefaultAppOpener;
class SyncEngine;
class SyncSession;
class SyncState;

// The sync folder on disk as the sync page shows it: the conflicted copies it
// holds (found again after each run of the session's engine and as its watch
// reports changes), the user's answer to each, and opening the folder itself.
// Nothing is deleted but by one of the answers.
class SyncFolderPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home page")
    Q_PROPERTY(int count READ count NOTIFY changed)
    // "1 conflicto" / "N conflictos".
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    // One {original, copy} per conflicted copy (relative paths), by the copy's path.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // A copy whose answer is being carried out (its buttons wait).
    Q_PROPERTY(QString working READ working NOTIFY changed)
    Q_PROPERTY(bool canOpenFolder READ canOpenFolder NOTIFY changed)

public:
    explicit SyncFolderPage(QObject* parent = nullptr);
    ~SyncFolderPage() override;

    void setAppState(AppState* app);
    void setSyncState(SyncState* state);
    // The session whose engine this page follows (its root, record and watch).
    void setSession(SyncSession* session);
    // Opens files and the folder (default: the platform's opener).
    void setOpener(std::unique_ptr<DefaultAppOpener> opener);

    int count() const { return int(_copies.size()); }
    QString heading() const;
    QVariantList rows() const;
    QString working() const { return _working; }
    bool canOpenFolder() const;
    QList<ConflictedCopy> copies() const { return _copies.copies(); }

    Q_INVOKABLE void openBoth(const QString& copy);
    Q_INVOKABLE void keepServerVersion(const QString& copy);
    Q_INVOKABLE void keepMyVersion(const QString& copy);
    Q_INVOKABLE void openSyncFolder();

    // The same, awaited (tests).
    QCoro::Task<void> openBothNow(QString copy);
    QCoro::Task<void> answer(QString copy, bool keepMine);
    QCoro::Task<void> openSyncFolderNow();
    // Looks again at the engine's record and the copies known.
    void refresh();

signals:
    void changed();
    // A sentence for the user (a snack message): what could not be done.
    void message(const QString& text);

private:
    void _followEngine();
    void _onLocalChange(const QString& path);
    QCoro::Task<bool> _open(QString path);

    QPointer<AppState> _app;
    QPointer<SyncState> _state;
    QPointer<SyncSession> _session;
    std::weak_ptr<SyncEngine> _engine;
    std::shared_ptr<DefaultAppOpener> _opener;
    ConflictedCopies _copies;
    QString _working;
    SyncStatus _lastStatus = SyncStatus::disconnected;
};

} // namespace velmora
