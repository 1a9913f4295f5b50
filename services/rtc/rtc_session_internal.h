// What the two halves of RtcSession share: the peer record and the status texts.
#pragma once

#include <memory>
#include <string>

#include <QElapsedTimer>

#include "core/peer_authenticator.h"
#include "services/rtc/rtc_session.h"

namespace hushwren {

// One peer connection in use.
struct RtcSession::Peer {
    explicit Peer(QObject* owner) : authTimer(owner), recoveryTimer(owner) {}

    std::string deviceId;
    std::unique_ptr<PeerLink> connection;
    std::unique_ptr<DataLink> channel;
    std::unique_ptr<PeerAuthenticator> authenticator;
    TaskChain queue;  // channel work, one item at a time
    int queued = 0;   // unfinished items of `queue`
    bool helloSent = false;
    OneShotTimer authTimer;
    rtc::CandidateQueue pendingCandidates;
    bool remoteDescriptionSet = false;
    std::string route = "connecting";  // "connecting", "direct" or "relay"
    OneShotTimer recoveryTimer;
    QElapsedTimer age;

    [[nodiscard]] bool authenticated() const { return authenticator && authenticator->authenticated(); }
};

namespace rtc_status {
inline const QString connecting = QStringLiteral("正在连接");
inline const QString needsMigration = QStringLiteral("此群需要完成安全更新和密钥迁移");
inline const QString ticketExpired = QStringLiteral("安全通行证已到期，正在重新验证");
inline const QString relayEnabled = QStringLiteral("已启用中继后备");
inline const QString noRelay = QStringLiteral("未配置中继；部分网络需要通过离线消息同步收发");
inline const QString interrupted = QStringLiteral("连接暂时中断，正在自动重试");
inline const QString renewing = QStringLiteral("正在更新中继凭证");
inline const QString signalingLost = QStringLiteral("信令已断开，正在重连");
inline const QString membersSyncing = QStringLiteral("成员状态暂未同步，消息通过离线同步补齐");
inline const QString signalFailed = QStringLiteral("部分点对点连接失败，离线消息仍可同步");
inline const QString offerFailed = QStringLiteral("部分连接未建立，消息通过离线同步补齐");
inline const QString peerChanged = QStringLiteral("点对点连接变化，消息可通过离线同步补齐");
inline const QString recoveryPending = QStringLiteral("点对点恢复暂未成功，离线消息仍可同步");
inline const QString peerRejected = QStringLiteral("已拒绝旧版或无法认证的点对点连接");
}  // namespace rtc_status

// Errors that stay inside the session (they decide what happens to a peer; no one is shown them).
inline constexpr const char* kTicketUnavailable = "群参与凭证不可用";
inline constexpr const char* kMessageMismatch = "消息身份或密钥代次不匹配";
inline constexpr const char* kInvalidPeerData = "点对点数据无效";
inline constexpr const char* kUnauthenticatedMessage = "未认证或旧协议消息已拒绝";

}  // namespace hushwren
