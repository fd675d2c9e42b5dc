// The Win32 cores of the Windows backends, on their own: no Qt, the system's
// calls on real files in a temporary folder. Built with mingw-w64 and run
// under Wine by scripts/test-windows-cores (or on Windows itself).

#include "platform/win32/open_command.h"
#include "platform/win32/readonly_attr.h"
#include "platform/win32/replace_file_win32.h"
#include "platform/win32/watch_buffer.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace velmora::win32;
using Kind = WatchChange::Kind;

namespace {

// ---- the harness: one line a case, the count at the end -------------------

int g_passed = 0;
int g_failed = 0;
int g_skipped = 0;

// Wine's ntdll names itself; Windows' has no such export.
bool underWine() {
    // GetModuleHandleW finds a module that is already loaded and takes no reference, so there is
    // nothing to free. The result is tested before GetProcAddress uses it.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A skipped case raises neither the passed nor the failed count, so it shows in the final totals
// but leaves main's exit code alone.
void skip(const std::string& name, const std::string& why) {
    g_skipped++;
    std::printf("SKIP  %s: %s\n", name.c_str(), why.c_str());
    // Flushed line by line, so that if a later case crashes or hangs, the results so far are
    // already out even when stdout is a pipe.
    std::fflush(stdout);
}

// UTF-16 to UTF-8 in two calls: the first, with no output buffer, returns the byte count, and the
// second fills a string of that size. The length is passed explicitly, so no terminator is
// counted: L"Año" is 3 units and gives 4 bytes. An empty string leaves early because
// WideCharToMultiByte treats a length of 0 as an error.
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Callers build `detail` before the call, whether the case passed or not, so the expression they
// pass must also be valid on success.
void report(const std::string& name, bool ok, const std::string& detail = {}) {
    (ok ? g_passed : g_failed)++;
    // What was seen, only when it was not what was wanted.
    const bool show = !ok && !detail.empty();
    std::printf("%s  %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), show ? ": " : "",
                show ? detail.c_str() : "");
    std::fflush(stdout);
}

// One line of text for a failed case, such as "rewalk; added a.txt; renamed a.txt -> b.txt;". An
// empty batch gives an empty string.
std::string describe(const WatchBatch& b) {
    std::string out = b.rewalk ? "rewalk;" : "";
    for (const WatchChange& c : b.changes) {
        // Indexed by the numeric value of Kind: the order here must be the order of the enum, and
        // a new kind needs its name here or the lookup runs past the array.
        static const char* const kNames[] = {"added", "modified", "removed", "renamed"};
        out += std::string(" ") + kNames[int(c.kind)] + " " + narrow(c.path);
        if (c.kind == Kind::Renamed) out += " -> " + narrow(c.newPath);
        out += ";";
    }
    return out;
}

// ---- synthetic ReadDirectoryChangesW buffers ------------------------------

struct Record {
    // A plain DWORD, so a case can also carry an action the system does not define, as the one
    // with 99 does.
    DWORD action;
    std::wstring name;
};

// Records laid out as the system writes them: DWORD-aligned, each pointing at
// the next, the last with NextEntryOffset 0.
// Wine packs them, each right after the name before it.
std::vector<char> buffer(const std::vector<Record>& records, bool aligned = true) {
    std::vector<char> out;
    // The name starts at offset 12, after three DWORDs, while sizeof the struct is 16 because it
    // counts one WCHAR and padding. Using sizeof here would put every name 4 bytes too late.
    const std::size_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::size_t start = out.size();
        const std::size_t nameBytes = records[i].name.size() * sizeof(WCHAR);
        // For "a.txt" the name is 10 bytes and the record 12 + 10 = 22. Aligned, that becomes (22
        // + 3) / 4 * 4 = 24 with two zero bytes of padding; packed, it stays 22 and the next
        // record starts at an address that is not a multiple of 4.
        const std::size_t size = aligned ? (header + nameBytes + 3) / 4 * 4 : header + nameBytes;
        out.resize(start + size, 0);
        FILE_NOTIFY_INFORMATION head{};
        // The offset counts from the start of this record, not of the buffer, so it equals this
        // record's own size, padding included.
        head.NextEntryOffset = i + 1 < records.size() ? DWORD(size) : 0;
        head.Action = records[i].action;
        // In bytes, not characters, and without a terminator: the system does not write one, so
        // the decoder has to rely on this length.
        head.FileNameLength = DWORD(nameBytes);
        // Copied bytewise because a packed record may start at an odd multiple of 2, where writing
        // through a struct pointer would be misaligned. Just the 12 header bytes go in: a packed
        // record with a one-letter name is 14 bytes, shorter than the struct.
        std::memcpy(out.data() + start, &head, header);
        std::memcpy(out.data() + start + header, records[i].name.data(), nameBytes);
    }
    return out;
}

// One row of the table: the records to encode, then the changes and the rewalk flag the decoder
// must return for them.
struct BufferCase {
    const char* name;
    std::vector<Record> records;
    std::vector<WatchChange> expected;
    bool rewalk;
};

// Each case goes through buffer() into the decoder and back, so what is checked is the translation
// from raw records to changes, with no file system involved.
void syntheticBuffers() {
    std::vector<BufferCase> cases = {
        {"create", {{FILE_ACTION_ADDED, L"a.txt"}}, {{Kind::Added, L"a.txt", {}}}, false},
        {"modify", {{FILE_ACTION_MODIFIED, L"a.txt"}}, {{Kind::Modified, L"a.txt", {}}}, false},
        {"delete", {{FILE_ACTION_REMOVED, L"a.txt"}}, {{Kind::Removed, L"a.txt", {}}}, false},
        {"rename as one pair",
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {{Kind::Renamed, L"a.txt", L"b.txt"}},
         false},
        {"rename across folders",
         {{FILE_ACTION_RENAMED_OLD_NAME, L"x\\a.txt"},
          {FILE_ACTION_RENAMED_NEW_NAME, L"y\\z\\a.txt"}},
         {{Kind::Renamed, L"x\\a.txt", L"y\\z\\a.txt"}},
         false},
        {"old name alone: moved out",
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {FILE_ACTION_MODIFIED, L"c.txt"}},
         {{Kind::Removed, L"a.txt", {}}, {Kind::Modified, L"c.txt", {}}},
         false},
        {"new name alone: moved in",
         {{FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {{Kind::Added, L"b.txt", {}}},
         false},
        {"nested folders",
         {{FILE_ACTION_ADDED, L"d"},
          {FILE_ACTION_ADDED, L"d\\e"},
          {FILE_ACTION_ADDED, L"d\\e\\f.txt"},
          {FILE_ACTION_MODIFIED, L"d\\e"}},
         {{Kind::Added, L"d", {}},
          {Kind::Added, L"d\\e", {}},
          {Kind::Added, L"d\\e\\f.txt", {}},
          {Kind::Modified, L"d\\e", {}}},
         false},
        {"names of odd lengths and non-ASCII",
         {{FILE_ACTION_ADDED, L"a"}, {FILE_ACTION_ADDED, L"Año ñandú 日本.docx"}},
         {{Kind::Added, L"a", {}}, {Kind::Added, L"Año ñandú 日本.docx", {}}},
         false},
        {"unknown action: the rest kept, the folder read again",
         {{FILE_ACTION_ADDED, L"a.txt"}, {99, L"?"}, {FILE_ACTION_REMOVED, L"b.txt"}},
         {{Kind::Added, L"a.txt", {}}, {Kind::Removed, L"b.txt", {}}},
         true},
    };
    // Many changes at once: 2000 files of one copy, each added then written.
    BufferCase many{"many changes in one buffer", {}, {}, false};
    // 4000 records come to 215,920 bytes, over three times the 64 KB a RealWatch uses by default,
    // so a long chain of offsets is followed to its end. The expected list keeps the order of the
    // records: added before modified for each name.
    for (int i = 0; i < 2000; ++i) {
        const std::wstring name = L"lote\\archivo-" + std::to_wstring(i) + L".bin";
        many.records.push_back({FILE_ACTION_ADDED, name});
        many.records.push_back({FILE_ACTION_MODIFIED, name});
        many.expected.push_back({Kind::Added, name, {}});
        many.expected.push_back({Kind::Modified, name, {}});
    }
    cases.push_back(std::move(many));

    for (const BufferCase& c : cases) {
        const std::vector<char> bytes = buffer(c.records);
        const WatchBatch got = decodeWatchBuffer(bytes.data(), DWORD(bytes.size()));
        // The changes are compared in order, and the flag separately: the unknown action must set
        // the rewalk and still keep the two good records around it.
        const bool ok = got.changes == c.expected && got.rewalk == c.rewalk;
        report(std::string("watch buffer: ") + c.name, ok, ok ? "" : describe(got));
    }
}

// What the system hands over when it lost changes, and records that do not
// fit: a rewalk, never a guess from a half record.
void brokenBuffers() {
    // The pointer is null here, so the decoder must look at the size before it reads anything.
    const WatchBatch empty = decodeWatchBuffer(nullptr, 0);
    report("watch buffer: zero bytes means rewalk", empty.rewalk && empty.changes.empty(),
           describe(empty));
    // ERROR_OPERATION_ABORTED is how a cancelled read ends, which happens at each normal stop of a
    // watch. Taking it for an overflow would ask for a rewalk of a folder nobody is watching any
    // more.
    report("watch buffer: ERROR_NOTIFY_ENUM_DIR is an overflow, other errors are not",
           isWatchOverflow(ERROR_NOTIFY_ENUM_DIR) && !isWatchOverflow(ERROR_ACCESS_DENIED) &&
               !isWatchOverflow(ERROR_OPERATION_ABORTED));

    // The packed records are 22, 14 and 18 bytes long and so start at 0, 22 and 36. The second is
    // the misaligned one.
    const std::vector<char> packed = buffer(
        {{FILE_ACTION_ADDED, L"a.txt"}, {FILE_ACTION_ADDED, L"d"}, {FILE_ACTION_REMOVED, L"d\\e"}},
        false);
    const WatchBatch unaligned = decodeWatchBuffer(packed.data(), DWORD(packed.size()));
    const std::vector<WatchChange> expected = {
        {Kind::Added, L"a.txt", {}}, {Kind::Added, L"d", {}}, {Kind::Removed, L"d\\e", {}}};
    report("watch buffer: records packed without alignment (as Wine writes them)",
           !unaligned.rewalk && unaligned.changes == expected, describe(unaligned));

    std::vector<char> cut =
        buffer({{FILE_ACTION_ADDED, L"a.txt"}, {FILE_ACTION_ADDED, L"long.txt"}});
    // The records take 24 and 28 bytes, 52 in all. With 46 left, the second header is whole but
    // its name has 10 of its 16 bytes. The last record has no padding here, so the cut reaches the
    // name itself.
    const WatchBatch truncated = decodeWatchBuffer(cut.data(), DWORD(cut.size() - 6));
    report("watch buffer: a record cut short means rewalk", truncated.rewalk, describe(truncated));

    std::vector<char> bad = buffer({{FILE_ACTION_ADDED, L"a.txt"}, {FILE_ACTION_ADDED, L"b.txt"}});
    FILE_NOTIFY_INFORMATION head;
    std::memcpy(&head, bad.data(), sizeof head);
    // The buffer is 48 bytes long and the first record now points to 112. That record is otherwise
    // intact, so the broken link alone must cause the rewalk.
    head.NextEntryOffset = DWORD(bad.size() + 64);
    std::memcpy(bad.data(), &head, sizeof head);
    const WatchBatch past = decodeWatchBuffer(bad.data(), DWORD(bad.size()));
    report("watch buffer: a next record past the end means rewalk", past.rewalk, describe(past));
}

// ---- real files -------------------------------------------------------------

std::wstring g_tmp;

// Starts from the tick count and goes up until a name is free. Any error other than a taken name
// ends the search with an empty string, which main reports as a failure to start.
std::wstring makeTempFolder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    for (unsigned i = GetTickCount();; ++i) {
        // GetTempPathW returns a path that ends in a backslash, so none is added between it and
        // the name.
        const std::wstring dir = std::wstring(base) + L"velmora-win32-" + std::to_wstring(i);
        // Creating the folder is also the test that the name is free: the call fails on an
        // existing one, so two runs at the same time cannot end up sharing a folder.
        if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
}

// Creates the file or empties an existing one. Sharing is 0, so it fails while another handle to
// the file is open. An empty text counts as success and leaves an empty file.
bool writeFile(const std::wstring& path, const std::string& text) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    // Closed before returning, so that the renames, deletes and replaces that follow do not meet a
    // handle of the test's own.
    CloseHandle(h);
    return ok;
}

// No value means the file could not be opened or read, which differs from an empty file. A
// comparison such as readFile(to) == "nuevo" is therefore false for a missing file. One read of up
// to 4096 bytes is enough for the few words the tests write.
std::optional<std::string> readFile(const std::wstring& path) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out(4096, '\0');
    DWORD read = 0;
    const bool ok = ReadFile(h, out.data(), DWORD(out.size()), &read, nullptr);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    out.resize(read);
    return out;
}

