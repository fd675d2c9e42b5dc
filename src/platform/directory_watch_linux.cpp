// DirectoryWatch on inotify: one kernel watch per directory of the tree.

#include "platform/directory_watch.h"
#include "platform/directory_watch_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velmora {
namespace {

using detail::joinPath;
using detail::PendingSignal;

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR | IN_EXCL_UNLINK;

// A poll interval visits every polled directory in this many steps.
constexpr int kPollSteps = 10;

// Reads per activation of the notifier: a flood of events must not starve the
// event loop; the notifier fires again while the queue holds more.
constexpr int kReadsPerActivation = 16;

class InotifyWatch final : public DirectoryWatch {
public:
    using DirectoryWatch::DirectoryWatch;
    ~InotifyWatch() override { stop(); }

    bool start(const QString& root) override;
    void stop() override;
    QString errorString() const override;
    void setPollInterval(std::chrono::milliseconds interval) override { _pollInterval = interval; }
    void setWatchLimit(int maxWatches) override { _watchLimit = maxWatches; }

private:
    enum class Added { Watched, Polled, Skipped };

    void _onReadable();
    void _handle(const inotify_event& ev);
    // Watches `dir` and every directory below it. With `report`, also reports
    // everything found below `dir` as added: the content of a directory that was
    // moved in, or filled before its watch existed. `seen` collects the watch
    // descriptors met on the way.
    void _addTree(const QString& dir, bool report, QSet<int>* seen = nullptr);
    Added _addDirectory(const QString& dir, int* wd);
    int _addKernelWatch(const QString& dir);
    void _track(int wd, const QString& dir);
    void _dropTree(const QString& dir);
    void _dropWatch(int wd);
    void _resync();
    void _poll();
    void _notePolled();
    void _teardown();
    void _flush();

