// The voice bubble's player with a scripted load and a scripted player: a tap loads and plays and
// the WAV is zeroed once the player has it; a tap while playing stops; a load that finishes after
// the window was left or the bubble removed plays nothing and is zeroed; failures and
// cancellations; the real load through a chat view that has no chat.
#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include "services/voice/voice_cancelled.h"
#include "tests/support/await_task.h"
#include "ui/app/chat_view.h"
#include "ui/app/voice_bubble_model.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::await;

// Unlike runUntil, runs no deferred deletions: the tests look at players the bubble has released.
bool spinUntil(const std::function<bool()>& done) {
    // Gives up after 20 seconds, and checks the condition once more after the loop, so a condition
    // that became true during the last 10 ms slice of event processing still counts as met.
    QDeadlineTimer deadline(20s);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Reads the caller's flag by reference every millisecond, so a test can hold a scripted load open
// and release it later by setting the flag false. The loop has no time limit of its own.
QCoro::Task<void> whileHeld(const bool& held) {
    while (held) co_await QCoro::sleepFor(1ms);
}

// Also true for an empty buffer. The tests use it to check that a WAV buffer was wiped in place
// after use.
bool allZero(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Writes its own address into the fixture's pointer when built and clears it when destroyed. That
// pointer therefore shows whether the bubble's player still exists, and TearDown depends on this.
class ScriptedPlayer : public VoicePreviewPlayer {
public:
    explicit ScriptedPlayer(ScriptedPlayer** self) : self_(self) { *self_ = this; }
    ~ScriptedPlayer() override { *self_ = nullptr; }

    // The bytes are copied and counted before the scripted failure is thrown, so a failed play
    // still records what it was handed. It also leaves playing false and emits no signal.
    QCoro::Task<void> play(ByteView wav) override {
        ++plays;
        played.assign(wav.begin(), wav.end());
        if (playFailure) std::rethrow_exception(playFailure);
        playing_ = true;
        Q_EMIT playingChanged();
        co_return;
    }
    // Every call is counted, but playingChanged is emitted only when the player was actually
    // playing.
    QCoro::Task<void> stop() override {
        ++stops;
        if (playing_) {
            playing_ = false;
            Q_EMIT playingChanged();
        }
        co_return;
    }
    // Only sets a flag, so the object stays readable after the model has let go of it, until the
    // deferred deletion destroys it.
    void dispose() override { disposed = true; }
    [[nodiscard]] bool playing() const override { return playing_; }

    std::exception_ptr playFailure;
    Bytes played;
    int plays = 0;
    int stops = 0;
    bool disposed = false;

private:
    ScriptedPlayer** self_;
    bool playing_ = false;
};

class VoiceBubbleTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_unique<VoiceBubbleModel>();
        // Each player the model asks for overwrites the fixture's pointer through the constructor.
        model->setPlayerFactory([this] { return std::make_unique<ScriptedPlayer>(&player); });
        model->setLoadAction([this] { return load(); });
    }
    // The model goes first, then the deferred deletions run. Only after that can the destructor
    // have cleared the pointer.
    void TearDown() override {
        model.reset();
        // Released players go from the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A non-null pointer here means a released player was never destroyed.
        ASSERT_EQ(player, nullptr);
    }

    // Counts on entry, before the hold, so a test can wait on loads to know a load is in flight.
    // Each success makes a new shared buffer and keeps it in lastWav, so the test can see whether
    // the model zeroed it after handing it over.
    QCoro::Task<std::shared_ptr<Bytes>> load() {
        ++loads;
        co_await whileHeld(holdLoad);
        if (loadFailure) std::rethrow_exception(loadFailure);
        // Eight bytes starting with the RIFF tag. The content only has to be recognisable when
        // compared byte for byte with what the player received.
        auto wav = std::make_shared<Bytes>(Bytes{'R', 'I', 'F', 'F', 1, 2, 3, 4});
        lastWav = wav;
        co_return wav;
    }

    std::unique_ptr<VoiceBubbleModel> model;
    ScriptedPlayer* player = nullptr;
    std::shared_ptr<Bytes> lastWav;
    std::exception_ptr loadFailure;
    bool holdLoad = false;
    int loads = 0;
};

TEST_F(VoiceBubbleTest, TapLoadsPlaysAndZeroesThenATapStops) {
    holdLoad = true;
    // Starts the load without waiting. With the hold set, the load stays suspended, so loading()
    // can be observed.
    model->toggle();
    EXPECT_TRUE(model->loading());
    model->toggle();  // ignored while loading
    holdLoad = false;
    ASSERT_TRUE(spinUntil([&] { return !model->loading(); }));
    // Exactly one load shows that the second tap during loading started nothing.
    EXPECT_EQ(loads, 1);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->played, (Bytes{'R', 'I', 'F', 'F', 1, 2, 3, 4}));
    EXPECT_TRUE(allZero(*lastWav)) << "the WAV is zeroed once the player has it";
    EXPECT_TRUE(model->playing());
    EXPECT_FALSE(model->failed());

    // The bubble is playing, so this tap goes to stop rather than to a new load.
    await(model->runToggle());
    EXPECT_EQ(player->stops, 1);
    EXPECT_FALSE(model->playing());
    EXPECT_FALSE(model->loading());
    EXPECT_EQ(loads, 1) << "stopping loads nothing";
}

