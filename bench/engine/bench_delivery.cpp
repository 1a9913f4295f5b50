// Delivery between two chat controllers through the reference service on loopback, via the
// watch: the time from `send` on one to the message in the other's published list (its
// stateChanged), over 200 messages. The median and the 99th percentile are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "tests/engine/engine_test_support.h"

namespace hushwren {
namespace {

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

void sendToOpenChatViaWatch(benchmark::State& state) {
    testing::ServiceProcess service;
    Device sender(service, "sender"), receiver(service, "receiver");
    sender.start();
    receiver.start();
    const std::string groupId = testing::makeGroupWith(sender, {&receiver});
    await(sender->openGroup(sender.group(groupId)));
    await(receiver->openGroup(receiver.group(groupId)));
    std::vector<double> millis;
    int n = 0;
    for (auto _ : state) {
        const std::string text = "message " + std::to_string(n++);
        QElapsedTimer timer;
        timer.start();
        await(sender->send(text));
        if (!waitFor(receiver, text)) {
            state.SkipWithError("a message did not arrive within 10 s");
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
BENCHMARK(sendToOpenChatViaWatch)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushwren
