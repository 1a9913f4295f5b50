/*
 * Drives the protocol spoken over watch and signaling sockets once they are open. A watch socket
 * gets a watch_state frame when it opens and for each newer watch_poll, each sent once what it
 * reports is on disk; a signaling socket passes checked WebRTC offers, answers and candidates to
 * other active members of its group through the hub. Membership is checked again on open and on
 * every signal, since it can end while a socket stays open.
 */
#include "server/service/socket_protocol.h"

#include <algorithm>

#include "server/service/bounded_json.h"

namespace hushwren::server {
namespace {

// The floor of a watch state's expiresAt, counted from when presence was observed.
constexpr std::int64_t kMinLeaseMs = 60000;
constexpr std::size_t kMaxSdpBytes = 60000;
constexpr std::size_t kMaxCandidateBytes = 4096;

// What the service read goes out once it is on disk (see ServiceApi::sendWhenDurable).
bool sendWatchState(ServiceApi& api, SocketPeer& peer, std::int64_t requestId) {
    Json group;
    try {
        group = api.groupSummaryFor(peer.groupId(), peer.deviceId());
    } catch (const ApiError& error) {
        // A closed group gets "watch_removed", any other refusal "group_left"; both go through the
        // same durable queue as state frames, so they keep their place among them.
        api.sendWhenDurable(peer, dumpJson(Json{{"type", error.code() == "group_closed" ? "watch_removed" : "group_left"}}));
        return false;
    }
    const auto observedAt = group["presenceObservedAt"].get<std::int64_t>();
    Json frame = Json::object();
    frame["type"] = "watch_state";
    frame["requestId"] = requestId;
    frame["group"] = std::move(group);
    // With leaseEnd 1,000,000 and observedAt 990,000 this is max(1,000,000, 1,050,000) =
    // 1,050,000.
    frame["expiresAt"] = std::max(peer.leaseEnd, observedAt + kMinLeaseMs);
    api.sendWhenDurable(peer, dumpJson(frame));
    return true;
}

bool validSignal(const Json& signal) {
    if (!signal.is_object()) return false;
    const auto kind = signal.find("kind");
    if (kind == signal.end() || !kind->is_string()) return false;
    const auto& k = kind->get_ref<const std::string&>();
    // Offers and answers need an SDP text of at most 60000 bytes; candidates need a text of at
    // most 4096 bytes, with sdpMid and sdpMLineIndex optional or null but bounded when given; any
    // other kind is refused.
    if (k == "offer" || k == "answer") {
        const auto sdp = signal.find("sdp");
        return sdp != signal.end() && sdp->is_string() && sdp->get_ref<const std::string&>().size() <= kMaxSdpBytes;
    }
    if (k == "candidate") {
        const auto candidate = signal.find("candidate");
        const auto mid = signal.find("sdpMid");
        const auto index = signal.find("sdpMLineIndex");
        return candidate != signal.end() && candidate->is_string() &&
               candidate->get_ref<const std::string&>().size() <= kMaxCandidateBytes &&
               (mid == signal.end() || mid->is_null() || (mid->is_string() && mid->get_ref<const std::string&>().size() <= 256)) &&
               (index == signal.end() || index->is_null() || jsonInteger(*index, 0, 65535).has_value());
    }
    return false;
}

}  // namespace

bool openSocket(ServiceApi& api, SocketHub& hub, const std::shared_ptr<SocketPeer>& peer) {
    if (peer->kind() == SocketKind::watch) {
        // watchLeaseSeconds is turned into the service's millisecond clock.
        peer->leaseEnd = api.now() + api.config().presence.watchLeaseSeconds * 1000;
        // Membership was checked before the upgrade; the device may have left while it ran.
        if (!api.isActiveMember(peer->groupId(), peer->deviceId())) return sendWatchState(api, *peer, 0);
        hub.add(peer);
        return sendWatchState(api, *peer, 0);
    }
    if (!api.isActiveMember(peer->groupId(), peer->deviceId())) {
        api.sendWhenDurable(*peer, dumpJson(Json{{"type", "group_left"}}));
        return false;
    }
    hub.add(peer);  // the hub sends the "peers" list
    return true;
}

bool handleSocketFrame(ServiceApi& api, SocketHub& hub, SocketPeer& peer, std::string_view text) {
    // The rate limit is charged before parsing, so malformed frames use up tokens too; the JSON is
    // read at most 8 levels deep.
    if (!api.allowSocketFrame(peer.deviceId())) return false;
    const auto frame = parseBoundedJson(text, 8);
    if (!frame || !frame->is_object()) return false;
    const auto type = frame->find("type");
    if (type == frame->end() || !type->is_string()) return false;
    const auto& kind = type->get_ref<const std::string&>();

    if (peer.kind() == SocketKind::watch) {
        if (kind != "watch_poll") return false;
        const auto id = frame->find("requestId");
        const auto requestId = id == frame->end() ? std::nullopt : jsonInteger(*id, 1, kMaxSafeInteger);
        // Poll IDs must strictly increase: after 5, a repeated 5 or a 3 is refused and a 6 is
        // answered.
        if (!requestId || *requestId <= peer.lastRequestId) return false;
        peer.lastRequestId = *requestId;
        return sendWatchState(api, peer, *requestId);
    }

    if (kind != "signal") return true;  // other types are for later protocol versions
    const auto to = frame->find("to");
    const auto signal = frame->find("signal");
    if (to == frame->end() || !to->is_string() || signal == frame->end() || !validSignal(*signal)) return false;
    const auto& recipient = to->get_ref<const std::string&>();
    // The sender's membership is checked on every signal, because it may have ended after the
    // socket opened.
    if (!api.isActiveMember(peer.groupId(), peer.deviceId())) {
        api.sendWhenDurable(peer, dumpJson(Json{{"type", "group_left"}}));
        return false;
    }
    // Signals to oneself or to a device that is not an active member are dropped quietly, without
    // failing the socket.
    if (recipient == peer.deviceId() || !api.isActiveMember(peer.groupId(), recipient)) return true;
    Json relayed = Json::object();
    relayed["type"] = "signal";
    // The sender is taken from the socket, not from the frame, and the signal is passed on as
    // received.
    relayed["from"] = peer.deviceId();
    relayed["signal"] = *signal;
    hub.sendToSignaling(peer.groupId(), recipient, dumpJson(relayed));
    return true;
}

void closeSocket(SocketHub& hub, const SocketPeer& peer) { hub.remove(&peer); }

}  // namespace hushwren::server
