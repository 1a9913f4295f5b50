// Both sockets end to end with several devices: the watch state (request IDs, summary, presence,
// lease), change signals, removal on leaving; signaling peers lists, the signal relay between
// members only, the group events; upgrades refused to strangers; the policy tightened while
// sockets are open; frame limits.
#include <csignal>
#include <fstream>

#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

class SocketsTest : public ServiceTest {
protected:
    // Both path helpers splice the group ID in unescaped, so the IDs returned by createGroup are
    // used exactly as given.
    std::string watchPath(const std::string& groupId) { return "/v1/groups/" + groupId + "/watch"; }
    std::string socketPath(const std::string& groupId) { return "/v1/groups/" + groupId + "/socket"; }
    // Sends one watch_poll with the caller's request ID and waits for the next watch_state frame.
    // If none arrives it returns a JSON null, so a test's EXPECT on a field fails instead of
    // dereferencing an empty optional.
    Json poll(SocketClient& socket, std::int64_t requestId) {
        h->sendFrame(socket, Json{{"type", "watch_poll"}, {"requestId", requestId}});
        auto state = h->nextFrameOfType(socket, "watch_state");
        return state ? *state : Json(nullptr);
    }
    // Reads the "peers" array as strings in the order the server sent them, which is why callers
    // compare it with lists they sort themselves.
    static std::vector<std::string> peersOf(const Json& frame) { return frame["peers"].get<std::vector<std::string>>(); }
    // A fresh 32-byte random group key for each test, passed to seal and wrapFor so posted
    // messages and the rekey's wrapped keys share one key.
    const Bytes key = randomBytes(32);
};

TEST_F(SocketsTest, AWatchReportsStateChangesPresenceAndItsEnd) {
    TestDevice owner, guest;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);

    const auto watch = h->openSocket(owner, watchPath(groupId));
    // The server pushes this first state unasked, right after the upgrade, before any poll has
    // been sent.
    const auto first = h->nextFrame(*watch);
    ASSERT_TRUE(first) << "a state right after connecting";
    EXPECT_EQ((*first)["type"], "watch_state");
    // Request ID 0 marks that unasked state, so the test's own polls start at 1 and go up.
    EXPECT_EQ((*first)["requestId"], 0);
    const auto& group = (*first)["group"];
    EXPECT_EQ(group["groupId"], groupId);
    // Only the owner's watch is connected so far, so presence counts one device.
    EXPECT_EQ(group["onlineCount"], 1);
    // The lease is the gap between the watch's expiry and the presence time. The test accepts
    // 60000 to 900000 in the units these two fields use.
    const auto lease = (*first)["expiresAt"].get<std::int64_t>() - group["presenceObservedAt"].get<std::int64_t>();
    EXPECT_GE(lease, 60000);
    EXPECT_LE(lease, 900000);

    // A poll's reply echoes its request ID. lastSeq is still 0 because nothing has been posted
    // yet.
    const auto answered = poll(*watch, 1);
    EXPECT_EQ(answered["requestId"], 1);
    EXPECT_EQ(answered["group"]["lastSeq"], 0);

    ASSERT_EQ(post(owner, groupId, seal(owner, groupId, key, 1)).status, 200);
    // watch_changed carries no state: the new lastSeq of 1 is only seen through the poll that
    // follows.
    EXPECT_TRUE(h->nextFrameOfType(*watch, "watch_changed")) << "a new message";
    EXPECT_EQ(poll(*watch, 2)["group"]["lastSeq"], 1);

    // The guest's watch is kept in a variable so the socket stays open and presence stays at two
    // while the owner polls.
    const auto guestWatch = h->openSocket(guest, watchPath(groupId));
    EXPECT_TRUE(h->nextFrameOfType(*watch, "watch_changed")) << "presence changed";
    EXPECT_EQ(poll(*watch, 3)["group"]["onlineCount"], 2);

    ASSERT_EQ(leave(guest, groupId, uuidV4()).status, 200);
    // A leave with a fresh UUID as its ID ends the leaver's own watch: group_left comes first,
    // then the socket closes.
    EXPECT_TRUE(h->nextFrameOfType(*guestWatch, "group_left"));
    EXPECT_TRUE(h->waitClosed(*guestWatch));
    EXPECT_TRUE(h->nextFrameOfType(*watch, "watch_changed")) << "the membership changed";
    const auto after = poll(*watch, 4)["group"];
    EXPECT_EQ(after["onlineCount"], 1);
    // A member left, so the summary now asks for a rekey; presence is back to the owner alone.
    EXPECT_EQ(after["rekeyRequired"], true);

    // A repeated or malformed poll ends the watch.
    h->sendFrame(*watch, Json{{"type", "watch_poll"}, {"requestId", 4}});
    // ID 4 was already answered by the previous poll. Sending it again gets no watch_state, only a
    // closed socket.
    EXPECT_TRUE(h->waitClosed(*watch));
}

