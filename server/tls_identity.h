#pragma once

#include <QByteArray>
#include <QSsl>
#include <QSslConfiguration>
#include <QString>
#include <optional>

namespace velmora::server {

// The certificate and private key the server presents on both its ports,
// read from PEM files and checked to belong together.
struct TlsIdentity {
    // The server's certificate first, then any intermediate ones.
    QByteArray certificateChain;
    // Without a passphrase.
    QByteArray privateKey;
    QSsl::KeyAlgorithm keyAlgorithm = QSsl::Rsa;

    // Reads both files; none, with a one-line reason, when they are not a
    // certificate and the RSA or EC key that goes with it.
    static std::optional<TlsIdentity> load(const QString& certificateFile, const QString& keyFile,
                                           QString* error);

    // For Qt's server sockets (the realtime server): this identity, clients
    // not asked for certificates.
    QSslConfiguration serverConfiguration() const;
};

} // namespace velmora::server