// ---- the watch on a real folder --------------------------------------------

// One overlapped ReadDirectoryChangesW on a folder, as the backend issues it.
class RealWatch {
public:
    explicit RealWatch(const std::wstring& dir, DWORD bufferBytes = 64 * 1024) {
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all, and
        // FILE_FLAG_OVERLAPPED lets collect() wait with a time limit instead of blocking in the
        // read.
        _dir =
            CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        // Manual reset and not signalled at first: the event stays set after a completion until
        // _read clears it.
        _overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // DWORD elements because ReadDirectoryChangesW needs a DWORD-aligned buffer, which a
        // vector of char does not promise. 64 KB makes 16384 elements. The size must not change
        // later, as a pending read holds the address.
        _buffer.assign(bufferBytes / sizeof(DWORD), 0);
        // The first read is issued here and not in collect(), so changes made right after
        // construction are already being recorded.
        _ok = _dir != INVALID_HANDLE_VALUE && _overlapped.hEvent && _read();
    }
    ~RealWatch() {
        if (_dir != INVALID_HANDLE_VALUE) {
            // A read is normally still pending at this point, and the system would write its
            // result into _buffer and _overlapped after they are gone.
            CancelIoEx(_dir, &_overlapped);
            DWORD bytes = 0;
            // Cancelling is just a request. The TRUE waits until the read has really ended, and
            // the handle and the event are closed after that.
            GetOverlappedResult(_dir, &_overlapped, &bytes, TRUE);
            CloseHandle(_dir);
        }
        if (_overlapped.hEvent) CloseHandle(_overlapped.hEvent);
    }
    bool ok() const { return _ok; }

