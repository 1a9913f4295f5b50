/*
 * Reads, checks and stores a profile's connection trust as a small versioned JSON file. validate()
 * requires the policy key to decode to exactly 32 bytes and any certificate text to parse as at
 * least one PEM certificate. load() and save() both run it, so invalid values are neither loaded
 * nor written. load() reports every problem, validation included, as the single damaged-file
 * error, while save() passes validation errors through unchanged and raises StateError on I/O
 * failure.
 */
#include "engine/connection_trust.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSslCertificate>

#include "core/base64.h"
#include "core/errors.h"
#include "core/json.h"

namespace hushwren {

namespace {

constexpr const char* kPolicyKeyMessage = "策略公钥无效";
constexpr const char* kCertificatesMessage = "附加的受信任证书无法读取";
constexpr const char* kDamagedMessage = "连接信任设置已损坏";
// Files over 1 MiB are rejected before anything is read.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

}  // namespace

void ConnectionTrust::validate() const {
    if (!policyKey.empty()) {
        const auto key = unb64Canonical(policyKey);
        if (!key || key->size() != 32) throw FormatError(kPolicyKeyMessage);
    }
    if (!caCertificates.isEmpty() && QSslCertificate::fromData(caCertificates.toUtf8(), QSsl::Pem).isEmpty()) {
        throw FormatError(kCertificatesMessage);
    }
}

QString ConnectionTrust::readCertificates(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) throw FormatError(kCertificatesMessage);
    const QByteArray data = file.readAll();
    if (QSslCertificate::fromData(data, QSsl::Pem).isEmpty()) throw FormatError(kCertificatesMessage);
    return QString::fromUtf8(data);
}

std::optional<ConnectionTrust> ConnectionTrust::load(const QString& directory) {
    QFile file(QDir(directory).filePath(kConnectionTrustFileName));
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) throw FormatError(kDamagedMessage);
    const auto json = parseJson(file.readAll().toStdString());
    // A missing "v" yields null, which is not 1, so unversioned files count as damaged.
    if (!json || !json->is_object() || json->value("v", Json()) != 1) throw FormatError(kDamagedMessage);
    ConnectionTrust trust;
    // Absent fields default to empty strings, meaning the build's key or the system authorities;
    // present non-string fields are rejected.
    const auto policyKey = json->value("policyKey", Json(""));
    const auto certificates = json->value("caCertificates", Json(""));
    if (!policyKey.is_string() || !certificates.is_string()) throw FormatError(kDamagedMessage);
    trust.policyKey = policyKey.get<std::string>();
    trust.caCertificates = QString::fromStdString(certificates.get<std::string>());
    try {
        trust.validate();
    } catch (const FormatError&) {
        throw FormatError(kDamagedMessage);
    }
    return trust;
}

void ConnectionTrust::save(const QString& directory) const {
    validate();
    QDir().mkpath(directory);
    const QString path = QDir(directory).filePath(kConnectionTrustFileName);
    // Removing the file for an empty trust makes a later load() return none.
    if (empty()) {
        QFile::remove(path);
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw StateError("无法保存连接信任设置");
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const Json json{{"v", 1}, {"policyKey", policyKey}, {"caCertificates", caCertificates.toStdString()}};
    file.write(QByteArray::fromStdString(dumpJson(json)));
    // QSaveFile only replaces the existing file on a successful commit, so a failed write leaves
    // the old settings intact.
    if (!file.commit()) throw StateError("无法保存连接信任设置");
}

}  // namespace hushwren
