// DirectoryWatch on ReadDirectoryChangesW: one handle on the root watches the
// whole tree (subtree watching), with overlapped reads whose completion the
// event loop sees through QWinEventNotifier; no thread of our own.

#include "platform/directory_watch.h"
#include "platform/directory_watch_p.h"
#include "platform/win32/watch_buffer.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>
#include <QWinEventNotifier>

#include <qt_windows.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using detail::joinPath;
using detail::PendingSignal;

// 64 KiB: the largest buffer a watch of a network share accepts.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

class WinWatch final : public DirectoryWatch {
public:
    using DirectoryWatch::DirectoryWatch;
    ~WinWatch() override { stop(); }

    bool start(const QString& root) override;
    void stop() override;
    QString errorString() const override { return _error; }

private:
    bool _read();
    void _onCompleted();
    void _report(const win32::WatchBatch& batch);
    void _added(const QString& path);
    void _reportContents(const QString& dir);
    void _fail(const QString& why);
    void _teardown();
    void _flush();

    HANDLE _dir = INVALID_HANDLE_VALUE;
    OVERLAPPED _overlapped{};
    bool _reading = false;
    QWinEventNotifier* _notifier = nullptr;
    std::vector<DWORD> _buffer; // DWORD-aligned, as the call requires
    QString _root;
    QString _error;
    QList<PendingSignal> _pending;
    quint64 _generation = 0;
};

bool WinWatch::start(const QString& root) {
    stop();
    _error.clear();
    const QFileInfo info(root);
    if (root.isEmpty() || !info.isDir()) {
        _error = root.isEmpty() ? tr("No folder to watch was given")
                                : tr("Cannot watch %1: not an existing folder").arg(root);
        return false;
    }
    _root = QDir::cleanPath(info.absoluteFilePath());
    // Sharing delete leaves the user free to rename or remove the folder.
    const std::wstring native = QDir::toNativeSeparators(_root).toStdWString();
    _dir = CreateFileW(native.c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (_dir == INVALID_HANDLE_VALUE) {
        _error = tr("Cannot watch %1: %2").arg(_root, qt_error_string(int(GetLastError())));
        return false;
    }
    _overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!_overlapped.hEvent) {
        const QString why = qt_error_string(int(GetLastError()));
        _teardown();
        _error = tr("Cannot watch %1: %2").arg(_root, why);
        return false;
    }
    _buffer.assign(kBufferBytes / sizeof(DWORD), 0);
    _notifier = new QWinEventNotifier(_overlapped.hEvent, this);
    connect(_notifier, &QWinEventNotifier::activated, this, &WinWatch::_onCompleted);
    if (!_read()) {
        const QString why = _error;
        _teardown();
        _error = why;
        return false;
    }
    return true;
}

void WinWatch::stop() {
    ++_generation;
    _teardown();
    _pending.clear();
}

void WinWatch::_teardown() {
    if (_notifier) {
        _notifier->setEnabled(false);
        _notifier->disconnect(this);
        _notifier->deleteLater(); // possibly inside its own activation
        _notifier = nullptr;
    }
    if (_dir != INVALID_HANDLE_VALUE) {
        if (_reading) {
            // The system writes into the buffer until the cancellation completes.
            CancelIoEx(_dir, &_overlapped);
            DWORD bytes = 0;
            GetOverlappedResult(_dir, &_overlapped, &bytes, TRUE);
            _reading = false;
        }
        CloseHandle(_dir);
        _dir = INVALID_HANDLE_VALUE;
    }
    if (_overlapped.hEvent) CloseHandle(_overlapped.hEvent);
    _overlapped = OVERLAPPED{};
    _buffer.clear();
}

bool WinWatch::_read() {
    ResetEvent(_overlapped.hEvent);
    if (!ReadDirectoryChangesW(_dir, _buffer.data(), kBufferBytes, TRUE, kFilter, nullptr,
                               &_overlapped, nullptr)) {
        _error = tr("Cannot watch %1: %2").arg(_root, qt_error_string(int(GetLastError())));
        return false;
    }
    _reading = true;
    return true;
}

void WinWatch::_fail(const QString& why) {
    // A handle that stops working mostly means the folder went away; otherwise
    // the engine is told that it can no longer rely on this watch.
    if (!QFileInfo(_root).isDir()) {
        _pending.append({_root, Change::Removed});
        _error = tr("The watched folder %1 was removed or moved").arg(_root);
    } else {
        _pending.append({{}, Change::Modified, true});
        _error = why;
    }
    _teardown();
}

void WinWatch::_onCompleted() {
    if (!_reading) return;
    DWORD bytes = 0;
    if (!GetOverlappedResult(_dir, &_overlapped, &bytes, FALSE)) {
        const DWORD err = GetLastError();
        if (err == ERROR_IO_INCOMPLETE) return;
        _reading = false;
        if (err == ERROR_OPERATION_ABORTED) return; // our own cancellation
        if (win32::isWatchOverflow(err)) {
            // More changes than the buffer holds: the system kept none of them.
            _pending.append({{}, Change::Modified, true});
            if (!_read()) _fail(_error);
        } else {
            _fail(tr("Watching %1 failed: %2").arg(_root, qt_error_string(int(err))));
        }
        _flush();
        return;
    }
    _reading = false;
    // Take the batch out and read again at once, so nothing goes unseen while
    // this batch is being reported.
    std::vector<DWORD> batch(_buffer.begin(), _buffer.begin() + (bytes + 3) / sizeof(DWORD));
    if (!QFileInfo(_root).isDir() || !_read()) {
        _fail(_error);
    } else {
        _report(win32::decodeWatchBuffer(batch.data(), bytes));
    }
    _flush();
}

void WinWatch::_report(const win32::WatchBatch& batch) {
    const auto absolute = [this](const std::wstring& relative) {
        return joinPath(_root, QDir::fromNativeSeparators(QString::fromStdWString(relative)));
    };
    using Kind = win32::WatchChange::Kind;
    for (const win32::WatchChange& c : batch.changes) {
        switch (c.kind) {
        case Kind::Added:
            _added(absolute(c.path));
            break;
        case Kind::Modified:
            _pending.append({absolute(c.path), Change::Modified});
            break;
        case Kind::Removed:
            _pending.append({absolute(c.path), Change::Removed});
            break;
        case Kind::Renamed:
            // The engine knows no renames: the old name went, the new one came.
            _pending.append({absolute(c.path), Change::Removed});
            _added(absolute(c.newPath));
            break;
        }
    }
    if (batch.rewalk) _pending.append({{}, Change::Modified, true});
}

void WinWatch::_added(const QString& path) {
    _pending.append({path, Change::Added});
    // Subtree watching names a directory moved in, not what it holds.
    _reportContents(path);
}

void WinWatch::_reportContents(const QString& dir) {
    const QFileInfo info(dir);
    if (!info.isDir() || info.isSymLink()) return;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        _pending.append({QDir::cleanPath(it.next()), Change::Added});
}

void WinWatch::_flush() {
    detail::flushPending(this, _pending, _generation);
}

} // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::create(QObject* parent) {
    return std::make_unique<WinWatch>(parent);
}

} // namespace velmora
