// Identities, sealing and opening envelopes, envelope reading rules and payload validation.
#include "core/crypto_service.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/compact_json.h"
#include "core/errors.h"
#include "core/message_payload.h"
#include "core/primitives.h"
#include "core/random.h"
#include "core/reaction_emoji.h"
#include "core/reactions.h"
#include "test_util.h"

namespace hushwren {
namespace {

using test::hex;

Json parse(const std::string& text) { return *parseJson(text); }

using test::expectFormatError;

class CryptoServiceTest : public ::testing::Test {
protected:
    CryptoService crypto{[] { return std::int64_t{1700000000000}; }};
    Identity alice = crypto.identity(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    Bytes key = randomBytes(32);
    std::string messageId = uuidV4();
};

TEST_F(CryptoServiceTest, IdentitiesFromSeeds) {
    EXPECT_EQ(alice.publicKey, b64(hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
    EXPECT_EQ(alice.deviceId, crypto.hash(unb64(alice.publicKey)));
    EXPECT_EQ(alice.deviceId.size(), 43u);
    EXPECT_NE(crypto.identity().deviceId, crypto.identity().deviceId);
    expectFormatError([&] { (void)crypto.identity(Bytes(31)); }, "身份密钥损坏");
    expectFormatError([&] { (void)crypto.encryptionIdentity(Bytes(33)); }, "密钥分发身份损坏");
    const auto enc = crypto.encryptionIdentity(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    EXPECT_EQ(enc.encryptionPublicKey, b64(hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
}

TEST_F(CryptoServiceTest, SignAndVerify) {
    const std::string sig = crypto.sign(alice, "hello 你好");
    EXPECT_TRUE(crypto.verify(alice.publicKey, "hello 你好", sig));
    EXPECT_FALSE(crypto.verify(alice.publicKey, "hello", sig));
    EXPECT_FALSE(crypto.verify(crypto.identity().publicKey, "hello 你好", sig));
    EXPECT_THROW((void)crypto.verify("+bad", "x", sig), FormatError);
    EXPECT_THROW((void)crypto.verify(alice.publicKey, "x", "a"), FormatError);
}

TEST_F(CryptoServiceTest, SealsVersionByEpochAndOpens) {
    const Envelope v1 = crypto.encrypt("g", key, alice, 0, messageId, std::nullopt, "临时·ABCDEF", "hi");
    const Json j1 = v1.toJson();
    EXPECT_EQ(j1["v"], 1);
    EXPECT_FALSE(j1.contains("keyEpoch"));

    const Envelope v2 = crypto.encrypt("g", key, alice, 5, messageId, uuidV4(), "临时·ABCDEF", "hi");
    const Json j2 = v2.toJson();
    EXPECT_EQ(j2["v"], 2);
    EXPECT_EQ(j2["keyEpoch"], 5);
    EXPECT_EQ(v2.aad(), "vellamor-message-v2\ng\n5\n" + messageId + "\n" + alice.deviceId);
    EXPECT_EQ(v2.signingText(), "vellamor-envelope-v2\ng\n5\n" + messageId + "\n" + alice.deviceId + "\n" + v2.nonce +
                                    "\n" + v2.ciphertext);
    EXPECT_EQ(v1.signingText().rfind("vellamor-envelope-v1\ng\n" + messageId + "\n", 0), 0u);

    // The JSON keys stand in their fixed order and the text round-trips.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j2.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "keyEpoch", "groupId", "messageId", "senderId", "nonce",
                                              "ciphertext", "signature"}));
    EXPECT_EQ(Envelope::fromJsonText(v2.toJsonText()), v2);

    for (const Envelope* e : {&v1, &v2}) {
        const Json payload = crypto.decrypt(*e, key, alice.publicKey, "g");
        EXPECT_EQ(payload["text"], "hi");
        EXPECT_EQ(payload["createdAt"], 1700000000000);
        EXPECT_EQ(payload["senderName"], "临时·ABCDEF");
    }
    EXPECT_EQ(dumpJson(crypto.decrypt(v2, key, alice.publicKey, "g")),
              R"({"text":"hi","createdAt":1700000000000,"senderName":"临时·ABCDEF","replyTo":{"v":1,"messageId":")" +
                  crypto.decrypt(v2, key, alice.publicKey, "g")["replyTo"]["messageId"].get<std::string>() + "\"}}");
}

TEST_F(CryptoServiceTest, OpeningRefusesEveryAlteration) {
    const Envelope e = crypto.encrypt("g", key, alice, 5, messageId, std::nullopt, "n", "hi");
    auto flip = [](std::string s) {
        s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A';
        return s;
    };
    std::vector<Envelope> altered(6, e);
    altered[0].groupId = "h";
    altered[1].messageId = flip(e.messageId);
    altered[2].senderId = flip(e.senderId);
    altered[3].nonce = flip(e.nonce);
    altered[4].ciphertext = flip(e.ciphertext);
    altered[5].keyEpoch = 6;
    for (const auto& a : altered) {
        expectFormatError([&] { (void)crypto.decrypt(a, key, alice.publicKey, a.groupId); }, "消息身份验证失败");
    }
    expectFormatError([&] { (void)crypto.decrypt(e, key, alice.publicKey, "other"); }, "消息身份验证失败");

    // A sender ID that is not the hash of the member's key fails even with a valid signature.
    Envelope forged = e;
    forged.senderId = crypto.identity().deviceId;
    forged = forged.withSignature(crypto.sign(alice, forged.signingText()));
    expectFormatError([&] { (void)crypto.decrypt(forged, key, alice.publicKey, "g"); }, "消息身份验证失败");

    // A wrong key fails authentication in the cipher.
    EXPECT_THROW((void)crypto.decrypt(e, randomBytes(32), alice.publicKey, "g"), CryptoError);
}

TEST_F(CryptoServiceTest, OpeningRefusesBadPlaintext) {
    // Sealed by hand, bypassing validation, to reach the receiving checks.
    auto seal = [&](const std::string& plaintext) {
        Envelope e;
        e.groupId = "g";
        e.messageId = messageId;
        e.senderId = alice.deviceId;
        e.keyEpoch = 1;
        const Bytes nonce = randomBytes(12);
        e.nonce = b64(nonce);
        e.ciphertext = b64(aesGcmEncrypt(key, nonce, asBytes(plaintext), asBytes(e.aad())));
        return e.withSignature(crypto.sign(alice, e.signingText()));
    };
    expectFormatError([&] { (void)crypto.decrypt(seal("[1]"), key, alice.publicKey, "g"); }, "消息正文无效");
    expectFormatError([&] { (void)crypto.decrypt(seal("\xff"), key, alice.publicKey, "g"); }, "消息正文无效");
    expectFormatError([&] { (void)crypto.decrypt(seal(R"({"text":"hi","createdAt":1.0})"), key, alice.publicKey, "g"); },
                      "消息时间无效");
    const std::string receipt = R"({"type":"reaction","targetMessageId":"other","action":"remove","counter":1,)"
                                R"("createdAt":1,"readReceiptV1":{"v":1,"messageIds":["a"]}})";
    expectFormatError([&] { (void)crypto.decrypt(seal(receipt), key, alice.publicKey, "g"); }, "已读回执绑定无效");
}

TEST_F(CryptoServiceTest, SealingChecksPayloadBindingAndEpoch) {
    const Json receipt = parse(R"({"type":"reaction","targetMessageId":"m-1","action":"remove","counter":1,)"
                               R"("createdAt":1,"readReceiptV1":{"v":1,"messageIds":["a","b"]}})");
    expectFormatError([&] { (void)crypto.encryptPayload("g", key, alice, 1, "m-2", receipt); }, "已读回执绑定无效");
    const Envelope ok = crypto.encryptPayload("g", key, alice, 1, "m-1", receipt);
    EXPECT_EQ(crypto.decrypt(ok, key, alice.publicKey, "g"), receipt);

    const Json text = textPayload("hi", 1, "n", std::nullopt);
    expectFormatError([&] { (void)crypto.encryptPayload("g", key, alice, -1, messageId, text); }, "群密钥代次无效");
    expectFormatError([&] { (void)crypto.encryptPayload("g", key, alice, kMaxSafeInteger + 1, messageId, text); },
                      "群密钥代次无效");
    expectFormatError([&] { (void)crypto.encryptPayload("g", Bytes(16), alice, 1, messageId, text); },
                      "群密钥代次无效");
    expectFormatError([&] { (void)crypto.encrypt("g", key, alice, 1, messageId, std::nullopt, "n", std::string(4001, 'a')); },
                      "每条消息请限制在4000字节以内");
}

// Envelope JSON with one field replaced (or removed when `value` is null).
std::string envelopeWith(const std::string& key, const char* value) {
    Json j = parse(R"({"v":2,"keyEpoch":3,"groupId":"g","messageId":"m","senderId":"s"})");
    j["nonce"] = b64(Bytes(12));
    j["ciphertext"] = b64(Bytes(16));
    j["signature"] = b64(Bytes(64));
    if (value == nullptr) {
        j.erase(key);
    } else {
        j[key] = parse(value);
    }
    return dumpJson(j);
}

TEST(Envelope, ReadingRulesInOrder) {
    const std::string ct12000(12000, 'A');
    const std::string ct12001(12001, 'A');
    struct Case {
        std::string json;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {envelopeWith("v", "3"), "不支持的消息版本"},
        {envelopeWith("v", "2.0"), "不支持的消息版本"},
        {envelopeWith("v", nullptr), "不支持的消息版本"},
        {R"({"v":1,"keyEpoch":0,"groupId":"g"})", "消息密钥代次无效"},
        {envelopeWith("keyEpoch", "0"), "消息密钥代次无效"},
        {envelopeWith("keyEpoch", "-1"), "消息密钥代次无效"},
        {envelopeWith("keyEpoch", "1.5"), "消息密钥代次无效"},
        {envelopeWith("keyEpoch", "\"3\""), "消息密钥代次无效"},
        {envelopeWith("keyEpoch", "9007199254740992"), "消息密钥代次无效"},
        {envelopeWith("keyEpoch", "9007199254740991"), nullptr},
        {envelopeWith("groupId", "5"), "消息格式无效"},
        {envelopeWith("signature", nullptr), "消息格式无效"},
        {envelopeWith("nonce", "\"AAAA\""), "消息长度无效"},
        {envelopeWith("signature", "\"A+\""), "消息长度无效"},
        {envelopeWith("ciphertext", "\"AAAA\""), "消息长度无效"},
        {envelopeWith("ciphertext", ("\"" + ct12001 + "\"").c_str()), "消息长度无效"},
        {envelopeWith("ciphertext", ("\"" + ct12000 + "\"").c_str()), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 120));
        if (c.message == nullptr) {
            EXPECT_NO_THROW(Envelope::fromJsonText(c.json));
        } else {
            expectFormatError([&] { Envelope::fromJsonText(c.json); }, c.message);
        }
    }
    expectFormatError([] { Envelope::fromJsonText("not json"); }, "消息格式无效");
}

// Envelopes are read through a direct path for their usual flat form; every text, usual or not,
// must read exactly as the general JSON parser reads it.
TEST(Envelope, EveryTextReadsAsTheGeneralParserReadsIt) {
    const std::string nonce = b64(Bytes(12)), ciphertext = b64(Bytes(40)), signature = b64(Bytes(64));
    auto text = [&](const std::string& head, const std::string& tail = "") {
        return "{" + head + R"("groupId":"g","messageId":"m","senderId":"s","nonce":")" + nonce +
               R"(","ciphertext":")" + ciphertext + R"(","signature":")" + signature + "\"" + tail + "}";
    };
    const std::string texts[] = {
        text(R"("v":2,"keyEpoch":3,)"),
        " \t\r\n" + text(R"( "v" : 2 , "keyEpoch" :3 , )") + " \n",
        text(R"("v":1,)"),
        text(R"("v":2,"keyEpoch":3,"v":1,)"),             // a repeated name: the last one counts
        text(R"("v":2,"keyEpoch":3,)", R"(,"groupId":"h")"),
        text(R"("v":2,"keyEpoch":3,"extra":"x","more":7,)"),
        text(R"("v":2,"keyEpoch":3,"extra":{"a":[1,true,null]},)"),
        text(R"("v":2,"keyEpoch":03,)"),                  // not JSON
        text(R"("v":2,"keyEpoch":-0,)"),
        text(R"("v":2,"keyEpoch":3e0,)"),
        text(R"("v":2.0,"keyEpoch":3,)"),
        text(R"("v":2,"keyEpoch":12345678901234567890,)"),
        text(R"("v":2,"keyEpoch":123456789012345,)"),
        text(R"("v":2,"keyEpoch":1234567890123456,)"),
        text(R"("v":2,"keyEpoch":3,"g\u0041":"x",)"),
        text(R"("v":2,"keyEpoch":3,)", R"(,"groupId":"\u7ec4")"),
        text(R"("v":2,"keyEpoch":3,)", R"(,"groupId":"组")"),
        text(R"("v":2,"keyEpoch":3,)", R"(,"groupId":"tab	here")"),
        text(R"("v":2,"keyEpoch":3,)") + " x",
        text(R"("v":2,"keyEpoch":3,)") + "}",
        text(R"("v":2,"keyEpoch":3,,)"),
        text(R"("v":2,"keyEpoch":3)"),
        R"({"v":2})",
        "{}",
        "[]",
        "",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        std::optional<Envelope> general;
        std::string generalError = "消息格式无效";
        try {
            const auto json = parseJson(t);
            if (json && json->is_object()) general = Envelope::fromJson(*json);
        } catch (const FormatError& e) {
            generalError = e.what();
        }
        try {
            const Envelope read = Envelope::fromJsonText(t);
            ASSERT_TRUE(general.has_value()) << "read, but the general parser refuses: " << generalError;
            EXPECT_EQ(read, *general);
            EXPECT_EQ(read.toJson(), general->toJson());
        } catch (const FormatError& e) {
            EXPECT_FALSE(general.has_value()) << "refused: " << e.what();
            EXPECT_EQ(std::string(e.what()), generalError);
        }
    }
}

// A JSON value written out with the kind of every number (unsigned, signed, fraction), so that two
// values compare equal only when a reader sees no difference at all.
std::string withKinds(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            std::string out = "{";
            for (const auto& [name, member] : value.items()) out += name + "=" + withKinds(member) + ";";
            return out + "}";
        }
        case Json::value_t::array: {
            std::string out = "[";
            for (const auto& member : value) out += withKinds(member) + ";";
            return out + "]";
        }
        case Json::value_t::number_unsigned:
            return "u" + value.dump();
        case Json::value_t::number_integer:
            return "i" + value.dump();
        case Json::value_t::number_float:
            return "f" + value.dump();
        default:
            return value.dump();
    }
}

