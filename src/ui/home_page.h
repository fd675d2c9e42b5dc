#pragma once

#include "ui/files_page.h"
#include "ui/sync_page.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

namespace velmora {

class AppState;
class RealtimeService;
class SyncSession;
class SyncState;

// The home page of a signed-in user, without its drawing: which page is
// shown (the sidebar's navigation), the signed-in user shown in the sidebar,
// signing out, and the start once the first frame is drawn. Each page has
// its controller: `files` (the file browser), `sync` (the sync page over the
// program's sync session) and the settings page's own (SettingsView's). The
// home page hands them the shared objects it is given and passes their snack
// messages on.
class HomePage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ appStateObject WRITE setAppStateObject NOTIFY wiringChanged)
    Q_PROPERTY(
        QObject* syncStatus READ syncStateObject WRITE setSyncStateObject NOTIFY wiringChanged)
    Q_PROPERTY(QObject* service READ realtimeObject WRITE setRealtimeObject NOTIFY wiringChanged)
    // The program's sync session (Session.syncSession), which the sync page drives.
    Q_PROPERTY(
        QObject* syncSession READ syncSessionObject WRITE setSyncSessionObject NOTIFY wiringChanged)

    Q_PROPERTY(velmora::HomePage::Page page READ page WRITE setPage NOTIFY changed)
    Q_PROPERTY(velmora::FilesPage* files READ files CONSTANT)
    Q_PROPERTY(velmora::SyncPage* sync READ sync CONSTANT)
    Q_PROPERTY(bool started READ started NOTIFY changed)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY changed)
    Q_PROPERTY(QString userNameShown READ userNameShown NOTIFY changed)
    Q_PROPERTY(QString companyShown READ companyShown NOTIFY changed)

public:
    // The pages of the sidebar, in its order.
    enum class Page { Files, Sync, Settings };
    Q_ENUM(Page)

    explicit HomePage(QObject* parent = nullptr);
    ~HomePage() override;

    void setAppState(AppState* s);
    void setSyncState(SyncState* s);
    void setRealtime(RealtimeService* s);
    void setSyncSession(SyncSession* s);
    QObject* appStateObject() const;
    QObject* syncStateObject() const;
    QObject* realtimeObject() const;
    QObject* syncSessionObject() const;
    void setAppStateObject(QObject* o);
    void setSyncStateObject(QObject* o);
    void setRealtimeObject(QObject* o);
    void setSyncSessionObject(QObject* o);

    Page page() const { return _page; }
    void setPage(Page p);
    FilesPage* files() { return &_files; }
    SyncPage* sync() { return &_sync; }
    bool started() const { return _firstFrame; }
    QString avatarLetter() const;
    QString userNameShown() const;
    QString companyShown() const;

    // Once the first frame is drawn: the engine and the realtime set-up, interleaved.
    Q_INVOKABLE void firstFrameDrawn();
    Q_INVOKABLE void logout();

signals:
    void changed();
    void wiringChanged();
    // The pages' snack messages, in order.
    void snack(const QString& text);

private:
    QPointer<AppState> _app;
    Page _page = Page::Files;
    bool _firstFrame = false;
    FilesPage _files;
    SyncPage _sync;
};

} // namespace velmora
