// The secret store: the closed session, entry names, the group-key operations under the
// group-secret lock, time limits, the owner-only file backend and the choice of backend.
#include <sys/stat.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <QFile>
#include <condition_variable>
#include <mutex>

#include "core/errors.h"
#include "services/store/file_secret_backend.h"
#include "services/store/secret_names.h"
#include "services/store/secret_service_backend.h"
#include "services/store/secret_session_cache.h"
#include "services/store/secret_store_error.h"
#include "store_test_support.h"

namespace hushwren::test {
namespace {

// 32 bytes all equal to fill, so two keys compare equal only if they were made with the same fill.
SecretBytes keyOf(std::uint8_t fill) { return SecretBytes(Bytes(32, fill)); }

// Once the store is closed, every secret call fails with StateError carrying the closed-session
// message.
TEST_F(StoreTest, AClosedStoreRefusesEverySecretCallBeforeThePlatform) {
    await(store->close());
    const std::string closed = "安全存储会话已结束，操作已取消";
    const Group group = makeGroup();
    EXPECT_EQ(failureOf<StateError>(store->writeSecret("identity-seed", "x")), closed);
    EXPECT_EQ(failureOf<StateError>(store->readSecret("identity-seed")), closed);
    EXPECT_EQ(failureOf<StateError>(store->deleteSecret("identity-seed")), closed);
    EXPECT_EQ(failureOf<StateError>(store->listSecretKeys()), closed);
    EXPECT_EQ(failureOf<StateError>(store->groupKey(group)), closed);
    EXPECT_EQ(failureOf<StateError>(store->deleteGroupKeys(group)), closed);
    // Zero backend calls shows each refusal happens before the backend is reached.
    EXPECT_EQ(secrets->calls(), 0);
    store.reset();
}

TEST_F(StoreTest, AnAbsentEntryReadsAsNone) {
    EXPECT_EQ(await(store->readSecret("identity-seed")), std::nullopt);
    EXPECT_EQ(await(store->groupKey(makeGroup())), std::nullopt);
    await(store->deleteSecret("identity-seed"));  // deleting nothing is no error
}

// The entry name is "group-key:" plus the base64 of the storage ID "server|groupId". Epoch 0 gets
// no suffix; any other epoch appends ":epoch:N". A pending key adds the "pending:" prefix.
TEST(SecretNames, KeyNamesEncodeStorageIdAndEpoch) {
    const auto base = "group-key:" + b64(asBytes("https://a.example|g1"));
    struct Case {
        const char* server;
        std::int64_t epoch;
        std::string name;
    };
    const Case cases[] = {{"https://a.example", 0, base},
                          {"https://a.example", 3, base + ":epoch:3"},
                          {"https://b.example", 3, "group-key:" + b64(asBytes("https://b.example|g1")) + ":epoch:3"}};
    for (const auto& c : cases) {
        EXPECT_EQ(secret_name::groupKey(Group::makeStorageId(c.server, "g1"), c.epoch), c.name);
    }
    // The same group ID on two servers gives two distinct names.
    EXPECT_NE(cases[1].name, cases[2].name);
    EXPECT_EQ(secret_name::pendingGroupKey("https://a.example|g1", 3), "pending:" + base + ":epoch:3");
}

// saveKey stores under the group's current keyEpoch. groupKey(group) reads that epoch, while
// groupKey(group, 0) reads an older one.
TEST_F(StoreTest, GroupKeysAcrossEpochsPendingKeysAndDeletion) {
    Group group = makeGroup("g1");
    group.keyEpoch = 0;
    await(store->saveKey(group, keyOf(1)));
    group.keyEpoch = 3;
    await(store->saveKey(group, keyOf(3)));
    EXPECT_EQ(await(store->groupKey(group)), keyOf(3));
    EXPECT_EQ(await(store->groupKey(group, 0)), keyOf(1));
    EXPECT_EQ(secrets->entries().count(secret_name::groupKey(group.storageId(), 0)), 1u);

    // A pending key never replaces a stored one; without one it becomes the key.
    await(store->savePendingKey(group, keyOf(9)));
    await(store->recoverPendingKey(group));
    EXPECT_EQ(await(store->groupKey(group)), keyOf(3));
    group.keyEpoch = 4;
    await(store->savePendingKey(group, keyOf(4)));
    await(store->recoverPendingKey(group));
    EXPECT_EQ(await(store->groupKey(group)), keyOf(4));
    await(store->savePendingKey(group, keyOf(5)));
    await(store->discardPendingKey(group));
    // Discarding leaves no pending entry behind, including the one at epoch 4.
    for (const auto& [name, value] : secrets->entries()) EXPECT_FALSE(name.starts_with("pending:")) << name;

    // Deleting one group's keys leaves every other group's, on this service and on another.
    Group neighbour = makeGroup("g10");
    Group twin = makeGroup("g1", "https://b.example");
    await(store->saveKey(neighbour, keyOf(7)));
    await(store->saveKey(twin, keyOf(8)));
    await(store->savePendingKey(group, keyOf(6)));
    await(store->deleteGroupKeys(group));
    // Only neighbour's and twin's keys are left. All of g1's epoch keys and its new pending key
    // are gone.
    EXPECT_EQ(secrets->entries().size(), 2u);
    EXPECT_EQ(await(store->groupKey(neighbour)), keyOf(7));
    EXPECT_EQ(await(store->groupKey(twin)), keyOf(8));
}

TEST_F(StoreTest, KeyWritesRunInCallOrderUnderTheLock) {
    const Group group = makeGroup();
    // Started together: the save's deleted check waits on the database, yet the deletion that was
    // asked for after it must still see (and remove) its key.
    auto save = store->saveKey(group, keyOf(1));
    auto remove = store->deleteGroupKeys(group);
    await(std::move(save));
    await(std::move(remove));
    // Had the deletion run before the save, the save's key would remain.
    EXPECT_TRUE(secrets->entries().empty());
}

// For a deleted group, both key saves fail with StateError and write nothing. After the leave is
// confirmed, the deletion finished and a rejoin prepared, a pending key is accepted and recovered.
TEST_F(StoreTest, ADeletedGroupGetsNoKeyUnlessItsRejoinIsUnderWay) {
    const Group group = makeGroup();
    await(store->saveGroup(group));
    await(store->markGroupDeleted(group, "leave-1"));
    EXPECT_EQ(failureOf<StateError>(store->saveKey(group, keyOf(1))), "此聊天空间已删除");
    EXPECT_EQ(failureOf<StateError>(store->savePendingKey(group, keyOf(1))), "此聊天空间已删除");
    EXPECT_TRUE(secrets->entries().empty());

    await(store->confirmGroupLeft(group, "leave-1"));
    await(store->finishGroupDeletion(group));
    await(store->prepareGroupJoin(group, std::string("leave-1"), 1000, true));
    await(store->savePendingKey(group, keyOf(2)));
    await(store->recoverPendingKey(group));
    EXPECT_EQ(await(store->groupKey(group)), keyOf(2));
}

// A backend whose writes wait until released, optionally ignoring cancellation.
class StuckBackend : public MemorySecretBackend {
public:
    explicit StuckBackend(bool honoursStop) : honoursStop_(honoursStop) {}
    // When honoursStop_ is set, the wait ends on release or on a stop request. A stop that comes
    // first throws a failure instead of writing. Otherwise only release ends the wait. The mutex
    // is dropped before the real write.
    void write(const std::string& name, const std::string& value, std::stop_token stop) override {
        {
            std::unique_lock lock(mutex_);
            if (honoursStop_) {
                changed_.wait(lock, stop, [&] { return released_; });
                if (!released_) throw SecretStoreError(SecretFailure::Failed, "cancelled");
            } else {
                changed_.wait(lock, [&] { return released_; });
            }
        }
        MemorySecretBackend::write(name, value, stop);
    }
    // The flag is set under the mutex and the waiters are woken after the lock is dropped. Calling
    // it twice is harmless.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    bool honoursStop_;
    std::mutex mutex_;
    // condition_variable_any is needed for the wait overload that takes a stop_token.
    std::condition_variable_any changed_;
    bool released_ = false;
};

// Returns the failure kind of a thrown SecretStoreError and checks it carries the timeout message.
// A call that does not throw gives Failed, which a caller expecting TimedOut rejects.
SecretFailure failureOfCall(QCoro::Task<std::optional<std::string>> task) {
    try {
        await(std::move(task));
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.what(), std::string(kSecretTimeoutMessage));
        return e.failure();
    }
    return SecretFailure::Failed;
}

// The backend's write never finishes by itself, and the cache gives each call 200 ms. The write
// must fail as TimedOut whether or not the backend obeys the cancellation.
TEST(SecretTimeLimit, AStuckCallFailsInTimeAndCallsBehindItAreBoundedToo) {
    for (const bool honoursStop : {true, false}) {
        SCOPED_TRACE(honoursStop ? "backend honours cancellation" : "backend ignores cancellation");
        auto backend = std::make_shared<StuckBackend>(honoursStop);
        SecretStoreOptions options;
        options.backend = backend;
        options.timeout = std::chrono::milliseconds(200);
        SecretSessionCache cache(options);

        try {
            await(cache.write("identity-seed", "secret"));
            ADD_FAILURE() << "a stuck write succeeded";
        } catch (const SecretStoreError& e) {
            EXPECT_EQ(e.failure(), SecretFailure::TimedOut);
            EXPECT_STREQ(e.what(), kSecretTimeoutMessage);
        }
        if (honoursStop) {
            // The cancelled call gave the worker back at once.
            EXPECT_EQ(await(cache.read("identity-seed")), std::nullopt);
        } else {
            // Still stuck: the next call waits behind it, and is bounded as well.
            EXPECT_EQ(failureOfCall(cache.read("identity-seed")), SecretFailure::TimedOut);
            backend->release();
            EXPECT_NO_THROW(await(cache.read("identity-seed")));
        }
        // Released in both cases, so no write is left waiting when the iteration's cache and
        // backend go away.
        backend->release();
    }
}

std::string readFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as empty text.
    if (!file.open(QIODevice::ReadOnly)) return "";
    return file.readAll().toStdString();
}

