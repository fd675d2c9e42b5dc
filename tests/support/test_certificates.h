#pragma once

#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

namespace velmora::test {

// Throw-away certificates for TLS tests, written as PEM files into a
// directory: a certificate authority, and server certificates it signs (or
// that sign themselves). Keys carry no passphrase. Failures throw
// std::runtime_error.
//
//   TestCa ca(dir.path());                     // ca.pem, ca-key.pem
//   const CertFiles server = ca.issue("server", {"localhost", "127.0.0.1"});
//   const CertFiles old = ca.issue("old", {"localhost"}, -48h, -24h);  // expired
//   const CertFiles stray = TestCa::selfSigned(dir.path(), "stray", {"localhost"});
//   QSslConfiguration c;  c.setCaCertificates({ca.certificate()});   // trusts `server`
enum class KeyKind { Ec, Rsa }; // P-256 or RSA 2048

struct CertFiles {
    QString cert; // DIR/NAME.pem
    QString key;  // DIR/NAME-key.pem
};

class TestCa {
public:
    // A new authority, valid from a day ago for thirty days, written to
    // DIR/NAME.pem and DIR/NAME-key.pem.
    explicit TestCa(const QString& dir, const QString& name = QStringLiteral("ca"),
                    KeyKind key = KeyKind::Ec);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const CertFiles& files() const;
    QSslCertificate certificate() const;

    // A server certificate signed by this authority for `names`, each a DNS
    // name or an IP address, valid from now + notBefore to now + notAfter
    // (negative offsets lie in the past); written to DIR/NAME.pem and
    // DIR/NAME-key.pem.
    CertFiles issue(const QString& name, const QStringList& names,
                    std::chrono::seconds notBefore = std::chrono::hours(-1),
                    std::chrono::seconds notAfter = std::chrono::hours(24),
                    KeyKind key = KeyKind::Ec) const;

    // A server certificate signed by its own key: no authority vouches for it.
    static CertFiles selfSigned(const QString& dir, const QString& name, const QStringList& names,
                                KeyKind key = KeyKind::Ec);

private:
    struct Impl;
    std::unique_ptr<Impl> _d;
};

} // namespace velmora::test
