/*
 * Reads a RIFF WAV file whole, walks its chunks to find the format and the first data chunk, and
 * passes that chunk's samples through VoicePcmNormalizer to get mono PCM16. It also writes a byte
 * buffer to a file through QSaveFile. Every copy of the file's bytes is zeroed before the reader
 * returns or throws, so the only copy left is the result, which the caller owns.
 */
#include "cli/hushwren-cli/wav_file.h"

#include <QFile>
#include <QSaveFile>

#include "core/errors.h"
#include "services/voice/voice_pcm_normalizer.h"

namespace hushwren::cli {

namespace {

constexpr const char* kNotWav = "语音不是受支持的音频格式";
// A recording of 30 s at 16 kHz stereo PCM16 is under 2 MiB; anything far larger is not one.
constexpr qint64 kLargestFile = 64 * 1024 * 1024;

// Little-endian reads with no bounds check: callers must already know that four (or two) bytes
// exist at `at`.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
bool tagAt(const Bytes& b, std::size_t at, const char* tag) { return std::equal(tag, tag + 4, b.begin() + long(at)); }

}  // namespace

Bytes readMonoPcm16(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileError("cannot read " + path.toStdString());
    // Checked before readAll, so an oversized file is never loaded into memory.
    if (file.size() > kLargestFile) throw FormatError(kNotWav);
    QByteArray raw = file.readAll();
    Bytes bytes(raw.begin(), raw.end());
    // The QByteArray is wiped at once; from here on only `bytes` holds the file's contents.
    secureZero(raw.data(), std::size_t(raw.size()));
    if (bytes.size() < 12 || !tagAt(bytes, 0, "RIFF") || !tagAt(bytes, 8, "WAVE")) {
        secureZero(bytes);
        throw FormatError(kNotWav);
    }
    int channels = 0, bits = 0, rate = 0;
    bool pcm = false, haveFormat = false;
    std::optional<std::pair<std::size_t, std::size_t>> data;  // offset, length
    // Each chunk is an 8-byte header (a 4-byte tag and a 4-byte little-endian length) followed by
    // its body. A length that runs past the end of the file stops the walk and keeps whatever was
    // found before it.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::size_t length = le32(bytes, at + 4);
        const std::size_t body = at + 8;
        // Written as a subtraction so that body + length cannot overflow; the loop condition
        // already ensures body <= size.
        if (length > bytes.size() - body) break;
        if (tagAt(bytes, at, "fmt ") && length >= 16) {
            const std::uint16_t format = le16(bytes, body);
            // 1 is PCM; 0xFFFE (extensible) names its format in the first two bytes of the GUID.
            pcm = format == 1 || (format == 0xFFFE && length >= 40 && le16(bytes, body + 24) == 1);
            channels = le16(bytes, body + 2);
            rate = int(le32(bytes, body + 4));
            bits = le16(bytes, body + 14);
            haveFormat = true;
        } else if (tagAt(bytes, at, "data")) {
            // Only the first data chunk is used, and nothing after it is read, so a fmt chunk
            // placed after the data chunk leaves haveFormat false.
            data.emplace(body, length);
            break;
        }
        // An odd-length body is followed by a pad byte: a 5-byte chunk at 12 moves the walk to 12
        // + 8 + 5 + 1 = 26.
        at = body + length + (length & 1);
    }
    if (!haveFormat || !pcm || !data) {
        secureZero(bytes);
        throw FormatError(kNotWav);
    }
    VoicePcmNormalizer normalizer;
    Bytes mono;
    try {
        // Only the question "16 bits or not" is passed on; the normaliser raises its own error for
        // a format it does not accept.
        normalizer.configure(channels, bits == 16, rate);
        mono = normalizer.add(ByteView(bytes.data() + data->first, data->second));
        normalizer.finish();
    } catch (...) {
        secureZero(bytes);
        secureZero(mono);
        throw;
    }
    secureZero(bytes);
    return mono;
}

void writeWholeFile(const QString& path, ByteView bytes) {
    // QSaveFile writes to a temporary file and replaces `path` only on commit, so a failed or
    // short write leaves any existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()) ||
        !file.commit()) {
        throw FileError("cannot write " + path.toStdString());
    }
}

}  // namespace hushwren::cli
