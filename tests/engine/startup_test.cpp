// Start-up and shutdown of the controller: the identities made once and never over existing data,
// disposal during start-up, the error sentences, and the lifecycle's effect on the network.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/temporary_id.h"
#include "services/connection/network_errors.h"
#include "services/connection/service_errors.h"
#include "services/store/secret_names.h"
#include "tests/engine/engine_test_support.h"

namespace hushwren {
namespace {

using testing::await;
using testing::Device;
using testing::runUntil;

// Google Test builds this fixture once per test, so every test runs against its own service
// process with default options.
class StartupTest : public ::testing::Test {
protected:
    testing::ServiceProcess service;
};

// The tests treat an empty result as the secret being absent from the device's secret backend.
std::optional<std::string> secret(Device& device, const char* name) {
    return device.secrets()->read(name, {});
}

TEST_F(StartupTest, FirstStartMakesTheIdentitiesAndNeverReplacesThem) {
    Device device(service);
    // Starting with false leaves the device without a service, which is why configured() is false
    // below.
    device.start(false);
    const auto seed = secret(device, secret_name::kIdentitySeed);
    const auto encryptionSeed = secret(device, secret_name::kEncryptionIdentity);
    ASSERT_TRUE(seed && encryptionSeed);
    EXPECT_FALSE(device->configured());  // no service yet
    EXPECT_TRUE(TemporaryId::isValid(device->displayName()));
    // Kept to check that neither a restart nor a recovered seed changes the device's identity.
    const std::string deviceId = device->identity().deviceId;

    device.restart(false);
    EXPECT_EQ(device->identity().deviceId, deviceId);
    EXPECT_EQ(secret(device, secret_name::kIdentitySeed), seed);

    // With a saved connection but no readable seed, start-up refuses rather than make a new identity.
    await(device->saveConnection(QString::fromStdString(service.url()), QString::fromStdString(service.accessCode())));
    // The device is stopped before the seed is removed, so the next start-up finds a saved
    // connection but no seed.
    device.stop();
    device.secrets()->remove(secret_name::kIdentitySeed, {});
    device.restart(false, false);
    EXPECT_FALSE(device->ready());
    EXPECT_EQ(device->error().value_or(""),
              "初始化失败：已有聊天记录或连接配置，但无法读取原来的设备密钥。请检查安全存储访问权限并重新打开应用；现有记录不会被新身份覆盖。");
    // Refusing also means no replacement seed was written to the secret store.
    EXPECT_FALSE(secret(device, secret_name::kIdentitySeed));

    // The seed comes back (the keyring was unlocked): retrying starts with the old identity.
    device.secrets()->write(secret_name::kIdentitySeed, *seed, {});
    // The retry reruns start-up in the same controller, without a restart, and now reads the
    // restored seed.
    await(device->retryInitialization());
    EXPECT_TRUE(device->ready());
    EXPECT_EQ(device->identity().deviceId, deviceId);
}

TEST_F(StartupTest, AnEnrolledEncryptionKeyIsNeverReplaced) {
    Device device(service);
    device.start(true);  // connecting enrols the encryption key
    // Connecting leaves this enrolled marker; with it present, the missing encryption key below
    // makes start-up refuse instead of making a new key.
    ASSERT_TRUE(secret(device, secret_name::kEncryptionIdentityEnrolled));
    device.stop();
    device.secrets()->remove(secret_name::kEncryptionIdentity, {});
    device.restart(false, false);
    EXPECT_FALSE(device->ready());
    EXPECT_EQ(device->error().value_or(""),
              "初始化失败：无法读取原来的群加密私钥。请恢复安全存储访问权限；不会用新密钥覆盖身份。");
    EXPECT_FALSE(secret(device, secret_name::kEncryptionIdentity));
}

// Application observation, platform services and network watching are turned off, so only start-up
// and disposal run here.
TEST_F(StartupTest, DisposingDuringStartUpStopsQuietly) {
    ChatControllerOptions options;
    QTemporaryDir dir;
    options.store.directory = dir.path();
    options.store.secrets = std::make_shared<MemorySecretBackend>();
    options.observeApplication = false;
    options.platformServices = false;
    options.watchNetwork = false;
    ChatController controller(options);
    int notifications = 0;
    QObject::connect(&controller, &ChatController::stateChanged, [&] { ++notifications; });
    // dispose() is called while initialize() is still pending; both the start-up task and closed()
    // are then awaited, so the checks run only after shutdown has finished, with no error and no
    // stateChanged signal.
    auto starting = controller.initialize();
    controller.dispose();
    await(std::move(starting));
    await(controller.closed());
    EXPECT_FALSE(controller.ready());
    EXPECT_FALSE(controller.error());
    EXPECT_EQ(notifications, 0);
}

// friendly() passes a FormatError's own text through, but maps a StateError to the generic
// sentence. It picks ApiException sentences by error code whatever the message, for example
// "anything" with group_left. A one-argument ApiException keeps its message.
TEST(FriendlyTest, EveryKindOfFailureHasItsSentence) {
    struct Case {
        std::exception_ptr error;
        std::string expected;
    };
    const Case cases[] = {
        {std::make_exception_ptr(FormatError("群名称需要 1～60 个字符")), "群名称需要 1～60 个字符"},
        {std::make_exception_ptr(NetworkTimeoutException()), "连接超时，消息已保存在本机，联网后会重试"},
        {std::make_exception_ptr(StateError("你已退出此群，无法继续发送消息")), "网络或本机存储暂时不可用，请稍后重试"},
        {std::make_exception_ptr(TransportChangedException()), "网络或本机存储暂时不可用，请稍后重试"},
        {std::make_exception_ptr(NetworkSocketException("refused")), "网络或本机存储暂时不可用，请稍后重试"},
        {std::make_exception_ptr(ApiException("x", "media_storage_full", 507)), "群语音存储空间已满，文字仍可发送"},
        {std::make_exception_ptr(ApiException("x", "media_not_found", 404)), "语音已过期或暂时不可用"},
        {std::make_exception_ptr(ApiException("x", "group_client_upgrade_required", 426)),
         "请安装最新的 0.4.0 修订包后参与本群"},
        {std::make_exception_ptr(ApiException("anything", "group_left", 403)), "你已退出本群，本机历史仍可查看"},
        {std::make_exception_ptr(ApiException("x", "group_closed", 410)), "所有成员已退出，本群已关闭"},
        {std::make_exception_ptr(ApiException("x", "rate_limited", 429)), "请求过于频繁，稍后会自动重试"},
        {std::make_exception_ptr(StorageQuotaException()), kStorageQuotaMessage},
        {std::make_exception_ptr(ApiException("服务响应格式错误")), "服务响应格式错误"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatController::friendly(c.error), c.expected);
}

// Inactive, Hidden and Paused all keep the network allowed. Only Detached forbids it and takes the
// device offline, and Resumed lets it reconnect, which waitOnline() waits for.
TEST_F(StartupTest, OnlyDetachingStopsTheNetwork) {
    Device device(service);
    device.start(true);
    for (auto state : {AppLifecycleState::Inactive, AppLifecycleState::Hidden, AppLifecycleState::Paused}) {
        device->didChangeAppLifecycleState(state);
        EXPECT_TRUE(device->networkAllowed());
    }
    device->didChangeAppLifecycleState(AppLifecycleState::Detached);
    EXPECT_FALSE(device->networkAllowed());
    EXPECT_FALSE(device->online());
    device->didChangeAppLifecycleState(AppLifecycleState::Resumed);
    EXPECT_TRUE(device.waitOnline());
}

}  // namespace
}  // namespace hushwren
