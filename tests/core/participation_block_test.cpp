// The participation blocks and the detail a failed verification adds.
#include "core/participation_block.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace hushwren {
namespace {

// Each block kind maps to a fixed message and a retry flag. Among these kinds, only UpdateRequired
// is not retryable.
TEST(ParticipationBlockTest, MessagesAndRetryableFlags) {
    using enum ParticipationBlockKind;
    const struct {
        ParticipationBlockKind kind;
        bool retryable;
        const char* message;
    } cases[] = {
        {UpdateRequired, false, "请更新 Hushwren 后继续参与讨论。本机聊天记录和待发消息仍然保留。"},
        {NotVerified, true, "参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。"},
        {Expired, true, "参与政策已过期，请联网重新验证。本机消息和待发队列保留。"},
        {NewerPolicySeen, true, "已收到较新的签名参与政策，正在重新验证。"},
        {VerificationFailed, true, "无法验证当前参与政策，请联网重试。本机记录保留。"},
    };
    for (const auto& c : cases) {
        const ParticipationBlock block = participationBlock(c.kind);
        EXPECT_EQ(block.kind, c.kind);
        EXPECT_EQ(block.retryable, c.retryable);
        EXPECT_EQ(block.message, c.message);
    }
    // The code and status are static members, so they are the same for every kind and are checked
    // once outside the loop. 426 is the HTTP Upgrade Required status.
    EXPECT_EQ(ParticipationBlock::kCode, "client_upgrade_required");
    EXPECT_EQ(ParticipationBlock::kStatus, 426);
}

// Only a FormatError adds its text, appended straight after the base message with no separator. A
// runtime_error's text is dropped, and a null exception_ptr also leaves just the base message.
TEST(ParticipationBlockTest, VerificationFailureAddsOnlyValidationMessages) {
    const std::string base = "无法验证当前参与政策，请联网重试。本机记录保留。";
    EXPECT_EQ(verificationFailedBlock(std::make_exception_ptr(FormatError("安全凭证签名无效"))).message,
              base + "安全凭证签名无效");
    EXPECT_EQ(verificationFailedBlock(std::make_exception_ptr(std::runtime_error("socket closed"))).message, base);
    EXPECT_EQ(verificationFailedBlock(nullptr).message, base);
}

}  // namespace
}  // namespace hushwren
