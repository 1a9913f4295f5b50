// Device enrolment and the ICE configuration end to end: member lists show what a device enrolled
// and the headers it last sent; a new encryption key voids the device's grants and is announced
// as a membership change; ICE answers carry time-limited TURN credentials made with the shared
// secret.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

// Fixture with ICE settings: one STUN URL, one TURN URL, the TURN secret and a credential lifetime
// of 3600 seconds. The ICE test checks against exactly these values, including the two servers in
// this order and an expiry at least 3,600,000 ms ahead.
class DevicesTest : public ServiceTest {
protected:
    DevicesTest()
        : ServiceTest(ServiceOptions{{},
                                     {R"(ice.stunUrls=["stun:127.0.0.1:3478"])", R"(ice.turnUrls=["turn:127.0.0.1:3478"])",
                                      "ice.turnSecret=relay-secret", "ice.credentialLifetimeSeconds=3600"}}) {}
};

// Recomputes the TURN credential independently of the service, as the HMAC-SHA1 of the text under
// the key, encoded as Base64.
std::string hmacSha1Base64(const std::string& key, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    // Base64 needs 4 characters per 3 input bytes, rounded up. For SHA-1's 20-byte MAC that is 4 *
    // ((20 + 2) / 3) = 28. The resize then trims to the length EVP_EncodeBlock reports.
    std::string out(4 * ((length + 2) / 3), '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(length))));
    return out;
}

TEST_F(DevicesTest, EnrolmentFillsTheMemberListAndANewKeyVoidsGrants) {
    TestDevice owner, guest;
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    // The guest holds a grant for epoch 1 before it re-enrols. A grantedKeyEpoch of 0 afterwards
    // therefore shows the grant was voided, not that it never existed.
    ASSERT_EQ(call(owner, "POST", "/v1/groups/" + groupId + "/keys",
                   Json{{"keyEpoch", 1}, {"wrappedKeys", wrapFor(owner, groupId, key, 1, {&guest})}})
                  .status,
              200);
    const auto before = call(owner, "GET", "/v1/groups/" + groupId).json;

    // The same device enrols a new encryption key (for example after restoring an old install).
    const auto replacement = guest.crypto().encryptionIdentity();
    // The build travels in the signed request headers. The member list reporting 14 shows that it
    // records the headers the device last sent.
    SigningOptions newBuild;
    newBuild.clientBuild = "14";
    const auto enrolled = call(guest, "POST", "/v1/devices",
                               Json{{"displayName", " 临时·NEWKEY "}, {"encryptionPublicKey", replacement.encryptionPublicKey}},
                               newBuild);
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    EXPECT_EQ(enrolled.json["deviceId"], guest.deviceId());
    // The padded name comes back trimmed.
    EXPECT_EQ(enrolled.json["displayName"], "临时·NEWKEY");

    const auto after = call(owner, "GET", "/v1/groups/" + groupId).json;
    // A key change counts as a membership change, so the revision must rise.
    EXPECT_GT(after["membershipRevision"].get<std::int64_t>(), before["membershipRevision"].get<std::int64_t>());
    // Only the guest's entry is checked; the owner's entry is skipped.
    for (const auto& m : after["members"]) {
        if (m["deviceId"] != guest.deviceId()) continue;
        EXPECT_EQ(m["displayName"], "临时·NEWKEY");
        EXPECT_EQ(m["encryptionPublicKey"], replacement.encryptionPublicKey);
        EXPECT_EQ(m["clientBuild"], 14);
        EXPECT_EQ(m["grantedKeyEpoch"], 0);
    }
    EXPECT_EQ(call(guest, "GET", "/v1/groups/" + groupId + "/keys").json["wrappedKey"], nullptr)
        << "the copy for the old key is not handed out";

    // Refused bodies: an empty name, 81 characters, a malformed key, and a body with `name` in
    // place of `displayName`.
    for (const auto& body : {Json{{"displayName", ""}}, Json{{"displayName", std::string(81, 'a')}},
                             Json{{"displayName", "a"}, {"encryptionPublicKey", "short"}}, Json{{"name", "a"}}}) {
        EXPECT_EQ(call(guest, "POST", "/v1/devices", body).code(), "invalid_request") << body.dump();
    }
}

TEST_F(DevicesTest, IceAnswersCarryTimeLimitedRelayCredentials) {
    TestDevice device;
    // Taken before the request, so `before + 3600000` is a lower bound the expiry must reach.
    const auto before = wallClockMs();
    const auto ice = call(device, "POST", "/v1/ice", Json::object());
    ASSERT_EQ(ice.status, 200) << ice.body;
    EXPECT_EQ(ice.json["relayConfigured"], true);
    const auto expiresAt = ice.json["expiresAt"].get<std::int64_t>();
    EXPECT_GE(expiresAt, before + 3600000);
    const auto& servers = ice.json["iceServers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["urls"], Json::array({"stun:127.0.0.1:3478"}));
    const auto& turn = servers[1];
    EXPECT_EQ(turn["urls"], Json::array({"turn:127.0.0.1:3478"}));
    const auto username = turn["username"].get<std::string>();
    // The username is the expiry in whole seconds (milliseconds divided by 1000, truncated), a
    // colon, and the device ID.
    EXPECT_EQ(username, std::to_string(expiresAt / 1000) + ":" + device.deviceId());
    EXPECT_EQ(turn["credential"], hmacSha1Base64("relay-secret", username));
    EXPECT_EQ(ice.body.find("relay-secret"), std::string::npos) << "the secret itself never leaves the service";
}

}  // namespace
}  // namespace hushwren::testing
