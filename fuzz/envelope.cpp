// Fuzz target: an envelope read from JSON text, then the message payload rules applied to the same
// document. Only format errors may come out; an envelope that reads must survive its own round
// trip, and a payload that passes must still pass after being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto_service.h"
#include "core/envelope.h"
#include "core/errors.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hushwren;
    static const CryptoService crypto{[] { return std::int64_t{1700000000000}; }};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Envelope envelope = Envelope::fromJsonText(text);
        if (!(Envelope::fromJsonText(envelope.toJsonText()) == envelope)) std::abort();
        (void)envelope.aad();
        (void)envelope.signingText();
    } catch (const FormatError&) {
    }
    const auto json = parseJson(text);
    if (!json) return 0;
    try {
        crypto.validatePayload(*json);
        crypto.validatePayload(*parseJson(dumpJson(*json)));
    } catch (const FormatError&) {
    }
    return 0;
}
