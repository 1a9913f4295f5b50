/*
 * Exposes the controller's open chat to the chat page. Each property reads the controller live,
 * and refresh reloads the message rows only when the open chat or its list revision changes. Every
 * operation first checks for a controller and an open chat and otherwise resolves at once to a
 * failure with kChatChanged. The rest hand the controller the open chat's storage ID or group as
 * it stands at call time. Coroutines hold the controller through a QPointer and copy what they
 * need before waiting.
 */
#include "ui/app/chat_view.h"

#include <algorithm>

#include "core/errors.h"
#include "engine/chat_controller.h"

namespace hushwren {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Wraps a fixed sentence as a failed result, as if a StateError had been thrown.
QVariant failed(const char* sentence) {
    return QVariant(failureResult(std::make_exception_ptr(StateError(sentence))));
}

}  // namespace

ChatView::ChatView(QObject* parent) : QObject(parent) {}

void ChatView::setSource(ControllerView* source) {
    if (source == source_) return;
    // Drops the old source's change connection before following the new one, so the old source no
    // longer triggers refreshes.
    if (connection_) disconnect(connection_);
    source_ = source;
    if (source_) connection_ = connect(source_, &ControllerView::changed, this, &ChatView::refresh);
    // Refreshes even when the new source is null, which empties the rows because no chat is
    // active.
    refresh();
    Q_EMIT sourceChanged();
}

ChatController* ChatView::controller() const { return source_ ? source_->controller() : nullptr; }

void ChatView::refresh() {
    ChatController* c = controller();
    const std::string active = c && c->activeGroup() ? c->activeGroup()->storageId() : std::string();
    // The list shows the open chat only; another chat starts from an empty list.
    if (active != shownChat_) {
        messages_.setRows({});
        shownChat_ = active;
        // Resetting the revision to 0 makes the check below load the new chat's rows whenever the
        // controller's revision differs from 0.
        shownRevision_ = 0;
    }
    // Most changes (presence, receipts sent, connection state) leave the list as it is.
    if (c && !active.empty() && c->messagesRevision() != shownRevision_) {
        // Rebuilds every row from the controller's list. With no controller or no open chat, the
        // model stays empty.
        messages_.setRows(MessageListModel::rowsFor(c->messages()));
        shownRevision_ = c->messagesRevision();
    }
    // Always emitted, since header and connection properties may have changed even when the rows
    // did not.
    Q_EMIT changed();
}

bool ChatView::open() const { return controller() && controller()->activeGroup().has_value(); }
QString ChatView::storageId() const { return open() ? text(controller()->activeGroup()->storageId()) : QString(); }
QString ChatView::groupName() const { return open() ? text(controller()->activeGroup()->name) : QString(); }
QString ChatView::currentId() const {
    // The display name with its temporary prefix removed by ControllerView::displayIdOf.
    return controller() ? ControllerView::displayIdOf(text(controller()->displayName())) : QString();
}
int ChatView::memberCount() const { return controller() ? static_cast<int>(controller()->members().size()) : 0; }
int ChatView::onlineCount() const {
    const auto count = controller() ? controller()->activeOnlineCount() : std::nullopt;
    // -1 both when there is no controller and when the controller has no count.
    return count ? *count : -1;
}
bool ChatView::left() const { return open() && controller()->isGroupLeft(*controller()->activeGroup()); }
bool ChatView::owner() const { return controller() && controller()->isOwner(); }
bool ChatView::canSend() const { return open() && controller()->canSendToGroup(*controller()->activeGroup()); }
bool ChatView::participationAllowed() const { return controller() && controller()->participationAllowed(); }
bool ChatView::rekeyRequired() const { return open() && controller()->activeGroup()->rekeyRequired; }
int ChatView::keyEpoch() const { return open() ? static_cast<int>(controller()->activeGroup()->keyEpoch) : 0; }
bool ChatView::leavingAny() const { return controller() && controller()->isLeavingGroup(); }
QString ChatView::error() const { return controller() && controller()->error() ? text(*controller()->error()) : QString(); }
bool ChatView::signalingOpen() const { return controller() && controller()->connectionReport().signalingOpen; }
int ChatView::directPeers() const { return controller() ? controller()->connectionReport().directPeers : 0; }
int ChatView::relayPeers() const { return controller() ? controller()->connectionReport().relayPeers : 0; }
int ChatView::connectingPeers() const { return controller() ? controller()->connectionReport().connectingPeers : 0; }
int ChatView::lastConnectMs() const {
    const auto ms = controller() ? controller()->connectionReport().lastConnectMs : std::nullopt;
    return ms ? static_cast<int>(*ms) : -1;
}
QString ChatView::connectionStatus() const { return controller() ? controller()->connectionReport().status : QString(); }
int ChatView::quarantinedCount() const { return controller() ? controller()->quarantinedCount() : 0; }
// True without a controller, so the list then reads as complete.
bool ChatView::complete() const { return !controller() || controller()->messagesComplete(); }

