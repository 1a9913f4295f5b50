// `hushwren-service init`: creates what is missing in the data directory and keeps what exists.
#include <sys/stat.h>

#include <iostream>

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/random.h"
#include "server/service/certificates.h"
#include "server/service/commands.h"
#include "server/service/config.h"
#include "server/service/policy_issuer.h"

namespace hushwren::server {

// Creates each missing piece of the data directory and keeps every one that exists, then prints
// one JSON line describing the result; bad hosts or a half-present file pair raise ConfigError.
int runInit(const InitOptions& options) {
    namespace fs = std::filesystem;
    const fs::path dir = options.dataDir;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);

    Json created = Json::array();
    ServiceConfig config;
    const fs::path configPath = dir / kConfigFileName;
    // An existing configuration is read and kept as it is, so hosts given now are only warned
    // about, and the certificate below is issued for the configuration's hosts.
    if (fs::exists(configPath)) {
        config = ServiceConfig::fromJson(readConfigDocument(dir));
        if (!options.hosts.empty() && options.hosts != config.hosts) {
            std::cerr << "hushwren-service: the existing configuration keeps its hosts; delete "
                      << (dir / config.certificateFile).string() << " and " << (dir / config.keyFile).string()
                      << " and set \"hosts\" in " << configPath.string() << " to issue a new certificate\n";
        }
    } else {
        if (!options.hosts.empty()) config.hosts = options.hosts;
        // Host names are checked only when a new configuration is written.
        for (const auto& host : config.hosts) {
            if (!isValidHostName(host)) throw ConfigError("\"" + host + "\" is not a valid host name or IP address");
        }
        // 18 random bytes give a 24-character base64 access code.
        if (!options.openService) config.accessCode = b64(randomBytes(18));
        writePrivateFile(configPath, config.toJson().dump(2) + "\n");
        created.push_back(kConfigFileName);
    }

    const CryptoService crypto;
    const auto keyPath = resolveInDataDir(dir, config.policySigningKeyFile);
    // The key is listed only when createKeyFile reports that it made the file.
    if (PolicyIssuer::createKeyFile(keyPath)) created.push_back(config.policySigningKeyFile);

    const auto caCert = resolveInDataDir(dir, config.caFile);
    // The CA key sits next to the CA certificate with its extension replaced, so a CA file named
    // ca.crt pairs with ca.key.
    const auto caKey = fs::path(caCert).replace_extension(".key");
    // If exactly one half of the pair exists, init stops with an error naming both paths instead
    // of creating the other half.
    if (fs::exists(caCert) != fs::exists(caKey)) {
        throw ConfigError("only one of " + caCert.string() + " and " + caKey.string() + " exists; restore the other");
    }
    if (!fs::exists(caCert)) {
        createCertificateAuthority(caCert, caKey);
        created.push_back(config.caFile);
    }
    const auto cert = resolveInDataDir(dir, config.certificateFile);
    const auto key = resolveInDataDir(dir, config.keyFile);
    if (fs::exists(cert) != fs::exists(key)) {
        throw ConfigError("only one of " + cert.string() + " and " + key.string() + " exists; restore the other");
    }
    if (!fs::exists(cert)) {
        // The server certificate is issued from the CA above, which was either kept or created
        // just before.
        createServerCertificate(caCert, caKey, config.hosts, cert, key);
        created.push_back(config.certificateFile);
    }

    Json line = Json::object();
    line["event"] = "initialized";
    line["dataDir"] = fs::absolute(dir).string();
    // Lists only the files created in this run, so it is an empty array when everything already
    // existed.
    line["created"] = std::move(created);
    line["policyKey"] = PolicyIssuer::loadKey(crypto, keyPath).publicKey;
    line["accessCode"] = config.accessCode;
    line["caFile"] = fs::absolute(caCert).string();
    std::cout << dumpJson(line) << std::endl;
    return 0;
}

}  // namespace hushwren::server
