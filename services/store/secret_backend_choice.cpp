/*
 * Picks the secret backend: a ready backend from the options first, then an explicit choice, then
 * the word remembered on disk, then the file backend when a secrets file already exists, and last
 * a probe of the Secret Service. The automatic path writes its decision to the choice file so
 * later runs reuse it; only an Unavailable probe leads to the file backend.
 */
#include "services/store/secret_backend_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "services/store/file_secret_backend.h"
#include "services/store/secret_service_backend.h"
#include "services/store/secret_store_error.h"

namespace hushwren {
namespace {

constexpr const char* kSecretServiceWord = "secret-service";
constexpr const char* kFileWord = "file";

std::string readChoice(const std::string& path) {
    std::ifstream in(path);
    // A missing or unreadable file gives an empty word; like an unknown word it matches neither
    // choice, so the decision is made again.
    if (!in) return {};
    std::string word;
    in >> word;
    return word;
}

void rememberChoice(const std::string& directory, const std::string& word) {
    makePrivateDirectories(directory);
    const std::string path = directory + "/" + kSecretBackendChoiceFileName;
    const std::string temp = path + ".part";
    {
        // Written to a side file and renamed over the real one, so a reader sees either the old
        // choice or the whole new one.
        std::ofstream out(temp, std::ios::trunc);
        out << word << "\n";
        out.flush();
        if (!out) {
            throw SecretStoreError(SecretFailure::Failed,
                                   std::string("无法记录安全存储的选择：") + std::strerror(errno));
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink, which may overwrite it.
        const int error = errno;
        ::unlink(temp.c_str());
        throw SecretStoreError(SecretFailure::Failed, std::string("无法记录安全存储的选择：") + std::strerror(error));
    }
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<SecretBackend> chooseSecretBackend(const SecretStoreOptions& options, std::stop_token stop) {
    if (options.backend) return options.backend;
    switch (options.choice) {
    // An explicit setting is used as it stands and is not remembered.
    case SecretBackendChoice::File:
        return std::make_shared<FileSecretBackend>(options.directory);
    case SecretBackendChoice::SecretService:
        return std::make_shared<SecretServiceBackend>(options.profile);
    case SecretBackendChoice::Automatic:
        break;
    }

    const auto remembered = readChoice(options.directory + "/" + kSecretBackendChoiceFileName);
    if (remembered == kFileWord) return std::make_shared<FileSecretBackend>(options.directory);
    if (remembered == kSecretServiceWord) return std::make_shared<SecretServiceBackend>(options.profile);

    // Secrets already written to a file (for example under an explicit setting) stay there.
    if (fileExists(options.directory + "/" + FileSecretBackend::kSecretsFileName)) {
        rememberChoice(options.directory, kFileWord);
        return std::make_shared<FileSecretBackend>(options.directory);
    }

    auto service = std::make_shared<SecretServiceBackend>(options.profile);
    try {
        service->probe(stop);
    } catch (const SecretStoreError& error) {
        // A refusing keyring, a timeout or any other failure propagates and nothing is remembered,
        // so the next run decides again.
        if (error.failure() != SecretFailure::Unavailable) throw;
        rememberChoice(options.directory, kFileWord);
        return std::make_shared<FileSecretBackend>(options.directory);
    }
    rememberChoice(options.directory, kSecretServiceWord);
    return service;
}

}  // namespace hushwren
