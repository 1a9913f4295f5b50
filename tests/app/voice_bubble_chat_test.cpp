// The voice bubble's load through the chat view in front of a real chat controller and the
// reference service: a received voice message of the open chat reaches the player as the WAV that
// was sent; an ID that is no voice message of the open chat, and any message once the chat is
// closed, fail into the retry text without playing.
#include <gtest/gtest.h>

#include <cmath>

#include "services/voice/voice_wav.h"
#include "tests/engine/engine_test_support.h"
#include "ui/app/chat_view.h"
#include "ui/app/controller_view.h"
#include "ui/app/voice_bubble_model.h"

namespace hushwren {
namespace {

using testing::await;
using testing::Device;
using testing::makeGroupWith;
using testing::runUntil;

// Keeps what it was given to play.
class RecordingPlayer : public VoicePreviewPlayer {
public:
    explicit RecordingPlayer(std::vector<Bytes>* played) : played_(played) {}
    QCoro::Task<void> play(ByteView wav) override {
        played_->emplace_back(wav.begin(), wav.end());
        co_return;
    }
    QCoro::Task<void> stop() override { co_return; }
    void dispose() override {}
    [[nodiscard]] bool playing() const override { return false; }

private:
    std::vector<Bytes>* played_;
};

TEST(VoiceBubbleChatTest, LoadsTheOpenChatsVoiceMessageForThePlayer) {
    testing::ServiceProcess service;
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    await(owner->openGroup(owner.group(groupId)));
    await(alice->openGroup(alice.group(groupId)));

    std::vector<float> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(double(i) * 0.07));
    const Bytes wav = encodeVoiceWav(tone);
    await(owner->sendVoice(wav));
    await(owner->send("and a text"));
    ASSERT_TRUE(runUntil(
        [&] {
            try {
                await(alice->syncActive());
            } catch (...) {
            }
            return alice->messages().size() == 2;
        },
        std::chrono::seconds(30)));
    std::string voiceId, textId;
    for (const ChatMessage& m : alice->messages()) (m.voice ? voiceId : textId) = m.envelope.messageId;

    ControllerView view(alice.controller());
    ChatView chat;
    chat.setSource(&view);
    std::vector<Bytes> played;
    auto bubble = [&](const std::string& messageId) {
        auto model = std::make_unique<VoiceBubbleModel>();
        model->setPlayerFactory([&played] { return std::make_unique<RecordingPlayer>(&played); });
        model->setChat(&chat);
        model->setMessageId(QString::fromStdString(messageId));
        return model;
    };

    auto voice = bubble(voiceId);
    await(voice->runToggle());
    EXPECT_FALSE(voice->failed());
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], wav);

    for (const std::string& id : {textId, std::string("not-a-message")}) {
        auto other = bubble(id);
        await(other->runToggle());
        EXPECT_TRUE(other->failed()) << id;
    }
    EXPECT_EQ(played.size(), 1u);

    await(alice->closeGroup());
    await(voice->runToggle());
    EXPECT_TRUE(voice->failed());
    EXPECT_EQ(played.size(), 1u);
}

}  // namespace
}  // namespace hushwren