    int _fd = -1;
    QSocketNotifier* _notifier = nullptr;
    QTimer _pollTimer;
    QString _root;
    QString _error;
    QHash<int, QString> _paths; // watch descriptor -> directory
    QMap<QString, int> _wds;    // directory -> watch descriptor, sorted so a subtree is a range
    QMap<QString, detail::Listing> _polled; // directories without a kernel watch
    QString _pollCursor;                    // the last directory polled; empty: from the start
    QList<PendingSignal> _pending;
    quint64 _generation = 0;
    bool _limitReported = false;
    int _watchLimit = 0;
    std::chrono::milliseconds _pollInterval{5000};
};

bool InotifyWatch::start(const QString& root) {
    stop();
    _error.clear();
    const QFileInfo info(root);
    if (root.isEmpty() || !info.isDir()) {
        _error = root.isEmpty() ? tr("No folder to watch was given")
                                : tr("Cannot watch %1: not an existing folder").arg(root);
        return false;
    }
    _root = QDir::cleanPath(info.absoluteFilePath());
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) {
        _error = tr("Cannot watch %1: no inotify instance (%2)")
                     .arg(_root, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    int wd = -1;
    if (_addDirectory(_root, &wd) == Added::Skipped) {
        const int err = errno;
        _teardown();
        _error = tr("Cannot watch %1: %2").arg(_root, QString::fromLocal8Bit(std::strerror(err)));
        return false;
    }
    _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &InotifyWatch::_onReadable);
    connect(&_pollTimer, &QTimer::timeout, this, &InotifyWatch::_poll, Qt::UniqueConnection);
    _addTree(_root, false);
    if (!_pending.isEmpty()) {
        // Nothing is emitted from inside start(): the caller sees the limit notice
        // once it is back in the event loop.
        QTimer::singleShot(0, this, [this, generation = _generation] {
            if (generation == _generation) _flush();
        });
    }
    return true;
}

void InotifyWatch::stop() {
    ++_generation;
    _teardown();
    _pending.clear();
    _root.clear();
}

void InotifyWatch::_teardown() {
    _pollTimer.stop();
    if (_notifier) {
        // Possibly inside its own activation: let the event loop delete it.
        _notifier->setEnabled(false);
        _notifier->deleteLater();
        _notifier = nullptr;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    _paths.clear();
    _wds.clear();
    _polled.clear();
    _pollCursor.clear();
    _limitReported = false;
}

QString InotifyWatch::errorString() const {
    if (!_error.isEmpty() || _polled.isEmpty()) return _error;
    return tr("The system's limit of folder watches (fs.inotify.max_user_watches) is reached: "
              "%n folder(s) of %1 are checked every %2 ms instead",
              nullptr, int(_polled.size()))
        .arg(_root, QString::number(_pollInterval.count()));
}

int InotifyWatch::_addKernelWatch(const QString& dir) {
    if (_watchLimit > 0 && _paths.size() >= _watchLimit) {
        errno = ENOSPC;
        return -1;
    }
    // The root may be a link the user chose; below it, links are never followed.
    const uint32_t mask = dir == _root ? kDirMask : kDirMask | IN_DONT_FOLLOW;
    return inotify_add_watch(_fd, QFile::encodeName(dir).constData(), mask);
}

InotifyWatch::Added InotifyWatch::_addDirectory(const QString& dir, int* wd) {
    *wd = _addKernelWatch(dir);
    if (*wd >= 0) {
        _track(*wd, dir);
        return Added::Watched;
    }
    if (errno == ENOSPC || errno == ENOMEM) {
        _polled.insert(dir, detail::readListing(dir));
        _notePolled();
        return Added::Polled;
    }
    return Added::Skipped; // gone meanwhile, unreadable, or not a directory any more
}

void InotifyWatch::_track(int wd, const QString& dir) {
    // The kernel hands back the existing descriptor for a directory it already
    // watches (one that moved while events were lost): it now lives here.
    if (const auto old = _paths.constFind(wd); old != _paths.cend() && *old != dir)
        if (_wds.value(*old, -1) == wd) _wds.remove(*old);
    _paths.insert(wd, dir);
    _wds.insert(dir, wd);
    _polled.remove(dir);
}

void InotifyWatch::_notePolled() {
    if (!_limitReported) {
        _limitReported = true;
        _pending.append({{}, Change::Modified, true});
    }
    if (!_pollTimer.isActive())
        _pollTimer.start(qMax(_pollInterval / kPollSteps, std::chrono::milliseconds(1)));
}

void InotifyWatch::_addTree(const QString& dir, bool report, QSet<int>* seen) {
    QSet<int> local;
    if (!seen) seen = &local;
    QStringList stack{dir};
    while (!stack.isEmpty()) {
        const QString current = stack.takeLast();
        int wd = -1;
        const Added added = _addDirectory(current, &wd);
        if (added == Added::Skipped) continue;
        // The same descriptor twice in one walk means a bind mount loops back.
        if (added == Added::Watched && Q_UNLIKELY(seen->contains(wd))) continue;
        if (wd >= 0) seen->insert(wd);

        // readdir's entry types spare a stat per file: a tree of 100,000 files
        // starts in the time it takes to list its directories.
        DIR* handle = ::opendir(QFile::encodeName(current).constData());
        if (!handle) continue;
        while (const dirent* entry = ::readdir(handle)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::fstatat(::dirfd(handle), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode);
            }
            const QString path = joinPath(current, QFile::decodeName(name));
            if (report) _pending.append({path, Change::Added});
            if (isDir) stack.append(path);
        }
        ::closedir(handle);
    }
}

void InotifyWatch::_dropWatch(int wd) {
    // Harmless on a descriptor the kernel already dropped (a deleted directory).
    inotify_rm_watch(_fd, wd);
    _paths.remove(wd);
}

void InotifyWatch::_dropTree(const QString& dir) {
    // A directory moved away keeps its kernel watches: remove them, or its
    // events would keep arriving under paths it no longer has.
    detail::eraseSubtree(_wds, dir, [this](const QString&, int wd) { _dropWatch(wd); });
    detail::eraseSubtree(_polled, dir, [](const QString&, const detail::Listing&) {});
    if (_polled.isEmpty()) {
        _pollTimer.stop();
        _limitReported = false;
    }
}

void InotifyWatch::_onReadable() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (int round = 0; round < kReadsPerActivation && _fd >= 0; ++round) {
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EAGAIN: drained
        for (ssize_t offset = 0; offset < n && _fd >= 0;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
            _handle(*ev);
            offset += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    _flush();
}

void InotifyWatch::_handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
        _pending.append({{}, Change::Modified, true});
        _resync();
        return;
    }
    const auto found = _paths.constFind(ev.wd);
    if (found == _paths.cend()) return; // a watch already dropped
    const QString dir = *found;