TEST_F(SocketsTest, SignalingRelaysBetweenMembersOnlyAndCarriesGroupEvents) {
    TestDevice owner, guest, stranger;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    enroll(stranger);

    // The first member on the signaling socket gets a peers list holding only its own device.
    const auto a = h->openSocket(owner, socketPath(groupId));
    auto peers = h->nextFrameOfType(*a, "peers");
    ASSERT_TRUE(peers);
    EXPECT_EQ(peersOf(*peers), std::vector<std::string>{owner.deviceId()});
    const auto b = h->openSocket(guest, socketPath(groupId));
    std::vector<std::string> both = {owner.deviceId(), guest.deviceId()};
    // The server sends peers in sorted order, so the expected pair is sorted before it is compared
    // with each socket's list.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(peersOf(*h->nextFrameOfType(*a, "peers")), both);
    EXPECT_EQ(peersOf(*h->nextFrameOfType(*b, "peers")), both);

    // The offer is opaque to the server: it is relayed unchanged inside "signal", and the server
    // adds the sender's device ID as "from".
    const Json offer{{"kind", "offer"}, {"sdp", "v=0"}};
    h->sendFrame(*a, Json{{"type", "signal"}, {"to", guest.deviceId()}, {"signal", offer}});
    const auto relayed = h->nextFrameOfType(*b, "signal");
    ASSERT_TRUE(relayed);
    EXPECT_EQ((*relayed)["from"], owner.deviceId());
    EXPECT_EQ((*relayed)["signal"], offer);

    // Strangers can neither connect nor be reached.
    try {
        h->openSocket(stranger, socketPath(groupId));
        ADD_FAILURE() << "a stranger opened the socket";
    } catch (const SocketClient::Refused& refused) {
        // The upgrade of a device that isn't a member is refused with the same 404 as any unknown
        // path.
        EXPECT_EQ(refused.reply.status, 404);
    }
    // A signal addressed to a non-member. Nothing is checked here: the quiet window after the
    // rekey checks that no signal came back.
    h->sendFrame(*a, Json{{"type", "signal"}, {"to", stranger.deviceId()}, {"signal", offer}});

    ASSERT_EQ(post(guest, groupId, seal(guest, groupId, key, 1)).status, 200);
    // A message posted by one member is announced on the other members' signaling sockets.
    EXPECT_TRUE(h->nextFrameOfType(*a, "message_available"));

    TestDevice third;
    // The guest, not the owner, admits the third device; both open sockets see the member list
    // change.
    admit(guest, third, groupId);
    EXPECT_TRUE(h->nextFrameOfType(*a, "members_changed"));
    EXPECT_TRUE(h->nextFrameOfType(*b, "members_changed"));

    // The guest leaves: its socket ends, the others see the peers and members change.
    ASSERT_EQ(leave(guest, groupId, uuidV4()).status, 200);
    EXPECT_TRUE(h->nextFrameOfType(*b, "group_left"));
    EXPECT_TRUE(h->waitClosed(*b));
    // After the guest leaves, the owner's peers list shrinks back to the owner alone.
    EXPECT_EQ(peersOf(*h->nextFrameOfType(*a, "peers")), std::vector<std::string>{owner.deviceId()});
    // A second signal to a device that is no longer a member, covered by the same quiet window
    // below.
    h->sendFrame(*a, Json{{"type", "signal"}, {"to", guest.deviceId()}, {"signal", offer}});

    // The owner rotates the key: the tickets are void.
    ASSERT_EQ(call(owner, "POST", "/v1/groups/" + groupId + "/rekey",
                   Json{{"rotationId", uuidV4()},
                        {"expectedKeyEpoch", 1},
                        {"wrappedKeys", wrapFor(owner, groupId, key, 2, {&owner, &third})}})
                  .status,
              200);
    // The rekey wraps epoch 2 only for the owner and the third device, and expects epoch 1, so it
    // follows the guest's leave.
    EXPECT_TRUE(h->nextFrameOfType(*a, "keys_changed"));
    // Collects every frame that reaches the owner's socket within 300 ms. The bound keeps the test
    // from hanging when, as expected, no relay answer arrives.
    for (const auto& frame : h->framesWithin(*a, std::chrono::milliseconds(300))) {
        EXPECT_NE(frame["type"], "signal") << "nothing came back from the relays to non-members";
    }

    // Stopping the service with sockets open is clean, and the sockets are closed.
    const auto watch = h->openSocket(third, watchPath(groupId));
    // Waiting for the first state makes sure the watch is fully open before the service is
    // stopped.
    ASSERT_TRUE(h->nextFrameOfType(*watch, "watch_state"));
    // logTail is printed only when stop() does not return 0, to show why the shutdown failed.
    EXPECT_EQ(service->stop(), 0) << service->logTail();
    EXPECT_TRUE(h->waitClosed(*a));
    EXPECT_TRUE(h->waitClosed(*watch));
}

