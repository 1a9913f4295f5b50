// Authentication of one peer connection. Each side sends a hello with its participation ticket and
// a fresh nonce and answers the other's hello with a proof: an Ed25519 signature over a transcript
// that binds the group, the key epoch, both device IDs, both nonces and both ticket payloads in an
// order both sides agree on. The peer counts as authenticated only while the exchange completed
// both ways and it is live: both tickets and the own policy fresh on the wall clock, and the lease
// not run out on the monotonic clock. Any failure invalidates the authenticator for good.
// One authenticator belongs to one connection and is fed one message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/group.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/participation_ticket.h"

namespace hushwren {

class PeerAuthenticator {
public:
    using ObservePolicy = std::function<void(const ClientPolicy&)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds

    struct Clocks {
        Clock wallClock;  // ms since the epoch; the crypto service's clock when empty
        Clock monotonic;  // any monotonic ms count; std::chrono::steady_clock when empty
    };

    // Raises StateError("本机群参与凭证不可用") unless the peer is another device, the group has a
    // key epoch and requires protocol 2 and privacy epoch 2, the own ticket belongs to this
    // identity, group and epoch, meets the group's minimum build, carries a policy acceptable to
    // both the group and this build, and is fresh now. `policyKey` verifies the peer's ticket.
    PeerAuthenticator(const CryptoService& crypto, Group group, Identity identity, ObservePolicy observePolicy,
                      ParticipationTicket ownTicket, std::string peerDeviceId, std::string peerPublicKey,
                      std::string policyKey, Clocks clocks = {});

    // {"type": "hello", "ticket", "nonce"}; raises when no longer live.
    [[nodiscard]] Json hello();

    // Handles the peer's hello (returns the proof to send) or proof (returns none). Any failure
    // invalidates the authenticator and is raised.
    std::optional<Json> receive(const Json& message);

    // The session sent the proof returned by receive.
    void markProofSent();

    void invalidate();

    [[nodiscard]] bool isLive() const;
    [[nodiscard]] bool authenticated() const;

    [[nodiscard]] const std::string& nonce() const { return nonce_; }
    [[nodiscard]] const std::optional<ParticipationTicket>& peerTicket() const { return peerTicket_; }

private:
    std::optional<Json> _receive(const Json& message);
    Json _receiveHello(const Json& message);
    void _receiveProof(const Json& message);
    void _requireLive();
    [[nodiscard]] std::int64_t _elapsed() const;
    [[nodiscard]] std::string _transcript() const;

    CryptoService crypto_;
    Group group_;
    Identity identity_;
    ObservePolicy observePolicy_;
    ParticipationTicket ownTicket_;
    std::string peerDeviceId_;
    std::string peerPublicKey_;
    std::string policyKey_;
    Clock wallClock_;
    Clock monotonic_;
    std::int64_t startedAt_ = 0;
    std::string nonce_;
    std::int64_t _leaseBudget = 0;
    std::optional<ParticipationTicket> peerTicket_;
    std::optional<std::string> peerNonce_;
    bool invalidated_ = false;
    bool proofSent_ = false;
    bool peerProven_ = false;
    bool helloReceived_ = false;
    bool proofReceived_ = false;
};

}  // namespace hushwren
