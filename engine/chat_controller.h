// ChatController: the one object that owns the client's state — the device identity, the chosen
// service, the chat spaces, the open chat with its messages and members, the status line — and
// drives every other part: the local store, the service client, group watches and presence,
// notices, the peer session and the voice media store. Screens (and the command-line client)
// observe it through `changed` and call its operations; nothing else reaches the database, the
// secrets or the service.
//
// Created once per profile and initialised once; disposed at the end. Everything runs on the
// thread that created it as coroutines. Consistency comes from three means, used throughout:
// - one serial chain for sends, reactions, receipt flushes and the local steps of leave/delete;
// - coalescing maps: one sync and one outbox flush per network generation and group, one departure
//   confirmation per group, one key synchronisation per generation, group and epoch, one rekey
//   per group;
// - generation counters captured before every wait and compared after it (network, chat, load,
//   peer session): a step whose generation moved drops its result without a word.
//
// The code is split by concern: chat_controller.cpp (state, primitives, friendly), and
// controller_*.cpp for start-up, policy, groups, keys, invites, sync, sending, temporary IDs,
// watches and supervision.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "core/alias_rotation_state.h"
#include "core/chat_message.h"
#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/envelope.h"
#include "core/group.h"
#include "core/identity.h"
#include "core/invite.h"
#include "core/json.h"
#include "core/member.h"
#include "core/participation_ticket.h"
#include "core/signed_policy.h"
#include "core/voice_attachment.h"
#include "engine/async_support.h"
#include "services/rtc/rtc_session.h"
#include "engine/connection_trust.h"
#include "engine/controller_options.h"
#include "engine/parallel_work.h"
#include "services/connection/api_client.h"
#include "services/connection/saved_connection.h"
#include "services/connection/service_errors.h"
#include "services/store/local_store.h"
#include "services/store/message_row.h"

namespace hushwren {

// The report of a chat whose peer-to-peer session has not started.
inline ConnectionReport initialConnectionReport() {
    return ConnectionReport{false, 0, 0, 0, std::nullopt, QStringLiteral("尚未连接")};
}

class GroupPresence;
class GroupWatch;
class MediaService;
class NetworkMonitor;
class PeerSession;
class PushService;
class MessageNotificationService;
class BackgroundConnectionService;

class ChatController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ready READ ready NOTIFY stateChanged)
    Q_PROPERTY(bool initializing READ initializing NOTIFY stateChanged)
    Q_PROPERTY(bool online READ online NOTIFY stateChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool configured READ configured NOTIFY stateChanged)
    Q_PROPERTY(QString server READ serverText NOTIFY stateChanged)
    Q_PROPERTY(QString displayName READ displayNameText NOTIFY stateChanged)
    Q_PROPERTY(QString deviceId READ deviceIdText NOTIFY stateChanged)
    Q_PROPERTY(bool participationAllowed READ participationAllowed NOTIFY stateChanged)
    Q_PROPERTY(bool viewingLocalHistory READ viewingLocalHistory NOTIFY stateChanged)
    Q_PROPERTY(bool policyRefreshing READ policyRefreshing NOTIFY stateChanged)
    Q_PROPERTY(bool isOwner READ isOwner NOTIFY stateChanged)
    Q_PROPERTY(bool isLeavingGroup READ isLeavingGroup NOTIFY stateChanged)
    Q_PROPERTY(int pendingGroupLeaveCount READ pendingGroupLeaveCount NOTIFY stateChanged)
    Q_PROPERTY(int quarantinedCount READ quarantinedCount NOTIFY stateChanged)
    Q_PROPERTY(QString pendingNotificationGroupId READ pendingNotificationGroupIdText NOTIFY stateChanged)
    Q_PROPERTY(QString activeStorageId READ activeStorageIdText NOTIFY stateChanged)
    Q_PROPERTY(int aliasRotationLimit READ aliasRotationLimit NOTIFY stateChanged)

