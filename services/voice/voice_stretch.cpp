#include "services/voice/voice_stretch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "services/voice/audio_scrub.h"
#include "services/voice/voice_simd.h"

namespace hushwren {
namespace {

constexpr long kWindow = 8192;    // output samples a sliding window holds; a hop needs 640 of them
constexpr int kScorePoints = 80;  // every 4th sample of the 320-sample overlap
constexpr int kCandidatesPerPass = 16;
constexpr int kMaxCandidates = kStretchSearch + 1;  // ±128 in steps of 2
// Rounded up to an even count: the eight-lane kernel takes two passes at once.
constexpr int kMaxPasses = (kMaxCandidates + 2 * kCandidatesPerPass - 1) / (2 * kCandidatesPerPass) * 2;
constexpr int kParitySamples = kMaxPasses * kCandidatesPerPass + 2 * (kScorePoints - 1);
// Input a hop reads: the candidates' span (or the padded parity samples) and one segment.
constexpr long kHopInput = std::max(2L * kParitySamples, 2 * kStretchSearch + kStretchSegment);

// Raised-cosine cross-fade weights w(k) = 0.5 − 0.5 cos(π k / 320).
const std::array<double, kStretchHop>& crossFadeWeights() {
    static const std::array<double, kStretchHop> weights = [] {
        std::array<double, kStretchHop> w{};
        for (long k = 0; k < kStretchHop; ++k) {
            w[k] = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) / 320.0);
        }
        return w;
    }();
    return weights;
}

// Cross-correlation and energy of candidates c = 0 … passes × 16 − 1, where candidate c reads
// samples[c + 2m] and squares[c + 2m] for m = 0 … 79 (samples holds every second input sample
// from the first candidate on) against written[m]. Four candidates share a vector; each lane
// sums its own terms from m = 0 upwards, as the plain loop does.
HUSHWREN_VOICE_KERNEL
void correlateCandidates(const double* samples, const double* squares, const double* written, int passes,
                         double* cross, double* energy) {
#if HUSHWREN_VOICE_VECTORS
    using voice_simd::V4d;
    for (int pass = 0; pass < passes; ++pass) {
        const int first = pass * kCandidatesPerPass;
        V4d e0 = {1e-12, 1e-12, 1e-12, 1e-12};
        V4d e1 = e0, e2 = e0, e3 = e0;
        V4d c0 = {0, 0, 0, 0};
        V4d c1 = c0, c2 = c0, c3 = c0;
        for (int m = 0; m < kScorePoints; ++m) {
            const double o = written[m];
            const V4d ov = {o, o, o, o};
            const int at = first + 2 * m;
            V4d s0, s1, s2, s3, q0, q1, q2, q3;
            HUSHWREN_V4D_LOAD(s0, samples + at);
            HUSHWREN_V4D_LOAD(s1, samples + at + 4);
            HUSHWREN_V4D_LOAD(s2, samples + at + 8);
            HUSHWREN_V4D_LOAD(s3, samples + at + 12);
            HUSHWREN_V4D_LOAD(q0, squares + at);
            HUSHWREN_V4D_LOAD(q1, squares + at + 4);
            HUSHWREN_V4D_LOAD(q2, squares + at + 8);
            HUSHWREN_V4D_LOAD(q3, squares + at + 12);
            e0 += q0;
            e1 += q1;
            e2 += q2;
            e3 += q3;
            c0 += ov * s0;
            c1 += ov * s1;
            c2 += ov * s2;
            c3 += ov * s3;
        }
        HUSHWREN_V4D_STORE(energy + first, e0);
        HUSHWREN_V4D_STORE(energy + first + 4, e1);
        HUSHWREN_V4D_STORE(energy + first + 8, e2);
        HUSHWREN_V4D_STORE(energy + first + 12, e3);
        HUSHWREN_V4D_STORE(cross + first, c0);
        HUSHWREN_V4D_STORE(cross + first + 4, c1);
        HUSHWREN_V4D_STORE(cross + first + 8, c2);
        HUSHWREN_V4D_STORE(cross + first + 12, c3);
    }
#else
    for (int c = 0; c < passes * kCandidatesPerPass; ++c) {
        double e = 1e-12;
        double x = 0;
        for (int m = 0; m < kScorePoints; ++m) {
            e += squares[c + 2 * m];
            x += written[m] * samples[c + 2 * m];
        }
        energy[c] = e;
        cross[c] = x;
    }
#endif
}

HUSHWREN_VOICE_KERNEL
void decodeSamples(const std::uint8_t* pcm, long count, float* out) {
    for (long k = 0; k < count; ++k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::int16_t value;
        std::memcpy(&value, pcm + 2 * k, sizeof value);
#else
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * k] | (pcm[2 * k + 1] << 8)));
#endif
        out[k] = static_cast<float>(value / 32768.0);
    }
}

