#pragma once

#include <QString>

namespace velmora {

// Renames `from` over `to` in one step, replacing `to` when it exists (the
// rename of the file system: atomic on the same volume). False, with the
// reason in `error`, when it cannot.
bool replaceFile(const QString& from, const QString& to, QString* error = nullptr);

} // namespace velmora