unsigned modeOf(const QString& path) {
    struct stat st {};
    // Only the permission bits are kept. 0 means stat failed, which no expected mode equals.
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The backend is given a nested directory that does not exist yet. The checks show the directory
// created owner-only (0700) and the file at 0600. The names list sorted. The file is rewritten as
// compact JSON, with no other file, hidden ones included, left beside it.
TEST(FileSecrets, OwnerOnlyAtomicAndNeverOverwritingADamagedFile) {
    QTemporaryDir dir;
    const auto directory = dir.filePath("profile/data");
    const auto path = directory + "/secrets-v1.json";
    FileSecretBackend backend(directory.toStdString());
    EXPECT_EQ(backend.read("identity-seed", {}), std::nullopt);

    backend.write("identity-seed", "seed", {});
    backend.write("group-key:abc", "key", {});
    backend.write("identity-seed", "seed-2", {});
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(backend.read("identity-seed", {}), "seed-2");
    EXPECT_EQ(backend.list({}), (std::vector<std::string>{"group-key:abc", "identity-seed"}));
    backend.remove("group-key:abc", {});
    EXPECT_EQ(readFile(path), R"({"identity-seed":"seed-2"})");
    EXPECT_EQ(QDir(directory).entryList(QDir::Files | QDir::Hidden), QStringList{"secrets-v1.json"});

    // Rights widened by someone else are narrowed before the file is read.
    ::chmod(path.toLocal8Bit().constData(), 0644);
    EXPECT_EQ(backend.read("identity-seed", {}), "seed-2");
    EXPECT_EQ(modeOf(path), 0600u);

    // A damaged file is reported and kept as it is.
    QFile damaged(path);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write(R"({"identity-seed": 5)");
    damaged.close();
    // Both a read and a write of the damaged file fail as Failed. The last check shows the write
    // did not replace the damaged content either.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { backend.read("identity-seed", {}); }, [&] { backend.write("other", "x", {}); }}) {
        try {
            call();
            ADD_FAILURE() << "a damaged file was used";
        } catch (const SecretStoreError& e) {
            EXPECT_EQ(e.failure(), SecretFailure::Failed);
        }
    }
    EXPECT_EQ(readFile(path), R"({"identity-seed": 5)");
}

