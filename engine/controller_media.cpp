// The voice media store on the controller's side: sending a voice message, allowing a joined
// group, deleting a deleted group's files, making sure an attachment is uploaded before its
// message is posted, marking it stored once the service holds the message, and loading a
// received voice message for playback.
#include "core/bytes.h"
#include "core/errors.h"
#include "core/random.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "services/media/media_service.h"

namespace hushwren {

using engine_detail::kChatClosedMessage;

namespace {

constexpr const char* kVoiceNotHere = "语音不属于当前群或连接尚未配置";

// Overwrites the bytes with zeros when the owner goes out of scope, whichever way.
struct ZeroOnExit {
    explicit ZeroOnExit(Bytes& b) : bytes(b) {}
    Bytes& bytes;
    ZeroOnExit(const ZeroOnExit&) = delete;
    ZeroOnExit& operator=(const ZeroOnExit&) = delete;
    ~ZeroOnExit() { secureZero(bytes); }
};

}  // namespace

MediaService& ChatController::media() {
    // Created lazily on first use and kept. It uses the configured directory, or dataDirectory()
    // when that is empty.
    if (!media_) {
        media_ = std::make_unique<MediaService>(options_.mediaDirectory.isEmpty() ? dataDirectory()
                                                                                  : options_.mediaDirectory);
    }
    return *media_;
}

void ChatController::allowGroupMedia(const Group& group) { media().allowGroup(group); }

QCoro::Task<void> ChatController::deleteGroupMedia(Group group) { co_await media().deleteGroup(std::move(group)); }

QCoro::Task<void> ChatController::markVoiceStored(Group group, VoiceAttachment attachment) {
    co_await media().markMessageStored(std::move(group), std::move(attachment));
}

QCoro::Task<void> ChatController::ensureVoiceUploaded(std::shared_ptr<ApiClient> client, Group group,
                                                      VoiceAttachment attachment, int generation) {
    // The lambda copies the group before it is moved below. Each call re-checks that the network
    // is allowed, the client and generation are unchanged, and sending is still permitted.
    std::function<void()> guard = [this, client, group, generation] {
        if (!networkAllowed_) throw ConnectionChanged();
        _checkClient(client, group, generation);
        _requireGroupSend(group);
    };
    // A raw pointer is passed, and the shared_ptr parameter keeps the client alive for the whole
    // await.
    ApiClient* const service = client.get();
    co_await media().ensureUploaded(service, std::move(group), std::move(attachment), std::move(guard));
}

QCoro::Task<void> ChatController::sendVoice(Bytes wav, std::optional<std::string> expected,
                                            std::optional<std::string> replyTo) {
    // The copy is zeroed when the whole operation ends.
    auto copy = std::make_shared<Bytes>(std::move(wav));
    ZeroOnExit zeroCopy{*copy};
    if (!activeGroup_) throw ApiException(kChatClosedMessage);
    LiveOperation live(this);
    const Group group = *activeGroup_;
    const int chat = chatGeneration_;
    auto action = [this, group, chat, expected, replyTo, copy]() -> QCoro::Task<void> {
        LiveOperation live(this);
        // 1. The first steps of a text message.
        const SendStart start = co_await _startSend(group, chat, expected, replyTo);
        // 2.
        VoiceAttachment attachment;
        {
            // Clears the raw audio as soon as prepareVoice returns or throws. The outer guard
            // clears the buffer again at the end.
            ZeroOnExit zeroPrepared{*copy};
            const ByteView voice(copy->data(), copy->size());
            attachment = co_await media().prepareVoice(group, voice);
        }
        // 3.
        std::optional<Envelope> queued;
        std::optional<AliasRotationState> next;
        std::exception_ptr failure;
        // The failure is captured rather than handled inside catch, because co_await
        // (discardPrepared) cannot appear in a handler.
        try {
            const auto step = aliasState_->consume();
            Json payload = Json::object();
            payload["type"] = "voice";
            if (replyTo) {
                Json reply = Json::object();
                reply["v"] = 1;
                reply["messageId"] = *replyTo;
                payload["replyTo"] = std::move(reply);
            }
            payload["voice"] = attachment.toJson();
            payload["senderName"] = step.alias;
            payload["createdAt"] = nowMs();
            Envelope envelope =
                crypto_.encryptPayload(group.groupId, start.key.view(), identity_, group.keyEpoch, uuidV4(), payload);
            co_await _queueSealed(group, chat, expected, start.aliasText, envelope, step.next);
            queued = std::move(envelope);
            next = step.next;
        } catch (...) {
            failure = std::current_exception();
        }
        // 4. Nothing was queued: the prepared recording goes.
        if (failure) {
            try {
                // Discard errors are swallowed so that the original failure is the one rethrown.
                co_await media().discardPrepared(group, attachment);
            } catch (...) {
            }
            std::rethrow_exception(failure);
        }
        // 5.
        _applyAliasState(*next);
        co_await _publishQueued(group, std::move(*queued));
    };
    co_await _serializeSend<void>(std::move(action));
}

QCoro::Task<Bytes> ChatController::loadVoice(ChatMessage message) {
    const auto client = api_;
    // The message must be a voice message of the active group, with the client connected to that
    // group's server.
    if (!activeGroup_ || !client || !message.voice || message.envelope.groupId != activeGroup_->groupId ||
        client->server().toStdString() != activeGroup_->server) {
        throw ApiException(kVoiceNotHere);
    }
    // The message must also appear, matched by id, among the messages currently listed.
    const bool listed = std::any_of(messages_.begin(), messages_.end(), [&](const ChatMessage& shown) {
        return shown.envelope.messageId == message.envelope.messageId;
    });
    if (!listed) throw ApiException(kVoiceNotHere);
    LiveOperation live(this);
    const Group group = *activeGroup_;
    const int network = networkGeneration_;
    const int chat = chatGeneration_;
    const VoiceAttachment attachment = *message.voice;
    Bytes wav = co_await media().loadVoice(client.get(), group, attachment);
    // The app counts as foreground when its lifecycle state is unknown or Resumed.
    const bool foreground = !lifecycleState_ || *lifecycleState_ == AppLifecycleState::Resumed;
    // Any change during the download (network, foreground, disposal, client, generations or active
    // group) zeroes the audio before throwing.
    if (!networkAllowed_ || !foreground || disposed_ || client != api_ || networkGeneration_ != network ||
        chatGeneration_ != chat || !activeGroup_ || activeGroup_->storageId() != group.storageId()) {
        secureZero(wav);
        throw ConnectionChanged();
    }
    co_return wav;
}

}  // namespace hushwren
