#include "services/voice/voice_resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "core/bytes.h"
#include "services/voice/voice_simd.h"

namespace hushwren {
namespace {

constexpr int kCentre = 31;  // tap j reads input d + j − 31
constexpr int kLanes = 8;  // outputs transposed together
constexpr std::size_t kTableSize = static_cast<std::size_t>(kResamplePhases) * kResampleTaps;

double tapTime(int phase, int tap) { return static_cast<double>(tap - kCentre) - static_cast<double>(phase) / 256.0; }

// The window 0.42 + 0.5 cos(π t / 32) + 0.08 cos(2π t / 32) at every tap of every phase; it does
// not depend on the ratio, so it is computed once.
const std::vector<double>& windowTable() {
    static const std::vector<double> table = [] {
        constexpr double pi = std::numbers::pi;
        std::vector<double> w(kTableSize);
        for (int p = 0; p < kResamplePhases; ++p) {
            for (int j = 0; j < kResampleTaps; ++j) {
                const double t = tapTime(p, j);
                w[static_cast<std::size_t>(p) * kResampleTaps + j] =
                    0.42 + 0.5 * std::cos(pi * t / 32) + 0.08 * std::cos(2 * pi * t / 32);
            }
        }
        return w;
    }();
    return table;
}

struct Tap {
    long base;  // input index of tap 0: d − 31
    int phase;
};

// position = i × ratio ≥ 0, so floor is truncation. Past the end of the input every tap reads
// the last sample, so a position beyond length + 64 is treated as length + 64; that keeps the
// index arithmetic in range.
Tap tapFor(std::size_t i, double ratio, long length) {
    const double position = static_cast<double>(i) * ratio;
    const double d = position < 4.0e15 ? static_cast<double>(static_cast<long long>(position)) : std::floor(position);
    const double scaled = (position - d) * 256;
    const int phase = std::min(static_cast<int>(scaled), kResamplePhases - 1);
    const double capped = std::min(d, static_cast<double>(length) + 64.0);
    return {static_cast<long>(capped) - kCentre, phase};
}

// One output with every tap index clamped to the input.
float clampedOutput(const double* x, long offset, long length, const double* table, Tap tap) {
    const double* taps = table + static_cast<std::size_t>(tap.phase) * kResampleTaps;
    double sum = 0.0;
    for (int j = 0; j < kResampleTaps; ++j) {
        sum += x[std::clamp(tap.base + j, 0L, length - 1) - offset] * taps[j];
    }
    return static_cast<float>(sum);
}

// The input pointers and table rows of outputs i … i + kGroup − 1, all inside an input of fewer
// than 2^31 samples: tapFor's arithmetic, four outputs at a time (truncation to 32 bits is exact
// there).
HUSHWREN_VOICE_KERNEL
void groupTaps(std::size_t i, double ratio, const double* x, long offset, const double* table,
               const double** sources, const double** rows);

// Outputs whose taps all lie inside the input, kGroup at a time; the table rows start on a cache
// line. The products of each output are formed four taps at a time, then transposed so
// that lane l of an accumulator adds output l's products in tap order, exactly as the plain loop
// does. Each output's sum is one chain of 64 dependent additions, so the group keeps several
// chains going at once.
constexpr int kGroup = static_cast<int>(SincResampler::kBlock);
static_assert(kGroup % (2 * kLanes) == 0);

HUSHWREN_VOICE_KERNEL
void interiorGroup(const double* const* sources, const double* const* rows, float* out) {
#if HUSHWREN_VOICE_VECTORS
    using voice_simd::V4d;
    constexpr int kSets = kGroup / kLanes;
    for (int half = 0; half < kSets; half += 2) {  // two sets of eight outputs: four chains
        V4d sums[4] = {};
        for (int k = 0; k < kResampleTaps; k += 4) {
#pragma GCC unroll 2
            for (int set = 0; set < 2; ++set) {
                const int o = (half + set) * kLanes;
                V4d r[kLanes];
                for (int l = 0; l < kLanes; ++l) {
                    V4d xv, t;
                    HUSHWREN_V4D_LOAD(xv, sources[o + l] + k);
                    HUSHWREN_V4D_LOAD(t, static_cast<const double*>(__builtin_assume_aligned(rows[o + l] + k, 32)));
                    r[l] = xv * t;
                }
                // 4 × 4 transposes: after them, column t of each group holds tap k + t of its outputs.
                const V4d a0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
                const V4d a1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
                const V4d a2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
                const V4d a3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
                const V4d b0 = __builtin_shufflevector(r[4], r[5], 0, 4, 2, 6);
                const V4d b1 = __builtin_shufflevector(r[4], r[5], 1, 5, 3, 7);
                const V4d b2 = __builtin_shufflevector(r[6], r[7], 0, 4, 2, 6);
                const V4d b3 = __builtin_shufflevector(r[6], r[7], 1, 5, 3, 7);
                V4d& sumA = sums[2 * set];
                V4d& sumB = sums[2 * set + 1];
                sumA += __builtin_shufflevector(a0, a2, 0, 1, 4, 5);
                sumB += __builtin_shufflevector(b0, b2, 0, 1, 4, 5);
                sumA += __builtin_shufflevector(a1, a3, 0, 1, 4, 5);
                sumB += __builtin_shufflevector(b1, b3, 0, 1, 4, 5);
                sumA += __builtin_shufflevector(a0, a2, 2, 3, 6, 7);
                sumB += __builtin_shufflevector(b0, b2, 2, 3, 6, 7);
                sumA += __builtin_shufflevector(a1, a3, 2, 3, 6, 7);
                sumB += __builtin_shufflevector(b1, b3, 2, 3, 6, 7);
            }
        }
        for (int set = 0; set < 2; ++set) {
            float* o = out + (half + set) * kLanes;
            for (int l = 0; l < 4; ++l) {
                o[l] = static_cast<float>(sums[2 * set][l]);
                o[4 + l] = static_cast<float>(sums[2 * set + 1][l]);
            }
        }
    }
#else
    for (int l = 0; l < kGroup; ++l) {
        double sum = 0.0;
        for (int j = 0; j < kResampleTaps; ++j) sum += sources[l][j] * rows[l][j];
        out[l] = static_cast<float>(sum);
    }
#endif
}

#if HUSHWREN_VOICE_AVX512
// The same group, eight taps of eight outputs at a time in eight-lane vectors: an 8 × 8
// transpose of the products puts tap k + t of each output in column t, added in tap order.
HUSHWREN_VOICE_KERNEL_512
void interiorGroup512(const double* const* sources, const double* const* rows, float* out) {
    using voice_simd::V8d;
    constexpr int kSets = kGroup / kLanes;
    V8d sums[kSets] = {};
    for (int k = 0; k < kResampleTaps; k += 8) {
#pragma GCC unroll 4
        for (int set = 0; set < kSets; ++set) {
            const int o = set * kLanes;
            V8d r[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                V8d xv, t;
                HUSHWREN_V8D_LOAD(xv, sources[o + l] + k);
                HUSHWREN_V8D_LOAD(t, static_cast<const double*>(__builtin_assume_aligned(rows[o + l] + k, 64)));
                r[l] = xv * t;
            }
            // Pairs of outputs interleaved: t0 holds taps 0, 2, 4, 6 of outputs 0 and 1, t1 taps 1, 3, 5, 7.
            const V8d t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 2, 10, 4, 12, 6, 14);
            const V8d t1 = __builtin_shufflevector(r[0], r[1], 1, 9, 3, 11, 5, 13, 7, 15);
            const V8d t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 2, 10, 4, 12, 6, 14);
            const V8d t3 = __builtin_shufflevector(r[2], r[3], 1, 9, 3, 11, 5, 13, 7, 15);
            const V8d t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 2, 10, 4, 12, 6, 14);
            const V8d t5 = __builtin_shufflevector(r[4], r[5], 1, 9, 3, 11, 5, 13, 7, 15);
            const V8d t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 2, 10, 4, 12, 6, 14);
            const V8d t7 = __builtin_shufflevector(r[6], r[7], 1, 9, 3, 11, 5, 13, 7, 15);
            // Outputs 0 … 3 (u) and 4 … 7 (v): taps 0|4, 2|6, 1|5 and 3|7 in the two halves.
            const V8d u04 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
            const V8d u26 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
            const V8d u15 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
            const V8d u37 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
            const V8d v04 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
            const V8d v26 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
            const V8d v15 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
            const V8d v37 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
            V8d& sum = sums[set];
            sum += __builtin_shufflevector(u04, v04, 0, 1, 2, 3, 8, 9, 10, 11);
            sum += __builtin_shufflevector(u15, v15, 0, 1, 2, 3, 8, 9, 10, 11);
            sum += __builtin_shufflevector(u26, v26, 0, 1, 2, 3, 8, 9, 10, 11);
            sum += __builtin_shufflevector(u37, v37, 0, 1, 2, 3, 8, 9, 10, 11);
            sum += __builtin_shufflevector(u04, v04, 4, 5, 6, 7, 12, 13, 14, 15);
            sum += __builtin_shufflevector(u15, v15, 4, 5, 6, 7, 12, 13, 14, 15);
            sum += __builtin_shufflevector(u26, v26, 4, 5, 6, 7, 12, 13, 14, 15);
            sum += __builtin_shufflevector(u37, v37, 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }
    for (int set = 0; set < kSets; ++set) {
        for (int l = 0; l < kLanes; ++l) out[set * kLanes + l] = static_cast<float>(sums[set][l]);
    }
}
#endif

