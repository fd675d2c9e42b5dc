#pragma once

#include "ui/session.h"

class QQmlEngine;

namespace velmora {

// Readies an engine for the views: the QML module Velmora (the views and the
// C++ types of src/ui) becomes importable, the icon font is loaded, and the
// singleton Session of its views holds the session, the sync status, the
// realtime service, the sync session and the program's shell (null outside
// the program). Once per engine, before its first view is loaded; the objects
// outlive the engine.
void setUpEngine(QQmlEngine& engine, const Session::Objects& objects);

// Where the module's files are, and its root view.
inline constexpr const char* kModuleImportPath = "qrc:/qt/qml";
inline constexpr const char* kRootView = "qrc:/qt/qml/Velmora/VelmoraCloudApp.qml";

} // namespace velmora
