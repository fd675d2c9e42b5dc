/*
 * Holds the objects the QML views share, as guarded pointers that turn null when an object is
 * destroyed. The QML engine gets its singleton from create, which looks for a Session placed
 * beforehand as the engine's child and otherwise makes an empty one.
 */
#include "session.h"

#include <QQmlEngine>

namespace velmora {

Session::Session(const Objects& objects, QObject* parent)
    : QObject(parent)
    , _app(objects.app)
    , _sync(objects.sync)
    , _realtime(objects.realtime)
    , _syncSession(objects.syncSession)
    , _shell(objects.shell) {
    // Views only borrow them.
    for (QObject* o : {static_cast<QObject*>(_app), static_cast<QObject*>(_sync),
                       static_cast<QObject*>(_realtime), static_cast<QObject*>(_syncSession),
                       static_cast<QObject*>(_shell)})
        if (o) QQmlEngine::setObjectOwnership(o, QQmlEngine::CppOwnership);
}

Session* Session::create(QQmlEngine* engine, QJSEngine*) {
    // Direct children only, so that a Session deeper in the engine's object tree is not taken for
    // the engine's own.
    auto* session = engine->findChild<Session*>(QString(), Qt::FindDirectChildrenOnly);
    if (!session) {
        qWarning("Velmora: this QML engine was not set up with a session (setUpEngine); "
                 "Session's objects are null");
        return new Session({}, nullptr); // the engine's to delete
    }
    // The engine's child, deleted with it, not by it.
    QQmlEngine::setObjectOwnership(session, QQmlEngine::CppOwnership);
    return session;
}

} // namespace velmora
