// Starts the reference chat service for a test or benchmark: a fresh temporary data directory,
// `hushwren-service init`, then `hushwren-service run --listen 127.0.0.1:0`, waiting (bounded) for
// its ready line. Stopping sends SIGTERM to the recorded process ID (SIGKILL if it does not end
// within the timeout); the destructor stops it and removes the directory. A stopped service can be
// started again on the same directory (on a new port) to check what survives a restart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hushwren::testing {

struct ServiceOptions {
    std::vector<std::string> initArguments;  // for example {"--open"}
    std::vector<std::string> settings;       // "dotted.key=value" overrides for `run --set`
    std::chrono::milliseconds startTimeout{60000};
    std::chrono::milliseconds stopTimeout{15000};
    bool keepPort = false;  // a start after a stop listens on the same port again
    // A data directory whose configuration, keys and certificates this one takes over after its
    // init, as the instances of one service behind a load balancer share them.
    std::filesystem::path sameKeysAs{};
};

class ServiceProcess {
public:
    explicit ServiceProcess(ServiceOptions options = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the service on the data directory (after a stop: again, on a new port).
    void start();
    // Stops it by process ID; returns its exit status (-1 when it had to be killed).
    int stop();
    // Sends a signal to the running service (for example SIGHUP to reload the configuration).
    void signal(int signal) const;
    [[nodiscard]] bool running() const { return pid_ > 0; }

    // Replaces the `run --set` overrides used by the next start.
    void setSettings(std::vector<std::string> settings) { options_.settings = std::move(settings); }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& url() const { return url_; }  // https://127.0.0.1:PORT
    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& policyKey() const { return policyKey_; }
    [[nodiscard]] const std::string& accessCode() const { return accessCode_; }
    [[nodiscard]] const std::string& caFile() const { return caFile_; }
    [[nodiscard]] const std::filesystem::path& dataDir() const { return dataDir_; }
    [[nodiscard]] std::filesystem::path logFile() const { return dataDir_ / "service.log"; }
    // The last lines of the service's log (for failure messages).
    [[nodiscard]] std::string logTail(std::size_t maxBytes = 4000) const;

    // The service program this library was built against (HUSHWREN_SERVICE_BINARY overrides it).
    static std::string binary();

private:
    ServiceOptions options_;
    std::filesystem::path dataDir_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string url_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string policyKey_;
    std::string accessCode_;
    std::string caFile_;
};

}  // namespace hushwren::testing
