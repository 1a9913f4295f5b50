// Which platform secure storage holds this device's secrets. A setting may name one; otherwise the
// choice is made once per profile and remembered in the small file "secret-backend-v1.txt" next to
// the database ("secret-service" or "file"), so that secrets never end up split between two
// stores: the Secret Service when one answers, the owner-only file when none is reachable (no
// session bus, no provider). A keyring that answers but is locked or refuses access is not
// "missing": that failure is raised, and nothing is decided.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "services/store/secret_backend.h"

namespace hushwren {

enum class SecretBackendChoice {
    Automatic,
    SecretService,
    File,
};

struct SecretStoreOptions {
    std::string directory;  // the application's data directory: secrets file and remembered choice
    SecretBackendChoice choice = SecretBackendChoice::Automatic;
    std::string profile = "default";  // separates the Secret Service entries of separate profiles
    std::chrono::milliseconds timeout = std::chrono::seconds(30);  // bound of every secret call
    std::shared_ptr<SecretBackend> backend;  // a ready backend (tests); replaces the choice
};

inline constexpr const char* kSecretBackendChoiceFileName = "secret-backend-v1.txt";

// Runs on the secret worker; may probe the Secret Service and write the remembered choice.
std::shared_ptr<SecretBackend> chooseSecretBackend(const SecretStoreOptions& options, std::stop_token stop);

}  // namespace hushwren
