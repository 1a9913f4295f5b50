/*
 * Provides the helpers for the peer-to-peer tests. The program re-executes itself under unshare in
 * a network namespace where loopback is the only interface, and records the outcome in an
 * environment variable that loopbackNamespaceMissing reads back. TurnRelay runs turnserver on a
 * probed loopback port and waits until it answers STUN. ScriptedPeer drives the Python peer over
 * stdin and stdout JSON lines. ChatMember enrols a device through its own ApiClient, keeps the
 * group, member keys and ticket its RtcSession reads through callbacks, and ScriptedMember
 * connects a ScriptedPeer to the service's signaling socket for one counterpart.
 */
#include "tests/rtc/support/rtc_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base64.h"
#include "core/primitives.h"
#include "core/random.h"
#include "services/connection/server_address.h"
#include "services/connection/transport_selection.h"
#include "services/connection/transport_trust.h"
#include "tests/support/await_task.h"
#include "tests/support/child_process.h"

namespace hushwren::testing {
namespace {

// Holds "inside" once the re-executed program runs in the namespace, or "unavailable: <reason>"
// after every attempt failed; it is inherited across exec.
constexpr const char* kNamespaceVariable = "HUSHWREN_RTC_NAMESPACE";
constexpr const char* kInside = "inside";

// Wall-clock milliseconds since the epoch; used for the invite's absolute expiry time.
std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Binds a UDP socket to loopback port 0 so the kernel picks a port, reads that port back with
// getsockname and closes the socket so turnserver can bind it.
std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free UDP port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// True when a STUN binding request to 127.0.0.1:port is answered within `wait`.
bool stunAnswers(std::uint16_t port, std::chrono::milliseconds wait) {
    // Any socket or poll failure counts as no answer, so the caller simply probes again.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The 20-byte request is built from the first 8 bytes given here plus 12 random bytes copied
    // in at offset 8.
    std::array<unsigned char, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    const auto id = randomBytes(12);
    std::copy(id.begin(), id.end(), request.begin() + 8);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd p{fd, POLLIN, 0};
    bool answered = false;
    // The poll timeout is in milliseconds. A reply counts only if it is at least 20 bytes long and
    // its first two bytes are 0x01 0x01.
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
        std::array<unsigned char, 512> answer{};
        answered = ::recv(fd, answer.data(), answer.size(), 0) >= 20 && answer[0] == 0x01 && answer[1] == 0x01;
    }
    ::close(fd);
    return answered;
}

}  // namespace

// --- the namespace

void enterLoopbackNamespace(char** argv) {
    if (std::getenv(kNamespaceVariable)) return;  // inside already, or known to be unavailable
    std::string why = "unshare -n and unshare -rn both failed (no permission to create network namespaces)";
    // The child shell is given the real executable path, so the re-run does not depend on argv[0]
    // or the current directory.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Under sh -c the first argument after the script becomes $0, so `self` is exec'd with the
    // original arguments as "$@" once lo is up.
    const char* script = "PATH=\"$PATH:/usr/sbin:/sbin\"; ip link set lo up && exec \"$0\" \"$@\"";
    // Tries -n first, which needs root, then -rn, which maps the user to root in a new user
    // namespace; the first that works is used.
    for (const char* flags : {"-n", "-rn"}) {
        // Runs a dry probe with the same flags and the same lo command, so exec is attempted only
        // when both unshare and ip work; otherwise the next flag set is tried.
        if (runQuietly({"unshare", flags, "--", "/bin/sh", "-c", "PATH=\"$PATH:/usr/sbin:/sbin\"; ip link set lo up"}) !=
            0) {
            continue;
        }
        ::setenv(kNamespaceVariable, kInside, 1);
        std::vector<std::string> args = {"unshare", flags, "--", "/bin/sh", "-c", script, self};
        for (char** a = argv + 1; *a; ++a) args.emplace_back(*a);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execvp("unshare", raw.data());
        why = std::string("cannot run unshare: ") + std::strerror(errno);
        break;
    }
    ::setenv(kNamespaceVariable, ("unavailable: " + why).c_str(), 1);
}

