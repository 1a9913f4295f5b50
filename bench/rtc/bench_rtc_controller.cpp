// Peer-to-peer timings between two chat controllers with the same chat open, as the user sees them
// (inside bench_rtc's loopback-only namespace, against the reference service):
// - BM_OpenChatToPeer: from opening the chat on one device (the other has it open) to its first
//   authenticated peer;
// - BM_SendToShown_Direct: from `send` on one device to the message in the other's published list,
//   delivered over the data channel (the service's wake-ups held back, so no sync can deliver it);
// - BM_SendToShown_Service: the same through the service and the watch, with peer-to-peer off and
//   the watch's waits at zero (what the service route costs at best; its real timers add 250 ms
//   and more, see bench_delivery).
// Each delivery run sends 100 messages; the median is the reported time, p90 and max are counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "tests/engine/engine_test_support.h"
#include "tests/support/event_loop.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::Device;

// Runs the event loop until `done()` holds (checked at each change of the device's controller) or
// the limit has passed.
bool waitFor(Device& device, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QEventLoop loop;
    const auto connection = QObject::connect(device.controller(), &ChatController::stateChanged, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    return done();
}

bool connectedDirectly(Device& device) { return device->connectionReport().directPeers == 1; }

// Two members of one chat space, each with the chat open; with `direct`, their sessions connected.
struct OpenPair {
    explicit OpenPair(bool direct) {
        testing::ServiceOptions serviceOptions;
        serviceOptions.settings = {"rateLimits.requestsPerMinute=0"};  // messages go back to back
        service = std::make_unique<testing::ServiceProcess>(serviceOptions);
        sender = std::make_unique<Device>(*service, "sender");
        receiver = std::make_unique<Device>(*service, "receiver");
        for (Device* device : {sender.get(), receiver.get()}) {
            if (direct) {
                RtcSessionSettings settings;
                settings.network.includeLoopback = true;
                device->peerSettings = settings;
                // Nothing but the data channel can deliver while the benchmark runs.
                device->adjustOptions = [](ChatControllerOptions& options) {
                    options.durations.syncDebounce = 600s;
                    options.durations.watchSync = 600s;
                };
            } else {
                device->adjustOptions = [](ChatControllerOptions& options) {
                    options.durations.watchSync = 0ms;
                    options.durations.watch.changeDelay = 0ms;
                    options.durations.watch.pollSpacing = 0ms;
                };
            }
            device->start();
        }
        groupId = testing::makeGroupWith(*sender, {receiver.get()});
        await((*receiver)->openGroup(receiver->group(groupId)));
    }
    ~OpenPair() {
        sender.reset();
        receiver.reset();
        service->stop();
    }
    std::unique_ptr<testing::ServiceProcess> service;
    std::unique_ptr<Device> sender;
    std::unique_ptr<Device> receiver;
    std::string groupId;
};

void BM_OpenChatToPeer(benchmark::State& state) {
    OpenPair pair(true);
    const Group group = pair.sender->group(pair.groupId);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        await((*pair.sender)->openGroup(group));
        const bool connected = waitFor(*pair.sender, [&] { return connectedDirectly(*pair.sender); }, 30s);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!connected) {
            state.SkipWithError("no authenticated peer within 30 s");
            return;
        }
        await((*pair.sender)->closeGroup());
        // The other side lets go of the old peer before the next opening.
        waitFor(*pair.receiver, [&] { return (*pair.receiver)->connectionReport().directPeers == 0; }, 10s);
    }
}
BENCHMARK(BM_OpenChatToPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void sendToShown(benchmark::State& state, bool direct) {
    OpenPair pair(direct);
    await((*pair.sender)->openGroup(pair.sender->group(pair.groupId)));
    const Group receiverGroup = pair.receiver->group(pair.groupId);
    const bool ready = testing::runUntil(
        [&] {
            return direct ? connectedDirectly(*pair.sender) && connectedDirectly(*pair.receiver)
                          : (*pair.receiver)->onlineCountForGroup(receiverGroup) == 2;
        },
        30s);
    if (!ready) {
        state.SkipWithError(direct ? "the members did not connect" : "the receiver's watch did not start");
        return;
    }
    constexpr int kMessages = 100;
    int sent = 0;
    for (auto _ : state) {
        std::vector<double> millis;
        for (int i = 0; i < kMessages; ++i) {
            const std::string text = "message " + std::to_string(sent++);
            QElapsedTimer timer;
            timer.start();
            await((*pair.sender)->send(text));
            const ChatMessage* shown = nullptr;
            const bool arrived =
                waitFor(*pair.receiver, [&] { return (shown = testing::messageWithText(*pair.receiver, text)) != nullptr; }, 10s);
            if (!arrived || (direct && shown->state != "p2p")) {
                state.SkipWithError(arrived ? "a message came through the service" : "a message did not arrive within 10 s");
                return;
            }
            millis.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        std::sort(millis.begin(), millis.end());
        state.SetIterationTime(millis[kMessages / 2] / 1000.0);
        state.counters["p90_ms"] = millis[kMessages * 9 / 10];
        state.counters["max_ms"] = millis.back();
    }
}

void BM_SendToShown_Direct(benchmark::State& state) { sendToShown(state, true); }
void BM_SendToShown_Service(benchmark::State& state) { sendToShown(state, false); }
BENCHMARK(BM_SendToShown_Direct)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SendToShown_Service)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace hushwren
