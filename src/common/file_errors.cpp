/*
 * Turns a failed file operation into a short Spanish clause for the user, while the system's own
 * text goes to the log. The code comes from lastSystemError(), called right after the failing
 * operation, and is handed to a fileErrorReason() overload. The overloads that take a file or a
 * path log first and then translate the code through the code-only overload. Without a code they
 * fall back on Qt's coarser kind of error.
 */
#include "common/file_errors.h"

#include "common/app_log.h"

#include <QFileDevice>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {

// On Windows a nonzero GetLastError() wins and errno is read only when it is 0. The category
// travels with the number, because the same value means different things in the two numberings.
// When no error is recorded the result tests false, which the overloads below take as "code not
// known".
std::error_code lastSystemError() {
#ifdef _WIN32
    // Qt's file engine on Windows reports through GetLastError, the C
    // library's calls through errno.
    if (const DWORD code = GetLastError()) return {int(code), std::system_category()};
#endif
    return {errno, std::generic_category()};
}

namespace {

// Qt's own kind of failure, for when the system's code is not known.
QString reasonOfKind(int kind) {
    // Kinds without a case of their own, UnspecifiedError among them, end in the default clause.
    switch (QFileDevice::FileError(kind)) {
    case QFileDevice::ResourceError: // what Qt makes of a write refused for want of space
        return QStringLiteral("no queda espacio en el disco");
    case QFileDevice::PermissionsError:
        return QStringLiteral("no hay permiso");
    case QFileDevice::ReadError:
        return QStringLiteral("el disco falló al leer");
    case QFileDevice::WriteError:
        return QStringLiteral("el disco falló al escribir");
    case QFileDevice::OpenError:
        return QStringLiteral("no se pudo abrir");
    case QFileDevice::AbortError:
        return QStringLiteral("se interrumpió la operación");
    case QFileDevice::TimeOutError:
        return QStringLiteral("el disco tardó demasiado en responder");
    case QFileDevice::RenameError:
        return QStringLiteral("no se pudo cambiar el nombre");
    case QFileDevice::RemoveError:
        return QStringLiteral("no se pudo borrar");
    case QFileDevice::CopyError:
        return QStringLiteral("no se pudo copiar");
    case QFileDevice::ResizeError:
        return QStringLiteral("no se pudo cambiar el tamaño");
    case QFileDevice::PositionError:
        return QStringLiteral("no se pudo llegar a esa posición del archivo");
    default:
        return QStringLiteral("error del sistema de archivos");
    }
}

} // namespace

QString fileErrorReason(std::error_code code) {
    if (!code) return {};
    using E = std::errc;
#ifdef EDQUOT
    // std::errc has no member for an exceeded quota, so the raw number is compared. The category
    // is checked first because a Windows system code with the same number would mean something
    // else.
    if (code.category() == std::generic_category() && code.value() == EDQUOT)
        return QStringLiteral("se alcanzó la cuota de disco de este usuario");
#endif
    // Comparing with std::errc goes through the code's category, which maps its own numbers to the
    // portable conditions. So ENOENT and the Windows code for a missing file both match here,
    // without a second table.
    if (code == E::no_such_file_or_directory)
        return QStringLiteral("no existe el archivo o la carpeta");
    if (code == E::permission_denied || code == E::operation_not_permitted)
        return QStringLiteral("no hay permiso");
    if (code == E::read_only_file_system) return QStringLiteral("el disco es de solo lectura");
    if (code == E::no_space_on_device) return QStringLiteral("no queda espacio en el disco");
    if (code == E::io_error) return QStringLiteral("el disco falló (error de entrada/salida)");
    if (code == E::is_a_directory) return QStringLiteral("es una carpeta");
    if (code == E::not_a_directory) return QStringLiteral("una parte de la ruta no es una carpeta");
    if (code == E::file_exists) return QStringLiteral("ya existe");
    if (code == E::directory_not_empty) return QStringLiteral("la carpeta no está vacía");
    if (code == E::filename_too_long) return QStringLiteral("el nombre es demasiado largo");
    if (code == E::file_too_large)
        return QStringLiteral("el archivo es más grande de lo que este disco admite");
    if (code == E::too_many_files_open || code == E::too_many_files_open_in_system)
        return QStringLiteral("hay demasiados archivos abiertos");
    if (code == E::device_or_resource_busy || code == E::text_file_busy)
        return QStringLiteral("está en uso");
    if (code == E::cross_device_link) return QStringLiteral("está en otro disco");
    if (code == E::too_many_symbolic_link_levels)
        return QStringLiteral("la ruta da demasiadas vueltas por enlaces");
    if (code == E::not_enough_memory) return QStringLiteral("falta memoria");
    if (code == E::invalid_argument)
        return QStringLiteral("el nombre o la operación no son válidos");
    if (code == E::no_such_device || code == E::no_such_device_or_address)
        return QStringLiteral("el disco no está disponible");
    // The number is kept for codes the table lacks: EPIPE, 32 on Linux, gives "error del sistema
    // (código 32)".
    return QStringLiteral("error del sistema (código %1)").arg(code.value());
}

QString fileErrorReason(const QFileDevice& file, std::error_code code) {
    // Logging may itself touch files and change errno, which is harmless here because the code was
    // already captured as an argument.
    AppLog::log(QStringLiteral("archivo: %1: %2").arg(file.fileName(), file.errorString()));
    if (code) return fileErrorReason(code);
    return reasonOfKind(int(file.error()));
}

QString fileErrorReason(const QString& path, std::error_code code, const QString& systemText) {
    if (!systemText.isEmpty()) AppLog::log(QStringLiteral("archivo: %1: %2").arg(path, systemText));
    // There is no file object to ask for a kind, so an unknown code always yields the generic file
    // system clause.
    return code ? fileErrorReason(code) : reasonOfKind(int(QFileDevice::UnspecifiedError));
}

} // namespace velmora