    // Collects the changes the system reports until `done` holds of them or
    // `timeoutMs` passed.
    std::vector<WatchChange>
    collect(const std::function<bool(const std::vector<WatchChange>&)>& done, DWORD timeoutMs) {
        std::vector<WatchChange> seen;
        // A fixed deadline for the whole call: a steady flow of unrelated changes wakes the loop
        // but does not extend the wait.
        const ULONGLONG until = GetTickCount64() + timeoutMs;
        // The condition is tested before each wait, so the call returns at once when nothing more
        // is needed. A watch that failed to start or to read again ends the loop too.
        while (_ok && !done(seen)) {
            const ULONGLONG now = GetTickCount64();
            if (now >= until) break;
            if (WaitForSingleObject(_overlapped.hEvent, DWORD(until - now)) != WAIT_OBJECT_0) break;
            DWORD bytes = 0;
            // No waiting here, since the event has just said that the read is over. Whatever error
            // it ended with counts as lost changes.
            if (!GetOverlappedResult(_dir, &_overlapped, &bytes, FALSE)) {
                rewalks++;
            } else {
                // An overflow can also arrive as a successful read of 0 bytes, which the decoder
                // turns into a rewalk.
                const WatchBatch batch = decodeWatchBuffer(_buffer.data(), bytes);
                if (batch.rewalk) rewalks++;
                seen.insert(seen.end(), batch.changes.begin(), batch.changes.end());
            }
            // Issued after decoding, because the new read reuses the same buffer. What happens
            // between two reads is not missed: the system goes on recording for the open folder
            // handle.
            _ok = _read();
        }
        // Returned on a timeout as well, so the caller has to test its condition again to know
        // which of the two it was.
        return seen;
    }
    // Counts over the whole life of the watch and is not reset by collect(), so a caller with
    // several steps compares it before and after each.
    int rewalks = 0;

private:
    bool _read() {
        // Must come before the read is issued. Afterwards it could erase the signal of a read that
        // had already completed, and collect() would wait for nothing.
        ResetEvent(_overlapped.hEvent);
        // The size goes in bytes, not elements. The TRUE after it includes subfolders, which the
        // steps under d\e depend on. Success means the read was queued, not that changes have
        // arrived.
        return ReadDirectoryChangesW(_dir, _buffer.data(), DWORD(_buffer.size() * sizeof(DWORD)),
                                     TRUE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                         FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE,
                                     nullptr, &_overlapped, nullptr);
    }
    HANDLE _dir = INVALID_HANDLE_VALUE;
    OVERLAPPED _overlapped{};
    std::vector<DWORD> _buffer;
    bool _ok = false;
};

