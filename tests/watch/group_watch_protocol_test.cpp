// The watch socket's protocol against a scripted service: which states are accepted, change
// signals and polls, frames that lose the socket, closing messages and their reasons, the upgrade
// demand, lease ends and the reply timeout, stopping.
#include <gtest/gtest.h>

#include "core/random.h"
#include "services/connection/service_errors.h"
#include "tests/support/event_loop.h"
#include "tests/watch/scripted_watch_server.h"
#include "tests/watch/watch_fixture.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::directClient;
using testing::runUntil;
using testing::ScriptedWatchServer;
using testing::settle;
using testing::stateFrame;
using testing::WatchUnderTest;

// Short spacing between polls, so that polls answer at once; every other duration is real.
GroupWatchTimings quickPolls() {
    // Starts from the default timings, so the reply timeout and every other field keep their
    // defaults and only the spacing changes.
    GroupWatchTimings timings;
    timings.pollSpacing = 0ms;
    return timings;
}

// Each test gets one ScriptedWatchServer and one random group ID. subject stays null until
// startWatch or startHealthy builds it. Tests that loop over cases create their own server and
// watch for each case, so every case starts on connection 0 with a fresh backoff.
class GroupWatchProtocol : public ::testing::Test {
protected:
    // Starts the watch and waits until the service holds its socket.
    void startWatch(GroupWatchTimings timings = quickPolls()) {
        // directClient routes the watch straight to the scripted server without a proxy. Assigning
        // a new subject destroys any watch built earlier in the same test.
        subject = std::make_unique<WatchUnderTest>(directClient(server.url()), groupId, timings);
        subject->watch->start();
        // Waiting for the first connection means server index 0 refers to this watch's socket in
        // every check that follows.
        ASSERT_TRUE(runUntil([&] { return server.connections() == 1; }));
    }
    // Starts the watch, answers the connect with a state and waits until it is delivered.
    void startHealthy() {
        // Answers each new connection with request ID 0, which is the ID the client's connect-time
        // request is matched against.
        server.setOnConnect([&](int c) { server.send(c, stateFrame(0, groupId)); });
        startWatch();
        // Exactly one delivered state leaves the connect's request answered and no poll pending.
        ASSERT_TRUE(runUntil([&] { return subject->states() == 1; }));
        ASSERT_TRUE(subject->watch->healthy());
    }
    // The polls the client sent on a connection.
    std::vector<std::int64_t> polls(int connection = 0) {
        // Keeps only frames whose type is "watch_poll". A frame with no type is skipped, because
        // value() falls back to the empty string.
        std::vector<std::int64_t> ids;
        for (const auto& frame : server.received(connection)) {
            if (frame.value("type", "") == "watch_poll") ids.push_back(frame["requestId"].get<std::int64_t>());
        }
        return ids;
    }

    // Used both in the watch's socket path and in every scripted state frame, so a state carrying
    // another UUID belongs to a different group.
    const std::string groupId = uuidV4();
    ScriptedWatchServer server;
    std::unique_ptr<WatchUnderTest> subject;
};

