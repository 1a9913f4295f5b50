// Temporary IDs and their rotation: the ID format and generator, reading the state, counting
// messages under each limit, changing the limit, and the sealed form stored on the device.
#include "core/alias_rotation_state.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/primitives.h"
#include "core/temporary_id.h"
#include "test_util.h"

namespace hushwren {
namespace {

using test::hex;

using test::expectFormatError;

AliasRotationState state(std::int64_t limit, std::int64_t used, std::int64_t budget) {
    AliasRotationState s;
    s.alias = "临时·ABCDEF";
    s.limit = limit;
    s.used = used;
    s.budget = budget;
    return s;
}

// The IDs that `count` consecutive messages go out under, and the state after them.
std::pair<std::vector<std::string>, AliasRotationState> send(AliasRotationState s, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        auto step = s.consume();
        ids.push_back(step.alias);
        s = step.next;
    }
    return {ids, s};
}

TEST(TemporaryIdTest, GeneratedIdsAreValidFreshAndUseTheWholeAlphabet) {
    std::string previous = "临时·ABCDEF";
    std::set<char> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = TemporaryId::generate(previous);
        ASSERT_TRUE(TemporaryId::isValid(id)) << id;
        ASSERT_NE(id, previous);
        for (char c : id.substr(TemporaryId::kPrefix.size())) seen.insert(c);
        previous = id;
    }
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(TemporaryId::legacy("abc-_xyz"), "旧ID·ABC-_X");
}

TEST(TemporaryIdTest, Validity) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"临时·23456Z", true},   {"临时·ABCDEF", true},  {"临时·ABCDEf", false},
        {"临时·ABCDE0", false},  {"临时·ABCDE1", false}, {"临时·ABCDEI", false},
        {"临时·ABCDEO", false},  {"临时·ABCDE", false},  {"临时·ABCDEFG", false},
        {"ABCDEF", false},       {"临时.ABCDEF", false}, {"临时·ABCDEF\n", false},
        {" 临时·ABCDEF", false}, {"旧ID·ABCDEF", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TemporaryId::isValid(c.text), c.valid) << c.text;
}

