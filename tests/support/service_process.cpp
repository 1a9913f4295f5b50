#include "tests/support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace hushwren::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path makeTemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hushwren-service-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    return pattern;
}

// Starts the program with stdout to `stdoutFd` (or the log) and stderr appended to the log. The
// child gets SIGTERM should this process die first, so a crashed test leaves no service behind.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log, int stdoutFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) throw std::runtime_error("cannot open " + log.string());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(stdoutFd >= 0 ? stdoutFd : logFd, 1);
        ::dup2(logFd, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(logFd);
    if (pid < 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(errno));
    return pid;
}

// Waits for the process to end within the timeout; returns its status or none.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string ServiceProcess::binary() {
    if (const char* path = std::getenv("HUSHWREN_SERVICE_BINARY"); path && *path) return path;
    return HUSHWREN_SERVICE_BINARY;
}

ServiceProcess::ServiceProcess(ServiceOptions options) : options_(std::move(options)) {
    dataDir_ = makeTemporaryDirectory() / "data";
    std::vector<std::string> args = {binary(), "init", "--data-dir", dataDir_.string()};
    args.insert(args.end(), options_.initArguments.begin(), options_.initArguments.end());
    std::filesystem::create_directories(dataDir_);
    const pid_t pid = spawn(args, logFile(), -1);
    const auto status = waitFor(pid, options_.startTimeout);
    if (!status) {
        ::kill(pid, SIGKILL);
        waitFor(pid, options_.stopTimeout);
    }
    if (status != 0) {
        const std::string tail = logTail();
        std::filesystem::remove_all(dataDir_.parent_path());
        throw std::runtime_error("hushwren-service init failed:\n" + tail);
    }
    try {
        start();
    } catch (...) {
        std::filesystem::remove_all(dataDir_.parent_path());
        throw;
    }
}

ServiceProcess::~ServiceProcess() {
    try {
        stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_.parent_path(), ignored);
}

void ServiceProcess::start() {
    if (running()) throw std::logic_error("the service is already running");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    // A restart keeps the port when asked, so that clients' saved addresses stay valid.
    const std::string port = options_.keepPort && port_ != 0 ? std::to_string(port_) : "0";
    std::vector<std::string> args = {binary(), "run", "--data-dir", dataDir_.string(), "--listen", "127.0.0.1:" + port};
    for (const auto& s : options_.settings) {
        args.push_back("--set");
        args.push_back(s);
    }
    try {
        pid_ = spawn(args, logFile(), fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    stdoutFd_ = fds[0];

    std::string line;
    const auto deadline = Clock::now() + options_.startTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{stdoutFd_, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        char buffer[1024];
        const ssize_t n = ready > 0 ? ::read(stdoutFd_, buffer, sizeof buffer) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stop();
            throw std::runtime_error("hushwren-service did not become ready:\n" + logTail());
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    const auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!ready.is_object() || ready.value("event", "") != "ready") {
        stop();
        throw std::runtime_error("unexpected first line from hushwren-service: " + line);
    }
    url_ = ready.at("url").get<std::string>();
    policyKey_ = ready.at("policyKey").get<std::string>();
    accessCode_ = ready.at("accessCode").get<std::string>();
    caFile_ = ready.at("caFile").get<std::string>();
    const auto hostStart = url_.find("://") + 3;
    const auto colon = url_.rfind(':');
    host_ = url_.substr(hostStart, colon - hostStart);
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
}

int ServiceProcess::stop() {
    if (!running()) return 0;
    ::kill(pid_, SIGTERM);
    auto status = waitFor(pid_, options_.stopTimeout);
    if (!status) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, options_.stopTimeout);
        status = -1;
    }
    pid_ = -1;
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
    stdoutFd_ = -1;
    return *status;
}

void ServiceProcess::signal(int signal) const {
    if (running()) ::kill(pid_, signal);
}

std::string ServiceProcess::logTail(std::size_t maxBytes) const {
    std::ifstream in(logFile(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    return text.size() > maxBytes ? text.substr(text.size() - maxBytes) : text;
}

}  // namespace hushwren::testing
