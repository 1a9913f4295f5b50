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
    std::vector<std::function<void()>> actions;
};

GroupCommit::GroupCommit(asio::io_context& io, Database& db)
    : io_(io), db_(db), logFd_(::open((db.path() + "-wal").c_str(), O_RDWR | O_CLOEXEC)) {
    // The store has written (its schema check), so the log exists.
    if (logFd_ < 0) throw DatabaseError("cannot open the database log " + db.path() + "-wal: " + std::strerror(errno));
}

GroupCommit::~GroupCommit() {
    try {
        flush();
    } catch (const std::exception& error) {
        logLine(std::string("final commit failed: ") + error.what());
    }
    ::close(logFd_);
}

void GroupCommit::join() {
    if (open_) return;
    transaction_.emplace(db_);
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
    if (!batch) co_return true;
    if (!batch->finished) co_await batch->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return batch->ok;
}

void GroupCommit::afterDurable(std::function<void()> action) {
    if (const auto batch = latest()) {
        batch->actions.push_back(std::move(action));
    } else {
        action();
    }
}

void GroupCommit::commitOpen() {
    if (!open_) return;
    auto batch = std::move(open_);
    open_.reset();
    bool committed = false;
    try {
        // SQLite ends a transaction by itself after some failed writes; then nothing is committed.
        if (db_.inTransaction()) {
            transaction_->commit();
            committed = true;
        }
    } catch (const std::exception& error) {
        logLine(std::string("commit failed: ") + error.what());
    }
    transaction_.reset();
    if (!committed) {
        finish({batch}, false);
        return;
    }
    committed_.push_back(std::move(batch));
    if (syncing_.empty()) startSync();
}

void GroupCommit::startSync() {
    syncing_ = std::move(committed_);
    committed_.clear();
    asio::post(syncThread_, [this] {
        const bool ok = syncLog();
        asio::post(io_, [this, ok] {
            const auto done = std::move(syncing_);
            syncing_.clear();
            finish(done, ok);
            if (!committed_.empty()) startSync();
        });
    });
}

// Runs on the sync thread. Commits only write the log (the database runs with synchronous=NORMAL,
// which syncs at checkpoints); this sync makes them durable. Any descriptor of the file serves.
bool GroupCommit::syncLog() {
    if (::fdatasync(logFd_) != 0) {
        logLine(std::string("syncing the database log failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

void GroupCommit::finish(const std::vector<std::shared_ptr<Batch>>& batches, bool ok) {
    for (const auto& batch : batches) {
        batch->finished = true;
        batch->ok = ok;
        batch->done.cancel();
        if (!ok) continue;
        for (auto& action : batch->actions) {
            try {
                action();
            } catch (const std::exception& error) {
                logLine(std::string("after commit: ") + error.what());
            }
        }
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
        finish(batches, syncLog());
    }
}

}  // namespace hushwren::server
