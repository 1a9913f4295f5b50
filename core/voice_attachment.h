// What a voice message's payload carries about its recording: the media ID, the per-recording key
// and nonce, the SHA-256 of the ciphertext, its length and the duration. Every rule is checked on
// reading; any failure is "语音附件描述无效".
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace hushwren {

struct VoiceAttachment {
    static constexpr const char* kFormat = "wav_pcm16_16000_mono";
    static constexpr std::int64_t kMinByteLength = 17;
    static constexpr std::int64_t kMaxByteLength = 1048576;
    static constexpr std::int64_t kMaxDurationMs = 30000;

    std::string mediaId;
    std::string key;     // b64 of the 32-byte AES key
    std::string nonce;   // b64 of the 12-byte nonce
    std::string sha256;  // b64 of the SHA-256 of the ciphertext with tag
    std::int64_t byteLength = 0;
    std::int64_t durationMs = 0;

    static VoiceAttachment fromJson(const Json& json);
    [[nodiscard]] Json toJson() const;

    bool operator==(const VoiceAttachment&) const = default;
};

}  // namespace hushwren
