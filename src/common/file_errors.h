#pragma once

#include <QString>
#include <system_error>

class QFileDevice;

namespace velmora {

// Why an operation on this computer's files failed, in the user's words: a
// short clause to follow "No se pudo escribir X: ". The system's own wording
// (strerror, QFileDevice::errorString(), English and at times only "Unknown
// error") goes to the activity log, never to a view.

// The error the system gave the call that just failed: errno, or on Windows
// GetLastError(). Read it before anything else can change it.
std::error_code lastSystemError();

// The reason behind a system error (errno as std::generic_category, a
// Windows code as std::system_category); none for no error.
QString fileErrorReason(std::error_code code);
// The same for an errno value.
inline QString errnoReason(int code) {
    return fileErrorReason(std::error_code(code, std::generic_category()));
}

// Why `file`'s last operation failed: from `code` when there is one,
// otherwise from the kind of error the file reports. Writes the file's name
// and the system's text to the activity log.
QString fileErrorReason(const QFileDevice& file, std::error_code code);

// The same for a failure that has no file object (a rename, a directory):
// `systemText` goes to the log beside `path`.
QString fileErrorReason(const QString& path, std::error_code code, const QString& systemText);

} // namespace velmora
