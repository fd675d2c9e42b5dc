#include "realtime/realtime_service.h"

#include "common/log_failure.h"
#include "platform/default_app.h"
#include "platform/readonly_guard.h"

#include <QPointer>

namespace velmora {

// The lambdas look up `_editing` and `_connection` when called, not when made. Both are still null
// while the browser is built, so no callback may run before this constructor has created all three
// parts.
RealtimeService::RealtimeService(QObject* parent)
    : QObject(parent) {
    // What one part needs of another goes through these callbacks: the
    // connection subscribes what the browser lists; the browser's new rows
    // take over editing sessions; a session's path follows the breadcrumb.
    _browser = std::make_unique<FolderBrowser>(
        [this](const QString& uuid) { return _editing->sessionRow(uuid); },
        [this](const FileRow& old, const FileRow& now) { _editing->replaceRow(old, now); },
        [this]() { return _connection->refreshSubscriptions(); });
    // The lambda's deduced return type drops the reference, so the connection gets a QList of its
    // own (implicitly shared) that a later reload does not change under it.
    _connection = std::make_unique<RealtimeConnection>(
        [this]() { return _browser->files(); },
        [this](const QString& uuid) { return _browser->rowByUuid(uuid); });
    _editing = std::make_unique<EditingSessions>(
        static_cast<const EngineHooks&>(*this),
        [this](const ListedFile& row) { return _browser->relativePath(row); });
    _wire();
}

RealtimeService::~RealtimeService() {
    // The parts go while this object is whole: first the connection, whose
    // socket and events reach into the other two, then the sessions' timers.
    _connection.reset();
    // Left to the members' reverse declaration order, the sessions would go before the connection,
    // whose events still call `_editing`. The browser goes last because the sessions ask it for
    // paths.
    _editing.reset();
    _browser.reset();
}

void RealtimeService::_wire() {
    QObject::connect(_browser.get(), &FolderBrowser::changed, this, &RealtimeService::changed);
    QObject::connect(_browser.get(), &FolderBrowser::uploadsChanged, this,
                     &RealtimeService::uploadsChanged);
    QObject::connect(_connection.get(), &RealtimeConnection::changed, this,
                     &RealtimeService::changed);
    QObject::connect(_editing.get(), &EditingSessions::changed, this, &RealtimeService::changed);
    QObject::connect(_connection.get(), &RealtimeConnection::notification, this,
                     &RealtimeService::_addNotification);
    QObject::connect(_editing.get(), &EditingSessions::notification, this,
                     &RealtimeService::_addNotification);
    QObject::connect(_connection.get(), &RealtimeConnection::eventApplied, this,
                     &RealtimeService::_onEventApplied);
    QObject::connect(_connection.get(), &RealtimeConnection::subscriptionConfirmed, this,
                     &RealtimeService::subscriptionConfirmed);
    QObject::connect(_connection.get(), &RealtimeConnection::connectionLost, this,
                     &RealtimeService::connectionLost);
    QObject::connect(_connection.get(), &RealtimeConnection::resubscribed, this,
                     &RealtimeService::_guardListedFiles);
}

// The text is stored first, so a slot of notificationAdded that reads notifications() already
// finds it.
void RealtimeService::_addNotification(const QString& text) {
    _notifications << text;
    emit notificationAdded(text);
}

// Listeners hear of the event before the guard is updated. The lookup by UUID gives null when the
// file is no longer listed and another object when a reload replaced the row; in both cases
// nothing is guarded for this event.
void RealtimeService::_onEventApplied(const QString& event, ListedFile* row) {
    emit eventApplied(event, row);
    // The synced copy follows the lock of the row listed now.
    if (FileRow shared = _browser->rowByUuid(row->uuid()); shared && shared.get() == row)
        _editing->guard(shared);
}

void RealtimeService::_guardListedFiles() {
    // Events missed while away may have left copies guarded wrongly.
    for (const FileRow& row : _browser->files())
        _editing->guard(row);
}

// A missing id becomes an invalid QVariant, which QML sees as undefined, so it stays distinct from
// an id of 0.
QVariant RealtimeService::currentFolderIdValue() const {
    const std::optional<qint64>& id = _browser->currentFolderId();
    return id ? QVariant(*id) : QVariant();
}

// ---- platform and tuning ----------------------------------------------------------

void RealtimeService::setOpener(std::unique_ptr<DefaultAppOpener> opener) {
    _editing->setOpener(std::move(opener));
}

void RealtimeService::setGuard(std::unique_ptr<ReadOnlyGuard> guard) {
    _editing->setGuard(std::move(guard));
}

void RealtimeService::setTimings(std::chrono::milliseconds renew,
                                 std::chrono::milliseconds closeCheck) {
    _editing->setTimings(renew, closeCheck);
}

void RealtimeService::setConnectionTimings(std::chrono::milliseconds connectTimeout,
                                           std::chrono::milliseconds pongTimeout,
                                           std::chrono::milliseconds reconnectFirstDelay,
                                           std::chrono::milliseconds reconnectMaxDelay) {
    _connection->setTimings(connectTimeout, pongTimeout, reconnectFirstDelay, reconnectMaxDelay);
}

// ---- the session --------------------------------------------------------------------

void RealtimeService::attach(std::shared_ptr<ApiClient> api, qint64 userId) {
    _browser->attach(api);
    _editing->attach(api);
    // The move comes last: done earlier, it would leave the other parts a null client.
    _connection->attach(std::move(api), userId);
}

// Not a coroutine itself: the client is stored in all parts before the task is returned.
QCoro::Task<void> RealtimeService::connect(std::shared_ptr<ApiClient> api, qint64 userId) {
    attach(std::move(api), userId);
    return _connection->connect();
}

// The connection closes first, so it starts no reconnection while the sessions end. The browser
// keeps its rows.
void RealtimeService::dispose() {
    _connection->dispose();
    _editing->dispose();
}

void RealtimeService::forgetSession() {
    dispose();
    _notifications.clear();
    emit changed();
}

// ---- the folder shown ---------------------------------------------------------------

QCoro::Task<void> RealtimeService::loadFolder(std::optional<qint64> folderId) {
    return _browser->loadFolder(folderId);
}

QCoro::Task<void> RealtimeService::search(QString query) {
    return _browser->search(std::move(query));
}

void RealtimeService::clearSearch() {
    _browser->clearSearch();
}

QCoro::Task<void> RealtimeService::createFolder(QString name) {
    return _browser->createFolder(std::move(name));
}

QCoro::Task<void> RealtimeService::renameFolder(qint64 folderId, QString name) {
    return _browser->renameFolder(folderId, std::move(name));
}

QCoro::Task<void> RealtimeService::deleteFolder(qint64 folderId) {
    return _browser->deleteFolder(folderId);
}

QCoro::Task<void> RealtimeService::renameFile(FileRow row, QString name) {
    return _browser->renameFile(std::move(row), std::move(name));
}

QCoro::Task<void> RealtimeService::deleteFile(FileRow row) {
    return _browser->deleteFile(std::move(row));
}

QCoro::Task<void> RealtimeService::uploadFile(QByteArray contents, QString name) {
    QPointer<RealtimeService> self(this);
    const bool uploaded = co_await _browser->uploadFile(std::move(contents), std::move(name));
    if (!self || !uploaded) co_return;
    if (const SyncNow sync = onSyncNow) {
        // The file is on the server: a sync that fails now is the sync's own
        // failure (its status says it), not the upload's.
        QCoro::Task<void> cycle = logFailure(sync(), QStringLiteral("sync tras subir"));
        co_await std::move(cycle);
    }
}

QCoro::Task<void> RealtimeService::uploadLocalFile(QString path) {
    QPointer<RealtimeService> self(this);
    const bool uploaded = co_await _browser->uploadLocalFile(std::move(path));
    if (!self || !uploaded) co_return;
    if (const SyncNow sync = onSyncNow) {
        QCoro::Task<void> cycle = sync();
        co_await std::move(cycle);
    }
}

QVariantList RealtimeService::uploadsValue() const {
    QVariantList out;
    for (const BrowserUpload& u : _browser->uploads())
        out << QVariantMap{{QStringLiteral("name"), u.name},
                           {QStringLiteral("sent"), u.sent},
                           {QStringLiteral("total"), u.total}};
    return out;
}

// ---- editing sessions ---------------------------------------------------------------

QCoro::Task<void> RealtimeService::openFile(FileRow row) {
    return _editing->openFile(std::move(row));
}

QCoro::Task<void> RealtimeService::acquire(FileRow row) {
    return _editing->acquire(std::move(row));
}

QCoro::Task<void> RealtimeService::release(FileRow row) {
    return _editing->release(std::move(row));
}

QCoro::Task<void> RealtimeService::handleFileClosed(QString fileName) {
    return _editing->handleFileClosed(std::move(fileName));
}

void RealtimeService::setActivityHook(std::function<void(ActivityEntry)> hook) {
    _browser->onActivity = std::move(hook);
}

// The hook may outlive the service and then does nothing. It does not wait for the task, which
// takes the name by value and so does not depend on the caller's reference.
std::function<void(const QString&)> RealtimeService::fileClosedHook() {
    QPointer<RealtimeService> weak(this);
    return [weak](const QString& name) {
        if (weak)
            logFailure(weak->handleFileClosed(name), QStringLiteral("handleFileClosed ") + name);
    };
}

QCoro::Task<std::optional<QString>> RealtimeService::downloadToDownloads(FileRow row) {
    return _editing->downloadToDownloads(std::move(row));
}

QCoro::Task<void> RealtimeService::checkClosedFiles() {
    return _editing->checkClosedFiles();
}

} // namespace velmora
