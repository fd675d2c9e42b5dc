#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

namespace velmora {

// One running sync per installation: the desktop client and the command line
// take the same lock in the application-support directory, so two engines
// never work on one manifest.
class InstanceLock {
public:
    explicit InstanceLock(const QString& dataDir);
    // A lock file older than this that names no owner is taken over (ms).
    static constexpr qint64 kUnownedAge = 500;

    // False when another process holds it.
    bool tryLock();
    void unlock();
    QString path() const { return _path; }

private:
    QString _path;
    std::unique_ptr<QLockFile> _lock;
};

} // namespace velmora
