// The error that ends a recording, effect run or playback superseded by a newer one. It carries
// no message of its own and is never shown to the user; whoever catches it simply stops.
#pragma once

#include <exception>

namespace hushwren {

class VoiceCancelled : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "voice operation superseded"; }
};

}  // namespace hushwren
