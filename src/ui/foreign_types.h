#pragma once

// The types of the module Velmora that live outside src/ui: declared to QML
// here, so that src/app, src/sync_engine, src/realtime and src/session stay
// free of QtQml.
// The views receive them (Session's properties, the file rows of the list
// models) and never create one.

#include "app/app_state.h"
#include "realtime/listed_file.h"
#include "realtime/realtime_service.h"
#include "session/sync_session.h"
#include "sync_engine/sync_state.h"

#include <QObject>
#include <QtQml/qqml.h>

namespace velmora::qml {

struct ForeignAppState {
    Q_GADGET
    QML_FOREIGN(velmora::AppState)
    QML_NAMED_ELEMENT(AppState)
    QML_UNCREATABLE("shared")
};

struct ForeignSyncState {
    Q_GADGET
    QML_FOREIGN(velmora::SyncState)
    QML_NAMED_ELEMENT(SyncState)
    QML_UNCREATABLE("shared")
};

struct ForeignRealtimeService {
    Q_GADGET
    QML_FOREIGN(velmora::RealtimeService)
    QML_NAMED_ELEMENT(RealtimeService)
    QML_UNCREATABLE("shared")
};

struct ForeignSyncSession {
    Q_GADGET
    QML_FOREIGN(velmora::SyncSession)
    QML_NAMED_ELEMENT(SyncSession)
    QML_UNCREATABLE("shared")
};

struct ForeignListedFile {
    Q_GADGET
    QML_FOREIGN(velmora::ListedFile)
    QML_NAMED_ELEMENT(ListedFile)
    QML_UNCREATABLE("made by the service")
};

} // namespace velmora::qml
