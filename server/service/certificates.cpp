/*
 * Creates a self-signed certificate authority and server certificates it signs, writing each key
 * and certificate as PEM. Both paths share the same steps: a fresh P-256 key, a v3 certificate
 * with a random serial, a name, extensions built against the issuer, then a SHA-256 signature. The
 * server path validates every host before reading the authority's files and copies the authority's
 * subject as its issuer name. Keys are written before certificates, and any OpenSSL failure
 * becomes a ConfigError.
 */
#include "server/service/certificates.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "server/service/config.h"

namespace hushwren::server {
namespace {

// One overload per OpenSSL type, so Owned<T> releases each object with its own free function on
// every exit path, thrown errors included.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const std::string& what) { throw ConfigError("cannot create " + what); }

// inet_pton writes at most 16 bytes, enough for IPv4 or IPv6; only the result code is used.
bool isIpLiteral(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

Owned<EVP_PKEY> newKey() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) fail("a key pair");
    return key;
}

// Version value 2 is X.509 v3, which extensions require. The 128-bit serial has its top bit
// cleared so that, read big-endian, it is positive. notBefore is set an hour back; notAfter lies
// days × 86400 s ahead, 825 days being 71,280,000 s.
Owned<X509> newCertificate(EVP_PKEY* key, long days) {
    Owned<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) fail("a certificate");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("a certificate serial");
    serial[0] &= 0x7f;
    Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("a certificate serial");
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L) || X509_set_pubkey(cert.get(), key) != 1) {
        fail("a certificate");
    }
    return cert;
}

void setName(X509_NAME* name, const std::string& commonName) {
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Hushwren"), -1,
                                   -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1) {
        fail("a certificate name");
    }
}

// The context names issuer and subject so that "hash" and "keyid:always" can be derived from their
// keys.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("a certificate extension");
}

// Writes through the callback into a memory BIO and copies the bytes out; a callback result other
// than 1 fails.
std::string pem(const std::function<int(BIO*)>& write) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) fail("a PEM file");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// writePrivateFile creates the file readable by its owner only; a certificate is public, so it is
// then opened to 0644.
void writeCertificate(const std::filesystem::path& path, X509* cert) {
    const auto text = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
    writePrivateFile(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// The key is written unencrypted, and the in-memory PEM copy is wiped once it is on disk.
void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    auto text = pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    writePrivateFile(path, text);
    OPENSSL_cleanse(text.data(), text.size());
}

// The memory BIO reads from text without copying, so text stays alive for the whole parse; any
// read failure names the file.
template <typename T, typename Read>
Owned<T> readPem(const std::filesystem::path& path, Read read) {
    const std::string text = readWholeFile(path);
    Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Owned<T> value(bio ? read(bio.get()) : nullptr);
    if (!value) throw ConfigError("cannot read " + path.string());
    return value;
}

}  // namespace

// IP literals pass first. Otherwise a leading "*." is stripped once, then the rest must be ASCII
// letters, digits, hyphens and dots with no leading or trailing dot, no leading hyphen and no
// empty label: "*.a.lan" passes, "a..b" and "*." fail.
bool isValidHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    if (isIpLiteral(host)) return true;
    std::string rest = host.rfind("*.", 0) == 0 ? host.substr(2) : host;
    if (rest.empty() || rest.front() == '.' || rest.back() == '.' || rest.front() == '-') return false;
    for (const char c : rest) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return rest.find("..") == std::string::npos;
}

// pathlen:0 lets the authority sign end-entity certificates only; it signs itself and lasts 3650
// days.
void createCertificateAuthority(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) {
    auto key = newKey();
    auto cert = newCertificate(key.get(), 3650);
    setName(X509_get_subject_name(cert.get()), "Hushwren service CA");
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) fail("the authority");
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    addExtension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("the authority");
    writeKey(keyFile, key.get());
    writeCertificate(certFile, cert.get());
}

void createServerCertificate(const std::filesystem::path& caCertFile, const std::filesystem::path& caKeyFile,
                             const std::vector<std::string>& hosts, const std::filesystem::path& certFile,
                             const std::filesystem::path& keyFile) {
    if (hosts.empty()) throw ConfigError("at least one host name is needed for the certificate");
    std::string names;
    for (const auto& host : hosts) {
        if (!isValidHostName(host)) throw ConfigError("\"" + host + "\" is not a valid host name or IP address");
        if (!names.empty()) names += ",";
        names += (isIpLiteral(host) ? "IP:" : "DNS:") + host;
    }
    auto caCert = readPem<X509>(caCertFile, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); });
    auto caKey = readPem<EVP_PKEY>(caKeyFile,
                                   [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); });

    auto key = newKey();
    auto cert = newCertificate(key.get(), 825);
    setName(X509_get_subject_name(cert.get()), hosts.front());
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) != 1) fail("the server certificate");
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), caCert.get(), NID_subject_alt_name, names);
    addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
    addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) fail("the server certificate");
    writeKey(keyFile, key.get());
    writeCertificate(certFile, cert.get());
}

}  // namespace hushwren::server
