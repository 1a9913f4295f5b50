// The device's temporary ID on the controller's side: restoring the sealed rotation state (and
// migrating from the older fixed display name once), applying it, and changing the rotation
// limit. The state is replaced only by compare-and-replace in the database, so two sends can never
// use the same step, and a lost state stops sending rather than restart counting under an old ID.
#include "core/errors.h"
#include "core/temporary_id.h"
#include "engine/chat_controller.h"
#include "services/store/secret_names.h"

namespace hushwren {

namespace {

constexpr const char* kMissingStateMessage =
    "临时ID计数记录缺失，请恢复完整本机数据；为避免重复使用旧ID，已停止发送";

}  // namespace

QCoro::Task<std::optional<std::string>> ChatController::_restoreAliasState(std::optional<bool> hasHistory) {
    LiveOperation live(this);
    // 1.
    std::optional<std::string> stored = co_await store_->readAliasState();
    if (!stored) {
        // 2.
        bool marked = aliasMigrated_;
        if (!marked) marked = (co_await store_->readSecret(secret_name::kAliasRotationMigrated)).has_value();
        if (marked) throw FormatError(kMissingStateMessage);
        const auto legacyName = co_await store_->readSecret(secret_name::kLegacyDisplayName);
        const std::string oldName = legacyName.value_or(displayName_);
        bool hasData = false;
        if (hasHistory) {
            hasData = *hasHistory;
        } else {
            hasData = co_await store_->hasChatData();
        }
        AliasRotationState state;
        state.alias = hasData || !TemporaryId::isValid(oldName) ? TemporaryId::generate(oldName) : oldName;
        state.limit = 1;
        state.used = 0;
        state.budget = 1;
        std::string sealed = crypto_.sealAliasState(identity_, state.toJson());
        co_await store_->updateAliasState(std::nullopt, sealed, identity_.deviceId);
        _applyAliasState(state);
        stored = std::move(sealed);
    } else {
        // 3.
        const AliasRotationState state = AliasRotationState::fromJson(crypto_.openAliasState(identity_, *stored));
        _applyAliasState(state);
        if (!aliasMigrated_) co_await store_->anonymizeOwnMemberNames(identity_.deviceId);
    }
    // 4.
    if (!aliasMigrated_) {
        const auto marker = co_await store_->readSecret(secret_name::kAliasRotationMigrated);
        if (!marker) {
            co_await store_->writeSecret(secret_name::kAliasRotationMigrated, "1");
        }
        co_await store_->deleteSecret(secret_name::kLegacyDisplayName);
        aliasMigrated_ = true;
    }
    co_return stored;
}

void ChatController::_applyAliasState(const AliasRotationState& state) {
    aliasState_ = state;
    displayName_ = state.alias;
    if (auto own = members_.find(identity_.deviceId); own != members_.end()) {
        Member renamed;
        renamed.deviceId = own->second.deviceId;
        renamed.publicKey = own->second.publicKey;
        renamed.displayName = state.alias;
        own->second = std::move(renamed);
    }
}

QCoro::Task<void> ChatController::setAliasRotationLimit(std::int64_t limit) {
    LiveOperation live(this);
    auto action = [this, limit]() -> QCoro::Task<void> {
        LiveOperation live(this);
        if (disposed_) throw StateError("Controller closed");
        const auto expected = co_await _restoreAliasState();
        const AliasRotationState next = aliasState_->withLimit(limit);
        const std::string sealed = crypto_.sealAliasState(identity_, next.toJson());
        co_await store_->updateAliasState(expected, sealed, identity_.deviceId);
        _applyAliasState(next);
        changed();
    };
    co_await _serializeSend<void>(std::move(action));
}

}  // namespace hushwren
