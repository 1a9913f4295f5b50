// Temporary IDs: the short names members appear under ("临时·" and six characters from a
// 32-character alphabet without 0, 1, I and O), and the label shown for senders from before
// temporary IDs ("旧ID·" and the start of the device ID).
#pragma once

#include <string>
#include <string_view>

namespace hushwren {

struct TemporaryId {
    static constexpr std::string_view kPrefix = "临时·";
    static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    static constexpr std::size_t kLength = 6;  // characters after the prefix

    // A fresh ID: each character an independent uniform pick by the secure random generator,
    // drawn again until it differs from `previous`.
    static std::string generate(std::string_view previous = {});

    // Exactly "临时·" followed by six characters of the alphabet.
    static bool isValid(std::string_view text);

    // "旧ID·" followed by the first six characters of the device ID in upper case.
    static std::string legacy(std::string_view deviceId);
};

}  // namespace hushwren
