// The program's screens driven through its real main window against the reference service: first
// use, connecting, creating, joining and deleting chat spaces, the settings, the privacy cover and
// the security check screen. The interface starts in English (no language chosen yet).
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>

#include "engine/chat_controller.h"
#include "tests/app/screen_driver.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "ui/app/controller_view.h"
#include "ui/app/vellamor_app.h"
#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

namespace hushwren::testing {
namespace {

using namespace std::chrono_literals;

class Screens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new ServiceProcess();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // Saves the service's connection without going through the screens.
    static void connect(ScreenDriver& driver) {
        await(driver.controller().saveConnection(QString::fromStdString(service_->url()),
                                                 QString::fromStdString(service_->accessCode())));
        ASSERT_TRUE(runUntil(
            [&] { return driver.controller().online() && driver.controller().participationAllowed(); }, 30s))
            << driver.controller().error().value_or("");
    }

    static ServiceProcess* service_;
};

ServiceProcess* Screens::service_ = nullptr;

TEST_F(Screens, FirstUseConnectsThroughSettingsAndTheNewSpaceIsListed) {
    ScreenDriver driver(*service_);
    driver.waitFor("first-use-screen");
    driver.press("set-up");
    driver.waitFor("settings-page");
    // First-use mode shows neither notices nor the device identity.
    EXPECT_EQ(driver.find("notification-row"), nullptr);
    EXPECT_EQ(driver.find("device-identity-toggle"), nullptr);

    driver.type("connection-address", QStringLiteral("http://example.com"));
    driver.press("save-connection");
    EXPECT_FALSE(driver.waitFor("connection-address")->property("errorText").toString().isEmpty());
    EXPECT_FALSE(driver.controller().configured());

    driver.type("connection-address", QString::fromStdString(service_->url()));
    driver.type("connection-code", QString::fromStdString(service_->accessCode()));
    driver.press("save-connection");
    driver.waitFor("spaces-screen");
    ASSERT_TRUE(runUntil([&] { return driver.controller().online(); }, 30s));
    EXPECT_EQ(driver.text("group-count"), QStringLiteral("0"));
    driver.waitFor("empty-spaces");

    driver.press("new-group");
    driver.waitFor("create-group-dialog");
    driver.type("group-name", QStringLiteral("周末出走计划"));
    driver.press("confirm-create");
    driver.waitFor("chat-page");
    ASSERT_EQ(driver.controller().groups().size(), 1U);
    const Group group = driver.controller().groups().front();
    EXPECT_EQ(group.name, "周末出走计划");
    EXPECT_TRUE(driver.controller().activeGroup().has_value());

    driver.press("back");
    driver.waitFor(QString::fromStdString("space-" + group.storageId()));
    EXPECT_EQ(driver.text("group-count"), QStringLiteral("1"));
    EXPECT_EQ(driver.find("empty-spaces"), nullptr);
    // Leaving the chat screen closed the chat.
    EXPECT_TRUE(runUntil([&] { return !driver.controller().activeGroup().has_value(); }, 10s));
}

TEST_F(Screens, JoinWithAnInviteThenDeleteTheSpaceBySwiping) {
    Device owner(*service_, "owner");
    owner.start();
    const Group created = await(owner->createGroup("Weekend plans"));
    const Invite invite = await(owner->createInvite(created));

    ScreenDriver driver(*service_);
    connect(driver);
    driver.press("join-with-code");
    driver.waitFor("join-page");
    driver.type("invite-code", QStringLiteral("not an invite"));
    driver.press("verify-and-join");
    // A bad code leaves the screen as it was, with the button usable again.
    EXPECT_TRUE(runUntil([&] { return driver.value("verify-and-join", "enabled").toBool(); }, 20s));
    EXPECT_NE(driver.find("join-page"), nullptr);

    driver.type("invite-code", QString::fromStdString(invite.encode()));
    driver.press("verify-and-join");
    driver.waitFor("chat-page");
    ASSERT_TRUE(driver.waitGone("join-page"));
    ASSERT_EQ(driver.controller().groups().size(), 1U);
    const std::string storageId = driver.controller().groups().front().storageId();
    EXPECT_EQ(driver.controller().groups().front().groupId, created.groupId);
    driver.press("back");
    ASSERT_TRUE(driver.waitGone("chat-page"));
    const QString row = QString::fromStdString("swipe-" + storageId);
    driver.waitFor(row);

    // A right click opens the row; its delete button asks first.
    driver.call(row, "open");
    ASSERT_TRUE(runUntil([&] { return driver.value(row, "slide").toDouble() == 1.0; }, 5s));
    driver.call(QString::fromStdString("delete-space-" + storageId), "activate");
    driver.call(QString::fromStdString("delete-space-" + storageId), "activate");  // one dialog only
    driver.waitFor("delete-dialog");
    driver.press("confirm-delete-space");
    EXPECT_TRUE(driver.waitGone(QString::fromStdString("space-" + storageId)));
    EXPECT_TRUE(runUntil([&] { return driver.controller().groups().empty(); }, 20s));
    EXPECT_TRUE(runUntil([&] { return driver.value("notice", "text").toString() ==
                                      QStringLiteral("Chat space and local history deleted"); }, 10s));
}

// The chat page against another member (a controller of the engine tests): messages arrive and
// are marked read, the composer sends on Enter and breaks lines on Shift+Enter, a reply names its
// quoted message, and a reaction reaches the other member.
TEST_F(Screens, ChatWithAnotherMember) {
    Device owner(*service_, "owner");
    owner.start();
    const Group created = await(owner->createGroup("Weekend plans"));
    const Invite invite = await(owner->createInvite(created));
    await(owner->openGroup(created));

    ScreenDriver driver(*service_);
    connect(driver);
    const Group joined = await(driver.controller().join(invite));
    driver.press(QString::fromStdString("space-" + joined.storageId()));
    driver.waitFor("chat-page");
    EXPECT_EQ(driver.text("chat-group-name"), QStringLiteral("Weekend plans"));
    driver.waitFor("chat-empty");

    await(owner->send("hello from the owner", created.storageId()));
    const std::string first = owner->messages().back().envelope.messageId;
    const QString firstText = QString::fromStdString("message-text-" + first);
    driver.waitFor(firstText);
    EXPECT_EQ(driver.text(firstText), QStringLiteral("hello from the owner"));
    // Seen on screen, so the owner learns that it was read.
    EXPECT_TRUE(runUntil(
        [&] {
            for (const auto& m : owner->messages()) {
                if (m.envelope.messageId == first) return m.readByOthers;
            }
            return false;
        },
        30s));

    // Shift+Enter breaks the line, Enter sends.
    QObject* composer = driver.waitFor("composer");
    composer->setProperty("text", QStringLiteral("first line"));
    QMetaObject::invokeMethod(composer, "forceActiveFocus");
    composer->setProperty("cursorPosition", 10);
    QTest::keyClick(driver.window(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(composer->property("text").toString(), QStringLiteral("first line\n"));
    for (const char key : std::string("second")) QTest::keyClick(driver.window(), key);
    QTest::keyClick(driver.window(), Qt::Key_Return);
    EXPECT_TRUE(runUntil([&] { return composer->property("text").toString().isEmpty(); }, 20s));
    EXPECT_TRUE(runUntil(
        [&] {
            const auto texts = owner.texts();
            return std::find(texts.begin(), texts.end(), "first line\nsecond") != texts.end();
        },
        30s));

    // A reply to the owner's message.
    driver.call("chat-page", "quote", QString::fromStdString(first));
    driver.waitFor("composer-reply-preview");
    driver.type("composer", QStringLiteral("a reply"));
    driver.press("send");
    EXPECT_TRUE(driver.waitGone("composer-reply-preview"));
    EXPECT_TRUE(runUntil(
        [&] {
            for (const auto& m : owner->messages()) {
                if (m.text == "a reply") return m.replyToMessageId == std::optional<std::string>(first);
            }
            return false;
        },
        30s));

    // A heart on the owner's message.
    QObject* bubble = driver.waitFor(QString::fromStdString("message-" + first));
    ASSERT_TRUE(QMetaObject::invokeMethod(bubble, "react", Q_ARG(QVariant, QVariant(QStringLiteral("❤️")))));
    EXPECT_TRUE(runUntil(
        [&] {
            for (const auto& m : owner->messages()) {
                if (m.envelope.messageId == first) return m.reactions.size() == 1 && m.reactions[0].count == 1;
            }
            return false;
        },
        30s));
    driver.waitFor(QString::fromStdString("reaction-" + first + "-❤️"));

    // Leaving from the chat page returns to the list, where the space is now history.
    driver.call("chat-page", "leaveGroup");
    driver.waitFor("leave-dialog");
    driver.press("confirm-leave-group");
    EXPECT_TRUE(driver.waitGone("chat-page"));
    EXPECT_TRUE(runUntil([&] { return driver.controller().groups().empty(); }, 20s));
}

// A long chat (bubbles of one to several lines): tapping the quote in the newest message jumps to
// the quoted message, far above the bubbles the list has built, by estimates and bisection; it
// ends built, 35 % down the viewport and highlighted for 1.4 s. A turn of the mouse wheel during a
// jump cancels it: no highlight follows.
TEST_F(Screens, JumpingToAQuotedMessageFarAboveAndCancellingByHand) {
    ScreenDriver driver(*service_);
    connect(driver);
    ChatController& controller = driver.controller();
    const Group group = await(controller.createGroup("Long chat"));
    await(controller.openGroup(group));
    constexpr int kMessages = 300;
    std::string target;
    for (int i = 0; i < kMessages; ++i) {
        std::string text = "Message " + std::to_string(i);
        for (int w = 0; w < (i * 7) % 11; ++w) text += w % 4 == 3 ? "\nanother line" : " with a few more words";
        std::optional<std::string> reply;
        if (i == kMessages - 1) reply = target;
        await(controller.send(text, group.storageId(), reply), 30s);
        if (i == 12) target = controller.messages().back().envelope.messageId;
    }
    const std::string last = controller.messages().back().envelope.messageId;
    driver.press(QString::fromStdString("space-" + group.storageId()));
    driver.waitFor("chat-page");
    auto* list = qobject_cast<QQuickItem*>(driver.waitFor("message-list"));
    ASSERT_NE(list, nullptr);
    const QString quote = QString::fromStdString("message-reply-" + last);
    const QString bubbleKey = QString::fromStdString("message-" + target);
    driver.waitFor(quote);
    ASSERT_TRUE(runUntil([&] { return driver.value("chat-page", "chatVisible").toBool(); }, 10s));
    ASSERT_TRUE(runUntil([&] { return list->property("count").toInt() == kMessages; }, 10s));
    ASSERT_EQ(driver.find(bubbleKey), nullptr) << "the quoted message is built already";

    const auto highlighted = [&] { return driver.value("chat-page", "highlighted").toString().toStdString(); };
    const auto locating = [&] { return driver.value("chat-page", "locating").toString().toStdString(); };
    ASSERT_TRUE(QMetaObject::invokeMethod(driver.find(quote), "tapped"));
    EXPECT_EQ(locating(), target);
    ASSERT_TRUE(runUntil([&] { return highlighted() == target; }, 15s));
    EXPECT_EQ(locating(), "");
    auto* bubble = qobject_cast<QQuickItem*>(driver.find(bubbleKey));
    ASSERT_NE(bubble, nullptr);
    EXPECT_TRUE(bubble->property("highlighted").toBool());
    const double top = bubble->mapToItem(list, QPointF(0, 0)).y();
    EXPECT_NEAR(top, 0.35 * (list->height() - bubble->height()), 2.0);
    EXPECT_TRUE(runUntil([&] { return highlighted().empty(); }, 5s));
    EXPECT_FALSE(bubble->property("highlighted").toBool());

    // Back to the newest message, then the jump again, stopped by the wheel while it moves.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    ASSERT_TRUE(runUntil([&] { return driver.find(bubbleKey) == nullptr && driver.find(quote) != nullptr; }, 10s));
    const double bottom = list->property("contentY").toDouble();
    ASSERT_TRUE(QMetaObject::invokeMethod(driver.find(quote), "tapped"));
    ASSERT_TRUE(runUntil([&] { return list->property("contentY").toDouble() != bottom; }, 5s));
    ASSERT_EQ(locating(), target);
    const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    QWheelEvent wheel(centre, driver.window()->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(driver.window(), &wheel);
    EXPECT_EQ(locating(), "");
    EXPECT_FALSE(runUntil([&] { return !highlighted().empty(); }, 2s));
}

TEST_F(Screens, TheOwnersMenuOpensUnderItsButtonWithEveryItemWholeAndInvitesLineUp) {
    ScreenDriver driver(*service_);
    connect(driver);
    const Group group = await(driver.controller().createGroup("Book club"));
    const Invite invite = await(driver.controller().createInvite(group));
    driver.press(QString::fromStdString("space-" + group.storageId()));
    driver.waitFor("chat-page");

    // Under the button and right-aligned with it, as wide as the longest (English) item.
    auto* button = qobject_cast<QQuickItem*>(driver.waitFor("chat-menu"));
    ASSERT_NE(button, nullptr);
    driver.press("chat-menu");
    driver.waitFor("menu-grant");
    settle(500ms);  // the opening transition
    const QRectF buttonBox = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    for (const char* key : {"menu-invites", "menu-rekey", "menu-grant", "menu-leave"}) {
        SCOPED_TRACE(key);
        auto* item = qobject_cast<QQuickItem*>(driver.find(QString::fromLatin1(key)));
        ASSERT_NE(item, nullptr);
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        EXPECT_NEAR(box.right(), buttonBox.right(), 1.0);
        EXPECT_GE(box.top(), buttonBox.bottom() - 1.0);
        auto* content = item->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(content, nullptr);
        EXPECT_LE(content->implicitWidth() + item->property("leftPadding").toReal() +
                      item->property("rightPadding").toReal(),
                  item->width() + 0.5);
    }

    // The invites made here: each one's revoke button at the right end of its row.
    driver.press("menu-invites");
    driver.waitFor("invites-sheet");
    auto* revoke = qobject_cast<QQuickItem*>(driver.waitFor(QString::fromStdString("revoke-" + invite.inviteId)));
    ASSERT_NE(revoke, nullptr);
    settle(300ms);
    QQuickItem* sheet = revoke->parentItem()->parentItem();  // the sheet's column of rows
    EXPECT_NEAR(revoke->mapToItem(sheet, QPointF(revoke->width(), 0)).x(), sheet->width(), 1.0);
}

// Back to the list and straight into the same chat again, while the old page still slides away:
// the old page going must not close the chat the new page shows.
TEST_F(Screens, AChatReopenedWhileItsOldPageSlidesAwayStaysOpen) {
    ScreenDriver driver(*service_);
    connect(driver);
    const Group group = await(driver.controller().createGroup("Quick return"));
    const QString space = QString::fromStdString("space-" + group.storageId());
    driver.press(space);
    driver.waitFor("chat-page");
    EXPECT_TRUE(runUntil([&] { return driver.value("chat-group-name", "text").toString() == "Quick return"; }, 10s));
    driver.press("back");
    driver.press(space);
    EXPECT_TRUE(runUntil([&] { return driver.value("chat-group-name", "text").toString() == "Quick return"; }, 10s));
    settle(1s);  // past the old page's exit
    EXPECT_TRUE(driver.controller().activeGroup().has_value()) << "the chat was closed under its page";
    EXPECT_EQ(driver.value("chat-group-name", "text").toString().toStdString(), "Quick return");
}

TEST_F(Screens, SettingsChangeRotationPaletteAndLanguage) {
    ScreenDriver driver(*service_);
    connect(driver);
    driver.press("open-settings");
    driver.waitFor("settings-page");
    driver.waitFor("notification-row");
    EXPECT_TRUE(driver.waitFor("rotation-1")->property("selected").toBool());

    driver.press("rotation-10");
    EXPECT_TRUE(runUntil([&] { return driver.controller().aliasRotationLimit() == 10; }, 20s));
    EXPECT_TRUE(runUntil([&] { return driver.value("rotation-10", "selected").toBool(); }, 5s));

    driver.press("palette-black");
    EXPECT_TRUE(runUntil([&] { return driver.app().appearance()->palette() == AppPalette::Black; }, 20s));
    EXPECT_EQ(driver.secrets()->read("appearance-v1", {}), std::optional<std::string>("black"));

    EXPECT_EQ(driver.find("device-id"), nullptr);  // collapsed until opened
    driver.press("device-identity-toggle");
    EXPECT_EQ(driver.text("device-id").toStdString(), driver.controller().identity().deviceId);

    driver.press("language-zh");
    EXPECT_TRUE(runUntil([&] { return driver.app().language()->code() == QStringLiteral("zh"); }, 5s));
    EXPECT_TRUE(runUntil(
        [&] {
            QFile file(driver.directory() + "/language-v1.txt");
            return file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == "zh";
        },
        10s));
    driver.press("back");
    driver.waitFor("spaces-screen");
}

TEST_F(Screens, ThePrivacyCoverHidesTheContentAndGivesItBackUnchanged) {
    ScreenDriver driver(*service_);
    QObject* home = driver.waitFor("home");
    QObject* shield = driver.waitFor("privacy-shield");
    shield->setProperty("followsApplication", true);
    shield->setProperty("applicationState", static_cast<int>(Qt::ApplicationInactive));
    driver.waitFor("privacy-cover");
    EXPECT_EQ(driver.find("home"), nullptr);
    shield->setProperty("applicationState", static_cast<int>(Qt::ApplicationActive));
    EXPECT_EQ(driver.waitFor("home"), home);
    EXPECT_EQ(driver.find("privacy-cover"), nullptr);
}

TEST_F(Screens, AnUnverifiablePolicyShowsTheSecurityCheckUntilLocalHistoryIsChosen) {
    // The client trusts another policy-signing key than the service's, so the policy never verifies.
    ScreenDriver driver(*service_, std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    await(driver.controller().saveConnection(QString::fromStdString(service_->url()),
                                             QString::fromStdString(service_->accessCode())));
    driver.waitFor("upgrade-gate");
    EXPECT_EQ(driver.text("gate-headline"), QStringLiteral("Security status is temporarily unavailable"));
    EXPECT_FALSE(driver.text("gate-message").isEmpty());
    EXPECT_EQ(driver.find("home"), nullptr);

    driver.press("view-local-history");
    driver.waitFor("spaces-screen");
    EXPECT_FALSE(driver.waitFor("new-group")->property("enabled").toBool());
    driver.press("show-gate");
    driver.waitFor("upgrade-gate");
}

// The program can end at any moment, e.g. on SIGTERM while it starts: its root goes while the
// controller's first operations are still running, and what the controller runs on its way out
// must not reach the half-destroyed root.
TEST(ApplicationRoot, EndingWhileTheControllerStartsIsClean) {
    for (int run = 0; run < 3; ++run) {
        QTemporaryDir directory;
        VellamorAppOptions options;
        options.profileDirectory = directory.path();
        auto secrets = std::make_shared<MemorySecretBackend>();
        options.customize = [secrets](ChatControllerOptions& o) {
            o.store.secrets = secrets;
            o.observeApplication = false;
            o.platformServices = false;
            o.watchNetwork = false;
            o.peerToPeer = false;
        };
        auto root = std::make_unique<VellamorApp>(std::move(options));
        root->start();
        // Let a few of the start's steps happen, more on each run.
        for (int turn = 0; turn < run; ++turn) QCoreApplication::processEvents();
        // A change that came in last is still to be shown when the program ends; the screens'
        // state must not be rebuilt from a root that is going.
        bool ending = false;
        bool shownWhileEnding = false;
        QObject::connect(root->view(), &ControllerView::changed, [&] { shownWhileEnding = shownWhileEnding || ending; });
        Q_EMIT root->controller()->stateChanged();
        ending = true;
        root.reset();
        EXPECT_FALSE(shownWhileEnding) << "run " << run;
    }
}

}  // namespace
}  // namespace hushwren::testing
