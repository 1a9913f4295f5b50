// Peer authentication: two authenticators with real tickets signed by a test policy key, and the
// refusals of the handshake.
#include "core/peer_authenticator.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "credential_fixture.h"

namespace hushwren {
namespace {

using test::expectError;
using test::kNow;

// wall and mono are separate clocks that the lambdas read through this, so a test can move wall
// time and monotonic time independently after the authenticators exist. observed collects every
// policy reported through the authenticators' callback.
class PeerAuthenticatorTest : public ::testing::Test {
protected:
    test::PolicyIssuer issuer;
    std::int64_t wall = kNow;
    std::int64_t mono = 5000;
    CryptoService crypto{[this] { return wall; }};
    Identity alice = crypto.identity();
    Identity bob = crypto.identity();
    Group group = makeGroup();
    std::vector<ClientPolicy> observed;

    // Mirrors what ticketWire puts in tickets: group-1, key epoch 4, protocol 2, privacy 2,
    // minimum build 12. The construction cases copy this group and change one field.
    static Group makeGroup() {
        Group g;
        g.groupId = "group-1";
        g.keyEpoch = 4;
        g.protocolVersion = 2;
        g.privacyEpoch = 2;
        g.minClientBuild = 12;
        return g;
    }

    // Key epoch and build default to the group's values. Callers pass another epoch or policy to
    // build a ticket that a receiver must refuse.
    Json ticketWire(const Identity& holder, const ClientPolicy& policy = test::testPolicy(),
                    std::int64_t keyEpoch = 4, std::int64_t clientBuild = 12) const {
        return issuer.sign(kParticipationLabel,
                           test::ticketPayload(group.groupId, holder, crypto.encryptionIdentity().encryptionPublicKey,
                                               keyEpoch, clientBuild, policy));
    }
    // Verifies against the fixture group's ID and epoch and passes no expected encryption key, so
    // the encryption key in the payload is not compared.
    ParticipationTicket ticket(const Identity& holder, const ClientPolicy& policy = test::testPolicy()) const {
        return ParticipationTicket::verify(ticketWire(holder, policy), crypto, issuer.key(), holder.deviceId,
                                           group.groupId, group.keyEpoch, holder.publicKey);
    }
    // The policy callback appends to observed, and both clocks read the fixture fields. The
    // shorter overload verifies a new own ticket for the default group.
    std::unique_ptr<PeerAuthenticator> make(const Identity& self, const Identity& peer,
                                            const ParticipationTicket& own, const Group& g) {
        return std::make_unique<PeerAuthenticator>(
            crypto, g, self, [this](const ClientPolicy& p) { observed.push_back(p); }, own, peer.deviceId,
            peer.publicKey, issuer.key(),
            PeerAuthenticator::Clocks{[this] { return wall; }, [this] { return mono; }});
    }
    std::unique_ptr<PeerAuthenticator> make(const Identity& self, const Identity& peer,
                                            const ClientPolicy& policy = test::testPolicy()) {
        return make(self, peer, ticket(self, policy), group);
    }

