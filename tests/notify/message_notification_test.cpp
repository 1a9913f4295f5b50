// New-message notices: the record of handled messages and its limit, and real notices against a
// fake freedesktop notification service on a private D-Bus bus started (and stopped by process
// ID) by the test: what a notice says, when none is shown, clearing, clicking, and the status when
// no notification service answers.
#include <gtest/gtest.h>

#include "services/notify/message_notification_service.h"
#include "tests/notify/fake_notification_server.h"
#include "tests/notify/private_bus.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"

namespace hushwren {
namespace {

using testing::await;
using testing::FakeNotificationServer;
using testing::PrivateBus;
using testing::runUntil;

const std::string kSpace = "https://chat.example|0d9c8a41-5b0e-4c61-9a57-2f0e6c1d7b3a";
const std::string kOther = "https://chat.example|6f1d2b9e-8c47-4a3e-b5d0-91c7e2a4f816";

bool always() { return true; }

// A connection that reaches no bus at all.
QDBusConnection noBus() { return QDBusConnection(QStringLiteral("hushwren-no-bus")); }

TEST(MessageNotificationRecord, EachMessageIsHandledOnceAndTheLast4096AreKept) {
    MessageNotificationService service(noBus());
    await(service.initialize());
    EXPECT_EQ(service.status(), QStringLiteral("未开启"));

    service.notifyIncoming(kSpace, "m-1", true, always, "周末");
    service.notifyIncoming(kSpace, "m-1", true, always, "周末");
    service.notifyIncoming(kOther, "m-1", true, always, "周末");
    ASSERT_TRUE(runUntil([&] { return service.deliveredCount() == 2; }));
    EXPECT_TRUE(service.delivered(kSpace, "m-1"));
    EXPECT_TRUE(service.delivered(kOther, "m-1"));

    for (int i = 2; i <= 4096; ++i) service.notifyIncoming(kSpace, "m-" + std::to_string(i), true, always, "周末");
    ASSERT_TRUE(runUntil([&] { return service.delivered(kSpace, "m-4096"); }));
    EXPECT_EQ(service.deliveredCount(), 4096u);
    EXPECT_FALSE(service.delivered(kSpace, "m-1")) << "4,097 distinct messages: the first is gone";
    EXPECT_TRUE(service.delivered(kOther, "m-1"));
    EXPECT_TRUE(service.shown(kSpace).empty()) << "no notification service: recorded only";
}

TEST(MessageNotificationRecord, NothingHappensAfterDispose) {
    MessageNotificationService service(noBus());
    int changes = 0;
    service.setOnChanged([&] { ++changes; });
    service.dispose();
    service.clearGroup(kSpace);
    service.notifyIncoming(kSpace, "m-1", true, always, "周末");
    await(service.initialize());
    await(service.refresh());
    EXPECT_EQ(service.deliveredCount(), 0u);
    EXPECT_EQ(changes, 0);
}

class DesktopNotices : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<FakeNotificationServer>(bus.connect(QStringLiteral("fake-notification-server")));
        service = std::make_unique<MessageNotificationService>(bus.connect(QStringLiteral("hushwren")));
        service->setOnChanged([&] { ++changes; });
        await(service->initialize());
    }
    void TearDown() override {
        service.reset();
        server.reset();
    }

    // Asks for a notice and waits until it is on screen; its ID. Notices are shown in call order,
    // so it is the last one the notification service got.
    uint show(const std::string& storageId, const std::string& messageId, const std::string& name = "周末聚会") {
        service->notifyIncoming(storageId, messageId, true, always, name);
        EXPECT_TRUE(runUntil([&] { return service->shown(storageId).contains(messageId); }));
        return server->notices().empty() ? 0 : server->notices().back().id;
    }

    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<MessageNotificationService> service;
    int changes = 0;
};

