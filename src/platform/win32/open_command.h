#pragma once

// Opening a file with its default application through cmd's `start`: the
// command line (portable, so every platform's tests hold its rule) and, on
// Windows, running it or the shell's "open" verb.

#include <optional>
#include <string>

namespace velmora::win32 {

// The arguments that follow `cmd` to start PATH with its default
// application: /c start "" "PATH". The path is one quoted argument in which
// cmd reads no character as syntax, so the result is none for a path that
// cannot be written that way: one holding a double quotation mark, "%" or "!"
// (expanded by cmd even between quotation marks), a control character, or a
// path that is not absolute (drive or UNC) — those go to the shell's verb.
std::optional<std::wstring> cmdStartArguments(const std::wstring& absolutePath);

#ifdef _WIN32
struct CommandResult {
    bool started = false;
    bool finished = false; // within the time given
    unsigned long exitCode = 0;
    unsigned long error = 0; // why it did not start
};

// Runs the system's cmd.exe (from the system folder, never one found beside
// the program) with `arguments` written as is, without a window, and waits
// at most `timeoutMs` for it.
CommandResult runCmd(const std::wstring& arguments, unsigned long timeoutMs);

// ShellExecuteW's "open" verb on `path`: true when the system started it.
bool shellOpen(const std::wstring& path);
#endif

} // namespace velmora::win32
