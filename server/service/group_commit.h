// Group commit: the requests handled in one turn of the event loop write into one transaction, which
// is committed at the end of that turn and then made durable: on SQLite with one sync of the
// write-ahead log, on a thread of its own while the event loop goes on with the next requests; on a
// database server by its commit. An answer waits until
// everything written before it was sent is on disk (so an acknowledged post survives a crash or a
// power loss), and so does everything else that shows stored content. Each request keeps its own
// changes all or nothing (its transactions are savepoints of the batch).
//
// Signals that carry no content (they only ask a client to read again) may go out once a batch is
// committed, before its sync: whatever the client then reads is answered only once it is on disk,
// so a signal can at worst announce a change that a power loss takes back, and the read finds
// nothing new.
//
// Everything but the sync runs on the event loop's thread. Syncs are ordered: one sync covers every
// batch committed before it started, and a batch is reported durable only after its sync. A failed
// sync fails every later batch too: after it the system may have dropped written pages, so nothing
// written since can be vouched for until the service restarts and reads back what is on disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server/service/database.h"
#include "server/service/store.h"

namespace hushwren::server {

class GroupCommit {
public:
    // Makes committed writes durable; runs on the sync thread; false when that failed.
    using Sync = std::function<bool()>;

    // Without `sync`, the database's write-ahead log is synced to disk.
    GroupCommit(boost::asio::io_context& io, Database& db, Sync sync = {});
    // For a store whose every transaction is durable once it commits (a database server): the
    // batch is one transaction of the store, durable when its commit returns.
    GroupCommit(boost::asio::io_context& io, Store& store);
    // Commits what the open batch holds now and opens the next one (a request that must wait for
    // a lock that the open batch may keep from being released).
    void restart();
    // Commits and syncs what is still open, waiting for it (see flush).
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Opens the batch that the coming writes join, unless one is open, and schedules its commit for
    // the end of the current turn.
    void join();
    // Completes once everything written so far is on disk; false when that failed (the batch did
    // not commit, or a sync failed).
    boost::asio::awaitable<bool> durable();
    // Runs `action` once everything written so far is committed, before it is synced (at once when
    // nothing is open); never when the commit failed. Only for signals without content.
    void afterCommit(std::function<void()> action);
    // Runs `action` once everything written so far is on disk (at once when nothing is pending);
    // `failed` instead when that failed.
    void afterDurable(std::function<void()> action, std::function<void()> failed = {});
    // Commits the open batch and syncs now, on this thread, once the event loop has ended.
    void flush();

private:
    struct Batch;
    void commitOpen();
    void startSync();
    void finish(const std::vector<std::shared_ptr<Batch>>& batches, bool ok);
    [[nodiscard]] std::shared_ptr<Batch> latest() const;
    bool syncLog();

    boost::asio::io_context& io_;
    Database* db_ = nullptr;  // SQLite: its log is synced after each commit
    Store* store_ = nullptr;  // a database server: a commit is durable
    Sync sync_;
    std::optional<Transaction> transaction_;
    std::shared_ptr<Batch> open_;                     // collecting writes
    std::vector<std::shared_ptr<Batch>> committed_;   // committed, waiting for the next sync
    std::vector<std::shared_ptr<Batch>> syncing_;     // covered by the sync in flight
    bool syncFailed_ = false;                         // every later batch fails
    int logFd_ = -1;
    boost::asio::thread_pool syncThread_{1};
};

}  // namespace hushwren::server
