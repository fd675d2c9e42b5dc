/*
 * Makes keys and X.509 certificates with OpenSSL and writes them as PEM files. The TestCa
 * constructor, issue and selfSigned each draw a key, fill a Request and hand it to
 * makeCertificate, whose result goes to save. A Request without an issuer gives a certificate
 * signed by its own key, which serves both the authority and selfSigned. OpenSSL failures pass
 * through ensure and become exceptions, while the smart pointers free what was made so far.
 */
#include "test_certificates.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <cstring>
#include <functional>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace velmora::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Reports the oldest error in OpenSSL's queue and then empties the queue, so that a later failure
// does not show a stale reason.
[[noreturn]] void fail(const char* step) {
    char reason[256] = "";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificate: ") + step + " failed " + reason);
}

// OpenSSL's calls answer 1 (or a pointer) on success.
void ensure(bool ok, const char* step) {
    if (!ok) fail(step);
}

// The pointer is checked before it is wrapped; the caller owns the key.
Key newKey(KeyKind kind) {
    EVP_PKEY* key = kind == KeyKind::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    ensure(key != nullptr, "making a key");
    return Key(key, &EVP_PKEY_free);
}

// "DNS:localhost,IP:127.0.0.1"
std::string altNames(const QStringList& names) {
    QStringList entries;
    for (const QString& n : names)
        entries << (QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n;
    return entries.join(u',').toStdString();
}

void addExtension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ensure(ext != nullptr, "making an extension");
    // X509_add_ext stores a copy, so the extension is freed here whatever the result, and before
    // ensure can throw and leak it.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ensure(added == 1, "adding an extension");
}

// What a certificate is: its name, its key, who signs it (none: itself),
// whether it is an authority, the names it serves, when it is valid.
struct Request {
    QString commonName;
    // The three pointers are borrowed: the caller keeps what they point to alive until
    // makeCertificate returns.
    EVP_PKEY* key = nullptr;
    X509* issuer = nullptr;
    EVP_PKEY* issuerKey = nullptr;
    bool authority = false;
    QStringList names;
    // Offsets from the current time, not absolute times: hours(-24) arrives here as -86400.
    std::chrono::seconds notBefore{0};
    std::chrono::seconds notAfter{0};
};

void setIdentity(X509* cert, const Request& r) {
    // Extensions exist only in version 3 certificates, so addExtensions depends on this.
    ensure(X509_set_version(cert, X509_VERSION_3) == 1, "setting the version");
    const Number serial(BN_new(), &BN_free);
    // At most 63 random bits keep the serial number positive and within 8 bytes, and make two
    // equal ones unlikely.
    ensure(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
           "drawing a serial number");
    ensure(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr,
           "setting the serial number");
    ensure(X509_gmtime_adj(X509_getm_notBefore(cert), long(r.notBefore.count())) != nullptr &&
               X509_gmtime_adj(X509_getm_notAfter(cert), long(r.notAfter.count())) != nullptr,
           "setting the validity");
    ensure(X509_set_pubkey(cert, r.key) == 1, "setting the key");
    X509_NAME* subject = X509_get_subject_name(cert);
    const QByteArray cn = r.commonName.toUtf8();
    ensure(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>("Velmora Test"), -1,
                                      -1, 0) == 1 &&
               X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.constData()),
                                          -1, -1, 0) == 1,
           "naming the subject");
    // A verifier looks for the parent by this name, so it must equal the signer's subject. Without
    // an issuer it is the certificate's own subject, which must be filled in by now.
    ensure(X509_set_issuer_name(cert, r.issuer ? X509_get_subject_name(r.issuer) : subject) == 1,
           "naming the issuer");
}

void addExtensions(X509* cert, const Request& r) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL whose keys the "hash" and "keyid" values below are computed from.
    // Without an issuer, both roles fall to the certificate itself.
    X509V3_set_ctx(&ctx, r.issuer ? r.issuer : cert, cert, nullptr, nullptr, 0);
    const bool rsa = EVP_PKEY_get_base_id(r.key) == EVP_PKEY_RSA;
    if (r.authority) {
        addExtension(cert, ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, ctx, NID_basic_constraints, "critical,CA:FALSE");
        // keyEncipherment is for RSA key transport; an elliptic-curve key only signs in the
        // handshake.
        addExtension(cert, ctx, NID_key_usage,
                     rsa ? "critical,digitalSignature,keyEncipherment"
                         : "critical,digitalSignature");
        addExtension(cert, ctx, NID_ext_key_usage, "serverAuth");
    }
    // Goes before the authority identifier, which for a certificate that is its own issuer is
    // taken from this extension.
    addExtension(cert, ctx, NID_subject_key_identifier, "hash");
    addExtension(cert, ctx, NID_authority_key_identifier, "keyid:always");
    if (!r.names.isEmpty()) addExtension(cert, ctx, NID_subject_alt_name, altNames(r.names));
}

