// Quota and rate-limit answers end to end: the daily write quota of a device ends in 503
// "storage_quota_exceeded" with the seconds until it resets (body and Retry-After), reads stay
// possible; a burst beyond the request rate ends in 429 "rate_limited".
#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

class QuotaTest : public ServiceTest {
protected:
    QuotaTest() : ServiceTest(ServiceOptions{{}, {"quotas.writesPerDevicePerDay=3"}}) {}
};

TEST_F(QuotaTest, TheDailyWriteQuotaEndsInAStorageQuotaAnswer) {
    TestDevice owner, other;
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);  // write 1
    ASSERT_EQ(post(owner, groupId, seal(owner, groupId, key, 1)).status, 200);  // write 2
    const auto stored = seal(owner, groupId, key, 1);
    ASSERT_EQ(post(owner, groupId, stored).status, 200);  // write 3

    const auto refused = post(owner, groupId, seal(owner, groupId, key, 1));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.code(), "storage_quota_exceeded");
    const auto retryAfter = refused.json["error"]["retryAfterSeconds"].get<std::int64_t>();
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 86400);
    EXPECT_EQ(refused.header("Retry-After"), std::to_string(retryAfter));

    // Reads, a repeated post of a stored message and other devices are not affected.
    EXPECT_EQ(call(owner, "GET", "/v1/groups/" + groupId + "/messages?after=0&limit=100").status, 200);
    EXPECT_EQ(post(owner, groupId, stored).status, 200);
    EXPECT_EQ(call(other, "POST", "/v1/groups", Json{{"groupId", uuidV4()}, {"name", "Other"}}).status, 200);
    // The count survives a restart.
    restartService();
    EXPECT_EQ(post(owner, groupId, seal(owner, groupId, key, 1)).code(), "storage_quota_exceeded");
}

class RateLimitTest : public ServiceTest {
protected:
    RateLimitTest() : ServiceTest(ServiceOptions{{}, {"rateLimits.requestsPerMinute=1", "rateLimits.burst=5"}}) {}
};

TEST_F(RateLimitTest, ABurstBeyondTheRateIsRefusedWith429) {
    TestDevice device, other;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(call(device, "GET", "/v1/groups").status, 200) << i;
    const auto limited = call(device, "GET", "/v1/groups");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.code(), "rate_limited");
    EXPECT_FALSE(limited.header("Retry-After").empty());
    EXPECT_EQ(call(other, "GET", "/v1/groups").status, 200) << "limits are per device";
}

}  // namespace
}  // namespace hushwren::testing
