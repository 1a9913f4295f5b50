// The voice media store against the reference service on loopback (started and stopped by process
// ID): a recording prepared by one member is uploaded, downloaded by the other member, verified and
// decrypted; downloads that do not match the attachment are refused before decryption and leave
// nothing behind; service errors pass through; deleting the chat space in the middle of a download
// stops it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/base64.h"
#include "core/errors.h"
#include "core/random.h"
#include "services/connection/service_errors.h"
#include "services/media/media_service.h"
#include "tests/media/media_test_support.h"
#include "tests/support/service_group.h"

namespace hushwren {
namespace {

using testing::await;

class MediaServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A small per-group storage cap, so that filling it takes two uploads.
        service = new testing::ServiceProcess(testing::ServiceOptions{{}, {"quotas.mediaBytesPerGroup=600000"}});
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(service->stop(), 0) << service->logTail();
        delete service;
        service = nullptr;
    }

    QCoro::Task<void> upload(MediaService& media, const VoiceAttachment& attachment) {
        ApiClient* client = space.owner().api.get();
        Group group = space.group();
        VoiceAttachment copy = attachment;
        std::function<void()> beforeUpload = [] {};  // named: GCC 12 destroys prvalue arguments twice here
        co_await media.ensureUploaded(client, std::move(group), std::move(copy), std::move(beforeUpload));
    }

    static testing::ServiceProcess* service;
    testing::ServiceGroup space{*service};
    QTemporaryDir ownerData;
    QTemporaryDir memberData;
    MediaService ownerMedia{ownerData.path()};
    MediaService memberMedia{memberData.path()};
};

testing::ServiceProcess* MediaServiceTest::service = nullptr;

TEST_F(MediaServiceTest, AnotherMemberDownloadsVerifiesAndDecryptsTheRecording) {
    const Bytes wav = testing::toneWav(1.5);
    const Group& group = space.group();
    const VoiceAttachment attachment = await(ownerMedia.prepareVoice(group, wav));
    EXPECT_EQ(attachment.durationMs, 1500);
    EXPECT_EQ(attachment.byteLength, static_cast<std::int64_t>(wav.size() + 16));
    EXPECT_EQ(VoiceAttachment::fromJson(attachment.toJson()), attachment);
    const QString name = ownerMedia.fileName(group, attachment.mediaId);
    EXPECT_TRUE(QFile::exists(ownerMedia.pendingFolder() + "/" + name));
    EXPECT_FALSE(testing::folderHolds(ownerData.path(), wav)) << "no plain WAV on disk";

    await(upload(ownerMedia, attachment));
    await(ownerMedia.markMessageStored(group, attachment));
    EXPECT_FALSE(QFile::exists(ownerMedia.pendingFolder() + "/" + name));
    EXPECT_TRUE(QFile::exists(ownerMedia.cacheFolder() + "/" + name));

    Bytes played = await(memberMedia.loadVoice(space.member().api.get(), group, attachment));
    EXPECT_EQ(played, wav);
    EXPECT_TRUE(QFile::exists(memberMedia.cacheFolder() + "/" + name)) << "downloads are cached";
    EXPECT_FALSE(testing::folderHolds(memberData.path(), wav));

    // The cached copy serves the next load, even without the service.
    auto offline = space.client(space.member().identity);
    offline->close();
    EXPECT_EQ(await(memberMedia.loadVoice(offline.get(), group, attachment)), wav);
    // The sender plays its own recording from its cache.
    EXPECT_EQ(await(ownerMedia.loadVoice(offline.get(), group, attachment)), wav);
}

