// The PCM normaliser: mono passes through, stereo is averaged with halves rounded away from zero,
// frames split across chunks are completed by the next chunk, and format changes and incomplete
// recordings fail with their sentences.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "services/voice/voice_pcm_normalizer.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

// Returns what() of the first Error that f throws, or "<no error>" when f returns normally.
// Exceptions of any other type escape, so a wrong error type fails the test instead of giving a
// mismatched string.
template <typename Error, typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(VoicePcmNormalizer, MixesStereoToMonoRoundingHalvesAwayFromZero) {
    struct Case {
        int left, right, mono;
    };
    // Worked rounding: 3 and 4 average 3.5 and give 4, while −3 and −4 give −4. 1 and 0 give 0.5
    // and round to 1, and 2 and 4 give exactly 3. −32768 and 32767 sum to −1, average −0.5 and
    // round away from zero to −1. Equal extremes must come back unchanged.
    const Case cases[] = {{3, 4, 4},         {-3, -4, -4},         {1, 0, 1},        {-1, 0, -1}, {2, 4, 3},
                          {32767, 32767, 32767}, {-32768, -32768, -32768}, {-32768, 32767, -1}, {0, 0, 0}};
    for (const Case& c : cases) {
        // Each case gets a fresh normalizer, so no bytes held from an earlier case can shift this
        // one.
        VoicePcmNormalizer normalizer;
        normalizer.configure(2, true, 16000);
        EXPECT_EQ(test::valuesFromPcm(normalizer.add(test::pcmFromValues({c.left, c.right}))), std::vector<int>{c.mono})
            << c.left << " " << c.right;
    }
}

TEST(VoicePcmNormalizer, KeepsPartialFramesForTheNextChunk) {
    const Bytes stereo = test::pcmFromValues({100, 300, -7, -8, 5, 6, 32767, -32768});
    // Worked: (100+300)/2 = 200, (−7−8)/2 = −7.5 → −8, (5+6)/2 = 5.5 → 6, and (32767−32768)/2 =
    // −0.5 → −1.
    const std::vector<int> mono = {200, -8, 6, -1};
    // The 16 stereo bytes are cut every 1, 3, 6 or 16 bytes. This splits samples mid-byte, splits
    // frames mid-sample, or passes everything at once, and the output must be the same each time.
    for (std::size_t chunk : {1u, 3u, 6u, 16u}) {
        VoicePcmNormalizer normalizer;
        normalizer.configure(2, true, 16000);
        std::vector<int> out;
        for (std::size_t at = 0; at < stereo.size(); at += chunk) {
            // The last chunk can be shorter: with a chunk of 3, the 16 bytes end with a 1-byte
            // chunk.
            const std::size_t size = std::min(chunk, stereo.size() - at);
            const auto values = test::valuesFromPcm(normalizer.add(ByteView(stereo).subspan(at, size)));
            out.insert(out.end(), values.begin(), values.end());
        }
        EXPECT_EQ(out, mono) << chunk;
        // Once all 16 bytes are in, no partial frame is held, so finish succeeds.
        EXPECT_NO_THROW(normalizer.finish());
    }

    VoicePcmNormalizer normalizer;
    normalizer.configure(2, true, 16000);
    EXPECT_EQ(normalizer.add(ByteView(stereo).first(6)).size(), 2u);  // one sample, two bytes held
    EXPECT_EQ(normalizer.frameFill(), 2u);
    // finish with 2 bytes still held throws FormatError and also closes the normalizer. After
    // that, add fails with StateError.
    EXPECT_EQ(messageOf<FormatError>([&] { normalizer.finish(); }), "录音数据不完整，请重新录制");
    EXPECT_TRUE(normalizer.closed());
    EXPECT_EQ(messageOf<StateError>([&] { normalizer.add(stereo); }), "PCM normalizer closed");

    // This normalizer is never configured, yet samples pass through unchanged, as for mono.
    VoicePcmNormalizer monoNormalizer;
    EXPECT_EQ(test::valuesFromPcm(monoNormalizer.add(test::pcmFromValues({1, -2, 32767}))),
              (std::vector<int>{1, -2, 32767}));
    // A lone byte is held and yields nothing. The next byte completes it as the high byte, so 0x12
    // then 0x34 gives 0x3412.
    EXPECT_TRUE(monoNormalizer.add(Bytes{0x12}).empty());
    EXPECT_EQ(test::valuesFromPcm(monoNormalizer.add(Bytes{0x34})), std::vector<int>{0x3412});
}

TEST(VoicePcmNormalizer, AcceptsOnly16kHzPcm16MonoOrStereo) {
    struct Case {
        int channels;
        bool pcm16;
        int rate;
    };
    // Each rejected case differs from an accepted format in one field: a rate of 44100 or 48000, a
    // channel count of 3 or 0, or a format that is not PCM16.
    const Case rejected[] = {{1, true, 44100}, {2, true, 48000}, {3, true, 16000}, {0, true, 16000}, {1, false, 16000}};
    for (const Case& c : rejected) {
        VoicePcmNormalizer normalizer;
        // A rejected format closes the normalizer, so even the valid configure that follows fails
        // with StateError.
        EXPECT_EQ(messageOf<FormatError>([&] { normalizer.configure(c.channels, c.pcm16, c.rate); }),
                  "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备");
        EXPECT_TRUE(normalizer.closed());
        EXPECT_EQ(messageOf<StateError>([&] { normalizer.configure(1, true, 16000); }), "PCM normalizer closed");
    }
}

TEST(VoicePcmNormalizer, ChannelCountMayChangeOnlyBeforeAudioArrives) {
    VoicePcmNormalizer normalizer;
    normalizer.configure(2, true, 16000);
    // Before any audio arrives, the channel count can be switched back and forth freely.
    normalizer.configure(1, true, 16000);
    normalizer.add(Bytes{});  // empty input does not start the recording
    normalizer.configure(2, true, 16000);
    EXPECT_EQ(normalizer.numChannels(), 2);
    // The first non-empty add starts the recording. From then on, only a configure with the same
    // channel count succeeds. A different count throws and closes the normalizer.
    normalizer.add(test::pcmFromValues({1, 2}));
    normalizer.configure(2, true, 16000);  // the same count is fine
    EXPECT_EQ(messageOf<FormatError>([&] { normalizer.configure(1, true, 16000); }),
              "录音过程中输入格式发生变化，请重新录制");
    EXPECT_TRUE(normalizer.closed());
}

}  // namespace
}  // namespace hushwren
