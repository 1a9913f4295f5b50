// The WAV accepted for a voice attachment: size limits before the header is read, header
// mismatches, and the 30-second limit, each with its own sentence.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "services/voice/media_wav.h"
#include "services/voice/voice_wav.h"
#include "voice_signals.h"

namespace hushwren {
namespace {


// Turns a WAV into its duration in milliseconds as a decimal string, or into the sentence of the
// FormatError it raises, so that one table can check both kinds of outcome; any other exception
// escapes and fails the test.
std::string outcome(const Bytes& wav) {
    try {
        return std::to_string(MediaWav::durationMs(wav));
    } catch (const FormatError& e) {
        return e.what();
    }
}

TEST(MediaWav, ValidatesAndMeasures) {
    const std::string length = "语音长度无效，变声语音最多 30 秒";
    const std::string format = "语音不是受支持的音频格式";
    const std::string tooLong = "变声语音超过 30 秒，请重新录制较短内容";
    Bytes offByOne = test::wavOfDataSize(3200);
    // For a 3,200-byte data chunk the file is 3,244 bytes long, so the RIFF size at offset 4
    // should be 3,236 (file length minus 8); 3,237 is one more.
    test::putU32(offByOne, 4, 3237);
    Bytes rate8000 = test::wavOfDataSize(3200);
    // Offset 24 holds the sample rate in a WAV header, and only 16,000 is accepted.
    test::putU32(rate8000, 24, 8000);
    // This is 1,048,562 bytes of filler that is over the size limit, so it is refused for its
    // length and its missing header is never looked at.
    Bytes garbageHuge(1048562, 0xAB);

    struct Case {
        const char* what;
        Bytes wav;
        std::string expected;
    };
    // At 32,000 bytes per second, 3,200 bytes give 100 ms and a single 2-byte sample gives 1 ms,
    // so partial milliseconds round up; 1,048,560 bytes is the largest accepted size.
    const Case cases[] = {
        {"0.1 s", test::wavOfDataSize(3200), "100"},
        {"shortest", test::wavOfDataSize(2), "1"},
        {"exactly 30 s", test::wavOfDataSize(32000 * 30), "30000"},
        {"30 s and one sample", test::wavOfDataSize(32000 * 30 + 2), tooLong},
        {"largest size", test::wavOfDataSize(1048560 - 44), tooLong},
        {"over the size limit, header unread", garbageHuge, length},
        {"over the size limit with a valid header", test::wavOfDataSize(1048562 - 44), length},
        {"45 bytes", test::wavOfDataSize(1), length},
        {"odd length", test::wavOfDataSize(3201), format},
        {"RIFF size off by one", offByOne, format},
        {"sample rate 8000", rate8000, format},
        {"not a WAV", Bytes(3244, 0), format},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.wav), c.expected) << c.what;
}

}  // namespace
}  // namespace hushwren
