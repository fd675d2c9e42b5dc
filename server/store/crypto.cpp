/*
 * Wraps OpenSSL's random source, HMAC and PBKDF2, and turns their failures into
 * std::runtime_error. hashPassword draws a fresh salt and puts it in the result with the iteration
 * count; verifyPassword reads both back, derives the hash again and compares the two with
 * equalConstantTime. An encoding that does not parse gives false, not an exception.
 */
#include "store/crypto.h"

#include "common/hashing.h"

#include <QStringList>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace velmora::server::crypto {

namespace {
constexpr int kIterations = 600000; // current recommendation for PBKDF2-HMAC-SHA256
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int iterations) {
    QByteArray out(kHashBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), kHashBytes,
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}
} // namespace

QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("no secure random source");
    return out;
}

QString randomHex(int count) {
    return QString::fromLatin1(randomBytes(count).toHex());
}

QString sha256Hex(QByteArrayView bytes) {
    return Sha256::of(bytes);
}

QString hmacSha256Hex(QByteArrayView key, QByteArrayView message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size()), out,
              &len))
        throw std::runtime_error("HMAC failed");
    // HMAC sets len to 32 for SHA-256, so only that part of the buffer is used and the result has
    // 64 characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), len).toHex());
}

QString hashPassword(const QString& password) {
    const QByteArray salt = randomBytes(kSaltBytes);
    const QByteArray hash = pbkdf2(password.toUtf8(), salt, kIterations);
    // Base64 has no '$', so the split in verifyPassword finds four parts. The 16-byte salt takes
    // 24 characters and the 32-byte hash 44.
    return QStringLiteral("pbkdf2_sha256$%1$%2$%3")
        .arg(kIterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

bool verifyPassword(const QString& password, const QString& encoded) {
    const QStringList parts = encoded.split(u'$');
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2_sha256")) return false;
    bool ok = false;
    // The count comes from the stored text, not from kIterations, so hashes made with another
    // count still verify.
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1) return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    // pbkdf2 returns kHashBytes bytes, so another length could not match; checking here saves the
    // slow derivation.
    if (expected.size() != kHashBytes) return false;
    return equalConstantTime(pbkdf2(password.toUtf8(), salt, iterations), expected);
}

bool equalConstantTime(QByteArrayView a, QByteArrayView b) {
    // Unequal lengths return at once; the time is independent of the content only for inputs of
    // equal size.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

} // namespace velmora::server::crypto
