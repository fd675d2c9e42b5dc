#include "platform/win32/open_command.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#include <vector>
#endif

namespace velmora::win32 {

namespace {

bool isAsciiLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

} // namespace

std::optional<std::wstring> cmdStartArguments(const std::wstring& path) {
    // Absolute only: "C:\…" or "\\server\share\…". Anything else could be
    // taken by `start` as an option ("/…") or a command.
    const bool drive = path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == L':' &&
                       (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path.size() > 2 && path.compare(0, 2, L"\\\\") == 0;
    if (!drive && !unc) return std::nullopt;
    // A trailing backslash names a folder, never the file we open.
    if (path.back() == L'\\') return std::nullopt;
    for (const wchar_t c : path) {
        // Between quotation marks cmd still expands %VAR% (and !VAR! with
        // delayed expansion), and a quotation mark would end the quoting.
        if (c == L'"' || c == L'%' || c == L'!') return std::nullopt;
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    // The first quoted argument of `start` is the window title, left empty.
    return L"/c start \"\" \"" + path + L'"';
}

#ifdef _WIN32

namespace {

std::wstring systemCmd() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(dir, n) + L"\\cmd.exe";
}

} // namespace

CommandResult runCmd(const std::wstring& arguments, unsigned long timeoutMs) {
    CommandResult result;
    const std::wstring program = systemCmd();
    if (program.empty()) {
        result.error = GetLastError();
        return result;
    }
    // CreateProcessW may write into the command line, so it gets a copy.
    std::wstring line = L"\"" + program + L"\" " + arguments;
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        result.error = GetLastError();
        return result;
    }
    result.started = true;
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        result.finished = GetExitCodeProcess(process.hProcess, &code) != 0;
        result.exitCode = code;
    }
    CloseHandle(process.hProcess);
    return result;
}

bool shellOpen(const std::wstring& path) {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

#endif

} // namespace velmora::win32
