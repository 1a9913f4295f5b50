// Store timings on realistic data: storing one history page of 100 entries, listing the messages
// of a group with 10,000 and 100,000 rows, and reading an outbox of 1,000 pending messages. The
// calls go through LocalStore, so their (real) time includes the hop to the database thread and
// back; BM_MessagesOnDatabaseThread runs the listing directly, so its CPU time is the query's.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>

#include "core/base64.h"
#include "services/store/local_store.h"
#include "services/store/memory_secret_backend.h"
#include "services/store/store_database.h"
#include "tests/store/store_records.h"
#include "tests/support/await_task.h"

namespace hushwren {
namespace {

using testing::await;

Group benchGroup() { return test::makeGroup("7f0e2a52-2b1c-4a4e-9a51-9bb1d0c1e0aa", "https://chat.example.org"); }

// An envelope of a short text message (about 200 bytes of ciphertext) from one of eight senders.
Envelope envelope(const Group& group, std::int64_t n) {
    Envelope e = test::makeEnvelope(group, "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + n),
                                    static_cast<char>(n * 7), 200);
    e.senderId = b64(Bytes(32, static_cast<std::uint8_t>(n % 8)));
    return e;
}

Json entry(const Group& group, std::int64_t n) { return test::pageEntry(envelope(group, n), n, 1'700'000'000'000 + n); }

// Stores `stored` log rows in pages of 1,000, as history sync would.
void fillLog(StoreDatabase& db, const Group& group, std::int64_t stored) {
    db.saveGroup(group);
    for (std::int64_t first = 1; first <= stored; first += 1000) {
        std::vector<Json> page;
        for (std::int64_t n = first; n < first + 1000 && n <= stored; ++n) page.push_back(entry(group, n));
        db.ingestPage(group, page, std::min(first + 999, stored), {}, {});
    }
}

// A profile directory whose group holds `stored` log rows and `pending` outbox rows.
struct Fixture {
    QTemporaryDir dir;
    Group group = benchGroup();
    std::unique_ptr<LocalStore> store;

    Fixture(std::int64_t stored, std::int64_t pending) {
        {
            StoreDatabase db;
            db.open(dir.filePath("vellamor-v1.db").toStdString());
            fillLog(db, group, stored);
            for (std::int64_t n = 0; n < pending; ++n) db.queue(group, envelope(group, 1'000'000 + n));
        }
        LocalStoreOptions options;
        options.directory = dir.path();
        options.secrets = std::make_shared<MemorySecretBackend>();
        store = std::make_unique<LocalStore>(options);
        await(store->open());
    }
};

void BM_IngestPage100(benchmark::State& state) {
    Fixture fixture(10'000, 0);
    std::int64_t next = 10'001;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Json> page;
        for (int i = 0; i < 100; ++i) page.push_back(entry(fixture.group, next + i));
        next += 100;
        state.ResumeTiming();
        benchmark::DoNotOptimize(await(fixture.store->ingestPage(fixture.group, std::move(page), next - 1, {}, {})));
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_IngestPage100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Messages(benchmark::State& state) {
    Fixture fixture(state.range(0), 20);
    for (auto _ : state) {
        auto rows = await(fixture.store->messages(fixture.group));
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Messages)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same query run directly on the database, without the thread hop: its CPU time is the work.
void BM_MessagesOnDatabaseThread(benchmark::State& state) {
    QTemporaryDir dir;
    StoreDatabase db;
    db.open(dir.filePath("vellamor-v1.db").toStdString());
    const Group group = benchGroup();
    fillLog(db, group, state.range(0));
    for (auto _ : state) {
        auto rows = db.messages(group);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MessagesOnDatabaseThread)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Outbox1000(benchmark::State& state) {
    Fixture fixture(10'000, 1'000);
    for (auto _ : state) {
        auto envelopes = await(fixture.store->outbox(fixture.group));
        benchmark::DoNotOptimize(envelopes.data());
    }
    state.SetItemsProcessed(state.iterations() * 1'000);
}
BENCHMARK(BM_Outbox1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hushwren
