/*
 * Implements MediaService. Each recording is encrypted with a fresh AES-GCM key and nonce, bound
 * to its group and media ID. The ciphertext is kept under a name made from the group's storage
 * hash and the media ID, and uploaded through ApiClient. It moves from pending to cache once its
 * message is stored, and it is loaded from disk or else downloaded and cached. Every ciphertext,
 * local or downloaded, passes matches (attachment length, fixed bounds, SHA-256) before
 * decryption. Two per-group records follow deletion: _deleted refuses work until allowGroup, and
 * _generations, raised by deleteGroup, fails any operation that captured an older value.
 */
#include "services/media/media_service.h"

#include <algorithm>
#include <utility>

#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include "core/base64.h"
#include "core/errors.h"
#include "core/patterns.h"
#include "core/primitives.h"
#include "core/random.h"
#include "services/connection/api_client.h"
#include "services/media/media_files.h"
#include "services/voice/audio_scrub.h"
#include "services/voice/media_wav.h"

namespace hushwren {
namespace {

constexpr const char* kGroupDeleted = "此聊天空间已删除，语音操作已取消";
constexpr const char* kWrongService = "语音与当前服务不匹配";
constexpr const char* kPendingFull = "本机待发送语音已满，请联网发送现有语音后重试";
constexpr const char* kLocalDamaged = "语音校验失败，文件可能已损坏";
constexpr const char* kPendingMissing = "找不到本机待发送语音，请重新录制";
constexpr const char* kBadUploadAnswer = "服务返回了无效的语音上传结果";
constexpr const char* kBadDownload = "服务返回了无效的语音文件";
constexpr const char* kBadDuration = "语音时长校验失败";
constexpr const char* kBadMediaId = "语音标识无效";

// The group ID is percent-encoded because it forms one path segment. The media ID is appended as
// is; every caller has already run it through fileName, which checks that it is a version-4 UUID.
QString mediaPath(const Group& group, const std::string& mediaId) {
    return QStringLiteral("/v1/groups/") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(group.groupId))) +
           QStringLiteral("/media/") + QString::fromStdString(mediaId);
}

bool hasText(const Json& answer, const char* key, const std::string& expected) {
    const auto it = answer.find(key);
    return it != answer.end() && it->is_string() && it->get<std::string>() == expected;
}

bool hasInteger(const Json& answer, const char* key, std::int64_t expected) {
    const auto it = answer.find(key);
    return it != answer.end() && jsonInteger(*it, expected, expected).has_value();
}

// Whether the ciphertext is the one the attachment describes.
bool matches(ByteView ciphertext, const VoiceAttachment& attachment, const CryptoService& crypto) {
    // Both the attachment's stated length and the fixed bounds are checked, so an attachment whose
    // byteLength lies outside the bounds is refused even when the hash matches.
    const auto size = static_cast<std::int64_t>(ciphertext.size());
    return size == attachment.byteLength && size >= VoiceAttachment::kMinByteLength &&
           size <= VoiceAttachment::kMaxByteLength && crypto.hash(ciphertext) == attachment.sha256;
}

}  // namespace

MediaService::MediaService(QString applicationDataDirectory, QObject* parent) : QObject(parent) {
    if (applicationDataDirectory.isEmpty()) {
        applicationDataDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    _folder = applicationDataDirectory + QStringLiteral("/voice-v1");
}

MediaService::~MediaService() = default;

QString MediaService::folder() const { return _folder; }
QString MediaService::pendingFolder() const { return _folder + QStringLiteral("/pending"); }
QString MediaService::cacheFolder() const { return _folder + QStringLiteral("/cache"); }

QString MediaService::fileName(const Group& group, const std::string& mediaId) const {
    // The UUID check keeps path separators and any other stray characters out of every file name.
    // The hash of the storage ID gives all of a chat space's files one prefix, which deleteGroup
    // matches.
    if (!isUuidV4(mediaId)) throw FormatError(kBadMediaId);
    return QString::fromStdString(_crypto.hash(asBytes(group.storageId())) + "-" + mediaId + ".bin");
}

// Group ID and media ID go into the associated data, so a ciphertext presented under another group
// or media ID fails to decrypt.
Bytes MediaService::voiceAad(const std::string& groupId, const std::string& mediaId) {
    return toBytes("cedar-harbor-voice-v1\n" + groupId + "\n" + mediaId);
}

std::uint64_t MediaService::_generation(const std::string& storageId) const {
    const auto it = _generations.find(storageId);
    // A group that was never deleted stays at generation 0.
    return it == _generations.end() ? 0 : it->second;
}

void MediaService::_checkGroup(const Group& group, std::uint64_t generation) const {
    const std::string id = group.storageId();
    // Both checks are needed. _deleted covers a deletion not yet undone by allowGroup, and the
    // generation catches a deletion during this operation even after allowGroup cleared it.
    if (_deleted.contains(id) || _generation(id) != generation) throw StateError(kGroupDeleted);
}

void MediaService::_checkServer(const ApiClient* client, const Group& group) const {
    // A null client, or one connected to a server other than the group's, is refused before any
    // file is read.
    if (client == nullptr || client->server().toStdString() != group.server) throw FormatError(kWrongService);
}

std::optional<Bytes> MediaService::_local(const Group& group, const VoiceAttachment& attachment) const {
    const QString name = fileName(group, attachment.mediaId);
    // Pending is tried first. A file in either folder with the wrong size or contents throws
    // instead of falling through to the next folder or to a download.
    for (const QString& folder : {pendingFolder(), cacheFolder()}) {
        bool mismatch = false;
        auto bytes = media_files::readExactly(folder + QLatin1Char('/') + name, attachment.byteLength, mismatch);
        if (mismatch || (bytes && !matches(*bytes, attachment, _crypto))) throw FormatError(kLocalDamaged);
        if (bytes) return bytes;
    }
    return std::nullopt;
}

void MediaService::_trimCache() const {
    auto entries = media_files::list(cacheFolder());
    std::int64_t total = 0;
    for (const auto& entry : entries) total += entry.size;
    // E.g. files totalling 70 MiB against the 64 MiB limit: the oldest by modification time are
    // removed until at most 64 MiB remain, while a total at or under the limit is left as it is.
    if (total <= kCacheLimitBytes) return;
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.modifiedMs < b.modifiedMs; });
    for (const auto& entry : entries) {
        if (total <= kCacheLimitBytes) break;
        media_files::remove(entry.path);
        total -= entry.size;
    }
}

