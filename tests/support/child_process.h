// Child processes of tests and benchmarks (the reference service, a private D-Bus bus, a TURN
// relay, helper programs): a fresh scratch directory, started with their output in a log file,
// the first line a child prints, bounded waits, and stopping by process ID. A child is sent
// SIGTERM should the test process die first, so a crashed test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hushwren::testing {

// A new empty directory $TMPDIR/PREFIX-XXXXXX (or under /tmp).
std::filesystem::path makeTemporaryDirectory(const std::string& prefix);

// Reads from `fd` until a line feed; the line without it, or none when the stream ends or the
// timeout passes first.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout);

// Starts `args` (args[0] is looked up on PATH unless it holds a slash) with stdout to `stdoutFd`,
// or to the log when that is -1, and stderr appended to the log.
pid_t spawnChild(const std::vector<std::string>& args, const std::filesystem::path& log, int stdoutFd = -1);

// Waits for the child to end within the timeout; its exit status (128 + the signal when a signal
// ended it, -1 when it cannot be waited for), or none when it is still running.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL when it has not ended within the timeout; its status, -1 when it was killed.
int stopChild(pid_t pid, std::chrono::milliseconds timeout);

// Runs `args` to its end with its output discarded; its exit status (-1 when it could not run).
int runQuietly(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace hushwren::testing