void ChatView::drawn() {
    ChatController* c = controller();
    // Names the chat that was drawn, so the controller knows which chat it applies to.
    if (c && c->activeGroup()) c->messagesDrawn(c->activeGroup()->storageId());
}

void ChatView::setVisible(bool visible) {
    ChatController* c = controller();
    if (!c) return;
    const std::string active = c->activeGroup() ? c->activeGroup()->storageId() : std::string();
    // When the open chat changed since the last report, the previous chat is first reported
    // hidden, so this view leaves at most one chat marked visible.
    if (!visibleChat_.empty() && visibleChat_ != active) c->setChatVisibility(visibleChat_, false);
    // Recorded even when empty, so a closed chat is reported hidden once and not again.
    visibleChat_ = active;
    if (!active.empty()) c->setChatVisibility(active, visible);
}

void ChatView::markSeen(const QStringList& messageIds) {
    ChatController* c = controller();
    // Nothing is sent for an empty list or when no chat is open.
    if (!c || !c->activeGroup() || messageIds.isEmpty()) return;
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(messageIds.size()));
    for (const QString& id : messageIds) ids.push_back(id.toStdString());
    // The IDs keep the order they came in from QML.
    c->markMessagesVisible(c->activeGroup()->storageId(), ids);
}

void ChatView::clearError() {
    if (ChatController* c = controller()) c->clearError();
}

QCoro::QmlTask ChatView::send(const QString& message, const QString& replyTo) { return runSend(message, replyTo); }
QCoro::QmlTask ChatView::react(const QString& messageId, const QString& emoji) {
    ChatController* c = controller();
    // The storage ID is read now, at call time, so the reaction is addressed to the chat that was
    // open when the user acted.
    if (!c || !c->activeGroup()) return resultNow(failureResult(std::make_exception_ptr(StateError(kChatChanged))));
    return resultOf(c->toggleReaction(messageId.toStdString(), emoji.toStdString(), c->activeGroup()->storageId()));
}
QCoro::QmlTask ChatView::quickLike(const QString& messageId) {
    ChatController* c = controller();
    if (!c || !c->activeGroup()) return resultNow(failureResult(std::make_exception_ptr(StateError(kChatChanged))));
    return resultOf(c->quickLike(messageId.toStdString(), c->activeGroup()->storageId()));
}
QCoro::QmlTask ChatView::createInvite() { return runCreateInvite(); }
QCoro::QmlTask ChatView::revokeInvite(const QString& inviteId) {
    ChatController* c = controller();
    if (!c || !c->activeGroup()) return resultNow(failureResult(std::make_exception_ptr(StateError(kChatChanged))));
    return resultOf(c->revokeInvite(*c->activeGroup(), inviteId.toStdString()));
}
QCoro::QmlTask ChatView::invitations() { return runInvitations(); }
QCoro::QmlTask ChatView::rekey() {
    ChatController* c = controller();
    if (!c || !c->activeGroup()) return resultNow(failureResult(std::make_exception_ptr(StateError(kChatChanged))));
    // rekey and grantKeys only require an open chat here; the controller acts on its active group
    // itself.
    return resultOf(c->rekeyActiveGroup());
}
QCoro::QmlTask ChatView::grantKeys() {
    ChatController* c = controller();
    if (!c || !c->activeGroup()) return resultNow(failureResult(std::make_exception_ptr(StateError(kChatChanged))));
    return resultOf(c->grantPendingKeys());
}
QCoro::QmlTask ChatView::leave() { return runLeave(); }
QCoro::QmlTask ChatView::reconnect() {
    ChatController* c = controller();
    // With no controller there is nothing to reconnect, so this resolves as success.
    return c ? resultOf(c->retryConnection()) : resultNow(okResult());
}

