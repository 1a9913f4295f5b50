// Fuzz target: invite parsing in both forms. The first byte picks how the rest is presented:
// 0 as pasted text (links, payloads, anything); 1 as the body of a compact invite, given its kind
// byte and a correct checksum so that the fields behind it are reached; 2 as invite JSON, given
// as a link. Only format errors may come out, and a parsed invite must encode to a link that parses
// back to the same invite. The same text also goes through the short-code check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/crc32.h"
#include "core/errors.h"
#include "core/invite.h"
#include "core/patterns.h"
#include "core/short_invite_service.h"

namespace {

// A stand-in for the service address normalisation: idempotent, refuses anything not HTTPS.
std::string normalise(std::string_view address) {
    if (address.size() <= 8 || address.substr(0, 8) != "https://")
        throw hushwren::FormatError("服务地址无效");
    return std::string(address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hushwren;
    static const InviteParseOptions options{normalise, "https://default.example", 1700000000000};
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    std::string text;
    switch (data[0] % 3) {
        case 0:
            text = toText(rest);
            break;
        case 1: {
            Bytes compact{kCompactInviteKind};
            compact.insert(compact.end(), rest.begin(), rest.end());
            const std::uint32_t crc = crc32(compact);
            for (int shift = 24; shift >= 0; shift -= 8)
                compact.push_back(static_cast<std::uint8_t>(crc >> shift));
            text = b64(compact);
            break;
        }
        default:
            text = std::string(kInviteLinkPrefix) + b64(rest);
            break;
    }
    (void)ShortInviteService::isCode(text);
    try {
        const Invite invite = Invite::parse(text, options);
        if (!isUuidV4(invite.groupId) || !isUuidV4(invite.inviteId) ||
            invite.expiresAt <= options.nowMs)
            std::abort();
        if (!(Invite::parse(invite.encode(), options) == invite)) std::abort();
    } catch (const FormatError&) {
    }
    return 0;
}
