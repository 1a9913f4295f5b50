// The service configuration: one JSON file in the data directory ("config.json"), which `init`
// writes with defaults and `run` reads, with command-line overrides (`--listen`, `--set a.b=value`)
// applied on top. Reading validates every value and refuses unknown keys, so a typo in the file
// stops the service with a message naming the key instead of being silently ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace hushwren::server {

class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
};

struct PolicyConfig {
    std::int64_t minClientBuild = 12;
    std::int64_t protocolVersion = 2;
    std::int64_t privacyEpoch = 2;
    std::int64_t policyRevision = 1;
    std::int64_t lifetimeSeconds = 900;  // at most 900 (15 minutes)
};

struct IceConfig {
    std::vector<std::string> stunUrls;
    std::vector<std::string> turnUrls;
    std::string turnSecret;                      // shared secret for time-limited TURN credentials
    std::int64_t credentialLifetimeSeconds = 3600;
};

struct QuotaConfig {
    std::int64_t writesPerDevicePerDay = 20000;           // 0 = unlimited
    std::int64_t mediaBytesPerDevicePerDay = 268435456;   // 0 = unlimited
    std::int64_t mediaBytesPerGroup = 268435456;          // storage cap of one group's voice media
};

struct RateLimitConfig {
    std::int64_t requestsPerMinute = 1200;  // per device; 0 = unlimited
    std::int64_t burst = 300;               // requests a device may make at once
    // Failed signatures per client address before that address's failures are answered slowly
    // and end their connection (valid requests are never refused for them); 0 = unlimited.
    std::int64_t failedAuthPerMinute = 120;
};

struct LimitsConfig {
    std::int64_t maxBodyBytes = 65536;
    std::int64_t maxMediaBodyBytes = 1572864;
    std::int64_t maxFrameBytes = 65536;
    // Open connections in all (WebSockets included); 0: as many as the open-files limit allows.
    // Either way the service keeps descriptors in reserve for its own files.
    std::int64_t maxConnections = 0;
    std::int64_t maxConnectionsPerAddress = 128;  // HTTP and WebSocket, from one client address
    std::int64_t maxSocketsPerAddress = 96;       // WebSockets from one client address
    std::int64_t maxSocketsPerDevice = 64;        // WebSockets of one device, over all its groups
    std::int64_t maxMembers = 50;
    std::int64_t maxGroupsPerDevice = 500;
    std::int64_t maxJsonDepth = 16;
    std::int64_t maxInviteLifetimeSeconds = 604800;
};

struct PresenceConfig {
    std::int64_t ttlSeconds = 60;
    std::int64_t watchLeaseSeconds = 600;  // 60 .. 900
};

// Where the service keeps its data: "sqlite" (the file `databaseFile` in the data directory) or
// "postgresql" (the database that `url`, a libpq connection string or URI, names; several service
// instances may share it). The password of `url` never appears in a log line or an error text.
struct StorageConfig {
    std::string kind = "sqlite";
    std::string url;
};

struct ServiceConfig {
    std::string listen = "127.0.0.1:8443";
    std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
    std::string accessCode;  // empty: an open service
    std::string certificateFile = "server.crt";
    std::string keyFile = "server.key";
    std::string caFile = "ca.crt";
    std::string policySigningKeyFile = "policy-signing.key";
    std::string databaseFile = "service.db";
    StorageConfig storage;
    PolicyConfig policy;
    std::int64_t ticketLifetimeSeconds = 900;  // at most 900
    PresenceConfig presence;
    IceConfig ice;
    QuotaConfig quotas;
    RateLimitConfig rateLimits;
    std::int64_t mediaRetentionDays = 30;  // 0 = keep forever
    // History a newly admitted member may read: its floor is this long before it joined.
    std::int64_t admissionHistorySeconds = 86400;
    LimitsConfig limits;
    bool logRequests = false;

    // Validates every value; raises ConfigError naming the first offending key.
    static ServiceConfig fromJson(const Json& json);
    [[nodiscard]] Json toJson() const;
};

inline constexpr const char* kConfigFileName = "config.json";

// Applies one "dotted.key=value" override to a configuration document. The value is read as JSON
// when it parses as JSON and taken as a text otherwise, so `--set quotas.writesPerDevicePerDay=5`
// and `--set accessCode=abc` both do what they say.
void applyOverride(Json& document, const std::string& assignment);

// Reads and parses the configuration file of a data directory; raises ConfigError.
Json readConfigDocument(const std::filesystem::path& dataDir);

// Writes a file readable only by its owner (mode 0600), replacing it atomically.
void writePrivateFile(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; raises ConfigError when it cannot.
std::string readWholeFile(const std::filesystem::path& path);

// A path of the configuration, taken relative to the data directory unless absolute.
std::filesystem::path resolveInDataDir(const std::filesystem::path& dataDir, const std::string& path);

}  // namespace hushwren::server
