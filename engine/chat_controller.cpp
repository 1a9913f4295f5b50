// The controller's state and wiring: construction, the continuity primitives every operation
// uses, the user sentence for any error, and the getters the screens read.
#include "engine/chat_controller.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>

#include "core/errors.h"
#include "core/random.h"
#include "engine/app_lifecycle.h"
#include "engine/network_monitor.h"
#include "engine/peer_session.h"
#include "services/connection/network_errors.h"
#include "services/connection/transport_selection.h"
#include "services/media/media_service.h"
#include "services/notify/background_connection_service.h"
#include "services/notify/message_notification_service.h"
#include "services/notify/push_service.h"
#include "services/watch/group_presence.h"
#include "services/watch/group_watch.h"

namespace hushwren {

namespace {

// Fills only the options left empty, so any clock, randomness source, state source or client
// factory the caller supplies is kept. The default monotonic clock counts from this call, through
// a QElapsedTimer shared by the lambda.
ChatControllerOptions withDefaults(ChatControllerOptions options) {
    if (!options.wallClock) options.wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!options.monotonicClock) {
        auto stopwatch = std::make_shared<QElapsedTimer>();
        stopwatch->start();
        options.monotonicClock = [stopwatch] { return stopwatch->elapsed(); };
    }
    if (!options.random) {
        // A bound of zero or less gives 0 without calling randomBelow; a bound of 10 gives a value
        // in 0..9.
        options.random = [](std::int64_t bound) {
            return bound <= 0 ? std::int64_t{0} : static_cast<std::int64_t>(randomBelow(static_cast<std::uint64_t>(bound)));
        };
    }
    // Without observeApplication the state source always answers none, which _foreground and
    // _chatIsVisible read as foreground.
    if (!options.applicationState) {
        options.applicationState = options.observeApplication
                                       ? std::function<std::optional<AppLifecycleState>()>(applicationLifecycleState)
                                       : [] { return std::optional<AppLifecycleState>(); };
    }
    if (!options.apiFactory) {
        options.apiFactory = [](ApiClientOptions apiOptions) { return std::make_shared<ApiClient>(std::move(apiOptions)); };
    }
    return options;
}

// Single-shot, so each firing needs a new start; the connection goes through context, so it ends
// with that object.
void configureTimer(QTimer& timer, QObject* context, std::function<void()> fire) {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, context, std::move(fire));
}

}  // namespace

ChatController::ChatController(ChatControllerOptions options, QObject* parent)
    : QObject(parent), options_(withDefaults(std::move(options))) {
    // Collaborators in their fixed order: push, store, crypto, media, notices, background, presence.
    if (options_.platformServices) push_ = std::make_unique<PushService>();
    store_ = std::make_unique<LocalStore>(options_.store);
    crypto_ = CryptoService(options_.wallClock);
    if (options_.platformServices) {
        notifications_ = std::make_unique<MessageNotificationService>();
        background_ = std::make_unique<BackgroundConnectionService>();
    }
    // A Qt child of the controller, so Qt deletes it with the controller.
    presence_ = new GroupPresence(options_.monotonicClock, this);
    startTime_ = nowMs();

    // The flush runs as a detached coroutine, and every exception is swallowed because a timer
    // slot has no caller to receive it.
    configureTimer(receiptTimer_, this, [this] {
        auto run = [](ChatController* self) -> QCoro::Task<void> {
            try {
                co_await self->flushVisibleReadReceipts();
            } catch (...) {
            }
        };
        run(this);
    });
    // Unlike the receipt timer, the poll and health timers repeat until stopped.
    notificationPollTimer_.setSingleShot(false);
    QObject::connect(&notificationPollTimer_, &QTimer::timeout, this, [this] { pollMessageNotifications(); });
    healthTimer_.setSingleShot(false);
    QObject::connect(&healthTimer_, &QTimer::timeout, this, [this] { _checkNetworkHealth(); });
}

