// Presence leases on a clock the test moves: which summaries make, keep, replace or drop a lease,
// how long a lease lasts, the replace flag, change notifications, the expiry timer and disposal.
#include <gtest/gtest.h>

#include "services/watch/group_presence.h"
#include "tests/support/event_loop.h"

namespace hushwren {
namespace {

using testing::runUntil;

// Subtracting any age used below, at most 200000, from this start still leaves a positive send
// time.
constexpr std::int64_t kStart = 1'000'000;
const std::string kSpace = "https://chat.example|0d9c8a41-5b0e-4c61-9a57-2f0e6c1d7b3a";
const std::string kOther = "https://chat.example|6f1d2b9e-8c47-4a3e-b5d0-91c7e2a4f816";

// The fields are taken as Json, so cases can pass wrong types such as 2.0 or "1000".
Json summary(Json count, Json ttlMs, Json observedAt) {
    return Json{{"onlineCount", std::move(count)}, {"presenceTtlMs", std::move(ttlMs)}, {"presenceObservedAt", std::move(observedAt)}};
}

// The presence reads clock through the lambda on every call, so advancing f.clock moves its time
// directly. changes counts the onChanged callbacks.
struct Fixture {
    std::int64_t clock = kStart;
    int changes = 0;
    GroupPresence presence{[this] { return clock; }};
    Fixture() {
        presence.setOnChanged([this] { ++changes; });
    }
};

TEST(GroupPresence, SummariesMakeKeepReplaceOrDropTheLease) {
    Json noTtl = summary(3, 60000, 1000);
    noTtl.erase("presenceTtlMs");
    const struct {
        const char* name;
        std::optional<Json> before;  // a lease made at the start from this summary (sent at once)
        Json summary;
        std::int64_t age;            // how long before now its request was sent
        std::optional<int> count;    // the count afterwards
        std::int64_t lastsMs;        // how long it lasts from now
    } cases[] = {
        {"valid", std::nullopt, summary(3, 60000, 1000), 0, 3, 60000},
        {"no one online", std::nullopt, summary(0, 60000, 1000), 0, 0, 60000},
        {"fifty online", std::nullopt, summary(50, 60000, 1000), 0, 50, 60000},
        {"ttl of 120 s lasts 90 s", std::nullopt, summary(3, 120000, 1000), 0, 3, 90000},
        {"time since the request is taken off", std::nullopt, summary(3, 60000, 1000), 30000, 3, 30000},
        {"a send time ahead of now counts as none", std::nullopt, summary(3, 60000, 1000), -5000, 3, 60000},
        {"applied 90 s after sending: no lease, the older one goes", summary(2, 60000, 500), summary(3, 90000, 1000),
         90000, std::nullopt, 0},
        {"an age above 90 s counts as 90 s", std::nullopt, summary(3, 120000, 1000), 200000, std::nullopt, 0},
        {"51 online removes the lease", summary(2, 60000, 500), summary(51, 60000, 1000), 0, std::nullopt, 0},
        {"a negative count removes it", summary(2, 60000, 500), summary(-1, 60000, 1000), 0, std::nullopt, 0},
        {"a count of 2.0 removes it", summary(2, 60000, 500), summary(2.0, 60000, 1000), 0, std::nullopt, 0},
        {"a ttl of 0 removes it", summary(2, 60000, 500), summary(3, 0, 1000), 0, std::nullopt, 0},
        {"no ttl removes it", summary(2, 60000, 500), noTtl, 0, std::nullopt, 0},
        {"an observation at 0 removes it", summary(2, 60000, 500), summary(3, 60000, 0), 0, std::nullopt, 0},
        {"a text observation removes it", summary(2, 60000, 500), summary(3, 60000, "1000"), 0, std::nullopt, 0},
        {"a summary that is no object removes it", summary(2, 60000, 500), Json::array({3}), 0, std::nullopt, 0},
        {"the same observation changes nothing", summary(2, 60000, 1000), summary(5, 30000, 1000), 0, 2, 60000},
        {"an older observation changes nothing", summary(2, 60000, 1000), summary(5, 30000, 999), 0, 2, 60000},
        {"a newer observation replaces it", summary(2, 60000, 1000), summary(5, 30000, 1001), 0, 5, 30000},
    };
    // Lease length is min(ttl, 90000) − clamp(age, 0, 90000). For example, ttl 120000 at age 0
    // lasts 90000, and ttl 60000 at age 30000 lasts 30000. A length of 0, a count outside the
    // integers 0…50, or a bad ttl, observation or shape leaves no lease and drops any existing
    // one. Only a strictly newer observation replaces a lease.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.before) {
            // The earlier lease is sent at the current time, so it carries no age.
            f.presence.accept({{kSpace, *c.before}}, false, f.clock);
            ASSERT_TRUE(f.presence.countFor(kSpace));
        }
        // The third argument is the send time, so the age moves it into the past.
        f.presence.accept({{kSpace, c.summary}}, false, f.clock - c.age);
        EXPECT_EQ(f.presence.countFor(kSpace), c.count);
        if (!c.count) continue;
        // The lease ends exactly at now + lastsMs. countFor compares against the clock itself, so
        // no timer has to fire first.
        f.clock += c.lastsMs - 1;
        EXPECT_EQ(f.presence.countFor(kSpace), c.count) << "one millisecond before the end";
        f.clock += 1;
        EXPECT_EQ(f.presence.countFor(kSpace), std::nullopt) << "at the end, before any timer fired";
    }
}

