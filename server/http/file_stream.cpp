#include "http/file_stream.h"

namespace velmora::server::http {

namespace {
constexpr qint64 kBlock = 1 << 20;       // read size
constexpr qint64 kHighWater = 4LL << 20; // socket buffer kept below this
} // namespace

void FileStream::start(QTcpSocket* socket, const QString& path, qint64 size) {
    auto* s = new FileStream(socket, path, size);
    if (!s->_file.open(QIODevice::ReadOnly)) {
        socket->abort();
        s->deleteLater();
        return;
    }
    connect(socket, &QTcpSocket::bytesWritten, s, &FileStream::_pump);
    connect(socket, &QObject::destroyed, s, &QObject::deleteLater);
    connect(socket, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    s->_pump();
}

FileStream::FileStream(QTcpSocket* socket, const QString& path, qint64 size)
    : QObject(socket)
    , _socket(socket)
    , _file(path)
    , _left(size) {}

void FileStream::_pump() {
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) {
        deleteLater();
        return;
    }
    QByteArray block;
    while (_left > 0 && _socket->bytesToWrite() < kHighWater) {
        block.resize(std::min(kBlock, _left));
        const qint64 n = _file.read(block.data(), block.size());
        if (n <= 0) {
            // The content vanished or shrank: the promised length cannot be
            // kept, so the connection is cut rather than left hanging.
            _socket->abort();
            deleteLater();
            return;
        }
        _socket->write(block.constData(), n);
        _left -= n;
    }
    if (_left == 0) {
        disconnect(_socket, nullptr, this, nullptr);
        deleteLater();
    }
}

} // namespace velmora::server::http
