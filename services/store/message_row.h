// Rows the store hands back as they are kept: one message envelope with its delivery state, and
// one invitation this device created.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hushwren {

// The delivery states of a message row.
namespace message_state {
inline constexpr const char* kPending = "pending";  // in the outbox
inline constexpr const char* kP2p = "p2p";          // received from a peer, not yet in the service log
inline constexpr const char* kStored = "stored";    // in the service log
inline constexpr const char* kLocked = "locked";    // in the log and signed, its key not on this device
inline constexpr const char* kInvalid = "invalid";  // quarantined
inline constexpr const char* kRetired = "retired";  // a pending message that will never be sent
}  // namespace message_state

struct MessageRow {
    std::string messageId;
    std::string envelope;                 // the envelope's JSON text (or a broken entry as received)
    std::optional<std::int64_t> seq;      // service sequence number, none until stored
    std::optional<std::int64_t> storedAt; // service storage time in ms, none until stored
    std::string state;

    bool operator==(const MessageRow&) const = default;
};

// A chat's rows in list order (quarantined rows left out) and the number of quarantined rows, read
// together, with the rowid of each row and the point of the store's change journal they were read
// at (see StoreDatabase::changesSince).
struct MessageListing {
    std::vector<MessageRow> rows;
    std::int64_t quarantined = 0;
    std::vector<std::int64_t> rowids;             // of `rows`, one each
    std::vector<std::int64_t> quarantinedRowids;  // `quarantined` of them
    std::uint64_t changeMark = 0;
};

// Receives a listing's rows a part at a time, in list order with their rowids, while the rest are
// still being read (on the thread that reads them).
using ListingPart = std::function<void(std::vector<MessageRow> rows, std::vector<std::int64_t> rowids)>;

// The rows of one chat written since a change mark: each as it is now (quarantined ones included)
// with its rowid, and the rowids that no longer hold a row of the chat.
struct MessageChanges {
    std::vector<std::pair<std::int64_t, MessageRow>> rows;
    std::vector<std::int64_t> gone;
    std::uint64_t changeMark = 0;
};

struct Invitation {
    std::string inviteId;
    std::int64_t expiresAt = 0;  // ms

    bool operator==(const Invitation&) const = default;
};

}  // namespace hushwren
