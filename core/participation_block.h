// The five participation blocks: the fixed upgrade-required errors the engine enters when this
// device may not take part. Each has code "client_upgrade_required", HTTP status 426, a retryable
// flag and its exact message; the service layer turns a block into its upgrade exception.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace hushwren {

enum class ParticipationBlockKind { UpdateRequired, NotVerified, Expired, NewerPolicySeen, VerificationFailed };

struct ParticipationBlock {
    static constexpr std::string_view kCode = "client_upgrade_required";
    static constexpr int kStatus = 426;

    ParticipationBlockKind kind;
    bool retryable;
    std::string message;

    bool operator==(const ParticipationBlock&) const = default;
};

inline constexpr std::string_view kUpdateRequiredMessage =
    "请更新 Hushwren 后继续参与讨论。本机聊天记录和待发消息仍然保留。";
inline constexpr std::string_view kNotVerifiedMessage =
    "参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。";
inline constexpr std::string_view kExpiredMessage = "参与政策已过期，请联网重新验证。本机消息和待发队列保留。";
inline constexpr std::string_view kNewerPolicySeenMessage = "已收到较新的签名参与政策，正在重新验证。";
inline constexpr std::string_view kVerificationFailedMessage = "无法验证当前参与政策，请联网重试。本机记录保留。";

// The block of a kind; a verification-failed block built here carries no failure detail.
ParticipationBlock participationBlock(ParticipationBlockKind kind);

// The verification-failed block for a failed refresh: its message is followed directly by the
// failure's own message when the failure is one of the client's validation errors (FormatError),
// else by nothing.
ParticipationBlock verificationFailedBlock(const std::exception_ptr& failure);

}  // namespace hushwren
