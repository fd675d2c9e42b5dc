/*
 * Gives QML its C++ types and its shared objects. registerUiTypes adds the types to the import
 * Velmora 1.0 once for the process, while exposeSession puts three objects on the root context of
 * one engine. Both have to run before QML that uses these names is loaded.
 */
#include "ui_module.h"

#include "app/app_state.h"
#include "realtime/file_lock_state.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"
#include "ui/home_page.h"
#include "ui/login_page.h"
#include "ui/share_dialog.h"
#include "ui/ui_helpers.h"

#include <QFontDatabase>
#include <QQmlContext>
#include <QQmlEngine>

namespace velmora {

void registerUiTypes() {
    static bool done = false;
    // Type registration is process-wide, so a repeated call leaves before it loads the font or
    // registers anything twice.
    if (done) return;
    done = true;
    QFontDatabase::addApplicationFont(QStringLiteral(":/velmora/fonts/MaterialIcons-Regular.ttf"));
    qmlRegisterType<LoginPage>("Velmora", 1, 0, "LoginPage");
    qmlRegisterType<HomePage>("Velmora", 1, 0, "HomePage");
    // QML can name an uncreatable type, but writing ShareDialog {} there fails with the text given
    // here.
    qmlRegisterUncreatableType<ShareDialog>("Velmora", 1, 0, "ShareDialog",
                                            QStringLiteral("made by HomePage"));
    qmlRegisterUncreatableType<FileLockState>("Velmora", 1, 0, "FileLockState",
                                              QStringLiteral("made by the service"));
    qmlRegisterUncreatableType<AppState>("Velmora", 1, 0, "AppState", QStringLiteral("shared"));
    qmlRegisterUncreatableType<SyncState>("Velmora", 1, 0, "SyncState", QStringLiteral("shared"));
    qmlRegisterUncreatableType<RealtimeService>("Velmora", 1, 0, "RealtimeService",
                                                QStringLiteral("shared"));
    qmlRegisterSingletonType<UiHelpers>("Velmora", 1, 0, "Ui",
                                        [](QQmlEngine*, QJSEngine*) -> QObject* {
                                            // The engine takes ownership of the object returned
                                            // here and deletes it; another engine gets its own.
                                            return new UiHelpers;
                                        });
}

void exposeSession(QQmlEngine& engine, AppState* app, SyncState* sync, RealtimeService* realtime) {
    // CppOwnership keeps the QML engine from deleting these objects; null pointers are skipped.
    for (QObject* o : {static_cast<QObject*>(app), static_cast<QObject*>(sync),
                       static_cast<QObject*>(realtime)})
        if (o) QQmlEngine::setObjectOwnership(o, QQmlEngine::CppOwnership);
    engine.rootContext()->setContextProperty(QStringLiteral("appState"), app);
    engine.rootContext()->setContextProperty(QStringLiteral("syncState"), sync);
    engine.rootContext()->setContextProperty(QStringLiteral("realtime"), realtime);
}

} // namespace velmora
