// History sync and message loading against the reference service, with the service's database
// edited to play a faulty or hostile service: the admission floor, an altered entry quarantined
// while the rest syncs, an entry the client cannot even identify, a conflicting local copy, and
// loading from the cache giving exactly what a full re-open gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64.h"
#include "core/random.h"
#include "tests/engine/engine_test_support.h"

namespace hushwren {
namespace {

using testing::await;
using testing::Device;
using testing::failureMessage;
using testing::makeGroupWith;
using testing::runServiceSql;
using testing::runUntil;
using testing::serviceEnvelope;

class HistorySyncTest : public ::testing::Test {
protected:
    testing::ServiceProcess service;
};

void sendAll(Device& device, const Group& group, const std::vector<std::string>& texts) {
    await(device->openGroup(group));
    for (const auto& text : texts) await(device->send(text));
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(device->messages().begin(), device->messages().end(),
                           [](const ChatMessage& m) { return m.state == "stored"; });
    })) << device->error().value_or("");
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST_F(HistorySyncTest, FloorQuarantineUnidentifiableEntriesAndConflicts) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const Group ownerGroup = await(owner->createGroup("history"));
    sendAll(owner, ownerGroup, {"old 1", "old 2", "altered", "no id", "kept 1", "kept 2"});

    // Two entries were stored long before anyone new joined; one was altered after signing; one
    // lost its message ID.
    const std::string groupId = ownerGroup.groupId;
    runServiceSql(service, "UPDATE messages SET storedAt = storedAt - 3 * 86400000 WHERE groupId = " + quoted(groupId) +
                               " AND seq <= 2");
    Json altered = *parseJson(serviceEnvelope(service, groupId, 3));
    std::string ciphertext = altered["ciphertext"];
    ciphertext[5] = ciphertext[5] == 'A' ? 'B' : 'A';
    altered["ciphertext"] = ciphertext;
    runServiceSql(service, "UPDATE messages SET envelope = " + quoted(dumpJson(altered)) + " WHERE groupId = " +
                               quoted(groupId) + " AND seq = 3");
    Json anonymous = *parseJson(serviceEnvelope(service, groupId, 4));
    anonymous.erase("messageId");
    runServiceSql(service, "UPDATE messages SET envelope = " + quoted(dumpJson(anonymous)) + " WHERE groupId = " +
                               quoted(groupId) + " AND seq = 4");

    const Invite invite = await(owner->createInvite(ownerGroup));
    const Group joined = await(alice->join(alice->parseInvite(invite.encode())));
    await(alice->openGroup(alice.group(joined.groupId)));
    ASSERT_TRUE(runUntil([&] { return alice.texts().size() == 2; })) << alice->error().value_or("");
    EXPECT_EQ(alice.texts(), (std::vector<std::string>{"kept 1", "kept 2"}));
    EXPECT_EQ(alice->quarantinedCount(), 1);
    // The quarantined entry and the one without an ID are both reported.
    EXPECT_EQ(alice->error().value_or(""), "2 条消息未通过验证，已隔离；其他消息仍正常显示");
    // The cursor moved past every entry, so the bad ones never block a later sync.
    EXPECT_EQ(await(alice->store().cursor(alice.group(groupId))), 6);
    await(owner->send("after"));
    ASSERT_TRUE(runUntil([&] {
        await(alice->syncActive());
        return alice.texts().size() == 3;
    }));
}