// Every second sample of input from the first on, and its square, as doubles.
HUSHWREN_VOICE_KERNEL
void paritySamples(const float* input, int count, double* samples, double* squares) {
    for (int q = 0; q < count; ++q) {
        const double v = input[2 * q];
        samples[q] = v;
        squares[q] = v * v;
    }
}

// The score of candidates j = from + 2k for k = 0 … count − 1 around the nominal position p.
HUSHWREN_VOICE_KERNEL
void scoreCandidates(const double* cross, const double* energy, int count, int fromMinusP, double* scores) {
    for (int k = 0; k < count; ++k) {
        scores[k] = cross[k] / std::sqrt(energy[k]) - static_cast<double>(std::abs(fromMinusP + 2 * k)) * 1e-8;
    }
}

// The segment laid at out: the first half cross-faded into what is there (each result a float),
// the second half copied.
HUSHWREN_VOICE_KERNEL
void laySegment(double* out, const float* in, const double* weights) {
    for (long k = 0; k < kStretchHop; ++k) {
        const double w = weights[k];
        out[k] = static_cast<float>(out[k] * (1.0 - w) + static_cast<double>(in[k]) * w);
    }
    for (long k = kStretchHop; k < kStretchSegment; ++k) out[k] = in[k];
}

#if HUSHWREN_VOICE_AVX512
// The same for an even number of passes, 32 candidates at a time in eight-lane vectors.
HUSHWREN_VOICE_KERNEL_512
void correlateCandidates512(const double* samples, const double* squares, const double* written, int passes,
                            double* cross, double* energy) {
    using voice_simd::V8d;
    for (int pass = 0; pass < passes; pass += 2) {
        const int first = pass * kCandidatesPerPass;
        V8d e[4], c[4];
        for (int v = 0; v < 4; ++v) {
            e[v] = V8d{1e-12, 1e-12, 1e-12, 1e-12, 1e-12, 1e-12, 1e-12, 1e-12};
            c[v] = V8d{0, 0, 0, 0, 0, 0, 0, 0};
        }
        for (int m = 0; m < kScorePoints; ++m) {
            const double o = written[m];
            const V8d ov = {o, o, o, o, o, o, o, o};
            const int at = first + 2 * m;
            for (int v = 0; v < 4; ++v) {
                V8d sv, qv;
                HUSHWREN_V8D_LOAD(sv, samples + at + 8 * v);
                HUSHWREN_V8D_LOAD(qv, squares + at + 8 * v);
                e[v] += qv;
                c[v] += ov * sv;
            }
        }
        for (int v = 0; v < 4; ++v) {
            HUSHWREN_V8D_STORE(energy + first + 8 * v, e[v]);
            HUSHWREN_V8D_STORE(cross + first + 8 * v, c[v]);
        }
    }
}
#endif

}  // namespace

void StretchInput::decodePcm16(const std::uint8_t* pcm, long count, float* out) { decodeSamples(pcm, count, out); }

#if HUSHWREN_VOICE_AVX512
bool voice_simd::hasVoiceAvx512() {
    static const bool usable = __builtin_cpu_supports("avx512f") && std::getenv("HUSHWREN_VOICE_NO_AVX512") == nullptr;
    return usable;
}
#endif

// One hop's search data; it holds input samples, so it is zeroed when the stream ends.
struct StretchStream::Scratch {
    std::array<float, kHopInput> input{};  // input[k] is sample first + k, 0 past the end
    std::array<double, kParitySamples> samples{};
    std::array<double, kParitySamples> squares{};
    std::array<double, kScorePoints> written{};
    std::array<double, kMaxPasses * kCandidatesPerPass> cross{};
    std::array<double, kMaxPasses * kCandidatesPerPass> energy{};
    std::array<double, kMaxPasses * kCandidatesPerPass> scores{};

    ~Scratch() {
        secureZero(input.data(), sizeof input);
        secureZero(samples.data(), sizeof samples);
        secureZero(squares.data(), sizeof squares);
        secureZero(written.data(), sizeof written);
        secureZero(cross.data(), sizeof cross);
        secureZero(energy.data(), sizeof energy);
        secureZero(scores.data(), sizeof scores);
    }
};

StretchStream::StretchStream(StretchInput input, double ratio, Window window)
    : _x(input), _ratio(ratio), _n(input.size()), _scratch(std::make_unique<Scratch>()) {
    if (!std::isfinite(ratio) || ratio <= 0 || static_cast<double>(_n) * ratio > 2147483647.0) {
        throw std::invalid_argument("Invalid stretch ratio");
    }
    _target = static_cast<long>(std::round(static_cast<double>(_n) * ratio));
    _maxStart = std::max(0L, _n - kStretchSegment);
    // A whole window has room for the last segment, which may reach 640 samples past the target.
    _windowSize = window == Window::Whole ? _target + kStretchSegment : kWindow;
    // Every hop cross-fades into values the hop before it wrote, so only the first segment (past
    // a short input) needs zeros; a sliding window is zeroed whole, as it is small.
    _window = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(_windowSize));
    float* first = _scratch->input.data();
    const long copied = std::min(_n, kStretchSegment);
    _x.copy(0, copied, first);
    std::copy(first, first + copied, _window.get());
    std::fill(_window.get() + copied, _window.get() + (window == Window::Whole ? kStretchSegment : _windowSize), 0.0);
    secureZero(first, static_cast<std::size_t>(copied) * sizeof(float));
}

