// WAV files for the voice commands: reading the 16 kHz PCM16 samples (mono, or stereo folded to
// mono) of any RIFF WAV file that holds them, and writing bytes to a file whole.
#pragma once

#include <QString>

#include "core/bytes.h"

namespace hushwren::cli {

// The mono PCM16 samples of the file. FileError when it cannot be read; FormatError "语音不是受支持
// 的音频格式" when it is not a RIFF WAV with a PCM format chunk and a data chunk; the normaliser's
// own sentence when the format is not 16 kHz PCM16 with one or two channels. The caller zeroes
// the result.
Bytes readMonoPcm16(const QString& path);

// Writes the bytes to `path` through a temporary file renamed into place; FileError on failure.
void writeWholeFile(const QString& path, ByteView bytes);

// A file could not be read or written; the text names the file.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace hushwren::cli
