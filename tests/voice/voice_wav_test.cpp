// The WAV form: header bytes, sample conversion with clamping and rounding, the encoder's limits
// and the validator, which accepts exactly this form and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "core/errors.h"
#include "services/voice/voice_wav.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

// Returns what() of a FormatError thrown by f, or "<no error>" when f returns. Any other exception
// type propagates and fails the test.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const FormatError& e) {
        return e.what();
    }
    return "<no error>";
}


TEST(VoiceWav, HeaderDescribes16kHzMonoPcm16) {
    const Bytes wav = encodeVoiceWav(std::vector<float>(1600, 0.0f));
    // 1600 samples × 2 bytes gives 3200 data bytes, plus the 44-byte header, for 3244.
    ASSERT_EQ(wav.size(), 3244u);
    // The fields are little-endian. The RIFF size is 0x0CA4 = 3236 = 3244 − 8. Then come a format
    // chunk of 16, format 1, one channel, rate 0x3E80 = 16000, byte rate 0x7D00 = 32000, block
    // align 2, 16 bits, and a data size of 0x0C80 = 3200.
    const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 0xA4, 0x0C, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16,  0,   0,   0,   1,    0,    1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                                       2,   0,   16,  0,   'd',  'a',  't', 'a', 0x80, 0x0C, 0, 0};
    EXPECT_EQ(std::memcmp(wav.data(), expected, 44), 0);
    // 3200 data bytes at 32000 bytes per second is 100 ms.
    EXPECT_EQ(voiceWavDurationMs(wav), 100);
}

TEST(VoiceWav, SamplesAreClampedScaledAndRoundedHalfAwayFromZero) {
    struct Case {
        float sample;
        int value;
    };
    // Worked: 0.5 × 32767 = 16383.5 → 16384, 0.25 gives 8191.75 → 8192, and 0.1 gives 3276.7 →
    // 3277. −2e-5 gives −0.655 → −1, while 1e-5 gives 0.33 → 0. Beyond ±1 the sample clamps to
    // ±32767, so −1 never reaches −32768.
    const Case cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {1.5f, 32767},      {-1.5f, -32767},
                          {0.5f, 16384},   {-0.5f, -16384}, {0.25f, 8192},      {-0.25f, -8192},
                          {0.0f, 0},       {1e-5f, 0},      {-2e-5f, -1},       {0.1f, 3277},
                          {std::numeric_limits<float>::max(), 32767}};
    for (const Case& c : cases) {
        EXPECT_EQ(test::wavValues(encodeVoiceWav(std::vector<float>{c.sample})), std::vector<int>{c.value}) << c.sample;
    }
}

TEST(VoiceWav, LongBuffersConvertEverySampleLikeTheRule) {
    // Long buffers are converted several samples at a time, short tails one by one: every sample,
    // wherever it stands, must get round(clamp(x, −1, 1) × 32,767) with halves away from zero.
    // Values just beside the rounding halves, the clamp limits and signed zeros are included.
    std::vector<float> samples;
    for (float special : {1.0f, -1.0f, 1.5f, -1.5f, 0.0f, -0.0f, std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}) {
        samples.push_back(special);
    }
    for (int k : {0, 1, 2, 16383, 32766}) {
        // (k + 0.5)/32767 scales to exactly k + 0.5, a rounding half. Its float neighbours on
        // either side test that values just below and just above a half round apart, and each
        // value is also negated.
        const float half = static_cast<float>((k + 0.5) / 32767.0);
        for (float v : {half, std::nextafter(half, 0.0f), std::nextafter(half, 1.0f)}) {
            samples.push_back(v);
            samples.push_back(-v);
        }
    }
    std::uint32_t seed = 5;
    // Noise scaled by 1.1 fills the buffer to 1003 samples, so some values fall outside ±1 and hit
    // the clamp.
    while (samples.size() < 1003) {
        seed = seed * 1664525u + 1013904223u;
        samples.push_back(static_cast<float>((seed >> 8) / 8388608.0 - 1.0) * 1.1f);
    }
    for (std::size_t shift = 0; shift < 9; ++shift) {  // every sample in every place of a block
        // The buffer is rotated left by shift, so each sample moves to a different index on each
        // pass.
        std::vector<float> placed(samples.begin() + static_cast<long>(shift), samples.end());
        placed.insert(placed.end(), samples.begin(), samples.begin() + static_cast<long>(shift));
        const std::vector<int> values = test::wavValues(encodeVoiceWav(placed));
        ASSERT_EQ(values.size(), placed.size());
        for (std::size_t i = 0; i < placed.size(); ++i) {
            // std::round rounds halves away from zero, so this states the expected rule directly
            // in double precision.
            const double want = std::round(std::clamp(static_cast<double>(placed[i]), -1.0, 1.0) * 32767.0);
            ASSERT_EQ(values[i], static_cast<int>(want)) << "sample " << placed[i] << " at " << i;
        }
    }
}

