#include "tests/notify/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace hushwren::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path makeTemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hushwren-bus-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    return pattern;
}

bool waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

PrivateBus::PrivateBus() : directory_(makeTemporaryDirectory()) {
    const auto config = directory_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir=" << directory_.string() << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    const std::string configArg = "--config-file=" + config.string();
    const std::string addressArg = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {"/usr/bin/dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", addressArg.c_str(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to execve.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::fcntl(fds[1], F_SETFD, 0);  // the address pipe stays open across exec
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);  // its warnings (such as an unraisable fd limit) are noise here
        ::execve(argv[0], const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("cannot start dbus-daemon");
    }
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char buffer[512];
        const ssize_t n = ready > 0 ? ::read(fds[0], buffer, sizeof buffer) : 0;
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') == std::string::npos) {
        stop();
        throw std::runtime_error("dbus-daemon did not print its address");
    }
    address_ = QString::fromStdString(line.substr(0, line.find('\n')));
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
    for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
    connections_.clear();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!waitFor(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            waitFor(pid_, std::chrono::seconds(5));
        }
        pid_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

QDBusConnection PrivateBus::connect(const QString& name) {
    QDBusConnection connection = QDBusConnection::connectToBus(address_, name);
    if (!connection.isConnected()) throw std::runtime_error("cannot connect to the private bus");
    connections_.append(name);
    return connection;
}

}  // namespace hushwren::testing
