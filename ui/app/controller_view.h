// ControllerView: the chat controller as the screens see it. It mirrors the controller's
// observable state as properties (texts as QString, the group lists as row models), turns the
// controller's operations into calls that QML can await (each resolves to a map with "ok" and,
// on failure, "error": the sentence to show through appText), and keeps the little state of the
// home screen that is not the controller's: which deletions are running. Owned by VellamorApp;
// one per controller. Every result that arrives after this object is gone is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcoroqmltask.h>

#include "core/invite.h"
#include "engine/chat_controller.h"
#include "ui/app/space_list_model.h"

namespace hushwren {

class ControllerView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application root")
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool configured READ configured NOTIFY changed)
    Q_PROPERTY(bool participationAllowed READ participationAllowed NOTIFY changed)
    Q_PROPERTY(bool online READ online NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString displayId READ displayId NOTIFY changed)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
    Q_PROPERTY(QString server READ server NOTIFY changed)
    Q_PROPERTY(QString registrationCode READ registrationCode NOTIFY changed)
    Q_PROPERTY(QString policyKey READ policyKey NOTIFY changed)
    Q_PROPERTY(bool hasExtraCertificates READ hasExtraCertificates NOTIFY changed)
    Q_PROPERTY(QString exampleServer READ exampleServer CONSTANT)
    Q_PROPERTY(int pendingGroupLeaveCount READ pendingGroupLeaveCount NOTIFY changed)
    Q_PROPERTY(int aliasRotationLimit READ aliasRotationLimit NOTIFY changed)
    Q_PROPERTY(QString notificationStatus READ notificationStatus NOTIFY changed)
    Q_PROPERTY(QString pendingNotificationGroupId READ pendingNotificationGroupId NOTIFY changed)
    Q_PROPERTY(QString activeStorageId READ activeStorageId NOTIFY changed)
    Q_PROPERTY(QString activeGroupName READ activeGroupName NOTIFY changed)
    Q_PROPERTY(hushwren::SpaceListModel* groups READ groups CONSTANT)
    Q_PROPERTY(hushwren::SpaceListModel* leftGroups READ leftGroups CONSTANT)

