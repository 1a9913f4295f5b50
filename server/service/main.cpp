// hushwren-service: the self-hostable chat service. `init` prepares a data directory, `run` serves
// it, `migrate` moves its SQLite store into PostgreSQL. Errors are reported on standard error with
// exit status 1 (2 for a usage error).
#include <iostream>
#include <string>
#include <vector>

#include "server/service/commands.h"
#include "server/service/config.h"
#include "server/service/database.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  hushwren-service init --data-dir DIR [--host NAME ...] [--open]\n"
    "  hushwren-service run --data-dir DIR [--listen HOST:PORT] [--set KEY=VALUE ...]\n"
    "  hushwren-service migrate --from-sqlite DIR --to URL\n"
    "\n"
    "init creates DIR with config.json, a TLS authority (ca.crt) and server certificate for the\n"
    "given host names (default localhost and 127.0.0.1), the policy-signing key and an access code\n"
    "(--open: none). Existing keys are never overwritten.\n"
    "run serves HTTPS; --listen 127.0.0.1:0 picks a free port. --set overrides a configuration value,\n"
    "for example --set quotas.writesPerDevicePerDay=500. When ready it prints one JSON line.\n"
    "migrate copies the SQLite store of DIR into the empty PostgreSQL database URL (a libpq\n"
    "connection string or URI; the password may come from PGPASSWORD or ~/.pgpass instead) and\n"
    "compares every table's row count and content digest before it commits. Stop the service first.\n";

int usage(const std::string& problem) {
    std::cerr << "hushwren-service: " << problem << "\n\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hushwren::server;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("a command is required");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }

    InitOptions init;
    RunOptions run;
    MigrateOptions migrate;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        try {
            if (arg == "--data-dir") {
                init.dataDir = run.dataDir = value();
            } else if (arg == "--host" && command == "init") {
                init.hosts.push_back(value());
            } else if (arg == "--open" && command == "init") {
                init.openService = true;
            } else if (arg == "--listen" && command == "run") {
                run.listen = value();
            } else if (arg == "--set" && command == "run") {
                run.overrides.push_back(value());
            } else if (arg == "--from-sqlite" && command == "migrate") {
                migrate.sourceDir = value();
            } else if (arg == "--to" && command == "migrate") {
                migrate.targetUrl = value();
            } else {
                return usage("unknown option " + arg);
            }
        } catch (const std::invalid_argument& error) {
            return usage(error.what());
        }
    }
    if (command != "init" && command != "run" && command != "migrate") return usage("unknown command " + command);
    if (command == "migrate") {
        if (migrate.sourceDir.empty()) return usage("--from-sqlite is required");
        if (migrate.targetUrl.empty()) return usage("--to is required");
    } else if (init.dataDir.empty()) {
        return usage("--data-dir is required");
    }

    try {
        if (command == "migrate") return runMigrate(migrate);
        return command == "init" ? runInit(init) : runService(run);
    } catch (const ConfigError& error) {
        std::cerr << "hushwren-service: " << error.what() << "\n";
    } catch (const DatabaseError& error) {
        std::cerr << "hushwren-service: " << error.what() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "hushwren-service: " << error.what() << "\n";
    }
    return 1;
}
