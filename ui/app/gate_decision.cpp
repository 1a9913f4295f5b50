/*
 * The screen is shown only when the app is ready and configured, participation is disallowed and
 * local history is not being viewed. An update is required only for a non-retryable block.
 */
#include "ui/app/gate_decision.h"

namespace hushwren {

GateDecision decideGate(const GateInputs& in) {
    GateDecision out;
    out.shown = in.ready && in.configured && !in.participationAllowed && !in.viewingLocalHistory;
    out.message = QString::fromStdString(in.blockMessage.value_or(kPolicyCheckMessage));
    out.updateRequired = in.blockMessage.has_value() && !in.blockRetryable;
    out.checking = in.policyRefreshing;
    return out;
}

}  // namespace hushwren