TEST(AliasRotationStateTest, ReadsAndWritesItsJson) {
    const AliasRotationState s = state(10, 3, 10);
    EXPECT_EQ(dumpJson(s.toJson()),
              R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":3,"budget":10})");
    EXPECT_EQ(AliasRotationState::fromJson(s.toJson()), s);
    // A count at or above a lowered budget is a state that consume() knows how to continue.
    EXPECT_EQ(AliasRotationState::fromJson(state(50, 49, 1).toJson()), state(50, 49, 1));

    struct Case {
        const char* what;
        const char* key;
        Json value;  // null erases the key
    } cases[] = {
        {"used 50", "used", 50},        {"used -1", "used", -1},
        {"used 1.0", "used", 1.0},      {"used as text", "used", "3"},
        {"limit 5", "limit", 5},        {"budget 0", "budget", 0},
        {"budget 100", "budget", 100},  {"v 2", "v", 2},
        {"no v", "v", nullptr},         {"lower-case alias", "alias", "临时·ABCDEf"},
        {"no alias", "alias", nullptr}, {"alias as number", "alias", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json j = s.toJson();
        if (c.value.is_null()) {
            j.erase(c.key);
        } else {
            j[c.key] = c.value;
        }
        expectFormatError([&] { (void)AliasRotationState::fromJson(j); },
                          AliasRotationState::kDamagedMessage);
    }
    expectFormatError([] { (void)AliasRotationState::fromJson(Json::array()); },
                      AliasRotationState::kDamagedMessage);
}

TEST(AliasRotationStateTest, CountsMessagesPerId) {
    for (const std::int64_t limit : {1, 10, 50}) {
        SCOPED_TRACE(limit);
        const auto [ids, after] =
            send(AliasRotationState::fresh(limit), static_cast<int>(limit) + 1);
        // The first `limit` messages share one ID; the next one has a new ID.
        for (std::int64_t i = 1; i < limit; ++i)
            EXPECT_EQ(ids[static_cast<std::size_t>(i)], ids[0]);
        EXPECT_NE(ids.back(), ids[0]);
        EXPECT_EQ(after.used, 1 % limit);
        EXPECT_EQ(after.budget, limit);
        EXPECT_EQ(after.alias, limit == 1 ? after.alias : ids.back());
    }
    // With limit 1 every message carries a new ID, and the stored state never repeats one.
    const auto [ids, after] = send(AliasRotationState::fresh(1), 20);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_NE(ids[i], ids[i - 1]);
    EXPECT_NE(after.alias, ids.back());
    EXPECT_EQ(after.used, 0);

    // The last message under an ID stores a fresh state.
    const auto last = state(10, 9, 10).consume();
    EXPECT_EQ(last.alias, "临时·ABCDEF");
    EXPECT_NE(last.next.alias, "临时·ABCDEF");
    EXPECT_EQ(last.next.used, 0);
    EXPECT_EQ(last.next.budget, 10);
}

TEST(AliasRotationStateTest, ChangingTheLimit) {
    struct Case {
        AliasRotationState from;
        std::int64_t limit;
        std::int64_t budget;
        bool nextMessageRotates;
    } cases[] = {
        {state(10, 5, 10), 1, 1, true},    {state(1, 0, 1), 50, 50, false},
        {state(10, 5, 10), 50, 10, false}, {state(50, 10, 50), 10, 10, true},
        {state(50, 9, 50), 10, 10, false}, {state(50, 8, 50), 10, 10, false},
        {state(10, 0, 10), 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dumpJson(c.from.toJson()) + " to " + std::to_string(c.limit));
        const AliasRotationState changed = c.from.withLimit(c.limit);
        EXPECT_EQ(changed.alias, c.from.alias);
        EXPECT_EQ(changed.used, c.from.used);
        EXPECT_EQ(changed.limit, c.limit);
        EXPECT_EQ(changed.budget, c.budget);
        const auto step = changed.consume();
        EXPECT_EQ(step.alias != c.from.alias, c.nextMessageRotates);
        EXPECT_EQ(step.next.budget, step.next.used == 0 ? c.limit : c.budget);
    }
    for (const std::int64_t bad : {0, 5, 100, -1}) {
        expectFormatError([&] { (void)state(10, 0, 10).withLimit(bad); },
                          AliasRotationState::kLimitMessage);
    }
}

class SealedAliasStateTest : public ::testing::Test {
protected:
    CryptoService crypto;
    Identity identity =
        crypto.identity(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    Json json = state(10, 3, 10).toJson();
};

TEST_F(SealedAliasStateTest, SealsUnderTheIdentitySeed) {
    const std::string sealed = crypto.sealAliasState(identity, json);
    EXPECT_EQ(crypto.openAliasState(identity, sealed), json);
    EXPECT_NE(crypto.sealAliasState(identity, json), sealed);  // a fresh nonce every time

    // The key and associated data, computed independently of the code under test.
    const Json outer = *parseJson(sealed);
    std::vector<std::string> keys;
    for (const auto& item : outer.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "nonce", "ciphertext"}));
    const Bytes plain = aesGcmDecrypt(
        hex("1b33b2cdd145817eded32d1812997d891ec75e35e55c16f00bb3b76171d43357"),
        unb64(outer["nonce"].get<std::string>()), unb64(outer["ciphertext"].get<std::string>()),
        asBytes("cedar-harbor-alias-state-v1"));
    EXPECT_EQ(toText(plain), dumpJson(json));
}

TEST_F(SealedAliasStateTest, AnyDamageOrAnotherDeviceIsRefused) {
    const std::string sealed = crypto.sealAliasState(identity, json);
    const std::string message = AliasRotationState::kUnreadableMessage;
    expectFormatError([&] { (void)crypto.openAliasState(crypto.identity(), sealed); }, message);

    // Altering any one character, including base64 bits that decoding would ignore.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (const char replacement : {'A', 'B', 'w'}) {
            if (sealed[i] == replacement) continue;
            std::string altered = sealed;
            altered[i] = replacement;
            expectFormatError([&] { (void)crypto.openAliasState(identity, altered); }, message);
        }
    }

    Json outer = *parseJson(sealed);
    auto with = [&](const char* key, Json value) {
        Json j = outer;
        j[key] = std::move(value);
        return dumpJson(j);
    };
    const std::string cases[] = {
        "",
        "null",
        "[]",
        with("v", 2),
        with("v", "1"),
        with("nonce", b64(Bytes(11))),
        with("nonce", 5),
        with("ciphertext", b64(Bytes(15))),
        with("ciphertext", outer["ciphertext"].get<std::string>() + "="),
        crypto.sealAliasState(identity, Json::array({1, 2})),
        crypto.sealAliasState(identity, "text"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        expectFormatError([&] { (void)crypto.openAliasState(identity, c); }, message);
    }
}

}  // namespace
}  // namespace hushwren
