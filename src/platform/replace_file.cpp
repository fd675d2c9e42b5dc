#include "platform/replace_file.h"

#include <filesystem>
#include <system_error>

namespace velmora {

bool replaceFile(const QString& from, const QString& to, QString* error) {
    // std::filesystem::rename replaces an existing file: rename(2) on POSIX,
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows.
    std::error_code ec;
#ifdef _WIN32
    std::filesystem::rename(std::filesystem::path(from.toStdWString()),
                            std::filesystem::path(to.toStdWString()), ec);
#else
    std::filesystem::rename(std::filesystem::path(from.toStdString()),
                            std::filesystem::path(to.toStdString()), ec);
#endif
    if (ec && error) *error = QString::fromStdString(ec.message());
    return !ec;
}

} // namespace velmora
