// The one way to the platform secure storage: read, write, delete and list named entries until
// the store is closed. Every call runs on the secret worker thread (never on the caller's thread)
// and is bounded by the configured time limit: a call that has not finished in time fails with
// SecretStoreError(TimedOut) and is cancelled. After close() every call fails at once with the
// state error "安全存储会话已结束，操作已取消" and nothing reaches the platform; calls already
// handed over complete normally. The backend is chosen on first use (see secret_backend_choice.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/store/secret_backend.h"
#include "services/store/secret_backend_choice.h"

namespace hushwren {

class WorkerThread;

class SecretSessionCache {
public:
    explicit SecretSessionCache(SecretStoreOptions options);
    ~SecretSessionCache();
    SecretSessionCache(const SecretSessionCache&) = delete;
    SecretSessionCache& operator=(const SecretSessionCache&) = delete;

    QCoro::Task<std::optional<std::string>> read(std::string name);
    QCoro::Task<void> write(std::string name, std::string value);
    QCoro::Task<void> remove(std::string name);
    QCoro::Task<std::vector<std::string>> list();
    // Where the secrets live; chooses the backend when no call has done so yet.
    QCoro::Task<SecretLocation> location();

    void close() { closed_ = true; }
    [[nodiscard]] bool closed() const { return closed_; }

private:
    struct Backend;

    template <typename Job>
    QCoro::Task<std::invoke_result_t<Job&, SecretBackend&, std::stop_token>> run(Job job);

    std::shared_ptr<Backend> backend_;
    std::chrono::milliseconds timeout_;
    bool closed_ = false;
    std::unique_ptr<WorkerThread> worker_;
};

}  // namespace hushwren
