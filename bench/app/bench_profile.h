// A desktop profile for the interface benchmarks: an identity, a connection saved to a reference
// service running on loopback (its policy key and certificate authority trusted, so the program
// verifies the participation policy as it does for a user) and chat spaces holding real sealed
// and signed messages from another member, their group keys in the file secret backend. The chat
// spaces exist only on the device. The directory goes with the object.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "tests/support/service_process.h"

namespace hushwren::bench {

// The text of the `n`th message (from 0) of a chat space.
using MessageText = std::function<std::string(int n)>;

struct BenchProfile {
    QTemporaryDir dir;
    // The chat spaces' storage IDs, in the order they were made.
    std::vector<std::string> storageIds;

    BenchProfile(const testing::ServiceProcess& service, int spaces, int messagesPerSpace, MessageText text = {});
    [[nodiscard]] QString path() const { return dir.path(); }
};

}  // namespace hushwren::bench
