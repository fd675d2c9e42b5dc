#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace velmora {

// Incremental SHA-256 through OpenSSL's EVP interface (SHA-NI where the CPU has
// it: several times faster than QCryptographicHash).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void add(const char* data, qsizetype size);
    void add(QByteArrayView bytes) { add(bytes.data(), bytes.size()); }
    // 64 lower-case hexadecimal digits; the object is spent afterwards.
    QString hex();

    static QString of(QByteArrayView bytes);

private:
    struct Ctx;
    std::unique_ptr<Ctx> _ctx;
};

// Hash of a whole file, read in large blocks; raises Error when the file cannot
// be read. Meant for a worker thread.
struct FileDigest {
    QString sha256;
    qint64 size = 0;
};
FileDigest hashFile(const QString& path);

} // namespace velmora