QCoro::Task<VoiceAttachment> MediaService::prepareVoice(Group group, ByteView wav) {
    // The generation is captured at entry, so the later _checkGroup compares against the state
    // when preparation began.
    const std::uint64_t generation = _generation(group.storageId());
    _checkGroup(group, generation);
    const std::int64_t durationMs = MediaWav::durationMs(wav);

    VoiceAttachment attachment;
    attachment.mediaId = uuidV4();
    // The raw key is zeroed by its scrubber at scope end; only its base64 form leaves in the
    // attachment.
    Bytes key = randomBytes(kAesKeySize);
    ByteScrubber keyScrubber(key);
    const Bytes nonce = randomBytes(kGcmNonceSize);
    const Bytes ciphertext = aesGcmEncrypt(key, nonce, wav, voiceAad(group.groupId, attachment.mediaId));
    attachment.key = b64(key);
    attachment.nonce = b64(nonce);
    attachment.sha256 = _crypto.hash(ciphertext);
    // byteLength and sha256 describe the ciphertext, not the WAV, so every later check can run
    // before decryption.
    attachment.byteLength = static_cast<std::int64_t>(ciphertext.size());
    attachment.durationMs = durationMs;

    const QString target = pendingFolder() + QLatin1Char('/') + fileName(group, attachment.mediaId);
    _checkGroup(group, generation);
    media_files::ensureFolder(pendingFolder());
    std::int64_t pending = 0;
    for (const auto& entry : media_files::list(pendingFolder())) {
        // Writes are whole steps of this thread, so a part file seen here was left by a crash.
        if (entry.name.endsWith(QStringLiteral(".part"))) {
            media_files::remove(entry.path);
            continue;
        }
        pending += entry.size;
    }
    // The quota counts finished pending files plus this ciphertext; e.g. 63.5 MiB pending plus a 1
    // MiB recording exceeds 64 MiB, and nothing is written.
    if (pending + attachment.byteLength > kPendingLimitBytes) throw FormatError(kPendingFull);
    media_files::writeAtomically(target, ciphertext);
    co_return attachment;
}

QCoro::Task<void> MediaService::discardPrepared(Group group, VoiceAttachment attachment) {
    // fileName still validates the media ID, so an invalid one throws; a missing file is not an
    // error.
    media_files::remove(pendingFolder() + QLatin1Char('/') + fileName(group, attachment.mediaId));
    co_return;
}

QCoro::Task<void> MediaService::ensureUploaded(ApiClient* client, Group group, VoiceAttachment attachment,
                                               std::function<void()> beforeUpload) {
    _checkServer(client, group);
    // Takes the pending copy or, once moved, the cached one; either is checked against the
    // attachment before it is sent.
    const auto local = _local(group, attachment);
    if (!local) throw FormatError(kPendingMissing);
    const auto size = static_cast<std::int64_t>(local->size());
    Json body = Json::object();
    body["v"] = 1;
    body["ciphertext"] = b64(*local);
    body["sha256"] = attachment.sha256;
    // Runs after the body is built and before the request, so a throw from it stops the upload
    // with nothing sent.
    if (beforeUpload) beforeUpload();

    QString method = QStringLiteral("PUT");
    QString path = mediaPath(group, attachment.mediaId);
    std::optional<Json> sent(std::move(body));
    const Json answer = co_await client->request(std::move(method), std::move(path), std::move(sent));
    // The answer must echo version 1, the media ID, the local ciphertext's size and its SHA-256;
    // anything else counts as a failed upload.
    if (!answer.is_object() || !hasInteger(answer, "v", 1) || !hasText(answer, "mediaId", attachment.mediaId) ||
        !hasInteger(answer, "size", size) || !hasText(answer, "sha256", attachment.sha256)) {
        throw FormatError(kBadUploadAnswer);
    }
}

