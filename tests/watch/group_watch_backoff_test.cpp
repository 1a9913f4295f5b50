// Reconnect backoff of a watch whose socket cannot be opened: 2 s doubling to 256 s, then 300 s for
// every further attempt. Each attempt is started by hand instead of waiting for the retry timer.
#include <gtest/gtest.h>

#include "core/random.h"
#include "services/connection/network_errors.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_api_client.h"
#include "tests/watch/watch_fixture.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;
using testing::WatchUnderTest;

// A client whose transport can never be selected: every socket attempt fails at once.
std::unique_ptr<ApiClient> unreachableClient() {
    return testing::testApiClient(QStringLiteral("https://127.0.0.1:9"),
                                  [](QString, ProxyResolver) -> QCoro::Task<std::shared_ptr<ServiceTransport>> {
                                      throw NetworkSocketException("unreachable");
                                      co_return std::shared_ptr<ServiceTransport>();
                                  });
}

TEST(GroupWatchBackoff, FailedAttemptsWaitLongerUpToFiveMinutes) {
    WatchUnderTest subject(unreachableClient(), uuidV4());
    std::vector<std::chrono::milliseconds> delays;
    for (std::size_t attempt = 1; attempt <= 10; ++attempt) {
        subject.watch->start();
        ASSERT_TRUE(runUntil([&] { return subject.losses() == attempt; }));
        EXPECT_EQ(subject.record->losses.back(), std::nullopt);
        ASSERT_TRUE(subject.watch->retryDelay().has_value());
        delays.push_back(*subject.watch->retryDelay());
    }
    const std::vector<std::chrono::milliseconds> expected = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
    EXPECT_EQ(delays, expected);
    EXPECT_EQ(subject.states(), 0u);
    EXPECT_FALSE(subject.watch->healthy());

    subject.watch->stop();
    EXPECT_EQ(subject.watch->retryDelay(), std::nullopt);
    EXPECT_EQ(subject.losses(), 10u);
}

}  // namespace
}  // namespace hushwren
