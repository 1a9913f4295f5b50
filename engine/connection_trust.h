// What a self-hosted service asks its users to trust besides its address and access code: the
// public key that signs its participation policy (when it is not the build's own) and the CA
// certificates of its private authority. Both are public values, kept in the profile's data
// directory as "connection-trust-v1.json" ({"v": 1, "policyKey", "caCertificates"}), written
// atomically and readable by the owner only.
#pragma once

#include <optional>
#include <string>

#include <QString>

namespace hushwren {

struct ConnectionTrust {
    std::string policyKey;  // b64 of a 32-byte Ed25519 key; empty: the build's key
    QString caCertificates;  // PEM; empty: the system's authorities only

    [[nodiscard]] bool empty() const { return policyKey.empty() && caCertificates.isEmpty(); }

    // Checks both values: "策略公钥无效" for a key that is not canonical base64url of 32 bytes,
    // "附加的受信任证书无法读取" for text holding no PEM certificate. Raises FormatError.
    void validate() const;
    // Reads a PEM file for caCertificates (FormatError when unreadable or without a certificate).
    static QString readCertificates(const QString& path);

    // The stored trust of a profile directory; none when nothing is stored. A damaged file raises
    // FormatError("连接信任设置已损坏").
    static std::optional<ConnectionTrust> load(const QString& directory);
    // Stores it (or removes the file when empty).
    void save(const QString& directory) const;

    bool operator==(const ConnectionTrust&) const = default;
};

inline constexpr const char* kConnectionTrustFileName = "connection-trust-v1.json";

}  // namespace hushwren
