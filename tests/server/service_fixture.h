// The fixture of the service's end-to-end tests: a fresh service process (started through the
// shared support library, stopped by process ID), a client harness over real TLS on loopback, and
// helpers that drive the protocol with the protocol core exactly as a client would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/envelope.h"
#include "core/json.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/test_postgres.h"

namespace hushwren::testing {

class ServiceTest : public ::testing::Test {
protected:
    // The service keeps its data where the run says (see testPostgres), or in SQLite whatever the run.
    enum class Storage { ofTheRun, sqlite };
    explicit ServiceTest(ServiceOptions options = {}, Storage storage = Storage::ofTheRun);
    // Stops the service and expects a clean exit (no sanitizer finding, no leak, no crash).
    void TearDown() override;

    [[nodiscard]] Endpoint endpoint() const;
    // Restarts the service on the same data directory (a new port) and reconnects the harness.
    void restartService();

    Reply call(const TestDevice& device, const std::string& method, const std::string& target,
               std::optional<Json> body = std::nullopt, const SigningOptions& options = {}) {
        return h->call(device, method, target, std::move(body), options);
    }

    // Enrols the device with a display name and its encryption key.
    void enroll(const TestDevice& device, const std::string& name = "临时·ABCDEF");
    // Creates a group owned by the device (enrolled first); returns its ID.
    std::string createGroup(const TestDevice& owner, const std::string& name = "Team");

    struct InviteSecret {
        std::string inviteId;
        std::string secret;  // b64 of the 32-byte admission secret
        std::int64_t expiresAt = 0;
    };
    InviteSecret createInvite(const TestDevice& member, const std::string& groupId, std::int64_t keyEpoch = 1,
                              std::int64_t maxUses = 49, std::int64_t lifetimeMs = 86400000);
    Reply join(const TestDevice& device, const std::string& groupId, const InviteSecret& invite,
               std::int64_t keyEpoch = 1);
    // Enrols the device and admits it to the group with a fresh invite by `member`.
    void admit(const TestDevice& member, const TestDevice& device, const std::string& groupId,
               std::int64_t keyEpoch = 1);
    Reply leave(const TestDevice& device, const std::string& groupId, const std::string& leaveId);

    // A text message sealed by the device under a group key and epoch.
    Envelope seal(const TestDevice& sender, const std::string& groupId, const Bytes& key, std::int64_t keyEpoch,
                  const std::string& text = "hello");
    Reply post(const TestDevice& device, const std::string& groupId, const Envelope& envelope);

    // Wrapped keys of a group key for the given devices, signed by the owner.
    Json wrapFor(const TestDevice& owner, const std::string& groupId, const Bytes& key, std::int64_t keyEpoch,
                 const std::vector<const TestDevice*>& recipients);

    // The PostgreSQL database of the service, when the run has a server (see testPostgres).
    std::string postgresUrl;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<Harness> h;
};

// Posts the envelopes in turn through one client, recording each answer by message ID, until one
// is refused or the connection fails (the service was killed).
asio::awaitable<void> postUntilRefused(HttpsClient& client, const TestDevice& device, std::string groupId,
                                       std::vector<Envelope> envelopes, std::map<std::string, Json>& answers);

// Milliseconds since the Unix epoch.
std::int64_t wallClockMs();

}  // namespace hushwren::testing
