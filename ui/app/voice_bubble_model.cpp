/*
 * Plays one voice message per tap. runToggle either stops the player or loads the WAV through
 * `loadAction_` (by default loadThroughChat) and plays it, then overwrites the buffer with zeros.
 * A single `generation_` counter is raised by every tap, by leaveWindow and by the destructor, and
 * a tap that resumes under a newer generation returns without touching any state. The player is
 * made lazily by `factory_`, and its playingChanged is forwarded as `changed`.
 */
#include "ui/app/voice_bubble_model.h"

#include <exception>
#include <utility>

#include "core/errors.h"
#include "engine/app_lifecycle.h"
#include "services/voice/voice_cancelled.h"

namespace hushwren {

VoiceBubbleModel::VoiceBubbleModel(QObject* parent)
    : QObject(parent), factory_(&VoiceBubbleModel::devicePlayer), loadAction_([this] { return loadThroughChat(); }) {
    // Any lifecycle state other than Resumed counts as leaving the window.
    lifecycle_ = observeApplicationLifecycle(this, [this](AppLifecycleState state) {
        if (state != AppLifecycleState::Resumed) leaveWindow();
    });
}

VoiceBubbleModel::~VoiceBubbleModel() {
    ++generation_;
    for (const auto& connection : std::exchange(lifecycle_, {})) disconnect(connection);
    if (player_) {
        // Disconnecting first keeps the disposed player's playingChanged from reaching a model
        // that is being destroyed.
        disconnect(player_.get(), nullptr, this, nullptr);
        player_->dispose();
        // Its own pending steps may still finish; it goes from the event loop.
        player_.release()->deleteLater();
    }
}

std::unique_ptr<VoicePreviewPlayer> VoiceBubbleModel::devicePlayer() { return deviceVoicePlayer(); }

VoicePreviewPlayer& VoiceBubbleModel::player() {
    // The factory runs only once, so setPlayerFactory has an effect only before the first tap.
    if (!player_) {
        player_ = factory_();
        connect(player_.get(), &VoicePreviewPlayer::playingChanged, this, &VoiceBubbleModel::changed);
    }
    return *player_;
}

void VoiceBubbleModel::setChat(ChatView* chat) {
    if (chat_ == chat) return;
    chat_ = chat;
    Q_EMIT targetChanged();
}

void VoiceBubbleModel::setMessageId(const QString& messageId) {
    if (messageId_ == messageId) return;
    messageId_ = messageId;
    Q_EMIT targetChanged();
}

void VoiceBubbleModel::toggle() {
    // A tap while loading is dropped, not queued.
    if (!loading_) runToggle();
}

void VoiceBubbleModel::leaveWindow() {
    // Any load still in flight now plays nothing. Clearing `loading_` here lets the next tap run
    // at once, even while the old runToggle is still suspended.
    ++generation_;
    const bool wasLoading = std::exchange(loading_, false);
    if (player_) stopQuietly();
    // Only `loading` is reported here; the player's own playingChanged reports the stop.
    if (wasLoading) Q_EMIT changed();
}

QCoro::Task<void> VoiceBubbleModel::stopQuietly() {
    QPointer<VoicePreviewPlayer> player = player_.get();
    try {
        co_await player->stop();
    } catch (...) {
        // Nothing plays afterwards either way.
    }
}

QCoro::Task<std::shared_ptr<Bytes>> VoiceBubbleModel::loadThroughChat() {
    // The target is copied before suspending, so a setChat or setMessageId during the load does
    // not change which message this tap plays.
    QPointer<ChatView> chat = chat_;
    QString messageId = messageId_;
    if (!chat) throw StateError(ChatView::kChatChanged);
    Bytes loaded = co_await chat->loadVoice(std::move(messageId));
    auto wav = std::make_shared<Bytes>(std::move(loaded));
    co_return wav;
}

QCoro::Task<void> VoiceBubbleModel::runToggle() {
    // Each tap takes a fresh generation. A tap of generation 1 followed by leaveWindow (generation
    // 2) loads but never plays.
    const std::uint64_t generation = ++generation_;
    QPointer<VoiceBubbleModel> self(this);
    QPointer<VoicePreviewPlayer> player = &this->player();
    // The bubble shows as busy and its old error clears before the first suspension.
    loading_ = true;
    failed_ = false;
    Q_EMIT changed();

    std::exception_ptr failure;
    if (player->playing()) {
        try {
            co_await player->stop();
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        std::shared_ptr<Bytes> wav;
        try {
            // The copy keeps the running load alive even if setLoadAction replaces `loadAction_`
            // meanwhile.
            LoadAction load = loadAction_;
            wav = co_await load();
            if (wav && self && generation == generation_ && player) {
                co_await player->play(*wav);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // The buffer is zeroed whether the play ran, failed or was skipped; the player copies the
        // bytes before play completes.
        if (wav) secureZero(*wav);
    }
    // A stale or destroyed tap leaves `loading_` and `failed_` to whatever superseded it.
    if (!self || generation != generation_) co_return;
    if (failure) {
        try {
            // VoiceCancelled means another playback superseded this one and shows nothing; any
            // other failure sets `failed`.
            std::rethrow_exception(failure);
        } catch (const VoiceCancelled&) {
        } catch (...) {
            failed_ = true;
        }
    }
    loading_ = false;
    Q_EMIT changed();
}

}  // namespace hushwren
