// The voice media store on the controller's side: allowing a joined group, deleting a deleted
// group's files, making sure an attachment is uploaded before its message is posted, and marking
// it stored once the service holds the message.
#include "core/errors.h"
#include "engine/chat_controller.h"

namespace hushwren {

void ChatController::allowGroupMedia(const Group& /*group*/) {}

QCoro::Task<void> ChatController::deleteGroupMedia(Group /*group*/) { co_return; }

QCoro::Task<void> ChatController::markVoiceStored(Group /*group*/, VoiceAttachment /*attachment*/) { co_return; }

QCoro::Task<void> ChatController::ensureVoiceUploaded(std::shared_ptr<ApiClient> /*client*/, Group /*group*/,
                                                      VoiceAttachment /*attachment*/, int /*generation*/) {
    throw StateError("语音存储尚不可用");
    co_return;
}

}  // namespace hushwren
