// Delivery between two chat controllers through the reference service on loopback, via the
// watch: the time from `send` on one to the message in the other's published list (its
// stateChanged), over 200 messages. The median and the 99th percentile are reported as counters.
//
// Two cases:
// - realTimers: the watch's real timers. A change signal is followed by a poll 250 ms later, at
//   most one poll every 3 s, and a catch-up 250 ms after a changed state; messages are sent 3.2 s
//   apart so that each one meets the first two waits but not the spacing of the one before.
// - timersAtZero: those three waits at zero, messages sent back to back (and the service's
//   per-device request rate unlimited): what the engine, the service and the network cost on top
//   of the timers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <QCoreApplication>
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

bool shows(Device& device, const std::string& text) { return testing::messageWithText(device, text) != nullptr; }

// Runs the event loop until the device shows the text (checked at each of its changes), or 10 s.
bool waitFor(Device& device, const std::string& text) {
    if (shows(device, text)) return true;
    QEventLoop loop;
    const auto connection = QObject::connect(device.controller(), &ChatController::stateChanged, &loop, [&] {
        if (shows(device, text)) loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    return shows(device, text);
}

void deliverViaWatch(benchmark::State& state, bool timersAtZero) {
    // Back to back, the messages and the receiver's syncs go far beyond the service's per-device
    // request rate; that limit is lifted there, or its waits would be measured instead.
    testing::ServiceOptions serviceOptions;
    if (timersAtZero) serviceOptions.settings = {"rateLimits.requestsPerMinute=0"};
    testing::ServiceProcess service(serviceOptions);
    Device sender(service, "sender"), receiver(service, "receiver");
    const auto adjust = [timersAtZero](ChatControllerOptions& options) {
        if (!timersAtZero) return;
        options.durations.watchSync = 0ms;
        options.durations.watch.changeDelay = 0ms;
        options.durations.watch.pollSpacing = 0ms;
    };
    sender.adjustOptions = adjust;
    receiver.adjustOptions = adjust;
    sender.start();
    receiver.start();
    const std::string groupId = testing::makeGroupWith(sender, {&receiver});
    await(sender->openGroup(sender.group(groupId)));
    const Group receiverGroup = receiver.group(groupId);
    await(receiver->openGroup(receiverGroup));
    // Measure from the moment both watch the chat space (the receiver counts two online).
    if (!testing::runUntil([&] { return receiver->onlineCountForGroup(receiverGroup) == 2; }, 30s)) {
        state.SkipWithError("the receiver's watch did not start within 30 s");
        return;
    }
    std::vector<double> millis;
    int n = 0;
    QElapsedTimer sinceSend;
    for (auto _ : state) {
        if (!timersAtZero && sinceSend.isValid() && sinceSend.elapsed() < 3200) {
            testing::settle(std::chrono::milliseconds(3200 - sinceSend.elapsed()));
        }
        const std::string text = "message " + std::to_string(n++);
        QElapsedTimer timer;
        timer.start();
        sinceSend.start();
        await(sender->send(text));
        if (!waitFor(receiver, text)) {
            state.SkipWithError(("message " + std::to_string(n - 1) + " did not arrive within 10 s").c_str());
            break;
        }
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(elapsed / 1000.0);
        millis.push_back(elapsed);
    }
    if (millis.empty()) return;
    std::sort(millis.begin(), millis.end());
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}

void realTimers(benchmark::State& state) { deliverViaWatch(state, false); }
void timersAtZero(benchmark::State& state) { deliverViaWatch(state, true); }
BENCHMARK(realTimers)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(timersAtZero)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushwren
