// Start-up of the Hushwren program on a profile with 50 chat spaces and 100,000 stored messages
// (2,000 per space, sealed and signed for real): the time from launching the process to the first
// drawn frame of the chat-space list (offscreen platform), and the program's resident memory two
// seconds after that frame. Each iteration starts the program afresh and stops it by process ID.
// The profile is connected to a reference service started on loopback (its policy key and
// certificate saved with the connection), so the program verifies the participation policy as it
// does for a user before it shows the list. The chat spaces exist only on the device.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/base64.h"
#include "core/random.h"
#include "engine/chat_controller.h"
#include "engine/connection_trust.h"
#include "services/store/file_secret_backend.h"
#include "services/store/secret_backend_choice.h"
#include "services/store/secret_names.h"
#include "services/store/store_database.h"
#include "bench/support/resident_memory.h"
#include "tests/support/await_task.h"
#include "tests/support/service_process.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::await;

constexpr int kSpaces = 50;
constexpr int kMessagesPerSpace = 2000;


// A desktop profile with an identity, a saved service connection and the chat spaces.
struct Profile {
    QTemporaryDir dir;

    explicit Profile(const testing::ServiceProcess& service) {
        const std::string path = dir.path().toStdString();
        {
            QFile choice(dir.filePath(kSecretBackendChoiceFileName));
            choice.open(QIODevice::WriteOnly);
            choice.write("file");
        }
        // The identity, its temporary ID and the connection, made as the program makes them.
        {
            ChatControllerOptions options;
            options.store.directory = dir.path();
            options.store.secretBackend = SecretBackendChoice::File;
            options.observeApplication = false;
            options.platformServices = false;
            options.watchNetwork = false;
            options.peerToPeer = false;
            ChatController controller(options);
            await(controller.initialize());
            if (!controller.ready()) throw std::runtime_error(controller.error().value_or("not ready"));
            ConnectionTrust trust;
            trust.policyKey = service.policyKey();
            trust.caCertificates = ConnectionTrust::readCertificates(QString::fromStdString(service.caFile()));
            const QString url = QString::fromStdString(service.url());
            const QString code = QString::fromStdString(service.accessCode());
            await(controller.saveConnection(url, code, trust));
            controller.dispose();
            await(controller.closed(), 20s);
        }
        FileSecretBackend secrets(path);
        CryptoService crypto;
        Identity other = crypto.identity();
        StoreDatabase db;
        db.open(dir.filePath("vellamor-v1.db").toStdString());
        for (int s = 0; s < kSpaces; ++s) {
            Group group;
            group.groupId = uuidV4();
            group.server = service.url();
            group.name = "Space " + std::to_string(s + 1);
            group.ownerId = other.deviceId;
            group.createdAt = 1'700'000'000'000;
            group.keyEpoch = 1;
            group.protocolVersion = 2;
            group.privacyEpoch = 2;
            group.minClientBuild = 12;
            const SecretBytes key{randomBytes(32)};
            secrets.write(secret_name::groupKey(group.storageId(), 1), b64(key.view()), {});
            db.saveGroup(group);
            std::int64_t seq = 1;
            for (int first = 0; first < kMessagesPerSpace; first += 1000) {
                std::vector<Json> page;
                for (int n = first; n < std::min(kMessagesPerSpace, first + 1000); ++n) {
                    Json j = crypto.encrypt(group.groupId, key.view(), other, 1, uuidV4(), std::nullopt, "临时·ABCDEF",
                                            "message number " + std::to_string(n) + " with some ordinary text in it")
                                 .toJson();
                    j["seq"] = seq;
                    j["storedAt"] = 1'700'000'000'000 + seq;
                    ++seq;
                    page.push_back(std::move(j));
                }
                db.ingestPage(group, page, seq - 1, {}, {});
            }
        }
    }
};

void startToSpaceList(benchmark::State& state) {
    testing::ServiceProcess service;
    Profile profile(service);
    if (qEnvironmentVariableIsSet("HUSHWREN_BENCH_KEEP_PROFILE")) {
        profile.dir.setAutoRemove(false);
        std::fprintf(stderr, "profile: %s\n", qPrintable(profile.dir.path()));
    }
    double residentMB = 0;
    for (auto _ : state) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.setProgram(QStringLiteral(HUSHWREN_PROGRAM));
        program.setArguments({QStringLiteral("--profile"), profile.dir.path(), QStringLiteral("--report-first-frame")});
        QElapsedTimer clock;
        clock.start();
        program.start();
        std::string output;
        bool listed = false;
        while (!listed && clock.elapsed() < 60'000 && program.state() != QProcess::NotRunning) {
            program.waitForReadyRead(100);
            output += program.readAllStandardOutput().toStdString();
            listed = output.find("\"spaces-frame\"") != std::string::npos;
        }
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        if (!listed) {
            const std::string reason = "the list was not drawn (state " + std::to_string(program.state()) + "): " + output +
                                       program.readAllStandardError().right(2000).toStdString();
            state.SkipWithError(reason.c_str());
            program.kill();
            program.waitForFinished(5000);
            break;
        }
        state.SetIterationTime(seconds);
        if (qEnvironmentVariableIsSet("HUSHWREN_BENCH_SHOW_OUTPUT")) std::fprintf(stderr, "%s", output.c_str());
        std::this_thread::sleep_for(2s);
        residentMB = static_cast<double>(bench::residentKilobytes(std::to_string(program.processId()))) / 1024.0;
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        if (!program.waitForFinished(20'000)) {
            program.kill();
            program.waitForFinished(5000);
        }
    }
    state.counters["resident_MB"] = residentMB;
}
BENCHMARK(startToSpaceList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(7);

}  // namespace
}  // namespace hushwren
