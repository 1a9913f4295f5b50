// Error types shared by the whole code base. Each carries one complete Chinese sentence, exactly
// the text users are shown (the interface translates it on display).
#pragma once

#include <stdexcept>
#include <string>

namespace hushwren {

// Input that breaks a format rule: a record, payload, invite, ticket or stored document.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& message) : std::runtime_error(message) {}
};

// An operation that the current state does not allow.
class StateError : public std::runtime_error {
public:
    explicit StateError(const std::string& message) : std::runtime_error(message) {}
};

// The cryptographic library refused an operation (for example a failed AES-GCM tag check).
// Callers only need to know that opening failed; the message is for diagnostics.
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace hushwren
