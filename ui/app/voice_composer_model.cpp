/*
 * Drives the voice composer sheet. parts() builds the capture and player from the factory on the
 * first recording, routes their change signals into partsChanged and starts watching the
 * application lifecycle; release tears all of that down. The coroutine steps runRecord, runStop,
 * runPreview and runSend share state. `generation_` is raised by a new recording, leaving the
 * window, closing and a successful send, so stale completions change nothing. `previewRun_`
 * identifies the latest preview, and `sending_` blocks recording, closing and a second send. The
 * send goes through `sendAction_`, which by default checks that the controller's open group is
 * `storageId`.
 */
#include "ui/app/voice_composer_model.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.h"
#include "engine/app_lifecycle.h"
#include "engine/chat_controller.h"
#include "services/voice/voice_cancelled.h"
#include "services/voice/voice_capture.h"
#include "services/voice/voice_playback.h"
#include "services/voice/voice_wav.h"

namespace hushwren {
namespace {

// VoicePlayback as a preview player.
class DevicePreviewPlayer : public VoicePreviewPlayer {
public:
    DevicePreviewPlayer() {
        // VoicePlayback's playing signal is forwarded so the composer and the bubbles see it
        // through the VoicePreviewPlayer interface.
        connect(&playback_, &VoicePlayback::playingChanged, this, &VoicePreviewPlayer::playingChanged);
    }
    QCoro::Task<void> play(ByteView wav) override { return playback_.play(wav); }
    QCoro::Task<void> stop() override { return playback_.stop(); }
    void dispose() override { playback_.dispose(); }
    [[nodiscard]] bool playing() const override { return playback_.playing(); }

private:
    VoicePlayback playback_;
};

// Whether a failed send has a sentence of its own worth showing instead of the general notice: a
// local refusal (the open chat changed, the group was left, a bad recording) that trying again
// over the network would not cure.
std::optional<QString> refusalOf(const std::exception_ptr& failure) {
    try {
        // Rethrowing is how the exception's type is inspected. FormatError and StateError carry a
        // sentence for the user in what(). Anything else, including the runtime_error for a
        // missing controller, yields nullopt and the general send notice.
        std::rethrow_exception(failure);
    } catch (const FormatError& e) {
        return QString::fromUtf8(e.what());
    } catch (const StateError& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<VoicePreviewPlayer> deviceVoicePlayer() { return std::make_unique<DevicePreviewPlayer>(); }

VoiceComposerModel::VoiceComposerModel(QObject* parent) : QObject(parent), factory_(&VoiceComposerModel::deviceParts) {
    sendAction_ = [this](Bytes& wav, const QString& storageId, const QString& replyTo) {
        return sendThroughView(wav, storageId, replyTo);
    };
}

VoiceComposerModel::~VoiceComposerModel() {
    // The destructor calls release(false), so the parts are destroyed at once rather than from the
    // event loop.
    ++generation_;
    release(false);
}

VoiceComposerParts VoiceComposerModel::deviceParts() {
    VoiceComposerParts parts;
    parts.capture = std::make_unique<VoiceCapture>();
    parts.player = deviceVoicePlayer();
    return parts;
}

VoiceComposerParts& VoiceComposerModel::parts() {
    // Whether parts exist is keyed on the capture, so the factory runs again only after release
    // has emptied `parts_`.
    if (parts_.capture) return parts_;
    parts_ = factory_();
    connect(parts_.capture.get(), &VoiceCapture::changed, this, &VoiceComposerModel::partsChanged);
    connect(parts_.player.get(), &VoicePreviewPlayer::playingChanged, this, &VoiceComposerModel::partsChanged);
    // The lifecycle observer exists only while parts exist, so a sheet with no recording yet
    // ignores leaving the window.
    lifecycle_ = observeApplicationLifecycle(this, [this](AppLifecycleState state) {
        if (state != AppLifecycleState::Resumed) leaveWindow();
    });
    return parts_;
}

void VoiceComposerModel::release(bool later) {
    // The connections are removed first so that no lifecycle callback reaches leaveWindow
    // mid-teardown.
    for (const auto& connection : std::exchange(lifecycle_, {})) disconnect(connection);
    // `parts_` is emptied before disposal, so the getters read Idle, 0 and false, and the next
    // parts() call builds fresh objects.
    VoiceComposerParts gone = std::exchange(parts_, {});
    // Reset here because partsChanged can no longer fire once the parts are disconnected.
    durationMs_ = 0;
    if (gone.capture) {
        disconnect(gone.capture.get(), nullptr, this, nullptr);
        gone.capture->dispose();  // discards any recording and zeroes its buffers
        if (later) gone.capture.release()->deleteLater();
    }
    if (gone.player) {
        disconnect(gone.player.get(), nullptr, this, nullptr);
        gone.player->dispose();
        if (later) gone.player.release()->deleteLater();
    }
}

// ---- Properties ----

void VoiceComposerModel::setView(ControllerView* view) {
    if (view_ == view) return;
    view_ = view;
    Q_EMIT targetChanged();
}

void VoiceComposerModel::setStorageId(const QString& storageId) {
    if (storageId_ == storageId) return;
    storageId_ = storageId;
    Q_EMIT targetChanged();
}

void VoiceComposerModel::setReplyTo(const QString& replyTo) {
    if (replyTo_ == replyTo) return;
    replyTo_ = replyTo;
    Q_EMIT targetChanged();
}

VoiceComposerModel::Phase VoiceComposerModel::phase() const {
    // The order matters. Recording wins over Sending, and Sending wins over Starting and
    // Processing. A Ready capture with a WAV reports Sending while a send runs, so canSend is
    // false then.
    const VoiceCapture* capture = parts_.capture.get();
    const auto state = capture ? capture->state() : VoiceCapture::State::Idle;
    if (state == VoiceCapture::State::Recording) return Recording;
    if (sending_) return Sending;
    if (state == VoiceCapture::State::Starting) return Starting;
    if (state == VoiceCapture::State::Processing) return Processing;
    // A capture that is Ready without a WAV falls through to Idle.
    if (state == VoiceCapture::State::Ready && capture->hasWav()) return Ready;
    return Idle;
}

int VoiceComposerModel::elapsedMs() const { return parts_.capture ? parts_.capture->elapsedMs() : 0; }
double VoiceComposerModel::level() const { return parts_.capture ? parts_.capture->level() : 0; }
bool VoiceComposerModel::playing() const { return parts_.player && parts_.player->playing(); }
QString VoiceComposerModel::message() const { return parts_.capture ? parts_.capture->message() : QString(); }

QString VoiceComposerModel::noticeSentence() const {
    switch (notice_) {
        case NoNotice:
            return {};
        case PrepareFailed:
            return QString::fromUtf8(kPrepareFailedMessage);
        case PreviewFailed:
            return QString::fromUtf8(kPreviewFailedMessage);
        case SendFailed:
            return QString::fromUtf8(kSendFailedMessage);
        case ChatChanged:
            return QString::fromUtf8(kChatChangedMessage);
        // Only Sentence uses the stored text; every other notice maps to a fixed constant.
        case Sentence:
            return noticeSentence_;
    }
    return {};
}

void VoiceComposerModel::setNotice(Notice notice, QString sentence) {
    notice_ = notice;
    noticeSentence_ = std::move(sentence);
}

void VoiceComposerModel::partsChanged() {
    int duration = 0;
    const VoiceCapture* capture = parts_.capture.get();
    // A malformed WAV that makes voiceWavDurationMs throw leaves the duration at 0 instead of
    // raising out of a signal handler.
    if (capture && capture->state() == VoiceCapture::State::Ready && capture->hasWav()) {
        try {
            duration = static_cast<int>(voiceWavDurationMs(capture->wav()));
        } catch (const std::exception&) {
        }
    }
    durationMs_ = duration;
    Q_EMIT changed();
}

// ---- Steps ----

QCoro::Task<void> VoiceComposerModel::runRecord() {
    if (sending_) co_return;
    // The first recording creates the capture and the player.
    VoiceComposerParts& sheet = parts();
    const auto state = sheet.capture->state();
    if (state == VoiceCapture::State::Starting || state == VoiceCapture::State::Recording ||
        state == VoiceCapture::State::Processing) {
        co_return;
    }
    // The new generation invalidates any preview or send of the previous recording. Clearing
    // `previewed_` means the new recording must be previewed before it can be sent.
    const std::uint64_t generation = ++generation_;
    previewed_ = false;
    setNotice(NoNotice);
    Q_EMIT changed();

    QPointer<VoiceComposerModel> self(this);
    QPointer<VoiceCapture> capture = sheet.capture.get();
    QPointer<VoicePreviewPlayer> player = sheet.player.get();
    bool failed = false;
    try {
        // The preview is stopped before the microphone opens. start is skipped if the sheet was
        // closed or left during the stop.
        co_await player->stop();
        if (self && capture && generation == generation_) co_await capture->start();
    } catch (...) {
        failed = true;
    }
    if (!self || generation != generation_) co_return;
    // A failure of a stale or destroyed run shows nothing; only the current run sets
    // PrepareFailed.
    if (failed) {
        setNotice(PrepareFailed);
        Q_EMIT changed();
    }
}

QCoro::Task<void> VoiceComposerModel::runStop() {
    // Only a running recording can be finished. The later Processing and Ready states arrive
    // through the capture's changed signal.
    if (!parts_.capture || parts_.capture->state() != VoiceCapture::State::Recording) co_return;
    QPointer<VoiceCapture> capture = parts_.capture.get();
    co_await capture->finish();
}

QCoro::Task<void> VoiceComposerModel::runPreview() {
    if (previewing_ || sending_ || phase() != Ready) co_return;
    // A preview does not raise the generation; it only takes a new `previewRun_`.
    const std::uint64_t generation = generation_;
    QPointer<VoiceComposerModel> self(this);
    QPointer<VoiceCapture> capture = parts_.capture.get();
    QPointer<VoicePreviewPlayer> player = parts_.player.get();
    // A preview counts toward `previewed_` only if the same recording is still in place after play
    // starts. If a preview starts recording 7 and the user records again (recording 8),
    // `previewed_` stays false.
    const std::uint64_t recording = capture->recordingId();
    const std::uint64_t run = ++previewRun_;
    previewing_ = true;
    setNotice(NoNotice);
    Q_EMIT changed();

    std::exception_ptr failure;
    bool started = false;
    try {
        // Pressing preview while playing stops the playback, and a stop never sets `previewed_`.
        if (player->playing()) {
            co_await player->stop();
        } else {
            co_await player->play(capture->wav());
            started = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (started && generation == generation_ && capture && capture->recordingId() == recording &&
        capture->hasWav()) {
        previewed_ = true;
    }
    // Only the latest preview reports its failure or clears `previewing_`. An earlier run
    // finishing late, or one that close superseded, leaves both alone.
    if (failure && run == previewRun_) {
        try {
            std::rethrow_exception(failure);
        } catch (const VoiceCancelled&) {
        } catch (...) {
            setNotice(PreviewFailed);
        }
    }
    if (run == previewRun_) previewing_ = false;
    Q_EMIT changed();
}

QCoro::Task<void> VoiceComposerModel::runSend() {
    if (!canSend() || sending_) co_return;
    const std::uint64_t generation = generation_;
    QPointer<VoiceComposerModel> self(this);
    QPointer<VoiceCapture> capture = parts_.capture.get();
    QPointer<VoicePreviewPlayer> player = parts_.player.get();
    const std::uint64_t recording = capture->recordingId();
    // The WAV is copied now, while the capture keeps its own copy for a retry after a failed send.
    Bytes wav = capture->wav();
    const QString storageId = storageId_;
    const QString replyTo = replyTo_;
    const SendAction action = sendAction_;
    sending_ = true;
    setNotice(NoNotice);
    Q_EMIT changed();

    try {
        // A failing stop is ignored so that a stuck preview cannot block the send.
        co_await player->stop();
    } catch (...) {
    }
    std::exception_ptr failure;
    bool handed = false;
    // The send happens only if nothing changed during the stop: same model, same generation, same
    // recording, and the WAV still present.
    if (self && generation == generation_ && capture && capture->recordingId() == recording && capture->hasWav()) {
        handed = true;
        try {
            co_await action(wav, storageId, replyTo);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The local buffer is zeroed on every path after the await, whether or not the action took the
    // bytes.
    secureZero(wav);
    if (!self) co_return;
    sending_ = false;
    // A stale send (not handed over, no failure) only clears `sending_`, keeping the recording and
    // the sheet.
    if (handed && !failure) {
        // Success raises the generation so suspended steps stay inert, releases the parts through
        // the event loop, and emits sent after changed.
        ++generation_;
        previewed_ = false;
        release(true);
        Q_EMIT changed();
        Q_EMIT sent();
        co_return;
    }
    if (failure) {
        // The refusal whose text is kChatChangedMessage becomes ChatChanged, and any other refusal
        // becomes Sentence with its text. Everything else becomes SendFailed, with `previewed_`
        // kept so the user can retry at once.
        const auto refusal = refusalOf(failure);
        if (!refusal) {
            setNotice(SendFailed);
        } else if (*refusal == QString::fromUtf8(kChatChangedMessage)) {
            setNotice(ChatChanged);
        } else {
            setNotice(Sentence, *refusal);
        }
    }
    Q_EMIT changed();
}

QCoro::Task<void> VoiceComposerModel::sendThroughView(Bytes& wav, const QString& storageId, const QString& replyTo) {
    QPointer<ChatController> controller = view_ ? view_->controller() : nullptr;
    if (!controller) throw std::runtime_error("no chat controller");
    const auto& open = controller->activeGroup();
    // An empty `storageId`, no open group, or a different open group refuses with
    // FormatError(kChatChangedMessage), which runSend maps to ChatChanged.
    if (storageId.isEmpty() || !open || QString::fromStdString(open->storageId()) != storageId) {
        throw FormatError(kChatChangedMessage);
    }
    std::optional<std::string> expected = storageId.toStdString();
    std::optional<std::string> reply;
    if (!replyTo.isEmpty()) reply = replyTo.toStdString();
    Bytes bytes = std::move(wav);  // the controller zeroes its copy when the send ends
    // The caller's buffer is left empty, so only the controller holds the recording after this
    // point.
    wav.clear();
    co_await controller->sendVoice(std::move(bytes), std::move(expected), std::move(reply));
}

void VoiceComposerModel::close() {
    // Closing is refused during a send because runSend still uses the parts.
    if (sending_) return;
    ++generation_;
    // Raising `previewRun_` keeps a suspended preview from reporting a failure or touching
    // `previewing_` after the sheet closes.
    ++previewRun_;
    previewed_ = false;
    previewing_ = false;
    setNotice(NoNotice);
    // Deletion is deferred because steps may still be suspended on these objects.
    release(true);
    Q_EMIT changed();
    Q_EMIT closed();
}

void VoiceComposerModel::leaveWindow() {
    // Without a capture the sheet never recorded, so there is nothing to stop or cancel.
    if (!parts_.capture) return;
    ++generation_;
    previewed_ = false;
    // The stop runs as a detached coroutine holding a QPointer, so leaveWindow stays synchronous
    // and a player deleted meanwhile is skipped. Its errors are ignored.
    [](QPointer<VoicePreviewPlayer> player) -> QCoro::Task<void> {
        try {
            if (player) co_await player->stop();
        } catch (...) {
        }
    }(parts_.player.get());
    // Nothing recorded, nothing to cancel: the idle sheet keeps what it shows.
    if (parts_.capture->state() != VoiceCapture::State::Idle) {
        // The cancellation reason is what message() reports afterward.
        parts_.capture->cancel(QString::fromUtf8(VoiceCapture::kLeftMessage));
    }
    Q_EMIT changed();
}

}  // namespace hushwren
