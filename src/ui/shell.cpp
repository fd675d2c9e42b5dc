#include "shell.h"

#include "common/app_log.h"
#include "ui/home_page.h"

#include <QCoreApplication>
#include <QQuickWindow>

namespace velmora {

Shell::Shell(QObject* parent)
    : QObject(parent) {}

HomePage* Shell::_homePage() const {
    return _window ? _window->findChild<HomePage*>() : nullptr;
}

bool Shell::keepInTray() const {
    const HomePage* page = _homePage();
    return !_quitting && _trayShown && page && page->hasEngine();
}

void Shell::showWindow() {
    if (!_window) return;
    _window->show();
    _window->raise();
    _window->requestActivate();
}

void Shell::openFolder() {
    if (HomePage* page = _homePage()) page->syncFolder()->openSyncFolder();
}

void Shell::pause() {
    if (HomePage* page = _homePage()) page->pauseEngine();
}

void Shell::resume() {
    if (HomePage* page = _homePage()) page->resumeEngine();
}

void Shell::quit() {
    if (_quitting) return;
    _quitting = true;
    emit quittingChanged();
    _quit();
}

QCoro::Task<void> Shell::_quit() {
    if (_window) _window->hide();
    if (HomePage* page = _homePage()) {
        try {
            co_await page->shutdown();
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("salida: ") + QString::fromUtf8(e.what()));
        }
    }
    QCoreApplication::quit();
}

} // namespace velmora
