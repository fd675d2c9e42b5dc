#pragma once

#include <QString>

namespace velmora::server {

// File contents, content-addressed by SHA-256: blobs/ab/abcdef… (one copy per
// distinct content, shared by every version that has it).
class BlobStore {
public:
    explicit BlobStore(QString root);

    // A SHA-256 as blobs are named: 64 lower-case hexadecimal digits.
    static bool isHash(const QString& s);

    QString pathFor(const QString& sha256) const;
    bool contains(const QString& sha256) const;
    // Moves a finished temporary file into place under its hash (or drops it
    // when that content is already stored). Raises std::runtime_error.
    void adopt(const QString& tempPath, const QString& sha256);
    // Stores bytes held in memory (small contents: the demo seed).
    QString putBytes(const QByteArray& bytes);
    QString root() const { return _root; }

private:
    QString _root;
};

} // namespace velmora::server