QCoro::Task<void> MediaService::markMessageStored(Group group, VoiceAttachment attachment) {
    // A deleted group returns quietly instead of throwing.
    if (_deleted.contains(group.storageId())) co_return;
    const QString name = fileName(group, attachment.mediaId);
    media_files::ensureFolder(cacheFolder());
    // The cache is trimmed only when a file actually moved; a pending file that is already gone
    // changes nothing.
    if (media_files::move(pendingFolder() + QLatin1Char('/') + name, cacheFolder() + QLatin1Char('/') + name)) {
        _trimCache();
    }
}

QCoro::Task<Bytes> MediaService::loadVoice(ApiClient* client, Group group, VoiceAttachment attachment) {
    const std::uint64_t generation = _generation(group.storageId());
    _checkGroup(group, generation);
    _checkServer(client, group);

    auto ciphertext = _local(group, attachment);
    const bool downloaded = !ciphertext;
    if (downloaded) {
        // QPointer detects destruction of this service while the request is suspended, and that
        // case is reported as a deleted group.
        QPointer<MediaService> self(this);
        QString method = QStringLiteral("GET");
        QString path = mediaPath(group, attachment.mediaId);
        const Json answer = co_await client->request(std::move(method), std::move(path));
        if (!self) throw StateError(kGroupDeleted);
        const auto text = answer.find("ciphertext");
        // The text length is bounded before decoding, so an oversized answer is refused without
        // decoding it.
        if (!answer.is_object() || !hasInteger(answer, "v", 1) || !hasText(answer, "mediaId", attachment.mediaId) ||
            !hasText(answer, "sha256", attachment.sha256) || !hasInteger(answer, "size", attachment.byteLength) ||
            text == answer.end() || !text->is_string() ||
            text->get_ref<const std::string&>().size() > kMaxCiphertextChars) {
            throw FormatError(kBadDownload);
        }
        ciphertext = tryUnb64(text->get_ref<const std::string&>());
        // Refused bytes are never written, so a later call downloads again.
        if (!ciphertext || !matches(*ciphertext, attachment, _crypto)) throw FormatError(kBadDownload);
    }

    Bytes key = unb64(attachment.key);
    ByteScrubber keyScrubber(key);
    Bytes wav;
    try {
        wav = aesGcmDecrypt(key, unb64(attachment.nonce), *ciphertext, voiceAad(group.groupId, attachment.mediaId));
    } catch (const CryptoError&) {
        throw FormatError(kLocalDamaged);
    }
    ByteScrubber wavScrubber(wav);  // zeroes the WAV unless it is handed out below
    std::int64_t durationMs = 0;
    try {
        durationMs = MediaWav::durationMs(wav);
    } catch (const FormatError&) {
        throw FormatError(kBadDuration);
    }
    // The duration read from the decrypted WAV must equal the attachment's duration.
    if (durationMs != attachment.durationMs) throw FormatError(kBadDuration);

    if (downloaded) {
        // Checked again because the download suspended; a group deleted in the meantime gets no
        // cache file.
        _checkGroup(group, generation);
        media_files::ensureFolder(cacheFolder());
        media_files::writeAtomically(cacheFolder() + QLatin1Char('/') + fileName(group, attachment.mediaId), *ciphertext);
        _trimCache();
    }
    // This final check also keeps audio from being returned for a group deleted during the cache
    // write.
    _checkGroup(group, generation);
    // exchange hands the buffer out and leaves wav empty, so its scrubber has nothing left to
    // zero.
    co_return std::exchange(wav, Bytes());
}

QCoro::Task<void> MediaService::deleteGroup(Group group) {
    const std::string id = group.storageId();
    _deleted.insert(id);
    // Raising the generation makes operations that started before this call fail at their next
    // _checkGroup, even after allowGroup clears _deleted.
    ++_generations[id];
    // The same prefix that fileName gives every file of this group in both folders.
    const QString prefix = QString::fromStdString(_crypto.hash(asBytes(id)) + "-");
    for (const QString& folder : {pendingFolder(), cacheFolder()}) {
        for (const auto& entry : media_files::list(folder)) {
            if (entry.name.startsWith(prefix)) media_files::remove(entry.path);
        }
    }
    co_return;
}

// Only the refusal is lifted; the generation stays raised, so operations that began before the
// deletion still fail.
void MediaService::allowGroup(const Group& group) { _deleted.erase(group.storageId()); }

}  // namespace hushwren