HUSHWREN_VOICE_KERNEL
void groupTaps(std::size_t i, double ratio, const double* x, long offset, const double* table,
               const double** sources, const double** rows) {
#if HUSHWREN_VOICE_VECTORS
    using voice_simd::V4d;
    using V4i = int __attribute__((vector_size(16)));
    const double first = static_cast<double>(i);
    for (int l = 0; l < kGroup; l += 4) {
        const V4d index = {first + l, first + (l + 1), first + (l + 2), first + (l + 3)};
        const V4d position = index * ratio;
        const V4i whole = __builtin_convertvector(position, V4i);  // toward zero, as position ≥ 0
        const V4d scaled = (position - __builtin_convertvector(whole, V4d)) * 256;
        V4i phase = __builtin_convertvector(scaled, V4i);
        phase = phase > kResamplePhases - 1 ? kResamplePhases - 1 : phase;
        for (int k = 0; k < 4; ++k) {
            sources[l + k] = x + (static_cast<long>(whole[k]) - kCentre - offset);
            rows[l + k] = table + static_cast<std::size_t>(phase[k]) * kResampleTaps;
        }
    }
#else
    for (int l = 0; l < kGroup; ++l) {
        const Tap tap = tapFor(i + static_cast<std::size_t>(l), ratio, std::numeric_limits<long>::max() / 4);
        sources[l] = x + (tap.base - offset);
        rows[l] = table + static_cast<std::size_t>(tap.phase) * kResampleTaps;
    }
#endif
}

}  // namespace

