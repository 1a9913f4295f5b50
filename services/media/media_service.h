// MediaService: the encrypted store of voice recordings. Each recording is encrypted under its own
// random key (AES-256-GCM) and kept as ciphertext in the folder "voice-v1" of the application's
// data directory: "pending" holds this device's recordings until the service has stored their
// message, "cache" holds confirmed own recordings and downloaded ones (64 MiB at most, oldest
// dropped first). Uploads and downloads go through the service's media endpoints with ApiClient.
//
// Owned by the chat controller, which is its only caller (the voice paths of sending, the outbox
// flush, history sync, joining and deleting a chat space, and loading a voice message to play).
// Guarantees:
// - Plain WAV bytes never reach the disk; decrypted bytes that are not handed out are zeroed.
// - Ciphertext is checked (length and SHA-256) before anything is decrypted, whether it comes
//   from the disk or from the service; a refused download leaves nothing behind, so a later
//   attempt downloads again.
// - Files are written whole (a part file renamed into place) and only under names formed from the
//   group's hash and a media ID checked to be a version-4 UUID.
// - Every file write, move and deletion is a short step on the owner's thread that runs whole
//   before the next one starts; a step that writes first checks that the group was not deleted
//   since the operation began. Deleting a group makes every running operation for it fail at its
//   next check with "此聊天空间已删除，语音操作已取消".
// Failures are FormatError with the sentence of the check (StateError for a deleted group);
// service errors of ApiClient pass through unchanged. Arguments are taken by value; a coroutine
// that co_awaits these calls passes named locals (GCC 12 destroys a prvalue argument of a call
// inside a suspending co_await twice).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "core/crypto_service.h"
#include "core/group.h"
#include "core/voice_attachment.h"

namespace hushwren {

class ApiClient;

class MediaService : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t kPendingLimitBytes = 64 * 1024 * 1024;
    static constexpr std::int64_t kCacheLimitBytes = 64 * 1024 * 1024;
    // The unpadded base64url length of 1 MiB, the largest ciphertext.
    static constexpr std::size_t kMaxCiphertextChars = 1398102;

    // `applicationDataDirectory` holds the folder "voice-v1" (created when first needed); an empty
    // text means the platform's (QStandardPaths::AppDataLocation). Tests and profiles pass their own.
    explicit MediaService(QString applicationDataDirectory = {}, QObject* parent = nullptr);
    ~MediaService() override;

    // Encrypts a WAV of the accepted form and keeps the ciphertext in "pending"; returns the
    // attachment for the message payload. The WAV stays the caller's (who zeroes it).
    QCoro::Task<VoiceAttachment> prepareVoice(Group group, ByteView wav);
    // Removes the pending file of a prepared attachment whose message was never queued.
    QCoro::Task<void> discardPrepared(Group group, VoiceAttachment attachment);
    // Uploads the pending (or cached) ciphertext. `beforeUpload` runs right before the request and
    // may raise to stop it (the controller's connection and send checks).
    QCoro::Task<void> ensureUploaded(ApiClient* client, Group group, VoiceAttachment attachment,
                                     std::function<void()> beforeUpload);
    // The service stored the attachment's message: the pending file moves to the cache. Nothing
    // happens for a deleted group.
    QCoro::Task<void> markMessageStored(Group group, VoiceAttachment attachment);
    // The WAV of an attachment, from the local copy or downloaded (then cached). The caller owns
    // the bytes and zeroes them after use.
    QCoro::Task<Bytes> loadVoice(ApiClient* client, Group group, VoiceAttachment attachment);
    // Forgets the group's voice: every running operation for it fails at its next check, and its
    // pending and cached files are removed. allowGroup undoes the refusal (not the removal) when
    // the device joins the group anew.
    QCoro::Task<void> deleteGroup(Group group);
    void allowGroup(const Group& group);

    // The folder "voice-v1" and the two below it.
    [[nodiscard]] QString folder() const;
    [[nodiscard]] QString pendingFolder() const;
    [[nodiscard]] QString cacheFolder() const;
    // The name of a recording's file in either folder; FormatError "语音标识无效" unless the media
    // ID is a version-4 UUID.
    [[nodiscard]] QString fileName(const Group& group, const std::string& mediaId) const;

    // The associated data of a recording's encryption.
    static Bytes voiceAad(const std::string& groupId, const std::string& mediaId);

private:
    [[nodiscard]] std::uint64_t _generation(const std::string& storageId) const;
    void _checkGroup(const Group& group, std::uint64_t generation) const;
    void _checkServer(const ApiClient* client, const Group& group) const;
    // The local copy, checked, from "pending" or else "cache"; none when neither holds one.
    [[nodiscard]] std::optional<Bytes> _local(const Group& group, const VoiceAttachment& attachment) const;
    void _trimCache() const;

    QString _folder;
    CryptoService _crypto;
    std::set<std::string> _deleted;
    std::map<std::string, std::uint64_t> _generations;
};

}  // namespace hushwren
