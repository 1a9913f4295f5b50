// Not a test: scripts/screenshots.sh runs this under Xvfb to render every screen of the desktop
// program in both languages and both palettes into HUSHWREN_SCREENSHOT_DIR, for a person to look
// at (clipping, overlap, contrast, missing glyphs). Without that variable it does nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTest>

#include <functional>

#include "engine/chat_controller.h"
#include "tests/app/screen_driver.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

namespace hushwren::testing {
namespace {

using namespace std::chrono_literals;

class Tour {
public:
    Tour(ScreenDriver& driver, QString directory) : driver_(driver), directory_(std::move(directory)) {}

    // Shoots the current screen in every language and palette; `prepare` runs before each picture
    // (for a state that does not last, such as a highlight).
    void shoot(const QString& name, const std::function<void()>& prepare = {}) {
        for (const char* palette : {"warm", "black"}) {
            await(driver_.app().appearance()->select(QString::fromLatin1(palette) == "black" ? AppPalette::Black
                                                                                            : AppPalette::Warm));
            for (const char* code : {"zh", "en"}) {
                await(driver_.app().language()->select(QString::fromLatin1(code)));
                if (prepare) prepare();
                settle(prepare ? 800ms : 400ms);  // the palette animation and a frame (and what prepare began)
                const QImage image = driver_.window()->grabWindow();
                const QString file = QStringLiteral("%1/%2-%3-%4.png").arg(directory_, name, QString::fromLatin1(code),
                                                                         QString::fromLatin1(palette));
                EXPECT_TRUE(image.save(file)) << file.toStdString();
            }
        }
    }

private:
    ScreenDriver& driver_;
    QString directory_;
};

TEST(Screenshots, EveryScreen) {
    const QString directory = qEnvironmentVariable("HUSHWREN_SCREENSHOT_DIR");
    if (directory.isEmpty()) GTEST_SKIP() << "HUSHWREN_SCREENSHOT_DIR is not set";
    QDir().mkpath(directory);
    ServiceProcess service;
    Device owner(service, "owner");
    owner.start();
    const Group shared = await(owner->createGroup("周末出走计划 Weekend"));
    const Invite invite = await(owner->createInvite(shared));

    ScreenDriver driver(service);
    Tour tour(driver, directory);
    driver.waitFor("first-use-screen");
    tour.shoot("01-first-use");
    driver.press("set-up");
    driver.waitFor("settings-page");
    tour.shoot("02-settings-first-use");
    driver.type("connection-address", QStringLiteral("http://example.com"));
    driver.press("save-connection");
    settle(300ms);
    tour.shoot("03-settings-address-error");
    driver.type("connection-address", QString::fromStdString(service.url()));
    driver.type("connection-code", QString::fromStdString(service.accessCode()));
    driver.press("save-connection");
    driver.waitFor("spaces-screen");
    runUntil([&] { return driver.controller().online(); }, 30s);
    tour.shoot("04-spaces-empty");

    for (const char* name : {"读书会", "Family 🏡", "A rather long chat space name that will need to be cut short"}) {
        await(driver.controller().createGroup(name));
    }
    await(driver.controller().join(invite));
    settle(500ms);
    tour.shoot("05-spaces");
    const std::string first = driver.controller().groups().front().storageId();
    driver.call(QString::fromStdString("swipe-" + first), "open");
    settle(400ms);
    tour.shoot("06-swipe-open");
    driver.call(QString::fromStdString("delete-space-" + first), "activate");
    driver.waitFor("delete-dialog");
    settle(300ms);
    tour.shoot("07-delete-dialog");
    QMetaObject::invokeMethod(driver.find("delete-dialog"), "reject");
    settle(300ms);

    driver.press("new-group");
    driver.waitFor("create-group-dialog");
    driver.type("group-name", QStringLiteral("周末出走计划"));
    settle(300ms);
    tour.shoot("08-create-dialog");
    QMetaObject::invokeMethod(driver.find("create-group-dialog"), "reject");
    settle(300ms);

    driver.press("join-with-code");
    driver.waitFor("join-page");
    tour.shoot("09-join");
    driver.press("back");
    driver.waitFor("spaces-screen");

    driver.press("open-settings");
    driver.waitFor("settings-page");
    driver.press("device-identity-toggle");
    tour.shoot("10-settings");
    driver.press("open-licenses");
    driver.waitFor("license-page");
    tour.shoot("11-licenses");
    driver.press("back");
    driver.press("back");
    driver.waitFor("spaces-screen");

    // The chat page, with messages of the other member, a reply and a reaction.
    const Group sharedHere = [&] {
        for (const Group& g : driver.controller().groups()) {
            if (g.groupId == shared.groupId) return g;
        }
        return shared;
    }();
    await(owner->openGroup(shared));
    await(owner->send("周末去爬山吗？Anyone up for a hike this weekend? 🥾", shared.storageId()));
    const std::string question = owner->messages().back().envelope.messageId;
    await(owner->send("天气预报说周六晴 ☀️", shared.storageId()));
    driver.press(QString::fromStdString("space-" + sharedHere.storageId()));
    driver.waitFor("chat-page");
    driver.waitFor(QString::fromStdString("message-text-" + question));
    await(driver.controller().send("我去！I'm in.", sharedHere.storageId(), question));
    await(driver.controller().toggleReaction(question, "❤️", sharedHere.storageId()));
    settle(800ms);
    driver.call("chat-page", "quote", QString::fromStdString(question));
    driver.type("composer", QStringLiteral("带上相机 📷"));
    tour.shoot("14-chat");
    // The sheets and menus of the chat page.
    const auto sheet = [&](const char* button, const char* name, const QString& file) {
        driver.press(QString::fromLatin1(button));
        driver.waitFor(QString::fromLatin1(name));
        settle(500ms);
        tour.shoot(file);
        QMetaObject::invokeMethod(driver.find(QString::fromLatin1(name)), "close");
        settle(300ms);
    };
    sheet("emoji-button", "emoji-sheet", QStringLiteral("17-emoji-picker"));
    sheet("voice-button", "voice-sheet", QStringLiteral("18-voice-composer"));
    driver.call(QString::fromStdString("message-" + question), "openMenu");
    settle(300ms);
    tour.shoot("20-message-menu");
    QTest::keyClick(driver.window(), Qt::Key_Right);  // the keyboard on the second quick reaction
    tour.shoot("21-message-menu-keyboard");
    QTest::keyClick(driver.window(), Qt::Key_Escape);
    settle(300ms);
    driver.call("chat-page", "leaveGroup");
    driver.waitFor("leave-dialog");
    settle(300ms);
    tour.shoot("15-leave-dialog");
    QMetaObject::invokeMethod(driver.find("leave-dialog"), "reject");
    settle(300ms);
    QMetaObject::invokeMethod(driver.find("connection-strip"), "clicked");
    driver.waitFor("diagnostics-sheet");
    settle(400ms);
    tour.shoot("16-diagnostics");
    QMetaObject::invokeMethod(driver.find("diagnostics-sheet"), "close");
    settle(300ms);
    // Later messages push an earlier one up; tapping a quote of it jumps back and highlights it,
    // 35 % down the list.
    await(owner->send("几点出发？What time do we leave?", shared.storageId()));
    await(owner->send("七点半，北门集合 🚌 7:30 at the north gate.", shared.storageId()));
    const std::string meeting = owner->messages().back().envelope.messageId;
    for (const char* text : {"我带水和零食", "Don't forget sunscreen, it'll be bright all day.", "好的 👌",
                             "山顶风大，多带一件外套。The summit gets windy, bring a jacket.", "收到！",
                             "Should we book the cable car down, or walk the whole way?", "走下来吧 🥾"}) {
        await(owner->send(text, shared.storageId()));
    }
    driver.waitFor(QString::fromStdString("message-text-" + owner->messages().back().envelope.messageId));
    await(driver.controller().send("北门见！See you there.", sharedHere.storageId(), meeting));
    settle(800ms);
    tour.shoot("19-reply-jump", [&] { driver.call("chat-page", "openReply", QString::fromStdString(meeting)); });
    driver.press("back");
    driver.waitFor("spaces-screen");

    QObject* shield = driver.waitFor("privacy-shield");
    shield->setProperty("followsApplication", true);
    shield->setProperty("applicationState", static_cast<int>(Qt::ApplicationInactive));
    tour.shoot("12-privacy-cover");
    shield->setProperty("applicationState", static_cast<int>(Qt::ApplicationActive));

    driver.controller().showParticipationGate();
    ScreenDriver gateDriver(service, std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    Tour gateTour(gateDriver, directory);
    await(gateDriver.controller().saveConnection(QString::fromStdString(service.url()),
                                                 QString::fromStdString(service.accessCode())));
    gateDriver.waitFor("upgrade-gate");
    gateTour.shoot("13-security-check");
}

}  // namespace
}  // namespace hushwren::testing