std::vector<double> resampleTable(double ratio) {
    constexpr double pi = std::numbers::pi;
    const double fc = 0.45 / std::max(ratio, 1.0);
    const std::vector<double>& window = windowTable();
    std::vector<double> table(kTableSize);
    for (int p = 0; p < kResamplePhases; ++p) {
        double* taps = table.data() + static_cast<std::size_t>(p) * kResampleTaps;
        const double* w = window.data() + static_cast<std::size_t>(p) * kResampleTaps;
        double sum = 0.0;
        for (int j = 0; j < kResampleTaps; ++j) {
            const double t = tapTime(p, j);
            double h = std::abs(t) >= 1e-9 ? std::sin(2 * pi * fc * t) / (pi * t) : 2 * fc;
            h *= w[j];
            taps[j] = h;
            sum += h;
        }
        for (int j = 0; j < kResampleTaps; ++j) taps[j] /= sum;
    }
    return table;
}

constexpr std::align_val_t kTableAlignment{64};

void SincResampler::AlignedFree::operator()(double* table) const { ::operator delete[](table, kTableAlignment); }

SincResampler::SincResampler(double ratio)
    : _ratio(ratio),
      _table(static_cast<double*>(::operator new[](kTableSize * sizeof(double), kTableAlignment))) {
    const std::vector<double> table = resampleTable(ratio);
    std::copy(table.begin(), table.end(), _table.get());
}

long SincResampler::firstTap(std::size_t i) const {
    return tapFor(i, _ratio, std::numeric_limits<long>::max() / 4).base;
}

void SincResampler::produce(const double* x, long offset, long length, std::size_t first, std::size_t last,
                            float* out) const {
    const double* table = _table.get();
    auto inside = [&](const Tap& tap) { return tap.base >= 0 && tap.base + kResampleTaps <= length; };
#if HUSHWREN_VOICE_AVX512
    const bool wide = voice_simd::hasVoiceAvx512();
#endif
    const double* sources[kGroup];
    const double* rows[kGroup];
    std::size_t i = first;
    for (; i + kGroup <= last; i += kGroup) {
        // Positions grow with i: when the first and the last output of the group are inside the
        // input, all are.
        if (!inside(tapFor(i, _ratio, length)) || !inside(tapFor(i + kGroup - 1, _ratio, length)) ||
            length > std::numeric_limits<int>::max()) {
            for (int l = 0; l < kGroup; ++l) {
                out[i - first + l] = clampedOutput(x, offset, length, table, tapFor(i + l, _ratio, length));
            }
            continue;
        }
        groupTaps(i, _ratio, x, offset, table, sources, rows);
#if HUSHWREN_VOICE_AVX512
        if (wide) {
            interiorGroup512(sources, rows, out + (i - first));
            continue;
        }
#endif
        interiorGroup(sources, rows, out + (i - first));
    }
    for (; i < last; ++i) out[i - first] = clampedOutput(x, offset, length, table, tapFor(i, _ratio, length));
}

void resampleVoiceInto(std::span<const float> x, double ratio, std::span<float> out) {
    if (x.empty() || !std::isfinite(ratio) || ratio <= 0 || out.empty() || out.size() > kResampleMaxCount) {
        throw std::invalid_argument("Invalid resampling dimensions");
    }
    std::vector<double> samples(x.begin(), x.end());
    try {
        SincResampler(ratio).produce(samples.data(), 0, static_cast<long>(samples.size()), 0, out.size(), out.data());
    } catch (...) {
        secureZero(samples.data(), samples.size() * sizeof(double));
        throw;
    }
    secureZero(samples.data(), samples.size() * sizeof(double));
}

std::vector<float> resampleVoice(std::span<const float> x, std::size_t count, double ratio) {
    if (x.empty() || !std::isfinite(ratio) || ratio <= 0 || count < 1 || count > kResampleMaxCount) {
        throw std::invalid_argument("Invalid resampling dimensions");
    }
    std::vector<float> out(count);
    resampleVoiceInto(x, ratio, out);
    return out;
}

}  // namespace hushwren
