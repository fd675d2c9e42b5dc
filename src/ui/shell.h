#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <QQuickWindow>

namespace velmora {

class HomePage;
class SyncSession;

// What the window asks of the program around it: whether closing it keeps
// the program in the tray, and a clean quit (the engine stops, a run under
// way ends, the manifest is saved, then the program ends).
class Shell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the program")
    Q_PROPERTY(bool quitting READ quitting NOTIFY quittingChanged)
    // Set: "Seleccionar carpeta" takes this folder instead of showing the
    // native picker (a testing aid for driving the window end to end).
    Q_PROPERTY(QUrl folderPickerAnswer READ folderPickerAnswer CONSTANT)
    // The window stays hidden at start (in the tray; see main()).
    Q_PROPERTY(bool startHidden READ startHidden CONSTANT)
public:
    explicit Shell(QObject* parent = nullptr);

    // A tray icon is shown: closing the window can keep the program there.
    void setTrayShown(bool shown) { _trayShown = shown; }
    void setWindow(QQuickWindow* window) { _window = window; }
    // The program's sync session: what the tray pauses, resumes and stops.
    void setSyncSession(SyncSession* session);
    bool quitting() const { return _quitting; }
    QUrl folderPickerAnswer() const { return _folderPickerAnswer; }
    void setFolderPickerAnswer(const QUrl& folder) { _folderPickerAnswer = folder; }
    bool startHidden() const { return _startHidden; }
    void setStartHidden(bool hidden) { _startHidden = hidden; }

    // Closing the window: true when the program stays in the tray (a tray
    // exists and an engine runs); otherwise the caller quits.
    Q_INVOKABLE bool keepInTray() const;
    Q_INVOKABLE void quit();
    void showWindow();
    // Opens the sync folder (the tray's "Abrir carpeta").
    void openFolder();
    void pause();
    void resume();

signals:
    void quittingChanged();

private:
    HomePage* _homePage() const;
    QCoro::Task<void> _quit();

    QPointer<SyncSession> _session;
    bool _trayShown = false;
    QPointer<QQuickWindow> _window;
    bool _quitting = false;
    QUrl _folderPickerAnswer;
    bool _startHidden = false;
};

} // namespace velmora
