// TLS material for a self-hosted service, made with the OpenSSL 3 API: a private certificate
// authority (P-256, ten years) and a server certificate signed by it whose subject alternative
// names are the given host names and IP addresses. Keys are written readable by their owner only.
// Host names are checked strictly before they reach the certificate.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hushwren::server {

// True for a DNS name (letters, digits, hyphens, dots, an optional leading "*.") or an IP literal.
bool isValidHostName(const std::string& host);

void createCertificateAuthority(const std::filesystem::path& certFile, const std::filesystem::path& keyFile);

// Raises ConfigError for an invalid host name or an unreadable authority.
void createServerCertificate(const std::filesystem::path& caCertFile, const std::filesystem::path& caKeyFile,
                             const std::vector<std::string>& hosts, const std::filesystem::path& certFile,
                             const std::filesystem::path& keyFile);

}  // namespace hushwren::server
