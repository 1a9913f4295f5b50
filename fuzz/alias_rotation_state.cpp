// Fuzz target: reading the alias rotation state from JSON text, and opening the text as a sealed
// state with a fixed identity. Only format errors may come out. A state that reads must survive
// its own round trip, and every state that consume() or withLimit() makes from it must read back
// too, with the count below the budget after a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/alias_rotation_state.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/temporary_id.h"

namespace {

void requireReadable(const hushwren::AliasRotationState& state) {
    if (!(hushwren::AliasRotationState::fromJson(state.toJson()) == state)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hushwren;
    static const CryptoService crypto{[] { return std::int64_t{1700000000000}; }};
    static const Identity identity = crypto.identity(Bytes(32, 7));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)crypto.openAliasState(identity, text);
    } catch (const FormatError&) {
    }
    const auto json = parseJson(text);
    if (!json) return 0;
    try {
        const AliasRotationState state = AliasRotationState::fromJson(*json);
        requireReadable(state);
        const auto step = state.consume();
        if (!TemporaryId::isValid(step.alias) || step.next.used >= step.next.budget) std::abort();
        requireReadable(step.next);
        for (const std::int64_t limit : {1, 10, 50}) requireReadable(state.withLimit(limit));
    } catch (const FormatError&) {
    }
    return 0;
}
