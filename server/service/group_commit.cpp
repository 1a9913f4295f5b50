#include "server/service/group_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "server/service/log.h"

namespace hushwren::server {

namespace asio = boost::asio;

struct GroupCommit::Batch {
    explicit Batch(asio::io_context& io) : done(io) { done.expires_at(asio::steady_timer::time_point::max()); }
    asio::steady_timer done;  // cancelled when the batch is durable or has failed
    bool finished = false;
    bool ok = false;
    std::vector<std::function<void()>> committedActions;
    std::vector<std::function<void()>> durableActions;
    std::vector<std::function<void()>> failedActions;
};

namespace {

void runAll(std::vector<std::function<void()>>& actions, const char* when) {
    for (auto& action : actions) {
        if (!action) continue;
        try {
            action();
        } catch (const std::exception& error) {
            logLine(std::string(when) + error.what());
        }
    }
    actions.clear();
}

}  // namespace

GroupCommit::GroupCommit(asio::io_context& io, Store& store) : io_(io), store_(&store) {}

GroupCommit::GroupCommit(asio::io_context& io, Database& db, Sync sync) : io_(io), db_(&db), sync_(std::move(sync)) {
    if (sync_) return;
    // The store has written (its schema check), so the log exists.
    logFd_ = ::open((db.path() + "-wal").c_str(), O_RDWR | O_CLOEXEC);
    if (logFd_ < 0) throw DatabaseError("cannot open the database log " + db.path() + "-wal: " + std::strerror(errno));
}

GroupCommit::~GroupCommit() {
    try {
        flush();
    } catch (const std::exception& error) {
        logLine(std::string("final commit failed: ") + error.what());
    }
    if (logFd_ >= 0) ::close(logFd_);
}

void GroupCommit::join() {
    if (store_) {
        if (open_) return;
        store_->beginBatch();
        open_ = std::make_shared<Batch>(io_);
        asio::post(io_, [this] { commitOpen(); });
        return;
    }
    if (!db_) return;
    if (open_) {
        if (db_->inTransaction()) return;
        // SQLite ended the batch's transaction by itself after a failed write (a full disk, an I/O
        // error): what it held is gone, so the batch fails now and the coming writes start another
        // instead of running outside any transaction.
        logLine("a batch of writes was rolled back by the database");
        const auto lost = std::move(open_);
        open_.reset();
        transaction_.reset();
        finish({lost}, false);
    }
    transaction_.emplace(*db_);
    open_ = std::make_shared<Batch>(io_);
    // Handlers already queued run first and join this batch; then it commits.
    asio::post(io_, [this] { commitOpen(); });
}

std::shared_ptr<GroupCommit::Batch> GroupCommit::latest() const {
    if (open_) return open_;
    if (!committed_.empty()) return committed_.back();
    if (!syncing_.empty()) return syncing_.back();
    return nullptr;
}

asio::awaitable<bool> GroupCommit::durable() {
    const auto batch = latest();
    if (!batch) co_return !syncFailed_;
    if (!batch->finished) co_await batch->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return batch->ok;
}

void GroupCommit::afterCommit(std::function<void()> action) {
    // Batches past the open one are committed already.
    if (open_) {
        open_->committedActions.push_back(std::move(action));
    } else {
        action();
    }
}

void GroupCommit::afterDurable(std::function<void()> action, std::function<void()> failed) {
    if (const auto batch = latest()) {
        batch->durableActions.push_back(std::move(action));
        batch->failedActions.push_back(std::move(failed));
    } else if (!syncFailed_) {
        if (action) action();
    } else if (failed) {
        failed();
    }
}

void GroupCommit::restart() {
    if (!open_) return;
    commitOpen();
    join();
}

void GroupCommit::commitOpen() {
    if (!open_) return;
    const auto batch = std::move(open_);
    open_.reset();
    if (store_) {
        bool committed = false;
        try {
            store_->commit();
            committed = true;
        } catch (const std::exception& error) {
            logLine(std::string("commit failed: ") + error.what());
        }
        if (committed) runAll(batch->committedActions, "after commit: ");
        finish({batch}, committed);
        return;
    }
    bool committed = false;
    try {
        // SQLite ends a transaction by itself after some failed writes; then nothing is committed.
        if (db_->inTransaction()) {
            transaction_->commit();
            committed = true;
        }
    } catch (const std::exception& error) {
        logLine(std::string("commit failed: ") + error.what());
    }
    transaction_.reset();
    if (!committed || syncFailed_) {
        finish({batch}, false);
        return;
    }
    runAll(batch->committedActions, "after commit: ");
    committed_.push_back(batch);
    if (syncing_.empty()) startSync();
}

void GroupCommit::startSync() {
    syncing_ = std::move(committed_);
    committed_.clear();
    asio::post(syncThread_, [this] {
        const bool ok = syncLog();
        asio::post(io_, [this, ok] {
            if (!ok) syncFailed_ = true;
            auto done = std::move(syncing_);
            syncing_.clear();
            if (syncFailed_) {
                // Nothing committed after a failed sync can be vouched for either.
                done.insert(done.end(), committed_.begin(), committed_.end());
                committed_.clear();
            }
            finish(done, ok);
            if (!committed_.empty()) startSync();
        });
    });
}

// Runs on the sync thread (or, from flush, on the event loop's thread once the sync thread is idle).
// Commits only write the log (the database runs with synchronous=NORMAL, which syncs at
// checkpoints); this sync makes them durable. Any descriptor of the file serves.
bool GroupCommit::syncLog() {
    if (sync_) return sync_();
    if (::fdatasync(logFd_) == 0) return true;
    logLine(std::string("syncing the database log failed, so no later write is acknowledged until a restart: ") +
            std::strerror(errno));
    return false;
}

void GroupCommit::finish(const std::vector<std::shared_ptr<Batch>>& batches, bool ok) {
    for (const auto& batch : batches) {
        batch->finished = true;
        batch->ok = ok;
        batch->done.cancel();
        batch->committedActions.clear();
        runAll(ok ? batch->durableActions : batch->failedActions, ok ? "after commit: " : "after a failed commit: ");
        batch->durableActions.clear();
        batch->failedActions.clear();
    }
}

void GroupCommit::flush() {
    commitOpen();
    // At shutdown the event loop no longer runs: once the sync thread is idle, sync here for
    // everything committed.
    syncThread_.join();
    if (!syncing_.empty() || !committed_.empty()) {
        auto batches = std::move(syncing_);
        batches.insert(batches.end(), committed_.begin(), committed_.end());
        syncing_.clear();
        committed_.clear();
        const bool ok = !syncFailed_ && syncLog();
        if (!ok) syncFailed_ = true;
        finish(batches, ok);
    }
}

}  // namespace hushwren::server
