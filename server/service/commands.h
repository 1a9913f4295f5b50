// The commands of the program. `init` prepares a data directory (configuration, TLS authority and
// server certificate, policy-signing key, access code) without ever overwriting a key that exists;
// `run` serves HTTPS and WebSockets from it until SIGINT or SIGTERM, printing one JSON "ready"
// line on standard output once it accepts connections; `migrate` copies a data directory's SQLite
// store into an empty PostgreSQL database and checks the copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hushwren::server {

struct InitOptions {
    std::filesystem::path dataDir;
    std::vector<std::string> hosts;  // empty: localhost and 127.0.0.1
    bool openService = false;        // no access code
};

struct RunOptions {
    std::filesystem::path dataDir;
    std::string listen;                  // empty: from the configuration
    std::vector<std::string> overrides;  // "dotted.key=value"
};

struct MigrateOptions {
    std::filesystem::path sourceDir;  // the data directory whose SQLite store is copied
    std::string targetUrl;            // libpq connection string or URI of an empty database
};

int runInit(const InitOptions& options);
int runService(const RunOptions& options);
int runMigrate(const MigrateOptions& options);

}  // namespace hushwren::server
