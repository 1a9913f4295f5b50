// Overwriting audio with zeros once it is no longer needed. Every buffer that held raw or
// processed voice samples passes through here, also when the step that used it fails.
#pragma once

#include <vector>

#include "core/bytes.h"

namespace hushwren {

inline void scrubSamples(std::vector<float>& samples) {
    secureZero(samples.data(), samples.size() * sizeof(float));
}

// Zeroes a sample buffer when the scope ends, whichever way it ends.
class SampleScrubber {
public:
    explicit SampleScrubber(std::vector<float>& samples) : _samples(samples) {}
    ~SampleScrubber() { scrubSamples(_samples); }
    SampleScrubber(const SampleScrubber&) = delete;
    SampleScrubber& operator=(const SampleScrubber&) = delete;

private:
    std::vector<float>& _samples;
};

// Zeroes a byte buffer when the scope ends, whichever way it ends.
class ByteScrubber {
public:
    explicit ByteScrubber(Bytes& bytes) : _bytes(bytes) {}
    ~ByteScrubber() { secureZero(_bytes); }
    ByteScrubber(const ByteScrubber&) = delete;
    ByteScrubber& operator=(const ByteScrubber&) = delete;

private:
    Bytes& _bytes;
};

}  // namespace hushwren
