#pragma once

// Decoding what ReadDirectoryChangesW wrote: the Win32 side of the Windows
// directory watch, free of Qt so it runs on its own.

#include <string>
#include <vector>

namespace velmora::win32 {

struct WatchChange {
    enum class Kind { Added, Modified, Removed, Renamed };
    Kind kind = Kind::Modified;
    // Relative to the watched folder, with the system's backslashes.
    std::wstring path;
    // Renamed only: the new name, `path` being the old one.
    std::wstring newPath;
    bool operator==(const WatchChange&) const = default;
};

struct WatchBatch {
    std::vector<WatchChange> changes;
    // The system lost changes (its buffer overflowed, an empty or broken
    // record list): the folder must be walked again.
    bool rewalk = false;
};

// The changes of one completed read of `bytes` bytes of FILE_NOTIFY_INFORMATION
// records. An old name directly followed by its new name is one rename; an old
// name alone (moved out of the tree) is a removal, a new name alone (moved in)
// an addition.
WatchBatch decodeWatchBuffer(const void* buffer, unsigned long bytes);

// Whether a read that failed with `error` (GetLastError) means "changes were
// lost" rather than "the watch broke".
bool isWatchOverflow(unsigned long error);

} // namespace velmora::win32
