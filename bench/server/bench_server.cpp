// Benchmarks of the reference service, each against a real service process over TLS on loopback:
//   - message posts per second with 100 concurrent clients (each on its own connection, spread over
//     four groups of 25), envelopes and request signatures prepared outside the timed part; every
//     answer comes after the post is on disk;
//   - the delay from a post to "watch_changed" at 50 and 500 watchers of one group (median and 99th
//     percentile over every watcher of every post), measured at the moment each frame is read; a
//     group has at most 50 members, so 500 watchers are ten watch sockets of each of 50 members;
//   - the time to the first answer on a new TLS connection (connect, handshake, GET /health).
// Posts and watch delays run on SQLite (one instance) and, when the run has a PostgreSQL server
// (scripts/with-postgres.sh, HUSHWREN_POSTGRES_DURABLE=1 for a durable one), on PostgreSQL with
// one and with two instances sharing the database: clients and watchers are spread over the
// instances in turn, and posts go to each instance in turn. Rate limits, quotas and the per-address and per-device caps are switched off (raised) for the run,
// since every client here shares one address. HUSHWREN_SERVICE_BINARY picks another service
// program, for comparisons.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/primitives.h"
#include "core/random.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/test_postgres.h"

namespace hushwren::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Where the services keep their data, and how many instances share it.
struct Setup {
    const char* name;
    bool postgres;
    std::size_t instances;
};
constexpr Setup kSetups[] = {{"sqlite", false, 1}, {"postgresql", true, 1}, {"postgresql_2_instances", true, 2}};

// The services of one setup (the others share the first one's keys), a harness on the first, and
// helpers to build groups of enrolled members.
struct Bench {
    explicit Bench(const Setup& setup) {
        std::vector<std::string> settings = {
            "rateLimits.requestsPerMinute=0",       "rateLimits.failedAuthPerMinute=0",
            "quotas.writesPerDevicePerDay=0",       "limits.maxConnections=4096",
            "limits.maxConnectionsPerAddress=4096", "limits.maxSocketsPerAddress=4096",
            "limits.maxSocketsPerDevice=4096"};
        if (setup.postgres) {
            for (auto& setting : postgresSettings(freshPostgresDatabase())) settings.push_back(std::move(setting));
        }
        for (std::size_t i = 0; i < setup.instances; ++i) {
            ServiceOptions options{{}, settings};
            if (i > 0) options.sameKeysAs = services.front()->dataDir();
            services.push_back(std::make_unique<ServiceProcess>(std::move(options)));
        }
        harness = std::make_unique<Harness>(endpoint(0));
    }

    // The instance that the n-th client talks to.
    [[nodiscard]] Endpoint endpoint(std::size_t client) const {
        const auto& s = *services[client % services.size()];
        return Endpoint{s.host(), s.port(), s.caFile(), s.accessCode(), {}};
    }

    void check(const Reply& reply) {
        if (reply.status != 200) throw std::runtime_error("unexpected answer: " + reply.body);
    }

    void enroll(const TestDevice& device) {
        check(harness->call(device, "POST", "/v1/devices",
                            Json{{"displayName", "临时·BENCH1"},
                                 {"encryptionPublicKey", device.encryption().encryptionPublicKey}}));
    }