std::optional<std::string> loopbackNamespaceMissing() {
    const char* state = std::getenv(kNamespaceVariable);
    if (!state) return "the program was not started through enterLoopbackNamespace";
    // Any value other than "inside" is the recorded "unavailable: ..." reason.
    if (std::string(state) != kInside) return std::string(state);
    // /proc/net/dev lists the interfaces of this process's network namespace, one a line after a
    // two-line heading, as "name: counters".
    std::ifstream devices("/proc/net/dev");
    std::string line;
    // Each line after the two heading lines names one interface; lines without a colon are
    // ignored.
    for (int n = 0; std::getline(devices, line); ++n) {
        if (n < 2) continue;
        const auto colon = line.find(':');
        // Interface names are right-aligned with leading spaces, e.g. "    lo: 42 ..." gives start
        // 4 and colon 6, so the substring is "lo".
        const auto start = line.find_first_not_of(' ');
        if (colon != std::string::npos && line.substr(start, colon - start) != "lo") {
            return "the namespace has an interface besides loopback";
        }
    }
    return std::nullopt;
}

// --- TURN relay

bool TurnRelay::available() { return runQuietly({"sh", "-c", "command -v turnserver"}) == 0; }

// mkdtemp replaces XXXXXX in place and creates the directory; an empty TMPDIR falls back to /tmp
// just like an unset one.
TurnRelay::TurnRelay(std::string secret) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hushwren-turn-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    directory_ = pattern;
    port_ = freeUdpPort();
    // The log path given to spawnChild is the file logTail reads. The pid file and user database
    // stay inside the private directory, which is removed afterwards.
    pid_ = spawnChild({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                  "--listening-port=" + std::to_string(port_), "--min-port=49152", "--max-port=49408",
                  "--use-auth-secret", "--static-auth-secret=" + secret, "--realm=hushwren.test", "--no-tls",
                  "--no-dtls", "--no-cli", "--allow-loopback-peers", "--no-software-attribute", "--simple-log",
                  "--log-file=stdout", "--pidfile=" + (directory_ / "turnserver.pid").string(),
                  "--userdb=" + (directory_ / "turndb").string()},
                 directory_ / "turnserver.log");
    // Up to 100 probes of 100 ms each, so about ten seconds in all; the loop stops early once
    // waitChild reports that the child has ended.
    for (int i = 0; i < 100; ++i) {
        if (stunAnswers(port_, std::chrono::milliseconds(100))) return;
        if (waitChild(pid_, std::chrono::milliseconds(0))) break;
    }
    // Reads the log before the directory is removed, so the exception can carry it.
    const std::string tail = logTail();
    // The constructor throws, so the destructor will not run; the child and directory are cleaned
    // up here instead.
    stopChild(std::exchange(pid_, -1), std::chrono::seconds(3));
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("turnserver did not start:\n" + tail);
}

// Errors from removal are ignored so the destructor cannot throw.
TurnRelay::~TurnRelay() {
    stopChild(pid_, std::chrono::seconds(3));
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string TurnRelay::url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

// Returns at most the last 3000 characters: a 5000-character log yields substr(2000).
std::string TurnRelay::logTail() const {
    std::ifstream in(directory_ / "turnserver.log");
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// --- the aiortc peer

ScriptedPeer::ScriptedPeer(const Json& config) {
    // Standard output is parsed line by line in readLines; standard error is only accumulated for
    // errors().
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, this, [this] { readLines(); });
    QObject::connect(&process_, &QProcess::readyReadStandardError, this,
                     [this] { errors_ += QString::fromUtf8(process_.readAllStandardError()); });
    // The whole configuration is passed as one JSON command-line argument after the script path
    // from HUSHWREN_AIORTC_PEER.
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(HUSHWREN_AIORTC_PEER), QString::fromStdString(dumpJson(config))});
    if (!process_.waitForStarted(10000)) throw std::runtime_error("the aiortc peer did not start");
}

