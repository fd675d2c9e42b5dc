#pragma once

// The read-only attribute of one file: the Win32 side of the read-only guard.

#include <string>

namespace velmora::win32 {

// Sets or clears FILE_ATTRIBUTE_READONLY of `path`, keeping its other
// attributes (hidden, archive, …). 0, or the system's error code.
unsigned long setReadOnlyAttribute(const std::wstring& path, bool readOnly);

} // namespace velmora::win32
