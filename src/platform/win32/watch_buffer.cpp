#include "platform/win32/watch_buffer.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <optional>

namespace velmora::win32 {

namespace {

constexpr std::size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);

struct Record {
    DWORD action = 0;
    std::wstring name;
};

// The records in order; none when a record does not fit in the bytes read
// (the system never writes one, so the whole batch is distrusted).
std::optional<std::vector<Record>> readRecords(const char* begin, std::size_t bytes) {
    std::vector<Record> out;
    std::size_t offset = 0;
    for (;;) {
        if (offset + kHeader > bytes) return std::nullopt;
        FILE_NOTIFY_INFORMATION head;
        std::memcpy(&head, begin + offset, kHeader);
        if (head.FileNameLength % sizeof(WCHAR) != 0 ||
            offset + kHeader + head.FileNameLength > bytes)
            return std::nullopt;
        Record record{head.Action, std::wstring(head.FileNameLength / sizeof(WCHAR), L'\0')};
        std::memcpy(record.name.data(), begin + offset + kHeader, head.FileNameLength);
        out.push_back(std::move(record));
        if (head.NextEntryOffset == 0) return out;
        // Windows starts each record on a DWORD boundary, Wine right after
        // the name before it; both are read (memcpy, never an unaligned
        // access), only an overlap is refused.
        if (head.NextEntryOffset < kHeader + head.FileNameLength) return std::nullopt;
        offset += head.NextEntryOffset;
    }
}

} // namespace

WatchBatch decodeWatchBuffer(const void* buffer, unsigned long bytes) {
    WatchBatch batch;
    // Zero bytes: the system had more to say than the buffer holds.
    const auto records = bytes == 0
                             ? std::nullopt
                             : readRecords(static_cast<const char*>(buffer), std::size_t(bytes));
    if (!records) {
        batch.rewalk = true;
        return batch;
    }
    using Kind = WatchChange::Kind;
    for (std::size_t i = 0; i < records->size(); ++i) {
        const Record& r = (*records)[i];
        switch (r.action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME:
            batch.changes.push_back({Kind::Added, r.name, {}});
            break;
        case FILE_ACTION_REMOVED:
            batch.changes.push_back({Kind::Removed, r.name, {}});
            break;
        case FILE_ACTION_MODIFIED:
            batch.changes.push_back({Kind::Modified, r.name, {}});
            break;
        case FILE_ACTION_RENAMED_OLD_NAME:
            if (i + 1 < records->size() &&
                (*records)[i + 1].action == FILE_ACTION_RENAMED_NEW_NAME) {
                batch.changes.push_back({Kind::Renamed, r.name, (*records)[i + 1].name});
                ++i;
            } else {
                batch.changes.push_back({Kind::Removed, r.name, {}});
            }
            break;
        default:
            // An action added by a later Windows: the folder is read again
            // rather than a change guessed.
            batch.rewalk = true;
            break;
        }
    }
    return batch;
}

bool isWatchOverflow(unsigned long error) {
    return error == ERROR_NOTIFY_ENUM_DIR;
}

} // namespace velmora::win32
