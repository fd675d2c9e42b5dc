#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

class QIODevice;

namespace velmora {

// A plain ZIP archive of whole files kept as they are (the "stored" method,
// each with its CRC-32), which every unzip tool reads: enough for the
// diagnostic archive, whose biggest part is a text log. Qt's own writer is
// private API. Names are UTF-8 with "/" between folders. No ZIP64: an archive
// stays under 4 GiB and 65,535 entries, and an entry past that raises Error.
class ZipWriter {
public:
    // Writes to `out`, already open for writing; nothing is written before finish().
    explicit ZipWriter(QIODevice* out);

    void add(const QString& name, const QByteArray& content,
             const QDateTime& modified = QDateTime::currentDateTime());
    // Writes the entries and the central directory. Raises Error when the
    // device refuses a write.
    void finish();

    static quint32 crc32(const QByteArray& data);

private:
    struct Entry {
        QByteArray name;
        QByteArray content;
        quint32 crc = 0;
        quint16 time = 0;
        quint16 date = 0;
        quint32 offset = 0;
    };
    void _write(const QByteArray& bytes);

    QIODevice* _out;
    QList<Entry> _entries;
    qint64 _size = 0;
};

} // namespace velmora
