// The storage setting: the PostgreSQL connection string's password never reaches an error text, a
// log line or the ready line, whichever way the string spells it; a bad storage setting is refused
// with a clear error.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "server/service/pg_store.h"
#include "tests/server/service_fixture.h"
#include "core/random.h"

namespace hushwren::testing {
namespace {

// Runs the program through the shell, returning its exit status and everything it printed.
std::pair<int, std::string> runCaptured(const std::vector<std::string>& args) {
    // Each argument is wrapped in single quotes, and any quote inside it becomes the four
    // characters '\'' that close, escape and reopen the quoting. For example a'b becomes 'a'\''b'.
    std::string command;
    for (const auto& a : args) {
        std::string quoted = "'";
        for (const char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    // Standard error is merged into the pipe, so the returned output includes the program's error
    // messages.
    command += "2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    // If the pipe can't be opened, -1 with empty output looks to callers like a failed run.
    if (!pipe) return {-1, ""};
    std::string output;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // Only a normal exit yields its status. A process killed by a signal reports -1, which no test
    // expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A fresh directory, removed with everything in it at the end.
struct DataDir {
    // A fresh UUID in the name keeps concurrent runs from sharing a directory.
    DataDir() : path(std::filesystem::temp_directory_path() / ("hushwren-storage-" + uuidV4())) {}
    ~DataDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// A distinctive string, so that finding it anywhere in the output shows a leak.
constexpr const char* kSecret = "Zq8sEcReT-pw";

// Spellings of a connection string with a password, all naming a server that does not exist.
const std::vector<std::string> kUnreachable = {
    std::string("postgresql://hushwren:") + kSecret + "@/service?host=/nonexistent-hushwren-socket-dir",
    std::string("postgres://hushwren:") + kSecret + "@localhost:1/service",
    std::string("postgresql://localhost:1/service?user=hushwren&password=") + kSecret + "&sslmode=disable",
    std::string("host=/nonexistent-hushwren-socket-dir dbname=service password=") + kSecret + " user=hushwren",
    std::string("host=/nonexistent-hushwren-socket-dir password='") + kSecret + " with \\' quote' dbname=service",
};

TEST(ConnectionUrlRedaction, EverySpellingOfThePasswordIsHidden) {
    for (const auto& url : kUnreachable) {
        // For every spelling the password must be gone, a "***" mask must take its place, and the
        // database name "service" must survive.
        const auto redacted = server::redactConnectionUrl(url);
        EXPECT_EQ(redacted.find(kSecret), std::string::npos) << redacted;
        EXPECT_NE(redacted.find("***"), std::string::npos) << redacted;
        EXPECT_NE(redacted.find("service"), std::string::npos) << "the rest stays readable: " << redacted;
    }
    // Strings without a password come back exactly as they were, including a URL with a user but
    // no password.
    EXPECT_EQ(server::redactConnectionUrl("host=/run/postgresql dbname=chat"), "host=/run/postgresql dbname=chat");
    EXPECT_EQ(server::redactConnectionUrl("postgresql://chat@db.example.org/chat"), "postgresql://chat@db.example.org/chat");
}

class StorageSettingTest : public ::testing::Test {
protected:
    // Each test starts from a data directory that the program's own init step has set up; the init
    // output is shown if it fails.
    void SetUp() override {
        const auto [status, output] =
            runCaptured({ServiceProcess::binary(), "init", "--data-dir", dir.path.string()});
        ASSERT_EQ(status, 0) << output;
    }
    // Listening on port 0 leaves the choice of a free port to the system. Each setting becomes its
    // own "--set" pair.
    std::pair<int, std::string> run(const std::vector<std::string>& settings) {
        std::vector<std::string> args{ServiceProcess::binary(), "run", "--data-dir", dir.path.string(), "--listen",
                                      "127.0.0.1:0"};
        for (const auto& s : settings) {
            args.emplace_back("--set");
            args.push_back(s);
        }
        return runCaptured(args);
    }
    DataDir dir;
};

TEST_F(StorageSettingTest, AnUnreachableDatabaseIsReportedWithoutItsPassword) {
    for (const auto& url : kUnreachable) {
        const auto [status, output] = run({"storage.kind=postgresql", "storage.url=" + url});
        // Exit status 1 with an error that names PostgreSQL, for every spelling, including the
        // quoted password that contains an escaped quote.
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("PostgreSQL"), std::string::npos) << output;
        EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
    }
}

TEST_F(StorageSettingTest, BadStorageSettingsAreRefusedByName) {
    // Each bad setting's error must quote the key at fault: an unknown kind, a postgresql kind
    // without a URL, a number as the kind, and an unknown key.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"storage.kind=mysql"}, "\"storage.kind\""},
        {{"storage.kind=postgresql"}, "\"storage.url\""},
        {{"storage.kind=7"}, "\"storage.kind\""},
        {{"storage.colour=blue"}, "\"storage.colour\""},
    };
    for (const auto& [settings, named] : cases) {
        const auto [status, output] = run(settings);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(named), std::string::npos) << output;
    }
}

class PostgresStorageTest : public ::testing::Test {};

TEST_F(PostgresStorageTest, APasswordInTheUrlReachesNeitherTheReadyLineNorTheLog) {
    // No server is available outside the script, and the assertion says where to run the test.
    const auto server = testPostgres();
    ASSERT_TRUE(server) << "runs under scripts/with-postgres.sh";
    // The throw-away server trusts local connections, so the password is accepted and ignored.
    ServiceProcess service(ServiceOptions{{}, postgresSettings(freshPostgresDatabase() + " password=" + kSecret)});
    Harness h(Endpoint{service.host(), service.port(), service.caFile(), service.accessCode(), {}});
    TestDevice device;
    // A successful request shows the service really runs on the database whose connection string
    // carries the password.
    EXPECT_EQ(h.call(device, "GET", "/v1/groups").status, 200);
    EXPECT_EQ(service.url().find(kSecret), std::string::npos);
    // The service is stopped before its log is read, so the whole log is checked.
    EXPECT_EQ(service.stop(), 0);
    std::ifstream log(service.logFile());
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

}  // namespace
}  // namespace hushwren::testing