TEST(CompactJson, EveryTextReadsAsTheGeneralParserReadsIt) {
    const std::string texts[] = {
        R"({"type":"text","text":"hello","createdAt":1700000000000,"senderName":"临时·ABCDEF"})",
        R"({"text":"你好 😀 ❤️","createdAt":0,"senderName":"a","replyTo":{"v":1,"messageId":"m"}})",
        R"({"type":"voice","voice":{"v":1,"byteLength":3260},"createdAt":5})",
        R"({"type":"reaction","readReceiptV1":{"v":1,"messageIds":["a","b"]},"flags":[true,false,null,[],{}]})",
        R"({"n":-0,"m":-12,"z":0,"big":999999999999999999,"bigger":9999999999999999999})",
        R"({"n":01})", R"({"n":1.0})", R"({"n":1e3})", R"({"n":-})", R"({"n":1x})", R"({"n":-1E2})",
        R"({"a":"x","a":"y"})",                       // a repeated name: the last one counts
        R"({"a":"line\nbreak"})", R"({"a":"\u0041"})", R"({"a\"":1})",
        "{\"a\":\"tab\there\"}", "{\"a\":\"del\x7f\"}",
        "{\"a\":\"\xc0\x80\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf5\x80\x80\x80\"}", "{\"a\":\"\xe4\xb8\"}",
        "{\"a\":\"\xf0\x9f\x98\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}", "{\"a\":\"\xe0\x9f\xbf\"}",
        R"({ "a":1})", R"({"a" :1})", "{\"a\":1}\n", R"({"a":1}x)", R"({"a":1,})", R"({"a"1})", R"({"a":tru})",
        R"({"a":"unterminated)", R"({"a":[1,2)", R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":1}}}}}}}}})",
        R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1}}}}}}}})", "[1]", "1", "\"x\"", "{}", "",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto general = parseJson(text);
        const auto quick = readCompactObject(text);
        if (quick) {
            ASSERT_TRUE(general.has_value()) << "read, but the general parser refuses it";
            EXPECT_EQ(withKinds(*quick), withKinds(*general));
        }
        const auto either = parseJsonQuickly(text);
        ASSERT_EQ(either.has_value(), general.has_value());
        if (either) {
            EXPECT_EQ(withKinds(*either), withKinds(*general));
        }
    }
    // The usual payloads take the quick path.
    EXPECT_TRUE(readCompactObject(texts[0]));
    EXPECT_TRUE(readCompactObject(texts[1]));
    EXPECT_TRUE(readCompactObject(texts[3]));
}