ChatController::~ChatController() {
    dispose();
    // Operations still in flight see the disposal at their next step; let them end before the
    // state they would read goes away.
    QElapsedTimer waited;
    waited.start();
    // Waits until no LiveOperation guard is alive and closing the store has finished, or 15 s have
    // passed; processEvents lets their queued resumptions run meanwhile.
    while ((liveOperations_ > 0 || (closing_.valid() && !closing_.done())) && waited.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The watches are raw pointers owned through this map and are deleted only after that wait.
    for (auto& [id, watch] : watches_) delete watch;
    watches_.clear();
}

void ChatController::changed() {
    // After dispose, no change is signalled, whatever the caller changed.
    if (disposed_) return;
    Q_EMIT stateChanged();
}

void ChatController::clearError() {
    error_.reset();
    changed();
}

void ChatController::consumeNotification(const std::string& groupId) {
    // Clears only a notice for this group; a notice for another group stays pending.
    if (pendingNotificationGroupId_ == groupId) {
        pendingNotificationGroupId_.reset();
        changed();
    }
}

// Rethrows in order to dispatch on the type. A format error shows its own text; an API error maps
// known codes to fixed sentences and otherwise shows the service's message. A timeout and every
// other failure get fixed generic sentences.
std::string ChatController::friendly(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FormatError& e) {
        return e.what();
    } catch (const ApiException& e) {
        const std::string& code = e.code();
        if (code == "media_storage_full") return "群语音存储空间已满，文字仍可发送";
        if (code == "media_not_found") return "语音已过期或暂时不可用";
        if (code == "group_client_upgrade_required") return "请安装最新的 0.4.0 修订包后参与本群";
        if (code == "group_left") return "你已退出本群，本机历史仍可查看";
        if (code == "group_closed") return "所有成员已退出，本群已关闭";
        if (code == "rate_limited") return "请求过于频繁，稍后会自动重试";
        return e.message();
    } catch (const NetworkTimeoutException&) {
        return "连接超时，消息已保存在本机，联网后会重试";
    } catch (...) {
        return "网络或本机存储暂时不可用，请稍后重试";
    }
}