public:
    explicit ChatController(ChatControllerOptions options = {}, QObject* parent = nullptr);
    // Disposes (when not yet done) and lets every operation still in flight end first.
    ~ChatController() override;

    // ---- Start-up, shutdown, lifecycle ----
    // Never raises: failures go to error().
    QCoro::Task<void> initialize();
    QCoro::Task<void> retryInitialization();
    // Synchronous start; closing the store continues in the background (closed() tells when done).
    void dispose();
    QCoro::Task<void> closed();
    void didChangeAppLifecycleState(AppLifecycleState state);
    void setChatVisibility(const std::string& storageId, bool visible);
    void consumeNotification(const std::string& groupId);
    Q_INVOKABLE void clearError();
    // Notifies listeners unless disposed.
    void changed();
    // The one user sentence for an error (Chinese; the interface translates it).
    static std::string friendly(const std::exception_ptr& error);

    // ---- Observable state ----
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] bool initializing() const { return initializing_; }
    [[nodiscard]] bool disposed() const { return disposed_; }
    [[nodiscard]] bool online() const { return online_; }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    [[nodiscard]] bool configured() const { return !server_.empty() && !displayName_.empty(); }
    [[nodiscard]] const std::string& server() const { return server_; }
    [[nodiscard]] const std::string& registrationCode() const { return registrationCode_; }
    [[nodiscard]] const std::string& displayName() const { return displayName_; }
    [[nodiscard]] const Identity& identity() const { return identity_; }
    [[nodiscard]] const std::optional<EncryptionIdentity>& encryptionIdentity() const { return encryptionIdentity_; }
    [[nodiscard]] const std::optional<AliasRotationState>& aliasState() const { return aliasState_; }
    [[nodiscard]] int aliasRotationLimit() const { return aliasState_ ? static_cast<int>(aliasState_->limit) : 1; }
    [[nodiscard]] const std::vector<Group>& groups() const { return groups_; }
    [[nodiscard]] const std::vector<Group>& leftGroups() const { return leftGroups_; }
    [[nodiscard]] const std::map<std::string, Json>& departures() const { return departures_; }
    [[nodiscard]] const std::optional<Group>& activeGroup() const { return activeGroup_; }
    [[nodiscard]] const std::vector<ChatMessage>& messages() const { return messages_; }
    // Grows whenever `messages` changes: an unchanged revision means an unchanged list.
    [[nodiscard]] std::uint64_t messagesRevision() const { return messagesRevision_; }
    // False while an opening chat shows only its newest messages (and the ones they quote): the
    // rest follow in the same open, which ends with the whole list.
    [[nodiscard]] bool messagesComplete() const { return messagesComplete_; }
    [[nodiscard]] const std::map<std::string, Member>& members() const { return members_; }
    [[nodiscard]] int quarantinedCount() const { return static_cast<int>(quarantinedCount_); }
    [[nodiscard]] const std::set<std::string>& unseenGroupIds() const { return unseenGroupIds_; }
    [[nodiscard]] const std::optional<std::string>& pendingNotificationGroupId() const {
        return pendingNotificationGroupId_;
    }
    [[nodiscard]] const ConnectionReport& connectionReport() const { return connectionReport_; }
    [[nodiscard]] const Json& policyFloor() const { return policyFloor_; }
    [[nodiscard]] const std::optional<UpgradeRequiredException>& policyBlock() const { return policyBlock_; }
    [[nodiscard]] bool viewingLocalHistory() const { return viewingLocalHistory_; }
    [[nodiscard]] bool policyRefreshing() const { return policyRefreshing_; }
    [[nodiscard]] bool networkAllowed() const { return networkAllowed_; }
    [[nodiscard]] bool isOwner() const;
    [[nodiscard]] bool isLeavingGroup() const { return !leaving_.empty(); }
    [[nodiscard]] int pendingGroupLeaveCount() const;
    [[nodiscard]] bool isGroupLeft(const Group& group) const;
    // The message notices' status words ("未开启" where the platform offers none).
    [[nodiscard]] QString notificationStatus() const;
    [[nodiscard]] std::shared_ptr<ApiClient> api() const { return api_; }
    [[nodiscard]] LocalStore& store() { return *store_; }
    [[nodiscard]] const CryptoService& crypto() const { return crypto_; }
    [[nodiscard]] int networkGeneration() const { return networkGeneration_; }
    // Whether network work is under way: a reconnect, an outbox flush or a sync.
    [[nodiscard]] bool busy() const;

    // ---- Connection settings ----
    // Saves the connection ("connection-settings-v1"), takes it as the current service, replaces
    // the service client and reconnects. The address is normalised; a bad one raises its message.
    // `trust` (when given) replaces the profile's stored policy key and CA certificates.
    QCoro::Task<void> saveConnection(QString server, QString code, std::optional<ConnectionTrust> trust = std::nullopt);
    [[nodiscard]] const ConnectionTrust& connectionTrust() const { return trust_; }

    // ---- Policy and participation ----
    [[nodiscard]] bool participationAllowed() const;
    QCoro::Task<void> refreshPolicy();
    void viewLocalHistory();
    void showParticipationGate();

    // ---- Groups ----
    QCoro::Task<Group> createGroup(std::string name);
    QCoro::Task<Group> join(Invite invite);
    // With `waitForDrawing` (an interface that shows the chat), a long chat's rest waits after its
    // newest messages until messagesDrawn says they are on screen (at most a moment).
    QCoro::Task<void> openGroup(Group group, bool waitForDrawing = false);
    void messagesDrawn(const std::string& storageId);
    QCoro::Task<void> closeGroup();
    QCoro::Task<bool> leaveActiveGroup(std::string storageId);
    QCoro::Task<void> deleteGroupLocallyAndLeave(std::string storageId);
    QCoro::Task<void> refreshGroups(std::shared_ptr<ApiClient> client = nullptr);

    // ---- Keys ----
    QCoro::Task<void> rekeyActiveGroup();
    QCoro::Task<void> grantPendingKeys();

    // ---- Invites ----
    QCoro::Task<Invite> createInvite(Group group);
    QCoro::Task<std::string> shareInvite(Invite invite);
    QCoro::Task<Invite> resolveInvite(std::string text);
    [[nodiscard]] Invite parseInvite(const std::string& text) const;
    QCoro::Task<void> revokeInvite(Group group, std::string inviteId);

    // ---- History ----
    QCoro::Task<void> syncActive();

    // ---- Sending ----
    QCoro::Task<void> send(std::string text, std::optional<std::string> expected = std::nullopt,
                           std::optional<std::string> replyTo = std::nullopt);
    QCoro::Task<void> toggleReaction(std::string target, std::string emoji,
                                     std::optional<std::string> expected = std::nullopt);
    QCoro::Task<void> quickLike(std::string target, std::optional<std::string> expected = std::nullopt);
    // Sends a disguised recording (a WAV of the accepted form); the bytes are zeroed at the end.
    QCoro::Task<void> sendVoice(Bytes wav, std::optional<std::string> expected = std::nullopt,
                                std::optional<std::string> replyTo = std::nullopt);
    // The WAV of a voice message of the open chat, for playback; the caller zeroes it after use.
    QCoro::Task<Bytes> loadVoice(ChatMessage message);
    void markMessagesVisible(const std::string& storageId, const std::vector<std::string>& ids);
    QCoro::Task<void> flushVisibleReadReceipts();
    QCoro::Task<void> flushOutbox(Group group);
    [[nodiscard]] bool canSendToGroup(const Group& group) const;

    // ---- Temporary IDs ----
    QCoro::Task<void> setAliasRotationLimit(std::int64_t limit);

    // ---- Watches, presence, supervision ----
    QCoro::Task<void> pollMessageNotifications();
    [[nodiscard]] std::optional<int> onlineCountForGroup(const Group& group) const;
    [[nodiscard]] std::optional<int> activeOnlineCount() const;
    QCoro::Task<void> reconnect();
    QCoro::Task<void> retryConnection();
    QCoro::Task<void> handlePushHint(std::string groupId, bool opened);

    // Runs on every change of observable state.
