// Records of the shapes the local store keeps, for its tests and benchmarks: a group, well-formed
// envelopes and history page entries. Free of any test framework, so benchmarks use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/envelope.h"
#include "core/group.h"
#include "core/json.h"

namespace hushwren::test {

inline Group makeGroup(const std::string& groupId = "g1", const std::string& server = "https://a.example") {
    Group g;
    g.groupId = groupId;
    g.server = server;
    g.name = "Group " + groupId;
    g.ownerId = "owner";
    g.createdAt = 1000;
    g.keyEpoch = 1;
    g.protocolVersion = 2;
    g.privacyEpoch = 2;
    return g;
}

// A well-formed envelope of the group's key epoch; `tag` varies the ciphertext so that two copies
// of one ID can differ, `ciphertextBytes` sets its size.
inline Envelope makeEnvelope(const Group& group, const std::string& messageId, char tag = 'a',
                             std::size_t ciphertextBytes = 40) {
    Envelope e;
    e.groupId = group.groupId;
    e.messageId = messageId;
    e.senderId = b64(Bytes(32, 7));
    e.nonce = b64(Bytes(12, 1));
    e.ciphertext = b64(Bytes(ciphertextBytes, static_cast<std::uint8_t>(tag)));
    e.signature = b64(Bytes(64, 2));
    e.keyEpoch = group.keyEpoch;
    return e;
}

// A history page entry: the envelope plus the service's sequence number and storage time.
inline Json pageEntry(const Envelope& envelope, std::int64_t seq, std::int64_t storedAt) {
    Json entry = envelope.toJson();
    entry["seq"] = seq;
    entry["storedAt"] = storedAt;
    return entry;
}

}  // namespace hushwren::test
