// What survives a restart, and what `init` keeps: groups, members, the log, wrapped keys and
// invites are all there after the service stops and starts again on the same data directory; every
// answered post is there after the service is killed in the middle of posts from many connections;
// running `init` again changes no key, and invalid host names are refused before any file is made.
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>

#include <csignal>
#include <fstream>
#include <map>

#include "core/random.h"
#include "tests/server/service_fixture.h"

// Declared for `posix_spawn`, which hands the test's own environment to the child.
extern char** environ;

namespace hushwren::testing {
namespace {

// Read in binary so that the comparison before and after `init` is byte for byte.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `args` is taken by value so that `data()` yields the mutable `char*` that argv needs.
// `posix_spawn` does no PATH lookup, so `args[0]` must be a path. Both output streams go to
// `/dev/null`. The result is the exit code, or -1 when the spawn fails or the child ends by a
// signal.
int runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RestartTest : public ServiceTest {};

// The data saved before the restart covers one post, wrapped keys for epoch 1 and the six files of
// the data directory. After the restart the post keeps its `storedAt`. Re-posting the same
// envelope still answers seq 1, and a new post takes seq 2.
TEST_F(RestartTest, EverythingStoredSurvivesARestartAndInitKeepsItsKeys) {
    TestDevice owner, guest;
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    const auto envelope = seal(guest, groupId, key, 1);
    const auto stored = post(guest, groupId, envelope);
    ASSERT_EQ(stored.status, 200);
    ASSERT_EQ(call(owner, "POST", "/v1/groups/" + groupId + "/keys",
                   Json{{"keyEpoch", 1}, {"wrappedKeys", wrapFor(owner, groupId, key, 1, {&guest})}})
                  .status,
              200);
    const auto policyKey = service->policyKey();
    const auto& dir = service->dataDir();
    std::map<std::string, std::string> before;
    for (const char* file : {"config.json", "policy-signing.key", "ca.crt", "ca.key", "server.crt", "server.key"}) {
        before[file] = fileText(dir / file);
    }

    ASSERT_EQ(service->stop(), 0) << service->logTail();
    // `init` runs on the existing data directory while the service is stopped. Every file must
    // come out byte-identical, and `policyKey()` afterwards must equal the saved key.
    EXPECT_EQ(runProgram({ServiceProcess::binary(), "init", "--data-dir", dir.string(), "--host", "example.org"}), 0);
    for (const auto& [file, text] : before) EXPECT_EQ(fileText(dir / file), text) << file << " was rewritten";
    service->start();
    h = std::make_unique<Harness>(endpoint());
    EXPECT_EQ(service->policyKey(), policyKey);

    const auto group = call(guest, "GET", "/v1/groups/" + groupId);
    ASSERT_EQ(group.status, 200) << group.body;
    EXPECT_EQ(group.json["members"].size(), 2u);
    EXPECT_EQ(group.json["lastSeq"], 1);
    const auto page = call(owner, "GET", "/v1/groups/" + groupId + "/messages?after=0&limit=100");
    ASSERT_EQ(page.json["messages"].size(), 1u);
    EXPECT_EQ(page.json["messages"][0]["storedAt"], stored.json["storedAt"]);
    EXPECT_EQ(post(guest, groupId, envelope).json["seq"], 1) << "still idempotent";
    EXPECT_TRUE(call(guest, "GET", "/v1/groups/" + groupId + "/keys").json["wrappedKey"].is_object());
    EXPECT_EQ(post(owner, groupId, seal(owner, groupId, key, 1)).json["seq"], 2);
}

// Posts from several connections at once, so that the kill lands while batches are open, committed
// and being synced; every post that was answered must be in the log after the restart.
TEST_F(RestartTest, EveryAcknowledgedPostSurvivesAKill) {
    // Six members each get 60 envelopes, 360 posts in all over six clients on the harness's I/O
    // context. All the clients record into the one `acknowledged` map.
    TestDevice owner;
    std::vector<std::unique_ptr<TestDevice>> members(6);
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);
    for (auto& member : members) {
        member = std::make_unique<TestDevice>();
        admit(owner, *member, groupId);
    }
    std::map<std::string, Json> acknowledged;
    std::vector<std::unique_ptr<HttpsClient>> clients;
    int running = 0;
    for (const auto& member : members) {
        std::vector<Envelope> envelopes;
        for (int i = 0; i < 60; ++i) envelopes.push_back(seal(*member, groupId, key, 1, "m" + std::to_string(i)));
        clients.push_back(std::make_unique<HttpsClient>(h->io(), h->tls(), endpoint()));
        ++running;
        // The completion handler counts the coroutine down whether it ended by refusal, failure or
        // running out of envelopes.
        asio::co_spawn(h->io(), postUntilRefused(*clients.back(), *member, groupId, std::move(envelopes), acknowledged),
                       [&](std::exception_ptr) { --running; });
    }
    // The kill waits for at least 50 answers, so it lands while posts are still in flight.
    ASSERT_TRUE(h->runUntil([&] { return acknowledged.size() >= 50; }, std::chrono::seconds(60)));
    service->signal(SIGKILL);
    ASSERT_TRUE(h->runUntil([&] { return running == 0; }, std::chrono::seconds(30)));
    clients.clear();
    ASSERT_FALSE(acknowledged.empty());

    // The return of `stop()` is ignored here, since the process was already killed by the signal.
    service->stop();
    service->start();
    h = std::make_unique<Harness>(endpoint());
    std::map<std::string, Json> stored;
    // Pages are followed through `nextCursor` until `hasMore` is false, and messages are gathered
    // by ID.
    for (std::int64_t after = 0;;) {
        const auto page = call(owner, "GET", "/v1/groups/" + groupId + "/messages?after=" + std::to_string(after) +
                                                 "&limit=100");
        ASSERT_EQ(page.status, 200) << page.body;
        for (const auto& message : page.json["messages"]) stored[message["messageId"].get<std::string>()] = message;
        after = page.json["nextCursor"].get<std::int64_t>();
        if (!page.json["hasMore"].get<bool>()) break;
    }
    // Only answered posts are required. The log may also hold posts committed before the kill
    // whose answer never arrived.
    for (const auto& [messageId, answer] : acknowledged) {
        const auto it = stored.find(messageId);
        ASSERT_NE(it, stored.end()) << "acknowledged post " << messageId << " was lost";
        EXPECT_EQ(it->second["seq"], answer["seq"]);
    }
}

// Covers a space, a comma-separated extra name, a leading hyphen and an empty host. Each must make
// `init` exit non-zero and leave no `config.json`. The same directory is reused for every host, so
// a file left by one host would fail the checks of the ones after it.
TEST(ServiceInitTest, InvalidHostNamesAreRefusedBeforeAnythingIsWritten) {
    const auto dir = std::filesystem::temp_directory_path() / ("hushwren-init-" + uuidV4());
    for (const char* host : {"bad host", "evil,DNS:other.org", "-x.org", ""}) {
        EXPECT_NE(runProgram({ServiceProcess::binary(), "init", "--data-dir", dir.string(), "--host", host}), 0) << host;
        EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << host;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hushwren::testing
