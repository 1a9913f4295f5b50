// Shared pieces of the chat engine's tests: a device is one ChatController with its own profile
// directory and in-memory secrets, connected to the reference service started on loopback; the
// test moves the device's clocks by hand where a rule depends on time, restarts a device on the
// same data, and can reach into the service's database to play a faulty or hostile service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "core/json.h"
#include "engine/chat_controller.h"
#include "services/store/memory_secret_backend.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "tests/support/service_process.h"

namespace hushwren::testing {

// The message of the failure a task ends with ("" when it succeeds).
template <typename T>
std::string failureMessage(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    try {
        await(std::move(task), limit);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Offsets the test applies to a device's clocks.
struct ClockShift {
    std::atomic<std::int64_t> wall{0};
    std::atomic<std::int64_t> monotonic{0};
};

class Device {
public:
    explicit Device(ServiceProcess& service, std::string name = "device");
    ~Device();

    // Creates the controller on this device's data and initialises it; with `connect`, saves the
    // service's connection and waits until the device is online with a verified policy.
    void start(bool connect = true);
    // Disposes the controller (as the program does at exit) and starts a new one on the same data;
    // unless `mustStart` is false, it must become ready (and with `waitOnline`, online).
    void restart(bool waitOnline = true, bool mustStart = true);
    // Ends the controller abruptly: no disposal, as after a crash (the store is closed).
    void stop();

    ChatController& operator*() { return *controller_; }
    ChatController* operator->() { return controller_.get(); }
    [[nodiscard]] ChatController* controller() { return controller_.get(); }
    [[nodiscard]] const QString& directory() const { return directory_; }
    [[nodiscard]] std::shared_ptr<MemorySecretBackend> secrets() const { return secrets_; }
    ClockShift& clocks() { return *shift_; }
    ServiceProcess& service() { return service_; }

    // Peer-to-peer delivery is off unless these settings are given (before start): sessions may
    // only run inside a loopback-only network namespace.
    std::optional<RtcSessionSettings> peerSettings;
    // Changes the controller's options (before start), such as its timers.
    std::function<void(ChatControllerOptions&)> adjustOptions;

    // Waits until the controller is online and allowed to take part.
    bool waitOnline(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The group of this device with that group ID, after waiting for it to appear.
    Group group(const std::string& groupId, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Texts of the open chat's messages, in display order.
    [[nodiscard]] std::vector<std::string> texts() const;

private:
    ChatControllerOptions options();

    ServiceProcess& service_;
    std::string name_;
    QTemporaryDir dir_;
    QString directory_;
    std::shared_ptr<MemorySecretBackend> secrets_;
    std::shared_ptr<ClockShift> shift_;
    std::unique_ptr<ChatController> controller_;
};

// The open chat's latest message with this text, or none.
const ChatMessage* messageWithText(Device& device, const std::string& text);

// Creates a group on `owner`, invites `others` with an invite link and waits until each has joined
// and holds the group key. Returns the group ID.
std::string makeGroupWith(Device& owner, std::vector<Device*> others, const std::string& name = "周末");

// Runs SQL on a device's local database (to play a damaged or tampered file).
void runLocalSql(Device& device, const std::string& sql);
// Runs SQL on the service's database while it runs (to play a faulty or hostile service).
void runServiceSql(const ServiceProcess& service, const std::string& sql);
// The first column of the first row of a query on the service's database ("" for none).
std::string serviceValue(const ServiceProcess& service, const std::string& sql);
// The service's stored envelope text of one log entry.
std::string serviceEnvelope(const ServiceProcess& service, const std::string& groupId, std::int64_t seq);
// Rewrites the service's configuration file (dotted key = JSON value) and asks it to reload it.
void reconfigureService(ServiceProcess& service, const std::string& key, const Json& value);

}  // namespace hushwren::testing
