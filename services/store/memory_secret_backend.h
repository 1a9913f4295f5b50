// Secrets held in process memory only, for unit tests: nothing survives the object. It counts the
// calls that reach it, so a test can prove that a refused operation never got this far.
#pragma once

#include <map>
#include <mutex>

#include "services/store/secret_backend.h"

namespace hushwren {

class MemorySecretBackend : public SecretBackend {
public:
    [[nodiscard]] SecretLocation location() const override { return {SecretBackendKind::Memory, "memory"}; }
    std::optional<std::string> read(const std::string& name, std::stop_token stop) override;
    void write(const std::string& name, const std::string& value, std::stop_token stop) override;
    void remove(const std::string& name, std::stop_token stop) override;
    std::vector<std::string> list(std::stop_token stop) override;

    [[nodiscard]] int calls() const;
    [[nodiscard]] std::map<std::string, std::string> entries() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
    int calls_ = 0;
};

}  // namespace hushwren