const std::string kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kVoice = R"({"v":1,"format":"wav_pcm16_16000_mono","mediaId":")" + kUuid +
                           R"(","key":")" + std::string(43, 'A') + R"(","nonce":")" + std::string(16, 'A') +
                           R"(","sha256":")" + std::string(43, 'A') + R"(","byteLength":3260,"durationMs":100})";

std::string receiptWith(const std::string& ids, const std::string& extra = "") {
    return R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,)"
           R"("readReceiptV1":{"v":1,"messageIds":)" + ids + "}" + extra + "}";
}

std::string idList(int n, bool repeat = false) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"id" : "\"id") + std::to_string(repeat && i == 1 ? 0 : i) + "\"";
    return out + "]";
}

TEST(PayloadValidation, RulesAndMessages) {
    const std::string text4000(4000, 'a');
    const std::string cjk = "你";  // 3 bytes
    std::string name80(80, 'n');
    std::string name81(81, 'n');
    struct Case {
        std::string payload;
        const char* message;  // nullptr: valid
    };
    const Case cases[] = {
        // Time.
        {R"({"text":"hi","createdAt":1.0})", "消息时间无效"},
        {R"({"text":"hi","createdAt":-1})", "消息时间无效"},
        {R"({"text":"hi","createdAt":8640000000000001})", "消息时间无效"},
        {R"({"text":"hi"})", "消息时间无效"},
        {R"({"text":"hi","createdAt":8640000000000000,"type":null})", nullptr},
        // Text.
        {R"({"text":")" + text4000 + R"(","createdAt":1})", nullptr},
        {R"({"text":")" + text4000 + R"(a","createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":")" + std::string(1332, 'a') + cjk + cjk + R"(","createdAt":1})", nullptr},
        {R"({"text":" \t\u3000","createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":5,"createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":"hi","createdAt":1,"senderName":")" + name80 + R"("})", nullptr},
        {R"({"text":"hi","createdAt":1,"senderName":")" + name81 + R"("})", "消息临时ID无效"},
        {R"({"text":"hi","createdAt":1,"senderName":"a\tb"})", "消息临时ID无效"},
        {R"({"text":"hi","createdAt":1,"senderName":"a\u007fb"})", "消息临时ID无效"},
        {R"({"text":"hi","createdAt":1,"senderName":"  "})", "消息临时ID无效"},
        // Replies.
        {R"({"text":"hi","createdAt":1,"replyTo":{"v":1,"messageId":"3F2504E0-4F89-41D3-9A0C-0305E82C3301"}})", nullptr},
        {R"({"text":"hi","createdAt":1,"replyTo":{"v":1,"messageId":"3f2504e0-4f89-01d3-9a0c-0305e82c3301"}})",
         "引用消息格式无效"},
        {R"({"text":"hi","createdAt":1,"replyTo":{"v":1,"messageId":"3f2504e0-4f89-91d3-9a0c-0305e82c3301"}})",
         "引用消息格式无效"},
        {R"({"text":"hi","createdAt":1,"replyTo":{"v":1.0,"messageId":")" + kUuid + R"("}})", "引用消息格式无效"},
        {R"({"text":"hi","createdAt":1,"replyTo":{"v":1,"messageId":")" + kUuid + R"(","x":1}})", "引用消息格式无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"replyTo":{"v":1,"messageId":")" +
             kUuid + R"("}})",
         "引用消息格式无效"},
        // Voice.
        {R"({"type":"voice","voice":)" + kVoice + R"(,"senderName":"n","createdAt":1})", nullptr},
        {R"({"type":"voice","voice":)" + kVoice + R"(,"senderName":"n","createdAt":1,"text":"x"})", "语音消息格式无效"},
        {R"({"type":"voice","voice":)" + kVoice + R"(,"createdAt":1})", "语音消息格式无效"},
        {R"({"type":"voice","voice":"x","senderName":"n","createdAt":1})", "语音消息格式无效"},
        {R"({"type":"voice","voice":{"v":1},"senderName":"n","createdAt":1})", "语音附件描述无效"},
        // Unknown kinds.
        {R"({"type":"poll","createdAt":1})", "此版本不支持该消息类型，请升级客户端"},
        {R"({"type":7,"createdAt":1})", "此版本不支持该消息类型，请升级客户端"},
        // Reactions.
        {R"({"type":"reaction","targetMessageId":"m","action":"set","emoji":"👍","counter":1,"createdAt":1})", nullptr},
        {R"({"type":"reaction","targetMessageId":"m","action":"set","emoji":"😀","counter":1,"createdAt":1})", "表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","emoji":"👍","counter":1,"createdAt":1})", "表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","emoji":null,"counter":1,"createdAt":1})", nullptr},
        {R"({"type":"reaction","targetMessageId":"m","action":"set","emoji":"👍","counter":0,"createdAt":1})", "表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m.x","action":"remove","counter":1,"createdAt":1})", "表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"toggle","counter":1,"createdAt":1})", "表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"senderName":"n"})", "表情事件无效"},
        // Extended reactions.
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"reactionV2":{"v":1,"emoji":"😀"}})", nullptr},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"reactionV2":{"v":2,"other":[1,2]}})", nullptr},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"reactionV2":{"v":1,"emoji":"😀","x":1}})", "扩展表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"reactionV2":{"v":1,"emoji":""}})", "扩展表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"reactionV2":{"v":0}})", "扩展表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"remove","counter":1,"createdAt":1,"reactionV2":{"v":2,"p":")" +
             std::string(500, 'x') + R"("}})",
         "扩展表情事件无效"},
        {R"({"type":"reaction","targetMessageId":"m","action":"set","emoji":"👍","counter":1,"createdAt":1,"reactionV2":{"v":1,"emoji":"😀"}})", "扩展表情事件无效"},
        // Read receipts.
        {receiptWith(idList(64)), nullptr},
        {receiptWith(idList(65)), "已读回执格式无效"},
        {receiptWith("[]"), "已读回执格式无效"},
        {receiptWith(idList(3, true)), "已读回执格式无效"},
        {receiptWith(idList(2), R"(,"x":1)"), "已读回执格式无效"},
        {receiptWith(R"(["a b"])"), "已读回执格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 160));
        const Json payload = parse(c.payload);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(validateMessagePayload(payload));
        } else {
            expectFormatError([&] { validateMessagePayload(payload); }, c.message);
        }
    }
}

