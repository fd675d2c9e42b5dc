// libFuzzer target: the manifest reader. Any text either fails with one of our
// errors or gives a record whose text (encode()) reads back to the same record
// and the same text; the look-ups by UUID and by folder id agree with the maps.
// The input as a name is also written in a record and read back.
#include "common/errors.h"
#include "sync_engine/manifest.h"

#include <QSet>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace velmora;

namespace {

[[noreturn]] void fault(const char* what, const QByteArray& text) {
    std::fprintf(stderr, "fuzz_manifest: %s\n%s\n", what, text.constData());
    std::abort();
}

// The indexes beside the maps say what the maps say.
void checkIndexes(const Manifest& m, const QByteArray& text) {
    QSet<QString> seen;
    for (const auto& [path, entry] : m.files) {
        if (!entry.uuid || seen.contains(*entry.uuid)) continue;
        seen.insert(*entry.uuid);
        if (m.files.firstPathOf(*entry.uuid) != path)
            fault("firstPathOf() is not the first file with the UUID", text);
    }
    for (const auto& [path, id] : m.folders) {
        if (m.folders.pathOf(id) != path || m.folders.idOf(path) != id)
            fault("the folder index disagrees with itself", text);
    }
}

// Qt drops one leading U+FEFF of a text at each read (of JSON text and of
// file names alike): a record holding a text that begins with one changes at
// each read, and is left out of the round trip.
bool beginsWithBom(const std::optional<QString>& text) {
    return text && text->startsWith(QChar(0xFEFF));
}
bool holdsTextBeginningWithBom(const Manifest& m) {
    for (const auto& [path, entry] : m.files) {
        if (beginsWithBom(path) || beginsWithBom(entry.uuid) || beginsWithBom(entry.hash))
            return true;
    }
    for (const auto& [path, id] : m.folders) {
        if (beginsWithBom(path)) return true;
    }
    return beginsWithBom(m.root);
}

bool sameRecord(const Manifest& a, const Manifest& b) {
    return a.cursor == b.cursor && a.root == b.root && a.files == b.files && a.folders == b.folders;
}

// The other way round: a record whose path, UUID, hash and root are the
// input as text (a file name can hold anything), written and read back.
void checkRecordFirst(QByteArrayView input) {
    QString name = QString::fromUtf8(input);
    while (name.startsWith(QChar(0xFEFF))) // see above
        name.remove(0, 1);
    Manifest m(QStringLiteral("unused"));
    m.files.insert(name, ManifestEntry{name, name, input.size()});
    m.folders.insert(name, input.size());
    m.cursor = input.size();
    m.root = name;
    const QByteArray text = m.encode();
    Manifest back(QStringLiteral("unused"));
    try {
        back.decode(text);
    } catch (const Error& e) {
        fault(e.what(), text);
    }
    if (!sameRecord(back, m)) fault("a record written and read back differs", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    checkRecordFirst(input);

    Manifest m(QStringLiteral("unused"));
    try {
        m.decode(input);
    } catch (const Error&) {
        return 0; // a malformed manifest: refused, as it should be
    }
    const QByteArray text = m.encode();
    checkIndexes(m, text);
    if (holdsTextBeginningWithBom(m)) return 0;

    Manifest again(QStringLiteral("unused"));
    try {
        again.decode(text);
    } catch (const Error& e) {
        fault(e.what(), text);
    }
    if (!sameRecord(again, m)) fault("decode(encode()) differs from the record", text);
    if (again.encode() != text) fault("encode() is not stable", text);
    return 0;
}
