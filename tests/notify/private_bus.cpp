/*
 * Starts a dbus-daemon child on a configuration written into a fresh temporary directory, reads
 * the bus address the daemon prints into a pipe, and hands out named Qt connections to that
 * address. The constructor either finishes with a running daemon and a known address or throws
 * after tearing down what it started. Each name passed to connect is recorded, so stop can close
 * those connections before it terminates the daemon and deletes the directory.
 */
#include "tests/notify/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.h"

extern char** environ;

namespace hushwren::testing {

PrivateBus::PrivateBus() : directory_(makeTemporaryDirectory("hushwren-bus")) {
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
    // O_CLOEXEC keeps both ends out of any exec by default; the child clears the flag on the write
    // end only.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    const std::string configArg = "--config-file=" + config.string();
    const std::string addressArg = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {"/usr/bin/dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", addressArg.c_str(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to execve.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal only counts once prctl has run: if the parent exited between fork and
        // prctl, the parent PID no longer matches and the child quits instead of starting an
        // orphaned daemon.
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
    const auto line = readLine(fds[0], std::chrono::seconds(20));
    ::close(fds[0]);
    if (!line) {
        // A throwing constructor runs no destructor, so stop has to be called here to kill the
        // daemon and delete the directory.
        stop();
        throw std::runtime_error("dbus-daemon did not print its address");
    }
    address_ = QString::fromStdString(*line);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
    for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
    connections_.clear();
    // pid_ is set to -1 below, so a later stop, such as the one in the destructor, sends no
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!waitChild(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            waitChild(pid_, std::chrono::seconds(5));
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
