// Loading the extra trusted CA certificates.
#include "services/connection/transport_trust.h"

#include <QFile>
#include <QSsl>

#include "core/errors.h"
#include "services/connection/build_settings.h"

namespace hushwren {

const TransportTrust& TransportTrust::builtIn() {
    static const TransportTrust trust = [] {
        const QString file = BuildSettings::current().extraCaFile;
        return file.isEmpty() ? TransportTrust{} : fromFile(file);
    }();
    return trust;
}

TransportTrust TransportTrust::fromFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(kExtraCaUnreadableMessage);
    const auto certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty()) throw StateError(kExtraCaUnreadableMessage);
    return TransportTrust{certificates};
}

QSslConfiguration TransportTrust::sslConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!extraCaCertificates.isEmpty()) configuration.addCaCertificates(extraCaCertificates);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

}  // namespace hushwren