// Paths are relative to the watched folder, as the system reports them, and are compared exactly,
// case included.
bool contains(const std::vector<WatchChange>& seen, Kind kind, const std::wstring& path) {
    for (const WatchChange& c : seen)
        if (c.kind == kind && c.path == path) return true;
    return false;
}

// Accepts both forms of a rename from a.txt to b.txt: one Renamed change, or Removed a.txt plus
// Added b.txt when the two halves were decoded from different buffers.
bool renamed(const std::vector<WatchChange>& seen, const std::wstring& from,
             const std::wstring& to) {
    for (const WatchChange& c : seen)
        if (c.kind == Kind::Renamed && c.path == from && c.newPath == to) return true;
    // Reported as two records in two reads, the engine's view is the same.
    return contains(seen, Kind::Removed, from) && contains(seen, Kind::Added, to);
}

void realWatch() {
    const std::wstring root = g_tmp + L"\\watch";
    CreateDirectoryW(root.c_str(), nullptr);
    RealWatch watch(root);
    report("real watch: ReadDirectoryChangesW starts on a folder", watch.ok());
    if (!watch.ok()) return;

    struct Step {
        const char* name;
        std::function<bool()> act;
        std::function<bool(const std::vector<WatchChange>&)> expect;
    };
    // The order matters, since each step works on what earlier ones left: modify and rename need
    // a.txt, delete needs b.txt, and the bulk step writes into the folder d.
    const std::vector<Step> steps = {
        {"create", [&] { return writeFile(root + L"\\a.txt", ""); },
         [](const auto& s) { return contains(s, Kind::Added, L"a.txt"); }},
        {"modify", [&] { return writeFile(root + L"\\a.txt", "contenido"); },
         [](const auto& s) { return contains(s, Kind::Modified, L"a.txt"); }},
        {"rename",
         [&] { return MoveFileW((root + L"\\a.txt").c_str(), (root + L"\\b.txt").c_str()) != 0; },
         [](const auto& s) { return renamed(s, L"a.txt", L"b.txt"); }},
        {"nested folders",
         [&] {
             return CreateDirectoryW((root + L"\\d").c_str(), nullptr) &&
                    CreateDirectoryW((root + L"\\d\\e").c_str(), nullptr) &&
                    writeFile(root + L"\\d\\e\\f.txt", "x");
         },
         [](const auto& s) {
             return contains(s, Kind::Added, L"d") && contains(s, Kind::Added, L"d\\e") &&
                    contains(s, Kind::Added, L"d\\e\\f.txt");
         }},
        {"delete", [&] { return DeleteFileW((root + L"\\b.txt").c_str()) != 0; },
         [](const auto& s) { return contains(s, Kind::Removed, L"b.txt"); }},
        {"many at once",
         [&] {
             bool ok = true;
             // writeFile stands before the && so that all 200 files are attempted even after one
             // fails. The other way round, the first failure would stop the writing.
             for (int i = 0; i < 200; ++i)
                 ok = writeFile(root + L"\\d\\m" + std::to_wstring(i) + L".txt", "m") && ok;
             return ok;
         },
         [](const auto& s) {
             for (int i = 0; i < 200; ++i)
                 if (!contains(s, Kind::Added, L"d\\m" + std::to_wstring(i) + L".txt"))
                     return false;
             return true;
         }},
    };
    for (const Step& step : steps) {
        // Acting before collecting loses nothing, because a read is already pending from the
        // constructor or from the previous step.
        const bool acted = step.act();
        const int rewalksBefore = watch.rewalks;
        // Five seconds is the limit, not the usual cost: collect() returns as soon as the step's
        // changes are in. Extra changes are accepted, such as a late modification from an earlier
        // step.
        const std::vector<WatchChange> seen = watch.collect(step.expect, 5000);
        // A lost batch (rewalk) is what the backend answers with a walk; it
        // passes only for the bulk step, where the system may drop events.
        const bool bulk = std::strcmp(step.name, "many at once") == 0;
        const bool ok = acted && (step.expect(seen) || (bulk && watch.rewalks > rewalksBefore));
        WatchBatch shown{seen, watch.rewalks > rewalksBefore};
        report(std::string("real watch: ") + step.name, ok,
               ok ? "" : (acted ? "saw" + describe(shown) : "the change itself failed"));
    }
}

