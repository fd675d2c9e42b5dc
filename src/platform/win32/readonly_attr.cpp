/*
 * Reads the file's current attributes and writes them back only when the read-only bit has to
 * change.
 */
#include "platform/win32/readonly_attr.h"

#include <windows.h>

namespace velmora::win32 {

unsigned long setReadOnlyAttribute(const std::wstring& path, bool readOnly) {
    const DWORD now = GetFileAttributesW(path.c_str());
    if (now == INVALID_FILE_ATTRIBUTES) return GetLastError();
    if (bool(now & FILE_ATTRIBUTE_READONLY) == readOnly) return 0;
    // NORMAL stands only alone: it means "none of the others".
    DWORD wanted = now & ~FILE_ATTRIBUTE_NORMAL;
    wanted = readOnly ? (wanted | FILE_ATTRIBUTE_READONLY) : (wanted & ~FILE_ATTRIBUTE_READONLY);
    // Clearing READONLY on a file with no other attribute leaves 0, so NORMAL is written in its
    // place.
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(path.c_str(), wanted) ? 0 : GetLastError();
}

} // namespace velmora::win32
