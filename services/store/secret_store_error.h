// The failures of the platform secure storage, kept apart so that the interface can say what is
// wrong: no secure storage on this machine, a keyring that is locked or refused access, a call
// that did not finish in time, or any other failure. The message is the platform's own (or, for
// a timeout, one fixed sentence); it never contains a secret value.
#pragma once

#include <stdexcept>
#include <string>

namespace hushwren {

enum class SecretFailure {
    Unavailable,  // no Secret Service answers here (no session bus, no provider)
    Refused,      // the keyring is locked, has no usable collection, or a prompt was refused
    TimedOut,     // no answer within the time limit; the call was cancelled
    Failed,       // anything else, including a damaged secrets file
};

class SecretStoreError : public std::runtime_error {
public:
    SecretStoreError(SecretFailure failure, const std::string& message)
        : std::runtime_error(message), failure_(failure) {}
    [[nodiscard]] SecretFailure failure() const { return failure_; }

private:
    SecretFailure failure_;
};

// The message of a call that ran out of time.
inline constexpr const char* kSecretTimeoutMessage =
    "安全存储长时间没有响应，操作已取消。请确认系统钥匙环已解锁后重试。";

// The state error of every secret operation after the store was closed.
inline constexpr const char* kSecretSessionClosedMessage = "安全存储会话已结束，操作已取消";

}  // namespace hushwren
