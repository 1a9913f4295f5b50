// Resampling by windowed-sinc interpolation: 64 taps, 256 fractional phases, a Blackman window
// and a cut-off of 0.45 / max(ratio, 1) cycles per input sample. Output sample i is read at input
// position i × ratio; taps before the first or after the last input sample reuse that edge
// sample. Deterministic to the bit: the table, and every sum, is a double summed left to right.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace hushwren {

inline constexpr int kResampleTaps = 64;
inline constexpr int kResamplePhases = 256;
inline constexpr std::size_t kResampleMaxCount = 960000;

// count samples of x read at ratio × its speed. x must not be empty, ratio must be finite and
// > 0, count must be 1..960,000; otherwise std::invalid_argument "Invalid resampling dimensions".
std::vector<float> resampleVoice(std::span<const float> x, std::size_t count, double ratio);

// The same into a buffer of count = out.size() samples, which is fully overwritten.
void resampleVoiceInto(std::span<const float> x, double ratio, std::span<float> out);

// The normalised filter table of one ratio, [phase][tap].
std::vector<double> resampleTable(double ratio);

// The interpolator of one ratio, for a caller that hands it the input piece by piece.
class SincResampler {
public:
    // Outputs computed together; a caller handing over ranges in multiples of it keeps the
    // fast path.
    static constexpr std::size_t kBlock = 32;

    // ratio must be finite and > 0 (checked by the callers above).
    explicit SincResampler(double ratio);

    // The input index that tap 0 of output i reads, before clamping to the input.
    [[nodiscard]] long firstTap(std::size_t i) const;

    // Writes outputs first … last − 1 of an input of length samples to out[0 …]. Input sample k
    // is x[k − offset] (floats held as doubles); x must hold every sample these outputs read
    // after clamping to 0 … length − 1.
    void produce(const double* x, long offset, long length, std::size_t first, std::size_t last, float* out) const;

private:
    struct AlignedFree {
        void operator()(double* table) const;
    };

    double _ratio;
    std::unique_ptr<double[], AlignedFree> _table;  // 64-byte aligned, so a row loads whole
};

}  // namespace hushwren
