// ChatView: the open chat as the chat page sees it — header (name, own temporary ID, members,
// online count), whether and why the user cannot send, the peer-to-peer connection report, the
// messages as a row model, and the chat's operations (send, react, quick like, read tracking,
// invites, key update and grants, leave) as calls QML can await, each resolving to {"ok": bool,
// "error": sentence, …}. One per chat page, on the UI thread; it follows the controller through
// ControllerView's change signal. Every operation names the chat it is for: a result that arrives
// after the open chat changed is reported, never applied to another chat.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcoroqmltask.h>

#include "core/bytes.h"
#include "ui/app/controller_view.h"
#include "ui/app/message_list_model.h"

namespace hushwren {

class ChatView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(hushwren::ControllerView* source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(bool open READ open NOTIFY changed)
    Q_PROPERTY(QString storageId READ storageId NOTIFY changed)
    Q_PROPERTY(QString groupName READ groupName NOTIFY changed)
    Q_PROPERTY(QString currentId READ currentId NOTIFY changed)
    Q_PROPERTY(int memberCount READ memberCount NOTIFY changed)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)  // -1: not known
    Q_PROPERTY(bool left READ left NOTIFY changed)
    Q_PROPERTY(bool owner READ owner NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool participationAllowed READ participationAllowed NOTIFY changed)
    Q_PROPERTY(bool rekeyRequired READ rekeyRequired NOTIFY changed)
    Q_PROPERTY(int keyEpoch READ keyEpoch NOTIFY changed)
    Q_PROPERTY(bool leavingAny READ leavingAny NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool signalingOpen READ signalingOpen NOTIFY changed)
    Q_PROPERTY(int directPeers READ directPeers NOTIFY changed)
    Q_PROPERTY(int relayPeers READ relayPeers NOTIFY changed)
    Q_PROPERTY(int connectingPeers READ connectingPeers NOTIFY changed)
    Q_PROPERTY(int lastConnectMs READ lastConnectMs NOTIFY changed)  // -1: no data yet
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY changed)
    Q_PROPERTY(int quarantinedCount READ quarantinedCount NOTIFY changed)
    Q_PROPERTY(bool complete READ complete NOTIFY changed)  // false: only the newest messages so far
    Q_PROPERTY(hushwren::MessageListModel* messages READ messages CONSTANT)

public:
    explicit ChatView(QObject* parent = nullptr);

    [[nodiscard]] ControllerView* source() const { return source_; }
    void setSource(ControllerView* source);

    [[nodiscard]] bool open() const;
    [[nodiscard]] QString storageId() const;
    [[nodiscard]] QString groupName() const;
    [[nodiscard]] QString currentId() const;
    [[nodiscard]] int memberCount() const;
    [[nodiscard]] int onlineCount() const;
    [[nodiscard]] bool left() const;
    [[nodiscard]] bool owner() const;
    [[nodiscard]] bool canSend() const;
    [[nodiscard]] bool participationAllowed() const;
    [[nodiscard]] bool rekeyRequired() const;
    [[nodiscard]] int keyEpoch() const;
    [[nodiscard]] bool leavingAny() const;
    [[nodiscard]] QString error() const;
    [[nodiscard]] bool signalingOpen() const;
    [[nodiscard]] int directPeers() const;
    [[nodiscard]] int relayPeers() const;
    [[nodiscard]] int connectingPeers() const;
    [[nodiscard]] int lastConnectMs() const;
    [[nodiscard]] QString connectionStatus() const;
    [[nodiscard]] int quarantinedCount() const;
    [[nodiscard]] bool complete() const;
    [[nodiscard]] MessageListModel* messages() { return &messages_; }

    // Whether the user can still see the page (false: no read receipts are sent).
    Q_INVOKABLE void setVisible(bool visible);
    // The messages seen on screen, in list order.
    Q_INVOKABLE void markSeen(const QStringList& messageIds);
    // The page has drawn the chat's messages (a long chat's newest ones: the rest may load now).
    Q_INVOKABLE void drawn();
    Q_INVOKABLE void clearError();

    Q_INVOKABLE QCoro::QmlTask send(const QString& text, const QString& replyTo);
    Q_INVOKABLE QCoro::QmlTask react(const QString& messageId, const QString& emoji);
    Q_INVOKABLE QCoro::QmlTask quickLike(const QString& messageId);
    // + "code" (the text to share), "inviteId", "name".
    Q_INVOKABLE QCoro::QmlTask createInvite();
    Q_INVOKABLE QCoro::QmlTask revokeInvite(const QString& inviteId);
    // + "invites": [{inviteId, expiresAt}].
    Q_INVOKABLE QCoro::QmlTask invitations();
    Q_INVOKABLE QCoro::QmlTask rekey();
    Q_INVOKABLE QCoro::QmlTask grantKeys();
    // + "confirmed": the service confirmed the departure.
    Q_INVOKABLE QCoro::QmlTask leave();
    Q_INVOKABLE QCoro::QmlTask reconnect();

    // The WAV of a voice message of the open chat, for playback (never handed to QML); the caller
    // zeroes it after use. Fails with StateError when the message is not in the open chat.
    QCoro::Task<Bytes> loadVoice(QString messageId);

    static constexpr const char* kChatChanged = "聊天已切换，请在原群重新操作";

Q_SIGNALS:
    void sourceChanged();
    void changed();

private:
    void refresh();
    [[nodiscard]] ChatController* controller() const;
    QCoro::Task<QVariant> runSend(QString text, QString replyTo);
    QCoro::Task<QVariant> runCreateInvite();
    QCoro::Task<QVariant> runInvitations();
    QCoro::Task<QVariant> runLeave();

    QPointer<ControllerView> source_;
    QMetaObject::Connection connection_;
    MessageListModel messages_;
    std::string shownChat_;  // storage ID whose messages the model holds
    std::uint64_t shownRevision_ = 0;  // the controller's list revision the model holds
    std::string visibleChat_;  // storage ID last reported visible
};

}  // namespace hushwren
