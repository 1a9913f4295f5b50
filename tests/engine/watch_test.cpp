// Watches and presence between controllers and the reference service: a message posted by one
// member reaches another's open chat through the watch, with no sync asked for by the test, and the
// online count of a chat space rises while members watch it and is gone once its lease ends.
#include <gtest/gtest.h>

#include "tests/engine/engine_test_support.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::Device;
using testing::makeGroupWith;
using testing::runUntil;

class WatchTest : public ::testing::Test {
protected:
    testing::ServiceProcess service;
};

TEST_F(WatchTest, MessagesArriveThroughTheWatchAndPresenceLeasesExpire) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    const Group aliceGroup = alice.group(groupId);
    await(owner->openGroup(owner.group(groupId)));
    await(alice->openGroup(aliceGroup));

    // Both watch the chat space as soon as they created or joined it, without waiting for the
    // 15-second poll to refresh the group list: the count rises to two.
    ASSERT_TRUE(runUntil([&] { return alice->onlineCountForGroup(aliceGroup) == 2; }, 10s))
        << alice->onlineCountForGroup(aliceGroup).value_or(-1);
    EXPECT_EQ(alice->activeOnlineCount(), 2);

    for (const std::string text : {"first through the watch", "second through the watch"}) {
        await(owner->send(text));
        EXPECT_TRUE(runUntil([&] { return testing::messageWithText(alice, text) != nullptr; }, 20s)) << text;
    }

    // A count is only good for its lease: once the clock passes it, no count is shown.
    alice.clocks().monotonic += 10 * 60 * 1000;
    EXPECT_EQ(alice->onlineCountForGroup(aliceGroup), std::nullopt);
}

}  // namespace
}  // namespace hushwren
