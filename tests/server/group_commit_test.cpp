// Group commit in the service's process, against a real database file, with a sync the test
// controls: answers wait for the sync while content-free signals go out at the commit; a failing
// request rolls back only its own changes; a batch that SQLite rolled back by itself fails and the
// writes after it start another instead of committing outside any batch; a failed sync fails its
// batch and every later one; flushing at shutdown syncs what is committed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/random.h"
#include "server/service/group_commit.h"

namespace hushwren::testing {
namespace {

namespace asio = boost::asio;
using server::Database;
using server::DatabaseError;
using server::GroupCommit;
using server::Transaction;

// Syncs that wait until the test lets them finish, each with the outcome the test chose.
class SyncGate {
public:
    bool sync() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !outcomes_.empty(); });
        const bool ok = outcomes_.front();
        outcomes_.pop_front();
        return ok;
    }
    void let(bool ok) {
        const std::lock_guard lock(mutex_);
        outcomes_.push_back(ok);
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<bool> outcomes_;
};

// A fresh directory, removed with everything in it at the end.
struct TempDir {
    TempDir() : path(std::filesystem::temp_directory_path() / ("hushwren-commit-" + uuidV4())) {
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

class GroupCommitTest : public ::testing::Test {
protected:
    GroupCommitTest()
        : path_((dir_.path / "service.db").string()),
          db_(path_),
          commit_(io_, db_, [this] { return gate_.sync(); }) {
        db_.execute("CREATE TABLE rows(name TEXT PRIMARY KEY)");
    }
    ~GroupCommitTest() override {
        // Whatever a test left committed is synced by the destructor.
        gate_.let(true);
        gate_.let(true);
    }

    void insert(const std::string& name) { db_.prepare("INSERT INTO rows(name) VALUES(?1)").bind(1, name).run(); }
    // One request as the service runs it: it joins the open batch, writes in a transaction of its
    // own (a savepoint of the batch), runs `then` inside it, and answers once its batch is durable;
    // a request whose writes fail answers false at once. The answer is empty until then.
    std::shared_ptr<std::optional<bool>> request(std::vector<std::string> names,
                                                 std::function<void()> then = nullptr) {
        auto answer = std::make_shared<std::optional<bool>>();
        asio::co_spawn(
            io_,
            [this, answer, names = std::move(names), then = std::move(then)]() -> asio::awaitable<void> {
                commit_.join();
                try {
                    Transaction tx(db_);
                    for (const auto& name : names) insert(name);
                    if (then) then();
                    tx.commit();
                } catch (const DatabaseError&) {
                    *answer = false;
                    co_return;
                }
                *answer = co_await commit_.durable();
            },
            asio::detached);
        return answer;
    }
    // Runs the event loop until `done` holds (bounded); false when it never did.
    template <typename Done>
    bool runUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io_.run_one_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The names committed, as another connection to the file sees them.
    std::vector<std::string> committedNames() {
        Database reader(path_);
        return reader.prepare("SELECT name FROM rows ORDER BY name").all([](const auto& row) { return row.text(0); });
    }

    TempDir dir_;
    std::string path_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    SyncGate gate_;
    Database db_;
    GroupCommit commit_;
};

using Names = std::vector<std::string>;
using Answer = std::shared_ptr<std::optional<bool>>;

TEST_F(GroupCommitTest, AnswersWaitForTheSyncWhileSignalsGoOutAtTheCommit) {
    bool signalled = false;
    bool shown = false;
    const auto answer = request({"a"}, [&] {
        commit_.afterCommit([&] { signalled = true; });
        commit_.afterDurable([&] { shown = true; });
    });
    ASSERT_TRUE(runUntil([&] { return signalled; }));
    EXPECT_EQ(committedNames(), Names{"a"}) << "committed before the signal";
    EXPECT_FALSE(shown);
    EXPECT_FALSE(answer->has_value()) << "no answer before the sync";

    gate_.let(true);
    ASSERT_TRUE(runUntil([&] { return answer->has_value(); }));
    EXPECT_TRUE(**answer);
    EXPECT_TRUE(shown);
}

TEST_F(GroupCommitTest, AFailingRequestRollsBackOnlyItsOwnChanges) {
    const std::vector<Answer> answers{request({"a"}), request({"b", "a"}) /* a constraint fails halfway */,
                                      request({"c"})};
    gate_.let(true);
    ASSERT_TRUE(runUntil([&] { return std::ranges::all_of(answers, [](const auto& a) { return a->has_value(); }); }));
    EXPECT_TRUE(**answers[0]);
    EXPECT_FALSE(**answers[1]);
    EXPECT_TRUE(**answers[2]);
    EXPECT_EQ(committedNames(), (Names{"a", "c"}));
}

TEST_F(GroupCommitTest, ABatchTheDatabaseRolledBackFailsAndLaterWritesStartAnother) {
    bool shown = false;
    bool refused = false;
    const auto first = request({"a"}, [&] { commit_.afterDurable([&] { shown = true; }, [&] { refused = true; }); });
    // A request whose write makes SQLite roll back the whole transaction by itself (a full disk,
    // an I/O error), emulated here by ending it.
    const auto failing = request({"x"}, [&] {
        db_.execute("ROLLBACK");
        EXPECT_THROW(Transaction{db_}, DatabaseError) << "a savepoint must not start a transaction of its own";
    });
    const auto later = request({"b"});
    gate_.let(true);
    ASSERT_TRUE(runUntil([&] { return first->has_value() && failing->has_value() && later->has_value(); }));
    EXPECT_FALSE(**first);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(shown);
    EXPECT_FALSE(**failing);
    EXPECT_TRUE(**later);
    EXPECT_EQ(committedNames(), Names{"b"});
}

TEST_F(GroupCommitTest, AFailedSyncFailsItsBatchAndEveryLaterOne) {
    const auto first = request({"a"});
    gate_.let(false);
    ASSERT_TRUE(runUntil([&] { return first->has_value(); }));
    EXPECT_FALSE(**first);

    bool shown = false;
    bool refused = false;
    const auto later = request({"b"}, [&] { commit_.afterDurable([&] { shown = true; }, [&] { refused = true; }); });
    gate_.let(true);
    ASSERT_TRUE(runUntil([&] { return later->has_value(); }));
    EXPECT_FALSE(**later) << "written after a failed sync, so not known to be on disk";
    EXPECT_TRUE(refused);
    EXPECT_FALSE(shown);
}

TEST_F(GroupCommitTest, FlushingCommitsAndSyncsWhatIsOpen) {
    bool shown = false;
    request({"a"}, [&] { commit_.afterDurable([&] { shown = true; }); });
    io_.run_one();  // the request, but not the end of its turn
    gate_.let(true);
    gate_.let(true);  // the loop no longer runs, so flushing may sync once more itself
    commit_.flush();
    EXPECT_TRUE(shown);
    EXPECT_EQ(committedNames(), Names{"a"});
}

}  // namespace
}  // namespace hushwren::testing
