// Support for the peer-to-peer tests and benchmarks: a private network namespace with only loopback
// (the programs re-execute themselves inside one), a TURN relay (coturn) and an independent aiortc
// peer started and stopped by process ID, and chat members that talk to the reference service
// through their own ApiClient and run an RtcSession wired to simple test state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QProcess>

#include "core/crypto_service.h"
#include "core/envelope.h"
#include "core/group.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/participation_ticket.h"
#include "services/connection/api_client.h"
#include "services/rtc/rtc_session.h"
#include "tests/support/event_loop.h"
#include "tests/support/service_process.h"

namespace hushwren::testing {

// Re-executes the program inside a new network namespace whose only interface is loopback (as
// root, or in a user namespace otherwise). When no namespace can be made, the program goes on
// where it is and loopbackNamespaceMissing() says why.
void enterLoopbackNamespace(char** argv);
// Why the program is not inside such a namespace, or none when it is.
std::optional<std::string> loopbackNamespaceMissing();

// coturn on a free loopback port with time-limited credentials under `secret`.
class TurnRelay {
public:
    explicit TurnRelay(std::string secret);
    ~TurnRelay();
    TurnRelay(const TurnRelay&) = delete;
    TurnRelay& operator=(const TurnRelay&) = delete;

    [[nodiscard]] std::string url() const;  // "turn:127.0.0.1:PORT?transport=udp"
    [[nodiscard]] std::string logTail() const;
    // Whether the turnserver program is installed.
    static bool available();

private:
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The aiortc peer of tests/rtc/aiortc_peer.py: a child process that reads and writes JSON lines.
class ScriptedPeer : public QObject {
public:
    explicit ScriptedPeer(const Json& config);
    ~ScriptedPeer() override;

    void sendSignal(const Json& signal);
    // Every event line so far ({"event": ...}); signal lines go to onSignal.
    [[nodiscard]] const std::vector<Json>& events() const { return events_; }
    [[nodiscard]] bool saw(const std::string& event) const;
    [[nodiscard]] std::optional<Json> first(const std::string& event) const;
    // Freezes and thaws the process (a peer that vanishes without closing anything).
    void freeze();
    void thaw();
    [[nodiscard]] QString errors() const { return errors_; }

    std::function<void(const Json& signal)> onSignal;

private:
    void readLines();
    QProcess process_;
    QByteArray pending_;
    std::vector<Json> events_;
    QString errors_;
};

// One device of the tests: its identity, an ApiClient to the service, the controller-side state
// a session needs (group, members, ticket) and what its session reported.
class ChatMember {
public:
    explicit ChatMember(const ServiceProcess& service, std::string name = "临时·TESTER");
    ~ChatMember();

    // Enrols the device, creates a group and returns its ID.
    std::string createGroup();
    // Enrols the device and joins the group with a fresh invite made by `inviter`.
    void join(ChatMember& inviter, const std::string& groupId);
    // Reads the group and its active members from the service.
    void load(const std::string& groupId);
    // The device's verified participation ticket for the group (its wire form too).
    ParticipationTicket ticket();

    // Creates and starts a session for the loaded group.
    RtcSession& startSession(const RtcSessionSettings& settings);
    void stopSession();
    [[nodiscard]] RtcSessionSettings settings() const;

    // An envelope of the group, sealed by this device.
    [[nodiscard]] Envelope seal(const std::string& text) const;

    [[nodiscard]] const std::string& deviceId() const { return identity.deviceId; }
    [[nodiscard]] ConnectionReport report() const { return session ? session->report() : ConnectionReport{}; }

    QCoro::Task<void> refreshMembers();
    QCoro::Task<ParticipationTicket> fetchTicket();

    const ServiceProcess& service;
    std::string name;
    CryptoService crypto;
    Identity identity;
    EncryptionIdentity encryption;
    std::unique_ptr<ApiClient> api;
    Group group;
    std::map<std::string, std::string> publicKeys;  // the active members' keys
    Json ticketWire;                                  // the last ticket as the service sent it

    bool allowed = true;  // what canSend says
    // While set, refreshMembers waits for it (to hold a member refresh); settled on destruction.
    std::shared_ptr<Race<Done>> refreshGate;
    // Makes the ApiClient's first call after each ticket fetch (the session's ICE lookup) fail.
    bool failIceLookups = false;
    bool iceFailureArmed = false;
    // Called after every envelope and report the session delivers.
    std::function<void()> onChange;
    std::vector<Envelope> received;
    std::vector<ConnectionReport> reports;
    int disconnects = 0;
    int syncs = 0;
    int policiesSeen = 0;
    std::unique_ptr<RtcSession> session;
};

// A device driven by an aiortc peer: its ApiClient holds the signaling socket and relays the
// signals between the peer process and the session under test.
class ScriptedMember {
public:
    enum class Role { offer, answer };
    // `extra` is merged into the peer's configuration ("mode", "envelope", "otherTicket" ...).
    ScriptedMember(ChatMember& device, const ChatMember& counterpart, Role role, Json extra = Json::object());
    ~ScriptedMember();

    ScriptedPeer& peer() { return *peer_; }

private:
    ChatMember& device_;
    std::string counterpartId_;
    std::unique_ptr<ServiceSocket> socket_;
    std::unique_ptr<ScriptedPeer> peer_;
};

}  // namespace hushwren::testing
