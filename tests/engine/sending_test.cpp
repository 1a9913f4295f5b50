// Sending against the reference service: text, replies, reactions and read receipts between two
// devices, temporary IDs rotating after 1 and after 10 messages, the outbox's priority order and
// retirement, and the write quota's backoff.
#include <gtest/gtest.h>

#include <cmath>

#include "core/random.h"
#include "core/temporary_id.h"
#include "services/voice/voice_wav.h"
#include "tests/engine/engine_test_support.h"

namespace hushwren {
namespace {

using testing::await;
using testing::Device;
using testing::failureMessage;
using testing::makeGroupWith;
using testing::runUntil;
using testing::serviceValue;

constexpr const char* kThumbsUp = "\U0001F44D";
constexpr const char* kHeart = "\u2665\uFE0F";

class SendingTest : public ::testing::Test {
protected:
    // Restarted services listen on the same port, as a real one does.
    testing::ServiceProcess service{testing::ServiceOptions{{}, {}, std::chrono::milliseconds(60000),
                                                            std::chrono::milliseconds(15000), true}};
};

// Syncs the open chat until `ready` holds.
bool syncUntil(Device& device, const std::function<bool()>& ready) {
    return runUntil(
        [&] {
            if (ready()) return true;
            try {
                await(device->syncActive());
            } catch (...) {
            }
            return ready();
        },
        std::chrono::seconds(30));
}

const ChatMessage* byText(Device& device, const std::string& text) { return testing::messageWithText(device, text); }

bool allStored(Device& device) {
    return std::all_of(device->messages().begin(), device->messages().end(),
                       [](const ChatMessage& m) { return m.state == "stored"; });
}

TEST_F(SendingTest, MessagesRepliesReactionsAndReceiptsBetweenTwoDevices) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    const Group ownerGroup = owner.group(groupId);
    const Group aliceGroup = alice.group(groupId);
    await(owner->openGroup(ownerGroup));
    await(alice->openGroup(aliceGroup));

    await(owner->send("  你好 👋  "));
    ASSERT_EQ(owner.texts(), std::vector<std::string>{"你好 👋"});  // shown at once, trimmed
    ASSERT_TRUE(syncUntil(alice, [&] { return byText(alice, "你好 👋") != nullptr; }));
    const std::string hello = byText(alice, "你好 👋")->envelope.messageId;
    EXPECT_EQ(byText(alice, "你好 👋")->senderName, byText(owner, "你好 👋")->senderName);

    // A reply, and reactions: set, quick heart, toggle off.
    await(alice->send("hi!", aliceGroup.storageId(), hello));
    await(alice->toggleReaction(hello, kThumbsUp));
    await(alice->quickLike(hello));  // replaces the thumbs up with the heart
    await(alice->quickLike(hello));  // already the heart: nothing is sent
    ASSERT_TRUE(syncUntil(owner, [&] {
        const auto* m = byText(owner, "你好 👋");
        return byText(owner, "hi!") && m && m->reactions.size() == 1 && m->reactions[0].emoji == kHeart;
    })) << owner->error().value_or("");
    EXPECT_EQ(byText(owner, "hi!")->replyToMessageId, hello);
    await(alice->toggleReaction(hello, kHeart));  // the same emoji takes it back
    ASSERT_TRUE(syncUntil(owner, [&] { return byText(owner, "你好 👋")->reactions.empty(); }));

    // Only text and voice can be quoted; sends are tied to the chat they were made in.
    std::string reactionId;
    for (const auto& row : await(alice->store().messages(aliceGroup))) {
        if (row.messageId != hello && byText(alice, "hi!")->envelope.messageId != row.messageId) reactionId = row.messageId;
    }
    EXPECT_EQ(failureMessage(alice->send("quoting a reaction", std::nullopt, reactionId)), "只能引用文字或语音消息");
    EXPECT_EQ(failureMessage(alice->send("elsewhere", std::string("another|chat"))), "聊天已切换，请在原群重新操作");
    EXPECT_EQ(failureMessage(alice->toggleReaction(hello, "not an emoji")), "不支持这个表情");

