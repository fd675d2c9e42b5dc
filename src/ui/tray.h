#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>

class QAction;
class QMenu;

namespace velmora {

class AppState;
class SyncState;

// The system-tray icon: its picture and tooltip follow the sync status, its
// menu opens the window, opens the sync folder (while one is set), pauses or
// resumes the sync, and quits, and it shows the system notifications.
class Tray : public QObject {
    Q_OBJECT
public:
    Tray(SyncState* state, QObject* parent = nullptr);
    ~Tray() override;

    static bool available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void show();
    // The session whose sync folder "Abrir carpeta" opens.
    void setAppState(AppState* app);
    // A system notification from the icon.
    void showMessage(const QString& title, const QString& text);

    // The tooltip and the badge colour of a status (name as SyncState gives it).
    static QString tooltipFor(const QString& statusName, const QString& label,
                              const QString& message);
    static QIcon iconFor(const QString& statusName);

    // What the tray shows now: its picture, tooltip and menu.
    const QSystemTrayIcon& trayIcon() const { return _icon; }

signals:
    void openRequested();
    void openFolderRequested();
    void pauseRequested();
    void resumeRequested();
    void quitRequested();
    // A system notification was handed to the icon (for observers, tests).
    void messageShown(const QString& title, const QString& text);

private:
    void _update();

    QPointer<SyncState> _state;
    QPointer<AppState> _app;
    QSystemTrayIcon _icon;
    QMenu* _menu;
    QAction* _pauseResume;
    QAction* _openFolder;
};

} // namespace velmora