// The process is thawed first because a stopped process does not act on SIGTERM until it is
// continued, so otherwise the wait would always run into kill.
ScriptedPeer::~ScriptedPeer() {
    thaw();
    // Disconnects first so output arriving during shutdown does not call readLines or append
    // errors on this object while it is being destroyed.
    process_.disconnect(this);
    process_.terminate();  // SIGTERM to the peer's process ID
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

// One JSON object per line, wrapped as {"signal": ...}, on the peer's standard input.
void ScriptedPeer::sendSignal(const Json& signal) {
    process_.write(QByteArray::fromStdString(dumpJson(Json{{"signal", signal}}) + "\n"));
}

// pending_ keeps partial lines between reads. For example, "{a}\n{b" handles {a} and keeps "{b"
// until its newline arrives. Lines that do not parse, or that are not objects, are dropped.
void ScriptedPeer::readLines() {
    pending_ += process_.readAllStandardOutput();
    for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
        const auto line = parseJson(pending_.left(end).toStdString());
        pending_.remove(0, end + 1);
        if (!line || !line->is_object()) continue;
        if (line->contains("signal")) {
            // Signal lines never enter events_; they are dropped when onSignal is unset.
            if (onSignal) onSignal((*line)["signal"]);
        } else {
            events_.push_back(*line);
        }
    }
}

bool ScriptedPeer::saw(const std::string& event) const { return first(event).has_value(); }

// Returns the earliest matching line in arrival order; lines without "event" compare as "" and
// never match a non-empty name.
std::optional<Json> ScriptedPeer::first(const std::string& event) const {
    for (const auto& e : events_) {
        if (e.value("event", "") == event) return e;
    }
    return std::nullopt;
}

// processId() is 0 when no process runs, so freeze and thaw then send nothing.
void ScriptedPeer::freeze() {
    if (process_.processId() > 0) ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP);
}

void ScriptedPeer::thaw() {
    if (process_.processId() > 0) ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
}

// --- chat members

ChatMember::ChatMember(const ServiceProcess& s, std::string displayName)
    : service(s), name(std::move(displayName)), identity(crypto.identity()), encryption(crypto.encryptionIdentity()) {
    ApiClientOptions options;
    // The service URL is normalized and paired with a trust store built from the service's CA
    // file, so TLS verification accepts the test CA.
    options.server = normalizeServer(QString::fromStdString(service.url()));
    options.identity = identity;
    options.crypto = crypto;
    options.registrationCode = QString::fromStdString(service.accessCode());
    TransportSettings transport;
    transport.trust = TransportTrust::fromFile(QString::fromStdString(service.caFile()));
    // Captures the settings by value, so the selector stays valid after the constructor returns.
    options.transportSelector = [transport](QString server, ProxyResolver resolver) {
        return selectServiceTransport(std::move(server), std::move(resolver), transport);
    };
    api = std::make_unique<ApiClient>(std::move(options));
    // Fails one call after each arming: std::exchange clears the flag on that call, so later calls
    // go through until fetchTicket arms it again.
    api->setParticipationHook([this] {
        if (std::exchange(iceFailureArmed, false)) throw ApiException("the test refuses this lookup");
    });
}

ChatMember::~ChatMember() {
    // Settles the gate so a refreshMembers still waiting on it can finish before the member goes
    // away; the session is stopped after that.
    if (refreshGate) refreshGate->resolve(Done{});
    if (session) stopSession();
}

// The device must be enrolled before it can create a group; the group ID is chosen here on the
// client.
std::string ChatMember::createGroup() {
    await(api->request(QStringLiteral("POST"), QStringLiteral("/v1/devices"),
                       Json{{"displayName", name}, {"encryptionPublicKey", encryption.encryptionPublicKey}}));
    const std::string groupId = uuidV4();
    await(api->request(QStringLiteral("POST"), QStringLiteral("/v1/groups"), Json{{"groupId", groupId}, {"name", "Team"}}));
    return groupId;
}

