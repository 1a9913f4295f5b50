// The throw-away PostgreSQL server of a test or benchmark run (scripts/with-postgres.sh starts it
// and names it in HUSHWREN_TEST_POSTGRES): a fresh database on it per service.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hushwren::testing {

// The PostgreSQL server that scripts/with-postgres.sh started for this run (its connection string),
// or none: then the services of the tests keep their data in SQLite.
std::optional<std::string> testPostgres();
// A new, empty database on that server; returns its connection string.
std::string freshPostgresDatabase();
// The `run --set` settings that put a service on the given database.
std::vector<std::string> postgresSettings(const std::string& url);

}  // namespace hushwren::testing
