/*
 * Keeps the open sockets of each group in one list per group ID and turns group events into
 * frames. Each public change method first acts on the sockets here (waking watches, telling
 * signaling sockets, or closing a device's or a group's sockets) and then hands the event to the
 * relay, while deliver runs only the local part for events relayed in. Presence and the peers list
 * are recomputed from these lists on each add and remove, and other sockets are told only when
 * those distinct-device sets change.
 */
#include "server/service/socket_hub.h"

#include <algorithm>
#include <set>

#include "core/json.h"

namespace hushwren::server {
namespace {

// Builds a frame that carries only its type, such as {"type":"watch_changed"}.
std::string typeFrame(const char* type) { return dumpJson(Json{{"type", type}}); }

}  // namespace

void SocketHub::add(const std::shared_ptr<SocketPeer>& peer) {
    // Both sets are taken before the push, so the arrival is announced only when it brings a new
    // device; a second socket of a device already online changes neither.
    const auto before = onlineCount(peer->groupId());
    const auto signalingBefore = signalingDevices(peer->groupId());
    groups_[peer->groupId()].push_back(peer);
    // A new signaling device changes the sorted list, so every signaling socket of the group, the
    // new one included, gets the new peers list.
    if (peer->kind() == SocketKind::signaling && signalingDevices(peer->groupId()) != signalingBefore) {
        sendPeers(peer->groupId());
    } else if (peer->kind() == SocketKind::signaling) {
        // A second socket of a device already present still needs to learn who is there.
        peer->send(dumpJson(Json{{"type", "peers"}, {"peers", signalingBefore}}));
    }
    // The new socket itself learns the count from its first state.
    if (onlineCount(peer->groupId()) != before) wakeWatches(peer->groupId(), peer.get());
}

void SocketHub::remove(const SocketPeer* peer) {
    const auto it = groups_.find(peer->groupId());
    if (it == groups_.end()) return;
    // Copied before the erase, which can drop the registry's reference to the peer and with it the
    // last one keeping the peer alive.
    const std::string groupId = peer->groupId();
    const auto before = onlineCount(groupId);
    const auto signalingBefore = signalingDevices(groupId);
    std::erase_if(it->second, [&](const auto& p) { return p.get() == peer; });
    // An empty list means no socket of the group is left to tell, so the entry goes and no frames
    // are sent.
    if (it->second.empty()) {
        groups_.erase(it);
        return;
    }
    // The remaining sockets hear of the departure only when the device has no other socket of that
    // kind, or none at all; closing one of a device's two watch sockets sends nothing.
    if (signalingDevices(groupId) != signalingBefore) sendPeers(groupId);
    if (onlineCount(groupId) != before) wakeWatches(groupId);
}

std::int64_t SocketHub::onlineCount(const std::string& groupId) const {
    const auto it = groups_.find(groupId);
    if (it == groups_.end()) return 0;
    // A device with both a watch and a signaling socket counts once.
    std::set<std::string> devices;
    for (const auto& peer : it->second) devices.insert(peer->deviceId());
    return static_cast<std::int64_t>(devices.size());
}

std::vector<std::string> SocketHub::signalingDevices(const std::string& groupId) const {
    // The set both removes duplicate devices and sorts them, so add and remove can compare two
    // lists with == to see a change.
    std::set<std::string> devices;
    if (const auto it = groups_.find(groupId); it != groups_.end()) {
        for (const auto& peer : it->second) {
            if (peer->kind() == SocketKind::signaling) devices.insert(peer->deviceId());
        }
    }
    return {devices.begin(), devices.end()};
}

std::size_t SocketHub::socketCount() const {
    std::size_t count = 0;
    for (const auto& [id, peers] : groups_) count += peers.size();
    return count;
}

void SocketHub::broadcast(const std::string& groupId, SocketKind kind, const std::string& frame,
                          const SocketPeer* except) {
    const auto it = groups_.find(groupId);
    if (it == groups_.end()) return;
    for (const auto& peer : it->second) {
        // Only sockets of the requested kind get the frame; watch and signaling sockets never see
        // each other's frames.
        if (peer->kind() == kind && peer.get() != except) peer->send(frame);
    }
}

void SocketHub::sendPeers(const std::string& groupId) {
    broadcast(groupId, SocketKind::signaling,
              dumpJson(Json{{"type", "peers"}, {"peers", signalingDevices(groupId)}}));
}

void SocketHub::wakeWatches(const std::string& groupId, const SocketPeer* except) {
    static const std::string frame = typeFrame("watch_changed");
    broadcast(groupId, SocketKind::watch, frame, except);
}

void SocketHub::tellSignaling(const std::string& groupId, const char* type) {
    broadcast(groupId, SocketKind::signaling, typeFrame(type));
    // Signaling events also make watch sockets poll again, since the summary they show may have
    // changed.
    wakeWatches(groupId);
}

void SocketHub::closeDevice(const std::string& groupId, const std::string& deviceId) {
    static const std::string frame = typeFrame("group_left");
    closeWhere([&](const SocketPeer& p) { return p.groupId() == groupId && p.deviceId() == deviceId; }, frame);
}

void SocketHub::closeGroup(const std::string& groupId) {
    static const std::string frame = typeFrame("watch_removed");
    closeWhere([&](const SocketPeer& p) { return p.groupId() == groupId; }, frame);
}

void SocketHub::groupChanged(const std::string& groupId, const SocketPeer* except) {
    wakeWatches(groupId, except);
    relay("group", groupId);
}

void SocketHub::messageAvailable(const std::string& groupId) {
    tellSignaling(groupId, "message_available");
    relay("message", groupId);
}

void SocketHub::membersChanged(const std::string& groupId) {
    tellSignaling(groupId, "members_changed");
    relay("members", groupId);
}

void SocketHub::keysChanged(const std::string& groupId) {
    tellSignaling(groupId, "keys_changed");
    relay("keys", groupId);
}

void SocketHub::deviceLeft(const std::string& groupId, const std::string& deviceId) {
    closeDevice(groupId, deviceId);
    relay("left", groupId, deviceId);
}

void SocketHub::groupClosed(const std::string& groupId) {
    closeGroup(groupId);
    relay("closed", groupId);
}

void SocketHub::deliver(const std::string& event, const std::string& groupId, const std::string& deviceId) {
    // Runs only the local part of each change and never the relay, so an event relayed in is not
    // echoed back to the other instances; unknown event names are ignored.
    if (event == "message") {
        tellSignaling(groupId, "message_available");
    } else if (event == "members") {
        tellSignaling(groupId, "members_changed");
    } else if (event == "keys") {
        tellSignaling(groupId, "keys_changed");
    } else if (event == "group") {
        wakeWatches(groupId);
    } else if (event == "left") {
        closeDevice(groupId, deviceId);
    } else if (event == "closed") {
        closeGroup(groupId);
    }
}

bool SocketHub::sendToSignaling(const std::string& groupId, const std::string& deviceId, const std::string& frame) {
    if (sendToLocalSignaling(groupId, deviceId, frame)) return true;
    // With a relay set the result is true although no socket here took the frame; finding the
    // recipient is left to the other instances.
    if (!signalRelay_) return false;
    signalRelay_(groupId, deviceId, frame);
    return true;
}

bool SocketHub::sendToLocalSignaling(const std::string& groupId, const std::string& deviceId,
                                     const std::string& frame) {
    const auto it = groups_.find(groupId);
    if (it == groups_.end()) return false;
    // Every signaling socket of the device gets the frame, not only the first.
    bool sent = false;
    for (const auto& peer : it->second) {
        if (peer->kind() == SocketKind::signaling && peer->deviceId() == deviceId) {
            peer->send(frame);
            sent = true;
        }
    }
    return sent;
}

void SocketHub::closeWhere(const std::function<bool(const SocketPeer&)>& pick, const std::string& frame) {
    // Collected first: closing only queues work, but the set must not change while it is walked.
    std::vector<std::shared_ptr<SocketPeer>> picked;
    for (const auto& [id, peers] : groups_) {
        for (const auto& peer : peers) {
            if (pick(*peer)) picked.push_back(peer);
        }
    }
    for (const auto& peer : picked) {
        // closeAll passes an empty frame, so those sockets close without a last message.
        if (!frame.empty()) peer->send(frame);
        peer->close();
        // Out of the registry at once, so presence and peer lists stop counting it now.
        remove(peer.get());
    }
}

void SocketHub::closeAll() {
    closeWhere([](const SocketPeer&) { return true; }, "");
}

}  // namespace hushwren::server
