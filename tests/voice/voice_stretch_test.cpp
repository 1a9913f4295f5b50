// The time stretch: output lengths, and bit-for-bit agreement with a plain transcription of the
// algorithm (the library's is vectorised and streamed through a sliding window).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "services/voice/voice_stretch.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

// The algorithm exactly as written down: zeroed output of target + 640, first 640 input samples
// copied, then a hop every 320 samples with the ±128 search and the raised-cosine overlap-add.
std::vector<float> referenceStretch(const std::vector<float>& x, double ratio) {
    const long n = static_cast<long>(x.size());
    const long target = static_cast<long>(std::round(n * ratio));
    std::vector<float> out(target + 640, 0.0f);
    for (long k = 0; k < std::min(n, 640L); ++k) out[k] = x[k];
    const long maxStart = std::max(0L, n - 640);
    auto in = [&](long k) { return k < n ? static_cast<double>(x[k]) : 0.0; };
    for (long i = 320; i < target; i += 320) {
        const long p = static_cast<long>(std::round(i / ratio));
        long c = std::clamp(p, 0L, maxStart);
        double best = -std::numeric_limits<double>::infinity();
        for (long j = std::max(p - 128, 0L); j <= std::min(n - 640, p + 128); j += 2) {
            double energy = 1e-12;
            double cross = 0;
            for (long k = 0; k < 320; k += 4) {
                energy += static_cast<double>(x[j + k]) * x[j + k];
                cross += static_cast<double>(out[i + k]) * x[j + k];
            }
            const double score = cross / std::sqrt(energy) - std::abs(j - p) * 1e-8;
            if (score > best) {
                best = score;
                c = j;
            }
        }
        for (long k = 0; k < 640 && i + k < static_cast<long>(out.size()); ++k) {
            if (k < 320) {
                const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * k / 320);
                out[i + k] = static_cast<float>(out[i + k] * (1 - w) + in(c + k) * w);
            } else {
                out[i + k] = static_cast<float>(in(c + k));
            }
        }
    }
    out.resize(target);
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(VoiceStretch, FiveSemitonesStretch1600SamplesTo2136AndShrinkTo1199) {
    const double up = std::pow(2.0, 5.0 / 12);
    const double down = std::pow(2.0, -5.0 / 12);
    EXPECT_NEAR(up, 1.33484, 1e-5);
    EXPECT_NEAR(down, 0.74915, 1e-5);
    const auto x = test::noiseSamples(1600, 7);
    EXPECT_EQ(_stretch(x, up).size(), 2136u);
    EXPECT_EQ(_stretch(x, down).size(), 1199u);
}

TEST(VoiceStretch, MatchesThePlainAlgorithmBitForBit) {
    // Short inputs (no search, partial first copy), the minimum recording, and inputs long enough
    // for the window to slide many times; ratios across and beyond the effect's range.
    const std::size_t lengths[] = {0, 1, 100, 639, 640, 700, 1600, 4001, 40000};
    const double ratios[] = {std::pow(2.0, -5.0 / 12), 0.8, 1.0, 1.1892, std::pow(2.0, 5.0 / 12), 2.5};
    std::uint32_t seed = 1;
    for (std::size_t n : lengths) {
        for (double ratio : ratios) {
            const auto x = test::noiseSamples(n, seed++);
            EXPECT_TRUE(sameBits(_stretch(x, ratio), referenceStretch(x, ratio))) << "n=" << n << " ratio=" << ratio;
        }
    }
}

TEST(VoiceStretch, TiedScoresGoToTheFirstCandidate) {
    // Silent at every even index: a search over even candidates sees no energy anywhere, so
    // candidates equally far from an odd nominal position tie, and the lower one must win.
    auto x = test::noiseSamples(6000, 5);
    for (std::size_t i = 0; i < x.size(); i += 2) x[i] = 0.0f;
    for (double ratio : {2.6, 2.9, 3.3}) {
        EXPECT_TRUE(sameBits(_stretch(x, ratio), referenceStretch(x, ratio))) << ratio;
    }
}

TEST(VoiceStretch, RejectsRatiosThatAreNotFinitePositive) {
    const auto x = test::noiseSamples(1600, 1);
    for (double ratio : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_THROW(_stretch(x, ratio), std::invalid_argument) << ratio;
    }
}

}  // namespace
}  // namespace hushwren
