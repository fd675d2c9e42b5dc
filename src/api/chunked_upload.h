#pragma once

#include "api/api_client.h"

#include <functional>

namespace velmora {

// What one chunked upload creates: a new file (no fileUuid) or a new version.
struct UploadTarget {
    std::optional<qint64> folderId;
    QString name;
    qint64 size = 0;
    std::optional<QString> fileUuid;
    // With a file UUID: the version the new one was made from (see
    // ApiClient::initiateUpload).
    std::optional<QString> baseSha256;
};

// Supplies the bytes [offset, offset + length) of the content; may throw.
// Called in the order of the offsets, never twice at once, but not always on
// the calling thread: the next chunk is read while one is sent.
using ChunkReader = std::function<QByteArray(qint64 offset, qint64 length)>;
// Told the number of bytes sent so far after each chunk.
using UploadProgress = std::function<void(qint64 sent)>;

// The one chunked upload of the client: initiate, then 10 MiB chunks one at a
// time (index = offset / 10 MiB; empty content sends none), then complete.
// Yields what the completion says. A failed chunk ends the upload there,
// without completing it.
// `beforeComplete` runs on the calling thread once every chunk is on the
// server, before the completion is asked for (the reader has then read all).
QCoro::Task<UploadDone> uploadInChunks(std::shared_ptr<ApiClient> api, UploadTarget target,
                                       ChunkReader read, UploadProgress progress = {},
                                       std::function<void()> beforeComplete = {});

// The same for content held in memory (one chunk at most: ApiClient::uploadWhole).
QCoro::Task<UploadDone> uploadBytes(std::shared_ptr<ApiClient> api, std::optional<qint64> folderId,
                                    QString name, QByteArray content,
                                    std::optional<QString> fileUuid = std::nullopt,
                                    std::optional<QString> baseSha256 = std::nullopt);

} // namespace velmora