TEST_F(VoiceBubbleTest, LeavingTheWindowDuringTheLoadPlaysNothing) {
    holdLoad = true;
    model->toggle();
    // Waiting for the load to be entered makes sure leaveWindow lands while it is suspended.
    ASSERT_TRUE(spinUntil([&] { return loads == 1; }));
    const auto before = model->generation();
    model->leaveWindow();
    // The raised generation is what marks the suspended load's result as stale.
    EXPECT_GT(model->generation(), before);
    EXPECT_FALSE(model->loading()) << "the button is usable again";
    holdLoad = false;
    // loading() is already false, so the test waits for the stale buffer to be wiped instead.
    ASSERT_TRUE(spinUntil([&] { return lastWav && allZero(*lastWav); }));
    EXPECT_EQ(player->plays, 0);
    EXPECT_FALSE(model->failed());
    EXPECT_FALSE(model->loading());
}

TEST_F(VoiceBubbleTest, LeavingTheWindowStopsThePlayer) {
    await(model->runToggle());
    ASSERT_TRUE(model->playing());
    model->leaveWindow();
    ASSERT_TRUE(spinUntil([&] { return !model->playing(); }));
    EXPECT_EQ(player->stops, 1);
}

TEST_F(VoiceBubbleTest, RemovalDuringTheLoadZeroesTheWavAndReleasesThePlayer) {
    // The first two taps leave an existing, stopped player, so the third load runs while a player
    // is present.
    await(model->runToggle());  // makes the player
    await(model->runToggle());  // and stops it
    holdLoad = true;
    model->toggle();
    ASSERT_TRUE(spinUntil([&] { return loads == 2; }));
    // Cleared so the later check sees only the buffer from the stale load.
    lastWav = nullptr;
    // The fixture pointer is kept because the released player remains alive until the deferred
    // deletion runs below.
    ScriptedPlayer* const released = player;
    model.reset();
    EXPECT_TRUE(released->disposed);
    holdLoad = false;
    ASSERT_TRUE(spinUntil([&] { return lastWav && allZero(*lastWav); }));
    // The single play is the one from the first tap.
    EXPECT_EQ(released->plays, 1) << "the stale load played nothing";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(player, nullptr);
}

// All cases run in order on one model, so a player made in an earlier case receives the later
// cases' scripted play failure. A cancellation is expected not to leave failed set.
TEST_F(VoiceBubbleTest, FailuresLeaveTheRetryTextExceptACancellation) {
    struct Case {
        const char* name;
        std::exception_ptr load;
        std::exception_ptr play;
        bool failed;
    };
    const std::vector<Case> cases{
        {"the load fails", std::make_exception_ptr(std::runtime_error("no key")), nullptr, true},
        {"the player fails", nullptr, std::make_exception_ptr(std::runtime_error("no sound server")), true},
        {"a newer playback took over", nullptr, std::make_exception_ptr(VoiceCancelled()), false},
        {"then it plays", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadFailure = c.load;
        lastWav = nullptr;
        // A play failure can only be scripted onto a player that already exists.
        if (player) player->playFailure = c.play;
        await(model->runToggle());
        EXPECT_EQ(model->failed(), c.failed);
        EXPECT_FALSE(model->loading());
        // lastWav is set only by a successful load, so a failed load must leave it null.
        EXPECT_EQ(lastWav == nullptr, c.load != nullptr);
        if (lastWav) {
            // Even when the player threw, the loaded buffer was wiped.
            EXPECT_TRUE(allZero(*lastWav));
        }
        // Stops a playing case, so the next case's tap starts a load instead of stopping.
        if (model->playing()) await(model->runToggle());
    }
}

// No load action is set and the chat view has no source, so the bubble uses its own load, which
// has nothing to read from.
TEST_F(VoiceBubbleTest, WithoutAnOpenChatTheRealLoadFails) {
    VoiceBubbleModel real;
    real.setPlayerFactory([this] { return std::make_unique<ScriptedPlayer>(&player); });
    ChatView chat;
    real.setChat(&chat);
    real.setMessageId(QStringLiteral("m1"));
    await(real.runToggle());
    EXPECT_TRUE(real.failed());
    EXPECT_FALSE(real.loading());
    // The failed load never reached the player.
    EXPECT_EQ(player->plays, 0);
}

}  // namespace
}  // namespace hushwren
