#include "platform/win32/replace_file_win32.h"

#include <windows.h>

namespace velmora::win32 {

unsigned long replaceFileAtomically(const std::wstring& from, const std::wstring& to) {
    if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                         nullptr, nullptr))
            return 0;
        const DWORD error = GetLastError();
        // The target gone in the meantime (or taken away by ReplaceFileW
        // before it failed to move the new file in): a plain move finishes.
        if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) return error;
    }
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : GetLastError();
}

} // namespace velmora::win32
