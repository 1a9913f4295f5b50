// Fuzz target: the signed wire form with policy and ticket payloads. The first byte picks the mode:
// bit 0 clear, the rest is a wire form {"payload", "signature"} as received and is verified as a
// policy and as a ticket; bit 0 set, the rest is a payload text that is first signed with the test
// policy key, under the ticket label when bit 1 is set and the policy label otherwise, so that the
// payload rules behind the signature are reached. Only format errors may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/participation_ticket.h"
#include "core/signed_credential.h"
#include "core/signed_policy.h"

namespace {

struct Setup {
    hushwren::CryptoService crypto{[] { return std::int64_t{1700000000000}; }};
    hushwren::Identity signer = crypto.identity(hushwren::Bytes(32, 9));
    // The ticket holder the seeds name: deviceId "NHUPmL1Z_PyUbaRaqr6TO-FUpLUJThxKv0KGZQXzyX4".
    hushwren::Identity holder = crypto.identity(hushwren::Bytes(32, 1));
};

void verifyPolicy(const Setup& s, const hushwren::Json& policyWire) {
    using namespace hushwren;
    try {
        const SignedPolicy p = SignedPolicy::verify(policyWire, s.crypto, s.signer.publicKey);
        if (!p.policy.isFreshAt(s.crypto.now())) std::abort();
    } catch (const FormatError&) {
    }
}

void verifyTicket(const Setup& s, const hushwren::Json& ticketWire) {
    using namespace hushwren;
    try {
        const ParticipationTicket t = ParticipationTicket::verify(ticketWire, s.crypto, s.signer.publicKey,
                                                                  s.holder.deviceId, "group-1", 4, s.holder.publicKey);
        if (t.clientBuild < t.policy.minClientBuild || t.deviceId != s.holder.deviceId) std::abort();
    } catch (const FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hushwren;
    static const Setup setup;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        if (const auto wire = parseJson(rest)) {
            verifyPolicy(setup, *wire);
            verifyTicket(setup, *wire);
        }
    } else if ((data[0] & 2) == 0) {
        verifyPolicy(setup, signWireForm(kPolicyLabel, rest, setup.signer, setup.crypto).toJson());
    } else {
        verifyTicket(setup, signWireForm(kParticipationLabel, rest, setup.signer, setup.crypto).toJson());
    }
    return 0;
}