    // A group owned by the first device with every other device admitted.
    std::string group(const std::vector<std::unique_ptr<TestDevice>>& devices, std::size_t first, std::size_t count) {
        const auto& owner = *devices[first];
        enroll(owner);
        const std::string groupId = uuidV4();
        check(harness->call(owner, "POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "Bench"}}));
        const Bytes secret = randomBytes(32);
        const std::string inviteId = uuidV4();
        check(harness->call(owner, "POST", "/v1/groups/" + groupId + "/invites",
                            Json{{"inviteId", inviteId},
                                 {"secretHash", b64(sha256(secret))},
                                 {"expiresAt", nowMs() + 3600000},
                                 {"maxUses", 49},
                                 {"keyEpoch", 1}}));
        for (std::size_t i = first + 1; i < first + count; ++i) {
            enroll(*devices[i]);
            check(harness->call(*devices[i], "POST", "/v1/groups/" + groupId + "/join",
                                Json{{"inviteId", inviteId}, {"secret", b64(secret)}, {"keyEpoch", 1}}));
        }
        return groupId;
    }

    std::vector<std::unique_ptr<ServiceProcess>> services;
    std::unique_ptr<Harness> harness;
};

// The setup's services, started on first use and kept for the run.
Bench& bench(const Setup& setup) {
    static std::map<std::string, std::unique_ptr<Bench>> running;
    auto& slot = running[setup.name];
    if (!slot) slot = std::make_unique<Bench>(setup);
    return *slot;
}

struct Poster {
    const TestDevice* device = nullptr;
    std::string groupId;
    std::unique_ptr<HttpsClient> client;
    std::vector<std::pair<std::string, Headers>> prepared;  // body and signed headers
};

asio::awaitable<void> postAll(Poster& poster, int& failures) {
    const std::string target = "/v1/groups/" + poster.groupId + "/messages";
    for (auto& [body, headers] : poster.prepared) {
        const auto reply = co_await poster.client->send("POST", target, body, headers);
        if (reply.status != 200) ++failures;
    }
}

void BM_MessagePostsWith100Clients(benchmark::State& state, const Setup& setup) {
    constexpr std::size_t kClients = 100;
    constexpr std::size_t kGroupSize = 25;
    const int postsPerClient = static_cast<int>(state.range(0));
    auto& b = bench(setup);
    std::vector<std::unique_ptr<TestDevice>> devices;
    for (std::size_t i = 0; i < kClients; ++i) devices.push_back(std::make_unique<TestDevice>());
    std::vector<std::string> groups;
    for (std::size_t first = 0; first < kClients; first += kGroupSize) groups.push_back(b.group(devices, first, kGroupSize));
    const Bytes key = randomBytes(32);

    std::vector<Poster> posters(kClients);
    for (std::size_t i = 0; i < kClients; ++i) {
        posters[i].device = devices[i].get();
        posters[i].groupId = groups[i / kGroupSize];
        posters[i].client = std::make_unique<HttpsClient>(b.harness->io(), b.harness->tls(), b.endpoint(i));
        // Opens the connection before timing starts.
        b.harness->run(posters[i].client->send("GET", "/health", "", {}));
    }

    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& poster : posters) {
            poster.prepared.clear();
            for (int n = 0; n < postsPerClient; ++n) {
                const auto envelope = poster.device->crypto().encrypt(poster.groupId, key, poster.device->identity(), 1,
                                                                      uuidV4(), std::nullopt, "临时·BENCH1", "hello");
                std::string body = envelope.toJsonText();
                auto headers = poster.device->sign("POST", "/v1/groups/" + poster.groupId + "/messages", body,
                                                   b.endpoint(0).accessCode);
                poster.prepared.emplace_back(std::move(body), std::move(headers));
            }
        }
        state.ResumeTiming();
        std::size_t done = 0;
        for (auto& poster : posters) {
            asio::co_spawn(b.harness->io(), postAll(poster, failures), [&](std::exception_ptr failure) {
                if (failure) ++failures;
                ++done;
            });
        }
        if (!b.harness->runUntil([&] { return done == posters.size(); }, std::chrono::minutes(5))) {
            state.SkipWithError("posts timed out");
            break;
        }
    }
    if (failures > 0) state.SkipWithError("some posts failed");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kClients) * postsPerClient);
    state.counters["posts_per_second"] =
        benchmark::Counter(static_cast<double>(kClients * postsPerClient), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WatchChangedDelay(benchmark::State& state, const Setup& setup) {
    const auto watchers = static_cast<std::size_t>(state.range(0));
    const std::size_t members = std::min<std::size_t>(watchers, 50);
    auto& b = bench(setup);
    std::vector<std::unique_ptr<TestDevice>> devices;
    for (std::size_t i = 0; i < members; ++i) devices.push_back(std::make_unique<TestDevice>());
    const std::string groupId = b.group(devices, 0, members);
    const Bytes key = randomBytes(32);

    std::vector<std::shared_ptr<SocketClient>> watches;
    for (std::size_t i = 0; i < watchers; ++i) {
        watches.push_back(b.harness->run(SocketClient::open(b.harness->io(), b.harness->tls(), b.endpoint(i),
                                                            *devices[i % members], "/v1/groups/" + groupId + "/watch")));
    }
    // Let the presence changes of all those connections settle.
    b.harness->runUntil([&] { return false; }, std::chrono::milliseconds(1500));
    for (auto& watch : watches) watch->frames().clear();

    // Posts go to each instance in turn.
    std::vector<std::unique_ptr<HttpsClient>> posters;
    for (std::size_t i = 0; i < b.services.size(); ++i) {
        posters.push_back(std::make_unique<HttpsClient>(b.harness->io(), b.harness->tls(), b.endpoint(i)));
        b.harness->run(posters.back()->send("GET", "/health", "", {}));
    }
    std::size_t round = 0;
    const auto& sender = *devices.front();
    const std::string target = "/v1/groups/" + groupId + "/messages";

    std::vector<double> delaysMs;
    for (auto _ : state) {
        state.PauseTiming();
        const auto envelope =
            sender.crypto().encrypt(groupId, key, sender.identity(), 1, uuidV4(), std::nullopt, "临时·BENCH1", "hello");
        const std::string body = envelope.toJsonText();
        const auto headers = sender.sign("POST", target, body, b.endpoint(0).accessCode);
        for (auto& watch : watches) watch->frames().clear();
        std::vector<SteadyClock::time_point> arrived(watchers);
        std::vector<bool> seen(watchers, false);
        std::size_t remaining = watchers;
        state.ResumeTiming();

        const auto start = SteadyClock::now();
        asio::co_spawn(b.harness->io(), posters[round++ % posters.size()]->send("POST", target, body, headers),
                       asio::detached);
        const bool complete = b.harness->runUntil(
            [&] {
                const auto now = SteadyClock::now();
                for (std::size_t i = 0; i < watchers; ++i) {
                    if (seen[i]) continue;
                    for (const auto& frame : watches[i]->frames()) {
                        if (frame.is_object() && frame.value("type", "") == "watch_changed") {
                            seen[i] = true;
                            arrived[i] = now;
                            --remaining;
                            break;
                        }
                    }
                }
                return remaining == 0;
            },
            std::chrono::seconds(30));
        if (!complete) {
            state.SkipWithError("watchers missed a change");
            break;
        }
        for (const auto& t : arrived) {
            delaysMs.push_back(std::chrono::duration<double, std::milli>(t - start).count());
        }
        // The answer to the post arrives too; let it finish before the next round.
        b.harness->runUntil([&] { return false; }, std::chrono::milliseconds(20));
    }
    if (!delaysMs.empty()) {
        std::sort(delaysMs.begin(), delaysMs.end());
        state.counters["median_ms"] = delaysMs[delaysMs.size() / 2];
        state.counters["p99_ms"] = delaysMs[std::min(delaysMs.size() - 1, delaysMs.size() * 99 / 100)];
    }
    for (auto& watch : watches) watch->close();
    b.harness->runUntil([&] { return false; }, std::chrono::milliseconds(200));
}

// A new TLS connection per iteration: connect, handshake, GET /health, answer.
void BM_FirstAnswerOnNewConnection(benchmark::State& state) {
    auto& b = bench(kSetups[0]);
    std::vector<double> delaysMs;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        HttpsClient client(b.harness->io(), b.harness->tls(), b.endpoint(0));
        b.check(b.harness->run(client.send("GET", "/health", "", {})));
        delaysMs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    }
    std::sort(delaysMs.begin(), delaysMs.end());
    state.counters["median_ms"] = delaysMs[delaysMs.size() / 2];
    state.counters["p90_ms"] = delaysMs[delaysMs.size() * 9 / 10];
    state.counters["max_ms"] = delaysMs.back();
    state.counters["over_40ms"] =
        static_cast<double>(std::count_if(delaysMs.begin(), delaysMs.end(), [](double d) { return d > 40; }));
}
BENCHMARK(BM_FirstAnswerOnNewConnection)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// Posts and watch delays for each setup the run can start, side by side.
void registerPerSetup() {
    const bool postgres = testPostgres().has_value();
    for (const auto& setup : kSetups) {
        if (setup.postgres && !postgres) continue;
        benchmark::RegisterBenchmark((std::string("BM_MessagePostsWith100Clients/") + setup.name).c_str(),
                                     BM_MessagePostsWith100Clients, setup)
            ->Arg(20)
            ->Iterations(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& setup : kSetups) {
        if (setup.postgres && !postgres) continue;
        benchmark::RegisterBenchmark((std::string("BM_WatchChangedDelay/") + setup.name).c_str(), BM_WatchChangedDelay,
                                     setup)
            ->ArgName("watchers")
            ->Arg(50)
            ->Arg(500)
            ->Iterations(40)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace
}  // namespace hushwren::testing

int main(int argc, char** argv) {
    hushwren::testing::registerPerSetup();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
