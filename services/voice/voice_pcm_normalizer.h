// Turns the 16 kHz PCM16 that an input device delivers, mono or stereo, into mono PCM16 as it
// streams in. A frame split across chunks is kept until its remaining bytes arrive; stereo frames
// become the average of both channels, rounded half away from zero. Every byte of a held frame is
// zeroed once used, on clear and on destruction. Not thread-safe: one recorder feeds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace hushwren {

class VoicePcmNormalizer {
public:
    VoicePcmNormalizer() = default;
    ~VoicePcmNormalizer();
    VoicePcmNormalizer(const VoicePcmNormalizer&) = delete;
    VoicePcmNormalizer& operator=(const VoicePcmNormalizer&) = delete;

    // The device's actual format. StateError "PCM normalizer closed" after clear; FormatError
    // "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备" unless PCM16 at 16,000 Hz with 1 or 2
    // channels, and "录音过程中输入格式发生变化，请重新录制" when the channel count changes after
    // input has started; both errors clear the normaliser.
    void configure(int channels, bool isPcm16, int sampleRate);

    // One mono sample for every complete frame of the held bytes plus these; a partial frame is
    // kept for the next call. StateError "PCM normalizer closed" after clear. The caller owns
    // (and zeroes) the result.
    Bytes add(ByteView bytes);

    // FormatError "录音数据不完整，请重新录制" (after clearing) when a partial frame is left.
    void finish();

    // Zeroes the held frame and closes the normaliser for good.
    void clear();

    [[nodiscard]] int numChannels() const { return _numChannels; }
    [[nodiscard]] bool started() const { return _started; }
    [[nodiscard]] bool closed() const { return _closed; }
    [[nodiscard]] std::size_t frameFill() const { return _frameFill; }

private:
    int _numChannels = 1;
    bool _started = false;
    bool _closed = false;
    std::array<std::uint8_t, 4> _frame{};
    std::size_t _frameFill = 0;
};

}  // namespace hushwren
