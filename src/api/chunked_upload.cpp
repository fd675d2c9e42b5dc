#include "api/chunked_upload.h"

#include "common/errors.h"

namespace velmora {

namespace {

// Initiate and every chunk; yields the upload UUID, ready to be completed.
QCoro::Task<QString> sendInChunks(std::shared_ptr<ApiClient> api, UploadTarget target,
                                  ChunkReader read, UploadProgress progress) {
    const UploadStarted started = co_await api->initiateUpload(
        target.folderId, target.name, target.size, target.fileUuid, target.baseSha256);
    const QString uploadUuid = started.uploadUuid;

    for (qint64 offset = 0; offset < target.size; offset += ApiClient::kChunkSize) {
        const qint64 length = std::min(ApiClient::kChunkSize, target.size - offset);
        QByteArray bytes = read(offset, length);
        if (bytes.size() != length)
            throw Error(QStringLiteral("%1 cambió durante la subida").arg(target.name));
        co_await api->uploadChunk(uploadUuid, offset / ApiClient::kChunkSize, std::move(bytes));
        if (progress) progress(offset + length);
    }
    co_return uploadUuid;
}

} // namespace

QCoro::Task<UploadDone> uploadInChunks(std::shared_ptr<ApiClient> api, UploadTarget target,
                                       ChunkReader read, UploadProgress progress) {
    const QString uploadUuid =
        co_await sendInChunks(api, std::move(target), std::move(read), std::move(progress));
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
