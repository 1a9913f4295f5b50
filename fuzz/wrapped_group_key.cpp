// Fuzz target: reading a wrapped group key from JSON text, and unwrapping whatever reads, with fixed
// device keys. Only format errors may come out; a record that reads must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/group_key_wrapping.h"
#include "core/json.h"
#include "core/wrapped_group_key.h"

namespace {

struct Keys {
    hushwren::CryptoService crypto{[] { return std::int64_t{1700000000000}; }};
    hushwren::Identity owner = crypto.identity(hushwren::Bytes(32, 1));
    hushwren::Identity member = crypto.identity(hushwren::Bytes(32, 2));
    hushwren::EncryptionIdentity memberKeys = crypto.encryptionIdentity(hushwren::Bytes(32, 3));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hushwren;
    static const Keys keys;
    const auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json) return 0;
    try {
        const WrappedGroupKey wrapped = WrappedGroupKey::fromJson(*json);
        if (!(WrappedGroupKey::fromJson(*parseJson(dumpJson(wrapped.toJson()))) == wrapped)) std::abort();
        (void)unwrapGroupKey(keys.crypto, keys.memberKeys, keys.owner.deviceId, "group-1", keys.owner.publicKey,
                             keys.member, wrapped);
    } catch (const FormatError&) {
    } catch (const CryptoError&) {
        // Only a failed AES-GCM tag may raise this, after the signature held.
    }
    return 0;
}
