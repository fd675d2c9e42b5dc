#pragma once

class QQmlEngine;

namespace velmora {

class AppState;
class RealtimeService;
class Shell;
class SyncState;

// Readies an engine for the views: the QML module Velmora (the views and the
// C++ types of src/ui) becomes importable, the icon font is loaded, and the
// singleton Session of its views holds the session, the sync status, the
// realtime service and the program's shell (null outside the program). Once
// per engine, before its first view is loaded; the objects outlive the engine.
void setUpEngine(QQmlEngine& engine, AppState* app, SyncState* sync, RealtimeService* realtime,
                 Shell* shell = nullptr);

// Where the module's files are, and its root view.
inline constexpr const char* kModuleImportPath = "qrc:/qt/qml";
inline constexpr const char* kRootView = "qrc:/qt/qml/Velmora/VelmoraCloudApp.qml";

} // namespace velmora
