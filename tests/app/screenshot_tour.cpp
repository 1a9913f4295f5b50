// Not a test: scripts/screenshots.sh runs this under Xvfb and a private sound server to render every
// screen of the desktop program in both languages and both palettes into HUSHWREN_SCREENSHOT_DIR,
// for a person to look at (clipping, overlap, contrast, missing glyphs). Without that variable it
// does nothing. The voice composer's recording hears speech played into the sound server's
// microphone; a missing or refused microphone is played by a recorder that fails as the device's
// would.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <source_location>
#include <stdexcept>

#include "engine/chat_controller.h"
#include "services/voice/local_voice_processor.h"
#include "services/voice/voice_capture.h"
#include "services/voice/voice_recorder.h"
#include "tests/app/screen_driver.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "ui/preferences/app_appearance.h"
#include "ui/app/voice_composer_model.h"
#include "ui/preferences/app_language.h"

namespace hushwren::testing {
namespace {

using namespace std::chrono_literals;

// A microphone that is missing or refused, as the device recorder and the system report it; the
// sheet shows its failure the way it shows the device's own.
class UnavailableRecorder : public VoiceRecorder {
public:
    explicit UnavailableRecorder(bool refused) : refused_(refused) {}
    QCoro::Task<bool> hasPermission() override { co_return !refused_; }
    QCoro::Task<void> start(Listener) override {
        throw std::runtime_error("No audio input device");
        co_return;
    }
    QCoro::Task<void> stop() override { co_return; }
    QCoro::Task<void> cancel() override { co_return; }
    void dispose() override {}

private:
    bool refused_;
};

// Waits (bounded) for a state the tour is about to picture; a state that never comes fails the tour.
void expectSoon(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::source_location where = std::source_location::current()) {
    EXPECT_TRUE(runUntil(ready, limit)) << "the state awaited on line " << where.line() << " did not come";
}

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

    // The emoji picker's search, with results and without, and the recently used row once an
    // emoji was inserted.
    driver.press("emoji-button");
    driver.waitFor("emoji-sheet");
    settle(500ms);
    driver.type("reaction-search", QStringLiteral("smile"));
    tour.shoot("22-emoji-search");
    driver.type("reaction-search", QStringLiteral("zzqx"));
    tour.shoot("23-emoji-search-empty");
    driver.type("reaction-search", QString());
    driver.press(QStringLiteral("reaction-grid-😀"));
    driver.waitGone("emoji-sheet");
    driver.press("emoji-button");
    driver.waitFor("reaction-recent-grid");
    settle(500ms);
    tour.shoot("24-emoji-recents");
    QMetaObject::invokeMethod(driver.find("emoji-sheet"), "close");
    settle(300ms);

    // A draft at the length limit: the field shows five lines and scrolls.
    QString longDraft;
    while (longDraft.size() < 1200) longDraft += QStringLiteral("山顶风大，多带一件外套。The summit gets windy. ");
    driver.type("composer", longDraft);
    settle(300ms);
    tour.shoot("25-composer-limit");
    driver.type("composer", QString());

    // The voice composer: recording speech played into the private sound server's microphone,
    // the disguised voice ready, its preview, the voice message in the chat while it plays, and
    // the capture's failures.
    const QString feed = qEnvironmentVariable("HUSHWREN_PULSE_FEED");
    if (feed.isEmpty()) {
        ADD_FAILURE() << "the voice states need a sound server: run under scripts/with-pulseaudio.sh";
    } else {
        QTemporaryDir work;
        const QString speech = work.filePath(QStringLiteral("speech.wav"));
        ASSERT_EQ(QProcess::execute(QStringLiteral("espeak-ng"),
                                    {QStringLiteral("-s"), QStringLiteral("120"), QStringLiteral("-w"), speech,
                                     QStringLiteral("Meet at the north gate at half past seven. Bring water, a jacket "
                                                    "and sunscreen. See you there.")}),
                  0);
        driver.press("voice-button");
        driver.waitFor("voice-sheet");
        driver.press("voice-record");
        driver.waitFor("voice-stop");
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + feed, speech});
        settle(1500ms);
        tour.shoot("26-voice-recording");
        ASSERT_TRUE(player.waitForFinished(30000)) << "paplay did not end";
        driver.press("voice-stop");
        driver.waitFor("voice-ready", 60s);
        tour.shoot("27-voice-ready");
        QObject* composerSheet = driver.waitFor("voice-composer");
        const auto sheetModel = [&] {
            return qobject_cast<VoiceComposerModel*>(composerSheet->property("model").value<QObject*>());
        };
        ASSERT_NE(sheetModel(), nullptr);
        tour.shoot("28-voice-preview", [&] {
            if (!sheetModel()->playing()) driver.press("voice-preview");
            expectSoon([&] { return sheetModel()->playing(); }, 10s);
        });
        driver.press("voice-send");
        driver.waitGone("voice-sheet", 60s);
        std::string voiceId;
        expectSoon([&] {
            const auto& messages = driver.controller().messages();
            if (!messages.empty() && messages.back().voice) voiceId = messages.back().envelope.messageId;
            return !voiceId.empty();
        }, 30s);
        const QString play = QString::fromStdString("voice-play-" + voiceId);
        driver.waitFor(play);
        settle(800ms);
        // The bubble's player (the play button's icon is the stop sign while it plays).
        const auto playing = [&] {
            auto* button = qobject_cast<QQuickItem*>(driver.find(play));
            QObject* bubblePlayer =
                button && button->parentItem() ? button->parentItem()->property("model").value<QObject*>() : nullptr;
            return bubblePlayer && bubblePlayer->property("playing").toBool();
        };
        tour.shoot("29-voice-bubble-playing", [&] {
            if (!playing()) driver.press(play);
            expectSoon(playing, 20s);
        });

