#include "platform/replace_file.h"

#include "common/file_errors.h"

#ifdef _WIN32
#include "platform/win32/replace_file_win32.h"

#include <QDir>
#else
#include <filesystem>
#endif
#include <system_error>

namespace velmora {

bool replaceFile(const QString& from, const QString& to, QString* error) {
#ifdef _WIN32
    // ReplaceFileW over an existing file, MoveFileExW onto a free name.
    const unsigned long code = win32::replaceFileAtomically(
        QDir::toNativeSeparators(from).toStdWString(), QDir::toNativeSeparators(to).toStdWString());
    const std::error_code ec(int(code), std::system_category());
#else
    // rename(2) replaces an existing file in one step.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdString()),
                            std::filesystem::path(to.toStdString()), ec);
#endif
    if (ec && error) *error = fileErrorReason(to, ec, QString::fromStdString(ec.message()));
    return !ec;
}

} // namespace velmora
