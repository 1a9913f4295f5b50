#include "services/voice/voice_effect.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/random.h"
#include "services/voice/audio_scrub.h"
#include "services/voice/voice_pcm.h"
#include "services/voice/voice_resample.h"
#include "services/voice/voice_stretch.h"
#include "services/voice/voice_wav.h"

namespace hushwren {

double voiceHighPassCoefficient() { return std::exp(-0.035342917352885174); }

double voiceLowPassFactor() { return 1.0 - std::exp(-2.2776546738526); }

double chooseVoiceShift(const std::function<std::uint64_t(std::uint64_t)>& randomBelow) {
    constexpr std::uint64_t kUnitSteps = std::uint64_t{1} << 53;
    const double u = static_cast<double>(randomBelow(kUnitSteps)) / static_cast<double>(kUnitSteps);
    const bool up = randomBelow(2) == 1;
    const double semitones = u * 2 + 3;
    return up ? semitones : -semitones;
}

double chooseVoiceShift() {
    return chooseVoiceShift([](std::uint64_t bound) { return randomBelow(bound); });
}

VoiceShaper::VoiceShaper(std::size_t count)
    : _a(voiceHighPassCoefficient()), _b(voiceLowPassFactor()), _n(static_cast<long>(count)) {}

void VoiceShaper::shape(std::span<float> samples) {
    const long n = _n;
    double hp = _hp;
    double lp = _lp;
    double previous = _previous;
    double peak = _peak;
    long i = _next;
    for (float& sample : samples) {
        const double x = sample;
        hp = (hp + x - previous) * _a;
        previous = x;
        lp = lp + (hp - lp) * _b;
        const double g = std::min(static_cast<double>(std::min(i, n - 1 - i)) / kVoiceFadeSamples, 1.0);
        const float y = static_cast<float>(g * lp);
        sample = y;
        peak = std::max(peak, static_cast<double>(std::abs(y)));
        ++i;
    }
    _hp = hp;
    _lp = lp;
    _previous = previous;
    _peak = peak;
    _next = i;
}

double shapeVoice(std::span<float> samples) {
    VoiceShaper shaper(samples.size());
    shaper.shape(samples);
    return shaper.peak();
}

void limitVoicePeak(std::span<float> samples, double peak) {
    if (!(peak > kVoicePeakLimit)) return;
    const double scale = kVoicePeakLimit / peak;
    for (float& s : samples) s = static_cast<float>(static_cast<double>(s) * scale);
}

Bytes transformVoicePcm(ByteView pcm, double semitones) {
    if (!std::isfinite(semitones) || std::abs(semitones) < 3 || std::abs(semitones) > 5) {
        throw std::invalid_argument("Voice pitch shift must be between 3 and 5 semitones");
    }
    checkVoicePcm(pcm);
    const std::size_t n = pcm.size() / 2;
    if (n < kVoiceMinSamples) throw FormatError("录音太短，请重新录制");
    const double ratio = std::pow(2.0, semitones / 12.0);

    // The stretch reads the recording in place (as the decoder's values), so the decoded signal
    // is never held whole. Its output is resampled as it becomes final: by a helper thread that
    // follows the stretch chunk by chunk, and by this thread too once the stretch is done (both
    // take the next chunk in turn). Every output is computed exactly as a single thread would.
    StretchStream stretched(StretchInput::pcm16(pcm), ratio, StretchStream::Window::Whole);
    const SincResampler resampler(ratio);
    std::vector<float> shifted(n);
    SampleScrubber scrubShifted(shifted);
    const long length = stretched.target();
    const double* window = stretched.window();
    // The last stretched index output i reads (taps beyond the end read the last sample).
    auto lastTap = [&](std::size_t i) { return std::min(length - 1, resampler.firstTap(i) + kResampleTaps - 1); };

    constexpr std::size_t kChunk = 64 * SincResampler::kBlock;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::atomic<std::size_t> nextChunk{0};
    std::atomic<long> finalEnd{stretched.finalEnd()};  // published after each hop
    std::atomic<bool> abandoned{false};
    // The filters and the fade run over the chunks in order, each as soon as it and every chunk
    // before it are resampled, by whichever thread finished the last of them.
    VoiceShaper shaper(n);
    std::mutex shaping;
    std::vector<bool> resampled(chunks, false);
    std::size_t shapedChunks = 0;
    auto produceChunk = [&](std::size_t c) {
        const std::size_t first = c * kChunk;
        const std::size_t count = std::min(kChunk, n - first);
        resampler.produce(window, 0, length, first, first + count, shifted.data() + first);
        const std::lock_guard lock(shaping);
        resampled[c] = true;
        for (; shapedChunks < chunks && resampled[shapedChunks]; ++shapedChunks) {
            const std::size_t from = shapedChunks * kChunk;
            shaper.shape(std::span<float>(shifted).subspan(from, std::min(kChunk, n - from)));
        }
    };
    auto chunkNeeds = [&](std::size_t c) { return lastTap(std::min(n, (c + 1) * kChunk) - 1); };
    // Resamples chunks until none is left, waiting for the stretch where a chunk needs more of it.
    auto resampleChunks = [&] {
        for (std::size_t c = nextChunk.fetch_add(1); c < chunks && !abandoned; c = nextChunk.fetch_add(1)) {
            const long needed = chunkNeeds(c);
            for (long end = finalEnd.load(std::memory_order_acquire); end <= needed && !abandoned;
                 end = finalEnd.load(std::memory_order_acquire)) {
                finalEnd.wait(end, std::memory_order_acquire);
            }
            if (abandoned) return;
            produceChunk(c);
        }
    };
    // Without a helper: the chunks the stretch has finished so far, while their input is still
    // in the cache.
    auto readyChunks = [&] {
        for (std::size_t c = nextChunk; c < chunks && chunkNeeds(c) < stretched.finalEnd(); c = ++nextChunk) {
            produceChunk(c);
        }
    };

    std::thread helper;
    if (n >= 4 * kChunk && std::thread::hardware_concurrency() > 1) {
        try {
            helper = std::thread(resampleChunks);
        } catch (const std::system_error&) {
            // No second thread: this one resamples everything after the stretch.
        }
    }
    // Whichever way this scope ends, the helper stops waiting and is joined before the buffers go.
    struct Join {
        std::thread& helper;
        std::atomic<long>& finalEnd;
        std::atomic<bool>& abandoned;
        ~Join() {
            if (!helper.joinable()) return;
            abandoned = true;
            finalEnd.store(std::numeric_limits<long>::max(), std::memory_order_release);
            finalEnd.notify_all();
            helper.join();
        }
    } join{helper, finalEnd, abandoned};

    while (!stretched.done()) {
        stretched.hop();
        if (helper.joinable()) {
            finalEnd.store(stretched.finalEnd(), std::memory_order_release);
            finalEnd.notify_all();
        } else {
            readyChunks();
        }
    }
    finalEnd.store(length, std::memory_order_release);
    finalEnd.notify_all();
    resampleChunks();
    if (helper.joinable()) helper.join();

    if (shapedChunks != chunks) throw std::logic_error("voice chunks left unshaped");
    limitVoicePeak(shifted, shaper.peak());
    return encodeVoiceWav(shifted);
}

}  // namespace hushwren