    // The transcript as both sides must compute it, with the sides in the given order.
    std::string transcript(const Identity& first, const std::string& firstNonce, const std::string& firstPayload,
                           const Identity& second, const std::string& secondNonce,
                           const std::string& secondPayload) const {
        // A fixed label, the group ID and key epoch 4, then each side's device ID, nonce and
        // ticket payload, joined with newlines. Swapping the two sides changes the text.
        return "cedar-harbor-peer-proof-v2\ngroup-1\n4\n" + first.deviceId + "\n" + firstNonce + "\n" + firstPayload +
               "\n" + second.deviceId + "\n" + secondNonce + "\n" + secondPayload;
    }
};

// Builds a proof carrying only type and signature. Tests use it to send proofs out of order or
// signed over the wrong text.
Json proofMessage(const std::string& signature) {
    Json j = Json::object();
    j["type"] = "proof";
    j["signature"] = signature;
    return j;
}

// Each side sends a hello, answers the other's hello with a proof, marks that proof sent, then
// accepts the peer's proof. Only after all of these steps is a side authenticated.
TEST_F(PeerAuthenticatorTest, TwoPeersAuthenticateEachOther) {
    auto a = make(alice, bob);
    auto b = make(bob, alice);
    const Json helloA = a->hello();
    const Json helloB = b->hello();
    // The hello has exactly three keys (type, nonce and ticket). Its nonce is 43 unpadded base64
    // characters, which is 32 bytes.
    EXPECT_EQ(helloA.size(), 3u);
    EXPECT_EQ(helloA["type"], "hello");
    EXPECT_EQ(helloA["nonce"].get<std::string>().size(), 43u);
    EXPECT_NE(a->nonce(), b->nonce());

    // Receiving a hello returns the proof to send back. Receiving a proof returns nothing.
    const auto proofA = a->receive(helloB);
    const auto proofB = b->receive(helloA);
    ASSERT_TRUE(proofA && proofB);
    // a holds a proof but has neither sent it nor checked b's proof yet.
    EXPECT_FALSE(a->authenticated());
    a->markProofSent();
    b->markProofSent();
    EXPECT_FALSE(a->receive(*proofB).has_value());
    EXPECT_FALSE(b->receive(*proofA).has_value());
    EXPECT_TRUE(a->authenticated());
    EXPECT_TRUE(b->authenticated());
    // Two policies are reported in total once both handshakes complete.
    EXPECT_EQ(observed.size(), 2u);
    EXPECT_EQ(a->peerTicket()->deviceId, bob.deviceId);

    // Both sides sign the same text, the side whose device ID sorts first leading.
    const bool aliceFirst = alice.deviceId < bob.deviceId;
    // The transcript uses the ticket's signed payload string exactly as it was sent.
    const std::string& pa = helloA["ticket"]["payload"].get_ref<const std::string&>();
    const std::string& pb = helloB["ticket"]["payload"].get_ref<const std::string&>();
    const std::string text = aliceFirst ? transcript(alice, a->nonce(), pa, bob, b->nonce(), pb)
                                        : transcript(bob, b->nonce(), pb, alice, a->nonce(), pa);
    // Both signatures verify over one shared text, so each proof covers both nonces and both
    // ticket payloads.
    EXPECT_TRUE(crypto.verify(alice.publicKey, text, (*proofA)["signature"].get<std::string>()));
    EXPECT_TRUE(crypto.verify(bob.publicKey, text, (*proofB)["signature"].get<std::string>()));

    // Authentication ends with the policy even without a new message.
    wall = test::testPolicy().expiresAt;
    // A wall time equal to expiresAt already counts as expired, the same boundary isFreshAt uses.
    EXPECT_FALSE(a->isLive());
    EXPECT_FALSE(a->authenticated());
}

// The wall clock stays at kNow while b's policy expires at kNow + 1000, so a receives 1000 ms of
// lease at mono 5000. That puts the deadline at 6000: live at 5999, dead at 6000.
TEST_F(PeerAuthenticatorTest, LeaseRunsOnTheMonotonicClock) {
    // The peer's policy expires sooner; its expiry lowers the lease even though the wall clock stops.
    ClientPolicy shorter = test::testPolicy();
    shorter.expiresAt = kNow + 1000;
    auto a = make(alice, bob);
    auto b = make(bob, alice, shorter);
    ASSERT_TRUE(a->receive(b->hello()));
    mono += 999;
    EXPECT_TRUE(a->isLive());
    mono += 1;
    EXPECT_FALSE(a->isLive());
    // The expiry error comes instead of a proof failure, so the lease is checked before the
    // message content.
    expectError<StateError>([&] { (void)a->receive(proofMessage(b64(Bytes(64)))); }, "群参与凭证已过期");
}

// Each row drives a new pair into one refusal. Afterwards a is neither live nor authenticated, and
// even a proper hello from b is refused as expired.
TEST_F(PeerAuthenticatorTest, RefusedHandshakes) {
    // otherRevision carries policy revision 8. lowerBuild lowers the policy's minimum to 11, under
    // the group's 12, and the peer is refused even though its ticket build is 12.
    ClientPolicy otherRevision = test::testPolicy(8);
    ClientPolicy lowerBuild = test::testPolicy();
    lowerBuild.minClientBuild = 11;
    using Step = std::function<void(PeerAuthenticator& a, PeerAuthenticator& b)>;
    // Replaces only the ticket in b's genuine hello, so the nonce and shape stay valid and the
    // ticket check is the one that fails.
    auto bobHelloWith = [this](const Json& ticket) {
        return [this, ticket](PeerAuthenticator& a, PeerAuthenticator& b) {
            Json hello = b.hello();
            hello["ticket"] = ticket;
            (void)a.receive(hello);
        };
    };
    const struct {
        const char* name;
        Step step;
        const char* message;
    } cases[] = {
        {"reflected hello", [](auto& a, auto&) { (void)a.receive(a.hello()); }, "握手随机数无效"},
        {"second hello",
         [](auto& a, auto& b) {
             const Json hello = b.hello();
             (void)a.receive(hello);
             (void)a.receive(hello);
         },
         "重复或无效的群握手"},
        {"hello with a fourth key",
         [](auto& a, auto& b) {
             Json hello = b.hello();
             hello["extra"] = 1;
             (void)a.receive(hello);
         },
         "重复或无效的群握手"},
        {"hello ticket not an object",
         [](auto& a, auto& b) {
             Json hello = b.hello();
             hello["ticket"] = "x";
             (void)a.receive(hello);
         },
         "重复或无效的群握手"},
        {"nonce padded",
         [](auto& a, auto& b) {
             Json hello = b.hello();
             hello["nonce"] = b.nonce() + "=";
             (void)a.receive(hello);
         },
         "握手随机数无效"},
        {"nonce of 31 bytes",
         [](auto& a, auto& b) {
             Json hello = b.hello();
             hello["nonce"] = b64(Bytes(31, 7));
             (void)a.receive(hello);
         },
         "握手随机数无效"},
        {"ticket for another key epoch", bobHelloWith(ticketWire(bob, test::testPolicy(), 5)),
         "群参与凭证或密钥代次不匹配"},
        {"ticket of another device", bobHelloWith(ticketWire(alice)), "群参与凭证身份不匹配"},
        {"other policy revision", bobHelloWith(ticketWire(bob, otherRevision)), "对方安全策略过期或客户端需要更新"},
        {"weaker peer policy", bobHelloWith(ticketWire(bob, lowerBuild, 4, 12)), "对方安全策略过期或客户端需要更新"},
        {"proof before hello", [](auto& a, auto&) { (void)a.receive(proofMessage(b64(Bytes(64)))); },
         "群握手身份验证失败"},
        {"second proof",
         [](auto& a, auto& b) {
             const auto proof = b.receive(a.hello());
             (void)a.receive(b.hello());
             (void)a.receive(*proof);
             (void)a.receive(*proof);
         },
         "群握手身份验证失败"},
        {"proof with a third key",
         [](auto& a, auto& b) {
             auto proof = b.receive(a.hello());
             (void)a.receive(b.hello());
             (*proof)["extra"] = 1;
             (void)a.receive(*proof);
         },
         "群握手身份验证失败"},
        {"proof by another key",
         [this](auto& a, auto& b) {
             (void)b.receive(a.hello());
             (void)a.receive(b.hello());
             (void)a.receive(proofMessage(crypto.sign(alice, "x")));
         },
         "群握手身份验证失败"},
        {"unknown type", [](auto& a, auto&) { (void)a.receive(*parseJson(R"({"type":"envelope"})")); },
         "未经认证的旧协议消息已拒绝"},
        {"no type", [](auto& a, auto&) { (void)a.receive(*parseJson(R"({"nonce":"x"})")); },
         "未经认证的旧协议消息已拒绝"},
        {"not an object", [](auto& a, auto&) { (void)a.receive(*parseJson(R"(["hello"])")); },
         "未经认证的旧协议消息已拒绝"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each row, because a refusal leaves a unusable.
        auto a = make(alice, bob);
        auto b = make(bob, alice);
        expectError([&] { c.step(*a, *b); }, c.message);
        EXPECT_FALSE(a->isLive());
        EXPECT_FALSE(a->authenticated());
        expectError<StateError>([&] { (void)a->receive(b->hello()); }, "群参与凭证已过期");
    }
}

// a has received b's hello and expects b's proof over the ordered transcript. A signature by bob's
// own key over the text with the sides reversed still fails, so the order is part of what is
// signed.
TEST_F(PeerAuthenticatorTest, ProofWithSwappedSidesDoesNotVerify) {
    auto a = make(alice, bob);
    auto b = make(bob, alice);
    const Json helloA = a->hello();
    const Json helloB = b->hello();
    (void)a->receive(helloB);
    const std::string& pa = helloA["ticket"]["payload"].get_ref<const std::string&>();
    const std::string& pb = helloB["ticket"]["payload"].get_ref<const std::string&>();
    const bool aliceFirst = alice.deviceId < bob.deviceId;
    const std::string swapped = aliceFirst ? transcript(bob, b->nonce(), pb, alice, a->nonce(), pa)
                                           : transcript(alice, a->nonce(), pa, bob, b->nonce(), pb);
    expectError([&] { (void)a->receive(proofMessage(crypto.sign(bob, swapped))); }, "群握手身份验证失败");
}

TEST_F(PeerAuthenticatorTest, OrderAndExpiry) {
    auto a = make(alice, bob);
    // Marking a proof sent before any proof exists is an order error.
    expectError<StateError>([&] { a->markProofSent(); }, "握手顺序无效");
    EXPECT_FALSE(a->isLive());

    auto c = make(alice, bob);
    // The monotonic clock advances by the own policy's whole remaining lifetime while wall time
    // stays at kNow. Even producing a hello is then refused.
    mono += test::testPolicy().expiresAt - kNow;  // the lease is spent
    expectError<StateError>([&] { (void)c->hello(); }, "群参与凭证已过期");
}

// Each row breaks one thing the constructor checks in its own ticket, group or peer. Every one
// fails with the same StateError message.
TEST_F(PeerAuthenticatorTest, ConstructionRequiresAUsableOwnTicket) {
    ClientPolicy weak = test::testPolicy();
    weak.minClientBuild = 11;
    Group oldGroup = group;
    oldGroup.protocolVersion = 1;
    Group noEpoch = group;
    noEpoch.keyEpoch = 0;
    Group strict = group;
    strict.minClientBuild = 13;
    Group renamed = group;
    renamed.groupId = "group-2";
    const struct {
        const char* name;
        std::function<void()> build;
    } cases[] = {
        {"peer is this device", [&] { make(alice, alice); }},
        {"group without key epoch", [&] { make(alice, bob, ticket(alice), noEpoch); }},
        {"group on protocol 1", [&] { make(alice, bob, ticket(alice), oldGroup); }},
        {"group needs build 13", [&] { make(alice, bob, ticket(alice), strict); }},
        {"ticket for another group", [&] { make(alice, bob, ticket(alice), renamed); }},
        {"ticket of another device", [&] { make(alice, bob, ticket(bob), group); }},
        {"policy below the group minimum", [&] { make(alice, bob, ticket(alice, weak), group); }},
        {"ticket no longer fresh",
         [&] {
             // The ticket is verified while wall is still kNow. Only the constructor sees it after
             // expiry.
             const auto own = ticket(alice);
             wall = own.policy.expiresAt;
             make(alice, bob, own, group);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // wall is reset before each row, because the freshness case moves it to the policy expiry.
        wall = kNow;
        expectError<StateError>(c.build, "本机群参与凭证不可用");
    }
}

}  // namespace
}  // namespace hushwren