TEST_F(DesktopNotices, ANoticeNamesTheSpaceAndNeverTheMessage) {
    EXPECT_EQ(service->status(), QStringLiteral("已开启"));
    show(kSpace, "m-1", "周末聚会");
    const auto& notice = server->notices().back();
    EXPECT_EQ(notice.summary, QStringLiteral("周末聚会"));
    EXPECT_EQ(notice.body, QStringLiteral("新消息"));
    EXPECT_EQ(notice.appName, QStringLiteral("Hushwren"));
    EXPECT_EQ(notice.actions, (QStringList{QStringLiteral("default"), QStringLiteral("打开")}));

    service->setEnglish(true);
    show(kSpace, "m-2", "Weekend");
    EXPECT_EQ(server->notices().back().summary, QStringLiteral("Weekend"));
    EXPECT_EQ(server->notices().back().body, QStringLiteral("New message"));
    EXPECT_EQ(server->notices().back().actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    EXPECT_EQ(service->shown(kSpace), (std::set<std::string>{"m-1", "m-2"}));

    // A message already handled shows nothing; the next notice proves the queue got past it.
    service->notifyIncoming(kSpace, "m-1", true, always, "周末聚会");
    show(kSpace, "m-3");
    EXPECT_EQ(server->notices().size(), 3u);
}

TEST_F(DesktopNotices, NoNoticeForAVisibleChatAClearedSpaceOrWhenTheControllerNoLongerWantsIt) {
    int asked = 0;
    service->notifyIncoming(kSpace, "first", true, always, "周末聚会");  // shown while the next ones wait
    service->notifyIncoming(kOther, "cleared", true, always, "周末聚会");
    service->clearGroup(kOther);  // after that message arrived, before its notice was shown
    service->notifyIncoming(kSpace, "visible", false, always, "周末聚会");
    service->notifyIncoming(kSpace, "unwanted", true, [&] { ++asked; return false; }, "周末聚会");
    show(kSpace, "last");
    ASSERT_EQ(server->notices().size(), 2u);
    EXPECT_EQ(service->shown(kSpace), (std::set<std::string>{"first", "last"}));
    EXPECT_EQ(asked, 1) << "stillWanted runs just before showing";
    for (const char* id : {"visible", "unwanted"}) EXPECT_TRUE(service->delivered(kSpace, id)) << id;
    EXPECT_TRUE(service->delivered(kOther, "cleared"));
}

TEST_F(DesktopNotices, ClearingASpaceClosesItsNotices) {
    const uint first = show(kSpace, "m-1");
    const uint second = show(kSpace, "m-2");
    const uint other = show(kOther, "m-3");
    changes = 0;
    service->clearGroup(kSpace);
    ASSERT_TRUE(runUntil([&] { return server->closeRequests().size() == 2; }));
    EXPECT_EQ(server->closeRequests(), (std::vector<uint>{first, second}));
    EXPECT_TRUE(service->shown(kSpace).empty());
    EXPECT_EQ(service->shown(kOther), std::set<std::string>{"m-3"});
    EXPECT_GE(changes, 1);

    // A notice the user dismissed is forgotten too.
    server->CloseNotification(other);
    ASSERT_TRUE(runUntil([&] { return service->shown(kOther).empty(); }));
}

TEST_F(DesktopNotices, ClickingANoticeOpensItsSpace) {
    std::vector<std::string> opened;
    service->setOnOpenGroup([&](std::string storageId) { opened.push_back(std::move(storageId)); });
    show(kSpace, "m-1");
    const uint id = show(kOther, "m-2");
    server->invoke(id, QStringLiteral("reply"));  // not the default action
    server->invoke(id + 100, QStringLiteral("default"));  // not ours
    server->invoke(id, QStringLiteral("default"));
    ASSERT_TRUE(runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{kOther});
    ASSERT_TRUE(runUntil([&] { return service->shown(kOther).empty(); })) << "the clicked notice is closed";
    EXPECT_EQ(service->shown(kSpace), std::set<std::string>{"m-1"});
}

TEST(DesktopNoticesUnavailable, WithoutANotificationServiceNewMessagesAreOnlyRecorded) {
    PrivateBus bus;  // nobody owns org.freedesktop.Notifications here
    MessageNotificationService service(bus.connect(QStringLiteral("hushwren")));
    int changes = 0;
    service.setOnChanged([&] { ++changes; });
    await(service.initialize());
    EXPECT_EQ(service.status(), QStringLiteral("未开启"));
    service.notifyIncoming(kSpace, "m-1", true, always, "周末聚会");
    ASSERT_TRUE(runUntil([&] { return service.delivered(kSpace, "m-1"); }));
    EXPECT_TRUE(service.shown(kSpace).empty());
    EXPECT_EQ(changes, 0);

    // The notification service appears later: the return to the foreground finds it.
    FakeNotificationServer server(bus.connect(QStringLiteral("fake-notification-server")));
    await(service.refresh());
    EXPECT_EQ(service.status(), QStringLiteral("已开启"));
    EXPECT_EQ(changes, 1);
    service.notifyIncoming(kSpace, "m-2", true, always, "周末聚会");
    ASSERT_TRUE(runUntil([&] { return service.shown(kSpace).contains("m-2"); }));
    EXPECT_EQ(server.notices().size(), 1u);
}

}  // namespace
}  // namespace hushwren
