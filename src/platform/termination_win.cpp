/*
 * Turns console control events into terminationRequested. Windows runs the handler on a thread of
 * its own, so it queues request() to the registered object's event loop, where _requested makes
 * repeated events do nothing.
 */
#include "platform/termination.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <windows.h>

namespace velmora {

namespace {
QPointer<Termination> g_instance;

BOOL WINAPI onConsoleEvent(DWORD) {
    if (g_instance)
        QMetaObject::invokeMethod(g_instance, &Termination::request, Qt::QueuedConnection);
    return TRUE;
}
} // namespace

Termination::Termination(QObject* parent)
    : QObject(parent) {
    g_instance = this;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

Termination::~Termination() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

void Termination::request() {
    if (_requested) return;
    _requested = true;
    emit terminationRequested();
}

} // namespace velmora