TEST_F(GroupWatchProtocol, OnlyTheStateAnsweringThePendingRequestOfThisGroupIsAccepted) {
    startWatch();
    // The socket path embeds the group ID under /v1/groups/.../watch.
    EXPECT_EQ(server.path(0), QStringLiteral("/v1/groups/%1/watch").arg(QString::fromStdString(groupId)));

    // Each variant changes one field of a valid answer: a request ID given as a double or as a
    // string, a group that is an array, a group with no presenceObservedAt, or an expiry written
    // as a floating-point number.
    Json fractionalId = stateFrame(0, groupId);
    fractionalId["requestId"] = 0.0;
    Json textId = stateFrame(0, groupId);
    textId["requestId"] = "0";
    Json groupNotObject = stateFrame(0, groupId);
    groupNotObject["group"] = Json::array();
    Json noObservation = stateFrame(0, groupId);
    noObservation["group"].erase("presenceObservedAt");
    Json fractionalExpiry = stateFrame(0, groupId);
    fractionalExpiry["expiresAt"] = 1.7e12;
    const Json ignored[] = {stateFrame(1, groupId), fractionalId, textId, stateFrame(0, uuidV4()),
                            groupNotObject, noObservation, fractionalExpiry};
    // All seven frames go out before the valid one. The first recorded state carrying this group's
    // ID shows that none of them was passed on.
    for (const auto& frame : ignored) server.send(0, frame);
    server.send(0, stateFrame(0, groupId));
    ASSERT_TRUE(runUntil([&] { return subject->states() == 1; }));
    EXPECT_EQ(subject->record->states[0]["groupId"], groupId);
    EXPECT_EQ(subject->record->states[0]["onlineCount"], 1) << "the group summary is passed on unchanged";

    // A repeated answer is no longer pending; a poll's answer must carry the poll's ID.
    server.send(0, stateFrame(0, groupId));
    // poll() sends request 1. The repeated state 0 just before it arrived while nothing was
    // pending, so it was dropped.
    subject->watch->poll();
    ASSERT_TRUE(runUntil([&] { return polls() == std::vector<std::int64_t>{1}; }));
    // State 2 answers no pending request and is dropped. Only state 1, which matches poll 1,
    // becomes the second delivered state.
    server.send(0, stateFrame(2, groupId));
    server.send(0, stateFrame(1, groupId));
    ASSERT_TRUE(runUntil([&] { return subject->states() == 2; }));
    // The pause gives any late delivery of the dropped frames time to appear before the count is
    // checked again.
    settle(100ms);
    EXPECT_EQ(subject->states(), 2u);
    EXPECT_EQ(subject->losses(), 0u) << "ignored states never lose the socket";
    EXPECT_TRUE(subject->watch->healthy());
    // The timestamps recorded with each delivered state do not go backward from the connect's
    // answer to the poll's.
    EXPECT_LE(subject->record->sentAt[0], subject->record->sentAt[1]);
}

