// Small helpers shared by the core tests.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/errors.h"

namespace hushwren::test {

// Reads two characters at a time, so an odd final character is dropped: "abc" gives the single
// byte 0xab.
inline Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// High nibble first, in lower case, so hex(toHex(b)) returns b.
inline std::string toHex(ByteView bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Expects `fn` to raise an error of type E with exactly `message`.
template <typename E = FormatError, typename Fn>
void expectError(Fn&& fn, const std::string& message) {
    try {
        fn();
        // Reached only when fn returns normally.
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const E& e) {
        // E is caught before std::exception, so the expected type wins even though it also matches
        // the broader handler.
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error type: " << e.what() << ", expected " << message;
    }
}

// Shorthand with the error type fixed to FormatError.
template <typename Fn>
void expectFormatError(Fn&& fn, const std::string& message) {
    expectError<FormatError>(std::forward<Fn>(fn), message);
}

}  // namespace hushwren::test