// A buffer far too small for what happens: the system must say it lost
// changes (0 bytes or ERROR_NOTIFY_ENUM_DIR), never hand over half of them.
void realOverflow() {
    const std::wstring root = g_tmp + L"\\overflow";
    CreateDirectoryW(root.c_str(), nullptr);
    // 64 bytes cannot hold even one of these records: "archivo-con-un-nombre-largo-0.txt" has 33
    // characters, so 12 + 66 = 78 bytes.
    RealWatch watch(root, 64);
    // Without this, a watch that never started would look like one that missed the overflow, as
    // collect() would return at once with no rewalk.
    if (!watch.ok()) {
        report("real watch: overflow of a small buffer", false, "the watch did not start");
        return;
    }
    for (int i = 0; i < 50; ++i)
        writeFile(root + L"\\archivo-con-un-nombre-largo-" + std::to_wstring(i) + L".txt", "x");
    // The condition ignores the changes and looks at the counter, so the wait ends at the first
    // rewalk. The changes seen serve just for the failure message.
    const std::vector<WatchChange> seen =
        watch.collect([&](const std::vector<WatchChange>&) { return watch.rewalks > 0; }, 3000);
    report("real watch: overflow of a small buffer asks for a rewalk", watch.rewalks > 0,
           std::to_string(seen.size()) + " changes seen, no rewalk");
}

