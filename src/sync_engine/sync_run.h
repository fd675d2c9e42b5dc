#pragma once

#include <QObject>
#include <exception>

namespace velmora {

// One queued run of the engine's work; callers that asked for it wait for
// finished() and learn how it ended.
class SyncRun : public QObject {
    Q_OBJECT
public:
    explicit SyncRun(int work)
        : work(work) {}
    int work;
    bool done = false;
    std::exception_ptr error;

signals:
    void finished();
};

} // namespace velmora