TEST(GroupPresence, ReplaceDropsTheSpacesAbsentFromTheSummaries) {
    for (const bool replace : {false, true}) {
        Fixture f;
        f.presence.accept({{kSpace, summary(2, 60000, 1000)}, {kOther, summary(4, 60000, 1000)}}, true, f.clock);
        f.presence.accept({{kSpace, summary(3, 60000, 2000)}}, replace, f.clock);
        EXPECT_EQ(f.presence.countFor(kSpace), 3);
        // With replace set, kOther, which is absent from the second accept, is dropped. Without
        // it, kOther keeps its count of 4.
        EXPECT_EQ(f.presence.countFor(kOther), replace ? std::nullopt : std::optional<int>(4)) << replace;
    }
}

TEST(GroupPresence, ChangesAreNotified) {
    Fixture f;
    f.presence.accept({{kSpace, summary(2, 60000, 1000)}, {kOther, summary(4, 30000, 1000)}}, false, f.clock);
    EXPECT_GE(f.changes, 1) << "every accept notifies";

    f.changes = 0;
    f.presence.expire();
    EXPECT_EQ(f.changes, 0) << "nothing ended";
    // kOther's 30000 ms lease now ends, so expire drops that one lease and notifies once.
    f.clock += 30000;
    f.presence.expire();
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.presence.countFor(kOther), std::nullopt);

    f.changes = 0;
    // Removing a space that has no lease does not notify.
    f.presence.remove(kOther);
    EXPECT_EQ(f.changes, 0) << "no lease to remove";
    f.presence.remove(kSpace);
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.presence.countFor(kSpace), std::nullopt);

    // clear notifies even though both leases are already gone, unlike remove on a missing lease.
    f.presence.clear();
    EXPECT_EQ(f.changes, 2);
}

TEST(GroupPresence, TheExpiryTimerDropsEndedLeases) {
    Fixture f;
    f.presence.accept({{kSpace, summary(2, 40, 1000)}}, false, f.clock);  // ends 40 ms from now
    f.changes = 0;
    f.clock += 40;
    // No expire call is made here, so the single change must come from the presence's own timer,
    // run by the event loop that runUntil drives.
    ASSERT_TRUE(runUntil([&] { return f.changes == 1; }));
}

TEST(GroupPresence, DisposeIgnoresEverythingAfterwards) {
    Fixture f;
    f.presence.accept({{kSpace, summary(2, 60000, 1000)}}, false, f.clock);
    // After dispose, the lease is gone. accept, remove, clear and expire then change nothing and
    // send no notification.
    f.presence.dispose();
    EXPECT_EQ(f.presence.countFor(kSpace), std::nullopt);
    f.changes = 0;
    f.presence.accept({{kSpace, summary(3, 60000, 2000)}}, false, f.clock);
    f.presence.remove(kSpace);
    f.presence.clear();
    f.presence.expire();
    EXPECT_EQ(f.presence.countFor(kSpace), std::nullopt);
    EXPECT_EQ(f.changes, 0);
}

TEST(GroupPresence, TheDefaultClockIsMonotonicAndOutlivesThePresence) {
    GroupPresence::Clock clock;
    {
        GroupPresence presence;
        // The copied clock is called again after the presence is destroyed, so it must still work
        // without that object.
        clock = presence.clock();
        EXPECT_GE(presence.now(), 0);
    }
    const std::int64_t first = clock();
    EXPECT_GE(clock(), first);
}

}  // namespace
}  // namespace hushwren