QCoro::Task<Bytes> ChatView::loadVoice(QString messageId) {
    // A QPointer, so a destroyed controller reads as null. Every check below runs before the first
    // wait.
    QPointer<ChatController> c = controller();
    if (!c || !c->activeGroup()) throw StateError(kChatChanged);
    const std::string id = messageId.toStdString();
    const std::string groupId = c->activeGroup()->groupId;
    const auto& messages = c->messages();
    // The message must match by ID and group and carry voice data. A message of another chat, or
    // one without voice, fails as a changed chat.
    const auto found = std::find_if(messages.begin(), messages.end(), [&](const ChatMessage& m) {
        return m.envelope.messageId == id && m.envelope.groupId == groupId && m.voice.has_value();
    });
    if (found == messages.end()) throw StateError(kChatChanged);
    // Copied so that the controller's list may change while the voice loads.
    ChatMessage message = *found;
    Bytes wav = co_await c->loadVoice(std::move(message));
    co_return wav;
}

QCoro::Task<QVariant> ChatView::runSend(QString message, QString replyTo) {
    QPointer<ChatController> c = controller();
    if (!c || !c->activeGroup()) co_return failed(kChatChanged);
    std::exception_ptr failure;
    try {
        // The open chat's storage ID at call time goes with the message, keeping the send tied to
        // that chat.
        std::optional<std::string> expected = c->activeGroup()->storageId();
        std::optional<std::string> reply;
        // An empty replyTo means the message replies to nothing.
        if (!replyTo.isEmpty()) reply = replyTo.toStdString();
        std::string body = message.toStdString();
        co_await c->send(std::move(body), std::move(expected), std::move(reply));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(okResult());
}


QCoro::Task<QVariant> ChatView::runCreateInvite() {
    QPointer<ChatController> c = controller();
    if (!c || !c->activeGroup()) co_return failed(kChatChanged);
    std::exception_ptr failure;
    QVariantMap result;
    try {
        // The group is copied before waiting, since the active group can change during
        // createInvite.
        const Group group = *c->activeGroup();
        Invite invite = co_await c->createInvite(group);
        // The controller may be gone after the first wait; in that case this fails as a changed
        // chat instead of using it.
        if (!c) throw StateError(kChatChanged);
        // ID and name are copied out because the invite is moved into shareInvite next.
        const std::string inviteId = invite.inviteId;
        const std::string name = invite.name;
        const std::string code = co_await c->shareInvite(std::move(invite));
        result = okResult({{QStringLiteral("code"), text(code)},
                           {QStringLiteral("inviteId"), text(inviteId)},
                           {QStringLiteral("name"), text(name)}});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(result);
}


QCoro::Task<QVariant> ChatView::runInvitations() {
    QPointer<ChatController> c = controller();
    if (!c || !c->activeGroup()) co_return failed(kChatChanged);
    std::exception_ptr failure;
    QVariantList invites;
    try {
        const Group group = *c->activeGroup();
        const std::vector<Invitation> stored = co_await c->store().invitations(group);
        for (const Invitation& invitation : stored) {
            // Each stored invitation becomes a map with its ID and expiry, in the store's order.
            invites.append(QVariantMap{{QStringLiteral("inviteId"), text(invitation.inviteId)},
                                       {QStringLiteral("expiresAt"), static_cast<qlonglong>(invitation.expiresAt)}});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(okResult({{QStringLiteral("invites"), invites}}));
}


QCoro::Task<QVariant> ChatView::runLeave() {
    QPointer<ChatController> c = controller();
    if (!c || !c->activeGroup()) co_return failed(kChatChanged);
    std::exception_ptr failure;
    bool confirmed = false;
    try {
        std::string id = c->activeGroup()->storageId();
        // The chat is named by its storage ID taken at call time; confirmed is what
        // leaveActiveGroup returned.
        confirmed = co_await c->leaveActiveGroup(std::move(id));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(okResult({{QStringLiteral("confirmed"), confirmed}}));
}


}  // namespace hushwren
