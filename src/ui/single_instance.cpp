/*
 * Lets a second start hand over to the running one through a local socket whose name both sides
 * derive from the data directory. The running side turns a received "show" into
 * activationRequested() and then disconnects, which the second start waits for.
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QLocalSocket>

namespace velmora {

namespace {
constexpr char kShow[] = "show\n";
}

SingleInstance::SingleInstance(const QString& dataDir, QObject* parent)
    : QObject(parent)
    , _name(serverName(dataDir)) {
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several queued connections, so the queue is emptied.
        while (QLocalSocket* s = _server.nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (s->readAll().contains("show")) emit activationRequested();
                s->disconnectFromServer();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

QString SingleInstance::serverName(const QString& dataDir) {
    // A short, fixed-length name: socket paths are limited in length.
    const QByteArray digest =
        QCryptographicHash::hash(dataDir.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    // Sixteen hex digits after a 14-character prefix give 30 characters. Another spelling of the
    // same directory gives another name.
    return QStringLiteral("velmora-cloud-") + QString::fromLatin1(digest);
}

bool SingleInstance::listen() {
    // The instance lock is held: a socket left by a crashed instance is stale.
    QLocalServer::removeServer(_name);
    // Takes effect only when set before listen().
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    return _server.listen(_name);
}

bool SingleInstance::activateRunning(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The request is already written, so a timeout here still counts as success.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace velmora
