// What tests need to run helper programs of their own (the reference service, a private D-Bus
// bus): a fresh scratch directory, the first line a child prints, and a bounded wait for a child
// process to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace hushwren::testing {

// A new empty directory $TMPDIR/PREFIX-XXXXXX (or under /tmp).
std::filesystem::path makeTemporaryDirectory(const std::string& prefix);

// Reads from `fd` until a line feed; the line without it, or none when the stream ends or the
// timeout passes first.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout);

// Waits for the child to end within the timeout; its exit code (128 + the signal when a signal
// ended it, -1 when it cannot be waited for), or none on timeout.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace hushwren::testing
