// The platform secure storage as the secret store sees it: named text entries of this program,
// read, written, deleted and listed by name. Implementations are called from one worker thread
// only, one call at a time; each call may block, and gives up early when its stop token is set.
// A missing entry reads as none and deleting it is no error; failures raise SecretStoreError.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace hushwren {

enum class SecretBackendKind {
    SecretService,  // the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret
    File,           // an owner-only file in the application's data directory
    Memory,         // process memory only (tests)
};

// Where the secrets of this device live, for the interface to show.
struct SecretLocation {
    SecretBackendKind kind = SecretBackendKind::Memory;
    std::string detail;  // the file path for File; the service name for SecretService
};

class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    [[nodiscard]] virtual SecretLocation location() const = 0;
    virtual std::optional<std::string> read(const std::string& name, std::stop_token stop) = 0;
    virtual void write(const std::string& name, const std::string& value, std::stop_token stop) = 0;
    virtual void remove(const std::string& name, std::stop_token stop) = 0;
    virtual std::vector<std::string> list(std::stop_token stop) = 0;
};

}  // namespace hushwren
