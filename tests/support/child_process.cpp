/*
 * Starts, reads from, waits for and stops child processes using POSIX calls. spawnChild forks and
 * execs, with the child's output sent to a log or to a given descriptor. readLine polls a
 * descriptor for the first line a child prints. waitChild polls waitpid until a deadline.
 * stopChild escalates from SIGTERM to SIGKILL through waitChild, and runQuietly combines all
 * three. Every bound is measured on steady_clock, so changes to the wall clock do not stretch or
 * shorten a wait.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace hushwren::testing {

// An empty TMPDIR counts as unset. mkdtemp fills in the XXXXXX in place in the string's buffer, so
// the returned pattern is the path it created.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    return pattern;
}

// The time left is recomputed on every round. Once it is used up, poll is skipped and read is not
// called, so the function ends with no line. End of stream (read returns 0) also ends it with
// none, losing any partial line. Bytes after the first line feed are dropped.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char buffer[1024];
        const ssize_t n = ready > 0 ? ::read(fd, buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

// argv is built before fork and points into the strings of `args`, so the child allocates nothing
// before exec. The log descriptor is close-on-exec, but its dup2 copies on 1 and 2 are not, so the
// child keeps only those.
pid_t spawnChild(const std::vector<std::string>& args, const std::filesystem::path& log, int stdoutFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) throw std::runtime_error("cannot open " + log.string());
    // The parent's ID is taken before fork. A parent that died before prctl ran would never
    // trigger the death signal, so the child then exits with 127 instead.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(stdoutFd >= 0 ? stdoutFd : logFd, 1);
        ::dup2(logFd, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logFd);
    // The parent closes the log descriptor before this check, so a failed fork does not leak it.
    if (pid < 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(errno));
    return pid;
}

// Polls every 10 ms without blocking. A child killed by SIGTERM (15) yields 128 + 15 = 143.
// waitpid returning 0 means the child is still running. An error other than EINTR, such as a child
// already reaped, yields -1.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A pid of 0 or below is returned on at once, so kill never gets 0 or -1, which would signal a
// whole process group or every process.
int stopChild(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return 0;
    ::kill(pid, SIGTERM);
    if (const auto status = waitChild(pid, timeout)) return *status;
    ::kill(pid, SIGKILL);
    // This wait reaps the killed child so it does not linger as a zombie; its status is ignored
    // and -1 is returned.
    waitChild(pid, timeout);
    return -1;
}

// A child whose exec fails exits with 127, so that comes back as its status. A spawn error or a
// timeout both give -1, and a timed-out child is stopped first.
int runQuietly(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    try {
        const pid_t pid = spawnChild(args, "/dev/null");
        if (const auto status = waitChild(pid, timeout)) return *status;
        stopChild(pid, std::chrono::seconds(2));
    } catch (const std::runtime_error&) {
    }
    return -1;
}

}  // namespace hushwren::testing
