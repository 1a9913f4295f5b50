// The registry of open watch and signaling sockets, by group. It turns changes of a group into the
// frames the sockets expect: "watch_changed" on every watch socket of the group; "members_changed",
// "message_available", "keys_changed" and "peers" on its signaling sockets; "group_left" (then
// close) on the sockets of a device that stopped being a member. It also answers presence: the
// number of distinct devices with an open socket in a group. Everything runs on the service's one
// event-loop thread; sending only queues a frame, so no call here re-enters the hub.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hushwren::server {

enum class SocketKind { watch, signaling };

// One open socket, as the hub sees it. The transport implements send and close.
class SocketPeer {
public:
    SocketPeer(SocketKind kind, std::string groupId, std::string deviceId)
        : kind_(kind), groupId_(std::move(groupId)), deviceId_(std::move(deviceId)) {}
    virtual ~SocketPeer() = default;

    // Queues one text frame.
    virtual void send(std::string frame) = 0;
    // Keeps the next place in the queue for a frame that is ready only later; frames queued
    // meanwhile wait behind it. The function returned fills the place, or, given no frame, cuts the
    // socket off; it does nothing once the socket is gone.
    virtual std::function<void(std::optional<std::string>)> reserve() = 0;
    // Closes the socket once the frames queued so far have been written.
    virtual void close() = 0;

    [[nodiscard]] SocketKind kind() const { return kind_; }
    [[nodiscard]] const std::string& groupId() const { return groupId_; }
    [[nodiscard]] const std::string& deviceId() const { return deviceId_; }

    // The compatibility headers of the upgrade request.
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 0;
    std::int64_t privacyEpoch = 0;
    // Watch sockets: the highest poll answered and the end of the socket's lease (service ms).
    std::int64_t lastRequestId = 0;
    std::int64_t leaseEnd = 0;

private:
    SocketKind kind_;
    std::string groupId_;
    std::string deviceId_;
};

class SocketHub {
public:
    // Hands a change of a group on to the other service instances of a shared database (event
    // "message", "members", "keys", "group", "left" with the device, or "closed"); identifiers only.
    using Relay = std::function<void(const std::string& event, const std::string& groupId,
                                     const std::string& deviceId)>;
    void setRelay(Relay relay) { relay_ = std::move(relay); }
    // Hands a signal on to the other instances when its recipient has no signaling socket here.
    using SignalRelay = std::function<void(const std::string& groupId, const std::string& deviceId,
                                           const std::string& frame)>;
    void setSignalRelay(SignalRelay relay) { signalRelay_ = std::move(relay); }
    // Sends a frame to the signaling sockets of the device here only; false when it has none.
    bool sendToLocalSignaling(const std::string& groupId, const std::string& deviceId, const std::string& frame);
    // A change that another instance relayed: told to the sockets here, not relayed again.
    void deliver(const std::string& event, const std::string& groupId, const std::string& deviceId);

    void add(const std::shared_ptr<SocketPeer>& peer);
    void remove(const SocketPeer* peer);

    // Distinct devices with an open watch or signaling socket in the group.
    [[nodiscard]] std::int64_t onlineCount(const std::string& groupId) const;
    // Distinct devices with an open signaling socket in the group, sorted.
    [[nodiscard]] std::vector<std::string> signalingDevices(const std::string& groupId) const;
    [[nodiscard]] std::size_t socketCount() const;

    // Something about the group changed: every watch socket (but `except`) polls again.
    void groupChanged(const std::string& groupId, const SocketPeer* except = nullptr);
    // A message was appended to the log.
    void messageAvailable(const std::string& groupId);
    // The member list changed (join, leave, a member's keys or name).
    void membersChanged(const std::string& groupId);
    // The group key epoch moved.
    void keysChanged(const std::string& groupId);
    // The device is no longer a member: its sockets get "group_left" and close.
    void deviceLeft(const std::string& groupId, const std::string& deviceId);
    // The group closed for good: its sockets get "watch_removed" and close.
    void groupClosed(const std::string& groupId);

    // Sends a frame to the signaling sockets of one device in the group (on another instance when
    // it has none here and instances relay); false when it has none.
    bool sendToSignaling(const std::string& groupId, const std::string& deviceId, const std::string& frame);
    // Sends a frame to every socket the predicate picks, closes it and takes it out of the registry.
    void closeWhere(const std::function<bool(const SocketPeer&)>& pick, const std::string& frame);
    // Closes every socket (shutdown).
    void closeAll();
    // Forgets every socket without a word (after the event loop has ended).
    void clear() { groups_.clear(); }

private:
    using Peers = std::vector<std::shared_ptr<SocketPeer>>;
    void broadcast(const std::string& groupId, SocketKind kind, const std::string& frame,
                   const SocketPeer* except = nullptr);
    void sendPeers(const std::string& groupId);
    void relay(const char* event, const std::string& groupId, const std::string& deviceId = {}) const {
        if (relay_) relay_(event, groupId, deviceId);
    }
    // The local part of each change.
    void wakeWatches(const std::string& groupId, const SocketPeer* except = nullptr);
    void tellSignaling(const std::string& groupId, const char* type);
    void closeDevice(const std::string& groupId, const std::string& deviceId);
    void closeGroup(const std::string& groupId);

    Relay relay_;
    SignalRelay signalRelay_;

    std::unordered_map<std::string, Peers> groups_;
};

}  // namespace hushwren::server
