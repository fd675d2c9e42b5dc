#pragma once

#include <QString>

namespace velmora {

// A command line that is wrong in a way only its command can tell (a value
// that is no number, an action it does not know): answered as bad usage,
// with the command's help.
struct UsageError {
    QString problem;
};

} // namespace velmora
