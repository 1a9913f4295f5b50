// The service errors' constructors.
#include "services/connection/service_errors.h"

#include "core/participation_block.h"

namespace hushwren {

ApiException::ApiException(const std::string& message, std::string code, std::optional<int> status)
    : std::runtime_error(message), code_(std::move(code)), status_(status) {}

UpgradeRequiredException::UpgradeRequiredException(const std::string& message, std::optional<Json> policy,
                                                   bool retryable)
    : ApiException(message, std::string(ParticipationBlock::kCode), ParticipationBlock::kStatus),
      policy_(std::move(policy)),
      retryable_(retryable) {}

UpgradeRequiredException UpgradeRequiredException::fromBlock(const ParticipationBlock& block) {
    return UpgradeRequiredException(block.message, std::nullopt, block.retryable);
}

StorageQuotaException::StorageQuotaException() : ApiException(kStorageQuotaMessage, "storage_quota_exceeded", 503) {}

}  // namespace hushwren