// ---- the read-only attribute ----------------------------------------------

void readOnlyAttribute() {
    const std::wstring file = g_tmp + L"\\guard.txt";
    writeFile(file, "texto");
    // Two more attributes are set so that a setter which writes the read-only bit alone, dropping
    // the others, is caught.
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    const auto attributes = [&] { return GetFileAttributesW(file.c_str()); };

    DWORD error = setReadOnlyAttribute(file, true);
    DWORD a = attributes();
    report("read-only: set, hidden and archive kept",
           error == 0 && (a & FILE_ATTRIBUTE_READONLY) && (a & FILE_ATTRIBUTE_HIDDEN) &&
               (a & FILE_ATTRIBUTE_ARCHIVE),
           "error " + std::to_string(error) + ", attributes " + std::to_string(a));

    // OPEN_EXISTING, so that if the open is allowed after all, the file's content is not emptied
    // by the attempt.
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read straight after the open, before another call can replace the thread's last error.
    const DWORD openError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (openError == 0 && underWine())
        // Wine keeps the attribute as the file's write permission bits, which
        // do not stop a process running as root (as the tests do).
        skip("read-only: the file refuses writing",
             "Wine let this user open it for writing (as root, the permission bits do not bind)");
    else
        report("read-only: the file refuses writing", openError == ERROR_ACCESS_DENIED,
               "open for writing gave " + std::to_string(openError));

    error = setReadOnlyAttribute(file, true);
    // The whole mask is compared with the one read after the first call, so a change in any other
    // attribute fails the case too.
    report("read-only: set twice changes nothing", error == 0 && attributes() == a);

    error = setReadOnlyAttribute(file, false);
    a = attributes();
    report("read-only: cleared, hidden and archive kept",
           error == 0 && !(a & FILE_ATTRIBUTE_READONLY) && (a & FILE_ATTRIBUTE_HIDDEN) &&
               (a & FILE_ATTRIBUTE_ARCHIVE) && writeFile(file, "otro"),
           "error " + std::to_string(error) + ", attributes " + std::to_string(a));

    // Read-only is now the one attribute set, so clearing it leaves no bits at all. The case above
    // does not reach this, as hidden and archive remain there.
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    error = setReadOnlyAttribute(file, false);
    a = attributes();
    report("read-only: clearing the only attribute leaves a normal file",
           error == 0 && !(a & FILE_ATTRIBUTE_READONLY) && writeFile(file, "de nuevo"),
           "error " + std::to_string(error) + ", attributes " + std::to_string(a));

    // The attributes are queried afterwards to make sure that the failed call did not create the
    // file.
    error = setReadOnlyAttribute(g_tmp + L"\\no-existe.txt", true);
    report("read-only: a missing file is an error, nothing created",
           error == ERROR_FILE_NOT_FOUND &&
               GetFileAttributesW((g_tmp + L"\\no-existe.txt").c_str()) == INVALID_FILE_ATTRIBUTES,
           "error " + std::to_string(error));
}

