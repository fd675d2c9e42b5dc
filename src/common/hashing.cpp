/*
 * Computes SHA-256 digests incrementally over an OpenSSL context that each Sha256 object owns.
 * Data goes in through add() and hex() finishes the digest; of() and hashFile() wrap that sequence
 * for a buffer and a file.
 */
#include "common/hashing.h"

#include "common/errors.h"
#include "common/file_errors.h"

#include <QFile>
#include <openssl/evp.h>

namespace velmora {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256()
    : _ctx(std::make_unique<Ctx>()) {
    _ctx->md = EVP_MD_CTX_new();
    // When this throws, the already built _ctx member is destroyed and frees md; EVP_MD_CTX_free
    // accepts null.
    if (!_ctx->md || EVP_DigestInit_ex(_ctx->md, EVP_sha256(), nullptr) != 1)
        throw Error(QStringLiteral("SHA-256 no disponible"));
}

// Defaulted here because unique_ptr needs the complete Ctx to destroy it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(const char* data, qsizetype size) {
    if (size > 0) EVP_DigestUpdate(_ctx->md, data, size_t(size));
}

QString Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(_ctx->md, digest, &len);
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(len)).toHex());
}

QString Sha256::of(QByteArrayView bytes) {
    Sha256 h;
    h.add(bytes);
    return h.hex();
}

FileDigest hashFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("No se pudo leer %1: %2")
                        .arg(path, fileErrorReason(f, lastSystemError())));
    Sha256 h;
    FileDigest d;
    constexpr qint64 kBlock = 1 << 20;
    QByteArray buf(kBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buf.data(), kBlock);
        if (n < 0)
            throw Error(QStringLiteral("No se pudo leer %1: %2")
                            .arg(path, fileErrorReason(f, lastSystemError())));
        if (n == 0) break;
        h.add(buf.constData(), n);
        // Size counts the bytes actually hashed, so both results describe the same data. An empty
        // file gives size 0 and the digest of no bytes.
        d.size += n;
    }
    d.sha256 = h.hex();
    return d;
}

} // namespace velmora
