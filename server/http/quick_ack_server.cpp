#include "http/quick_ack_server.h"

#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace velmora::server::http {

namespace {
void quickAck([[maybe_unused]] QTcpSocket* socket) {
#ifdef Q_OS_LINUX
    // The kernel leaves quick-ack mode on its own, so it is asked again
    // whenever data arrives.
    const int one = 1;
    ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}
} // namespace

void QuickAckServer::incomingConnection(qintptr handle) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    quickAck(socket);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { quickAck(socket); });
    addPendingConnection(socket);
}

} // namespace velmora::server::http
