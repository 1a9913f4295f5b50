// PeerLink and DataLink: one WebRTC peer connection and one of its data channels, as the Qt thread
// sees them. The WebRTC library runs its own network, worker and signaling threads and calls its
// observers there; every observer only copies what it was told and posts it to the Qt thread, so
// the handlers below always run on the Qt thread, and never inside a call of the library. Calls into
// the library are made from the Qt thread only.
//
// Guarantees:
// - After close() or destruction no handler runs again, and every operation still waiting fails.
// - Every asynchronous operation is bounded (kOperationTimeout); closing is bounded by kCloseTimeout
//   and never blocks the Qt thread: the native objects are closed and released on the library's
//   signaling thread, so a stuck native close cannot hold up the caller.
// - The library's threads and factory are shared by all links of the process and end when the last
//   link has been closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/json.h"

namespace hushwren {

// One entry of an ICE server list ("urls", "username", "credential").
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    bool operator==(const IceServer&) const = default;
};

// Which local networks and candidates peer connections use.
struct PeerNetwork {
    // Gather candidates on loopback interfaces too (the library skips them by default). Only for
    // peers on one machine, such as tests inside an isolated network namespace.
    bool includeLoopback = false;
    // Offer relay candidates only (TURN); for diagnostics and relay tests.
    bool relayOnly = false;
};

// A local ICE candidate to signal, or a remote one to add.
struct IceCandidate {
    std::string candidate;             // the "candidate:..." attribute text
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
};

inline constexpr std::chrono::milliseconds kOperationTimeout{10000};
inline constexpr std::chrono::milliseconds kCloseTimeout{2000};

class DataLink {
public:
    struct Handlers {
        std::function<void()> opened;
        std::function<void()> closed;
        // A message as received: its bytes and whether it was sent as binary.
        std::function<void(std::string data, bool binary)> message;
    };

    struct Core;
    explicit DataLink(std::shared_ptr<Core> core);
    ~DataLink();
    DataLink(const DataLink&) = delete;
    DataLink& operator=(const DataLink&) = delete;

    // Events that arrived before the handlers were set are delivered afterwards, in order.
    void setHandlers(Handlers handlers);

    [[nodiscard]] const std::string& label() const;
    [[nodiscard]] bool isOpen() const;
    // Sends one text message; false when the channel is not open or the send failed.
    bool sendText(const std::string& text);
    // Ends the channel (bounded); the same completion for every call.
    QCoro::Task<void> close();

private:
    std::shared_ptr<Core> core_;
};

class PeerLink {
public:
    struct Handlers {
        std::function<void(IceCandidate)> candidate;
        std::function<void(std::unique_ptr<DataLink>)> channel;
        // "new", "connecting", "connected", "disconnected", "failed" or "closed".
        std::function<void(std::string)> state;
    };

    // A peer connection with these ICE servers, unified-plan SDP; raises std::runtime_error when
    // the library refuses the configuration.
    static std::unique_ptr<PeerLink> create(const std::vector<IceServer>& iceServers, const PeerNetwork& network,
                                            Handlers handlers);
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // A data channel with default options (ordered, reliable, negotiated in-band).
    std::unique_ptr<DataLink> createChannel(const std::string& label);

    // Creates an offer (or answer), sets it as the local description and returns its SDP.
    QCoro::Task<std::string> createOffer();
    QCoro::Task<std::string> createAnswer();
    // `type` is "offer" or "answer".
    QCoro::Task<void> setRemoteDescription(std::string type, std::string sdp);
    // Raises std::runtime_error when the candidate cannot be parsed or applied.
    void addCandidate(const IceCandidate& candidate);
    // The statistics report as W3C-named JSON objects ("type", "id", ...).
    QCoro::Task<Json> statistics();

    // Ends the connection (bounded); the same completion for every call.
    QCoro::Task<void> close();

    struct Core;

private:
    explicit PeerLink(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace hushwren