        driver.press("voice-button");
        driver.waitFor("voice-sheet");
        driver.press("voice-record");
        driver.press("voice-stop");
        expectSoon([&] { return !driver.text("voice-notice").isEmpty(); }, 20s);
        tour.shoot("30-voice-too-short");
        QMetaObject::invokeMethod(driver.find("voice-sheet"), "close");
        driver.waitGone("voice-sheet");

        for (const bool refused : {false, true}) {
            driver.press("voice-button");
            driver.waitFor("voice-sheet");
            auto* model = qobject_cast<VoiceComposerModel*>(
                driver.waitFor("voice-composer")->property("model").value<QObject*>());
            ASSERT_NE(model, nullptr);
            model->setPartsFactory([refused] {
                VoiceComposerParts parts;
                parts.capture = std::make_unique<VoiceCapture>(std::make_unique<UnavailableRecorder>(refused),
                                                               std::make_unique<LocalVoiceProcessor>());
                parts.player = deviceVoicePlayer();
                return parts;
            });
            driver.press("voice-record");
            expectSoon([&] { return !driver.text("voice-notice").isEmpty(); }, 20s);
            tour.shoot(refused ? "32-voice-permission" : "31-voice-no-microphone");
            QMetaObject::invokeMethod(driver.find("voice-sheet"), "close");
            driver.waitGone("voice-sheet");
        }
    }

    // Delivery and reactions: the other member adds a second heart to the question, reads one of
    // the user's messages and reacts to it (beside the user's own reaction, so that both kinds of
    // chip show); a message written while the service refuses writes waits to be sent.
    await(owner->openGroup(owner.group(shared.groupId)));
    const std::string mine = [&] {
        for (const ChatMessage& m : owner->messages()) {
            if (m.text == "北门见！See you there.") return m.envelope.messageId;
        }
        return std::string();
    }();
    await(owner->toggleReaction(question, "❤️", shared.storageId()));
    await(owner->toggleReaction(mine, "🎉", shared.storageId()));
    await(driver.controller().toggleReaction(mine, "👍", sharedHere.storageId()));
    owner->setChatVisibility(shared.storageId(), true);
    owner->markMessagesVisible(shared.storageId(), {mine});
    await(owner->flushVisibleReadReceipts());
    expectSoon([&] {
        for (const ChatMessage& m : driver.controller().messages()) {
            if (m.envelope.messageId == mine) return m.readByOthers;
        }
        return false;
    }, 30s);
    reconfigureService(service, "quotas.writesPerDevicePerDay", 1);
    driver.type("composer", QStringLiteral("路上堵车，晚到十分钟 🚗 Running ten minutes late."));
    driver.press("send");
    expectSoon([&] {
        const auto& messages = driver.controller().messages();
        return !messages.empty() && messages.back().state == "pending" && driver.controller().error().has_value();
    }, 30s);
    settle(800ms);
    tour.shoot("33-delivery-states");
    // The owner moves the group to a new key before the waiting message could go: sealed under the
    // old key, it is not resent.
    const std::string late = driver.controller().messages().back().envelope.messageId;
    const std::int64_t epoch = owner.group(shared.groupId).keyEpoch;
    reconfigureService(service, "quotas.writesPerDevicePerDay", 0);
    await(owner->rekeyActiveGroup());
    // The device holds its requests back after the refusal until the user retries ("Reconnect and
    // sync"): then it learns of the new key and retires the message.
    await(driver.controller().retryConnection());
    expectSoon([&] {
        return driver.controller().activeGroup() && driver.controller().activeGroup()->keyEpoch > epoch;
    }, 60s);
    expectSoon([&] {
        for (const ChatMessage& m : driver.controller().messages()) {
            if (m.envelope.messageId == late) return m.state == "retired";
        }
        return false;
    }, 60s);
    driver.controller().clearError();
    settle(800ms);
    tour.shoot("34-delivery-old-key");

    // The group moves to a new key while this device has no registered encryption key: the key of
    // the current epoch is not here, so the chat is read-only until the owner grants it.
    const std::string self = driver.controller().identity().deviceId;
    const std::string encryptionKey =
        serviceValue(service, "SELECT encryptionPublicKey FROM devices WHERE deviceId = '" + self + "'");
    runServiceSql(service, "UPDATE devices SET encryptionPublicKey = NULL WHERE deviceId = '" + self + "'");
    await(owner->rekeyActiveGroup());
    expectSoon([&] { return driver.find("chat-banner") != nullptr; });
    settle(500ms);
    tour.shoot("35-locked-notice");
    runServiceSql(service, "UPDATE devices SET encryptionPublicKey = '" + encryptionKey + "' WHERE deviceId = '" +
                               self + "'");
    driver.press("back");
    driver.waitFor("spaces-screen");

    // A space of the user's own: the chat menu, an invite, the invites made here, the key update,
    // and a member leaving (the group waits for a new key).
    const Group own = [&] {
        for (const Group& g : driver.controller().groups()) {
            if (g.name == "读书会") return g;
        }
        return driver.controller().groups().front();
    }();
    driver.press(QString::fromStdString("space-" + own.storageId()));
    driver.waitFor("chat-page");
    await(driver.controller().createInvite(own));
    settle(500ms);
    driver.press("chat-menu");
    settle(400ms);
    tour.shoot("36-chat-menu-owner");
    driver.press("menu-invites");
    driver.waitFor("invites-sheet");
    settle(500ms);
    tour.shoot("37-invites");
    QMetaObject::invokeMethod(driver.find("invites-sheet"), "close");
    settle(300ms);
    driver.press("invite-friends");
    driver.waitFor("invite-sheet");
    settle(500ms);
    tour.shoot("38-invite-sheet");
    QMetaObject::invokeMethod(driver.find("invite-sheet"), "close");
    settle(300ms);
    driver.press("chat-menu");
    settle(300ms);
    driver.press("menu-rekey");
    driver.waitFor("rekey-dialog");
    settle(400ms);
    tour.shoot("39-rekey-dialog");
    QMetaObject::invokeMethod(driver.find("rekey-dialog"), "reject");
    settle(300ms);

    driver.press("back");
    driver.waitFor("spaces-screen");

    // A member leaves a space whose owner is away: the others wait for the owner's new key.
    Device dora(service, "dora"), carol(service, "carol");
    dora.start();
    carol.start();
    const Group hike = await(dora->createGroup("登山队 Hiking"));
    const Group hikeHere = await(driver.controller().join(await(dora->createInvite(hike))));
    const Group carolHike = await(carol->join(await(dora->createInvite(hike))));
    await(dora->openGroup(dora.group(hike.groupId)));
    await(dora->send("周六见 See you Saturday", hike.storageId()));
    expectSoon([&] { return dora->messages().back().state == "stored"; });
    dora.stop();
    driver.press(QString::fromStdString("space-" + hikeHere.storageId()));
    driver.waitFor("chat-page");
    await(carol->openGroup(carol.group(carolHike.groupId)));
    await(carol->leaveActiveGroup(carolHike.storageId()));
    expectSoon([&] { return driver.find("chat-banner") != nullptr; });
    settle(800ms);
    tour.shoot("40-membership-changed");
    // Leaving it: the space moves to the left groups, where its history stays readable.
    driver.call("chat-page", "leaveGroup");
    driver.press("confirm-leave-group");
    driver.waitFor("spaces-screen");
    driver.press("left-groups-toggle");
    driver.press(QString::fromStdString("left-group-" + hikeHere.server + "|" + hikeHere.groupId));
    driver.waitFor("chat-page");
    expectSoon([&] { return driver.find("chat-banner") != nullptr; });
    settle(4500ms);  // past the notice that the group was left (in the language it was shown in)
    tour.shoot("41-left-group");
    driver.press("back");
    driver.waitFor("spaces-screen");

    // A space whose history holds an entry altered after it was signed: it is quarantined and the
    // chat says so.
    const Group club = await(owner->createGroup("摄影小组 Photo club"));
    await(owner->openGroup(club));
    for (const char* text : {"这周拍日出 🌅", "Sunrise shoot this week?", "我带三脚架"}) {
        await(owner->send(text, club.storageId()));
    }
    // The last message quotes the one that will be altered: its quote is not on the user's device.
    const std::string sunrise = owner->messages()[1].envelope.messageId;
    await(owner->send("See you at 5.", club.storageId(), sunrise));
    // Sending returns once the message is queued: the service may not have stored it yet.
    std::string stored;
    expectSoon([&] { return !(stored = serviceEnvelope(service, club.groupId, 2)).empty(); });
    const auto parsed = parseJson(stored);
    ASSERT_TRUE(parsed && parsed->is_object()) << "the service holds no entry 2 in the photo club";
    Json altered = *parsed;
    std::string ciphertext = altered["ciphertext"];
    ciphertext[5] = ciphertext[5] == 'A' ? 'B' : 'A';
    altered["ciphertext"] = ciphertext;
    runServiceSql(service, "UPDATE messages SET envelope = '" + dumpJson(altered) + "' WHERE groupId = '" +
                               club.groupId + "' AND seq = 2");
    const Group clubHere = await(driver.controller().join(await(owner->createInvite(club))));
    driver.press(QString::fromStdString("space-" + clubHere.storageId()));
    driver.waitFor("chat-page");
    expectSoon([&] { return driver.find("chat-error") != nullptr && driver.controller().messages().size() >= 3; }, 30s);
    settle(800ms);
    tour.shoot("42-quarantine-notice");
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
