// What peers and the signaling socket say to each other, apart from any connection: the limits,
// the ring of neighbours and the offer rule, the "signal" objects relayed by the service, the
// signaling frames, and the route of a connection read from its statistics. Pure functions, so that
// RtcSession reads as its algorithm and these rules can be checked on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "core/json.h"
#include "services/rtc/peer_link.h"

namespace hushwren::rtc {

inline constexpr const char* kChannelLabel = "cedar-harbor-v2";
inline constexpr std::size_t kMaxPeers = 8;              // connections of one session
inline constexpr int kRingReach = 4;                     // neighbours on each side of the ring
inline constexpr std::size_t kMaxQueuedCandidates = 128; // per peer, before its remote description
inline constexpr int kMaxQueuedItems = 64;               // unfinished channel items per peer
inline constexpr qsizetype kMaxSignalingChars = 65536;   // UTF-16 code units of one signaling frame
inline constexpr std::size_t kMaxChannelChars = 16384;   // UTF-16 code units of one channel message

// The neighbours of `own` on the ring of `online` devices (sorted by code unit, `own` included):
// positions own+1, own-1, own+2, own-2 ... up to kRingReach on each side, each device once, never
// `own` itself. `online` may contain `own` or not, and duplicates.
std::vector<std::string> ringNeighbours(const std::string& own, std::vector<std::string> online);

// Only the side whose device ID sorts first makes the offer.
[[nodiscard]] inline bool offersTo(const std::string& own, const std::string& peer) { return peer > own; }
// An offer is taken only from a device that sorts before (or equal to) the own one.
[[nodiscard]] inline bool acceptsOfferFrom(const std::string& own, const std::string& from) { return own >= from; }

// A "signal" object: {"kind": "offer" | "answer", "sdp"} or {"kind": "candidate", "candidate",
// "sdpMid", "sdpMLineIndex"}.
struct Signal {
    enum class Kind { offer, answer, candidate };
    Kind kind = Kind::offer;
    std::string sdp;
    IceCandidate candidate;

    // Raises std::invalid_argument when the object is not a signal of one of the three kinds.
    static Signal fromJson(const Json& json);
    [[nodiscard]] Json toJson() const;
    static Signal offer(std::string sdp) { return Signal{Kind::offer, std::move(sdp), {}}; }
    static Signal answer(std::string sdp) { return Signal{Kind::answer, std::move(sdp), {}}; }
    static Signal fromCandidate(IceCandidate candidate) { return Signal{Kind::candidate, {}, std::move(candidate)}; }
};

// Candidates that arrive before the remote description, kept in order up to kMaxQueuedCandidates;
// later ones are dropped.
class CandidateQueue {
public:
    // False when the queue was full and the candidate was dropped.
    bool push(IceCandidate candidate);
    // The queued candidates in arrival order; the queue is empty afterwards.
    std::vector<IceCandidate> take() { return std::exchange(items_, {}); }
    [[nodiscard]] std::size_t size() const { return items_.size(); }

private:
    std::vector<IceCandidate> items_;
};

// A signaling frame: text of at most kMaxSignalingChars holding a JSON object; none otherwise.
std::optional<Json> parseSignalingFrame(const QString& text);
// {"type": "signal", "to", "signal"}.
std::string signalFrame(const std::string& to, const Signal& signal);

// The route of a connection from its statistics (a list of W3C-named reports): "relay" when the
// selected candidate pair has a relay candidate on either side, "direct" otherwise, none when no
// selected pair can be found.
std::optional<std::string> routeFromStatistics(const Json& reports);

// The ICE configuration's server list ("iceServers": [{"urls": text or list, "username",
// "credential"}]); raises std::invalid_argument when it is not of that form.
std::vector<IceServer> iceServersFrom(const Json& configuration);

}  // namespace hushwren::rtc
