/*
 * Adapts the chat controller for QML. It offers list models of current and left groups, read-only
 * properties with fixed values when there is no controller, and operations that resolve to maps
 * built by okResult and failureResult. Controller state changes are coalesced into one queued
 * refresh that rebuilds both lists and emits changed. Opening a chat answers the caller early,
 * once a long chat's first screen is shown, and reports a later failure through openFailed.
 * resolveInvite stores the invite in resolved_, which joinResolvedInvite then uses, so those two
 * calls must come in that order.
 */
#include "ui/app/controller_view.h"

#include <stdexcept>

#include "core/errors.h"
#include "engine/async_support.h"
#include "engine/chat_controller.h"
#include "engine/connection_trust.h"
#include "services/connection/server_address.h"

namespace hushwren {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The sentence of a failure: the exception's own message (the engine's sentences are whole user
// sentences), or a general one for anything else.
QString sentenceOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        // An exception with an empty message still gets the general sentence, so "error" is never
        // empty.
        return message.isEmpty() ? QStringLiteral("请求失败") : message;
    } catch (...) {
        return QStringLiteral("请求失败");
    }
}

}  // namespace

// Sets "ok" last, so any "ok" already in `extra` is overwritten with true.
QVariantMap okResult(QVariantMap extra) {
    extra.insert(QStringLiteral("ok"), true);
    return extra;
}

QVariantMap failureResult(const std::exception_ptr& error, const QString& field) {
    QVariantMap result{{QStringLiteral("ok"), false}, {QStringLiteral("error"), sentenceOf(error)}};
    // The field names the form field the failure belongs to; an empty one adds no key.
    if (!field.isEmpty()) result.insert(QStringLiteral("field"), field);
    return result;
}

// Awaits the operation and turns its outcome into a result map. An exception of any type becomes a
// failure map and does not leave this task.
QCoro::Task<QVariant> resultOf(QCoro::Task<void> operation) {
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(okResult());
}

// An already-finished task, for answers known before any work starts.
QCoro::Task<QVariant> resultNow(QVariantMap result) { co_return QVariant(result); }

ControllerView::ControllerView(ChatController* controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    // Each state change only schedules a refresh. Refresh runs once now so the lists are filled
    // from the start.
    connect(controller, &ChatController::stateChanged, this, &ControllerView::scheduleRefresh);
    refresh();
}

