#pragma once

// The names a file system holds at all (platform/file_names.h) come along:
// the sync checks both.
#include "platform/file_names.h"

#include <QString>
#include <optional>

namespace velmora {

// Names never synchronised: ".DS_Store", Office's owner files ("~$…"),
// LibreOffice's owner files (".~lock.…#") and names ending in ".tmp" (which is
// also how our own downloads in progress are named).
bool isSkippedName(const QString& name);

// The document an owner file stands for: "~$Informe.docx" and
// ".~lock.Informe.docx#" both give "Informe.docx".
std::optional<QString> ownerFileTarget(const QString& name);

// "Ventas/Informe.docx" -> "Ventas/Informe (conflicted copy).docx"; the
// n-th copy (n >= 2) is "Ventas/Informe (conflicted copy n).docx". A name
// that would pass 255 bytes of UTF-8 has its base name shortened to fit
// (never inside a character); the mark and the extension stay.
QString conflictedCopyPath(const QString& relativePath, int n = 1);
// The same for a folder, whose name has no extension: "Fotos.2024" ->
// "Fotos.2024 (conflicted copy)", the n-th "… (conflicted copy n)".
QString conflictedFolderPath(const QString& relativePath, int n = 1);
// The other way: the relative path of the file a conflicted copy was made
// of ("Ventas/Informe (conflicted copy 2).docx" -> "Ventas/Informe.docx"), or
// none when conflictedCopyPath never makes this name. For a shortened copy
// this is the shortened name: see mayBeShortenedCopy.
std::optional<QString> conflictOriginalPath(const QString& copyPath);
// Whether the copy's name is long enough to have been shortened, so that
// its original may have a longer name than conflictOriginalPath gives.
bool mayBeShortenedCopy(const QString& copyPath);

// The last component of a relative path and everything before it.
QString baseName(const QString& relativePath);
QString parentPath(const QString& relativePath);
QString joinPath(const QString& parent, const QString& name);
// How many components a relative path has ("" 0, "a" 1, "a/b" 2).
int pathDepth(const QString& relativePath);

} // namespace velmora
