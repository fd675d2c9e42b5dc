#pragma once

#include <QTcpServer>

namespace velmora::server::http {

// A TCP server whose connections acknowledge received data at once and send
// without delay. Clients that write a request's head and body in separate
// pieces with Nagle's algorithm on (Qt's HTTP client among them) would
// otherwise stall on our delayed acknowledgement for tens of milliseconds per
// request.
class QuickAckServer : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr handle) override;
};

} // namespace velmora::server::http
