// Records: reading rules and defaults, reaction folding and summaries, sender labels.
#include <gtest/gtest.h>

#include "core/chat_message.h"
#include "core/errors.h"
#include "core/group.h"
#include "core/member.h"
#include "core/reactions.h"

namespace hushwren {
namespace {

// Dereferences what parseJson returns without a check, so each test gives it only well-formed JSON
// text.
Json parse(const char* text) { return *parseJson(text); }

// The cases show that rekeyRequired reads as true only for the JSON value true or a number equal
// to 1 (1 and 1.0 both count). The number 2, the string "1", false, null and a missing key all
// read as false.
TEST(Group, ReadsDefaultsAndRekeyRule) {
    struct Case {
        const char* rekey;
        bool expected;
    };
    const Case cases[] = {{"true", true}, {"1", true},    {"1.0", true},    {"2", false},
                          {"\"1\"", false}, {"false", false}, {"null", false}, {nullptr, false}};
    for (const auto& c : cases) {
        std::string text = R"({"groupId":"g","name":"n","ownerId":"o")";
        // The key is added only when c.rekey is non-null, so the nullptr case tests a map without
        // the key.
        if (c.rekey) text += std::string(R"(,"rekeyRequired":)") + c.rekey;
        text += "}";
        SCOPED_TRACE(text);
        EXPECT_EQ(Group::fromJson(parse(text.c_str()), "https://a").rekeyRequired, c.expected);
    }
    // The map's "server" value "x" is ignored in favour of the second argument. The createdAt
    // value 12.9 comes back as 12, so a fractional number is accepted and its fraction dropped.
    const Group g = Group::fromJson(parse(R"({"groupId":"g","name":"n","ownerId":"o","createdAt":12.9,"server":"x"})"),
                                    "https://a");
    EXPECT_EQ(g.server, "https://a");  // never taken from the map
    EXPECT_EQ(g.createdAt, 12);
    EXPECT_EQ(g.keyEpoch, 0);
    EXPECT_EQ(g.protocolVersion, 1);
    EXPECT_EQ(g.privacyEpoch, 1);
    EXPECT_EQ(g.minClientBuild, 0);
}

// Each text either lacks the required groupId, gives a field the wrong JSON type, or is not an
// object at all. The quoted "3" shows that numeric strings are not converted. Every case must
// raise FormatError specifically.
TEST(Group, RefusesWrongTypes) {
    const char* bad[] = {
        R"({"name":"n","ownerId":"o"})",
        R"({"groupId":1,"name":"n","ownerId":"o"})",
        R"({"groupId":"g","name":"n","ownerId":"o","lastSeq":"3"})",
        R"({"groupId":"g","name":"n","ownerId":"o","keyEpoch":[]})",
        R"([])",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Group::fromJson(parse(text), "s"), FormatError);
    }
}

// toJson writes a fixed key order and includes server, even though fromJson never reads it back
// from the map. The non-ASCII name is written as raw UTF-8 rather than escaped.
TEST(Group, WritesFourteenKeysInOrderAndRoundTrips) {
    Group g;
    g.groupId = "g1";
    g.server = "https://chat.example";
    g.name = "名字";
    g.ownerId = "owner";
    g.keyEpoch = 3;
    g.rekeyRequired = true;
    g.historySince = 7;
    EXPECT_EQ(dumpJson(g.toJson()),
              R"({"groupId":"g1","server":"https://chat.example","name":"名字","ownerId":"owner","createdAt":0,)"
              R"("lastSeq":0,"keyEpoch":3,"protocolVersion":1,"privacyEpoch":1,"minClientBuild":0,)"
              R"("rekeyRequired":true,"membershipRevision":0,"joinedAt":0,"historySince":7})");
    // The round trip holds only because g.server is passed in again as the second argument.
    EXPECT_EQ(Group::fromJson(g.toJson(), g.server), g);

    const Group copy = g.copyWith(20, 30);
    EXPECT_EQ(copy.historySince, 20);
    EXPECT_EQ(copy.joinedAt, 30);
    // Copying back with the original two values restores equality, so copyWith changes no field
    // except historySince and joinedAt.
    EXPECT_EQ(copy.copyWith(g.historySince, g.joinedAt), g);

    Group other = g;
    other.server = "https://other.example";
    // storageId joins server and groupId with "|", so the same group ID on two servers gets two
    // storage IDs.
    EXPECT_NE(g.storageId(), other.storageId());
    EXPECT_EQ(g.storageId(), "https://chat.example|g1");
}

// displayName is required. encryptionPublicKey may be absent, which leaves it empty, but a number
// in its place is refused rather than ignored.
TEST(Member, ReadsDefaults) {
    const Member m = Member::fromJson(parse(R"({"deviceId":"d","publicKey":"k","displayName":"n"})"));
    EXPECT_FALSE(m.encryptionPublicKey);
    EXPECT_EQ(m.clientBuild, 0);
    EXPECT_EQ(m.protocolVersion, 1);
    EXPECT_EQ(m.privacyEpoch, 1);
    EXPECT_EQ(m.grantedKeyEpoch, 0);
    EXPECT_EQ(Member::fromJson(m.toJson()), m);
    EXPECT_THROW(Member::fromJson(parse(R"({"deviceId":"d","publicKey":"k"})")), FormatError);
    EXPECT_THROW(Member::fromJson(parse(R"({"deviceId":"d","publicKey":"k","displayName":"n","encryptionPublicKey":5})")),
                 FormatError);
}

// signature defaults to "s" and target to "m1", so events land on the same message and tie on
// signature unless a test says otherwise.
ReactionEvent reaction(const char* sender, std::int64_t counter, const char* messageId,
                       std::optional<std::string> emoji, const char* signature = "s", const char* target = "m1") {
    ReactionEvent e;
    e.envelope.senderId = sender;
    e.envelope.messageId = messageId;
    e.envelope.signature = signature;
    e.targetMessageId = target;
    e.counter = counter;
    e.emoji = std::move(emoji);
    return e;
}

const std::string kThumbs = "\U0001F44D";
const std::string kPray = "\U0001F64F";
const std::string kGrin = "\U0001F600";  // an extended reaction: first in catalog order
const std::string kRocket = "\U0001F680";

// supersedes compares the counter first, then the message ID, then the signature, taking the
// greater at each step. The emoji plays no part. Identical keys give false both ways, so the
// relation is strict.
TEST(Reactions, SupersedesByCounterThenMessageIdThenSignature) {
    const auto a3 = reaction("d", 3, "a", kThumbs);
    const auto b2 = reaction("d", 2, "b", kPray);
    EXPECT_TRUE(a3.supersedes(b2));
    EXPECT_FALSE(b2.supersedes(a3));
    EXPECT_TRUE(reaction("d", 2, "b", kThumbs).supersedes(reaction("d", 2, "a", kPray)));
    EXPECT_TRUE(reaction("d", 2, "a", kThumbs, "t").supersedes(reaction("d", 2, "a", kPray, "s")));
    EXPECT_FALSE(reaction("d", 2, "a", kThumbs, "s").supersedes(reaction("d", 2, "a", kPray, "s")));

    // Folding the two events in either order must keep a3, so the result of folding does not
    // depend on input order.
    for (const auto& order : {std::vector{a3, b2}, std::vector{b2, a3}}) {
        const auto folded = foldReactions(order);
        EXPECT_EQ(folded.at("m1").at("d").emoji, kThumbs);
    }
}

// Removals from d6 and "me" count for nothing, and d7's heart without FE0F is dropped. The owner's
// counter-2 removal beats its counter-1 thumbs, so the thumbs entry's own flag stays false. That
// leaves thumbs 1, pray 2, grin 1 and rocket 1.
TEST(Reactions, SummariesRankAndCount) {
    const auto folded = foldReactions({
        reaction("d1", 1, "x1", kPray),
        reaction("d2", 1, "x2", kThumbs),
        reaction("d3", 1, "x3", kRocket),
        reaction("d4", 1, "x4", kGrin),
        reaction("d5", 1, "x5", kPray),
        reaction("d6", 1, "x6", std::nullopt),              // a removal counts for nothing
        reaction("d7", 1, "x7", std::string("\u2764")),     // not in the catalog without FE0F
        reaction("me", 2, "x9", std::nullopt),
        reaction("me", 1, "x8", kThumbs),
    });
    const auto summary = summarizeReactions(&folded.at("m1"), "me");
    ASSERT_EQ(summary.size(), 4u);
    EXPECT_EQ(summary[0], (ReactionSummary{kThumbs, 1, false}));  // own winning event is a removal
    // Thumbs with one reaction comes before pray with two, so the order follows catalog rank and
    // not the count.
    EXPECT_EQ(summary[1], (ReactionSummary{kPray, 2, false}));
    EXPECT_EQ(summary[2], (ReactionSummary{kGrin, 1, false}));   // rank 6 + 0
    EXPECT_EQ(summary[3].emoji, kRocket);

    // An own live reaction sets the last field to true. An emoji outside the catalog yields an
    // empty summary, as does a null pointer.
    const auto mine = foldReactions({reaction("me", 1, "x", kGrin)});
    EXPECT_EQ(summarizeReactions(&mine.at("m1"), "me"), (std::vector<ReactionSummary>{{kGrin, 1, true}}));
    const auto foreign = foldReactions({reaction("d", 1, "x", std::string("not an emoji"))});
    EXPECT_TRUE(summarizeReactions(&foreign.at("m1"), "me").empty());
    EXPECT_TRUE(summarizeReactions(nullptr, "me").empty());
}

// With no senderName, the label is a fixed prefix plus at most six characters of senderId,
// uppercased. A shorter ID is used whole. A senderName is returned as it stands, and
// ownAliasExpired overrides both.
TEST(ChatMessage, TemporarySenderId) {
    ChatMessage m;
    m.envelope.senderId = "abcdefghijk";
    EXPECT_EQ(m.temporarySenderId(), "旧ID·ABCDEF");
    m.envelope.senderId = "ab";
    EXPECT_EQ(m.temporarySenderId(), "旧ID·AB");
    m.senderName = "临时·K7P2QX";
    EXPECT_EQ(m.temporarySenderId(), "临时·K7P2QX");
    m.ownAliasExpired = true;
    EXPECT_EQ(m.temporarySenderId(), "已过期 ID");
}

}  // namespace
}  // namespace hushwren
