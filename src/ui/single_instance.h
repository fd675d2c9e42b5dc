#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace velmora {

// The first instance of the program listens on a local socket named after
// its data directory; a second start on the same settings reaches it there,
// asks it to show its window, and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);

    // The socket name for a data directory (unique per user and installation).
    static QString serverName(const QString& dataDir);

    // First instance: listen. False when the socket cannot be made.
    bool listen();
    // Second instance: ask the first to show itself. False when none answers.
    bool activateRunning(int timeoutMs = 2000);

signals:
    // Another start asked for the window.
    void activationRequested();

private:
    QString _name;
    QLocalServer _server;
};

} // namespace velmora