TEST(VoiceWav, EncoderRefusesNonFiniteSamplesAndBadCounts) {
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        // A single non-finite sample anywhere rejects the whole buffer with the same message.
        EXPECT_EQ(failureOf([&] { encodeVoiceWav(std::vector<float>{0.1f, bad, 0.2f}); }), "无效音频样本");
        for (std::size_t at : {0u, 3u, 7u, 8u, 15u, 16u, 20u}) {  // in a block converted at once, and in the tail
            std::vector<float> samples(21, 0.25f);
            samples[at] = bad;
            EXPECT_EQ(failureOf([&] { encodeVoiceWav(samples); }), "无效音频样本") << at;
        }
    }
    // An empty buffer and 480001 samples fail with the same length message. 480000 samples, 30 s
    // at 16000 Hz, is the largest accepted.
    EXPECT_EQ(failureOf([] { encodeVoiceWav(std::vector<float>{}); }), "语音不能超过 30 秒，请重新录制");
    EXPECT_EQ(failureOf([] { encodeVoiceWav(std::vector<float>(480001, 0.0f)); }), "语音不能超过 30 秒，请重新录制");
    const Bytes longest = encodeVoiceWav(std::vector<float>(480000, 0.0f));
    // 480000 × 2 + 44 = 960044 bytes.
    EXPECT_EQ(longest.size(), 960044u);
    EXPECT_EQ(voiceWavDurationMs(longest), 30000);
}

TEST(VoiceWav, DurationIsRoundedUp) {
    // 2 bytes is one sample, 0.0625 ms, which rounds up to 1. 32 bytes is exactly 1 ms. 34 bytes
    // is 1.0625 ms, which gives 2.
    EXPECT_EQ(voiceWavDurationMs(test::wavOfDataSize(2)), 1);
    EXPECT_EQ(voiceWavDurationMs(test::wavOfDataSize(32)), 1);
    EXPECT_EQ(voiceWavDurationMs(test::wavOfDataSize(34)), 2);
}

TEST(VoiceWav, ValidatorRefusesAnythingButThisForm) {
    const Bytes good = encodeVoiceWav(std::vector<float>(1600, 0.1f));
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // Each case changes one thing in a valid 1600-sample WAV, whose RIFF size is 3236 and data
    // size 3200. The odd-size and 45-byte cases keep the header consistent, so only the evenness
    // check can reject them.
    const Case cases[] = {
        {"RIFF size + 1", [](Bytes& w) { test::putU32(w, 4, 3237); }},
        {"RIFF size - 1", [](Bytes& w) { test::putU32(w, 4, 3235); }},
        {"data size + 1", [](Bytes& w) { test::putU32(w, 40, 3201); }},
        {"sample rate 16001", [](Bytes& w) { test::putU32(w, 24, 16001); }},
        {"byte rate", [](Bytes& w) { test::putU32(w, 28, 64000); }},
        {"format chunk size", [](Bytes& w) { test::putU32(w, 16, 18); }},
        {"format 3", [](Bytes& w) { w[20] = 3; }},
        {"stereo", [](Bytes& w) { w[22] = 2; }},
        {"block align", [](Bytes& w) { w[32] = 4; }},
        {"8 bits", [](Bytes& w) { w[34] = 8; }},
        {"RIFX", [](Bytes& w) { w[3] = 'X'; }},
        {"WAVF", [](Bytes& w) { w[11] = 'F'; }},
        {"fmt_", [](Bytes& w) { w[15] = '_'; }},
        {"DATA", [](Bytes& w) { w[36] = 'D'; }},
        {"odd size", [](Bytes& w) { w = test::wavOfDataSize(3201); }},
        {"odd size without fixing the header", [](Bytes& w) { w.push_back(0); }},
        {"45 bytes", [](Bytes& w) { w = test::wavOfDataSize(1); }},
        {"no samples", [](Bytes& w) { w = test::wavOfDataSize(0); }},
        {"over 30 s", [](Bytes& w) { w = test::wavOfDataSize(960002); }},
        {"empty", [](Bytes& w) { w.clear(); }},
    };
    for (const Case& c : cases) {
        Bytes wav = good;
        c.change(wav);
        // Every malformation gives the same message, so this test shows that each one is rejected
        // but not which check caught it.
        EXPECT_EQ(failureOf([&] { voiceWavDurationMs(wav); }), "无效的变声语音") << c.what;
    }
}

}  // namespace
}  // namespace hushwren
