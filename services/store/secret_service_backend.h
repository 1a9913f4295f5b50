// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret. Entries carry the
// attributes "app" (always "hushwren"), "profile" and "name"; listing searches by the first two,
// so profiles never see each other's entries. Every call is cancelled when its stop token is set,
// which is how a store that waits on a keyring prompt is bounded. GLib errors are classified:
// no session bus or no provider is Unavailable; a locked keyring, a missing collection or a
// refused prompt is Refused; the message is GLib's own.
#pragma once

#include <cstdint>

#include "services/store/secret_backend.h"
#include "services/store/secret_store_error.h"

namespace hushwren {

class SecretServiceBackend : public SecretBackend {
public:
    explicit SecretServiceBackend(std::string profile = "default");

    [[nodiscard]] SecretLocation location() const override {
        return {SecretBackendKind::SecretService, "Secret Service"};
    }
    std::optional<std::string> read(const std::string& name, std::stop_token stop) override;
    void write(const std::string& name, const std::string& value, std::stop_token stop) override;
    void remove(const std::string& name, std::stop_token stop) override;
    std::vector<std::string> list(std::stop_token stop) override;

    // One look-up of an entry that never exists: succeeds when a Secret Service answers.
    void probe(std::stop_token stop);

    static constexpr const char* kSchemaName = "app.hushwren.Secret";
    static constexpr const char* kApplication = "hushwren";

private:
    std::string profile_;
};

// How a GLib error (domain quark, code) of a libsecret call is reported; `cancelledByUs` when the
// call's stop token had been set.
SecretFailure classifySecretServiceError(std::uint32_t domain, int code, bool cancelledByUs);

}  // namespace hushwren
