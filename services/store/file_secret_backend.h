// Secrets in one file, for machines without a Secret Service. The file holds a JSON object of
// entry name → value and is only ever readable and writable by its owner (0600; wider rights found
// on an existing file are narrowed before it is read). Every change writes a new owner-only file
// next to it, flushes it to disk and renames it over the old one, so a crash leaves either the
// old or the new file, never a torn one. A damaged file is reported and never overwritten.
// The values are protected by the file's permissions only, not encrypted: the interface must say
// so (SecretLocation kind File).
#pragma once

#include <map>
#include <string>

#include "services/store/secret_backend.h"

namespace hushwren {

class FileSecretBackend : public SecretBackend {
public:
    // `directory` is created (owner-only) when missing; the file is `directory`/kSecretsFileName.
    explicit FileSecretBackend(std::string directory);

    [[nodiscard]] SecretLocation location() const override { return {SecretBackendKind::File, path_}; }
    std::optional<std::string> read(const std::string& name, std::stop_token stop) override;
    void write(const std::string& name, const std::string& value, std::stop_token stop) override;
    void remove(const std::string& name, std::stop_token stop) override;
    std::vector<std::string> list(std::stop_token stop) override;

    static constexpr const char* kSecretsFileName = "secrets-v1.json";

private:
    std::map<std::string, std::string> load() const;
    void save(std::map<std::string, std::string>& entries) const;

    std::string directory_;
    std::string path_;
};

// Creates `directory` and its missing parents, each new one owner-only (0700).
void makePrivateDirectories(const std::string& directory);

}  // namespace hushwren