TEST_F(HistorySyncTest, TheServicesVerifiedCopyReplacesAConflictingLocalOne) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    const Group ownerGroup = owner.group(groupId);
    await(owner->openGroup(ownerGroup));
    await(owner->send("from the log"));
    ASSERT_TRUE(runUntil([&] { return !owner->messages().empty() && owner->messages()[0].state == "stored"; }));
    const Envelope logged = owner->messages()[0].envelope;

    // Alice holds a different envelope under the same message ID (as a peer once delivered it).
    const Group group = alice.group(groupId);
    const auto key = await(alice->store().groupKey(group));
    ASSERT_TRUE(key);
    CryptoService crypto;
    Envelope impostor = crypto.encrypt(groupId, key->view(), alice->identity(), group.keyEpoch, logged.messageId,
                                       std::nullopt, alice->displayName(), "not what was sent");
    await(alice->store().saveP2p(group, impostor));

    await(alice->openGroup(group));
    ASSERT_TRUE(runUntil([&] { return alice.texts() == std::vector<std::string>{"from the log"}; }))
        << alice->error().value_or("");
    EXPECT_EQ(alice->error().value_or(""), "发现 1 条冲突消息，已以验证通过的云端暂存副本为准");
}

TEST_F(HistorySyncTest, LoadingFromTheCacheEqualsAFullReopen) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    sendAll(owner, owner.group(groupId), {"one", "two", "three"});
    await(owner->toggleReaction(owner->messages()[1].envelope.messageId, "\U0001F44D"));
    const Group group = alice.group(groupId);
    await(alice->openGroup(group));
    ASSERT_TRUE(runUntil([&] { return alice.texts().size() == 3 && !alice->messages()[1].reactions.empty(); }));
    await(alice->send("mine"));
    ASSERT_TRUE(runUntil([&] { return alice.texts().size() == 4; }));

    auto snapshot = [](Device& d) {
        std::vector<std::string> lines;
        for (const auto& m : d->messages()) {
            std::string line = m.envelope.messageId + "|" + m.text + "|" + m.state + "|" +
                               m.senderName.value_or("") + "|" + std::to_string(m.createdAt) + "|" +
                               (m.readByOthers ? "r" : "") + (m.ownAliasExpired ? "x" : "");
            for (const auto& r : m.reactions) line += "|" + r.emoji + std::to_string(r.count) + (r.mine ? "m" : "");
            lines.push_back(line);
        }
        return lines;
    };
    // Compared once every row has settled (alice's own message is stored by the service).
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(alice->messages().begin(), alice->messages().end(),
                           [](const ChatMessage& m) { return m.state == "stored"; });
    }));
    const auto warm = snapshot(alice);
    alice.restart();
    await(alice->openGroup(alice.group(groupId)));
    ASSERT_TRUE(runUntil([&] { return alice.texts().size() == 4; }));
    EXPECT_EQ(snapshot(alice), warm);  // a cold start opens everything again, with the same result

    // A row altered in the database afterwards is quarantined by the next load: from a warm cache...
    auto alter = [&](const std::string& messageId) {
        for (const auto& m : alice->messages()) {
            if (m.envelope.messageId != messageId) continue;
            Envelope changed = m.envelope;
            changed.ciphertext[3] = changed.ciphertext[3] == 'A' ? 'B' : 'A';
            testing::runLocalSql(alice, "UPDATE messages SET envelope = '" + changed.toJsonText() +
                                            "' WHERE messageId = '" + messageId + "'");
        }
    };
    const std::string first = alice->messages()[0].envelope.messageId;
    alter(first);
    await(alice->syncActive());  // every sync ends with a load of the open chat
    ASSERT_TRUE(runUntil([&] { return alice.texts().size() == 3; }));
    EXPECT_EQ(alice->quarantinedCount(), 1);
    const auto afterWarm = snapshot(alice);
    EXPECT_EQ(afterWarm, std::vector<std::string>(warm.begin() + 1, warm.end()));

    // ...and from a cold start.
    const std::string second = alice->messages()[0].envelope.messageId;
    alter(second);
    alice.restart();
    await(alice->openGroup(alice.group(groupId)));
    ASSERT_TRUE(runUntil([&] { return alice.texts().size() == 2; }));
    EXPECT_EQ(alice->quarantinedCount(), 2);
    EXPECT_EQ(snapshot(alice), std::vector<std::string>(warm.begin() + 2, warm.end()));
}

}  // namespace
}  // namespace hushwren
