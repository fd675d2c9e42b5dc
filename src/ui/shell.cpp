/*
 * Connects the window and tray actions to the sync session and its engine. The window and session
 * are held through QPointer, so actions check them and do nothing once they are gone.
 */
#include "shell.h"

#include "common/app_log.h"
#include "common/log_failure.h"
#include "session/sync_session.h"
#include "sync_engine/sync_engine.h"
#include "ui/home_page.h"

#include <QCoreApplication>
#include <QQuickWindow>

namespace velmora {

Shell::Shell(QObject* parent)
    : QObject(parent) {}

void Shell::setSyncSession(SyncSession* session) {
    _session = session;
}

HomePage* Shell::_homePage() const {
    return _window ? _window->findChild<HomePage*>() : nullptr;
}

bool Shell::keepInTray() const {
    // False once quitting has begun, so a close during shutdown is not turned into staying in the
    // tray.
    return !_quitting && _trayShown && _session && _session->engine();
}

void Shell::showWindow() {
    if (!_window) return;
    _window->show();
    _window->raise();
    _window->requestActivate();
}

void Shell::openFolder() {
    if (HomePage* page = _homePage()) page->sync()->syncFolder()->openSyncFolder();
}

void Shell::pause() {
    if (_session && _session->engine())
        logFailure(_session->engine()->pause(), QStringLiteral("pause"));
}

void Shell::resume() {
    if (_session && _session->engine())
        logFailure(_session->engine()->resume(), QStringLiteral("resume"));
}

void Shell::quit() {
    // A repeated call must not stop the session twice.
    if (_quitting) return;
    _quitting = true;
    emit quittingChanged();
    _quit();
}

QCoro::Task<void> Shell::_quit() {
    if (_window) _window->hide();
    if (QPointer<SyncSession> session = _session) {
        try {
            // The program ends only after this finishes; an exception is logged and does not
            // prevent the exit.
            co_await session->stop();
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("salida: ") + QString::fromUtf8(e.what()));
        }
    }
    QCoreApplication::quit();
}

} // namespace velmora
