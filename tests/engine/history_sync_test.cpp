// History sync and message loading against the reference service, with the service's database
// edited to play a faulty or hostile service: the admission floor, an altered entry quarantined
// while the rest syncs, an entry the client cannot even identify, a conflicting local copy, and
// loading from the cache giving exactly what a full re-open gives, and a reload that patches the
// list with the rows written since giving exactly what a full load gives, and a long chat opened
// with its newest messages first.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64.h"
#include "core/random.h"
#include "core/reaction_emoji.h"
#include "services/store/secret_names.h"
#include "services/store/store_database.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/joined_group.h"

namespace hushwren {

// Runs the open chat's load directly and forgets what the last load listed, so that the next one
// builds the list from every row again.
class ChatControllerTestAccess {
public:
    static QCoro::Task<void> load(ChatController& controller, Group group) { return controller._loadMessages(group); }
    static void forgetListing(ChatController& controller) {
        controller.listed_ = ChatController::ListedChat();
        controller.openedCache_.clear();
    }
    static std::uint64_t patchedLoads(const ChatController& controller) { return controller.patchedLoads_; }
    static const std::set<std::string>& receipted(const ChatController& controller) {
        return controller.receiptedMessageIds_;
    }
};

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

// Everything the open chat publishes, as text.
std::vector<std::string> published(ChatController& controller) {
    std::vector<std::string> lines;
    for (const auto& m : controller.messages()) {
        std::string line = m.envelope.toJsonText() + "|" + m.text + "|" + m.state + "|" + m.senderName.value_or("-") +
                           "|" + std::to_string(m.createdAt) + "|" + m.replyToMessageId.value_or("-") + "|" +
                           (m.readByOthers ? "r" : "") + (m.ownAliasExpired ? "x" : "") + (m.voice ? "v" : "");
        for (const auto& r : m.reactions) line += "|" + r.emoji + std::to_string(r.count) + (r.mine ? "m" : "");
        lines.push_back(line);
    }
    std::string receipted = "receipted:";
    for (const auto& id : ChatControllerTestAccess::receipted(controller)) receipted += id + ",";
    lines.push_back(receipted);
    lines.push_back("quarantined:" + std::to_string(controller.quarantinedCount()));
    lines.push_back("error:" + controller.error().value_or("-"));
    return lines;
}

// Alice's profile holding a group owned by Bob, with her identity, Bob as a member and his key of
// epoch 1 stored; no service connection, so that only the test writes rows and runs loads.
struct AliceWithBob {
    AliceWithBob(testing::ServiceProcess& service, std::string name)
        : alice(service, "alice"), group(testing::joinedGroup(std::move(name), "https://chat.example.org", bob.deviceId)) {
        alice.secrets()->write(secret_name::kIdentitySeed, b64(self.seed.view()), {});
        alice.secrets()->write(secret_name::kEncryptionIdentity, b64(crypto.encryptionIdentity().seed.view()), {});
        alice.secrets()->write(secret_name::groupKey(group.storageId(), 1), b64(key.view()), {});
        StoreDatabase db;
        db.open(QDir(alice.directory()).filePath(QStringLiteral("vellamor-v1.db")).toStdString());
        db.saveGroup(group);
        Member member;
        member.deviceId = bob.deviceId;
        member.publicKey = bob.publicKey;
        member.displayName = "bob";
        db.saveMembers(group, {member}, self.deviceId);
    }

