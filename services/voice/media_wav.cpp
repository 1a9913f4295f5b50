/*
 * Checks a WAV's size, evenness and header before measuring it; the duration is the data bytes at
 * 32,000 bytes per second rounded up, so 32,000 data bytes give 1,000 ms and 2 give 1 ms.
 */
#include "services/voice/media_wav.h"

#include "core/errors.h"
#include "services/voice/voice_wav.h"

namespace hushwren {

std::int64_t MediaWav::durationMs(ByteView wav) {
    if (wav.size() < kMinBytes || wav.size() > kMaxBytes) {
        throw FormatError("语音长度无效，变声语音最多 30 秒");
    }
    if (wav.size() % 2 != 0 || !hasVoiceWavHeader(wav)) throw FormatError("语音不是受支持的音频格式");
    const auto dataBytes = static_cast<std::int64_t>(wav.size() - kVoiceWavHeaderBytes);
    const std::int64_t duration = (dataBytes * 1000 + 31999) / 32000;
    if (duration < 1 || duration > kMaxDurationMs) throw FormatError("变声语音超过 30 秒，请重新录制较短内容");
    return duration;
}

}  // namespace hushwren