// With no Secret Service reachable (main points the bus at nothing), the file backend is chosen.
// The choice is saved as "file\n" in a marker file, and a new cache reads the secret back.
TEST(SecretBackendChoice, WithoutASecretServiceTheFileIsChosenAndRemembered) {
    QTemporaryDir dir;
    SecretStoreOptions options;
    options.directory = dir.path().toStdString();
    {
        SecretSessionCache cache(options);
        const auto location = await(cache.location());
        EXPECT_EQ(location.kind, SecretBackendKind::File);
        EXPECT_EQ(location.detail, options.directory + "/secrets-v1.json");
        await(cache.write("identity-seed", "seed"));
    }
    EXPECT_EQ(readFile(dir.filePath("secret-backend-v1.txt")), "file\n");
    SecretSessionCache again(options);
    EXPECT_EQ(await(again.read("identity-seed")), "seed");
}

// The marker names the Secret Service, so a read fails as Unavailable instead of switching to the
// file. No secrets file is created.
TEST(SecretBackendChoice, ARememberedSecretServiceNeverFallsBackToAFile) {
    QTemporaryDir dir;
    QFile marker(dir.filePath("secret-backend-v1.txt"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("secret-service\n");
    marker.close();
    SecretStoreOptions options;
    options.directory = dir.path().toStdString();
    SecretSessionCache cache(options);
    try {
        await(cache.read("identity-seed"));
        ADD_FAILURE() << "read succeeded without a Secret Service";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.failure(), SecretFailure::Unavailable);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("secrets-v1.json")));
}

