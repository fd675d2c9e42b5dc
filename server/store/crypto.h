#pragma once

#include <QByteArray>
#include <QString>

// Secrets of the server: password hashes, bearer tokens, channel signatures.
namespace velmora::server::crypto {

// Cryptographically secure random bytes (OpenSSL RAND_bytes).
QByteArray randomBytes(int count);
// `count` random bytes as lower-case hexadecimal (2 * count characters).
QString randomHex(int count);

// Lower-case hexadecimal SHA-256 of the bytes.
QString sha256Hex(QByteArrayView bytes);
// Lower-case hexadecimal HMAC-SHA256.
QString hmacSha256Hex(QByteArrayView key, QByteArrayView message);

// Salted PBKDF2-HMAC-SHA256, encoded as "pbkdf2_sha256$ITERATIONS$SALT$HASH"
// (salt and hash in base64) so the work factor can be raised later.
QString hashPassword(const QString& password);
bool verifyPassword(const QString& password, const QString& encoded);

// Constant-time comparison of two byte strings.
bool equalConstantTime(QByteArrayView a, QByteArrayView b);

} // namespace velmora::server::crypto
