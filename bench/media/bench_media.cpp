// Voice message timings on a full 30-second recording (the longest there is):
// - BM_PrepareAfterRecording: from the end of the recording to the prepared attachment — the
//   effect on its worker thread, the WAV, the encryption and the pending file written;
// - BM_Upload and BM_Download: the 960 KB ciphertext through the reference service on loopback
//   (started and stopped by process ID), with the hash and size checks, decryption and the cache
//   write of a download.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "services/media/media_service.h"
#include "services/voice/local_voice_processor.h"
#include "services/voice/voice_effect.h"
#include "tests/support/await_task.h"
#include "tests/support/service_group.h"
#include "tests/voice/voice_signals.h"

namespace hushwren {
namespace {

using testing::await;

Group localGroup() {
    Group g;
    g.groupId = "7f0e2a52-2b1c-4a4e-9a51-9bb1d0c1e0aa";
    g.server = "https://chat.example.org";
    g.name = "Bench";
    return g;
}

void BM_PrepareAfterRecording(benchmark::State& state) {
    const Bytes recording = test::tonePcm(180, 480000, 0.6);
    QTemporaryDir data;
    MediaService media(data.path());
    LocalVoiceProcessor processor;
    const Group group = localGroup();
    for (auto _ : state) {
        Bytes pcm = recording;
        Bytes wav = await(processor.process(pcm));
        const VoiceAttachment attachment = await(media.prepareVoice(group, wav));
        secureZero(wav);
        state.PauseTiming();
        await(media.discardPrepared(group, attachment));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareAfterRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

// One service, one chat space and one prepared 30-second recording for the network benchmarks.
struct Loopback {
    testing::ServiceProcess service;
    testing::ServiceGroup space{service};
    QTemporaryDir ownerData, memberData;
    MediaService owner{ownerData.path()};
    MediaService member{memberData.path()};
    VoiceAttachment attachment;

    Loopback() {
        const Bytes wav = test::toneWav(30, 180, 0.6);
        attachment = await(owner.prepareVoice(space.group(), wav));
    }
    QCoro::Task<void> upload() {
        ApiClient* client = space.owner().api.get();
        Group group = space.group();
        VoiceAttachment copy = attachment;
        std::function<void()> beforeUpload = [] {};  // named: GCC 12 destroys prvalue arguments twice here
        co_await owner.ensureUploaded(client, std::move(group), std::move(copy), std::move(beforeUpload));
    }
};

void BM_Upload(benchmark::State& state) {
    Loopback loop;
    for (auto _ : state) await(loop.upload());  // the service accepts the same upload again
    state.SetBytesProcessed(state.iterations() * loop.attachment.byteLength);
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download(benchmark::State& state) {
    Loopback loop;
    await(loop.upload());
    const QString cached = loop.member.cacheFolder() + "/" + loop.member.fileName(loop.space.group(), loop.attachment.mediaId);
    for (auto _ : state) {
        Bytes wav = await(loop.member.loadVoice(loop.space.member().api.get(), loop.space.group(), loop.attachment));
        secureZero(wav);
        state.PauseTiming();
        QFile::remove(cached);  // the next load downloads again
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * loop.attachment.byteLength);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hushwren
