#pragma once

// Putting a finished file in the place of another in one step: the Win32 side
// of replaceFile().

#include <string>

namespace velmora::win32 {

// Moves `from` over `to`: ReplaceFileW when `to` exists (it keeps the
// target's identity for programs holding it open with FILE_SHARE_DELETE),
// MoveFileExW otherwise. 0, or the system's error code; on failure `to` is
// left as it was and `from` remains.
unsigned long replaceFileAtomically(const std::wstring& from, const std::wstring& to);

} // namespace velmora::win32
