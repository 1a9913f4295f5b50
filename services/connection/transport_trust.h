// The certificate authorities that service connections trust: the system's, plus the extra CA
// certificates of the build setting (a self-hosted service often uses a private CA).
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace hushwren {

struct TransportTrust {
    QList<QSslCertificate> extraCaCertificates;

    // The build's trust: the extra CA file of the build settings, read once. A file that is set
    // but holds no PEM certificate raises StateError("附加的受信任证书无法读取").
    static const TransportTrust& builtIn();
    // Reads every PEM certificate of a file; none in it raises StateError.
    static TransportTrust fromFile(const QString& path);

    // The system's TLS defaults with the extra authorities added; peers are always verified.
    [[nodiscard]] QSslConfiguration sslConfiguration() const;
};

inline constexpr const char* kExtraCaUnreadableMessage = "附加的受信任证书无法读取";

}  // namespace hushwren
