// Push service and background connection in a build without a push platform: the status, the
// shared initialisation, the client generation, the registration retry, disposal, and the
// background entry point.
#include <gtest/gtest.h>

#include "services/notify/background_connection_service.h"
#include "services/notify/push_service.h"
#include "tests/support/await_task.h"
#include "tests/support/test_api_client.h"

namespace hushwren {
namespace {

using testing::await;

TEST(PushService, InitializationReportsThatRemotePushIsUnavailable) {
    PushService push;
    int changes = 0;
    push.setOnChanged([&] { ++changes; });
    EXPECT_EQ(push.status(), QStringLiteral("推送尚未配置"));

    // Both calls start before either is awaited, so the second has to join the first run; the
    // single change counted below shows only one initialisation happened.
    auto first = push.initialize();
    auto second = push.initialize();
    await(std::move(first));
    await(std::move(second));
    EXPECT_EQ(push.status(), QStringLiteral("Linux 版暂不提供系统推送；保持应用运行可同步，退出后重开补收"));
    EXPECT_EQ(changes, 1) << "one initialisation for every caller";
    // Once initialised, a registration retry changes nothing that is reported.
    await(push.retryRegistration());
    EXPECT_EQ(changes, 1);
}

// The generation rises for each different client, including a switch to nullptr, and again on
// dispose; passing the current client again leaves it at 1.
TEST(PushService, ANewClientMovesTheGeneration) {
    PushService push;
    const auto a = testing::testApiClient(QStringLiteral("https://chat.example"));
    const auto b = testing::testApiClient(QStringLiteral("https://chat.example"));
    push.setApi(a.get());
    EXPECT_EQ(push.generation(), 1);
    push.setApi(a.get());
    EXPECT_EQ(push.generation(), 1) << "the same client";
    push.setApi(b.get());
    EXPECT_EQ(push.generation(), 2);
    push.setApi(nullptr);
    EXPECT_EQ(push.generation(), 3);
    push.dispose();
    EXPECT_EQ(push.generation(), 4);
}

TEST(PushService, AfterDisposeTheStatusStays) {
    PushService push;
    int changes = 0;
    push.setOnChanged([&] { ++changes; });
    // After dispose, initialize and retryRegistration complete without changing the status or
    // calling the change callback.
    push.dispose();
    await(push.initialize());
    await(push.retryRegistration());
    EXPECT_EQ(push.status(), QStringLiteral("推送尚未配置"));
    EXPECT_EQ(changes, 0);
}

TEST(BackgroundConnectionService, DisposeEndsTheEventStream) {
    BackgroundConnectionService background;
    int events = 0;
    QObject::connect(&background, &BackgroundConnectionService::nativeEvent, [&] { ++events; });
    // The second dispose must not move the generation past 1.
    background.dispose();
    background.dispose();
    EXPECT_TRUE(background.disposed());
    EXPECT_EQ(background.generation(), 1);
    // The test expects dispose to have cut the connection made above, so even a direct emit
    // reaches no slot.
    Q_EMIT background.nativeEvent(QStringLiteral("resumed"));
    EXPECT_EQ(events, 0);
}

TEST(PushEntryPoint, ABackgroundMessageCompletes) {
    // Passes as long as the task for a payload holding only a group ID completes.
    await(vellamorBackgroundMessage(Json{{"groupId", "0d9c8a41-5b0e-4c61-9a57-2f0e6c1d7b3a"}}));
}

}  // namespace
}  // namespace hushwren
