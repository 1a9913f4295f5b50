// Peer-to-peer timings on loopback, inside a private network namespace, against the reference
// service: the setup of a session (start to its first authenticated peer, with the other member
// already online) and the delivery of a broadcast envelope to the other member's onEnvelope
// (the median of 100 messages per run is the reported time).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

#include "tests/rtc/support/rtc_test_support.h"

namespace hushwren::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Two members of one group on a fresh service.
struct Pair {
    Pair() : service(std::make_unique<ServiceProcess>()) {
        a = std::make_unique<ChatMember>(*service);
        b = std::make_unique<ChatMember>(*service);
        const std::string groupId = a->createGroup();
        b->join(*a, groupId);
        a->load(groupId);
        b->load(groupId);
    }
    ~Pair() {
        a.reset();
        b.reset();
        service->stop();
    }
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<ChatMember> a;
    std::unique_ptr<ChatMember> b;
};

// Runs the event loop until `done()` (checked whenever the member reports) or the limit.
bool waitFor(ChatMember& member, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    member.onChange = [&] {
        if (done()) loop.quit();
    };
    deadline.start(limit);
    loop.exec();
    member.onChange = nullptr;
    return done();
}

void BM_SessionSetup(benchmark::State& state) {
    Pair pair;
    pair.b->startSession(pair.b->settings());
    if (!waitFor(*pair.b, [&] { return pair.b->report().signalingOpen; }, 20s)) {
        state.SkipWithError("the waiting member did not connect");
        return;
    }
    double signalingMs = 0;
    double connectionMs = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        std::optional<Clock::time_point> signalingAt;
        pair.a->startSession(pair.a->settings());
        const bool connected = waitFor(
            *pair.a,
            [&] {
                const auto report = pair.a->report();
                if (report.signalingOpen && !signalingAt) signalingAt = Clock::now();
                return report.directPeers == 1;
            },
            30s);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        if (signalingAt) signalingMs += std::chrono::duration<double, std::milli>(*signalingAt - started).count();
        connectionMs += static_cast<double>(pair.a->report().lastConnectMs.value_or(0));
        pair.a->stopSession();
        if (!connected) {
            state.SkipWithError("no authenticated peer");
            return;
        }
        // The other side lets go of the old peer before the next start.
        waitFor(*pair.b, [&] { return pair.b->report().directPeers == 0; }, 10s);
    }
    // Where the time goes: until the signaling socket is open (membership, ticket, ICE
    // configuration, socket), and from creating the peer to its connection.
    state.counters["signaling_ms"] = benchmark::Counter(signalingMs, benchmark::Counter::kAvgIterations);
    state.counters["connection_ms"] = benchmark::Counter(connectionMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SessionSetup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BroadcastToOnEnvelope(benchmark::State& state) {
    Pair pair;
    pair.a->startSession(pair.a->settings());
    pair.b->startSession(pair.b->settings());
    if (!waitFor(*pair.a, [&] { return pair.a->report().directPeers == 1 && pair.b->report().directPeers == 1; }, 30s)) {
        state.SkipWithError("the members did not connect");
        return;
    }
    constexpr int kMessages = 100;
    for (auto _ : state) {
        std::vector<double> latencies;
        for (int i = 0; i < kMessages; ++i) {
            const Envelope envelope = pair.a->seal("message " + std::to_string(i));
            const auto expected = pair.b->received.size() + 1;
            const auto sent = Clock::now();
            if (pair.a->session->broadcast(envelope) != 1 ||
                !waitFor(*pair.b, [&] { return pair.b->received.size() == expected; }, 5s)) {
                state.SkipWithError("an envelope was not delivered");
                return;
            }
            latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
        }
        std::sort(latencies.begin(), latencies.end());
        state.SetIterationTime(latencies[kMessages / 2]);
        state.counters["p90_ms"] = latencies[kMessages * 9 / 10] * 1000;
        state.counters["max_ms"] = latencies.back() * 1000;
    }
}
BENCHMARK(BM_BroadcastToOnEnvelope)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace hushwren::testing

int main(int argc, char** argv) {
    hushwren::testing::enterLoopbackNamespace(argv);
    QCoreApplication app(argc, argv);
    if (const auto missing = hushwren::testing::loopbackNamespaceMissing()) {
        std::cout << "skipped: the peer-to-peer benchmarks need a private network namespace with only loopback: "
                  << *missing << "\n";
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
