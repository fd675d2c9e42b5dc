/*
 * Reads a certificate chain and a private key from two PEM files and yields them as one identity
 * once OpenSSL and then Qt have accepted them. The checks run in a fixed order, each relying on
 * the one before: files readable, certificate parsed, key parsed, key type known, key matching the
 * certificate, key usable by Qt. The first that fails writes its reason through the error pointer
 * and ends the load without a value. What is kept is the PEM text itself, parsed again whenever a
 * socket configuration is asked for.
 */
#include "tls_identity.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velmora::server {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::optional<QByteArray> readAll(const QString& path, const char* what, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the TLS %1 %2: %3")
                     .arg(QLatin1String(what), path, f.errorString());
        return std::nullopt;
    }
    return f.readAll();
}

Bio memoryBio(const QByteArray& bytes) {
    // The BIO reads straight from the array's memory without copying it, so `bytes` must outlive
    // the returned handle.
    return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())), &BIO_free);
}

// A key with a passphrase is refused rather than asked for on the terminal.
int noPassphrase(char*, int, int, void*) {
    // A negative length tells OpenSSL that no passphrase was obtained, so reading an encrypted key
    // ends in a null key.
    return -1;
}

Certificate readCertificate(const QByteArray& pem) {
    const Bio bio = memoryBio(pem);
    // Reads just the first certificate in the text; this is the one the key is later matched
    // against, so the server's own must come before the intermediate ones.
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

Key readKey(const QByteArray& pem) {
    const Bio bio = memoryBio(pem);
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr), &EVP_PKEY_free);
}

std::optional<QSsl::KeyAlgorithm> qtAlgorithm(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return QSsl::Rsa;
    case EVP_PKEY_EC:
        return QSsl::Ec;
    default:
        return std::nullopt;
    }
}

} // namespace

// `error` must not be null, since each failure path writes through it; on success it is left
// untouched.
std::optional<TlsIdentity> TlsIdentity::load(const QString& certificateFile, const QString& keyFile,
                                             QString* error) {
    const auto certPem = readAll(certificateFile, "certificate", error);
    if (!certPem) return std::nullopt;
    const auto keyPem = readAll(keyFile, "key", error);
    if (!keyPem) return std::nullopt;
    // What OpenSSL could not read is told here, not by a later call.
    ERR_clear_error();
    const Certificate cert = readCertificate(*certPem);
    if (!cert) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(certificateFile);
        return std::nullopt;
    }
    const Key key = readKey(*keyPem);
    // Cleared before the null test, so neither outcome leaves entries in this thread's OpenSSL
    // error queue.
    ERR_clear_error();
    if (!key) {
        *error = QStringLiteral("%1 holds no PEM private key without a passphrase").arg(keyFile);
        return std::nullopt;
    }
    const auto algorithm = qtAlgorithm(key.get());
    if (!algorithm) {
        *error = QStringLiteral("%1 is neither an RSA nor an EC key").arg(keyFile);
        return std::nullopt;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        *error = QStringLiteral("the key in %1 does not match the certificate in %2")
                     .arg(keyFile, certificateFile);
        return std::nullopt;
    }
    TlsIdentity id{*certPem, *keyPem, *algorithm};
    // Qt parses the key with its own code and gives a null key for what it cannot use, even when
    // OpenSSL read it without trouble.
    if (id.serverConfiguration().privateKey().isNull()) {
        *error = QStringLiteral("%1: the key cannot be used by Qt's TLS backend").arg(keyFile);
        return std::nullopt;
    }
    return id;
}

QSslConfiguration TlsIdentity::serverConfiguration() const {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificateChain(QSslCertificate::fromData(certificateChain, QSsl::Pem));
    c.setPrivateKey(QSslKey(privateKey, keyAlgorithm, QSsl::Pem, QSsl::PrivateKey));
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    c.setProtocol(QSsl::TlsV1_2OrLater);
    return c;
}

} // namespace velmora::server
