#pragma once

#include <QObject>

namespace velmora {

// Turns the system's requests to end the program (SIGINT/SIGTERM, Ctrl-C on a
// console) into a signal on the event loop, so work can stop cleanly.
class Termination : public QObject {
    Q_OBJECT
public:
    explicit Termination(QObject* parent = nullptr);
    ~Termination() override;
    bool requested() const { return _requested; }
    // Raises the request by hand (tests, the window's quit).
    void request();

signals:
    void terminationRequested();

private:
    bool _requested = false;
};

} // namespace velmora
