// Chat engine timings on a real SQLite file with real keys: opening a chat of 10,000 (and
// 100,000) messages with nothing cached, and one new message arriving in an open chat of that size
// (storing its page and publishing the new list). Every envelope is sealed and signed for real by
// another member. The resident memory with the 10,000-message chat loaded is reported as a counter,
// and so is the processor time of every thread of the process per iteration (the wall time on a
// busy shared machine says little about the work done).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <memory>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "core/base64.h"
#include "core/random.h"
#include "engine/chat_controller.h"
#include "services/store/memory_secret_backend.h"
#include "services/store/secret_names.h"
#include "services/store/store_database.h"
#include "bench/support/resident_memory.h"
#include "tests/support/await_task.h"
#include "tests/support/joined_group.h"

namespace hushwren {

// Reaches the controller's message load directly (the benchmark has no service to sync with).
class ChatControllerTestAccess {
public:
    static QCoro::Task<void> load(ChatController& controller, Group group) { return controller._loadMessages(group); }
};

namespace {

using testing::await;

// Processor time of every thread of the process so far, in milliseconds.
double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}


// A profile whose group holds `count` messages of another member, sealed under the group key.
struct Chat {
    QTemporaryDir dir;
    std::shared_ptr<MemorySecretBackend> secrets = std::make_shared<MemorySecretBackend>();
    CryptoService crypto;
    Identity self = crypto.identity();
    Identity other = crypto.identity();
    SecretBytes key{randomBytes(32)};
    Group group;
    std::int64_t nextSeq = 1;
    std::unique_ptr<ChatController> controller;

    explicit Chat(std::int64_t count) {
        group = testing::joinedGroup("Bench", "https://chat.example.org", other.deviceId);
        secrets->write(secret_name::kIdentitySeed, b64(self.seed.view()), {});
        secrets->write(secret_name::kEncryptionIdentity, b64(crypto.encryptionIdentity().seed.view()), {});
        secrets->write(secret_name::groupKey(group.storageId(), 1), b64(key.view()), {});
        {
            StoreDatabase db;
            db.open(dir.filePath("vellamor-v1.db").toStdString());
            db.saveGroup(group);
            Member member;
            member.deviceId = other.deviceId;
            member.publicKey = other.publicKey;
            member.displayName = "other";
            db.saveMembers(group, {member}, self.deviceId);
            for (std::int64_t first = 0; first < count; first += 1000) {
                std::vector<Json> page;
                for (std::int64_t n = first; n < std::min(count, first + 1000); ++n) page.push_back(entry(n));
                db.ingestPage(group, page, nextSeq - 1, {}, {});
            }
        }
        ChatControllerOptions options;
        options.store.directory = dir.path();
        options.store.secrets = secrets;
        options.observeApplication = false;
        options.platformServices = false;
        options.watchNetwork = false;
        controller = std::make_unique<ChatController>(options);
        await(controller->initialize());
        if (!controller->ready()) throw std::runtime_error(controller->error().value_or("not ready"));
    }

    // One log entry: a text message of the other member, as the service returns it.
    Json entry(std::int64_t n) {
        Json j = crypto.encrypt(group.groupId, key.view(), other, 1, uuidV4(), std::nullopt, "临时·ABCDEF",
                                "message number " + std::to_string(n) + " with some ordinary text in it")
                     .toJson();
        j["seq"] = nextSeq;
        j["storedAt"] = 1'700'000'000'000 + nextSeq;
        ++nextSeq;
        return j;
    }
};

void openCold(benchmark::State& state) {
    Chat chat(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        await(chat.controller->closeGroup());  // drops every opened envelope
        const double before = processCpuMs();
        state.ResumeTiming();
        await(chat.controller->openGroup(chat.group));
        cpu += processCpuMs() - before;
        if (static_cast<std::int64_t>(chat.controller->messages().size()) != state.range(0)) state.SkipWithError("lost");
    }
    state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["resident_MB"] = static_cast<double>(bench::residentKilobytes()) / 1024.0;
}
BENCHMARK(openCold)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void newMessageInOpenChat(benchmark::State& state) {
    Chat chat(state.range(0));
    await(chat.controller->openGroup(chat.group));
    double cpu = 0;
    for (auto _ : state) {
        std::vector<Json> page{chat.entry(0)};
        const double before = processCpuMs();
        await(chat.controller->store().ingestPage(chat.group, page, chat.nextSeq - 1, {}, {}));
        await(ChatControllerTestAccess::load(*chat.controller, chat.group));
        cpu += processCpuMs() - before;
    }
    state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(newMessageInOpenChat)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace hushwren