// The inviter registers only a hash of the secret, with a one-hour expiry (3600000 ms), one use
// and key epoch 1; the joiner then presents the raw secret.
void ChatMember::join(ChatMember& inviter, const std::string& groupId) {
    await(api->request(QStringLiteral("POST"), QStringLiteral("/v1/devices"),
                       Json{{"displayName", name}, {"encryptionPublicKey", encryption.encryptionPublicKey}}));
    const std::string inviteId = uuidV4();
    const std::string secret = b64(randomBytes(32));
    const QString groupPath = QStringLiteral("/v1/groups/") + QString::fromStdString(groupId);
    await(inviter.api->request(QStringLiteral("POST"), groupPath + QStringLiteral("/invites"),
                               Json{{"inviteId", inviteId},
                                    {"secretHash", b64(sha256(unb64(secret)))},
                                    {"expiresAt", wallMs() + 3600000},
                                    {"maxUses", 1},
                                    {"keyEpoch", 1}}));
    await(api->request(QStringLiteral("POST"), groupPath + QStringLiteral("/join"),
                       Json{{"inviteId", inviteId}, {"secret", secret}, {"keyEpoch", 1}}));
}

void ChatMember::load(const std::string& groupId) {
    group.groupId = groupId;
    await(refreshMembers());
}

QCoro::Task<void> ChatMember::refreshMembers() {
    // Copies the shared_ptr so the gate outlives the await even if the field is reset meanwhile.
    if (auto gate = refreshGate) co_await *gate;
    const QString path = QStringLiteral("/v1/groups/") + QString::fromStdString(group.groupId);
    const QString method = QStringLiteral("GET");
    auto request = api->request(method, path);
    const Json answer = co_await request;
    group = Group::fromJson(answer, api->server().toStdString());
    // Rebuilt from scratch, so members missing from the answer lose their keys and drop out of
    // memberIds.
    publicKeys.clear();
    for (const auto& member : answer["members"]) {
        publicKeys[member["deviceId"].get<std::string>()] = member["publicKey"].get<std::string>();
    }
}

QCoro::Task<ParticipationTicket> ChatMember::fetchTicket() {
    const QString path = QStringLiteral("/v1/groups/") + QString::fromStdString(group.groupId) + QStringLiteral("/participation");
    const QString method = QStringLiteral("GET");
    auto request = api->request(method, path);
    // Keeps the wire form for ScriptedMember, then arms the failure hook before verification.
    ticketWire = co_await request;
    iceFailureArmed = failIceLookups;
    ParticipationTicketOptions options;
    options.expectedEncryptionPublicKey = encryption.encryptionPublicKey;
    // Verification checks the ticket against the service policy key, this device, the group, its
    // key epoch and both of the device's public keys.
    co_return ParticipationTicket::verify(ticketWire, crypto, service.policyKey(), identity.deviceId, group.groupId,
                                          group.keyEpoch, identity.publicKey, options);
}

ParticipationTicket ChatMember::ticket() { return await(fetchTicket()); }

RtcSessionSettings ChatMember::settings() const {
    RtcSessionSettings settings;
    settings.policyKey = service.policyKey();
    // Loopback candidates are needed because loopback is the only interface inside the namespace.
    settings.network.includeLoopback = true;
    return settings;
}

