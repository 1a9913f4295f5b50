// Moving a populated service from SQLite to PostgreSQL with `hushwren-service migrate`: the
// service started on the migrated database answers as the old one did (log, members, media, an
// outstanding invite, replay protection, the next sequence number), and a second migration into
// the now populated database is refused without touching it.
#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/primitives.h"
#include "core/random.h"
#include "tests/server/service_fixture.h"
#include "tests/support/child_process.h"

namespace hushwren::testing {
namespace {

class PostgresMigrationTest : public ServiceTest {
protected:
    PostgresMigrationTest() : ServiceTest({}, Storage::sqlite) {}

    struct Outcome {
        int status = -1;
        std::string output;
    };
    Outcome migrate(const std::string& url) {
        const auto scratch = makeTemporaryDirectory("hushwren-migrate");
        const auto log = scratch / "migrate.log";
        const pid_t pid = spawnChild({ServiceProcess::binary(), "migrate", "--from-sqlite",
                                      service->dataDir().string(), "--to", url},
                                     log);
        Outcome outcome;
        outcome.status = waitChild(pid, std::chrono::seconds(120)).value_or(-1);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        outcome.output = text.str();
        std::filesystem::remove_all(scratch);
        return outcome;
    }

    Json readLog(Harness& harness, const TestDevice& reader, const std::string& groupId) {
        const auto page =
            harness.call(reader, "GET", "/v1/groups/" + groupId + "/messages?after=0&limit=100");
        EXPECT_EQ(page.status, 200) << page.body;
        return page.json["messages"];
    }

    const Bytes key = randomBytes(32);
};

TEST_F(PostgresMigrationTest, APopulatedServiceMovesWithoutLossAndOnlyIntoAnEmptyDatabase) {
    ASSERT_TRUE(testPostgres())
        << "runs under scripts/with-postgres.sh (ctest server_tests_postgresql)";
    TestDevice owner, member, leaver, newcomer;
    const auto groupId = createGroup(owner, "Harbour 港");
    admit(owner, member, groupId);
    // The departure is from a space of its own: after it that space needs a new key.
    const auto leftId = createGroup(owner, "Left");
    admit(owner, leaver, leftId);
    std::vector<Envelope> posted;
    for (int i = 0; i < 30; ++i) {
        posted.push_back(
            seal(i % 2 ? member : owner, groupId, key, 1, "message " + std::to_string(i)));
        ASSERT_EQ(post(i % 2 ? member : owner, groupId, posted.back()).status, 200);
    }
    ASSERT_EQ(leave(leaver, leftId, uuidV4()).status, 200);
    const Bytes voice = randomBytes(200000);
    const std::string mediaId = uuidV4();
    const auto upload =
        call(owner, "PUT", "/v1/groups/" + groupId + "/media/" + mediaId,
             Json{{"v", 1}, {"ciphertext", b64(voice)}, {"sha256", b64(sha256(voice))}});
    ASSERT_EQ(upload.status, 200) << upload.body;
    const auto invite = createInvite(owner, groupId);
    const Json logBefore = readLog(*h, member, groupId);
    ASSERT_EQ(logBefore.size(), 30u);
    // A post the old service stored, to be sent again to the new one.
    const Envelope repeated = seal(owner, groupId, key, 1, "sent twice");
    ASSERT_EQ(post(owner, groupId, repeated).status, 200);
    const auto groupBefore = call(owner, "GET", "/v1/groups/" + groupId);
    h.reset();
    ASSERT_EQ(service->stop(), 0) << service->logTail();

    const std::string url = freshPostgresDatabase();
    const auto moved = migrate(url);
    ASSERT_EQ(moved.status, 0) << moved.output;
    EXPECT_NE(moved.output.find("messages: 31 rows"), std::string::npos) << moved.output;
    EXPECT_NE(moved.output.find("row count and content digest match"), std::string::npos)
        << moved.output;

    ServiceOptions options{{}, postgresSettings(url)};
    options.sameKeysAs = service->dataDir();
    ServiceProcess onPostgres(std::move(options));
    Harness pg(Endpoint{
        onPostgres.host(), onPostgres.port(), onPostgres.caFile(), onPostgres.accessCode(), {}});

    Json logAfter = readLog(pg, member, groupId);
    ASSERT_EQ(logAfter.size(), 31u);
    logAfter.erase(logAfter.size() - 1);
    EXPECT_EQ(logAfter, logBefore);
    // The group as its members see it, but for the moment of the answer.
    auto groupAfter = pg.call(owner, "GET", "/v1/groups/" + groupId).json;
    auto expected = groupBefore.json;
    groupAfter.erase("presenceObservedAt");
    expected.erase("presenceObservedAt");
    EXPECT_EQ(groupAfter, expected);
    EXPECT_EQ(pg.call(leaver, "GET", "/v1/groups/" + groupId).status, 404)
        << "the departure moved too";
    const auto download = pg.call(member, "GET", "/v1/groups/" + groupId + "/media/" + mediaId);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(unb64(download.json["ciphertext"].get<std::string>()), voice);

    // The same post again is answered from the log, not stored twice; the next one follows on.
    const auto again =
        pg.call(owner, "POST", "/v1/groups/" + groupId + "/messages", repeated.toJson());
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json["seq"], 31);
    const auto next = pg.call(member, "POST", "/v1/groups/" + groupId + "/messages",
                              seal(member, groupId, key, 1, "after the move").toJson());
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(next.json["seq"], 32);
    // The invite made before the move still admits.
    ASSERT_EQ(pg.call(newcomer, "POST", "/v1/devices",
                      Json{{"displayName", "临时·NEW001"},
                           {"encryptionPublicKey", newcomer.encryption().encryptionPublicKey}})
                  .status,
              200);
    const auto joined =
        pg.call(newcomer, "POST", "/v1/groups/" + groupId + "/join",
                Json{{"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", 1}});
    EXPECT_EQ(joined.status, 200) << joined.body;

    const auto twice = migrate(url);
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.output.find("already holds service data"), std::string::npos) << twice.output;
    EXPECT_EQ(readLog(pg, member, groupId).size(), 32u) << "the refused migration changed nothing";
    EXPECT_EQ(onPostgres.stop(), 0) << onPostgres.logTail();
}

}  // namespace
}  // namespace hushwren::testing
