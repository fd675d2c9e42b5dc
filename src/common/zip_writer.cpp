/*
 * Builds a ZIP archive of uncompressed entries on a QIODevice. add() checks each entry and keeps
 * its content, checksum and time stamp in memory; nothing reaches the device until finish(). That
 * call writes each entry's header and content in order, noting where it began, then the central
 * directory that repeats those facts, and the end record. Sizes and offsets are 32-bit fields, so
 * larger archives are refused with an Error.
 */
#include "common/zip_writer.h"

#include "common/errors.h"

#include <QIODevice>
#include <array>

namespace velmora {

namespace {

constexpr quint32 kLimit = 0xFFFFFFFFu;
constexpr quint16 kUtf8Names = 1u << 11; // general purpose flag: names are UTF-8
constexpr quint16 kVersion = 20;         // 2.0: what a stored entry with folders needs

// ZIP fields are little-endian; writing byte by byte gives that order on any processor.
void put16(QByteArray& b, quint16 v) {
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

void put32(QByteArray& b, quint32 v) {
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
}

// MS-DOS time and date, local time, two-second steps, from 1980 on.
std::pair<quint16, quint16> dosStamp(const QDateTime& when) {
    const QDateTime t = when.isValid() ? when.toLocalTime() : QDateTime::currentDateTime();
    const QDate d = t.date();
    if (d.year() < 1980) return {0, quint16((1 << 5) | 1)}; // 1980-01-01 00:00
    const QTime h = t.time();
    const quint16 time = quint16((h.hour() << 11) | (h.minute() << 5) | (h.second() / 2));
    const quint16 date =
        quint16(((std::min(d.year(), 2107) - 1980) << 9) | (d.month() << 5) | d.day());
    return {time, date};
}

} // namespace

ZipWriter::ZipWriter(QIODevice* out)
    : _out(out) {}

quint32 ZipWriter::crc32(const QByteArray& data) {
    // Built once, on first use: the remainder for each byte value, so the loop below handles a
    // whole byte per step. Empty data gives 0.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (const char ch : data)
        c = table[(c ^ quint8(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void ZipWriter::add(const QString& name, const QByteArray& content, const QDateTime& modified) {
    Entry e;
    e.name = name.toUtf8();
    // The limit counts UTF-8 bytes, not characters, because the header stores the name's length in
    // 16 bits.
    if (e.name.isEmpty() || e.name.size() > 0xFFFF)
        throw Error(QStringLiteral("Nombre no válido para el archivo ZIP: «%1»").arg(name));
    if (quint64(content.size()) >= kLimit || _entries.size() >= 0xFFFF)
        throw Error(QStringLiteral("«%1» es demasiado grande para el archivo ZIP").arg(name));
    e.content = content;
    e.crc = crc32(content);
    std::tie(e.time, e.date) = dosStamp(modified);
    _entries.append(std::move(e));
}

void ZipWriter::_write(const QByteArray& bytes) {
    // A short write counts as a failure too. The exception leaves what was already written on the
    // device.
    if (_out->write(bytes) != bytes.size())
        throw Error(
            QStringLiteral("No se pudo escribir el archivo ZIP: %1").arg(_out->errorString()));
    _size += bytes.size();
}

void ZipWriter::finish() {
    for (Entry& e : _entries) {
        // Checked before the narrowing cast, which would otherwise wrap and point the directory at
        // the wrong place.
        if (quint64(_size) >= kLimit)
            throw Error(QStringLiteral("El archivo ZIP pasaría de 4 GiB"));
        // With a first entry "a.txt" of 10 bytes, the second begins at 30 + 5 + 10 = 45: the fixed
        // header, the name and the content.
        e.offset = quint32(_size);
        QByteArray head;
        put32(head, 0x04034b50); // local file header
        put16(head, kVersion);
        put16(head, kUtf8Names);
        put16(head, 0); // stored
        put16(head, e.time);
        put16(head, e.date);
        put32(head, e.crc);
        // The checksum and sizes are known from add(), so they go straight into the header and the
        // device need not be seekable.
        put32(head, quint32(e.content.size())); // compressed = uncompressed
        put32(head, quint32(e.content.size()));
        put16(head, quint16(e.name.size()));
        put16(head, 0); // no extra field
        head += e.name;
        _write(head);
        _write(e.content);
    }
    if (quint64(_size) >= kLimit) throw Error(QStringLiteral("El archivo ZIP pasaría de 4 GiB"));
    // Taken before any directory byte is written, since the end record must give the place where
    // the directory starts.
    const quint32 directoryStart = quint32(_size);
    QByteArray directory;
    for (const Entry& e : _entries) {
        put32(directory, 0x02014b50); // central directory header
        // Made by Unix: an archive "made by" MS-DOS has its names read in the
        // DOS code page by unzip, whatever the UTF-8 flag says.
        put16(directory, quint16((3 << 8) | kVersion));
        put16(directory, kVersion);
        put16(directory, kUtf8Names);
        put16(directory, 0);
        put16(directory, e.time);
        put16(directory, e.date);
        put32(directory, e.crc);
        put32(directory, quint32(e.content.size()));
        put32(directory, quint32(e.content.size()));
        put16(directory, quint16(e.name.size()));
        put16(directory, 0);              // extra
        put16(directory, 0);              // comment
        put16(directory, 0);              // disk
        put16(directory, 0);              // internal attributes
        put32(directory, 0100644u << 16); // a regular file, rw-r--r--
        put32(directory, e.offset);
        directory += e.name;
    }
    QByteArray end;
    put32(end, 0x06054b50); // end of central directory
    // Two disk numbers, both 0 for an archive in one piece. For the same reason the entry count
    // for this disk and the total that follow are equal.
    put16(end, 0);
    put16(end, 0);
    put16(end, quint16(_entries.size()));
    put16(end, quint16(_entries.size()));
    put32(end, quint32(directory.size()));
    put32(end, directoryStart);
    put16(end, 0); // no comment
    _write(directory + end);
}

} // namespace velmora
