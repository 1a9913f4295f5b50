/*
 * Downmixes streamed PCM16 byte by byte into mono output. Bytes collect in a four-byte frame until
 * it is complete, and the frame is then zeroed. configure may change the channel count only until
 * the first bytes arrive. Any format error clears the normaliser, and later calls throw
 * StateError.
 */
#include "services/voice/voice_pcm_normalizer.h"

#include <algorithm>

#include "core/errors.h"

namespace hushwren {
namespace {

int sampleAt(const std::array<std::uint8_t, 4>& frame, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[at] | (frame[at + 1] << 8)));
}

}  // namespace

VoicePcmNormalizer::~VoicePcmNormalizer() { secureZero(_frame.data(), _frame.size()); }

void VoicePcmNormalizer::configure(int channels, bool isPcm16, int sampleRate) {
    if (_closed) throw StateError("PCM normalizer closed");
    if (!isPcm16 || sampleRate != 16000 || (channels != 1 && channels != 2)) {
        clear();
        throw FormatError("录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备");
    }
    // Before any input has arrived, configure may be called again with a different channel count.
    if (_started && channels != _numChannels) {
        clear();
        throw FormatError("录音过程中输入格式发生变化，请重新录制");
    }
    _numChannels = channels;
}

Bytes VoicePcmNormalizer::add(ByteView bytes) {
    if (_closed) throw StateError("PCM normalizer closed");
    if (!bytes.empty()) _started = true;
    const std::size_t frameSize = static_cast<std::size_t>(_numChannels) * 2;
    // The output holds two bytes per complete frame. Example: stereo with 3 bytes held plus 6 new
    // gives 9 / 4 = 2 frames, so 4 bytes.
    Bytes out(((_frameFill + bytes.size()) / frameSize) * 2);
    std::size_t written = 0;
    for (std::uint8_t byte : bytes) {
        _frame[_frameFill++] = byte;
        if (_frameFill < frameSize) continue;
        int sample = sampleAt(_frame, 0);
        if (_numChannels == 2) {
            const int sum = sample + sampleAt(_frame, 2);
            // Integer division truncates toward zero, so a sum of 3 gives (3 + 1) / 2 = 2 and -3
            // gives (-3 - 1) / 2 = -2.
            sample = sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2;  // halves away from zero
        }
        sample = std::clamp(sample, -32768, 32767);
        out[written++] = static_cast<std::uint8_t>(sample & 0xFF);
        out[written++] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
        secureZero(_frame.data(), _frame.size());
        _frameFill = 0;
    }
    return out;
}

void VoicePcmNormalizer::finish() {
    if (_frameFill > 0) {
        clear();
        throw FormatError("录音数据不完整，请重新录制");
    }
}

void VoicePcmNormalizer::clear() {
    secureZero(_frame.data(), _frame.size());
    _frameFill = 0;
    // Closing is permanent, so configure and add both throw StateError from now on.
    _closed = true;
}

}  // namespace hushwren