TEST(ReactionEmoji, PayloadFieldsAndDisplay) {
    EXPECT_EQ(dumpJson(ReactionEmoji::payloadFields(std::nullopt)), R"({"action":"remove"})");
    EXPECT_EQ(dumpJson(ReactionEmoji::payloadFields("❤️")), R"({"action":"set","emoji":"❤️"})");
    EXPECT_EQ(dumpJson(ReactionEmoji::payloadFields("😀")), R"({"action":"remove","reactionV2":{"v":1,"emoji":"😀"}})");
    expectFormatError([] { (void)ReactionEmoji::payloadFields("❤"); }, "不支持这个表情");

    struct Case {
        const char* payload;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {R"({"action":"set","emoji":"👍"})", "👍"},
        {R"({"action":"remove"})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":"😀"}})", "😀"},
        {R"({"action":"remove","reactionV2":{"v":2,"emoji":"😀"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":"not"}})", std::nullopt},
        {R"({"action":"set","emoji":"👍","reactionV2":5})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(ReactionEmoji::displayEmoji(parse(c.payload)), c.shown);
    }
    EXPECT_TRUE(ReadReceiptEvent::isPayload(parse(receiptWith(idList(1)))));
    EXPECT_FALSE(ReadReceiptEvent::isPayload(parse(R"({"action":"remove"})")));
}

}  // namespace
}  // namespace hushwren