TEST_F(MediaServiceTest, DownloadsThatDoNotMatchTheAttachmentAreRefusedBeforeDecryption) {
    const Group& group = space.group();
    const VoiceAttachment attachment = await(ownerMedia.prepareVoice(group, testing::toneWav(0.5)));
    await(upload(ownerMedia, attachment));

    // Media uploaded under another attachment's ID: the service serves bytes whose hash differs.
    const VoiceAttachment other = await(ownerMedia.prepareVoice(group, testing::toneWav(0.7)));
    VoiceAttachment substituted = attachment;
    substituted.mediaId = other.mediaId;
    await(upload(ownerMedia, other));

    VoiceAttachment wrongHash = attachment;
    wrongHash.sha256 = b64(randomBytes(32));
    VoiceAttachment truncated = attachment;
    truncated.byteLength -= 1;
    struct Case {
        const char* name;
        VoiceAttachment attachment;
    };
    // The first two would decrypt (the key, nonce and ciphertext are the real ones), so their
    // refusal shows that the check comes first.
    const Case cases[] = {{"hash of other bytes", wrongHash},
                          {"truncated", truncated},
                          {"other media served", substituted}};
    for (const auto& c : cases) {
        testing::expectFormatError(memberMedia.loadVoice(space.member().api.get(), group, c.attachment),
                                   "服务返回了无效的语音文件", c.name);
        EXPECT_TRUE(QDir(memberMedia.cacheFolder()).isEmpty()) << c.name;
    }
    // Nothing was kept, so a later attempt downloads again.
    EXPECT_EQ(await(memberMedia.loadVoice(space.member().api.get(), group, attachment)), testing::toneWav(0.5));
}

TEST_F(MediaServiceTest, UploadChecksAndServiceErrors) {
    const Group& group = space.group();
    const VoiceAttachment attachment = await(ownerMedia.prepareVoice(group, testing::toneWav(0.5)));

    // The guard runs right before the request and can stop it.
    auto guarded = ownerMedia.ensureUploaded(space.owner().api.get(), group, attachment,
                                             [] { throw ApiException("聊天已切换，请在原群重新操作"); });
    EXPECT_THROW(await(std::move(guarded)), ApiException);
    testing::expectApiError(memberMedia.loadVoice(space.member().api.get(), group, attachment), "media_not_found", 404);

    Group elsewhere = group;
    elsewhere.server = "https://chat.example.org";
    testing::expectFormatError(ownerMedia.ensureUploaded(space.owner().api.get(), elsewhere, attachment, {}),
                               "语音与当前服务不匹配");
    testing::expectFormatError(memberMedia.ensureUploaded(space.member().api.get(), group, attachment, {}),
                               "找不到本机待发送语音，请重新录制");

    // The group's storage on the service is full after about 600,000 bytes.
    const VoiceAttachment large = await(ownerMedia.prepareVoice(group, testing::toneWav(15)));
    await(upload(ownerMedia, large));
    const VoiceAttachment more = await(ownerMedia.prepareVoice(group, testing::toneWav(15)));
    testing::expectApiError(ownerMedia.ensureUploaded(space.owner().api.get(), group, more, {}), "media_storage_full",
                            507);
}

TEST_F(MediaServiceTest, DeletingTheChatSpaceDuringADownloadStopsIt) {
    const Group& group = space.group();
    const VoiceAttachment attachment = await(ownerMedia.prepareVoice(group, testing::toneWav(2)));
    await(upload(ownerMedia, attachment));

    auto loading = memberMedia.loadVoice(space.member().api.get(), group, attachment);  // now waiting for the answer
    await(memberMedia.deleteGroup(group));
    testing::expectStateError(std::move(loading), "此聊天空间已删除，语音操作已取消");
    EXPECT_TRUE(QDir(memberMedia.cacheFolder()).isEmpty());

    // Until the device joins again, the group's voice stays refused.
    testing::expectStateError(memberMedia.loadVoice(space.member().api.get(), group, attachment),
                              "此聊天空间已删除，语音操作已取消");
    memberMedia.allowGroup(group);
    EXPECT_EQ(await(memberMedia.loadVoice(space.member().api.get(), group, attachment)), testing::toneWav(2));
}

}  // namespace
}  // namespace hushwren