public:
    explicit ControllerView(ChatController* controller, QObject* parent = nullptr);
    ~ControllerView() override;

    [[nodiscard]] bool ready() const;
    [[nodiscard]] bool configured() const;
    [[nodiscard]] bool participationAllowed() const;
    [[nodiscard]] bool online() const;
    [[nodiscard]] QString error() const;
    [[nodiscard]] QString displayName() const;
    [[nodiscard]] QString displayId() const { return displayIdOf(displayName()); }
    [[nodiscard]] QString deviceId() const;
    [[nodiscard]] QString server() const;
    [[nodiscard]] QString registrationCode() const;
    [[nodiscard]] QString policyKey() const;
    [[nodiscard]] bool hasExtraCertificates() const;
    [[nodiscard]] QString exampleServer() const;
    [[nodiscard]] int pendingGroupLeaveCount() const;
    [[nodiscard]] int aliasRotationLimit() const;
    [[nodiscard]] QString notificationStatus() const;
    [[nodiscard]] QString pendingNotificationGroupId() const;
    [[nodiscard]] QString activeStorageId() const;
    [[nodiscard]] QString activeGroupName() const;
    [[nodiscard]] SpaceListModel* groups() { return &groups_; }
    [[nodiscard]] SpaceListModel* leftGroups() { return &leftGroups_; }

    // The user-visible form of a display name or temporary ID: without a leading "临时·".
    Q_INVOKABLE static QString displayIdOf(const QString& name);

    // ---- Operations QML awaits: each resolves to {"ok": bool, "error": sentence, ...} ----
    Q_INVOKABLE QCoro::QmlTask createGroup(const QString& name);            // + "storageId"
    // Resolves as soon as the chat shows its newest messages, before the rest of a long chat is
    // loaded; a failure after that comes as openFailed.
    Q_INVOKABLE QCoro::QmlTask openGroup(const QString& storageId);
    Q_INVOKABLE QCoro::QmlTask closeGroup(const QString& storageId);        // only while it is active
    Q_INVOKABLE QCoro::QmlTask resolveInvite(const QString& text);          // + "name", "server"
    Q_INVOKABLE QCoro::QmlTask joinResolvedInvite();                        // + "storageId"
    Q_INVOKABLE QCoro::QmlTask deleteSpace(const QString& storageId);
    Q_INVOKABLE QCoro::QmlTask setAliasRotationLimit(int limit);
    // Saves the service connection. An empty `caFile` keeps the stored extra certificates unless
    // `clearCertificates`; an error names its field in "field" ("server", "code", "policyKey",
    // "caFile") when it belongs to one.
    Q_INVOKABLE QCoro::QmlTask saveConnection(const QString& server, const QString& code, const QString& policyKey,
                                              const QString& caFile, bool clearCertificates);
    Q_INVOKABLE QCoro::QmlTask retryConnection();
    Q_INVOKABLE QCoro::QmlTask retryInitialization();

    // ---- Immediate calls ----
    Q_INVOKABLE void viewLocalHistory();
    Q_INVOKABLE void showParticipationGate();
    Q_INVOKABLE void consumeNotification(const QString& groupId);
    Q_INVOKABLE void clearError();
    // Whether the group is left (history only), or owned by this device; false when unknown.
    Q_INVOKABLE bool isGroupLeft(const QString& storageId) const;
    Q_INVOKABLE bool ownsGroup(const QString& storageId) const;
    // Whether a group with this storage ID is in the groups or the left groups.
    Q_INVOKABLE bool hasGroup(const QString& storageId) const;
    Q_INVOKABLE bool isDeleting(const QString& storageId) const { return deleting_.contains(storageId.toStdString()); }
    // The storage ID of the (not left) group with this group ID, or "".
    Q_INVOKABLE QString storageIdForGroupId(const QString& groupId) const;
    // "" when the address is acceptable, else the sentence that says why not.
    Q_INVOKABLE QString serverError(const QString& text) const;
    // Whether a service is configured and `server` (an invite's address) is another one.
    Q_INVOKABLE bool isOtherService(const QString& server) const;

    [[nodiscard]] ChatController* controller() const { return controller_; }

Q_SIGNALS:
    // Emitted at most once per turn of the event loop, however many changes the controller made in
    // it: the screens rebuild for the state the turn ended in, not for each step on the way.
    void changed();
    // The open of a chat that openGroup already reported as shown failed: the sentence to show.
    void openFailed(const QString& storageId, const QString& error);

private:
    struct Opening;
    void scheduleRefresh();
    void refresh();
    [[nodiscard]] std::optional<Group> findGroup(const std::string& storageId) const;
    QCoro::Task<QVariant> runCreate(QString name);
    QCoro::Task<QVariant> runOpen(Group group);
    static QCoro::Task<void> followOpen(QPointer<ControllerView> self, QCoro::Task<void> open,
                                        std::shared_ptr<Opening> opening);
    QCoro::Task<QVariant> runResolve(QString text);
    QCoro::Task<QVariant> runJoin();
    QCoro::Task<QVariant> runDelete(QString storageId);
    QCoro::Task<QVariant> runSave(QString server, QString code, QString policyKey, QString caFile,
                                  bool clearCertificates);

    QPointer<ChatController> controller_;
    SpaceListModel groups_;
    SpaceListModel leftGroups_;
    std::set<std::string> deleting_;
    std::optional<Invite> resolved_;
    bool refreshQueued_ = false;
};

// The result map of a finished operation.
QVariantMap okResult(QVariantMap extra = {});
QVariantMap failureResult(const std::exception_ptr& error, const QString& field = {});
// Waits for an operation and gives its result map (never raises).
QCoro::Task<QVariant> resultOf(QCoro::Task<void> operation);
// A result that is known at once.
QCoro::Task<QVariant> resultNow(QVariantMap result);

}  // namespace hushwren