// Every callback captures this, so the member must outlive the session; stopSession and the
// destructor end the session first.
RtcSession& ChatMember::startSession(const RtcSessionSettings& settings) {
    RtcSessionOptions options;
    options.client = api.get();
    options.group = group;
    // The set is rebuilt from publicKeys on each call, so it follows the latest refreshMembers.
    options.memberIds = [this] {
        std::set<std::string> ids;
        for (const auto& [id, key] : publicKeys) ids.insert(id);
        return ids;
    };
    options.canSend = [this] { return allowed; };
    options.publicKeyOf = [this](const std::string& id) -> std::optional<std::string> {
        const auto it = publicKeys.find(id);
        if (it == publicKeys.end()) return std::nullopt;
        return it->second;
    };
    options.fetchTicket = [this] { return fetchTicket(); };
    options.refreshMembers = [this] { return refreshMembers(); };
    options.observePolicy = [this](const ClientPolicy&) { ++policiesSeen; };
    options.onEnvelope = [this](const Envelope& envelope) {
        received.push_back(envelope);
        if (onChange) onChange();
    };
    options.onSyncNeeded = [this] { ++syncs; };
    options.onDisconnected = [this] { ++disconnects; };
    options.onReport = [this](const ConnectionReport& report) {
        reports.push_back(report);
        if (onChange) onChange();
    };
    session = std::make_unique<RtcSession>(std::move(options), settings);
    session->start();
    return *session;
}

void ChatMember::stopSession() {
    if (!session) return;
    // Waits up to ten seconds for the session to stop before destroying it.
    await(session->stop(), std::chrono::seconds(10));
    session.reset();
}

Envelope ChatMember::seal(const std::string& text) const {
    // Each call uses fresh random key bytes and a new message ID, so sealing the same text twice
    // gives different envelopes.
    return crypto.encrypt(group.groupId, randomBytes(32), identity, group.keyEpoch, uuidV4(), std::nullopt, name, text);
}

// --- a device driven by the aiortc peer

ScriptedMember::ScriptedMember(ChatMember& device, const ChatMember& counterpart, Role role, Json extra)
    : device_(device), counterpartId_(counterpart.deviceId()) {
    // Called for its side effect: it fills ticketWire, which the peer's configuration below
    // includes.
    device_.ticket();
    Json config = Json::object();
    config["seed"] = b64(device_.identity.seed.bytes());
    config["deviceId"] = device_.deviceId();
    config["groupId"] = device_.group.groupId;
    config["keyEpoch"] = device_.group.keyEpoch;
    config["ticket"] = device_.ticketWire;
    config["policyKey"] = device_.service.policyKey();
    config["peer"] = Json{{"deviceId", counterpart.deviceId()}, {"publicKey", counterpart.identity.publicKey}};
    config["role"] = role == Role::offer ? "offer" : "answer";
    // Keys in `extra` overwrite the defaults set above.
    for (auto& [key, value] : extra.items()) config[key] = value;

    socket_ = await(device_.api->socket(QString::fromStdString(device_.group.groupId)));
    peer_ = std::make_unique<ScriptedPeer>(config);
    // Forwards the peer's outgoing signals to the counterpart through the service; signals
    // produced before the socket opens are dropped.
    peer_->onSignal = [this](const Json& signal) {
        if (socket_ && socket_->isOpen()) {
            const Json frame{{"type", "signal"}, {"to", counterpartId_}, {"signal", signal}};
            socket_->sendTextMessage(QString::fromStdString(dumpJson(frame)));
        }
    };
    // Using peer_ as the receiver context ends this connection when the peer is destroyed. Only
    // signal frames from the counterpart reach the peer.
    QObject::connect(socket_.get(), &ServiceSocket::textMessageReceived, peer_.get(), [this](const QString& text) {
        const auto frame = parseJson(text.toStdString());
        if (frame && frame->is_object() && frame->value("type", "") == "signal" &&
            frame->value("from", "") == counterpartId_) {
            peer_->sendSignal((*frame)["signal"]);
        }
    });
    // Started after both handlers are connected, so no early frame goes unhandled.
    socket_->start();
}

ScriptedMember::~ScriptedMember() {
    // Destroys the peer first, which disconnects the socket handler that refers to it, and only
    // then closes the socket.
    peer_.reset();
    if (socket_) socket_->close();
}

}  // namespace hushwren::testing