Cert makeCertificate(const Request& r) {
    Cert cert(X509_new(), &X509_free);
    ensure(cert != nullptr, "making a certificate");
    // The order matters: the key identifiers need the public key set here, and the signature
    // covers names and extensions alike, so signing comes last.
    setIdentity(cert.get(), r);
    addExtensions(cert.get(), r);
    // X509_sign returns the size of the signature, hence the test for more than 0 instead of 1.
    ensure(X509_sign(cert.get(), r.issuerKey ? r.issuerKey : r.key, EVP_sha256()) > 0,
           "signing the certificate");
    return cert;
}

QByteArray pemOf(const std::function<int(BIO*)>& write) {
    const Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    ensure(bio && write(bio.get()) == 1, "writing PEM");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied into the result before
    // the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(size));
}

void writeFile(const QString& path, const QByteArray& bytes, bool secret) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("test certificate: cannot write " + path.toStdString() + ": " +
                                 f.errorString().toStdString());
    if (secret) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Writes DIR/NAME.pem and DIR/NAME-key.pem.
CertFiles save(const QString& dir, const QString& name, X509* cert, EVP_PKEY* key) {
    const CertFiles files{QDir(dir).filePath(name + QStringLiteral(".pem")),
                          QDir(dir).filePath(name + QStringLiteral("-key.pem"))};
    writeFile(files.cert, pemOf([cert](BIO* b) { return PEM_write_bio_X509(b, cert); }), false);
    writeFile(files.key, pemOf([key](BIO* b) {
                  return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
              }),
              true);
    return files;
}

} // namespace

// Holds the authority's key and certificate in memory, so issue can sign without reading the PEM
// files back.
struct TestCa::Impl {
    QString dir;
    Key key{nullptr, &EVP_PKEY_free};
    Cert cert{nullptr, &X509_free};
    CertFiles files;
};

TestCa::TestCa(const QString& dir, const QString& name, KeyKind key)
    : _d(std::make_unique<Impl>()) {
    _d->dir = dir;
    _d->key = newKey(key);
    Request r;
    r.commonName = QStringLiteral("Velmora Test CA ") + name;
    r.key = _d->key.get();
    r.authority = true;
    r.notBefore = std::chrono::hours(-24);
    r.notAfter = std::chrono::hours(24 * 30);
    _d->cert = makeCertificate(r);
    _d->files = save(dir, name, _d->cert.get(), _d->key.get());
}

TestCa::~TestCa() = default;

const CertFiles& TestCa::files() const {
    return _d->files;
}

QSslCertificate TestCa::certificate() const {
    return QSslCertificate(pemOf([this](BIO* b) { return PEM_write_bio_X509(b, _d->cert.get()); }),
                           QSsl::Pem);
}

CertFiles TestCa::issue(const QString& name, const QStringList& names,
                        std::chrono::seconds notBefore, std::chrono::seconds notAfter,
                        KeyKind key) const {
    const Key leafKey = newKey(key);
    Request r;
    r.commonName = names.value(0, name);
    r.key = leafKey.get();
    r.issuer = _d->cert.get();
    r.issuerKey = _d->key.get();
    r.names = names;
    r.notBefore = notBefore;
    r.notAfter = notAfter;
    const Cert cert = makeCertificate(r);
    return save(_d->dir, name, cert.get(), leafKey.get());
}

CertFiles TestCa::selfSigned(const QString& dir, const QString& name, const QStringList& names,
                             KeyKind key) {
    const Key leafKey = newKey(key);
    // issuer, issuerKey and authority keep their defaults, so the certificate names itself as
    // issuer, is signed with leafKey and says CA:FALSE.
    Request r;
    r.commonName = names.value(0, name);
    r.key = leafKey.get();
    r.names = names;
    r.notBefore = std::chrono::hours(-1);
    r.notAfter = std::chrono::hours(24);
    const Cert cert = makeCertificate(r);
    return save(dir, name, cert.get(), leafKey.get());
}

} // namespace velmora::test