    // Reading: the receipt goes out a moment after the message was seen in the foreground.
    alice->setChatVisibility(aliceGroup.storageId(), true);
    alice->markMessagesVisible(aliceGroup.storageId(), {hello});
    ASSERT_TRUE(syncUntil(owner, [&] { return byText(owner, "你好 👋")->readByOthers; })) << alice->error().value_or("");
    EXPECT_FALSE(byText(owner, "hi!")->readByOthers);
}

TEST_F(SendingTest, TemporaryIdsRotateAfterTheChosenNumberOfMessages) {
    Device owner(service, "owner");
    owner.start();
    const Group group = await(owner->createGroup("ids"));
    await(owner->openGroup(owner.group(group.groupId)));
    auto sendAndName = [&](const std::string& text) {
        await(owner->send(text));
        return byText(owner, text)->senderName.value_or("");
    };
    // One message per ID (the default).
    const std::string first = sendAndName("1");
    const std::string second = sendAndName("2");
    EXPECT_TRUE(TemporaryId::isValid(first));
    EXPECT_NE(first, second);
    EXPECT_EQ(owner->displayName(), owner->aliasState()->alias);
    EXPECT_NE(owner->displayName(), second);
    EXPECT_TRUE(byText(owner, "1")->ownAliasExpired);

    // Ten messages per ID.
    await(owner->setAliasRotationLimit(10));
    std::set<std::string> names;
    for (int i = 0; i < 10; ++i) names.insert(sendAndName("batch " + std::to_string(i)));
    EXPECT_EQ(names.size(), 1u);
    EXPECT_NE(sendAndName("eleventh"), *names.begin());
    EXPECT_EQ(failureMessage(owner->setAliasRotationLimit(5)), "仅支持每1、10或50条更换临时ID");

    // The count survives a restart: the state is sealed in the database.
    const auto before = owner->aliasState();
    owner.restart();
    EXPECT_EQ(owner->aliasState(), before);
}

TEST_F(SendingTest, TextGoesBeforeReceiptsAndStaleEpochsAreRetired) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    await(owner->openGroup(owner.group(groupId)));
    await(owner->send("to read"));
    const Group group = alice.group(groupId);
    await(alice->openGroup(group));
    ASSERT_TRUE(syncUntil(alice, [&] { return byText(alice, "to read") != nullptr; }));

    // Offline, a receipt and then a text are queued; back online the text is posted first.
    ASSERT_EQ(service.stop(), 0);
    alice->setChatVisibility(group.storageId(), true);
    alice->markMessagesVisible(group.storageId(), {byText(alice, "to read")->envelope.messageId});
    await(alice->flushVisibleReadReceipts());
    await(alice->send("written after the receipt"));
    service.start();
    ASSERT_TRUE(runUntil([&] { return allStored(alice); }, std::chrono::seconds(60))) << alice->error().value_or("");
    std::int64_t textSeq = 0, receiptSeq = 0;
    for (const auto& row : await(alice->store().messages(group))) {
        if (row.messageId == byText(alice, "written after the receipt")->envelope.messageId) textSeq = row.seq.value_or(0);
        else if (row.messageId != byText(alice, "to read")->envelope.messageId) receiptSeq = row.seq.value_or(0);
    }
    EXPECT_LT(textSeq, receiptSeq);