TEST_F(GroupWatchProtocol, ChangeSignalsCauseOnePollAndNoneWhileOneIsPending) {
    startHealthy();
    // Two signals sent back to back produce a single poll, request 1.
    server.send(0, Json{{"type", "watch_changed"}});
    server.send(0, Json{{"type", "watch_changed"}});
    ASSERT_TRUE(runUntil([&] { return polls().size() == 1; }));
    server.send(0, Json{{"type", "watch_changed"}});  // while poll 1 is unanswered
    // pollSpacing is zero here, so 600 ms is ample time for a second poll to appear if a signal
    // during a pending poll were acted on.
    settle(600ms);
    EXPECT_EQ(polls(), std::vector<std::int64_t>{1});

    // Answering poll 1 clears the pending request, so the next signal is free to send poll 2.
    server.send(0, stateFrame(1, groupId));
    ASSERT_TRUE(runUntil([&] { return subject->states() == 2; }));
    server.send(0, Json{{"type", "watch_changed"}});
    ASSERT_TRUE(runUntil([&] { return polls().size() == 2; }));
    EXPECT_EQ(polls(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(GroupWatchProtocol, PollsKeepTheirSpacing) {
    server.setOnConnect([&](int c) { server.send(c, stateFrame(0, groupId)); });
    // Every poll is answered with a state carrying that poll's own request ID, so each poll the
    // client sends becomes a delivered state.
    server.setOnFrame([&](int c, const Json& poll) { server.send(c, stateFrame(poll.at("requestId").get<std::int64_t>(), groupId)); });
    startWatch(GroupWatchTimings{});  // 3 seconds between polls
    ASSERT_TRUE(runUntil([&] { return subject->states() == 1; }));
    subject->watch->poll();  // within 3 seconds of the connect: deferred, not dropped
    ASSERT_TRUE(runUntil([&] { return subject->states() == 2; }));
    // The recorded timestamps are compared in milliseconds: the poll's state comes at least the
    // 3000 ms spacing after the connect's.
    EXPECT_GE(subject->record->sentAt[1] - subject->record->sentAt[0], 3000);
    // The deferred call results in a single poll once the spacing has passed, not in repeated
    // ones.
    EXPECT_EQ(polls(), std::vector<std::int64_t>{1});
}

TEST_F(GroupWatchProtocol, MalformedFramesLoseTheSocket) {
    // A change signal padded to exactly the limit is still a frame; one character more is not.
    const auto padded = [](qsizetype size) {
        // Builds a text of exactly size characters. The head is 31 characters and the tail 2, so
        // for 32768 the padding is 32735 'x' characters.
        const QString head = QStringLiteral("{\"type\":\"watch_changed\",\"pad\":\"");
        const QString tail = QStringLiteral("\"}");
        return head + QString(size - head.size() - tail.size(), QLatin1Char('x')) + tail;
    };
    // Checks the helper itself, so the two size cases really fall on either side of the limit.
    ASSERT_EQ(padded(32768).size(), 32768);
    const struct {
        const char* name;
        std::function<void(ScriptedWatchServer&)> send;
        bool lost;
    } cases[] = {
        {"32,768 characters", [&](ScriptedWatchServer& s) { s.sendText(0, padded(32768)); }, false},
        {"32,769 characters", [&](ScriptedWatchServer& s) { s.sendText(0, padded(32769)); }, true},
        {"binary frame", [](ScriptedWatchServer& s) { s.sendBinary(0, R"({"type":"watch_changed"})"); }, true},
        {"not JSON", [](ScriptedWatchServer& s) { s.sendText(0, QStringLiteral("watch_changed")); }, true},
        {"JSON array", [](ScriptedWatchServer& s) { s.sendText(0, QStringLiteral("[]")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server and watch per case keep one case's lost socket from affecting the next
        // and restart the backoff at its first step.
        ScriptedWatchServer scripted;
        WatchUnderTest subject(directClient(scripted.url()), groupId, quickPolls());
        scripted.setOnConnect([&](int i) { scripted.send(i, stateFrame(0, groupId)); });
        subject.watch->start();
        ASSERT_TRUE(runUntil([&] { return subject.states() == 1; }));
        // The frame is sent on connection 0 after the first state, so the watch is healthy when it
        // arrives.
        c.send(scripted);
        if (c.lost) {
            ASSERT_TRUE(runUntil([&] { return subject.losses() == 1; }));
            // A malformed frame gives no reason, unlike the closing messages in the next test.
            EXPECT_EQ(subject.record->losses[0], std::nullopt);
            EXPECT_EQ(subject.watch->retryDelay(), 2000ms) << "the first retry after a healthy socket";
            EXPECT_FALSE(subject.watch->healthy());
            // The client closes its side too, and the server sees connection 0 disconnect.
            EXPECT_TRUE(runUntil([&] { return !scripted.open(0); }));
        } else {
            // The single received frame is the poll sent in answer to the padded change signal,
            // which shows the frame was read and acted on.
            ASSERT_TRUE(runUntil([&] { return scripted.received(0).size() == 1; })) << "a poll answers the change";
            EXPECT_EQ(subject.losses(), 0u);
        }
    }
}

TEST_F(GroupWatchProtocol, ClosingMessagesPassTheirTypeAsTheReason) {
    // A string type becomes the loss reason. A non-string type or a missing type field still loses
    // the socket, but with no reason.
    const struct {
        Json frame;
        std::optional<std::string> reason;
    } cases[] = {
        {{{"type", "watch_removed"}}, "watch_removed"},
        {{{"type", "group_left"}}, "group_left"},
        {{{"type", "watch_moved_elsewhere"}}, "watch_moved_elsewhere"},
        {{{"type", 7}}, std::nullopt},
        {{{"kind", "watch_removed"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.dump());
        ScriptedWatchServer scripted;
        WatchUnderTest subject(directClient(scripted.url()), groupId);
        scripted.setOnConnect([&](int i) { scripted.send(i, stateFrame(0, groupId)); });
        subject.watch->start();
        ASSERT_TRUE(runUntil([&] { return subject.states() == 1; }));
        scripted.send(0, c.frame);
        ASSERT_TRUE(runUntil([&] { return subject.losses() == 1; }));
        EXPECT_EQ(subject.record->losses[0], c.reason);
        EXPECT_TRUE(subject.watch->retryDelay().has_value()) << "the controller decides whether to stop it";
        // None of these closing messages sets a participation block in the client, unlike the
        // upgrade demand.
        EXPECT_FALSE(subject.api->participationBlock().has_value());
    }
}

TEST_F(GroupWatchProtocol, AnUpgradeDemandBlocksParticipationInTheClient) {
    startHealthy();
    std::vector<UpgradeRequiredException> demands;
    // The hook receives each UpgradeRequiredException the client raises. Collecting them checks
    // that it fires exactly once.
    subject->api->setOnUpgradeRequired([&](const UpgradeRequiredException& e) { demands.push_back(e); });
    server.send(0, Json{{"type", "client_upgrade_required"}});
    ASSERT_TRUE(runUntil([&] { return subject->losses() == 1; }));
    EXPECT_EQ(subject->record->losses[0], "client_upgrade_required");

    const auto& block = subject->api->participationBlock();
    ASSERT_TRUE(block);
    // The block is a non-retryable error with status 426 and no policy, and it carries the shared
    // upgrade message.
    EXPECT_EQ(block->message(), kUpgradeRequiredMessage);
    EXPECT_EQ(block->code(), "client_upgrade_required");
    EXPECT_EQ(block->status(), 426);
    EXPECT_FALSE(block->retryable());
    EXPECT_FALSE(block->policy().has_value());
    ASSERT_EQ(demands.size(), 1u);
    EXPECT_EQ(demands[0].code(), "client_upgrade_required");

    // The next attempt meets the block without touching the network.
    subject->watch->start();
    // The second loss has no reason and the server still counts one connection, so the block stops
    // the attempt before any socket opens.
    ASSERT_TRUE(runUntil([&] { return subject->losses() == 2; }));
    EXPECT_EQ(subject->record->losses[1], std::nullopt);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(GroupWatchProtocol, AnEndingLeaseRenewsTheSocketAtOnce) {
    // A lease renewed 5 s before its end leaves 5100 - 5000 = 100 ms between delivery and renewal.
    // A negative lease has already ended when its state arrives.
    const struct {
        const char* name;
        std::int64_t leaseMs;
        std::size_t statesBeforeLoss;
    } cases[] = {
        {"negative lease: lost before delivering", -1000, 0},
        {"lease of 5.1 s: renewed 5 s before its end", 5100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWatchServer scripted;
        WatchUnderTest subject(directClient(scripted.url()), groupId);
        // Only connection 0 gets the tested lease. The renewed socket gets 600000 ms, so it stays
        // healthy.
        scripted.setOnConnect([&](int i) { scripted.send(i, stateFrame(0, groupId, i == 0 ? c.leaseMs : 600000)); });
        subject.watch->start();
        ASSERT_TRUE(runUntil([&] { return subject.losses() == 1; }));
        // (The renewed socket's state may already have come by the time the loss is seen here.)
        EXPECT_EQ(subject.record->statesAtLoss[0], c.statesBeforeLoss);
        EXPECT_EQ(subject.record->losses[0], std::nullopt);
        // Renewed after 1 ms rather than after the backoff: a new socket and a healthy watch.
        // The renewed socket's own state must arrive: the old lease alone may still read as healthy.
        ASSERT_TRUE(runUntil([&] {
            return scripted.connections() == 2 && subject.states() == c.statesBeforeLoss + 1 && subject.watch->healthy();
        }));
        // The first socket has been closed by the client.
        EXPECT_FALSE(scripted.open(0));
    }
}

TEST_F(GroupWatchProtocol, AnUnansweredConnectLosesTheSocket) {
    GroupWatchTimings timings = quickPolls();
    // The 300 ms reply timeout lets the missing answer to the connect be noticed quickly.
    timings.replyTimeout = 300ms;
    startWatch(timings);  // the service never sends a state
    ASSERT_TRUE(runUntil([&] { return subject->losses() == 1; }));
    EXPECT_EQ(subject->states(), 0u);
    // This is the same 2000 ms first step as after losing a socket that had been healthy.
    EXPECT_EQ(subject->watch->retryDelay(), 2000ms);
    EXPECT_TRUE(runUntil([&] { return !server.open(0); }));
}

TEST_F(GroupWatchProtocol, StoppingOrLosingCurrencyEndsTheWatch) {
    startHealthy();
    // Clearing currency alone makes healthy() false at once, before any frame is exchanged.
    subject->record->current = false;
    EXPECT_FALSE(subject->watch->healthy());
    subject->watch->poll();  // finds itself not current: stops
    EXPECT_TRUE(subject->watch->stopped());
    ASSERT_TRUE(runUntil([&] { return !server.open(0); }));
    // No poll reached the server: the poll() call found the watch not current and stopped it
    // instead.
    EXPECT_TRUE(polls().empty());

    // Even with currency restored, start() and poll() on the stopped watch must open no new
    // connection.
    subject->record->current = true;
    subject->watch->start();
    subject->watch->poll();
    settle(300ms);
    EXPECT_EQ(server.connections(), 1) << "a stopped watch never reconnects";
    EXPECT_EQ(subject->losses(), 0u) << "stopping is no loss";
    EXPECT_EQ(subject->watch->retryDelay(), std::nullopt);
}

}  // namespace
}  // namespace hushwren
