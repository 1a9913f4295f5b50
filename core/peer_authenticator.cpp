/*
 * Runs the two-way ticket-and-proof handshake for one peer connection. The constructor checks the
 * own ticket against identity, group and build limits and sets a lease budget from its policy's
 * expiry. receive routes the peer's hello, which verifies its ticket, narrows the lease and
 * returns a signed proof, and its proof, checked against the same transcript. markProofSent and
 * the proven flags feed authenticated, and each step first requires liveness.
 */
#include "core/peer_authenticator.h"

#include <algorithm>
#include <chrono>

#include "core/base64.h"
#include "core/errors.h"
#include "core/primitives.h"
#include "core/random.h"
#include "core/text.h"

namespace hushwren {
namespace {

constexpr std::size_t kNonceSize = 32;

std::int64_t steadyNowMs() {
    using namespace std::chrono;
    // Default monotonic clock; steady_clock ignores changes to the system time, so such changes do
    // not move the lease.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool isCanonicalOfSize(const std::string& text, std::size_t size) {
    const auto bytes = unb64Canonical(text);
    return bytes && bytes->size() == size;
}

}  // namespace

PeerAuthenticator::PeerAuthenticator(const CryptoService& crypto, Group group, Identity identity,
                                     ObservePolicy observePolicy, ParticipationTicket ownTicket,
                                     std::string peerDeviceId, std::string peerPublicKey, std::string policyKey,
                                     Clocks clocks)
    : crypto_(crypto),
      group_(std::move(group)),
      identity_(std::move(identity)),
      observePolicy_(std::move(observePolicy)),
      ownTicket_(std::move(ownTicket)),
      peerDeviceId_(std::move(peerDeviceId)),
      peerPublicKey_(std::move(peerPublicKey)),
      policyKey_(std::move(policyKey)),
      wallClock_(clocks.wallClock ? std::move(clocks.wallClock) : Clock([c = crypto_] { return c.now(); })),
      monotonic_(clocks.monotonic ? std::move(clocks.monotonic) : Clock(steadyNowMs)),
      startedAt_(monotonic_()),
      nonce_(b64(randomBytes(kNonceSize))) {
    const ClientPolicy& policy = ownTicket_.policy;
    const std::int64_t now = wallClock_();
    const bool usable = peerDeviceId_ != identity_.deviceId && group_.keyEpoch > 0 &&
                        ownTicket_.deviceId == identity_.deviceId && ownTicket_.publicKey == identity_.publicKey &&
                        ownTicket_.groupId == group_.groupId && ownTicket_.keyEpoch == group_.keyEpoch &&
                        group_.protocolVersion == kProtocolVersion && group_.privacyEpoch == kPrivacyEpoch &&
                        ownTicket_.clientBuild >= group_.minClientBuild &&
                        policy.minClientBuild >= group_.minClientBuild && policy.minClientBuild <= kClientBuild &&
                        policy.protocolVersion == kProtocolVersion && policy.privacyEpoch == kPrivacyEpoch &&
                        ownTicket_.isFreshAt(now);
    if (!usable) throw StateError("本机群参与凭证不可用");
    // Milliseconds left on the own policy, spent on the monotonic clock: expiresAt 600000 ms after
    // now gives a budget of 600000.
    _leaseBudget = policy.expiresAt - now;
}

Json PeerAuthenticator::hello() {
    _requireLive();
    Json message = Json::object();
    message["type"] = "hello";
    message["ticket"] = ownTicket_.toJson();
    message["nonce"] = nonce_;
    return message;
}

std::optional<Json> PeerAuthenticator::receive(const Json& message) {
    try {
        return _receive(message);
    } catch (...) {
        // Every exception, including those from verify and the observer, marks the authenticator
        // unusable before being rethrown.
        invalidate();
        throw;
    }
}

std::optional<Json> PeerAuthenticator::_receive(const Json& message) {
    _requireLive();
    const auto type = message.is_object() ? message.find("type") : message.end();
    if (type != message.end() && type->is_string()) {
        if (*type == "hello") return _receiveHello(message);
        if (*type == "proof") {
            _receiveProof(message);
            return std::nullopt;
        }
    }
    throw FormatError("未经认证的旧协议消息已拒绝");
}

Json PeerAuthenticator::_receiveHello(const Json& message) {
    const auto ticket = message.find("ticket");
    const auto nonce = message.find("nonce");
    if (helloReceived_ || message.size() != 3 || ticket == message.end() || !ticket->is_object() ||
        nonce == message.end() || !nonce->is_string()) {
        throw FormatError("重复或无效的群握手");
    }
    // Set before the deeper checks, so a second hello is refused even after the first one failed
    // later on.
    helloReceived_ = true;

    const auto& peerNonce = nonce->get_ref<const std::string&>();
    // A 32-byte nonce echoing our own is refused, since the transcript would then not carry two
    // distinct nonces.
    if (!isCanonicalOfSize(peerNonce, kNonceSize) || peerNonce == nonce_) throw FormatError("握手随机数无效");

    ParticipationTicket peer =
        ParticipationTicket::verify(*ticket, crypto_, policyKey_, peerDeviceId_, group_.groupId, group_.keyEpoch,
                                    peerPublicKey_, {.expectedEncryptionPublicKey = std::nullopt, .now = wallClock_()});
    // Liveness is rechecked after each call that may take time or run outside code, so expiry
    // during it stops the exchange.
    _requireLive();

    if (observePolicy_) observePolicy_(peer.policy);
    _requireLive();

    const ClientPolicy& own = ownTicket_.policy;
    // Both sides must hold the same policy revision, and the peer may not sit below the own build
    // floor.
    if (!peer.policy.isAcceptable() || peer.policy.policyRevision != own.policyRevision ||
        peer.policy.minClientBuild < own.minClientBuild || peer.clientBuild < own.minClientBuild) {
        throw FormatError("对方安全策略过期或客户端需要更新");
    }

    const std::int64_t peerExpiresAt = peer.policy.expiresAt;
    peerTicket_ = std::move(peer);
    peerNonce_ = peerNonce;
    // Example: budget 600000, elapsed 1000 and the peer's policy expiring 300000 ms from now give
    // min(600000, 301000), so the lease ends with the peer's policy.
    _leaseBudget = std::min(_leaseBudget, _elapsed() + (peerExpiresAt - wallClock_()));

    const std::string signature = crypto_.sign(identity_, _transcript());
    _requireLive();
    Json proof = Json::object();
    proof["type"] = "proof";
    proof["signature"] = signature;
    return proof;
}

void PeerAuthenticator::_receiveProof(const Json& message) {
    constexpr const char* kFailed = "群握手身份验证失败";
    const auto signature = message.find("signature");
    // Requires our side to have handled the peer's hello first, since the transcript needs its
    // ticket and nonce.
    if (!peerTicket_ || proofReceived_ || message.size() != 2 || signature == message.end() ||
        !signature->is_string() || !isCanonicalOfSize(signature->get_ref<const std::string&>(), kEd25519SignatureSize)) {
        throw FormatError(kFailed);
    }
    // Set before verification, so only one proof is ever tried.
    proofReceived_ = true;
    // peerPublicKey_ equals the ticket's public key, which verify already found to be canonical
    // 32-byte base64.
    const auto key = tryUnb64(peerPublicKey_);
    if (!key || !ed25519Verify(*key, asBytes(_transcript()), unb64(signature->get_ref<const std::string&>()))) {
        throw FormatError(kFailed);
    }
    _requireLive();
    peerProven_ = true;
}

void PeerAuthenticator::markProofSent() {
    _requireLive();
    if (!peerTicket_) {
        invalidate();
        throw StateError("握手顺序无效");
    }
    proofSent_ = true;
}

void PeerAuthenticator::invalidate() {
    // invalidated_ is never reset, so this is permanent for the connection.
    invalidated_ = true;
    proofSent_ = false;
    peerProven_ = false;
}

bool PeerAuthenticator::isLive() const {
    const std::int64_t now = wallClock_();
    // A lease exactly used up already counts as not live.
    return !invalidated_ && _elapsed() < _leaseBudget && ownTicket_.isFreshAt(now) &&
           (!peerTicket_ || peerTicket_->isFreshAt(now));
}

bool PeerAuthenticator::authenticated() const { return !invalidated_ && proofSent_ && peerProven_ && isLive(); }

void PeerAuthenticator::_requireLive() {
    if (!isLive()) {
        invalidate();
        throw StateError("群参与凭证已过期");
    }
}

std::int64_t PeerAuthenticator::_elapsed() const { return monotonic_() - startedAt_; }

std::string PeerAuthenticator::_transcript() const {
    if (!peerTicket_ || !peerNonce_) throw StateError("握手不完整");
    const std::string own = identity_.deviceId + "\n" + nonce_ + "\n" + ownTicket_.payload;
    const std::string peer = peerDeviceId_ + "\n" + *peerNonce_ + "\n" + peerTicket_->payload;
    // Both sides order the two blocks by UTF-16 comparison of device IDs, so they sign the same
    // text; the constructor ensured the IDs differ.
    const bool ownFirst = compareUtf16(identity_.deviceId, peerDeviceId_) < 0;
    return "cedar-harbor-peer-proof-v2\n" + group_.groupId + "\n" + std::to_string(group_.keyEpoch) + "\n" +
           (ownFirst ? own + "\n" + peer : peer + "\n" + own);
}

}  // namespace hushwren