// Both the engine's ConnectionChanged and the transport's change exception count, and
// reportBackgroundFailure drops both without a word.
bool ChatController::isConnectionChange(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionChanged&) {
        return true;
    } catch (const TransportChangedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

void ChatController::reportBackgroundFailure(const std::exception_ptr& failure,
                                             const std::shared_ptr<ApiClient>& client, int generation) {
    // A failure from a replaced client or an older generation is dropped, because it describes a
    // connection that is no longer in use.
    if (isConnectionChange(failure) || !_current(client, generation)) return;
    online_ = false;
    error_ = friendly(failure);
    _scheduleOutboxRetry();
    changed();
}

// ---- Getters ----

bool ChatController::isOwner() const { return activeGroup_ && activeGroup_->ownerId == identity_.deviceId; }

int ChatController::pendingGroupLeaveCount() const {
    int count = 0;
    for (const auto& [id, record] : departures_) {
        // Counts only departures recorded for the current server whose JSON has pending true; a
        // missing field counts as not pending.
        if (record.value("server", std::string()) == server_ && record.value("pending", false) == true) ++count;
    }
    return count;
}

bool ChatController::isGroupLeft(const Group& group) const {
    const auto id = group.storageId();
    // A group counts as left once its departure is recorded, and also while leaving it is still
    // under way.
    return departures_.contains(id) || leaving_.contains(id);
}

bool ChatController::isActive(const Group& group) const {
    return activeGroup_ && activeGroup_->storageId() == group.storageId();
}

bool ChatController::busy() const {
    auto running = [](const auto& map) {
        // Only unfinished tasks count, because finished entries can remain in the maps.
        return std::any_of(map.begin(), map.end(), [](const auto& entry) { return !entry.second.done(); });
    };
    return drainActive_ || running(flushesInFlight_) || running(syncsInFlight_) || sendChain_.busy();
}

std::optional<int> ChatController::activeOnlineCount() const {
    if (!activeGroup_) return std::nullopt;
    return onlineCountForGroup(*activeGroup_);
}

// ---- Continuity primitives ----

bool ChatController::_current(const std::shared_ptr<ApiClient>& client, int generation) const {
    // For example, a generation captured as 4 stops being current once networkGeneration_ reaches
    // 5, even if the client is unchanged.
    return !disposed_ && client && client == api_ && generation == networkGeneration_;
}

void ChatController::_checkClient(const std::shared_ptr<ApiClient>& client, const Group& group, int generation,
                                  bool allowLeft) {
    // This throws instead of returning false, so the operation ends at the check.
    // _requireParticipation runs first and may throw its own error, and the server comparison
    // refuses a client whose address no longer matches the group's.
    _requireParticipation();
    if (disposed_) throw ConnectionChanged();
    if (!allowLeft && isGroupLeft(group)) throw ConnectionChanged();
    if (!client || client != api_) throw ConnectionChanged();
    if (client->server().toStdString() != group.server) throw ConnectionChanged();
    if (generation != networkGeneration_) throw ConnectionChanged();
}

// Takes the stored group with the same storage ID, or the argument when there is none. It then
// raises historySince and joinedAt to the largest of the argument, the stored copy and the open
// chat. For example, stored 100, argument 120 and open chat 90 give 120, so a stale copy never
// lowers them.
Group ChatController::_currentGroup(const Group& group) const {
    const auto id = group.storageId();
    Group current = group;
    for (const auto& g : groups_) {
        if (g.storageId() == id) {
            current = g;
            break;
        }
    }
    std::int64_t historySince = std::max(current.historySince, group.historySince);
    std::int64_t joinedAt = std::max(current.joinedAt, group.joinedAt);
    if (activeGroup_ && activeGroup_->storageId() == id) {
        historySince = std::max(historySince, activeGroup_->historySince);
        joinedAt = std::max(joinedAt, activeGroup_->joinedAt);
    }
    return current.copyWith(historySince, joinedAt);
}

QCoro::Task<void> ChatController::_reloadGroups() {
    LiveOperation live(this);
    const std::string server = server_;
    auto rows = co_await store_->groups(server);
    // The server is captured before the wait; the rows are dropped if the controller was disposed
    // or the server changed meanwhile.
    if (disposed_ || server != server_) co_return;
    groups_.clear();
    leftGroups_.clear();
    for (auto& group : rows) {
        // Departed and still-leaving groups go to leftGroups_, so the two lists never share a
        // group.
        if (isGroupLeft(group)) {
            leftGroups_.push_back(std::move(group));
        } else {
            groups_.push_back(std::move(group));
        }
    }
    _updateBackgroundConnection();
}

bool ChatController::_networkAllowedFor(std::optional<AppLifecycleState> state) {
    // An unknown state (none) allows the network; only Detached forbids it.
    return state != AppLifecycleState::Detached;
}

bool ChatController::_foreground() const {
    // A recorded lifecycle state wins; without one the application is asked, and none counts as
    // foreground.
    if (lifecycleState_) return *lifecycleState_ == AppLifecycleState::Resumed;
    const auto application = options_.applicationState ? options_.applicationState() : std::nullopt;
    return !application || *application == AppLifecycleState::Resumed;
}

bool ChatController::_chatIsVisible(const std::string& storageId) const {
    // Visible only in the foreground, when the screen reported this chat visible and it is the
    // open chat. The application state is then asked again even when a recorded state said
    // Resumed.
    if (disposed_ || !_foreground()) return false;
    if (visibleChat_ != storageId) return false;
    if (!activeGroup_ || activeGroup_->storageId() != storageId) return false;
    const auto application = options_.applicationState ? options_.applicationState() : std::nullopt;
    return !application || *application == AppLifecycleState::Resumed;
}

std::string ChatController::effectivePolicyKey() const {
    // Any non-empty key from the profile wins over the key from the settings.
    return !trust_.policyKey.empty() ? trust_.policyKey : options_.settings.policyKey.toStdString();
}

QString ChatController::notificationStatus() const {
    return notifications_ ? notifications_->status() : QStringLiteral("未开启");
}

QString ChatController::dataDirectory() const { return QFileInfo(store_->databasePath()).absolutePath(); }

Member ChatController::ownMember() const {
    Member own;
    own.deviceId = identity_.deviceId;
    own.publicKey = identity_.publicKey;
    own.displayName = displayName_;
    return own;
}

std::map<std::string, Member> ChatController::memberMapWithSelf(const std::vector<Member>& stored) const {
    std::map<std::string, Member> map;
    // emplace keeps the first entry for a device ID, so duplicates in stored are not overwritten;
    // the own entry is added only when stored lacks this device.
    for (const auto& member : stored) map.emplace(member.deviceId, member);
    if (!map.contains(identity_.deviceId)) map.emplace(identity_.deviceId, ownMember());
    return map;
}

}  // namespace hushwren
