/*
 * Runs each secret-store operation as a job on one worker thread. read, write, remove, list and
 * location each wrap their work in a lambda and hand it to run(), which refuses once closed_ is
 * set and otherwise passes the job, the configured time limit and a timeout-error factory to the
 * worker. The shared Backend holds the options and the backend, chosen lazily. Every job captures
 * a shared_ptr to it, so the first job to run picks the backend and later jobs reuse that choice.
 */
#include "services/store/secret_session_cache.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "services/store/secret_store_error.h"
#include "services/store/worker_thread.h"

namespace hushwren {

// Lives on the worker: the options and, once chosen, the backend. Jobs hold it, so a worker left
// behind at shutdown never outlives what it uses.
struct SecretSessionCache::Backend {
    SecretStoreOptions options;
    std::shared_ptr<SecretBackend> chosen;

    // Chooses the backend only when none is held yet, from inside a job, passing that job's stop
    // token so the choice can be cancelled too. Later jobs get the same object.
    SecretBackend& get(std::stop_token stop) {
        if (!chosen) chosen = chooseSecretBackend(options, std::move(stop));
        return *chosen;
    }
};

SecretSessionCache::SecretSessionCache(SecretStoreOptions options)
    : backend_(std::make_shared<Backend>()),
      timeout_(options.timeout),
      worker_(std::make_unique<WorkerThread>("hushwren-secret", WorkerThread::Shutdown::Cancel)) {
    // Moved here in the body rather than in the initializer list, because timeout_ is copied from
    // options.timeout there and must be read before the move.
    backend_->options = std::move(options);
}

SecretSessionCache::~SecretSessionCache() = default;

template <typename Job>
QCoro::Task<std::invoke_result_t<Job&, SecretBackend&, std::stop_token>> SecretSessionCache::run(Job job) {
    if (closed_) throw StateError(kSecretSessionClosedMessage);
    // The job captures its own copy of the pointer, which keeps Backend alive for as long as the
    // job runs, even if this cache is destroyed first.
    auto backend = backend_;
    // Named locals: GCC 12 destroys a prvalue argument of an awaiter factory twice when the
    // co_await suspends.
    auto call = [backend, job = std::move(job)](std::stop_token stop) mutable { return job(backend->get(stop), stop); };
    // Handed to the worker together with timeout_. It builds SecretStoreError(TimedOut) with the
    // fixed timeout message.
    std::function<std::exception_ptr()> onStop = [] {
        return std::make_exception_ptr(SecretStoreError(SecretFailure::TimedOut, kSecretTimeoutMessage));
    };
    co_return co_await worker_->call(std::move(call), timeout_, std::move(onStop));
}

QCoro::Task<std::optional<std::string>> SecretSessionCache::read(std::string name) {
    return run([name = std::move(name)](SecretBackend& backend, std::stop_token stop) {
        return backend.read(name, std::move(stop));
    });
}

QCoro::Task<void> SecretSessionCache::write(std::string name, std::string value) {
    return run([name = std::move(name), value = std::move(value)](SecretBackend& backend,
                                                                   std::stop_token stop) mutable {
        // The guard zeroes the captured value when the job ends, whether backend.write returns or
        // throws, so the secret does not stay in the lambda's string.
        struct Wipe {
            std::string& text;
            ~Wipe() { secureZero(text); }
        } wipe{value};
        backend.write(name, value, std::move(stop));
    });
}

QCoro::Task<void> SecretSessionCache::remove(std::string name) {
    return run([name = std::move(name)](SecretBackend& backend, std::stop_token stop) {
        backend.remove(name, std::move(stop));
    });
}

QCoro::Task<std::vector<std::string>> SecretSessionCache::list() {
    return run([](SecretBackend& backend, std::stop_token stop) { return backend.list(std::move(stop)); });
}

QCoro::Task<SecretLocation> SecretSessionCache::location() {
    return run([](SecretBackend& backend, std::stop_token) { return backend.location(); });
}

}  // namespace hushwren