TEST_F(SocketsTest, OversizedFramesAndBinaryDataCloseTheSocket) {
    TestDevice owner;
    const auto groupId = createGroup(owner);
    const auto signaling = h->openSocket(owner, socketPath(groupId));
    // One 70000-byte frame of spaces, larger than the server accepts: the server closes the socket
    // rather than answering.
    h->run(signaling->send(std::string(70000, ' ')));
    EXPECT_TRUE(h->waitClosed(*signaling));

    const auto watch = h->openSocket(owner, watchPath(groupId));
    // An unknown frame type on a watch closes it just like a repeated poll.
    h->sendFrame(*watch, Json{{"type", "something_else"}});
    EXPECT_TRUE(h->waitClosed(*watch));
}

TEST_F(SocketsTest, ATightenedPolicyEndsOpenSocketsAndRequests) {
    TestDevice owner;
    const auto groupId = createGroup(owner);
    const auto watch = h->openSocket(owner, watchPath(groupId));
    const auto signaling = h->openSocket(owner, socketPath(groupId));
    // Waiting for the first state makes sure both sockets are open before the policy changes.
    ASSERT_TRUE(h->nextFrameOfType(*watch, "watch_state"));

    // The operator raises the minimum build and reloads the configuration.
    const auto configPath = service->dataDir() / "config.json";
    // Reads the whole configuration file into one string and parses it, so the other settings are
    // written back unchanged.
    Json config = parseJson([&] {
                      std::ifstream in(configPath);
                      return std::string(std::istreambuf_iterator<char>(in), {});
                  }()).value();
    config["policy"]["minClientBuild"] = 13;
    config["policy"]["policyRevision"] = 2;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before SIGHUP makes the service read it again.
    std::ofstream(configPath) << config.dump(2);
    service->signal(SIGHUP);

    // Each open socket is told to upgrade before it is closed.
    EXPECT_TRUE(h->nextFrameOfType(*watch, "client_upgrade_required"));
    EXPECT_TRUE(h->nextFrameOfType(*signaling, "client_upgrade_required"));
    EXPECT_TRUE(h->waitClosed(*watch));
    EXPECT_TRUE(h->waitClosed(*signaling));
    const auto refused = call(owner, "GET", "/v1/groups");
    // A request signed with the default build now gets 426, and the body carries the new policy so
    // the client can tell which build it needs.
    EXPECT_EQ(refused.status, 426);
    EXPECT_EQ(refused.json["error"]["policy"]["minClientBuild"], 13);
    EXPECT_EQ(refused.json["error"]["policy"]["policyRevision"], 2);
    try {
        h->openSocket(owner, watchPath(groupId));
        ADD_FAILURE() << "an old client opened a watch";
    } catch (const SocketClient::Refused& r) {
        EXPECT_EQ(r.reply.status, 426);
    }
    // A client that reports build 13 passes again, so the minimum build is inclusive.
    SigningOptions newer;
    newer.clientBuild = "13";
    EXPECT_EQ(call(owner, "GET", "/v1/groups", std::nullopt, newer).status, 200);
}

}  // namespace
}  // namespace hushwren::testing