Q_SIGNALS:
    void stateChanged();

private:
    friend class ChatControllerTestAccess;
    struct RekeyRun;

    // Text forms of the properties.
    [[nodiscard]] QString errorText() const { return QString::fromStdString(error_.value_or("")); }
    [[nodiscard]] QString serverText() const { return QString::fromStdString(server_); }
    [[nodiscard]] QString displayNameText() const { return QString::fromStdString(displayName_); }
    [[nodiscard]] QString deviceIdText() const { return QString::fromStdString(identity_.deviceId); }
    [[nodiscard]] QString pendingNotificationGroupIdText() const {
        return QString::fromStdString(pendingNotificationGroupId_.value_or(""));
    }
    [[nodiscard]] QString activeStorageIdText() const {
        return activeGroup_ ? QString::fromStdString(activeGroup_->storageId()) : QString();
    }

    // ---- Clocks and randomness ----
    [[nodiscard]] std::int64_t nowMs() const { return options_.wallClock(); }
    [[nodiscard]] std::int64_t elapsedMs() const { return options_.monotonicClock(); }
    [[nodiscard]] std::int64_t jitter(std::int64_t bound) const { return options_.random(bound); }
    // The key that verifies policies and tickets: the profile's own, else the build's.
    [[nodiscard]] std::string effectivePolicyKey() const;
    [[nodiscard]] QString dataDirectory() const;

    // ---- Primitives (chat_controller.cpp) ----
    // Callers pass a named lambda: g++ 12 destroys a lambda (or any braced aggregate) written
    // inside a co_await expression twice.
    template <typename T, typename F>
    QCoro::Task<T> _serializeSend(F action) {
        return sendChain_.run(std::move(action));
    }
    [[nodiscard]] bool _current(const std::shared_ptr<ApiClient>& client, int generation) const;
    void _checkClient(const std::shared_ptr<ApiClient>& client, const Group& group, int generation,
                      bool allowLeft = false);
    [[nodiscard]] Group _currentGroup(const Group& group) const;
    QCoro::Task<void> _reloadGroups();
    [[nodiscard]] bool _chatIsVisible(const std::string& storageId) const;
    [[nodiscard]] bool _foreground() const;
    [[nodiscard]] static bool _networkAllowedFor(std::optional<AppLifecycleState> state);
    [[nodiscard]] bool isActive(const Group& group) const;
    [[nodiscard]] std::map<std::string, Member> memberMapWithSelf(const std::vector<Member>& stored) const;
    [[nodiscard]] Member ownMember() const;
    void setError(std::optional<std::string> error) { error_ = std::move(error); }
    // Background failure handling: drop connection changes, else (when still current) offline,
    // the friendly error, an outbox retry and a notification.
    void reportBackgroundFailure(const std::exception_ptr& failure, const std::shared_ptr<ApiClient>& client,
                                 int generation);
    static bool isConnectionChange(const std::exception_ptr& failure);

    // ---- Start-up (controller_startup.cpp) ----
    QCoro::Task<void> runInitialize();
    QCoro::Task<void> closeStore();
    void observeApplication();
    void cancelPendingReceipts();

    // ---- Policy (controller_policy.cpp) ----
    QCoro::Task<void> _refreshPolicy();
    [[nodiscard]] bool _floorRequiresUpdate() const;
    void _requireParticipation();
    void _requireGroupSend(const Group& group);
    void _enterPolicyBlock(const UpgradeRequiredException& block);
    QCoro::Task<void> _observePeerPolicy(ClientPolicy policy);
    void onUpgradeDemand(const UpgradeRequiredException& demand);
    QCoro::Task<ParticipationTicket> _ownTicket(Group group);
    void cancelPolicyTimers();
    void startPolicyRefreshTimer(std::chrono::milliseconds delay);
    [[nodiscard]] UpgradeRequiredException updateRequiredBlock() const;

    // ---- Invites (controller_invites.cpp) ----
    [[nodiscard]] InviteParseOptions inviteParseOptions() const;

    // ---- Groups (controller_groups.cpp) ----
    QCoro::Task<void> _acceptGroupSummaries(std::shared_ptr<ApiClient> client, int generation, Json summaries,
                                            std::int64_t requestTime, std::map<std::string, Json> intentsAtRequest,
                                            std::optional<int> presenceRequest, bool replacePresence);
    QCoro::Task<void> _refreshMembers(Group group, bool autoRekey = true, std::shared_ptr<ApiClient> client = nullptr);
    QCoro::Task<Group> _withAdmissionFloor(Group group, Json answer);
    QCoro::Task<bool> _confirmDeparture(Group group);
    QCoro::Task<bool> runDepartureConfirmation(Group group);
    QCoro::Task<void> _flushDepartures(std::shared_ptr<ApiClient> client, int generation);
    QCoro::Task<void> _resumeLocalDeletions();
    QCoro::Task<void> _finishLocalDeletion(Group group);
    [[nodiscard]] static Group placeholderGroup(const Json& departure);
    QCoro::Task<bool> runLeave(Group group);
    QCoro::Task<void> runDelete(Group group);
    void forgetGroupState(const Group& group);

    // ---- Voice media store (controller_media.cpp) ----
    MediaService& media();
    void allowGroupMedia(const Group& group);
    QCoro::Task<void> deleteGroupMedia(Group group);
    QCoro::Task<void> markVoiceStored(Group group, VoiceAttachment attachment);
    // Makes sure the attachment's media is on the service; the guard re-checks the connection and
    // the right to send between the upload's steps.
    QCoro::Task<void> ensureVoiceUploaded(std::shared_ptr<ApiClient> client, Group group, VoiceAttachment attachment,
                                          int generation);

    // ---- Keys (controller_keys.cpp) ----
    QCoro::Task<void> _syncGroupKey(Group group, std::vector<Member> members, std::shared_ptr<ApiClient> client,
                                    int generation);
    QCoro::Task<void> _acquireGroupKey(Group group, std::vector<Member> members, std::shared_ptr<ApiClient> client,
                                       int generation);
    [[nodiscard]] Json _wrapForMembers(const Group& group, std::int64_t keyEpoch, const SecretBytes& key,
                                       const std::vector<Member>& members) const;
    [[nodiscard]] bool _eligibleKeyRecipient(const Group& group, const Member& member) const;
    QCoro::Task<void> _rekeyGroup(Group group);
    QCoro::Task<void> _runRekey(Group group);
    QCoro::Task<void> noteHeldKey(Group group);

    // ---- History (controller_sync.cpp) ----
    QCoro::Task<void> _syncForGroup(Group group, std::optional<int> pageLimit = std::nullopt);
    void _scheduleSync();
    QCoro::Task<void> _syncGroup(Group group, std::optional<int> pageLimit);
    // `newestFirst` (opening a chat): a load that reads every row publishes the newest messages
    // first.
    QCoro::Task<void> _loadMessages(Group group, bool newestFirst = false);
    QCoro::Task<void> _loadMessagesOnce(Group group, bool newestFirst);
    // What an opening chat shows before the rest of its rows are read; none when the load became
    // outdated.
    struct NewestMessages {
        std::vector<ChatMessage> messages;
        std::set<std::string> ownReceipted;
    };
    QCoro::Task<std::optional<NewestMessages>> _newestMessages(Group group, std::map<std::string, Member> members,
                                                               std::vector<MessageRow> rows, int chat, int load);
    // Patches the published list with the rows written since it was built; false when only a full
    // load can tell the result (nothing is published then). True also when the load is outdated.
    QCoro::Task<bool> _patchMessages(Group group, std::map<std::string, Member> members, int chat, int load);
    [[nodiscard]] bool loadIsCurrent(const Group& group, int chat, int load) const;
    void _notifyNewMessage(const Group& group, const std::string& messageId);
    // Log entries of the group that could not even be identified (no message ID), in this run.
    [[nodiscard]] std::int64_t refusedCount(const Group& group) const;
    static bool _isContentPayload(const Json& payload);

    // ---- Sending (controller_sending.cpp) ----
    QCoro::Task<void> _reactToMessage(std::string target, std::string emoji, std::optional<std::string> expected,
                                      bool onlySet);
    void _checkSendContext(const Group& group, int chat, const std::optional<std::string>& expected);
    // The first steps of every new message on the send chain: context and reply checks, the
    // restored temporary-ID state (its stored text) and the group's current key.
    struct SendStart {
        std::optional<std::string> aliasText;
        SecretBytes key;
    };
    QCoro::Task<SendStart> _startSend(Group group, int chat, std::optional<std::string> expected,
                                      std::optional<std::string> replyTo);
    // Seals the next temporary-ID state and queues the envelope with it, in one write.
    QCoro::Task<void> _queueSealed(Group group, int chat, std::optional<std::string> expected,
                                   std::optional<std::string> aliasText, Envelope envelope, AliasRotationState next);
    QCoro::Task<void> _validateReplyTarget(Group group, std::optional<std::string> target);
    QCoro::Task<void> _publishQueued(Group group, Envelope envelope);
    QCoro::Task<void> _flush(Group group);
    void _scheduleOutboxRetry();
    void _scheduleMediaRetry(const Group& group, const std::shared_ptr<ApiClient>& client, int generation);
    void _cancelMediaRetries();
    QCoro::Task<SecretBytes> requireCurrentKey(Group group);
    // The payload of a stored row (from the load cache when it holds it); none for an unknown
    // sender or a missing key; raises when the row does not open.
    QCoro::Task<std::optional<Json>> openStoredRow(Group group, MessageRow row, std::map<std::string, Member> members);

    // ---- Temporary IDs (controller_aliases.cpp) ----
    QCoro::Task<std::optional<std::string>> _restoreAliasState(std::optional<bool> hasHistory = std::nullopt);
    void _applyAliasState(const AliasRotationState& state);

    // ---- Watches and polling (controller_watches.cpp) ----
    void _reconcileWatches(std::shared_ptr<ApiClient> client, int generation, const Json& summaries);
    // Refreshes the group list in the background after a chat space was created or joined, so that
    // its watch starts now rather than at the next poll.
    QCoro::Task<void> _watchNewGroup();
    void _scheduleWatchSync();
    void _stopWatches();
    [[nodiscard]] bool _watchCoverageHealthy() const;
    QCoro::Task<void> watchState(std::string storageId, std::shared_ptr<ApiClient> client, int generation,
                                 Json summary, std::int64_t sentAt);
    void watchLost(const std::string& storageId, const std::optional<std::string>& reason);
    QCoro::Task<void> _startGroupNetworking(Group group);
    QCoro::Task<void> runPoll();

    // ---- Supervision (controller_supervision.cpp) ----
    void _startNetworkMonitoring();
    QCoro::Task<void> _checkNetworkHealth();
    void _invalidateNetwork();
    QCoro::Task<void> _drainReconnects();
    void _setApi();
    void _updateBackgroundConnection(bool refresh = false);
    void onNetworkChange(bool available);
    [[nodiscard]] bool anyDeparturePending() const;

    // ---- Peer session (controller_peers.cpp) ----
    QCoro::Task<void> _connectRtc(Group group);
    QCoro::Task<void> _receiveP2p(Group group, Envelope envelope);
    void _connectionLost();
    QCoro::Task<void> stopPeerSession();
    std::shared_ptr<PeerSession> createPeerSession(const Group& group, const std::shared_ptr<ApiClient>& client,
                                                   int network, int rtc);

    // ---- Collaborators ----
    ChatControllerOptions options_;
    std::unique_ptr<LocalStore> store_;
    CryptoService crypto_;
    std::unique_ptr<PushService> push_;
    std::unique_ptr<MessageNotificationService> notifications_;
    std::unique_ptr<BackgroundConnectionService> background_;
    GroupPresence* presence_ = nullptr;
    std::unique_ptr<NetworkMonitor> networkMonitor_;
    std::shared_ptr<ApiClient> api_;

    // ---- Identity and settings ----
    Identity identity_;
    std::optional<EncryptionIdentity> encryptionIdentity_;
    std::string server_;
    std::string registrationCode_;
    ConnectionTrust trust_;
    std::string displayName_;
    std::optional<AliasRotationState> aliasState_;
    bool aliasMigrated_ = false;

    // ---- Run state ----
    bool initializing_ = false;
    bool disposed_ = false;
    std::optional<AppLifecycleState> lifecycleState_;
    bool networkAllowed_ = true;
    bool observingApplication_ = false;
    SharedTask<void> closing_;

    // ---- Status ----
    bool ready_ = false;
    bool online_ = false;
    std::optional<std::string> error_;
    ConnectionReport connectionReport_ = initialConnectionReport();
    std::optional<std::string> pendingNotificationGroupId_;

    // ---- Groups ----
    std::vector<Group> groups_;
    std::vector<Group> leftGroups_;
    std::map<std::string, Json> departures_;
    std::set<std::string> leaving_;
    std::map<std::string, Json> pendingRejoins_;
    std::map<std::string, SharedTask<bool>> departureConfirmations_;
    std::map<std::string, std::vector<Member>> memberCache_;
    std::set<std::string> heldGroupKeys_;
    std::map<std::string, std::int64_t> notificationBaseline_;
    std::set<std::string> unseenGroupIds_;
    // Log entries left out of the store because they had no message ID (cannot be quarantined as
    // rows), per group, counted in this run so the user still learns of them.
    std::map<std::string, std::int64_t> refusedEntries_;

    // ---- Open chat ----
    std::optional<Group> activeGroup_;
    std::vector<ChatMessage> messages_;
    std::uint64_t messagesRevision_ = 0;
    // Where each message of messages_ stands, by the hash of its ID: made again on first use after
    // the list changed (every change of messages_ counts a new revision).
    std::unordered_multimap<std::size_t, std::size_t> messagePositions_;
    std::uint64_t positionsRevision_ = ~std::uint64_t{0};
    // Appends the positions in messages_ of the messages with this ID.
    void _findMessage(const std::string& id, std::vector<std::size_t>& positions);
    bool messagesComplete_ = true;
    bool waitForDrawing_ = false;
    std::shared_ptr<AsyncEvent> newestDrawn_;  // set when the newest messages are on screen
    std::map<std::string, Member> members_;
    std::int64_t quarantinedCount_ = 0;
    std::optional<std::string> visibleChat_;
    // Envelopes of the open chat already opened: message ID → the envelope text (its SHA-256, not
    // a second copy of every envelope) and sender key they were opened with, and the result. A
    // reload opens only rows it has not seen.
    using TextDigest = std::array<std::uint8_t, 32>;
    static TextDigest digestOf(std::string_view text);
    struct OpenedEnvelope {
        TextDigest textDigest{};
        [[nodiscard]] bool sameText(std::string_view text) const { return textDigest == digestOf(text); }
        std::string senderKey;
        Envelope envelope;
        Json payload;
        std::uint64_t listing = 0;  // the last load that listed it
    };
    using OpenedCache = std::unordered_map<std::string, OpenedEnvelope>;
    OpenedCache openedCache_;
    // While the engine's workers read cache entries, a dropped cache is kept here until they end.
    int cacheReaders_ = 0;
    std::vector<OpenedCache> retiredCaches_;
    struct CacheReading {
        explicit CacheReading(ChatController* c) : controller(c) { ++controller->cacheReaders_; }
        CacheReading(const CacheReading&) = delete;
        CacheReading& operator=(const CacheReading&) = delete;
        ~CacheReading() {
            if (--controller->cacheReaders_ == 0) controller->retiredCaches_.clear();
        }
        ChatController* controller;
    };
    void _dropOpenedCache();
    std::uint64_t openedListing_ = 0;
    ParallelWork parallel_;  // opens envelopes off the event loop's thread
    std::shared_ptr<AsyncEvent> loadSettled_;  // the end of the latest message load
    std::string openedCacheGroup_;
    std::set<std::string> receiptedMessageIds_;
    // What the published list was built from, so that the next load of the same chat reads and
    // opens only the rows written since and patches the list instead of building it again.
    enum class ListedKind : std::uint8_t { hidden, content, reaction, receipt };
    struct ListedRow {
        std::int64_t rowid = 0;
        std::optional<std::int64_t> seq;
        std::string messageId;
        ListedKind kind = ListedKind::hidden;  // hidden: unknown sender or no key for its epoch
    };
    struct ListedChat {
        bool valid = false;
        std::string storageId;
        std::string groupId;
        int chat = 0;
        std::uint64_t changeMark = 0;  // the store's change journal when the rows were read
        std::string selfId;
        std::optional<std::string> ownName;
        std::map<std::string, std::string> senderKeys;             // member device ID → public key
        std::map<std::int64_t, std::optional<SecretBytes>> keys;   // key epoch in use → group key
        std::vector<ListedRow> rows;                               // list order, quarantined rows left out
        std::set<std::int64_t> quarantined;                        // rowids
        std::unordered_map<std::int64_t, ReactionEvent> reactions;     // by rowid
        std::unordered_map<std::int64_t, ReadReceiptEvent> receipts;   // by rowid
        std::map<std::string, std::set<std::int64_t>> reactionsByTarget;  // target message ID → rowids
        std::map<std::string, std::map<std::string, int>> receiptsFor;    // message ID → sender → receipts
        FoldedReactions folded;
        std::set<std::string> ownReceipted;
    };
    ListedChat listed_;
    std::uint64_t patchedLoads_ = 0;  // loads that patched the list instead of building it
    std::vector<std::string> pendingReceipts_;  // ordered set
    QTimer receiptTimer_;

    // ---- Generations and serialisation ----
    int networkGeneration_ = 0;
    int chatGeneration_ = 0;
    int loadGeneration_ = 0;
    SerialChain sendChain_;
    std::map<std::string, SharedTask<void>> syncsInFlight_;
    std::set<std::string> syncAgain_;
    std::map<std::string, SharedTask<void>> flushesInFlight_;
    std::set<std::string> flushAgain_;
    QTimer syncTimer_;
    QTimer outboxRetryTimer_;
    std::int64_t outboxRetrySeconds_ = 2;
    QTimer notificationPollTimer_;
    bool notificationsReady_ = false;
    SerialChain backgroundChain_;
    SerialChain networkReset_;

    // ---- Policy ----
    std::optional<SignedPolicy> signedPolicy_;
    std::int64_t policyRemainingMs_ = 0;
    std::optional<std::int64_t> policyAcceptedAt_;  // monotonic ms at acceptance (the policy clock)
    QTimer policyExpiryTimer_;
    QTimer policyRefreshTimer_;
    SharedTask<void> policyRefresh_;
    bool policyRefreshing_ = false;
    std::optional<UpgradeRequiredException> policyBlock_;
    std::optional<Json> servicePolicyDemand_;
    bool viewingLocalHistory_ = false;
    Json policyFloor_ = Json::object();

    // ---- Keys ----
    std::map<std::string, SharedTask<void>> keySyncs_;
    std::map<std::string, SharedTask<void>> rekeys_;

    // ---- Media retries ----
    std::map<std::string, std::unique_ptr<QTimer>> mediaRetryTimers_;
    std::map<std::string, std::int64_t> mediaRetryDelays_;

    // ---- Supervision ----
    SharedTask<void> reconnecting_;
    bool drainActive_ = false;
    bool reconnectRequested_ = false;
    bool healthChecking_ = false;
    bool networkEventSeen_ = false;
    bool networkMonitoringStarted_ = false;
    bool lastNetworkEventAvailable_ = true;
    QTimer networkDebounce_;
    QTimer healthTimer_;

    // ---- Watches and polling ----
    std::map<std::string, GroupWatch*> watches_;
    std::map<std::string, std::int64_t> grantedKeyEpochs_;
    bool watchesEnabled_ = false;
    int presenceRequest_ = 0;
    std::int64_t groupsRefreshedAt_ = -1;
    std::int64_t groupsRequestedAt_ = -1;
    QTimer watchSyncTimer_;
    SerialChain watchStateChain_;
    bool polling_ = false;
    std::size_t pollCursor_ = 0;
    int pollFailures_ = 0;
    std::optional<std::int64_t> pollBackoffUntil_;

    // ---- Voice media store ----
    std::unique_ptr<MediaService> media_;

    // ---- Peer session ----
    std::shared_ptr<PeerSession> peerSession_;
    int rtcGeneration_ = 0;
    std::deque<std::string> p2pReceivedOrder_;
    std::set<std::string> p2pReceived_;
    std::int64_t startTime_ = 0;

    // ---- Operations in flight (the destructor lets them end) ----
    int liveOperations_ = 0;
    struct LiveOperation {
        ChatController* controller;
        explicit LiveOperation(ChatController* c) : controller(c) { ++controller->liveOperations_; }
        ~LiveOperation() { --controller->liveOperations_; }
        LiveOperation(const LiveOperation&) = delete;
        LiveOperation& operator=(const LiveOperation&) = delete;
    };
};

}  // namespace hushwren
