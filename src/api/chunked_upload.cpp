#include "api/chunked_upload.h"

#include "common/errors.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <optional>
#include <qcoro/qcorofuture.h>

namespace velmora {

namespace {

// Initiate and every chunk; yields the upload UUID, ready to be completed.
QCoro::Task<QString> sendInChunks(std::shared_ptr<ApiClient> api, UploadTarget target,
                                  ChunkReader read, UploadProgress progress) {
    const UploadStarted started = co_await api->initiateUpload(
        target.folderId, target.name, target.size, target.fileUuid, target.baseSha256);
    const QString uploadUuid = started.uploadUuid;
    // The next chunk is read (and hashed, by a reader that hashes) on the
    // thread pool while the one before is on the wire: the disk and the
    // network work side by side. The reader is never called twice at once,
    // and always in the order of the offsets.
    struct Read {
        QByteArray bytes;
        std::exception_ptr failure;
    };
    auto readAt = [&read](qint64 offset, qint64 length) {
        return QtConcurrent::run([&read, offset, length] {
            Read r;
            try {
                r.bytes = read(offset, length);
            } catch (...) {
                r.failure = std::current_exception();
            }
            return r;
        });
    };
    auto lengthAt = [&target](qint64 offset) {
        return std::min(ApiClient::kChunkSize, target.size - offset);
    };
    std::optional<QFuture<Read>> next;
    if (target.size > 0) next = readAt(0, lengthAt(0));
    for (qint64 offset = 0; offset < target.size; offset += ApiClient::kChunkSize) {
        const qint64 length = lengthAt(offset);
        QFuture<Read> reading = *next;
        next.reset();
        Read got = co_await reading;
        if (got.failure) std::rethrow_exception(got.failure);
        if (got.bytes.size() != length)
            throw Error(QStringLiteral("%1 cambió durante la subida").arg(target.name));
        const qint64 after = offset + ApiClient::kChunkSize;
        if (after < target.size) next = readAt(after, lengthAt(after));
        std::exception_ptr failure;
        try {
            co_await api->uploadChunk(uploadUuid, offset / ApiClient::kChunkSize,
                                      std::move(got.bytes));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The read under way uses `read`: it ends before this does.
            if (next) co_await *next;
            std::rethrow_exception(failure);
        }
        if (progress) progress(offset + length);
    }
    co_return uploadUuid;
}

} // namespace

QCoro::Task<UploadDone> uploadInChunks(std::shared_ptr<ApiClient> api, UploadTarget target,
                                       ChunkReader read, UploadProgress progress,
                                       std::function<void()> beforeComplete) {
    const QString uploadUuid =
        co_await sendInChunks(api, std::move(target), std::move(read), std::move(progress));
    if (beforeComplete) beforeComplete();
    co_return co_await api->completeUpload(uploadUuid);
}

QCoro::Task<UploadDone> uploadBytes(std::shared_ptr<ApiClient> api, std::optional<qint64> folderId,
                                    QString name, QByteArray content,
                                    std::optional<QString> fileUuid,
                                    std::optional<QString> baseSha256) {
    if (content.size() <= ApiClient::kChunkSize) {
        QCoro::Task<UploadDone> whole =
            api->uploadWhole(folderId, std::move(name), std::move(content), std::move(fileUuid),
                             std::move(baseSha256));
        co_return co_await std::move(whole);
    }
    UploadTarget target{folderId, std::move(name), content.size(), std::move(fileUuid),
                        std::move(baseSha256)};
    ChunkReader read = [content](qint64 offset, qint64 length) {
        return content.mid(offset, length);
    };
    // The reader is a named local and the task is made in its own statement:
    // g++ 12 destroys a capturing lambda that is a temporary of a co_await
    // expression twice, which released the content's shared buffer under the
    // caller's feet.
    QCoro::Task<UploadDone> upload =
        uploadInChunks(std::move(api), std::move(target), std::move(read));
    co_return co_await std::move(upload);
}

} // namespace velmora