void ControllerView::scheduleRefresh() {
    // Signals that arrive before the queued call runs add nothing, so three state changes in a row
    // cause one refresh. The flag is cleared before refreshing, so a change raised during refresh
    // queues another.
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshQueued_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

ControllerView::~ControllerView() = default;

void ControllerView::refresh() {
    // Does nothing once there is no controller.
    if (!controller_) return;
    const std::string own = controller_->identity().deviceId;
    // Both lists are rebuilt whole and both mark the groups in deleting_; left groups get no
    // unseen set.
    groups_.setRows(SpaceListModel::rowsFor(controller_->groups(), own, controller_->unseenGroupIds(), deleting_));
    leftGroups_.setRows(SpaceListModel::rowsFor(controller_->leftGroups(), own, {}, deleting_));
    Q_EMIT changed();
}

bool ControllerView::ready() const { return controller_ && controller_->ready(); }
bool ControllerView::configured() const { return controller_ && controller_->configured(); }
bool ControllerView::participationAllowed() const { return controller_ && controller_->participationAllowed(); }
bool ControllerView::online() const { return controller_ && controller_->online(); }
QString ControllerView::error() const {
    return controller_ && controller_->error() ? text(*controller_->error()) : QString();
}
QString ControllerView::displayName() const { return controller_ ? text(controller_->displayName()) : QString(); }
QString ControllerView::deviceId() const { return controller_ ? text(controller_->identity().deviceId) : QString(); }
QString ControllerView::server() const { return controller_ ? text(controller_->server()) : QString(); }
QString ControllerView::registrationCode() const {
    return controller_ ? text(controller_->registrationCode()) : QString();
}
QString ControllerView::policyKey() const {
    return controller_ ? text(controller_->connectionTrust().policyKey) : QString();
}
bool ControllerView::hasExtraCertificates() const {
    return controller_ && !controller_->connectionTrust().caCertificates.isEmpty();
}
QString ControllerView::exampleServer() const { return BuildSettings::current().exampleServer; }
int ControllerView::pendingGroupLeaveCount() const { return controller_ ? controller_->pendingGroupLeaveCount() : 0; }
// Without a controller the limit reads as 1 and the status as the not-enabled text.
int ControllerView::aliasRotationLimit() const { return controller_ ? controller_->aliasRotationLimit() : 1; }
QString ControllerView::notificationStatus() const {
    return controller_ ? controller_->notificationStatus() : QStringLiteral("未开启");
}
QString ControllerView::pendingNotificationGroupId() const {
    // No pending notification reads as an empty string.
    return controller_ ? text(controller_->pendingNotificationGroupId().value_or("")) : QString();
}
QString ControllerView::activeStorageId() const {
    return controller_ && controller_->activeGroup() ? text(controller_->activeGroup()->storageId()) : QString();
}
QString ControllerView::activeGroupName() const {
    return controller_ && controller_->activeGroup() ? text(controller_->activeGroup()->name) : QString();
}

QString ControllerView::displayIdOf(const QString& name) {
    static const QString prefix = QStringLiteral("临时·");
    // Removes one leading temporary prefix: "临时·A7" becomes "A7". A name without the prefix is
    // returned unchanged.
    return name.startsWith(prefix) ? name.mid(prefix.size()) : name;
}

std::optional<Group> ControllerView::findGroup(const std::string& storageId) const {
    if (!controller_) return std::nullopt;
    // Searches current groups first, then left ones, and returns a copy of the first match by
    // storage ID.
    for (const auto* list : {&controller_->groups(), &controller_->leftGroups()}) {
        for (const Group& group : *list) {
            if (group.storageId() == storageId) return group;
        }
    }
    return std::nullopt;
}

bool ControllerView::isGroupLeft(const QString& storageId) const {
    const auto group = findGroup(storageId.toStdString());
    // findGroup returns nothing without a controller, so controller_ is used only when a group was
    // found.
    return group && controller_->isGroupLeft(*group);
}

bool ControllerView::ownsGroup(const QString& storageId) const {
    const auto group = findGroup(storageId.toStdString());
    return group && group->ownerId == controller_->identity().deviceId;
}

bool ControllerView::hasGroup(const QString& storageId) const { return findGroup(storageId.toStdString()).has_value(); }

QString ControllerView::storageIdForGroupId(const QString& groupId) const {
    if (!controller_) return {};
    // Only current groups are searched, so a left group yields an empty string, as an unknown one
    // does.
    for (const Group& group : controller_->groups()) {
        if (text(group.groupId) == groupId) return text(group.storageId());
    }
    return {};
}

QString ControllerView::serverError(const QString& address) const {
    // Empty when the address normalizes; otherwise the normalizer's message for the form to show.
    try {
        (void)normalizeServer(address, exampleServer());
        return {};
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

bool ControllerView::isOtherService(const QString& address) const {
    // Without a configured service nothing counts as another service. An address that does not
    // normalize counts as another one.
    if (!configured()) return false;
    try {
        return normalizeServer(address, exampleServer()) != server();
    } catch (const std::exception&) {
        return true;
    }
}

void ControllerView::viewLocalHistory() {
    if (controller_) controller_->viewLocalHistory();
}
void ControllerView::showParticipationGate() {
    if (controller_) controller_->showParticipationGate();
}
void ControllerView::consumeNotification(const QString& groupId) {
    if (controller_) controller_->consumeNotification(groupId.toStdString());
}
void ControllerView::clearError() {
    if (controller_) controller_->clearError();
}

// ---- Operations ----

QCoro::QmlTask ControllerView::createGroup(const QString& name) { return runCreate(name); }
QCoro::QmlTask ControllerView::openGroup(const QString& storageId) {
    const auto group = findGroup(storageId.toStdString());
    // Looked up before starting, so a group deleted while the list was on screen fails at once
    // with the deleted-space sentence.
    if (!controller_ || !group) return resultNow(failureResult(std::make_exception_ptr(StateError("此聊天空间已删除"))));
    return runOpen(*group);
}

// One open between openGroup's caller and the controller's operation: the result once known,
// and whether the caller was answered before it (on the first screen of messages).
struct ControllerView::Opening {
    // Set once the caller may be answered, either by the first-screen signal in runOpen or by
    // followOpen finishing.
    std::shared_ptr<AsyncEvent> answer = std::make_shared<AsyncEvent>();
    // Set by followOpen when the open ends; still unset if the caller was answered before that.
    std::optional<QVariant> result;
    // Marks that the caller has been answered, so followOpen then reports a failure through
    // openFailed.
    bool answered = false;
    QString storageId;
};

QCoro::Task<QVariant> ControllerView::runOpen(Group group) {
    auto opening = std::make_shared<Opening>();
    opening->storageId = text(group.storageId());
    QPointer<ChatController> c = controller_;
    // The newest messages of a long chat are shown before the rest: the page can come now.
    const auto shown = connect(c, &ChatController::stateChanged, this, [c, opening] {
        if (c && c->activeGroup() && text(c->activeGroup()->storageId()) == opening->storageId &&
            !c->messagesComplete()) {
            opening->answer->set();
        }
    });
    // followOpen starts at once and is not awaited; the shared Opening carries its outcome back.
    followOpen(QPointer<ControllerView>(this), c->openGroup(std::move(group), true), opening);
    const auto answer = opening->answer;
    co_await untilSet(answer);
    disconnect(shown);
    opening->answered = true;
    // An early answer has no result yet, which reads as success. An open that ended first returns
    // its own result.
    co_return opening->result.value_or(QVariant(okResult()));
}

QCoro::Task<void> ControllerView::followOpen(QPointer<ControllerView> self, QCoro::Task<void> open,
                                             std::shared_ptr<Opening> opening) {
    std::exception_ptr failure;
    try {
        co_await std::move(open);
    } catch (...) {
        failure = std::current_exception();
    }
    opening->result = failure ? QVariant(failureResult(failure)) : QVariant(okResult());
    if (opening->answered) {
        // A failure after an early answer reaches QML only as openFailed, and only while the view
        // still exists. A late success sends nothing.
        if (failure && self) Q_EMIT self->openFailed(opening->storageId, sentenceOf(failure));
    } else {
        // Answering here covers an open that never showed an incomplete first screen, such as a
        // short chat.
        opening->answer->set();
    }
}
QCoro::QmlTask ControllerView::closeGroup(const QString& storageId) {
    // Only while it is the open chat: a later chat of the user stays open.
    if (!controller_ || activeStorageId() != storageId) return resultNow(okResult());
    return resultOf(controller_->closeGroup());
}
QCoro::QmlTask ControllerView::resolveInvite(const QString& invite) { return runResolve(invite); }
QCoro::QmlTask ControllerView::joinResolvedInvite() { return runJoin(); }
QCoro::QmlTask ControllerView::deleteSpace(const QString& storageId) { return runDelete(storageId); }
QCoro::QmlTask ControllerView::setAliasRotationLimit(int limit) {
    // Without a controller it fails with the configure-first sentence.
    if (!controller_) return resultNow(failureResult(std::make_exception_ptr(StateError("请先配置服务"))));
    return resultOf(controller_->setAliasRotationLimit(limit));
}
QCoro::QmlTask ControllerView::saveConnection(const QString& address, const QString& code, const QString& key,
                                              const QString& caFile, bool clearCertificates) {
    return runSave(address, code, key, caFile, clearCertificates);
}
QCoro::QmlTask ControllerView::retryConnection() {
    // Both retries resolve as success when there is no controller.
    return controller_ ? resultOf(controller_->retryConnection()) : resultNow(okResult());
}
QCoro::QmlTask ControllerView::retryInitialization() {
    return controller_ ? resultOf(controller_->retryInitialization()) : resultNow(okResult());
}

// Each runner keeps `self` and checks it after every wait: QML may drop the view (at shutdown)
// while an operation still runs.

QCoro::Task<QVariant> ControllerView::runCreate(QString name) {
    QPointer<ControllerView> self(this);
    QPointer<ChatController> controller = controller_;
    // Fails at once when there is no controller.
    if (!controller) co_return QVariant(failureResult(std::make_exception_ptr(StateError("请先配置服务"))));
    std::exception_ptr failure;
    std::string storageId;
    try {
        const Group group = co_await controller->createGroup(name.toStdString());
        storageId = group.storageId();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(okResult({{QStringLiteral("storageId"), text(storageId)}}));
}



QCoro::Task<QVariant> ControllerView::runResolve(QString inviteText) {
    QPointer<ControllerView> self(this);
    QPointer<ChatController> controller = controller_;
    if (!controller) co_return QVariant(failureResult(std::make_exception_ptr(StateError("请先配置服务"))));
    std::exception_ptr failure;
    std::optional<Invite> invite;
    try {
        // A failed resolve is returned before anything is stored.
        invite = co_await controller->resolveInvite(inviteText.toStdString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    // A view dropped during the wait stores nothing and reports plain success.
    if (!self) co_return QVariant(okResult());
    // Replaces any invite resolved before, so joinResolvedInvite joins the latest one.
    resolved_ = invite;
    co_return QVariant(okResult({{QStringLiteral("name"), text(invite->name)},
                                 {QStringLiteral("server"), text(invite->server)}}));
}

QCoro::Task<QVariant> ControllerView::runJoin() {
    QPointer<ChatController> controller = controller_;
    // Without a resolved invite the call fails as if no invite had been pasted.
    if (!controller || !resolved_) {
        co_return QVariant(failureResult(std::make_exception_ptr(FormatError("请粘贴邀请码"))));
    }
    std::exception_ptr failure;
    std::string storageId;
    try {
        // A copy is moved into join, so resolved_ stays and the same invite can be joined again
        // after a failure.
        Invite invite = *resolved_;
        const Group group = co_await controller->join(std::move(invite));
        storageId = group.storageId();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(okResult({{QStringLiteral("storageId"), text(storageId)}}));
}

QCoro::Task<QVariant> ControllerView::runDelete(QString storageId) {
    QPointer<ControllerView> self(this);
    QPointer<ChatController> controller = controller_;
    const std::string id = storageId.toStdString();
    // A group that went away while its confirmation was shown is left alone.
    if (!controller || !findGroup(id) || deleting_.contains(id)) co_return QVariant(okResult({{"skipped", true}}));
    deleting_.insert(id);
    // Refreshing now lets the row show the deletion while the wait runs.
    refresh();
    std::exception_ptr failure;
    try {
        co_await controller->deleteGroupLocallyAndLeave(id);
    } catch (...) {
        failure = std::current_exception();
    }
    // The deleting mark is cleared only on a live view; the result is returned either way.
    if (self) {
        deleting_.erase(id);
        refresh();
    }
    if (failure) co_return QVariant(failureResult(failure));
    co_return QVariant(okResult());
}


QCoro::Task<QVariant> ControllerView::runSave(QString address, QString code, QString key, QString caFile,
                                              bool clearCertificates) {
    QPointer<ChatController> controller = controller_;
    if (!controller) co_return QVariant(failureResult(std::make_exception_ptr(StateError("请先配置服务"))));
    // Field checks first, so that each error is shown beside its field.
    try {
        (void)normalizeServer(address, exampleServer());
    } catch (...) {
        co_return QVariant(failureResult(std::current_exception(), QStringLiteral("server")));
    }
    std::optional<ConnectionTrust> trust;
    const ConnectionTrust& current = controller->connectionTrust();
    // Starts from the current trust, so only what the form changes differs.
    ConnectionTrust wanted = current;
    // The key is trimmed; an empty key skips the validation below.
    wanted.policyKey = key.trimmed().toStdString();
    // A CA file given here replaces the certificates after the clearing, so clearing plus a new
    // file leaves just the file's certificates.
    if (clearCertificates) wanted.caCertificates.clear();
    if (!caFile.trimmed().isEmpty()) {
        try {
            wanted.caCertificates = ConnectionTrust::readCertificates(caFile.trimmed());
        } catch (...) {
            co_return QVariant(failureResult(std::current_exception(), QStringLiteral("caFile")));
        }
    }
    if (!wanted.policyKey.empty()) {
        try {
            ConnectionTrust keyOnly;
            // The key is checked alone, in a trust that holds nothing else, so only the key's own
            // fault is reported under policyKey.
            keyOnly.policyKey = wanted.policyKey;
            keyOnly.validate();
        } catch (...) {
            co_return QVariant(failureResult(std::current_exception(), QStringLiteral("policyKey")));
        }
    }
    // Trust is passed only when it differs; an unchanged form passes nullopt.
    if (wanted != current) trust = wanted;
    std::exception_ptr failure;
    try {
        co_await controller->saveConnection(address, code, trust);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The refusal of the built-in access code for another service belongs to the code field.
        const QVariantMap result = failureResult(failure);
        // The field is chosen by the sentence. A message that mentions the access code goes beside
        // the code field, and any other is reported without a field.
        const bool aboutCode = result.value(QStringLiteral("error")).toString().contains(QStringLiteral("接入码"));
        co_return QVariant(aboutCode ? failureResult(failure, QStringLiteral("code")) : result);
    }
    co_return QVariant(okResult());
}



}  // namespace hushwren
