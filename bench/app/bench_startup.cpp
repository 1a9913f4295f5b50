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
#include <QProcess>
#include <QTemporaryDir>

#include "bench/app/bench_profile.h"
#include "bench/support/resident_memory.h"
#include "tests/support/service_process.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;

constexpr int kSpaces = 50;
constexpr int kMessagesPerSpace = 2000;

void startToSpaceList(benchmark::State& state) {
    testing::ServiceProcess service;
    bench::BenchProfile profile(service, kSpaces, kMessagesPerSpace);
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
