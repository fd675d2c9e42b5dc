#pragma once

#include <QString>
#include <optional>

namespace velmora {

// A single path component that stays where it is put: not empty, not "." or
// "..", without "/", "\\" or NUL.
bool isSafeComponent(const QString& name);

// A relative path ("a/b/c") whose every component is safe.
bool isSafeRelativePath(const QString& rel);

// The rules a file system sets on names beyond isSafeComponent. Windows
// refuses its device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9 and the
// superscript COM¹-³, LPT¹-³, with or without an extension), names ending in
// a dot or a space, the characters
// <>:"|?* and control characters, and names longer than 255 UTF-16 units;
// POSIX systems refuse names longer than 255 bytes of UTF-8.
enum class NameRule { Posix, Windows };
NameRule hostNameRule();

// Whether the file system holding `dir` takes two names that differ only in
// case for one file (FAT and exFAT drives, SMB shares, macOS and Windows
// disks): found by making a file with a mixed-case name there, looking it up
// by another case and removing it. None when the probe cannot be made (the
// folder cannot be written).
std::optional<bool> ignoresCase(const QString& dir);
// The rule for a folder whose file system ignores case or not (none: not
// known): such a file system holds names as Windows does; otherwise this
// system's rule.
NameRule nameRuleFor(std::optional<bool> ignoresCase);

// Why this system could not hold a file or folder of this name (in the words
// the activity log shows), or none when it can.
std::optional<QString> refusedNameReason(const QString& name, NameRule rule = hostNameRule());

// The key under which the file system holds a name: two names with the same
// key are one file or folder there. Windows (NTFS) compares names without
// regard to case, one UTF-16 unit at a time through its table of upper-case
// letters, and without normalising them: "Informe.docx" and "INFORME.DOCX"
// are one place, "straße" and "STRASSE" are two, and so are a composed "é"
// and "e" followed by a combining accent. POSIX systems compare the bytes.
// The key of a relative path ("a/b/c") is the path of its components' keys.
QString nameKey(const QString& name, NameRule rule = hostNameRule());

} // namespace velmora
