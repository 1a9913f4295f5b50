// Start-up and shutdown of the controller, and its reaction to the application's lifecycle and to
// the chat screen's visibility. Start-up never creates a new identity over existing data: a seed
// that cannot be read while chats, settings or the alias state exist stops it with a message.
#include <QTimer>

#include "core/base64.h"
#include "core/errors.h"
#include "core/policy_floor.h"
#include "engine/app_lifecycle.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "engine/network_monitor.h"
#include "engine/peer_session.h"
#include "services/notify/background_connection_service.h"
#include "services/notify/message_notification_service.h"
#include "services/notify/push_service.h"
#include "services/store/secret_names.h"
#include "services/watch/group_presence.h"

namespace hushwren {

namespace {

constexpr const char* kExistingDataMessage =
    "已有聊天记录或连接配置，但无法读取原来的设备密钥。请检查安全存储访问权限并重新打开应用；现有记录不会被新身份覆盖。";
constexpr const char* kEncryptionSeedMessage = "无法读取原来的群加密私钥。请恢复安全存储访问权限；不会用新密钥覆盖身份。";

// A stored seed: base64url with or without padding.
Bytes decodeSeed(const std::string& text) { return unb64(text); }

}  // namespace

QCoro::Task<void> ChatController::initialize() {
    // A second call while a start-up is running, after ready_ was set, or after dispose returns at
    // once. A start-up that failed before ready_ was set leaves the flags clear, so
    // retryInitialization can run it again.
    if (initializing_ || ready_ || disposed_) co_return;
    // Held for the whole coroutine, so the start-up counts as a running operation until it ends,
    // as the disposal code relies on.
    LiveOperation live(this);
    co_await runInitialize();
}

QCoro::Task<void> ChatController::retryInitialization() {
    if (initializing_ || ready_ || disposed_) co_return;
    LiveOperation live(this);
    // The previous failure is cleared and announced before the new attempt, so the interface stops
    // showing the old error while start-up runs.
    error_.reset();
    changed();
    co_await initialize();
}

QCoro::Task<void> ChatController::runInitialize() {
    // 1.
    initializing_ = true;
    // The lifecycle state is read once here, so networkAllowed_ matches the application's state
    // before any lifecycle event has arrived.
    lifecycleState_ = options_.applicationState();
    networkAllowed_ = _networkAllowedFor(lifecycleState_);
    // 2.
    presence_->setOnChanged([this] { changed(); });
    store_->setChangeHook([this] { changed(); });
    // observeApplication returns early when already observing, so a retried start-up does not
    // register twice.
    observeApplication();

    try {
        // 3.
        co_await store_->open();
        // A dispose during open ends start-up quietly. The flag is cleared here because this path
        // skips the catch block and the common ending.
        if (disposed_) {
            initializing_ = false;
            co_return;
        }
        // When no trust can be loaded, an empty ConnectionTrust is used, which adds no
        // certificates in _setApi.
        trust_ = ConnectionTrust::load(dataDirectory()).value_or(ConnectionTrust{});
        // 4.
        auto seedText = co_await store_->readSecret(secret_name::kIdentitySeed);
        if (disposed_) throw ConnectionChanged();
        const bool hasChatData = co_await store_->hasChatData();
        if (disposed_) throw ConnectionChanged();
        const auto storedAlias = co_await store_->readAliasState();
        if (disposed_) throw ConnectionChanged();
        const auto migrated = co_await store_->readSecret(secret_name::kAliasRotationMigrated);
        if (disposed_) throw ConnectionChanged();
        const auto saved = co_await store_->readSecret(secret_name::kConnectionSettings);
        if (disposed_) throw ConnectionChanged();
        std::optional<std::string> legacyServer;
        std::optional<std::string> legacyCode;
        // The legacy server and registration code are read only when no saved connection settings
        // exist.
        if (!saved) {
            legacyServer = co_await store_->readSecret(secret_name::kLegacyServer);
            if (disposed_) throw ConnectionChanged();
            legacyCode = co_await store_->readSecret(secret_name::kLegacyRegistrationCode);
            if (disposed_) throw ConnectionChanged();
        }
        // 5.
        if (!seedText && (hasChatData || storedAlias || migrated || saved || legacyServer || legacyCode)) {
            // Any one of these without a seed stops start-up, and the catch block turns the
            // message into error_. Only a store holding none of them falls through to creating a
            // new identity.
            throw FormatError(kExistingDataMessage);
        }
        // 6.
        if (seedText) {
            identity_ = crypto_.identity(decodeSeed(*seedText));
        } else {
            // Reached only when nothing else is stored, so the new identity replaces nothing. The
            // seed is written at once, before any network step uses it.
            identity_ = crypto_.identity();
            co_await store_->writeSecret(secret_name::kIdentitySeed, b64(identity_.seed.view()));
            if (disposed_) throw ConnectionChanged();
        }
        // 7.
        const auto encryptionSeed = co_await store_->readSecret(secret_name::kEncryptionIdentity);
        if (disposed_) throw ConnectionChanged();
        if (!encryptionSeed) {
            const auto enrolled = co_await store_->readSecret(secret_name::kEncryptionIdentityEnrolled);
            if (disposed_) throw ConnectionChanged();
            // The enrolled marker is written by the reconnect drain once a key exists. Finding it
            // without the seed means the published key cannot be read, so start-up stops rather
            // than generating a different one.
            if (enrolled) throw FormatError(kEncryptionSeedMessage);
            encryptionIdentity_ = crypto_.encryptionIdentity();
            co_await store_->writeSecret(secret_name::kEncryptionIdentity, b64(encryptionIdentity_->seed.view()));
            if (disposed_) throw ConnectionChanged();
        } else {
            encryptionIdentity_ = crypto_.encryptionIdentity(decodeSeed(*encryptionSeed));
        }
        // 8.
        departures_ = co_await store_->groupDepartures();
        if (disposed_) throw ConnectionChanged();
        co_await _resumeLocalDeletions();
        if (disposed_) throw ConnectionChanged();
        // 9.
        for (const auto& [storageId, record] : departures_) {
            // Each departed group may have a stored pending rejoin under "pending-rejoin:" plus
            // its storage ID. Only entries that exist are put into pendingRejoins_.
            auto rejoin = co_await store_->readState("pending-rejoin:" + storageId);
            if (disposed_) throw ConnectionChanged();
            if (rejoin) pendingRejoins_[storageId] = *rejoin;
        }
        // 10.
        auto floor = co_await store_->readState(std::string(kPolicyFloorStateName));
        if (disposed_) throw ConnectionChanged();
        // A missing floor becomes an empty object, and _floorRequiresUpdate decides whether
        // participation is blocked from the start.
        policyFloor_ = floor.value_or(Json::object());
        if (_floorRequiresUpdate()) policyBlock_ = updateRequiredBlock();
        // 11.
        co_await _restoreAliasState(hasChatData);
        if (disposed_) throw ConnectionChanged();
        // 12.
        ready_ = true;
        _startNetworkMonitoring();
        // 13.
        engine_detail::StoreConnectionHost host(*store_, [this] {
            policyFloor_ = Json::object();
            policyBlock_.reset();
        });
        auto connection = co_await _restoreConnection(host, hasChatData, legacyCode, legacyServer, saved,
                                                      ConnectionRestoreSettings::fromSettings(options_.settings));
        if (disposed_) throw ConnectionChanged();
        // Without a restored connection, server_ and registrationCode_ keep their values, and
        // configured() alone decides whether a client is created.
        if (connection) {
            server_ = connection->server;
            registrationCode_ = connection->code;
        }
        // 14.
        if (configured()) {
            // Groups are loaded before the client is made. reconnect is started without being
            // awaited, so start-up finishes while the drain runs.
            co_await _reloadGroups();
            if (disposed_) throw ConnectionChanged();
            _setApi();
            reconnect();
        }
        // 15.
        if (push_) {
            push_->setOnChanged([this] { changed(); });
            push_->setOnGroupHint([this](QString groupId, bool opened) {
                handlePushHint(groupId.toStdString(), opened);
            });
        }
        if (notifications_) {
            notifications_->setOnChanged([this] { changed(); });
            notifications_->setOnOpenGroup([this](std::string storageId) {
                // A notification tap selects a group only once start-up is done and only if the
                // group has not been left. The first group with the storage ID decides.
                if (disposed_ || !ready_) return;
                for (const auto& group : groups_) {
                    if (group.storageId() != storageId) continue;
                    if (!isGroupLeft(group)) {
                        pendingNotificationGroupId_ = group.groupId;
                        changed();
                    }
                    break;
                }
            });
            // Runs detached with its failures ignored. notificationsReady_ is set even when
            // initialization failed, unless the controller was disposed.
            auto initializeNotices = [](ChatController* self) -> QCoro::Task<void> {
                LiveOperation live(self);
                try {
                    co_await self->notifications_->initialize();
                } catch (...) {
                }
                if (!self->disposed_) self->notificationsReady_ = true;
            };
            initializeNotices(this);
        }
        // 16.
        if (!notificationPollTimer_.isActive()) notificationPollTimer_.start(options_.durations.notificationPoll);
        // 17.
        _updateBackgroundConnection();
        if (push_) {
            // Push initialization runs detached after the background connection update. Its
            // failures are ignored, but changed() is still called.
            auto initializePush = [](ChatController* self) -> QCoro::Task<void> {
                LiveOperation live(self);
                try {
                    co_await self->push_->initialize();
                } catch (...) {
                }
                self->changed();
            };
            initializePush(this);
        }
    } catch (...) {
        // A dispose during start-up ends it silently. Any other failure becomes error_, with the
        // friendly text after the prefix.
        if (disposed_) {
            initializing_ = false;
            co_return;
        }
        error_ = "初始化失败：" + friendly(std::current_exception());
    }
    // Reached after success and after a failure recorded in error_.
    initializing_ = false;
    changed();
}

void ChatController::observeApplication() {
    // The option can turn lifecycle observation off entirely.
    if (observingApplication_ || !options_.observeApplication) return;
    observingApplication_ = true;
    observeApplicationLifecycle(this, [this](AppLifecycleState state) { didChangeAppLifecycleState(state); });
}

void ChatController::cancelPendingReceipts() {
    receiptTimer_.stop();
    pendingReceipts_.clear();
}

void ChatController::dispose() {
    if (disposed_) return;
    cancelPendingReceipts();
    disposed_ = true;
    // The hook is removed first, so store changes during closing no longer call changed().
    store_->setChangeHook({});
    // Bumping the generation makes in-flight work that captured the old value drop its results.
    networkGeneration_ += 1;
    // Only the flag is reset. Lifecycle callbacks may still arrive; didChangeAppLifecycleState
    // records the state and cancels receipts, then stops at its disposed_ check.
    observingApplication_ = false;
    networkDebounce_.stop();
    healthTimer_.stop();
    notificationPollTimer_.stop();
    _stopWatches();
    presence_->dispose();
    cancelPolicyTimers();
    if (networkMonitor_) networkMonitor_->stop();
    syncTimer_.stop();
    outboxRetryTimer_.stop();
    _cancelMediaRetries();
    if (peerSession_) {
        // peerSession_ is emptied at once, while the session's stop runs in a detached coroutine.
        auto session = std::move(peerSession_);
        // Counted as running, so that destruction waits for the session's end.
        auto stop = [](ChatController* self, std::shared_ptr<PeerSession> s) -> QCoro::Task<void> {
            LiveOperation live(self);
            co_await s->stop();
        };
        stop(this, std::move(session));
    }
    if (push_) push_->dispose();
    if (notifications_) notifications_->dispose();
    if (background_) background_->dispose();
    if (api_) api_->close();
    // closing_ keeps the store's close, so closed() can await it. closed() returns at once if
    // dispose never ran.
    closing_ = SharedTask<void>(closeStore());
}

QCoro::Task<void> ChatController::closeStore() {
    co_await store_->close();
}

QCoro::Task<void> ChatController::closed() {
    if (!closing_.valid()) co_return;
    co_await closing_.wait();
}

void ChatController::didChangeAppLifecycleState(AppLifecycleState state) {
    lifecycleState_ = state;
    // Receipts are cancelled for every state except Resumed, and this happens before the disposed_
    // check.
    if (state != AppLifecycleState::Resumed) cancelPendingReceipts();
    if (disposed_) return;
    const bool allowed = _networkAllowedFor(state);
    // Only a change in whether the network is allowed rebuilds it. Allowing it invalidates and
    // reconnects. Refusing it stops the timers and invalidates, which also stops the peer session.
    // The refresh argument is true only on resume.
    if (allowed != networkAllowed_) {
        networkAllowed_ = allowed;
        _updateBackgroundConnection(state == AppLifecycleState::Resumed);
        if (allowed) {
            _invalidateNetwork();
            reconnect();
        } else {
            syncTimer_.stop();
            outboxRetryTimer_.stop();
            networkDebounce_.stop();
            _invalidateNetwork();
        }
    } else if (state == AppLifecycleState::Resumed) {
        _updateBackgroundConnection(true);
        if (notifications_) notifications_->refresh();
        pollMessageNotifications();
    }
}

void ChatController::setChatVisibility(const std::string& storageId, bool visible) {
    if (disposed_) return;
    // Visibility counts only for the active group. A visible report for any other chat is handled
    // like hiding it, if that chat was the visible one.
    if (visible && activeGroup_ && activeGroup_->storageId() == storageId) {
        const bool wasDifferent = visibleChat_ != storageId;
        visibleChat_ = storageId;
        unseenGroupIds_.erase(activeGroup_->groupId);
        // The chat's notifications are cleared only when it becomes visible, not on each repeated
        // report.
        if (wasDifferent && notifications_) notifications_->clearGroup(storageId);
    } else if (visibleChat_ == storageId) {
        visibleChat_.reset();
        cancelPendingReceipts();
    }
}

}  // namespace hushwren
