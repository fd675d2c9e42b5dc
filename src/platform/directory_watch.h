#pragma once
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
namespace velmora {
// A recursive watch of one directory tree. Emits changed() with the absolute
// path of every file or directory added, modified or removed anywhere below
// the root (directories created later are watched as they appear), and
// overflowed() when the system dropped events (treat as "something changed").
class DirectoryWatch : public QObject {
    Q_OBJECT
public:
    enum class Change { Added, Modified, Removed };
    Q_ENUM(Change)
    using QObject::QObject;
    ~DirectoryWatch() override = default;
    // Starts watching `root` recursively; false (with errorString()) when it cannot.
    virtual bool start(const QString& root) = 0;
    // Stops watching; no signal is emitted after it returns. Safe to call twice.
    virtual void stop() = 0;
    virtual QString errorString() const = 0;
    // The best backend of this platform: inotify on Linux, ReadDirectoryChangesW on
    // Windows, the portable one elsewhere.
    static std::unique_ptr<DirectoryWatch> create(QObject* parent = nullptr);
    // The portable backend (QFileSystemWatcher and listings), built on every platform.
    static std::unique_ptr<DirectoryWatch> createPortable(QObject* parent = nullptr);

    // Tuning; takes effect at the next start(). Directories the system cannot notify
    // about (its watch limit reached) are re-read every `interval`; the portable
    // backend re-reads every directory at that pace, because the notifications it
    // rests on miss content changes on some systems. A backend that needs neither
    // ignores it.
    virtual void setPollInterval(std::chrono::milliseconds /*interval*/) {}
    // Caps the kernel watches this object holds (0: only the system's own limit).
    // Directories beyond the cap are polled, exactly as when the system's limit is
    // reached; it leaves watches to other programs and lets tests reach the limit.
    virtual void setWatchLimit(int /*maxWatches*/) {}

signals:
    void changed(const QString& path, velmora::DirectoryWatch::Change change);
    void overflowed();
};
} // namespace velmora
