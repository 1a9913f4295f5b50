// LocalStore's inner state, shared by its source files and kept alive by every call in flight,
// so a call that resumes after the store object is gone never touches freed memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <qcoro/qcorotask.h>

#include "services/store/async_mutex.h"
#include "services/store/local_store.h"
#include "services/store/secret_session_cache.h"
#include "services/store/store_database.h"
#include "services/store/worker_thread.h"

namespace hushwren {

namespace detail {

struct LocalStoreShared {
    QString directory;
    QString databasePath;
    SecretStoreOptions secretOptions;
    std::function<void()> changeHook;
    AsyncMutex groupSecretLock;
    bool closed = false;
    std::unique_ptr<SecretSessionCache> secretSession;  // created on first use

    // The database is only ever touched on `worker`; the worker is declared after it, so it is
    // stopped (after running what is queued) before the database goes.
    StoreDatabase database;
    WorkerThread worker{"hushwren-db"};

    SecretSessionCache& secrets() {
        if (!secretSession) {
            secretSession = std::make_unique<SecretSessionCache>(secretOptions);
            if (closed) secretSession->close();
        }
        return *secretSession;
    }

    void changed() const {
        if (changeHook) changeHook();
    }
};

}  // namespace detail

// Runs `body(StoreDatabase&)` on the database thread and returns its result on the caller's thread.
template <typename Body>
QCoro::Task<std::invoke_result_t<Body&, StoreDatabase&>> onDatabase(std::shared_ptr<detail::LocalStoreShared> d,
                                                                     Body body) {
    // The job is a named local: GCC 12 destroys a prvalue argument of an awaiter factory twice when
    // the co_await suspends.
    auto job = [db = &d->database, body = std::move(body)](std::stop_token) mutable { return body(*db); };
    co_return co_await d->worker.call(std::move(job));
}

// The same for a write: the change hook runs once it has committed.
template <typename Body>
QCoro::Task<std::invoke_result_t<Body&, StoreDatabase&>> writeDatabase(std::shared_ptr<detail::LocalStoreShared> d,
                                                                       Body body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, StoreDatabase&>>) {
        co_await onDatabase(d, std::move(body));
        d->changed();
    } else {
        auto result = co_await onDatabase(d, std::move(body));
        d->changed();
        co_return result;
    }
}

}  // namespace hushwren
