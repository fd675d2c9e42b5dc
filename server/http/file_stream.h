#pragma once

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

namespace velmora::server::http {

// Sends a file's bytes on a socket after the headers, a block at a time,
// refilling only when the socket's own buffer runs low: memory stays at a
// few blocks whatever the file's size. Deletes itself when done or when the
// connection goes away.
class FileStream : public QObject {
    Q_OBJECT
public:
    // Takes an open file; returns false (and deletes itself) when nothing
    // could be started.
    static void start(QTcpSocket* socket, const QString& path, qint64 size);

private:
    FileStream(QTcpSocket* socket, const QString& path, qint64 size);
    void _pump();

    QPointer<QTcpSocket> _socket;
    QFile _file;
    qint64 _left;
};

} // namespace velmora::server::http
