// Helpers shared by the connection tests: running the event loop until a condition holds (so the
// scripted servers run too), the failure of a task, and ApiClients wired to the test
// authority with fake clocks.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "core/crypto_service.h"
#include "services/connection/api_client.h"
#include "services/connection/service_transport.h"
#include "tests/connection/test_certificates.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"

namespace hushwren::testing {

template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    try {
        await(std::move(task), limit);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The exception of type E in `failure`, or none.
template <typename E>
std::optional<E> as(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

inline std::string describe(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(unknown)";
    }
    return "(no failure)";
}

inline TransportTrust testTrust() { return TransportTrust{{TestCertificates::get().authority}}; }

inline QCoro::Task<std::shared_ptr<ServiceTransport>> directTransport(QString server, ProxyResolver resolver) {
    co_return std::make_shared<ServiceTransport>(server, resolver ? resolver(server) : std::nullopt, testTrust());
}

// Fake clocks the test moves by hand.
struct FakeClocks {
    std::int64_t elapsed = 1'000'000;
    std::int64_t wall = 1'700'000'000'000;
};

struct TestClient {
    std::shared_ptr<FakeClocks> clocks = std::make_shared<FakeClocks>();
    std::shared_ptr<int> selections = std::make_shared<int>(0);
    CryptoService crypto;
    Identity identity = crypto.identity();
    std::unique_ptr<ApiClient> api;

    // An ApiClient for `server` that trusts the test authority and counts its transport selections.
    explicit TestClient(const QString& server, const std::function<void(ApiClientOptions&)>& adjust = {}) {
        ApiClientOptions options;
        options.server = server;
        options.identity = identity;
        options.crypto = crypto;
        options.elapsedMilliseconds = [clocks = clocks]() -> std::optional<std::int64_t> { return clocks->elapsed; };
        options.wallClock = [clocks = clocks] { return clocks->wall; };
        options.transportSelector = [selections = selections](QString s, ProxyResolver r) {
            ++*selections;
            return directTransport(std::move(s), std::move(r));
        };
        if (adjust) adjust(options);
        api = std::make_unique<ApiClient>(std::move(options));
    }
};

}  // namespace hushwren::testing
