// Template part of Harness: runs one coroutine to completion within a time bound.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <stdexcept>

namespace hushwren::testing {

template <typename T>
T Harness::run(asio::awaitable<T> operation, std::chrono::milliseconds timeout) {
    struct Outcome {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io_, std::move(operation), [outcome](std::exception_ptr failure, T value) {
        outcome->done = true;
        outcome->failure = failure;
        if (!failure) outcome->value = std::move(value);
    });
    if (!runUntil([&] { return outcome->done; }, timeout)) throw std::runtime_error("operation timed out");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->value);
}

}  // namespace hushwren::testing