    if ((ev.mask & (IN_IGNORED | IN_UNMOUNT)) && dir != _root) {
        _paths.remove(ev.wd);
        if (_wds.value(dir, -1) == ev.wd) _wds.remove(dir);
        return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        // Below the root the parent's IN_DELETE / IN_MOVED_FROM tells it; the root
        // has no watched parent. A moved root would go on reporting its new place
        // under the old paths, so everything ends here (also when its file system
        // is unmounted).
        if (dir == _root) {
            _pending.append({_root, Change::Removed});
            _error = tr("The watched folder %1 was removed or moved").arg(_root);
            _teardown();
        }
        return;
    }
    if (ev.len == 0) return; // attributes of a watched directory itself

    const QString path = joinPath(dir, QFile::decodeName(ev.name));
    const bool isDir = ev.mask & IN_ISDIR;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        _pending.append({path, Change::Added});
        // Files may land in a new directory before its watch exists; the walk
        // reports whatever is already there.
        if (isDir) _addTree(path, true);
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        _pending.append({path, Change::Removed});
        if (isDir) _dropTree(path);
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
        _pending.append({path, Change::Modified});
    }
}

void InotifyWatch::_resync() {
    // Events were lost, among them perhaps new, moved or removed directories:
    // walk the tree again, watch what is missing, and drop watches of directories
    // that are no longer where we think they are.
    QSet<int> seen;
    QSet<QString> polledBefore(_polled.keyBegin(), _polled.keyEnd());
    _addTree(_root, false, &seen);
    const QList<int> known = _paths.keys();
    for (int wd : known) {
        if (seen.contains(wd)) continue;
        const QString dir = _paths.value(wd);
        if (_wds.value(dir, -1) == wd) _wds.remove(dir);
        _dropWatch(wd);
    }
    for (const QString& dir : polledBefore)
        if (!QFileInfo(dir).isDir()) _polled.remove(dir);
}

void InotifyWatch::_poll() {
    // A slice per tick: a big tree beyond the limit never holds the event loop
    // for a whole pass.
    const qsizetype step = qMax<qsizetype>(1, (_polled.size() + kPollSteps - 1) / kPollSteps);
    QStringList dirs;
    auto it = _pollCursor.isEmpty() ? _polled.cbegin() : _polled.upperBound(_pollCursor);
    for (; it != _polled.cend() && dirs.size() < step; ++it)
        dirs.append(it.key());
    _pollCursor = it == _polled.cend() ? QString() : dirs.last();
    for (const QString& dir : std::as_const(dirs)) {
        if (_fd < 0) break;
        if (!_polled.contains(dir)) continue; // dropped with its parent meanwhile
        if (!QFileInfo(dir).isDir()) {
            if (dir == _root) { // watched by polling from the start: no kernel event tells it
                _pending.append({_root, Change::Removed});
                _error = tr("The watched folder %1 was removed or moved").arg(_root);
                _teardown();
                break;
            }
            // Its parent reports the removal (by its watch or by its own poll).
            _polled.remove(dir);
            continue;
        }
        // A watch may have become free; once it exists, this last comparison
        // closes the gap and the kernel reports the rest.
        const detail::Listing before = _polled.value(dir);
        const int wd = _addKernelWatch(dir);
        if (wd >= 0) _track(wd, dir);
        const detail::Listing now = detail::readListing(dir);
        if (wd < 0) _polled.insert(dir, now);
        detail::diffListings(before, now, [&](const QString& name, Change change, bool isDir) {
            const QString path = joinPath(dir, name);
            _pending.append({path, change});
            if (!isDir) return;
            if (change == Change::Added)
                _addTree(path, true);
            else if (change == Change::Removed)
                _dropTree(path);
        });
    }
    if (_polled.isEmpty()) {
        _pollTimer.stop();
        _limitReported = false;
    }
    _flush();
}

void InotifyWatch::_flush() {
    detail::flushPending(this, _pending, _generation);
}

} // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::create(QObject* parent) {
    return std::make_unique<InotifyWatch>(parent);
}

} // namespace velmora
