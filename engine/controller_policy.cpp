// The participation policy state of the controller: verifying and accepting the service's signed
// policy, the floor that only ever rises, the participation blocks, the policy timers, and the
// device's own participation ticket. Nothing is sent, joined or offered to peers unless a verified,
// unexpired policy that this build satisfies is held — by both the wall clock and the monotonic
// clock, so neither setting the clock back nor a suspended process extends it.
#include "core/errors.h"
#include "core/participation_block.h"
#include "core/policy_floor.h"
#include "engine/chat_controller.h"

namespace hushwren {

namespace {

// Wraps the shared participation block for a kind in the exception type, so the block that is
// stored and the one that is thrown carry the same message and the same retry kind.
UpgradeRequiredException blockOf(ParticipationBlockKind kind) {
    return UpgradeRequiredException::fromBlock(participationBlock(kind));
}

// Sorts a captured failure by rethrowing it. Only a FormatError counts as a validation failure;
// anything else, such as a failed fetch, does not. _refreshPolicy relies on this so that a passing
// network error alone does not block a policy that is still valid.
bool isValidationError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

UpgradeRequiredException ChatController::updateRequiredBlock() const {
    return blockOf(ParticipationBlockKind::UpdateRequired);
}

bool ChatController::_floorRequiresUpdate() const { return floorRequiresUpdate(policyFloor_); }

// Every condition must hold: not disposed, no block entered, a policy held that this build
// accepts, fresh by the wall clock, and fresh by the monotonic clock. Example: accepted at elapsed
// 10000 ms with 60000 ms remaining, participation is allowed until elapsed reaches 70000, whatever
// the wall clock is later set to.
bool ChatController::participationAllowed() const {
    if (disposed_ || policyBlock_) return false;
    if (!signedPolicy_ || !signedPolicy_->policy.isAcceptable()) return false;
    if (!signedPolicy_->policy.isFreshAt(nowMs())) return false;
    if (!policyAcceptedAt_) return false;
    // Strictly less than, so at exactly the remaining lifetime the policy already counts as
    // expired.
    return elapsedMs() - *policyAcceptedAt_ < policyRemainingMs_;
}

// A block already entered is kept as it is. Without one, a floor that demands a newer build gives
// UpdateRequired, and anything else gives NotVerified. The block is entered before it is thrown,
// so the controller's state already shows what the caller catches.
void ChatController::_requireParticipation() {
    if (participationAllowed()) return;
    UpgradeRequiredException block = policyBlock_ ? *policyBlock_
                                     : _floorRequiresUpdate() ? updateRequiredBlock()
                                                              : blockOf(ParticipationBlockKind::NotVerified);
    _enterPolicyBlock(block);
    throw block;
}

void ChatController::_requireGroupSend(const Group& group) {
    _requireParticipation();
    if (!canSendToGroup(group)) {
        throw ApiException("本群需要群主更新群密钥后才能继续发送；原有记录保留。", "group_key_upgrade_required");
    }
}

// "Kind" here means retryable or not. Only a first block, or a switch between retryable and
// non-retryable, tears down the network, clears the reconnect request and stops the expiry timer.
// A repeated block of the same kind only replaces the stored block and the error text and tells
// the client again.
void ChatController::_enterPolicyBlock(const UpgradeRequiredException& block) {
    const bool newInKind = !policyBlock_ || policyBlock_->retryable() != block.retryable();
    policyBlock_ = block;
    _updateBackgroundConnection();
    if (api_) api_->blockParticipation(block);
    if (newInKind) {
        viewingLocalHistory_ = false;
        _invalidateNetwork();
        reconnectRequested_ = false;
        policyExpiryTimer_.stop();
    }
    online_ = false;
    error_ = block.message();
    changed();
}

void ChatController::cancelPolicyTimers() {
    policyExpiryTimer_.stop();
    policyRefreshTimer_.stop();
}

// Disconnects earlier handlers first, so calling this repeatedly never stacks several
// refreshPolicy calls on one timeout.
void ChatController::startPolicyRefreshTimer(std::chrono::milliseconds delay) {
    policyRefreshTimer_.disconnect();
    policyRefreshTimer_.setSingleShot(true);
    QObject::connect(&policyRefreshTimer_, &QTimer::timeout, this, [this] { refreshPolicy(); });
    policyRefreshTimer_.start(delay);
}

// Concurrent callers share one _refreshPolicy run. A new run starts only when none exists or the
// last one has finished. Disposal, disallowed network or a missing client make this return without
// fetching.
QCoro::Task<void> ChatController::refreshPolicy() {
    if (disposed_ || !networkAllowed_ || !api_) co_return;
    LiveOperation live(this);
    if (!policyRefresh_.valid() || policyRefresh_.done()) policyRefresh_ = SharedTask<void>(_refreshPolicy());
    auto running = policyRefresh_;
    co_await running.wait();
}

// The client and network generation are captured at the start. current() turns false once the
// controller is disposed, the client is replaced or the generation moves on; after that each
// result is dropped and only the refreshing flag is cleared.
QCoro::Task<void> ChatController::_refreshPolicy() {
    LiveOperation live(this);
    const auto client = api_;
    const int generation = networkGeneration_;
    auto current = [&] { return !disposed_ && client == api_ && generation == networkGeneration_; };
    auto finish = [&] {
        policyRefreshing_ = false;
        changed();
    };

    // 1.
    const bool reconnectDue = policyBlock_.has_value() || !signedPolicy_;
    // reconnectDue is read before anything changes, so a refresh that succeeds after a block, or
    // with no earlier policy, reconnects at the end.
    policyRefreshing_ = true;
    changed();
    try {
        // 2.
        co_await networkReset_.drained();
        if (!current()) {
            finish();
            co_return;
        }
        // 3.
        const Json wire = co_await client->fetchClientPolicy();
        if (!current()) {
            finish();
            co_return;
        }
        // Checked against the effective policy key and the current wall time. A failure here, or
        // in the checks below, goes to the catch.
        SignedPolicy policy = SignedPolicy::verify(wire, crypto_, effectivePolicyKey(), nowMs());
        // 4. and 5.
        if (servicePolicyDemand_) requirePolicyMeetsDemand(policy.policy, *servicePolicyDemand_);
        // The superseded check uses the floor held before the merge; the replaced check below uses
        // the merged floor.
        requirePolicyNotSuperseded(policy.policy, policyFloor_);
        // 6.
        Json merged = co_await store_->mergePolicyFloor(policy.policy.toJson());
        if (!current()) {
            finish();
            co_return;
        }
        // The merged floor is adopted before the replaced check, so even a policy that this check
        // rejects has already raised the floor.
        policyFloor_ = std::move(merged);
        requirePolicyNotReplaced(policy.policy, policyFloor_);
        // 7.
        policyRemainingMs_ = policy.policy.expiresAt - nowMs();
        policyAcceptedAt_ = elapsedMs();
        signedPolicy_ = std::move(policy);
        // Both timers are stopped before the branches below, so a policy that is rejected or
        // expired leaves no stale timer armed.
        cancelPolicyTimers();
        // 8.
        if (!signedPolicy_->policy.isAcceptable()) {
            // This path arms no refresh timer, so the controller stays blocked until another
            // refresh or demand arrives.
            _enterPolicyBlock(updateRequiredBlock());
            finish();
            co_return;
        }
        // 9.
        if (policyRemainingMs_ < 1) throw FormatError("参与政策已经过期");
        // 10.
        policyBlock_.reset();
        _updateBackgroundConnection();
        viewingLocalHistory_ = false;
        client->acceptVerifiedPolicy();
        policyExpiryTimer_.disconnect();
        policyExpiryTimer_.setSingleShot(true);
        // At the end of the remaining lifetime the controller blocks as Expired and then tries to
        // fetch a new policy.
        QObject::connect(&policyExpiryTimer_, &QTimer::timeout, this, [this] {
            _enterPolicyBlock(blockOf(ParticipationBlockKind::Expired));
            refreshPolicy();
        });
        policyExpiryTimer_.start(std::chrono::milliseconds(policyRemainingMs_));
        startPolicyRefreshTimer(options_.durations.policyRefresh);
        // 11.
        if (reconnectDue && !drainActive_) reconnect();
    } catch (...) {
        const auto failure = std::current_exception();
        // A stale attempt swallows its failure. A current one always blocks on a validation
        // failure, but on any other failure it blocks only when the held policy no longer allows
        // participation. In both cases a retry is armed after policyRetry. If entering the block
        // throws, the flag is cleared before rethrowing.
        if (current()) {
            try {
                if (isValidationError(failure) || !participationAllowed()) {
                    _enterPolicyBlock(_floorRequiresUpdate()
                                          ? updateRequiredBlock()
                                          : UpgradeRequiredException::fromBlock(verificationFailedBlock(failure)));
                }
                policyRefreshTimer_.stop();
                startPolicyRefreshTimer(options_.durations.policyRetry);
            } catch (...) {
                finish();
                throw;
            }
        }
    }
    // 12.
    finish();
}

void ChatController::viewLocalHistory() {
    viewingLocalHistory_ = true;
    changed();
}

void ChatController::showParticipationGate() {
    viewingLocalHistory_ = false;
    changed();
}

// The demand is remembered, so every later policy must meet it before it is accepted.
void ChatController::onUpgradeDemand(const UpgradeRequiredException& demand) {
    servicePolicyDemand_ = demand.policy();
    _enterPolicyBlock(demand);
    refreshPolicy();
}

// Raises the in-memory floor and blocks before the store write, so participation stops even if
// that write fails. The stored result is merged into the current floor rather than replacing it,
// which keeps any raise made meanwhile. Failures are swallowed.
QCoro::Task<void> ChatController::_observePeerPolicy(ClientPolicy policy) {
    if (floorCoversPolicy(policyFloor_, policy)) co_return;
    LiveOperation live(this);
    policyFloor_ = mergePolicyFloor(policyFloor_, policy.toJson());
    _enterPolicyBlock(blockOf(ParticipationBlockKind::NewerPolicySeen));
    try {
        Json floor = policyFloor_;
        Json merged = co_await store_->mergePolicyFloor(std::move(floor));
        // Disposal skips the merge but still runs the refresh below, which returns at once when
        // disposed.
        if (!disposed_) policyFloor_ = mergePolicyFloor(policyFloor_, merged);
        co_await refreshPolicy();
    } catch (...) {
    }
}

// Fetches this device's ticket for the group, with the client and generation checked around each
// await. The ticket must match this device, the group, its key epoch, the signing key and, when
// held, the encryption key.
QCoro::Task<ParticipationTicket> ChatController::_ownTicket(Group group) {
    LiveOperation live(this);
    _requireGroupSend(group);
    const auto client = api_;
    const int generation = networkGeneration_;
    _checkClient(client, group, generation);
    const Json answer = co_await client->request(
        QStringLiteral("GET"), QStringLiteral("/v1/groups/%1/participation").arg(QString::fromStdString(group.groupId)));
    _checkClient(client, group, generation);
    ParticipationTicketOptions ticketOptions;
    if (encryptionIdentity_) ticketOptions.expectedEncryptionPublicKey = encryptionIdentity_->encryptionPublicKey;
    ticketOptions.now = nowMs();
    auto ticket = ParticipationTicket::verify(answer, crypto_, effectivePolicyKey(),
                                              identity_.deviceId, group.groupId, group.keyEpoch, identity_.publicKey,
                                              ticketOptions);
    _checkClient(client, group, generation);
    co_await _observePeerPolicy(ticket.policy);
    // Checked again because the ticket's policy may just have entered a block.
    _requireGroupSend(group);
    co_return ticket;
}

}  // namespace hushwren
