#pragma once

class QQmlEngine;

namespace velmora {

class AppState;
class RealtimeService;
class SyncState;

// Registers the controllers and helpers under the QML module "Velmora" and
// loads the icon font. Once per process, before the first view is loaded.
void registerUiTypes();

// Makes the session, the sync status and the realtime service available to
// every view of the engine (as appState, syncState and realtime).
void exposeSession(QQmlEngine& engine, AppState* app, SyncState* sync, RealtimeService* realtime);

// The root view's address.
inline constexpr const char* kRootView = "qrc:/velmora/qml/VelmoraCloudApp.qml";

} // namespace velmora
