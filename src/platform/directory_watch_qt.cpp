// The portable DirectoryWatch: QFileSystemWatcher on every directory of the tree,
// and a listing of each directory compared with the previous one on every
// notification. QFileSystemWatcher is not recursive and, depending on the
// system, does not notify content changes of the files of a directory, so every
// listing is also compared at a steady pace.

#include "platform/directory_watch.h"
#include "platform/directory_watch_p.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <utility>

namespace velmora {
namespace {

using detail::joinPath;
using detail::PendingSignal;

// The steady comparison goes round the tree in this many steps per poll
// interval, so that a big tree never holds the event loop for a whole pass.
constexpr int kSweepSteps = 10;

class PortableWatch final : public DirectoryWatch {
public:
    using DirectoryWatch::DirectoryWatch;
    ~PortableWatch() override { stop(); }

    bool start(const QString& root) override;
    void stop() override;
    QString errorString() const override;
    void setPollInterval(std::chrono::milliseconds interval) override { _pollInterval = interval; }
    void setWatchLimit(int maxWatches) override { _watchLimit = maxWatches; }

private:
    void _addTree(const QString& dir, bool report);
    void _dropTree(const QString& dir);
    void _compare(const QString& dir);
    void _onDirectoryChanged(const QString& dir);
    void _sweep();
    bool _rootGone();
    void _teardown();
    void _flush();

    QFileSystemWatcher* _watcher = nullptr;
    QTimer _sweepTimer;
    QString _root;
    QString _error;
    QMap<QString, detail::Listing> _dirs; // every directory of the tree, sorted by path
    QSet<QString> _unwatched;             // directories the system refused to watch
    qsizetype _watched = 0;
    QString _sweepCursor; // the last directory compared by the sweep; empty: from the start
    QList<PendingSignal> _pending;
    quint64 _generation = 0;
    int _watchLimit = 0;
    std::chrono::milliseconds _pollInterval{10000};
};

bool PortableWatch::start(const QString& root) {
    stop();
    _error.clear();
    const QFileInfo info(root);
    if (root.isEmpty() || !info.isDir()) {
        _error = root.isEmpty() ? tr("No folder to watch was given")
                                : tr("Cannot watch %1: not an existing folder").arg(root);
        return false;
    }
    _root = QDir::cleanPath(info.absoluteFilePath());
    _watcher = new QFileSystemWatcher(this);
    connect(_watcher, &QFileSystemWatcher::directoryChanged, this,
            &PortableWatch::_onDirectoryChanged);
    connect(&_sweepTimer, &QTimer::timeout, this, &PortableWatch::_sweep, Qt::UniqueConnection);
    _addTree(_root, false);
    _sweepTimer.start(qMax(_pollInterval / kSweepSteps, std::chrono::milliseconds(1)));
    if (!_pending.isEmpty()) {
        QTimer::singleShot(0, this, [this, generation = _generation] {
            if (generation == _generation) _flush();
        });
    }
    return true;
}

void PortableWatch::stop() {
    ++_generation;
    _teardown();
    _pending.clear();
    _root.clear();
}

void PortableWatch::_teardown() {
    _sweepTimer.stop();
    if (_watcher) {
        _watcher->disconnect(this);
        _watcher->deleteLater(); // possibly inside its own signal
        _watcher = nullptr;
    }
    _dirs.clear();
    _unwatched.clear();
    _watched = 0;
    _sweepCursor.clear();
}

QString PortableWatch::errorString() const {
    if (!_error.isEmpty() || _unwatched.isEmpty()) return _error;
    return tr("The system refused to watch %n folder(s) of %1; they are checked every %2 ms",
              nullptr, int(_unwatched.size()))
        .arg(_root, QString::number(_pollInterval.count()));
}

void PortableWatch::_addTree(const QString& dir, bool report) {
    QStringList toWatch;
    QStringList stack{dir};
    while (!stack.isEmpty()) {
        const QString current = stack.takeLast();
        if (_dirs.contains(current)) continue;
        const QFileInfo info(current);
        if (!info.isDir() || (current != _root && info.isSymLink())) continue;
        const detail::Listing listing = detail::readListing(current);
        _dirs.insert(current, listing);
        toWatch.append(current);
        for (auto it = listing.cbegin(); it != listing.cend(); ++it) {
            const QString path = joinPath(current, it.key());
            if (report) _pending.append({path, Change::Added});
            if (it->isDir) stack.append(path);
        }
    }
    // One call for the whole tree: adding paths one by one costs more per path.
    QStringList overLimit;
    if (_watchLimit > 0) {
        const qsizetype room = qMax<qsizetype>(0, _watchLimit - _watched);
        overLimit = toWatch.mid(room);
        toWatch.resize(qMin(room, toWatch.size()));
    }
    QStringList refused = toWatch.isEmpty() ? QStringList() : _watcher->addPaths(toWatch);
    _watched += toWatch.size() - refused.size();
    refused += overLimit;
    if (!refused.isEmpty()) {
        // The sweep still compares them; say once that some are only polled.
        if (_unwatched.isEmpty()) _pending.append({{}, Change::Modified, true});
        for (const QString& path : std::as_const(refused))
            _unwatched.insert(path);
    }
}

void PortableWatch::_dropTree(const QString& dir) {
    QStringList toRemove;
    detail::eraseSubtree(_dirs, dir, [&](const QString& path, const detail::Listing&) {
        if (!_unwatched.remove(path)) toRemove.append(path);
    });
    _watched -= toRemove.size();
    if (!toRemove.isEmpty()) _watcher->removePaths(toRemove);
}

void PortableWatch::_compare(const QString& dir) {
    const auto found = _dirs.constFind(dir);
    if (found == _dirs.cend()) return;
    const detail::Listing before = *found;
    const detail::Listing now = detail::readListing(dir);
    _dirs.insert(dir, now);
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

bool PortableWatch::_rootGone() {
    if (QFileInfo(_root).isDir()) return false;
    _pending.append({_root, Change::Removed});
    _error = tr("The watched folder %1 was removed or moved").arg(_root);
    _teardown();
    return true;
}

void PortableWatch::_onDirectoryChanged(const QString& dir) {
    if (!_dirs.contains(dir)) return; // dropped already
    if (!_rootGone()) {
        // A vanished directory is reported by its parent's comparison.
        if (QFileInfo(dir).isDir()) _compare(dir);
    }
    _flush();
}

void PortableWatch::_sweep() {
    if (!_rootGone()) {
        const qsizetype step = qMax<qsizetype>(1, (_dirs.size() + kSweepSteps - 1) / kSweepSteps);
        QStringList dirs;
        auto it = _sweepCursor.isEmpty() ? _dirs.cbegin() : _dirs.upperBound(_sweepCursor);
        for (; it != _dirs.cend() && dirs.size() < step; ++it)
            dirs.append(it.key());
        _sweepCursor = it == _dirs.cend() ? QString() : dirs.last();
        for (const QString& dir : std::as_const(dirs))
            if (QFileInfo(dir).isDir()) _compare(dir);
    }
    _flush();
}

void PortableWatch::_flush() {
    detail::flushPending(this, _pending, _generation);
}

} // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::createPortable(QObject* parent) {
    return std::make_unique<PortableWatch>(parent);
}

#if !defined(Q_OS_LINUX) && !defined(Q_OS_WIN)
std::unique_ptr<DirectoryWatch> DirectoryWatch::create(QObject* parent) {
    return createPortable(parent);
}
#endif

} // namespace velmora
