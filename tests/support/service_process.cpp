/*
 * Runs the service binary as a child process around a private temporary data directory. The
 * constructor runs `init` bounded by the start timeout, optionally copies files from another data
 * directory, then calls start(). start() spawns `run` with its stdout piped back and takes the
 * first line as a JSON ready event, which supplies the URL, policy key, access code and CA file;
 * host and port are parsed from the URL. pid_ is the shared state behind running(), stop() and
 * signal(): stop() ends the child and closes the pipe, and start() refuses to run while a child is
 * recorded.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace hushwren::testing {
std::string ServiceProcess::binary() {
    // A non-empty environment variable wins over the path compiled in; an empty one falls back to
    // it.
    if (const char* path = std::getenv("HUSHWREN_SERVICE_BINARY"); path && *path) return path;
    return HUSHWREN_SERVICE_BINARY;
}

ServiceProcess::ServiceProcess(ServiceOptions options) : options_(std::move(options)) {
    // The data directory sits inside a new temporary directory, and its parent is what gets
    // removed on failure and in the destructor.
    dataDir_ = makeTemporaryDirectory("hushwren-service") / "data";
    std::vector<std::string> args = {binary(), "init", "--data-dir", dataDir_.string()};
    args.insert(args.end(), options_.initArguments.begin(), options_.initArguments.end());
    std::filesystem::create_directories(dataDir_);
    const pid_t pid = spawnChild(args, logFile(), -1);
    const auto status = waitChild(pid, options_.startTimeout);
    // An empty status means init outlived the start timeout, so it is killed and reaped; the empty
    // optional then compares unequal to 0, so the next check throws too.
    if (!status) {
        ::kill(pid, SIGKILL);
        waitChild(pid, options_.stopTimeout);
    }
    if (status != 0) {
        const std::string tail = logTail();
        std::filesystem::remove_all(dataDir_.parent_path());
        throw std::runtime_error("hushwren-service init failed:\n" + tail);
    }
    // A throwing constructor never runs the destructor, so this block removes the directory itself
    // before rethrowing.
    try {
        if (!options_.sameKeysAs.empty()) {
            for (const auto& entry : std::filesystem::directory_iterator(options_.sameKeysAs)) {
                const auto name = entry.path().filename().string();
                // rfind(…, 0) == 0 is a prefix test, so "service.db" and any file starting with it
                // are skipped along with the log; the new instance keeps its own database.
                if (!entry.is_regular_file() || name == "service.log" || name.rfind("service.db", 0) == 0) continue;
                std::filesystem::copy_file(entry.path(), dataDir_ / name,
                                           std::filesystem::copy_options::overwrite_existing);
            }
        }
        start();
    } catch (...) {
        std::filesystem::remove_all(dataDir_.parent_path());
        throw;
    }
}

ServiceProcess::~ServiceProcess() {
    // Destructors must not throw, so stop errors are swallowed, and remove_all is given an
    // error_code for the same reason.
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
        pid_ = spawnChild(args, logFile(), fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    stdoutFd_ = fds[0];

    const auto line = readLine(stdoutFd_, options_.startTimeout);
    if (!line) {
        stop();
        throw std::runtime_error("hushwren-service did not become ready:\n" + logTail());
    }
    // With nullptr and false the parser does not throw; malformed text yields a discarded value
    // that fails is_object().
    const auto ready = nlohmann::json::parse(*line, nullptr, false);
    if (!ready.is_object() || ready.value("event", "") != "ready") {
        stop();
        throw std::runtime_error("unexpected first line from hushwren-service: " + *line);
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
    // Returns 0 when nothing runs; clearing pid_ makes running() false, so start() may be called
    // again.
    if (!running()) return 0;
    const int status = stopChild(pid_, options_.stopTimeout);
    pid_ = -1;
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
    stdoutFd_ = -1;
    return status;
}

void ServiceProcess::signal(int signal) const {
    if (running()) ::kill(pid_, signal);
}

std::string ServiceProcess::logTail(std::size_t maxBytes) const {
    std::ifstream in(logFile(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // With a 10000-byte log and the default limit of 4000, the text from byte 6000 to the end is
    // returned.
    return text.size() > maxBytes ? text.substr(text.size() - maxBytes) : text;
}

}  // namespace hushwren::testing
