// The four errors of the service connection, shared with every caller of ApiClient:
// ApiException (a failed request or a malformed answer), UpgradeRequiredException (the service or
// the local policy check stops participation), StorageQuotaException (the service's daily write
// quota is used up) and TransportChangedException (the operation belonged to a connection that
// was replaced or closed; callers drop it silently).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace hushwren {

struct ParticipationBlock;

class ApiException : public std::runtime_error {
public:
    explicit ApiException(const std::string& message, std::string code = "request_failed",
                          std::optional<int> status = std::nullopt);

    [[nodiscard]] std::string message() const { return what(); }
    [[nodiscard]] const std::string& code() const { return code_; }
    [[nodiscard]] std::optional<int> status() const { return status_; }

private:
    std::string code_;
    std::optional<int> status_;
};

// Code "client_upgrade_required", status 426. `policy` is the service's demand (the "policy"
// object of a 426 answer) when there was one; `retryable` tells a failed local check (true) from
// the service's own demand (false).
class UpgradeRequiredException : public ApiException {
public:
    UpgradeRequiredException(const std::string& message, std::optional<Json> policy, bool retryable);

    // The exception that carries one of the engine's participation blocks.
    static UpgradeRequiredException fromBlock(const ParticipationBlock& block);

    [[nodiscard]] const std::optional<Json>& policy() const { return policy_; }
    [[nodiscard]] bool retryable() const { return retryable_; }

private:
    std::optional<Json> policy_;
    bool retryable_;
};

// Always the same message, code "storage_quota_exceeded" and status 503.
class StorageQuotaException : public ApiException {
public:
    StorageQuotaException();
};

class TransportChangedException : public std::runtime_error {
public:
    TransportChangedException() : std::runtime_error("service connection changed") {}
};

inline constexpr const char* kUpgradeRequiredMessage =
    "请更新 Hushwren 后继续参与讨论。本机聊天记录和待发消息仍然保留。";
inline constexpr const char* kStorageQuotaMessage =
    "服务今日写入额度已用完，消息保存在本机，额度恢复后会自动重试";

}  // namespace hushwren