StretchStream::~StretchStream() { secureZero(_window.get(), static_cast<std::size_t>(_windowSize) * sizeof(double)); }

void StretchStream::release(long index) { _released = std::max(_released, index); }

void StretchStream::_ensureWindow(long end) {
    if (end <= _base + _windowSize) return;
    const long start = std::min(_released, _next);
    if (end - start > _windowSize) throw std::logic_error("stretch window overrun");
    const long kept = _base + _windowSize - start;
    std::memmove(_window.get(), _window.get() + (start - _base), static_cast<std::size_t>(kept) * sizeof(double));
    secureZero(_window.get() + kept, static_cast<std::size_t>(_windowSize - kept) * sizeof(double));
    _base = start;
}

void StretchStream::_loadInput(long first, long end) {
    float* input = _scratch->input.data();
    const long available = std::clamp(_n - first, 0L, end - first);
    if (available > 0) _x.copy(first, available, input);
    std::fill(input + available, input + (end - first), 0.0f);
}

void StretchStream::hop() {
    const long i = _next;
    _ensureWindow(i + kStretchSegment);
    double* out = _window.get() + (i - _base);  // out[k] is output i + k, a float held as a double
    Scratch& s = *_scratch;

    const long p = static_cast<long>(std::round(static_cast<double>(i) / _ratio));
    long c = std::clamp(p, 0L, _maxStart);
    const long from = std::max(p - kStretchSearch, 0L);
    const long to = std::min(_n - kStretchSegment, p + kStretchSearch);
    const float* in = nullptr;  // in[k] is input sample c + k
    if (from <= to) {
        const int candidates = static_cast<int>((to - from) / 2 + 1);
#if HUSHWREN_VOICE_AVX512
        const bool wide = voice_simd::hasVoiceAvx512();
#else
        const bool wide = false;
#endif
        int passes = (candidates + kCandidatesPerPass - 1) / kCandidatesPerPass;
        if (wide) passes += passes % 2;
        const int used = passes * kCandidatesPerPass + 2 * (kScorePoints - 1);
        _loadInput(from, std::max(from + 2L * used, to + kStretchSegment));
        paritySamples(s.input.data(), used, s.samples.data(), s.squares.data());
        for (int m = 0; m < kScorePoints; ++m) s.written[m] = out[4 * m];
#if HUSHWREN_VOICE_AVX512
        if (wide) {
            correlateCandidates512(s.samples.data(), s.squares.data(), s.written.data(), passes, s.cross.data(),
                                   s.energy.data());
        } else {
            correlateCandidates(s.samples.data(), s.squares.data(), s.written.data(), passes, s.cross.data(),
                                s.energy.data());
        }
#else
        correlateCandidates(s.samples.data(), s.squares.data(), s.written.data(), passes, s.cross.data(),
                            s.energy.data());
#endif
        scoreCandidates(s.cross.data(), s.energy.data(), candidates, static_cast<int>(from - p), s.scores.data());
        double best = -std::numeric_limits<double>::infinity();
        for (int k = 0; k < candidates; ++k) {
            if (s.scores[k] > best) {  // the first of equal scores wins
                best = s.scores[k];
                c = from + 2L * k;
            }
        }
        in = s.input.data() + (c - from);
    } else {
        _loadInput(c, c + kStretchSegment);
        in = s.input.data();
    }

    // The output is target + 640 long and i < target, so the whole segment fits.
    laySegment(out, in, crossFadeWeights().data());
    _next += kStretchHop;
}

std::vector<float> _stretch(std::span<const float> x, double ratio) {
    StretchStream stream(StretchInput::samples(x), ratio);
    std::vector<float> result(static_cast<std::size_t>(stream.target()));
    SampleScrubber scrubOnFailure(result);
    long copied = 0;
    auto take = [&] {
        const long end = stream.finalEnd();
        std::copy(stream.window() + (copied - stream.windowStart()), stream.window() + (end - stream.windowStart()),
                  result.begin() + copied);
        copied = end;
        stream.release(copied);
    };
    take();
    while (!stream.done()) {
        stream.hop();
        take();
    }
    std::vector<float> out = std::move(result);  // result is now empty; nothing left to scrub
    return out;
}

}  // namespace hushwren
