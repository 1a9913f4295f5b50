// Chat controllers with the same chat open deliver to each other directly: inside the test's
// loopback-only namespace, with the service's sync held back, every other member shows a message
// as delivered by a peer ("p2p") well before any sync could have fetched it. Two and four members.
#include <gtest/gtest.h>

#include "tests/engine/engine_test_support.h"
#include "tests/rtc/support/rtc_test_support.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::Device;
using testing::makeGroupWith;
using testing::runUntil;

class ControllerDeliveryTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (const auto missing = testing::loopbackNamespaceMissing()) GTEST_SKIP() << *missing;
    }
};

TEST_P(ControllerDeliveryTest, OpenChatsReceiveFromPeersBeforeAnySync) {
    const int count = GetParam();
    testing::ServiceProcess service;
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < count; ++i) {
        auto device = std::make_unique<Device>(service, "member" + std::to_string(i));
        RtcSessionSettings settings;
        settings.network.includeLoopback = true;
        device->peerSettings = settings;
        // The service's wake-ups and debounced syncs wait far longer than the test.
        device->adjustOptions = [](ChatControllerOptions& options) {
            options.durations.syncDebounce = 120s;
            options.durations.watchSync = 120s;
        };
        device->start();
        devices.push_back(std::move(device));
    }
    std::vector<Device*> others;
    for (int i = 1; i < count; ++i) others.push_back(devices[std::size_t(i)].get());
    const std::string groupId = makeGroupWith(*devices[0], others);
    for (auto& device : devices) await((*device)->openGroup(device->group(groupId)));

    // Every member reaches every other one directly.
    ASSERT_TRUE(runUntil(
        [&] {
            return std::all_of(devices.begin(), devices.end(), [&](const auto& device) {
                return (*device)->connectionReport().directPeers == count - 1;
            });
        },
        60s))
        << (*devices[0])->connectionReport().status.toStdString();

    await((*devices[0])->send("直接送达"));
    for (int i = 1; i < count; ++i) {
        Device& receiver = *devices[std::size_t(i)];
        ASSERT_TRUE(runUntil([&] { return testing::messageWithText(receiver, "直接送达") != nullptr; }, 20s)) << "member " << i;
        EXPECT_EQ(testing::messageWithText(receiver, "直接送达")->state, "p2p");
        EXPECT_EQ(testing::messageWithText(receiver, "直接送达")->senderName, testing::messageWithText(*devices[0], "直接送达")->senderName);
    }
}

INSTANTIATE_TEST_SUITE_P(Members, ControllerDeliveryTest, ::testing::Values(2, 4));

}  // namespace
}  // namespace hushwren