// ---- the opener ---------------------------------------------------------------

void openerCommandLines() {
    // A case without an expected command line covers both the paths meant for the shell's verb and
    // the refused ones. cmdStartArguments answers nothing for either, so the difference is in the
    // case names alone.
    struct Case {
        const char* name;
        std::wstring path;
        std::optional<std::wstring> expected; // none: the shell's verb instead
    };
    // The empty "" is the window title: start takes its first quoted argument as one, and would
    // otherwise swallow the path. Inside quotes cmd leaves & ^ | < > and parentheses alone, but it
    // still expands %, a quotation mark ends the quoting and a line break ends the command, so
    // those paths get no command line.
    const std::vector<Case> cases = {
        {"plain", LR"(C:\Users\ana\Informe.docx)", LR"(/c start "" "C:\Users\ana\Informe.docx")"},
        {"spaces", LR"(C:\Mis documentos\Informe final.docx)",
         LR"(/c start "" "C:\Mis documentos\Informe final.docx")"},
        {"ampersand", LR"(C:\v\x&calc.exe&.docx)", LR"(/c start "" "C:\v\x&calc.exe&.docx")"},
        {"caret", LR"(C:\v\a^b.txt)", LR"(/c start "" "C:\v\a^b.txt")"},
        {"pipe and redirections", LR"(C:\v\a|b>c<d.txt)", LR"(/c start "" "C:\v\a|b>c<d.txt")"},
        {"parentheses", LR"(C:\v\Presupuesto (v2).xlsx)",
         LR"(/c start "" "C:\v\Presupuesto (v2).xlsx")"},
        {"non-ASCII", L"C:\\v\\Año 日本.docx", L"/c start \"\" \"C:\\v\\Año 日本.docx\""},
        {"UNC", LR"(\\servidor\compartido\a b.docx)",
         LR"(/c start "" "\\servidor\compartido\a b.docx")"},
        {"percent: shell verb", LR"(C:\v\50% descuento.docx)", std::nullopt},
        {"variable: shell verb", LR"(C:\v\%PATH%.docx)", std::nullopt},
        {"exclamation: shell verb", LR"(C:\v\!x!.docx)", std::nullopt},
        {"quotation mark: shell verb", L"C:\\v\\a\" & calc & \".docx", std::nullopt},
        {"line break: shell verb", L"C:\\v\\a\r\ncalc.docx", std::nullopt},
        {"relative: refused", L"Informe.docx", std::nullopt},
        {"option-like: refused", L"/k calc", std::nullopt},
        {"drive without separator: refused", L"C:Informe.docx", std::nullopt},
        {"trailing backslash: refused", LR"(C:\v\)", std::nullopt},
        {"empty: refused", L"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::wstring> got = cmdStartArguments(c.path);
        report(std::string("opener: ") + c.name, got == c.expected,
               got ? narrow(*got) : std::string("(shell verb)"));
    }
}

// The system's cmd runs what it is given and reports its exit code; only
// `exit` is run, nothing is launched.
void openerRunsCmd() {
    const CommandResult ok = runCmd(L"/c exit 0", 10000);
    report("opener: cmd runs and exits 0", ok.started && ok.finished && ok.exitCode == 0,
           "started " + std::to_string(ok.started) + " exit " + std::to_string(ok.exitCode) +
               " error " + std::to_string(ok.error));
    // The shell's verb on a file that is not there: refused, nothing started.
    report("opener: the shell's verb refuses a missing file",
           !shellOpen(g_tmp + L"\\no-existe.docx"));
    // 3 is neither success nor the usual 1, so the case shows that the code itself is handed back
    // and not just whether cmd failed.
    const CommandResult failed = runCmd(L"/c exit 3", 10000);
    report("opener: cmd's exit code comes back", failed.started && failed.exitCode == 3,
           "exit " + std::to_string(failed.exitCode));
}

// ---- the atomic replace ---------------------------------------------------------

void atomicReplace() {
    // Both names are in the same folder and so on the same volume, where a replace can be a rename
    // and needs no copying.
    const std::wstring from = g_tmp + L"\\nuevo.tmp";
    const std::wstring to = g_tmp + L"\\destino.txt";
    const auto reset = [&](bool withTarget) {
        // Needed before the delete, because DeleteFileW refuses a read-only file and one of the
        // cases leaves the target that way. On a free name both calls fail, which does no harm.
        SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(to.c_str());
        writeFile(from, "nuevo");
        if (withTarget) writeFile(to, "viejo");
    };

    reset(false);
    DWORD error = replaceFileAtomically(from, to);
    report("replace: onto a free name",
           error == 0 && readFile(to) == "nuevo" &&
               GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES,
           "error " + std::to_string(error));

    // Different contents on each side, "nuevo" and "viejo", show afterwards which file ended up
    // under the target name.
    reset(true);
    error = replaceFileAtomically(from, to);
    report("replace: over an existing file",
           error == 0 && readFile(to) == "nuevo" &&
               GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES,
           "error " + std::to_string(error));

    // A reader that lets others delete (as editors and indexers open files).
    reset(true);
    HANDLE reader = CreateFileW(to.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = replaceFileAtomically(from, to);
    // Held open across the replace and closed before the contents are checked, so the reader
    // affects the replace and nothing after it.
    CloseHandle(reader);
    report("replace: over a file held open with FILE_SHARE_DELETE",
           reader != INVALID_HANDLE_VALUE && error == 0 && readFile(to) == "nuevo",
           "error " + std::to_string(error));

    // A reader that forbids deleting: a clean error, both files as they were.
    reset(true);
    // Sharing for reading alone: while this handle is open, the system refuses to delete or rename
    // the target.
    reader = CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    error = replaceFileAtomically(from, to);
    CloseHandle(reader);
    report("replace: over a file held open without FILE_SHARE_DELETE fails, nothing lost",
           reader != INVALID_HANDLE_VALUE && error != 0 && readFile(to) == "viejo" &&
               readFile(from) == "nuevo",
           "error " + std::to_string(error) + ", target " + readFile(to).value_or("(missing)") +
               ", source " + readFile(from).value_or("(missing)"));

    // The engine may pull over a copy the guard made read-only: whatever the
    // system decides, the result is one whole file, never none.
    reset(true);
    SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY);
    // Success must leave the new text in the target; an error must leave the old text there and
    // the source still in place. A mix of the two fails.
    error = replaceFileAtomically(from, to);
    report("replace: over a read-only file, either replaced or both kept",
           error == 0 ? readFile(to) == "nuevo"
                      : readFile(to) == "viejo" && readFile(from) == "nuevo",
           "error " + std::to_string(error) + ", target " + readFile(to).value_or("(missing)"));

    reset(true);
    // reset() has just written the source, so it is removed here to leave the target alone.
    DeleteFileW(from.c_str());
    error = replaceFileAtomically(from, to);
    report("replace: a missing source is an error, the target kept",
           error != 0 && readFile(to) == "viejo", "error " + std::to_string(error));
}

// Deletes the contents first, since RemoveDirectoryW takes an empty folder only. Failures are
// ignored: what stays behind in the temporary folder does not alter the test result.
void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // Skipping ".." keeps the recursion from climbing out of the folder, and "." from
            // entering it again without end. In a do-while, continue goes to the condition, so the
            // search still moves on.
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            // The read-only cases may leave files that DeleteFileW would refuse. The folder test
            // below uses the attributes the search returned, which this call does not touch.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &entry));
        // Closed before the folder is removed, as an open search handle would keep it in place.
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

} // namespace

int main() {
    // Set before any test runs, because those that use real files build their paths from it.
    g_tmp = makeTempFolder();
    if (g_tmp.empty()) {
        std::printf("cannot make a temporary folder (error %lu)\n", GetLastError());
        // 2 means the tests could not start, apart from the 1 for failed cases.
        return 2;
    }
    syntheticBuffers();
    brokenBuffers();
    realWatch();
    realOverflow();
    readOnlyAttribute();
    openerCommandLines();
    openerRunsCmd();
    atomicReplace();
    // Runs after the watches are destroyed at the end of their own functions. A folder handle
    // still open would stop the removal.
    removeTree(g_tmp);
    if (g_skipped)
        std::printf("%d passed, %d failed, %d skipped\n", g_passed, g_failed, g_skipped);
    else
        std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
