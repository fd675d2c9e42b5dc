#pragma once

#include "ui/foreign_types.h"
#include "ui/shell.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace velmora {

// What every view of an engine shares: the session, the sync status, the
// realtime service, the sync session (the program's one engine, kept from
// one sign-in to the next) and, in the program, its shell. The singleton Session of
// the module Velmora; setUpEngine (ui_module.h) gives each engine its own.
class Session : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(velmora::AppState* appState READ appState CONSTANT)
    Q_PROPERTY(velmora::SyncState* syncState READ syncState CONSTANT)
    Q_PROPERTY(velmora::RealtimeService* realtime READ realtime CONSTANT)
    Q_PROPERTY(velmora::SyncSession* syncSession READ syncSession CONSTANT)
    // Null outside the program (tests, screenshots): closing the window then
    // just closes it.
    Q_PROPERTY(velmora::Shell* shell READ shell CONSTANT)

public:
    struct Objects {
        AppState* app = nullptr;
        SyncState* sync = nullptr;
        RealtimeService* realtime = nullptr;
        SyncSession* syncSession = nullptr;
        Shell* shell = nullptr;
    };

    // The objects stay the caller's.
    Session(const Objects& objects, QObject* parent);

    AppState* appState() const { return _app; }
    SyncState* syncState() const { return _sync; }
    RealtimeService* realtime() const { return _realtime; }
    SyncSession* syncSession() const { return _syncSession; }
    Shell* shell() const { return _shell; }

    // The engine's Session, for the QML engine. An engine that setUpEngine
    // never saw gets an empty one (its views then read nulls) and a warning.
    static Session* create(QQmlEngine* engine, QJSEngine*);

private:
    QPointer<AppState> _app;
    QPointer<SyncState> _sync;
    QPointer<RealtimeService> _realtime;
    QPointer<SyncSession> _syncSession;
    QPointer<Shell> _shell;
};

} // namespace velmora