    // A message sealed under epoch 1 but queued after the group moved to epoch 2 is never posted.
    // Both devices have found the restarted service again before the owner rotates the key.
    ASSERT_TRUE(runUntil([&] { return owner->online() && alice->online(); }, std::chrono::seconds(60)));
    const auto oldKey = await(alice->store().groupKey(group, 1));
    ASSERT_TRUE(oldKey);
    await(owner->rekeyActiveGroup());
    await(alice->grantPendingKeys());  // learns of the new epoch
    ASSERT_EQ(alice.group(groupId).keyEpoch, 2);
    CryptoService crypto;
    const Envelope stale = crypto.encrypt(groupId, oldKey->view(), alice->identity(), 1, uuidV4(), std::nullopt,
                                          alice->displayName(), "sealed under the old key");
    await(alice->store().queue(group, stale));
    await(alice->flushOutbox(alice.group(groupId)));
    ASSERT_TRUE(runUntil([&] {
        for (const auto& row : await(alice->store().messages(group))) {
            if (row.messageId == stale.messageId) return row.state == "retired";
        }
        return false;
    }));
}

TEST_F(SendingTest, TheWriteQuotaHoldsTheOutboxBackUntilItAllowsWritesAgain) {
    Device owner(service, "owner");
    owner.start();
    const Group group = await(owner->createGroup("quota"));
    await(owner->openGroup(owner.group(group.groupId)));
    testing::reconfigureService(service, "quotas.writesPerDevicePerDay", 1);
    await(owner->send("over the quota"));
    ASSERT_TRUE(runUntil([&] { return owner->error() == std::string(kStorageQuotaMessage); }))
        << owner->error().value_or("");
    EXPECT_EQ(byText(owner, "over the quota")->state, "pending");
    // The service asked to wait until its day ends: nothing is retried meanwhile.
    EXPECT_GT(owner->api()->quotaRetryAfter(), std::chrono::seconds(1));
    testing::settle(std::chrono::seconds(5));
    EXPECT_EQ(byText(owner, "over the quota")->state, "pending");

    testing::reconfigureService(service, "quotas.writesPerDevicePerDay", 0);
    await(owner->retryConnection());  // the user's retry ends the backoff
    EXPECT_TRUE(runUntil([&] { return byText(owner, "over the quota")->state == "stored"; }))
        << owner->error().value_or("");
}

TEST_F(SendingTest, VoiceMessagesTravelEncryptedAndLoadOnlyInTheirOpenChat) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    const Group aliceGroup = alice.group(groupId);
    await(owner->openGroup(owner.group(groupId)));
    await(alice->openGroup(aliceGroup));

    // A recording that is not a voice WAV is refused and nothing is queued.
    EXPECT_EQ(failureMessage(owner->sendVoice(Bytes(100, 7))), "语音不是受支持的音频格式");
    EXPECT_TRUE(owner->messages().empty());

    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(double(i) * 0.11));
    const Bytes wav = encodeVoiceWav(tone);
    await(owner->sendVoice(wav));
    ASSERT_EQ(owner->messages().size(), 1u);
    ASSERT_TRUE(owner->messages()[0].voice.has_value());
    EXPECT_EQ(owner->messages()[0].voice->durationMs, 1000);
    // Only ciphertext reaches the service, before the message.
    ASSERT_TRUE(runUntil([&] { return allStored(owner); }, std::chrono::seconds(30))) << owner->error().value_or("");
    const VoiceAttachment sent = *owner->messages()[0].voice;
    EXPECT_EQ(serviceValue(service, "SELECT size FROM media WHERE mediaId = '" + sent.mediaId + "'"),
              std::to_string(sent.byteLength));
    EXPECT_EQ(sent.byteLength, std::int64_t(wav.size()) + 16);

    ASSERT_TRUE(syncUntil(alice, [&] { return !alice->messages().empty(); }));
    const ChatMessage voice = alice->messages()[0];
    ASSERT_TRUE(voice.voice.has_value());
    EXPECT_EQ(await(alice->loadVoice(voice)), wav);  // downloaded, checked and decrypted
    EXPECT_EQ(await(alice->loadVoice(voice)), wav);  // now from the cache

    // Outside its open chat a voice message does not load.
    await(alice->closeGroup());
    EXPECT_EQ(failureMessage(alice->loadVoice(voice)), "语音不属于当前群或连接尚未配置");
}

}  // namespace
}  // namespace hushwren
