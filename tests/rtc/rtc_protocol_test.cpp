// The rules of the peer-to-peer protocol on their own: the ring and the offer rule, "signal"
// objects, the candidate queue, signaling frames, the route read from statistics and the ICE
// server list.
#include <gtest/gtest.h>

#include "services/rtc/rtc_protocol.h"

namespace hushwren::rtc {
namespace {

using Ids = std::vector<std::string>;

// The result alternates next-after and next-before the own ID on the sorted ring, skipping the own
// ID and repeats. For "wraps around" the ring is a,b,c,d,e: after a comes b, before it (wrapping)
// e, then c and d.
TEST(RtcRing, NeighboursAlternateAroundTheOwnDevice) {
    struct Case {
        const char* name;
        std::string own;
        Ids online;
        Ids expected;
    };
    // In "four" the ring is a,b,c,d: from c come d and b, then a from both sides, listed once. In
    // the last case alternation from m gives n, l, o, k, p, j, a (wrapping past p) and i; b to h
    // are left out.
    const Case cases[] = {
        {"alone", "m", {}, {}},
        {"only itself", "m", {"m"}, {}},
        {"two", "m", {"a"}, {"a"}},
        {"three, own in the middle", "m", {"a", "z"}, {"z", "a"}},
        {"duplicates count once", "m", {"a", "z", "a", "m"}, {"z", "a"}},
        {"four", "c", {"a", "b", "d"}, {"d", "b", "a"}},
        {"wraps around", "a", {"b", "c", "d", "e"}, {"b", "e", "c", "d"}},
        {"at most four on each side",
         "m",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "n", "o", "p"},
         {"n", "l", "o", "k", "p", "j", "a", "i"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ringNeighbours(c.own, c.online), c.expected) << c.name;
}

// offersTo holds when the own ID sorts first, so from m only z gets an offer; acceptsOfferFrom
// mirrors it, taking offers only from an ID that sorts before the own one.
TEST(RtcRing, TheDeviceThatSortsFirstOffers) {
    // With three members online and the own ID in the middle, only the later one gets an offer.
    const auto neighbours = ringNeighbours("m", {"a", "z"});
    Ids offered;
    for (const auto& id : neighbours) {
        if (offersTo("m", id)) offered.push_back(id);
    }
    EXPECT_EQ(offered, Ids{"z"});
    EXPECT_TRUE(acceptsOfferFrom("m", "a"));
    EXPECT_FALSE(acceptsOfferFrom("m", "z"));  // an offer from a later ID is ignored
}

TEST(RtcSignal, ReadsTheThreeKindsAndRefusesTheRest) {
    const auto offer = Signal::fromJson(Json{{"kind", "offer"}, {"sdp", "v=0"}});
    EXPECT_EQ(offer.kind, Signal::Kind::offer);
    EXPECT_EQ(offer.sdp, "v=0");
    const auto candidate = Signal::fromJson(
        Json{{"kind", "candidate"}, {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0}});
    EXPECT_EQ(candidate.kind, Signal::Kind::candidate);
    // A null sdpMid reads as an empty optional, and a round trip through toJson has to give back
    // the same JSON.
    EXPECT_FALSE(candidate.candidate.sdpMid);
    EXPECT_EQ(candidate.candidate.sdpMLineIndex, 0);
    EXPECT_EQ(Signal::fromJson(candidate.toJson()).toJson(), candidate.toJson());

    // Refused in turn: a non-object, an offer without sdp, a non-string sdp, an unknown kind, a
    // candidate without its text, a non-string sdpMid, and a fractional or negative sdpMLineIndex.
    const Json invalid[] = {
        Json::array(),
        Json{{"kind", "offer"}},
        Json{{"kind", "answer"}, {"sdp", 5}},
        Json{{"kind", "rollback"}, {"sdp", ""}},
        Json{{"kind", "candidate"}},
        Json{{"kind", "candidate"}, {"candidate", "c"}, {"sdpMid", 3}},
        Json{{"kind", "candidate"}, {"candidate", "c"}, {"sdpMLineIndex", 1.5}},
        Json{{"kind", "candidate"}, {"candidate", "c"}, {"sdpMLineIndex", -1}},
    };
    for (const auto& json : invalid) EXPECT_THROW(Signal::fromJson(json), std::invalid_argument) << json.dump();
}

// After 128 candidates push reports false and keeps nothing more; take returns them in insertion
// order and leaves the queue empty.
TEST(RtcSignal, CandidateQueueKeepsTheFirst128InOrder) {
    CandidateQueue queue;
    for (int i = 0; i < 128; ++i) EXPECT_TRUE(queue.push(IceCandidate{std::to_string(i), "0", 0}));
    EXPECT_FALSE(queue.push(IceCandidate{"128", "0", 0}));  // the 129th is dropped
    const auto taken = queue.take();
    ASSERT_EQ(taken.size(), 128u);
    EXPECT_EQ(taken.front().candidate, "0");
    EXPECT_EQ(taken.back().candidate, "127");
    EXPECT_EQ(queue.size(), 0u);
}

TEST(RtcSignaling, FramesAreJsonObjectsWithinTheLimit) {
    EXPECT_TRUE(parseSignalingFrame(QStringLiteral(R"({"type":"peers","peers":[]})")));
    EXPECT_FALSE(parseSignalingFrame(QStringLiteral("[1,2]")));
    EXPECT_FALSE(parseSignalingFrame(QStringLiteral("{\"type\":")));
    // The limit counts UTF-16 code units: 65,536 fit, one more does not.
    const QString padding(kMaxSignalingChars - 26, QChar(0x4e2d));
    const QString atLimit = QStringLiteral(R"({"type":"x","pad":")") + padding + QStringLiteral(R"("})");
    // The wrapper is 19 characters before the padding and 2 after it, hence the 21.
    ASSERT_EQ(atLimit.size(), kMaxSignalingChars - 26 + 21);
    // Trailing spaces keep the JSON valid and fill the frame to exactly kMaxSignalingChars.
    const QString exact = atLimit + QString(kMaxSignalingChars - atLimit.size(), QChar(' '));
    EXPECT_TRUE(parseSignalingFrame(exact));
    EXPECT_FALSE(parseSignalingFrame(exact + QChar(' ')));

    const auto frame = parseJson(signalFrame("device", Signal::answer("sdp")));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Json{{"type", "signal"}, {"to", "device"}, {"signal", {{"kind", "answer"}, {"sdp", "sdp"}}}}));
}

Json pair(const std::string& id, const std::string& local, const std::string& remote, const char* state = "succeeded",
          bool nominated = true) {
    return Json{{"type", "candidate-pair"}, {"id", id}, {"localCandidateId", local}, {"remoteCandidateId", remote},
                {"state", state}, {"nominated", nominated}};
}

Json candidate(const std::string& type, const std::string& id, const std::string& candidateType) {
    return Json{{"type", type}, {"id", id}, {"candidateType", candidateType}};
}

// The pair named by a transport's selectedCandidatePairId decides, and the route is relay when
// either of its candidates is of type relay. In the third case P0 alone would give direct, but the
// transport names P1, whose local candidate is a relay.
TEST(RtcRoute, TheSelectedPairDecides) {
    struct Case {
        const char* name;
        Json reports;
        std::optional<std::string> route;
    };
    // In "the last transport wins" P1 is chosen and no candidate report exists for L1 or R1, so
    // nothing marks it relay. Without a transport, P0 (in-progress) and P1 (not nominated) are
    // skipped and P2 decides. A failed pair or a non-array gives no route rather than an
    // exception.
    const Case cases[] = {
        {"host on both sides",
         Json::array({Json{{"type", "transport"}, {"id", "T"}, {"selectedCandidatePairId", "P1"}}, pair("P1", "L1", "R1"),
                      candidate("local-candidate", "L1", "host"), candidate("remote-candidate", "R1", "srflx")}),
         "direct"},
        {"relay on the remote side",
         Json::array({Json{{"type", "transport"}, {"selectedCandidatePairId", "P1"}}, pair("P1", "L1", "R1"),
                      candidate("local-candidate", "L1", "host"), candidate("remote-candidate", "R1", "relay")}),
         "relay"},
        {"the selected pair wins over another nominated one",
         Json::array({pair("P0", "L0", "R0"), pair("P1", "L1", "R1"),
                      Json{{"type", "transport"}, {"selectedCandidatePairId", "P1"}},
                      candidate("local-candidate", "L0", "host"), candidate("local-candidate", "L1", "relay")}),
         "relay"},
        {"the last transport wins",
         Json::array({Json{{"type", "transport"}, {"selectedCandidatePairId", "P0"}},
                      Json{{"type", "transport"}, {"selectedCandidatePairId", "P1"}}, pair("P0", "L0", "R0"),
                      pair("P1", "L1", "R1"), candidate("local-candidate", "L0", "relay")}),
         "direct"},
        {"without a transport, a succeeded nominated pair",
         Json::array({pair("P0", "L0", "R0", "in-progress"), pair("P1", "L1", "R1", "succeeded", false),
                      pair("P2", "L2", "R2"), candidate("local-candidate", "L2", "relay")}),
         "relay"},
        {"no pair at all", Json::array({pair("P0", "L0", "R0", "failed")}), std::nullopt},
        {"not a list", Json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(routeFromStatistics(c.reports), c.route) << c.name;
}

TEST(RtcIceServers, ReadsTheServiceConfiguration) {
    // urls may be one string or an array and both become a list; a missing username or credential
    // becomes an empty string.
    const auto servers = iceServersFrom(Json{
        {"iceServers",
         Json::array({Json{{"urls", "stun:127.0.0.1:3478"}},
                      Json{{"urls", Json::array({"turn:127.0.0.1:3478?transport=udp"})},
                           {"username", "1700000000:device"},
                           {"credential", "secret"}}})},
        {"relayConfigured", true}});
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], (IceServer{{"stun:127.0.0.1:3478"}, "", ""}));
    EXPECT_EQ(servers[1], (IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "1700000000:device", "secret"}));
    EXPECT_TRUE(iceServersFrom(Json{{"iceServers", Json::array()}}).empty());

    // Refused: no iceServers, a list given as a string, an empty urls array, a numeric urls, and a
    // non-string credential; an empty list is not an error.
    const Json invalid[] = {
        Json::object(),
        Json{{"iceServers", "stun:x"}},
        Json{{"iceServers", Json::array({Json{{"urls", Json::array()}}})}},
        Json{{"iceServers", Json::array({Json{{"urls", 1}}})}},
        Json{{"iceServers", Json::array({Json{{"urls", "stun:x"}, {"credential", 5}}})}},
    };
    for (const auto& json : invalid) EXPECT_THROW(iceServersFrom(json), std::invalid_argument) << json.dump();
}

}  // namespace
}  // namespace hushwren::rtc
