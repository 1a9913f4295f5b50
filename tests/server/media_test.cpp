// Voice media end to end: upload and download with the hash and size checks, idempotent uploads,
// conflicts, unknown media and the per-group storage cap.
#include "core/base64.h"
#include "core/primitives.h"
#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

// A valid version 1 body whose sha256 matches the ciphertext. Tests change one field to trigger
// one specific check.
Json mediaBody(const Bytes& ciphertext) {
    return Json{{"v", 1}, {"ciphertext", b64(ciphertext)}, {"sha256", b64(sha256(ciphertext))}};
}

class MediaTest : public ServiceTest {
protected:
    // Caps each group at 1100000 media bytes, used by the storage test below.
    MediaTest() : ServiceTest(ServiceOptions{{}, {"quotas.mediaBytesPerGroup=1100000"}}) {}
    std::string path(const std::string& groupId, const std::string& mediaId) {
        return "/v1/groups/" + groupId + "/media/" + mediaId;
    }
};

TEST_F(MediaTest, UploadsAreCheckedStoredOnceAndReadBackByMembers) {
    TestDevice owner, member, stranger;
    const auto groupId = createGroup(owner);
    admit(owner, member, groupId);
    // 1048576 bytes, the largest size accepted; 1048577 is refused below.
    const Bytes blob = randomBytes(1048576);
    const std::string mediaId = uuidV4();

    const auto put = call(owner, "PUT", path(groupId, mediaId), mediaBody(blob));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json, (Json{{"v", 1}, {"mediaId", mediaId}, {"size", 1048576}, {"sha256", b64(sha256(blob))}}));
    EXPECT_EQ(call(owner, "PUT", path(groupId, mediaId), mediaBody(blob)).status, 200) << "the same upload again";
    // The same media ID with different content is refused, while identical content is accepted
    // again.
    EXPECT_EQ(call(owner, "PUT", path(groupId, mediaId), mediaBody(randomBytes(64))).code(), "media_conflict");

    const auto got = call(member, "GET", path(groupId, mediaId));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.json["v"], 1);
    EXPECT_EQ(got.json["mediaId"], mediaId);
    EXPECT_EQ(got.json["size"], 1048576);
    EXPECT_EQ(got.json["sha256"], b64(sha256(blob)));
    EXPECT_EQ(unb64(got.json["ciphertext"].get<std::string>()), blob);

    EXPECT_EQ(call(member, "GET", path(groupId, uuidV4())).code(), "media_not_found");
    // A non-member gets a plain 404 rather than media_not_found, so it cannot probe media IDs.
    EXPECT_EQ(call(stranger, "GET", path(groupId, mediaId)).status, 404);

    auto wrongHash = mediaBody(randomBytes(100));
    wrongHash["sha256"] = b64(sha256(randomBytes(1)));
    const Bytes tooBig = randomBytes(1048577);
    struct Case {
        const char* name;
        std::string mediaId;
        Json body;
        const char* code;
    };
    const Case cases[] = {
        {"hash mismatch", uuidV4(), wrongHash, "media_hash_mismatch"},
        {"shorter than a tag", uuidV4(), mediaBody(randomBytes(16)), "invalid_request"},
        {"larger than 1 MiB", uuidV4(), mediaBody(tooBig), "invalid_request"},
        {"not a UUID", "voice-1", mediaBody(randomBytes(100)), "invalid_media_id"},
        {"version 2", uuidV4(), Json{{"v", 2}, {"ciphertext", b64(blob)}, {"sha256", b64(sha256(blob))}},
         "invalid_request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(owner, "PUT", path(groupId, c.mediaId), c.body).code(), c.code) << c.name;
    }
}

// 1000000 + 200000 exceeds the 1100000 cap and gets 507. 1000000 + 90000 = 1090000 fits, which
// shows the refused upload was not counted.
TEST_F(MediaTest, AFullGroupStorageRefusesFurtherUploads) {
    TestDevice owner;
    const auto groupId = createGroup(owner);
    ASSERT_EQ(call(owner, "PUT", path(groupId, uuidV4()), mediaBody(randomBytes(1000000))).status, 200);
    const auto full = call(owner, "PUT", path(groupId, uuidV4()), mediaBody(randomBytes(200000)));
    EXPECT_EQ(full.code(), "media_storage_full");
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(call(owner, "PUT", path(groupId, uuidV4()), mediaBody(randomBytes(90000))).status, 200);
}

}  // namespace
}  // namespace hushwren::testing
