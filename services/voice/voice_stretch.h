// Time stretch by waveform-similarity overlap-add: the same sound, round(n × ratio) samples long,
// at the same pitch. Segments of 640 samples (40 ms) are laid every 320 samples (20 ms) with a
// 320-sample raised-cosine cross-fade; each segment starts where the input best matches what is
// already written, searched ±128 samples around the nominal position in steps of 2.
//
// Deterministic to the bit: samples are stored as float, every weight, sum and score is a double,
// and every sum runs left to right. StretchStream produces the result hop by hop in a sliding
// window, so that a consumer (the resampler) can take it without the whole stretched signal ever
// being held; _stretch collects it. Every buffer that held samples is zeroed when dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/bytes.h"

namespace hushwren {

inline constexpr long kStretchSegment = 640;
inline constexpr long kStretchHop = 320;
inline constexpr long kStretchSearch = 128;

// The samples a stretch reads: floats, or mono PCM16 read as value / 32,768 (the decoder's
// values), so that a recording need not be decoded into a buffer first.
class StretchInput {
public:
    static StretchInput samples(std::span<const float> x) { return StretchInput(x.data(), nullptr, static_cast<long>(x.size())); }
    static StretchInput pcm16(ByteView pcm) { return StretchInput(nullptr, pcm.data(), static_cast<long>(pcm.size() / 2)); }

    [[nodiscard]] long size() const { return _size; }
    // Samples first … first + count − 1 (all below size()) into out.
    void copy(long first, long count, float* out) const {
        if (_floats != nullptr) {
            for (long k = 0; k < count; ++k) out[k] = _floats[first + k];
            return;
        }
        decodePcm16(_pcm + 2 * first, count, out);
    }
    // count mono PCM16 samples at pcm as value / 32,768.
    static void decodePcm16(const std::uint8_t* pcm, long count, float* out);

private:
    StretchInput(const float* floats, const std::uint8_t* pcm, long size) : _floats(floats), _pcm(pcm), _size(size) {}
    const float* _floats;
    const std::uint8_t* _pcm;
    long _size;
};

// The stretch of one input, one hop at a time. Output index k (0 ≤ k < target()) is final once
// k < finalEnd(); the window keeps every index from the lowest one not yet released.
class StretchStream {
public:
    // How much of the output the window holds: a sliding part, or all of it at once (then
    // windowStart() stays 0 and window() never moves, so another thread may read the final part
    // while hop() writes beyond it).
    enum class Window { Sliding, Whole };

    // ratio must be finite and > 0, and n × ratio at most 2^31 − 1 (std::invalid_argument
    // otherwise). The input must outlive the stream.
    StretchStream(StretchInput input, double ratio, Window window = Window::Sliding);
    ~StretchStream();
    StretchStream(const StretchStream&) = delete;
    StretchStream& operator=(const StretchStream&) = delete;

    [[nodiscard]] long target() const { return _target; }
    [[nodiscard]] bool done() const { return _next >= _target; }
    // Lays the next segment; only while !done().
    void hop();
    [[nodiscard]] long finalEnd() const { return _next < _target ? _next : _target; }
    // Output indices below index will not be read again.
    void release(long index);
    // The window: window()[k − windowStart()] is output k for windowStart() ≤ k < finalEnd().
    // Every value is a float (the output's precision) held as a double, so that a consumer reads
    // it without converting each time.
    [[nodiscard]] const double* window() const { return _window.get(); }
    [[nodiscard]] long windowStart() const { return _base; }

private:
    struct Scratch;
    void _ensureWindow(long end);
    // Input samples first … end − 1 into the hop's scratch, zeros past the end of the input.
    void _loadInput(long first, long end);

    StretchInput _x;
    double _ratio;
    long _n;
    long _target;
    long _maxStart;
    long _next = kStretchHop;
    long _base = 0;
    long _released = 0;
    long _windowSize;
    std::unique_ptr<double[]> _window;  // _windowSize values
    std::unique_ptr<Scratch> _scratch;
};

// The whole stretch of x as one buffer of round(n × ratio) samples. The caller owns (and zeroes)
// the result.
std::vector<float> _stretch(std::span<const float> x, double ratio);

}  // namespace hushwren
