/*
 * Builds participation blocks: participationBlock maps a kind to its retryable flag and message,
 * and verificationFailedBlock adds the detail of a FormatError.
 */
#include "core/participation_block.h"

#include "core/errors.h"

namespace hushwren {

ParticipationBlock participationBlock(ParticipationBlockKind kind) {
    switch (kind) {
        case ParticipationBlockKind::UpdateRequired:
            // Only the update-required block is not retryable.
            return {kind, false, std::string(kUpdateRequiredMessage)};
        case ParticipationBlockKind::NotVerified:
            return {kind, true, std::string(kNotVerifiedMessage)};
        case ParticipationBlockKind::Expired:
            return {kind, true, std::string(kExpiredMessage)};
        case ParticipationBlockKind::NewerPolicySeen:
            return {kind, true, std::string(kNewerPolicySeenMessage)};
        case ParticipationBlockKind::VerificationFailed:
            // Falls through to the shared return below, which also catches any value outside the
            // enum.
            break;
    }
    return {ParticipationBlockKind::VerificationFailed, true, std::string(kVerificationFailedMessage)};
}

ParticipationBlock verificationFailedBlock(const std::exception_ptr& failure) {
    ParticipationBlock block = participationBlock(ParticipationBlockKind::VerificationFailed);
    if (!failure) return block;
    try {
        // Rethrowing lets the catch clauses test the stored type; other failures are swallowed,
        // leaving the base message.
        std::rethrow_exception(failure);
    } catch (const FormatError& e) {
        block.message += e.what();
    } catch (...) {
    }
    return block;
}

}  // namespace hushwren
