// The Secret Service backend against a real GNOME Keyring. Runs only inside the private D-Bus
// session and throw-away keyring that scripts/with-keyring.sh starts (it sets
// HUSHWREN_PRIVATE_KEYRING); anywhere else it refuses to run, so the user's keyring is never used.
#include <libsecret/secret.h>

#include <algorithm>

#include "core/errors.h"
#include "services/store/secret_names.h"
#include "services/store/secret_service_backend.h"
#include "services/store/secret_session_cache.h"
#include "services/store/secret_store_error.h"
#include "store_test_support.h"

namespace hushwren::test {
namespace {

class KeyringTest : public ::testing::Test {
protected:
    // Stops before any write unless the script's variable is set, so no other keyring is touched.
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("HUSHWREN_PRIVATE_KEYRING"))
            << "run through scripts/with-keyring.sh: this test writes to the session's keyring";
        ASSERT_TRUE(dir.isValid());
    }
    // Each profile gets its own subdirectory and secret profile, with a 10-second wait on the
    // keyring.
    std::unique_ptr<LocalStore> makeStore(const std::string& profile) {
        LocalStoreOptions options;
        options.directory = dir.filePath(QString::fromStdString(profile));
        options.secretProfile = profile;
        options.secretTimeout = std::chrono::seconds(10);
        return std::make_unique<LocalStore>(options);
    }
    QTemporaryDir dir;
};

TEST_F(KeyringTest, EntriesLiveInTheSecretServicePerProfile) {
    auto store = makeStore("main");
    // The store reports the Secret Service backend before open() is called.
    EXPECT_EQ(await(store->secretLocation()).kind, SecretBackendKind::SecretService);
    await(store->open());

    Group group = makeGroup("g1");
    group.keyEpoch = 3;
    // 200 extra characters make a very long secret name, and the listing below shows it is kept
    // exactly.
    const std::string longName = secret_name::groupKey(group.storageId() + std::string(200, 'x'), 3);
    await(store->writeSecret("identity-seed", "seed-1"));
    await(store->writeSecret("identity-seed", "seed-2"));  // replaces, no second item
    // A JSON value with non-ASCII text comes back unchanged.
    await(store->writeSecret("connection-settings-v1", R"({"server":"https://a.example","code":"访问码"})"));
    await(store->writeSecret(longName, "x"));
    await(store->saveKey(group, SecretBytes(Bytes(32, 5))));

    EXPECT_EQ(await(store->readSecret("identity-seed")), "seed-2");
    EXPECT_EQ(await(store->readSecret("connection-settings-v1")),
              R"({"server":"https://a.example","code":"访问码"})");
    EXPECT_EQ(await(store->groupKey(group)), SecretBytes(Bytes(32, 5)));
    auto names = await(store->listSecretKeys());
    // Sorted so the comparison does not depend on the keyring's order; the group key is listed
    // under secret_name::groupKey with epoch 3.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection-settings-v1", secret_name::groupKey(group.storageId(), 3),
                                               longName, "identity-seed"}));

    // Another profile sees none of these.
    auto other = makeStore("other");
    EXPECT_TRUE(await(other->listSecretKeys()).empty());
    EXPECT_EQ(await(other->readSecret("identity-seed")), std::nullopt);

    await(store->deleteGroupKeys(group));
    await(store->deleteSecret("identity-seed"));
    await(store->deleteSecret("identity-seed"));  // absent: no error
    EXPECT_EQ(await(store->readSecret("identity-seed")), std::nullopt);
    // Two remain, the connection settings and the long name: deleteGroupKeys left the other
    // storage ID's key alone.
    EXPECT_EQ(await(store->listSecretKeys()).size(), 2u);
    await(store->close());
}

TEST_F(KeyringTest, ALockedKeyringIsRefusedOrTimedOutNeverMissing) {
    auto store = makeStore("locked");
    // Writing first makes sure the profile has an item in the keyring that is then locked.
    await(store->writeSecret("identity-seed", "seed"));

    GError* error = nullptr;
    // Talks to the Secret Service directly, so the test's own connection can lock it.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    GList* locked = nullptr;
    // Locks every collection; the call returns a gboolean, so at least 1 means the lock succeeded.
    ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 1)
        << (error ? error->message : "");
    // libsecret hands over the lists and the service with references, and each is released here.
    g_list_free_full(locked, g_object_unref);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    // Unlocking needs a prompt, and no display is there to show one.
    SecretStoreOptions options;
    options.choice = SecretBackendChoice::SecretService;
    options.profile = "locked";
    options.timeout = std::chrono::seconds(3);
    SecretSessionCache cache(options);
    try {
        await(cache.write("identity-seed", "seed-2"));
        ADD_FAILURE() << "wrote to a locked keyring";
    } catch (const SecretStoreError& e) {
        // Either failure is accepted, but the write must not succeed and the error must not be
        // reported as a missing entry.
        EXPECT_TRUE(e.failure() == SecretFailure::Refused || e.failure() == SecretFailure::TimedOut)
            << static_cast<int>(e.failure()) << " " << e.what();
    }
}

}  // namespace
}  // namespace hushwren::test
