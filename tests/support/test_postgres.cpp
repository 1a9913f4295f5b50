/*
 * Reads the PostgreSQL server of the run from the HUSHWREN_TEST_POSTGRES variable, creates a new
 * empty database on it through libpq, and turns a connection string into the service settings that
 * select PostgreSQL storage. freshPostgresDatabase needs testPostgres to return a server and
 * throws otherwise; it also throws when the connection or the CREATE DATABASE fails.
 */
#include "tests/support/test_postgres.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace hushwren::testing {

std::optional<std::string> testPostgres() {
    const char* url = std::getenv("HUSHWREN_TEST_POSTGRES");
    // An unset variable and an empty one both mean there is no server.
    if (!url || !*url) return std::nullopt;
    return std::string(url);
}

std::string freshPostgresDatabase() {
    static std::atomic<int> counter{0};
    const auto server = testPostgres();
    if (!server) throw std::runtime_error("no PostgreSQL server for this run");
    const std::string name =
        "hushwren_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    PGconn* conn = PQconnectdb(server->c_str());
    std::string problem;
    if (PQstatus(conn) != CONNECTION_OK) {
        problem = PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK) problem = PQresultErrorMessage(result);
        PQclear(result);
    }
    // The connection is always closed, including after a failed connect, before any throw.
    PQfinish(conn);
    if (!problem.empty()) throw std::runtime_error("cannot create a test database: " + problem);
    // Later keys win in a libpq connection string.
    return *server + " dbname=" + name;
}

std::vector<std::string> postgresSettings(const std::string& url) {
    return {"storage.kind=postgresql", "storage.url=" + url};
}

}  // namespace hushwren::testing
