// The WAV form accepted for a voice attachment: this module's 16 kHz mono PCM16 form, small
// enough that its ciphertext with the 16-byte tag fits in 1 MiB, and 1..30,000 ms long.
// durationMs both validates and measures; each kind of failure has its own sentence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace hushwren {

struct MediaWav {
    static constexpr std::size_t kMinBytes = 46;
    static constexpr std::size_t kMaxBytes = 1048560;
    static constexpr std::int64_t kMaxDurationMs = 30000;

    // FormatError "语音长度无效，变声语音最多 30 秒" for a size outside 46..1,048,560 (checked before
    // the header is read), "语音不是受支持的音频格式" for an odd size or any header mismatch, and
    // "变声语音超过 30 秒，请重新录制较短内容" for a duration outside 1..30,000 ms.
    static std::int64_t durationMs(ByteView wav);
};

}  // namespace hushwren
