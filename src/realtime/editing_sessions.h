#pragma once

#include "api/api_client.h"
#include "realtime/listed_file.h"

#include <QHash>
#include <QObject>
#include <QPair>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class AsyncEvent;
class DefaultAppOpener;
class ReadOnlyGuard;

// Hooks towards the sync engine; unset while no engine is attached.
struct EngineHooks {
    using ResolveLocalPath = std::function<std::optional<QString>(const QString& uuid)>;
    using EnsureLocal =
        std::function<QCoro::Task<std::optional<QString>>(QString uuid, QString relativePath)>;
    using SyncNow = std::function<QCoro::Task<void>()>;

    // The synced copy of a file, if the sync folder holds one.
    ResolveLocalPath onResolveLocalPath;
    // Makes the file local in the sync folder (at its path below the root).
    EnsureLocal onEnsureLocal;
    // Runs a sync cycle now.
    SyncNow onSyncNow;
};

// The editing sessions of this user: opening a file for editing (the synced
// copy, one the engine fetches, or a copy in Downloads), the server lock with
// its renewal, noticing that the editing application closed the document
// (the close check, the engine's report), and the read-only guard of synced
// copies that another user is editing.
//
// The hooks are read when used, so whoever owns them may set them at any time.
// `relativePath` places a file of the folder shown below the sync root.
class EditingSessions : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kRenewInterval{30000};
    static constexpr std::chrono::milliseconds kCloseCheckInterval{10000};

    using RelativePath = std::function<QString(const ListedFile& row)>;

    EditingSessions(const EngineHooks& hooks, RelativePath relativePath, QObject* parent = nullptr);
    ~EditingSessions() override;

    void attach(std::shared_ptr<ApiClient> api);
    // Stops the renewal and the close check; the sessions stay listed.
    void dispose();

    QCoro::Task<void> openFile(FileRow row);
    QCoro::Task<void> acquire(FileRow row);
    QCoro::Task<void> release(FileRow row);
    // The engine saw the application close `fileName`: its session ends.
    QCoro::Task<void> handleFileClosed(QString fileName);
    // One round of the close check.
    QCoro::Task<void> checkClosedFiles();
    // The copy in Downloads of a file the sync folder does not hold.
    QCoro::Task<std::optional<QString>> downloadToDownloads(FileRow row);
    // Whether an application has the file open.
    static bool isFileOpen(const QString& path);
    // Makes the synced copy of `row` read-only while another user holds its
    // lock, writable otherwise (not waited for; nothing without a synced copy).
    void guard(FileRow row);

    // Files this user edits, by name, in the order they were locked.
    QList<FileRow> editing() const;
    // The row of this user's session on the file, if any.
    FileRow sessionRow(const QString& uuid) const;
    // A reload replaced `old` by `now`: the session and the renewal follow.
    void replaceRow(const FileRow& old, const FileRow& now);
    bool renewing() const { return _renewTimer.isActive(); }
    bool closeChecking() const { return _closeCheckTimer.isActive(); }

    void setOpener(std::unique_ptr<DefaultAppOpener> opener);
    void setGuard(std::unique_ptr<ReadOnlyGuard> guard);
    void setTimings(std::chrono::milliseconds renew, std::chrono::milliseconds closeCheck);

signals:
    void changed();
    // A text for the user.
    void notification(const QString& text);

private:
    QCoro::Task<void> _guardFile(FileRow row);
    QCoro::Task<std::optional<QString>> _resolveOpenPath(FileRow row);
    QCoro::Task<bool> _openWithDefaultApp(QString path);
    QCoro::Task<bool> _releaseOnce(FileRow row);
    QCoro::Task<void> _release(FileRow row);
    void _notify(const QString& text);
    void _putEditing(const FileRow& row);
    bool _isEditing(const FileRow& row) const;
    void _onRenewTick();
    void _onCloseCheckTick();

    const EngineHooks& _hooks;
    RelativePath _relativePath;
    std::shared_ptr<ApiClient> _api;

    QTimer _renewTimer;
    QTimer _closeCheckTimer;
    FileRow _renewRow;
    std::chrono::milliseconds _renewInterval = kRenewInterval;
    std::chrono::milliseconds _closeCheckInterval = kCloseCheckInterval;

    QList<QPair<QString, FileRow>> _editing;               // by file name, in the order added
    QHash<qint64, std::shared_ptr<AsyncEvent>> _releasing; // file id -> release under way

    std::unique_ptr<DefaultAppOpener> _opener;
    std::unique_ptr<ReadOnlyGuard> _guard;
};

} // namespace velmora