TEST(SecretServiceErrors, AreClassifiedByCause) {
    struct Case {
        GQuark domain;
        int code;
        bool cancelledByUs;
        SecretFailure failure;
    };
    // The same cancelled code maps to Refused when it did not come from our own time limit, and to
    // TimedOut when it did.
    const Case cases[] = {
        {G_IO_ERROR, G_IO_ERROR_FAILED, false, SecretFailure::Unavailable},        // cannot autolaunch
        {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, false, SecretFailure::Unavailable},     // bus socket missing
        {G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, false, SecretFailure::Unavailable},
        {G_SPAWN_EXIT_ERROR, 1, false, SecretFailure::Unavailable},                 // dbus-launch failed
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, false, SecretFailure::Unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, false, SecretFailure::Refused},  // no login keyring
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, false, SecretFailure::Refused},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, false, SecretFailure::Refused},          // prompt dismissed
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, true, SecretFailure::TimedOut},          // our time limit
        {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, false, SecretFailure::TimedOut},
        {SECRET_ERROR, SECRET_ERROR_PROTOCOL, false, SecretFailure::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifySecretServiceError(c.domain, c.code, c.cancelledByUs), c.failure)
            << g_quark_to_string(c.domain) << " " << c.code;
    }
}

// This relies on the bus address main sets when no private keyring runs, so the backend fails at
// once as Unavailable.
TEST(SecretServiceErrors, NoSessionBusIsUnavailableAtOnce) {
    SecretServiceBackend backend("store-tests");
    try {
        backend.read("identity-seed", {});
        ADD_FAILURE() << "a Secret Service answered without a bus";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.failure(), SecretFailure::Unavailable);
    }
}

}  // namespace
}  // namespace hushwren::test
