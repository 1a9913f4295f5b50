// Whether the security check screen replaces every other screen, and what it is given. Evaluated
// by the application root on every change of the controller; a pure function so that the whole
// table of cases is checked without a window.
#pragma once

#include <optional>
#include <string>

#include <QString>

namespace hushwren {

struct GateInputs {
    bool ready = false;
    bool configured = false;
    bool participationAllowed = false;
    bool viewingLocalHistory = false;
    bool policyRefreshing = false;
    // The controller's participation block, if any: its sentence and whether it may clear by
    // itself (a policy that could not be fetched or verified) rather than demanding a newer build.
    std::optional<std::string> blockMessage;
    bool blockRetryable = true;
};

struct GateDecision {
    bool shown = false;
    QString message;           // untranslated; the screen passes it through appText
    bool updateRequired = false;
    bool checking = false;

    bool operator==(const GateDecision&) const = default;
};

// The sentence shown while no block explains the state.
inline const char* const kPolicyCheckMessage = "正在验证当前参与政策。本机聊天记录保留。";

[[nodiscard]] GateDecision decideGate(const GateInputs& in);

}  // namespace hushwren
