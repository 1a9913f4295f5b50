// The voice media store's files without a service: the pending cap, cache trimming, checks of the
// local copy, file names only from version-4 media IDs, deleting a group's voice, and the checks
// of a decrypted recording.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/base64.h"
#include "core/errors.h"
#include "core/primitives.h"
#include "core/random.h"
#include "services/connection/api_client.h"
#include "services/media/media_service.h"
#include "tests/media/media_test_support.h"

namespace hushwren {
namespace {

using testing::await;
using testing::expectFormatError;
using testing::expectStateError;
using testing::toneWav;

constexpr std::int64_t kMiB = 1024 * 1024;

// The default argument is evaluated on every call, so each group gets a fresh ID, and two groups
// on one server stay distinct.
Group groupOn(const std::string& server, const std::string& groupId = uuidV4()) {
    Group group;
    group.groupId = groupId;
    group.server = server;
    group.name = "语音";
    return group;
}

// A file of the given size that takes no room on the disk.
void sparseFile(const QString& path, std::int64_t size, const QDateTime& modified = QDateTime::currentDateTime()) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
    // The modification time is set last, after resize, which could otherwise change it. The cache
    // test relies on these times to order its files.
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Sorted by name and including hidden files, so a listing can be compared directly with an
// expected list.
QStringList filesOf(const QString& folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

class MediaStoreTest : public ::testing::Test {
protected:
    MediaStoreTest() {
        ApiClientOptions options;
        options.server = QString::fromStdString(group.server);
        offline = std::make_unique<ApiClient>(std::move(options));
        // Its server is set from the group's server, so the client and the group agree.
        offline->close();  // nothing here may reach a service
    }

    // Where prepareVoice stores a recording's encrypted file: the pending folder plus the name
    // derived from the group and the media ID.
    QString pendingPath(const VoiceAttachment& a) const { return media.pendingFolder() + "/" + media.fileName(group, a.mediaId); }

    QTemporaryDir data;
    MediaService media{data.path()};
    Group group = groupOn("https://127.0.0.1:9");
    std::unique_ptr<ApiClient> offline;
};

TEST_F(MediaStoreTest, PendingRecordingsAreCappedAt64MiB) {
    QDir().mkpath(media.pendingFolder());
    const Bytes wav = toneWav(1);
    // A prepared recording is stored as the WAV plus 16 bytes, the same size the service test
    // expects for byteLength.
    const auto ciphertextSize = static_cast<std::int64_t>(wav.size() + 16);
    sparseFile(media.pendingFolder() + "/queued-1.bin", 40 * kMiB);
    // 40 MiB, plus 24 MiB minus the new size plus one, plus the new size, gives 64 MiB and one
    // byte, so the new file would pass the cap by a single byte.
    sparseFile(media.pendingFolder() + "/queued-2.bin", 24 * kMiB - ciphertextSize + 1);
    // The refused call removes this leftover part file, as the check below shows, so it no longer
    // counts when the second call runs.
    sparseFile(media.pendingFolder() + "/queued-2.bin.0b3e4b8c-8d5e-4b9a-9d86-6f1d3c2a7e51.part", 10 * kMiB);
    expectFormatError(media.prepareVoice(group, wav), "本机待发送语音已满，请联网发送现有语音后重试");
    EXPECT_EQ(filesOf(media.pendingFolder()), (QStringList{"queued-1.bin", "queued-2.bin"}))
        << "nothing written; the part file left by a crash is gone";

    // One byte smaller, the total reaches exactly 64 MiB, and the call succeeds, so the cap is
    // inclusive.
    QFile::resize(media.pendingFolder() + "/queued-2.bin", 24 * kMiB - ciphertextSize);
    const VoiceAttachment attachment = await(media.prepareVoice(group, wav));
    EXPECT_EQ(QFileInfo(pendingPath(attachment)).size(), ciphertextSize);
}

TEST_F(MediaStoreTest, TheCacheKeepsTheNewest64MiB) {
    const QString cache = media.cacheFolder();
    QDir().mkpath(cache);
    const QDateTime now = QDateTime::currentDateTime();
    // Together the three files hold 30 + 20 + 14 = 64 MiB. Adding the new recording passes the
    // cap, and removing only the oldest 30 MiB file brings the total back under it.
    sparseFile(cache + "/oldest.bin", 30 * kMiB, now.addDays(-3));
    sparseFile(cache + "/older.bin", 20 * kMiB, now.addDays(-2));
    sparseFile(cache + "/newer.bin", 14 * kMiB, now.addDays(-1));

    const VoiceAttachment attachment = await(media.prepareVoice(group, toneWav(1)));
    // markMessageStored moves the recording from pending into the cache, and the trim of the cache
    // follows that move.
    await(media.markMessageStored(group, attachment));
    EXPECT_FALSE(QFile::exists(pendingPath(attachment)));
    QStringList kept = filesOf(cache);
    kept.sort();
    QStringList expected{media.fileName(group, attachment.mediaId), "newer.bin", "older.bin"};
    expected.sort();
    EXPECT_EQ(kept, expected);
}

TEST_F(MediaStoreTest, TheLocalCopyIsVerifiedBeforeDecryption) {
    const Bytes wav = toneWav(1);
    const VoiceAttachment attachment = await(media.prepareVoice(group, wav));
    // The first load succeeds from the pending copy without the service, so the failures below
    // come from the edits alone.
    EXPECT_EQ(await(media.loadVoice(offline.get(), group, attachment)), wav);

    QFile file(pendingPath(attachment));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    struct Case {
        const char* name;
        QByteArray content;
    };
    QByteArray flipped = bytes;
    // Flipping one bit keeps the length the same, so only a check of the content can catch it.
    flipped[100] = static_cast<char>(flipped[100] ^ 1);
    const Case cases[] = {{"a flipped bit", flipped}, {"truncated", bytes.left(bytes.size() - 1)}, {"longer", bytes + "x"}};
    for (const auto& c : cases) {
        // The file is rewritten in place, so the same path holds each variant in turn. The flush
        // puts the bytes in the file before the load reads it.
        file.resize(0);
        file.seek(0);
        file.write(c.content);
        file.flush();
        expectFormatError(media.loadVoice(offline.get(), group, attachment), "语音校验失败，文件可能已损坏", c.name);
        // Preparing an upload checks the local copy in the same way.
        expectFormatError(media.ensureUploaded(offline.get(), group, attachment, {}), "语音校验失败，文件可能已损坏", c.name);
    }
}

TEST_F(MediaStoreTest, DecryptedRecordingsAreChecked) {
    const VoiceAttachment attachment = await(media.prepareVoice(group, toneWav(1)));
    VoiceAttachment wrongKey = attachment;
    // The random key has the right length, so the failure comes from decryption and not from a
    // malformed key.
    wrongKey.key = b64(randomBytes(32));
    VoiceAttachment wrongDuration = attachment;
    // The content still decrypts, so the 1 ms difference can only be caught by the separate
    // duration check.
    wrongDuration.durationMs += 1;
    expectFormatError(media.loadVoice(offline.get(), group, wrongKey), "语音校验失败，文件可能已损坏");
    expectFormatError(media.loadVoice(offline.get(), group, wrongDuration), "语音时长校验失败");
    // The associated data binds the recording to its group.
    const Group other = groupOn(group.server);
    // The copy has the other group's file name but the same bytes, so the lookup finds it and only
    // decryption can refuse it.
    const QString moved = media.pendingFolder() + "/" + media.fileName(other, attachment.mediaId);
    ASSERT_TRUE(QFile::copy(pendingPath(attachment), moved));
    expectFormatError(media.loadVoice(offline.get(), other, attachment), "语音校验失败，文件可能已损坏");
}

TEST_F(MediaStoreTest, FileNamesComeOnlyFromVersion4MediaIds) {
    VoiceAttachment attachment = await(media.prepareVoice(group, toneWav(1)));
    EXPECT_TRUE(media.fileName(group, attachment.mediaId)
                    .startsWith(QString::fromStdString(CryptoService().hash(asBytes(group.storageId())) + "-")));
    // Rejected: a path escape, a version-1 UUID, an empty ID, and an uppercase UUID that is one
    // hex digit short.
    for (const std::string id : {"../../escape", "6f1d3c2a-7e51-1b9a-9d86-0b3e4b8c8d5e", "", "6F1D3C2A-7E51-4B9A-9D86-0B3E4B8C8D5"}) {
        attachment.mediaId = id;
        expectFormatError(media.loadVoice(offline.get(), group, attachment), "语音标识无效", id);
        expectFormatError(media.markMessageStored(group, attachment), "语音标识无效", id);
    }
    attachment.mediaId = "6F1D3C2A-7E51-4B9A-9D86-0B3E4B8C8D5E";  // either letter case
    // Not throwing here shows that fileName accepts the uppercase form.
    EXPECT_NO_THROW(media.fileName(group, attachment.mediaId));
}

TEST_F(MediaStoreTest, DeletingAGroupRemovesItsVoiceOnly) {
    const Group other = groupOn(group.server);
    const VoiceAttachment mine = await(media.prepareVoice(group, toneWav(1)));
    // This recording is marked stored, so it sits in the cache, not in pending, and the deletion
    // must cover both folders.
    const VoiceAttachment stored = await(media.prepareVoice(group, toneWav(1.2)));
    await(media.markMessageStored(group, stored));
    const VoiceAttachment theirs = await(media.prepareVoice(other, toneWav(1)));

    await(media.deleteGroup(group));
    EXPECT_EQ(filesOf(media.pendingFolder()), QStringList{media.fileName(other, theirs.mediaId)});
    EXPECT_TRUE(filesOf(media.cacheFolder()).isEmpty());
    // After the deletion the group is blocked, and new recordings fail with a state error until
    // allowGroup.
    expectStateError(media.prepareVoice(group, toneWav(1)), "此聊天空间已删除，语音操作已取消");
    await(media.markMessageStored(group, mine));  // quietly nothing

    media.allowGroup(group);
    const VoiceAttachment again = await(media.prepareVoice(group, toneWav(1)));
    // discardPrepared removes the pending file, leaving only the other group's file, as before.
    await(media.discardPrepared(group, again));
    EXPECT_EQ(filesOf(media.pendingFolder()), QStringList{media.fileName(other, theirs.mediaId)});
}

TEST_F(MediaStoreTest, OnlyTheAcceptedWavFormIsPrepared) {
    Bytes odd = toneWav(1);
    // A single trailing byte makes the WAV differ from the accepted form.
    odd.push_back(0);
    expectFormatError(media.prepareVoice(group, odd), "语音不是受支持的音频格式");
    // Zeros are no valid WAV, yet the refusal names the length, so the length is checked before
    // the format.
    expectFormatError(media.prepareVoice(group, Bytes(1048561, 0)), "语音长度无效，变声语音最多 30 秒");
    // Neither refused call leaves a file in pending.
    EXPECT_TRUE(filesOf(media.pendingFolder()).isEmpty());
}

}  // namespace
}  // namespace hushwren
