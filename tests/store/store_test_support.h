// Shared helpers of the store tests: running a store call to completion, a store on a fresh
// temporary directory with an in-memory secret backend, and (from store_records.h) small record
// factories.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <QDir>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/envelope.h"
#include "core/group.h"
#include "services/store/local_store.h"
#include "services/store/memory_secret_backend.h"
#include "services/store/store_database.h"
#include "tests/store/store_records.h"
#include "tests/support/await_task.h"

namespace hushwren::test {

using testing::await;

// The message of the exception the task ends with ("" when it succeeds); `E` must match.
template <typename E, typename T>
std::string failureOf(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// A LocalStore on a temporary directory, opened, with secrets in memory.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = makeStore();
        await(store->open());
    }
    void TearDown() override {
        if (store) await(store->close());
    }

    std::unique_ptr<LocalStore> makeStore() {
        LocalStoreOptions options;
        options.directory = dir.path();
        options.secrets = secrets;
        return std::make_unique<LocalStore>(options);
    }

    QTemporaryDir dir;
    std::shared_ptr<MemorySecretBackend> secrets = std::make_shared<MemorySecretBackend>();
    std::unique_ptr<LocalStore> store;
};

// The synchronous database on a temporary file, for the behaviour of queries and transactions.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        db.open(dir.filePath("vellamor-v1.db").toStdString());
    }

    // Writes a local state document as it is, bypassing every check.
    void putState(const std::string& name, const std::string& value) {
        db.connection().query("INSERT OR REPLACE INTO local_state(name,value) VALUES (?,?)").with(name, value).run();
    }
    void putState(const std::string& name, const Json& value) { putState(name, dumpJson(value)); }

    std::int64_t count(const std::string& sql) {
        auto query = db.connection().query(sql);
        return query.next() ? query.integer(0) : -1;
    }

    QTemporaryDir dir;
    StoreDatabase db;
};

}  // namespace hushwren::test
