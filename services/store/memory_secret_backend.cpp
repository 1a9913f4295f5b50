/*
 * Keeps secrets in a map guarded by one mutex; every backend call counts itself, misses included,
 * while the test helpers calls() and entries() read the count and a copy of the map without
 * counting.
 */
#include "services/store/memory_secret_backend.h"

namespace hushwren {

std::optional<std::string> MemorySecretBackend::read(const std::string& name, std::stop_token) {
    std::lock_guard lock(mutex_);
    ++calls_;
    const auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretBackend::write(const std::string& name, const std::string& value, std::stop_token) {
    std::lock_guard lock(mutex_);
    ++calls_;
    entries_[name] = value;
}

void MemorySecretBackend::remove(const std::string& name, std::stop_token) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // Erasing a missing name does nothing, as the backend contract asks.
    entries_.erase(name);
}

std::vector<std::string> MemorySecretBackend::list(std::stop_token) {
    std::lock_guard lock(mutex_);
    ++calls_;
    std::vector<std::string> names;
    for (const auto& [name, value] : entries_) names.push_back(name);
    return names;
}

int MemorySecretBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::map<std::string, std::string> MemorySecretBackend::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace hushwren
