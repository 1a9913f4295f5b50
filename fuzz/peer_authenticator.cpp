// Fuzz target: PeerAuthenticator::receive fed a sequence of messages from a JSON array. Elements
// stand for messages, with placeholders so that the fuzzer can reach the signed steps:
//   "@hello"  the real peer's hello;
//   "@proof"  the real peer's proof (the peer receives our hello first);
//   "@mark"   markProofSent;
//   a number  advances both clocks by that many ms (at most one hour);
//   an object whose "ticket" is "@ticket" or "nonce" is "@nonce" gets the real peer's values;
//   anything else is received as it stands.
// Only the authenticator's own errors may come out, and it never reports authenticated without a
// verified peer ticket.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/participation_ticket.h"
#include "core/peer_authenticator.h"
#include "core/signed_credential.h"

namespace {

using namespace hushwren;

constexpr std::int64_t kStart = 1700000000000;
std::int64_t wallMs = kStart;
std::int64_t monoMs = 0;

struct Setup {
    CryptoService crypto{[] { return wallMs; }};
    Identity signer = crypto.identity(Bytes(32, 9));
    Identity alice = crypto.identity(Bytes(32, 1));
    Identity bob = crypto.identity(Bytes(32, 2));
    Group group = makeGroup();
    ParticipationTicket aliceTicket = ticket(alice);
    ParticipationTicket bobTicket = ticket(bob);

    static Group makeGroup() {
        Group g;
        g.groupId = "group-1";
        g.keyEpoch = 4;
        g.protocolVersion = 2;
        g.privacyEpoch = 2;
        g.minClientBuild = 12;
        return g;
    }
    ParticipationTicket ticket(const Identity& holder) const {
        Json p = Json::object();
        p["v"] = 1;
        p["type"] = "participation";
        p["groupId"] = "group-1";
        p["deviceId"] = holder.deviceId;
        p["publicKey"] = holder.publicKey;
        p["encryptionPublicKey"] = crypto.encryptionIdentity(Bytes(32, 3)).encryptionPublicKey;
        p["clientBuild"] = 12;
        p["protocolVersion"] = 2;
        p["privacyEpoch"] = 2;
        p["keyEpoch"] = 4;
        p["minClientBuild"] = 12;
        p["policyRevision"] = 7;
        p["issuedAt"] = kStart - 60000;
        p["expiresAt"] = kStart + 600000;
        const Json wire = signWireForm(kParticipationLabel, dumpJson(p), signer, crypto).toJson();
        return ParticipationTicket::verify(wire, crypto, signer.publicKey, holder.deviceId, "group-1", 4,
                                           holder.publicKey);
    }
    PeerAuthenticator make(const Identity& self, const ParticipationTicket& own, const Identity& peer) const {
        return PeerAuthenticator(crypto, group, self, [](const ClientPolicy&) {}, own, peer.deviceId,
                                 peer.publicKey, signer.publicKey,
                                 {[] { return wallMs; }, [] { return monoMs; }});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Setup setup;
    const auto input = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!input) return 0;
    wallMs = kStart;
    monoMs = 0;
    PeerAuthenticator a = setup.make(setup.alice, setup.aliceTicket, setup.bob);
    PeerAuthenticator b = setup.make(setup.bob, setup.bobTicket, setup.alice);

    const Json steps = input->is_array() ? *input : Json::array({*input});
    for (const auto& step : steps) {
        try {
            if (step.is_number()) {
                const double ms = std::clamp(step.get<double>(), 0.0, 3600000.0);
                wallMs += static_cast<std::int64_t>(ms);
                monoMs += static_cast<std::int64_t>(ms);
                continue;
            }
            Json message = step;
            if (step == "@mark") {
                a.markProofSent();
                continue;
            }
            if (step == "@hello") {
                message = b.hello();
            } else if (step == "@proof") {
                const auto proof = b.receive(a.hello());
                if (!proof) continue;
                message = *proof;
            } else if (message.is_object()) {
                if (message.contains("ticket") && message["ticket"] == "@ticket") message["ticket"] = setup.bobTicket.toJson();
                if (message.contains("nonce") && message["nonce"] == "@nonce") message["nonce"] = b.nonce();
            }
            (void)a.receive(message);
        } catch (const FormatError&) {
        } catch (const StateError&) {
        }
        if (a.authenticated() && (!a.peerTicket() || !a.isLive())) std::abort();
    }
    return 0;
}