    Device alice;
    CryptoService crypto;
    const Identity self = crypto.identity();
    const Identity bob = crypto.identity();
    const SecretBytes key{randomBytes(32)};
    Group group;
};

TEST_F(HistorySyncTest, APatchedListEqualsAFullLoadOfTheSameRows) {
    AliceWithBob held(service, "Patch");
    auto& [alice, crypto, self, bob, key, group] = held;
    const SecretBytes laterKey{randomBytes(32)};
    std::int64_t seq = 0;
    auto logged = [&](const Envelope& envelope) {
        Json entry = envelope.toJson();
        entry["seq"] = ++seq;
        entry["storedAt"] = 1'700'000'000'000 + seq;
        return entry;
    };
    auto text = [&](const Identity& from, const std::string& body, std::int64_t epoch = 1) {
        return crypto.encrypt(group.groupId, (epoch == 1 ? key : laterKey).view(), from, epoch, uuidV4(), std::nullopt,
                              "临时·" + from.deviceId.substr(0, 6), body);
    };
    auto reaction = [&](const Identity& from, const std::string& target, std::int64_t counter,
                        const std::optional<std::string>& emoji) {
        Json payload = Json::object();
        payload["type"] = "reaction";
        payload["targetMessageId"] = target;
        const Json fields = ReactionEmoji::payloadFields(emoji);
        for (const auto& [field, value] : fields.items()) payload[field] = value;
        payload["counter"] = counter;
        payload["createdAt"] = 1'700'000'000'000 + counter;
        return crypto.encryptPayload(group.groupId, key.view(), from, 1, uuidV4(), payload);
    };
    auto receipt = [&](const Identity& from, const std::vector<std::string>& ids) {
        const std::string id = uuidV4();
        Json payload = Json::object();
        payload["type"] = "reaction";
        payload["targetMessageId"] = id;
        payload["action"] = "remove";
        payload["counter"] = 1;
        payload["createdAt"] = 1'700'000'000'000;
        payload["readReceiptV1"] = Json{{"v", 1}, {"messageIds", ids}};
        return crypto.encryptPayload(group.groupId, key.view(), from, 1, id, payload);
    };
    std::vector<Envelope> history;
    for (int n = 0; n < 5; ++n) history.push_back(text(bob, "history " + std::to_string(n)));
    {
        StoreDatabase db;
        db.open(QDir(alice.directory()).filePath(QStringLiteral("vellamor-v1.db")).toStdString());
        std::vector<Json> page;
        for (const auto& envelope : history) page.push_back(logged(envelope));
        page.push_back(logged(reaction(bob, history[1].messageId, 1, "\U0001F44D")));
        page.push_back(logged(receipt(bob, {history[0].messageId})));
        db.ingestPage(group, page, seq, {}, {});
    }
    alice.start(false);
    await(alice->openGroup(group));
    ASSERT_EQ(alice->messages().size(), 5u);
    LocalStore& store = alice->store();
    auto ingest = [&](const std::vector<Json>& page, std::set<std::string> locked = {}) {
        await(store.ingestPage(group, page, seq, {}, std::move(locked)));
    };

    // Each change is loaded once (patching the list when `patched`), and then the same rows are
    // loaded again from nothing: both publish the same.
    auto loadAndCompare = [&](const std::string& step, bool patched) {
        SCOPED_TRACE(step);
        const auto before = ChatControllerTestAccess::patchedLoads(*alice);
        await(ChatControllerTestAccess::load(*alice, group));
        EXPECT_EQ(ChatControllerTestAccess::patchedLoads(*alice) - before, patched ? 1u : 0u);
        const auto incremental = published(*alice);
        ChatControllerTestAccess::forgetListing(*alice);
        await(ChatControllerTestAccess::load(*alice, group));
        EXPECT_EQ(published(*alice), incremental);
        return incremental;
    };

    ingest({logged(text(bob, "new from bob"))});
    loadAndCompare("a new message", true);
    ASSERT_EQ(alice.texts().back(), "new from bob");

    const Envelope own = text(self, "mine");
    await(store.queue(group, own));
    loadAndCompare("an own message waiting to be sent", true);
    ASSERT_EQ(alice->messages().back().state, "pending");

    const Envelope bobReceipt = receipt(bob, {own.messageId, history[2].messageId});
    ingest({logged(reaction(bob, own.messageId, 1, "\U0001F602")),
            logged(reaction(bob, history[1].messageId, 2, "\u2764\uFE0F")), logged(bobReceipt)});
    const Envelope ownReceipt = receipt(self, {history[3].messageId});
    await(store.queue(group, ownReceipt));
    const Envelope ownReaction = reaction(self, history[3].messageId, 1, "\U0001F44D");
    await(store.queue(group, ownReaction));
    loadAndCompare("reactions, a superseding reaction and receipts", true);
    EXPECT_TRUE(alice->messages().back().readByOthers);
    EXPECT_TRUE(ChatControllerTestAccess::receipted(*alice).contains(history[3].messageId));
    ASSERT_EQ(alice->messages()[1].reactions.size(), 1u);
    EXPECT_EQ(alice->messages()[1].reactions[0].emoji, "\u2764\uFE0F");

    // The own message comes back from the log: stored, and moved before the rows still waiting.
    const Envelope later = text(bob, "after mine");
    ingest({logged(own), logged(later)});
    loadAndCompare("an own message stored by the service", true);
    ASSERT_EQ(alice.texts().back(), "after mine");
    EXPECT_EQ(alice->messages()[alice->messages().size() - 2].state, "stored");

    // A row whose text changes no longer opens and is quarantined; Bob's receipt, replaced by a
    // copy that does not open either, no longer marks Alice's message as read.
    auto altered = [](Envelope envelope) {
        envelope.ciphertext[3] = envelope.ciphertext[3] == 'A' ? 'B' : 'A';
        return envelope;
    };
    Json changedHistory = logged(altered(history[2]));
    changedHistory["seq"] = 3;
    ingest({changedHistory, logged(altered(bobReceipt))});
    loadAndCompare("rows that no longer open", true);
    EXPECT_EQ(alice->quarantinedCount(), 2);
    ASSERT_EQ(alice.texts().size(), 7u);
    EXPECT_EQ(alice->messages()[5].text, "mine");
    EXPECT_FALSE(alice->messages()[5].readByOthers);

    // A message of a key epoch this device has no key for stays hidden; the key's arrival makes the
    // next load a full one, which lists it.
    const Envelope lockedText = text(bob, "locked until the key arrives", 2);
    ingest({logged(lockedText)}, {lockedText.messageId});
    loadAndCompare("a locked row", true);
    EXPECT_EQ(alice.texts().back(), "after mine");
    alice.secrets()->write(secret_name::groupKey(group.storageId(), 2), b64(laterKey.view()), {});
    loadAndCompare("the key of the locked row", false);
    EXPECT_EQ(alice.texts().back(), "locked until the key arrives");

    // A change made by another program on the file is noticed: the next load is a full one.
    testing::runLocalSql(alice, "UPDATE messages SET envelope = '" + altered(later).toJsonText() +
                                    "' WHERE messageId = '" + later.messageId + "'");
    loadAndCompare("a row changed by another program", false);
    EXPECT_EQ(alice->quarantinedCount(), 3);
}

TEST_F(HistorySyncTest, ALongChatShowsItsNewestMessagesFirstThenExactlyTheFullList) {
    AliceWithBob held(service, "Long");
    auto& [alice, crypto, self, bob, key, group] = held;
    auto event = [&](const Identity& from, Json payload) {
        payload["createdAt"] = 1'700'000'000'000;
        return crypto.encryptPayload(group.groupId, key.view(), from, 1, uuidV4(), payload);
    };
    // 130 messages; the newest quotes an old one, one of Alice's own is read by Bob and receipted
    // by her, another is reacted to, and one no longer opens.
    std::vector<Envelope> rows;
    for (int n = 0; n < 130; ++n) {
        const std::optional<std::string> reply = n == 129 ? std::optional(rows[3].messageId) : std::nullopt;
        rows.push_back(crypto.encrypt(group.groupId, key.view(), n == 125 ? self : bob, 1, uuidV4(), reply,
                                      "临时·ABCDEF", "message " + std::to_string(n)));
    }
    rows[127].ciphertext[3] = rows[127].ciphertext[3] == 'A' ? 'B' : 'A';
    const std::string reacted = rows[120].messageId;
    Json reaction{{"type", "reaction"}, {"targetMessageId", reacted}, {"counter", 1}};
    const Json fields = ReactionEmoji::payloadFields("\U0001F44D");
    for (const auto& [field, value] : fields.items()) reaction[field] = value;
    rows.push_back(event(bob, reaction));
    for (const auto& [from, target] : {std::pair(bob, rows[125].messageId), std::pair(self, rows[126].messageId)}) {
        const std::string id = uuidV4();
        Json payload{{"type", "reaction"}, {"targetMessageId", id}, {"action", "remove"}, {"counter", 1},
                     {"createdAt", 1'700'000'000'000}, {"readReceiptV1", {{"v", 1}, {"messageIds", {target}}}}};
        rows.push_back(crypto.encryptPayload(group.groupId, key.view(), from, 1, id, payload));
    }
    {
        StoreDatabase db;
        db.open(QDir(alice.directory()).filePath(QStringLiteral("vellamor-v1.db")).toStdString());
        std::vector<Json> page;
        for (std::size_t n = 0; n < rows.size(); ++n) {
            Json entry = rows[n].toJson();
            entry["seq"] = static_cast<std::int64_t>(n) + 1;
            entry["storedAt"] = 1'700'000'000'000 + static_cast<std::int64_t>(n);
            page.push_back(entry);
        }
        db.ingestPage(group, page, static_cast<std::int64_t>(rows.size()), {}, {});
    }
    alice.start(false);

    auto line = [](const ChatMessage& m) {
        std::string text = m.envelope.messageId + "|" + m.text + "|" + m.state + "|" + m.replyToMessageId.value_or("-") +
                           "|" + (m.readByOthers ? "r" : "") + (m.ownAliasExpired ? "x" : "");
        for (const auto& r : m.reactions) text += "|" + r.emoji + std::to_string(r.count) + (r.mine ? "m" : "");
        return text;
    };
    std::vector<std::vector<std::string>> shown;  // every list published while the chat opens
    std::set<std::string> firstReceipted;
    QObject::connect(&*alice, &ChatController::stateChanged, &*alice, [&] {
        if (alice->messages().empty()) return;
        std::vector<std::string> lines;
        for (const auto& m : alice->messages()) lines.push_back(line(m));
        if (!shown.empty() && shown.back() == lines) return;
        if (shown.empty()) firstReceipted = ChatControllerTestAccess::receipted(*alice);
        EXPECT_EQ(alice->messagesComplete(), shown.size() == 1) << "the newest messages, then all of them";
        shown.push_back(std::move(lines));
    });
    await(alice->openGroup(group));
    ASSERT_TRUE(alice->messagesComplete());
    ASSERT_EQ(shown.size(), 2u);
    const auto& first = shown[0];
    const auto& full = shown[1];
    ASSERT_EQ(full.size(), 129u);
    EXPECT_EQ(alice->quarantinedCount(), 1);
    // The quoted message, then the newest 97 messages as the full list has them (the one that no
    // longer opens left out), with the reactions and read marks of the newest rows.
    ASSERT_EQ(first.size(), 97u);
    EXPECT_EQ(first.front(), full[3]);
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()), std::vector<std::string>(full.end() - 96, full.end()));
    EXPECT_TRUE(firstReceipted.contains(rows[126].messageId));
    // The full list is exactly what a load from nothing publishes.
    const auto opened = published(*alice);
    ChatControllerTestAccess::forgetListing(*alice);
    await(ChatControllerTestAccess::load(*alice, group));
    EXPECT_EQ(published(*alice), opened);

    // Opened for an interface, the rest waits until it has drawn the newest messages, or a moment
    // when it never says so; either way the open ends with the same list.
    for (const bool drawing : {true, false}) {
        SCOPED_TRACE(drawing ? "drawn" : "never drawn");
        shown.clear();
        const auto drawn = QObject::connect(&*alice, &ChatController::stateChanged, &*alice, [&] {
            if (drawing && !alice->messagesComplete()) alice->messagesDrawn(group.storageId());
        });
        await(alice->openGroup(group, true));
        QObject::disconnect(drawn);
        EXPECT_EQ(shown.size(), 2u);
        EXPECT_EQ(published(*alice), opened);
    }
}

}  // namespace
}  // namespace hushwren
