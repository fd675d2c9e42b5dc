#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>

class QAction;
class QMenu;

namespace velmora {

class SyncState;

// The system-tray icon: its picture and tooltip follow the sync status, and
// its menu opens the window, pauses or resumes the sync, and quits.
class Tray : public QObject {
    Q_OBJECT
public:
    Tray(SyncState* state, QObject* parent = nullptr);
    ~Tray() override;

    static bool available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void show();

    // The tooltip and the badge colour of a status (name as SyncState gives it).
    static QString tooltipFor(const QString& statusName, const QString& label,
                              const QString& message);
    static QIcon iconFor(const QString& statusName);

    // What the tray shows now: its picture, tooltip and menu.
    const QSystemTrayIcon& trayIcon() const { return _icon; }

signals:
    void openRequested();
    void pauseRequested();
    void resumeRequested();
    void quitRequested();

private:
    void _update();

    QPointer<SyncState> _state;
    QSystemTrayIcon _icon;
    QMenu* _menu;
    QAction* _pauseResume;
};

} // namespace velmora
