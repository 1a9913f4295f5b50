// VellamorApp: the application root. It owns the three long-lived objects every screen shares —
// the chat controller, the interface appearance and the interface language — and the controller's
// view for the screens; starts them when the window is first shown (controller, appearance,
// language, in that order, without waiting) and disposes them when the window goes. On every
// change of the controller it decides whether the security check screen replaces every other
// screen (decideGate). One per window; on the UI thread.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "engine/chat_controller.h"
#include "engine/controller_options.h"
#include "ui/app/controller_view.h"
#include "ui/app/gate_decision.h"
#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

namespace hushwren {

struct VellamorAppOptions {
    // The profile directory: database, secrets' session data, preferences.
    QString profileDirectory;
    // Name under which this profile's entries live in the platform secure storage.
    std::string secretProfile = "default";
    // Adjusts the controller's options (tests: in-memory secrets, shorter timers).
    std::function<void(ChatControllerOptions&)> customize;
};

class VellamorApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the program")
    Q_PROPERTY(hushwren::ControllerView* view READ view CONSTANT)
    Q_PROPERTY(hushwren::AppLanguage* language READ language CONSTANT)
    Q_PROPERTY(hushwren::AppAppearance* appearance READ appearance CONSTANT)
    Q_PROPERTY(bool gateShown READ gateShown NOTIFY gateChanged)
    Q_PROPERTY(QString gateMessage READ gateMessage NOTIFY gateChanged)
    Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY gateChanged)
    Q_PROPERTY(bool policyChecking READ policyChecking NOTIFY gateChanged)
    Q_PROPERTY(QString profileDirectory READ profileDirectory CONSTANT)

public:
    explicit VellamorApp(VellamorAppOptions options, QObject* parent = nullptr);
    ~VellamorApp() override;

    [[nodiscard]] ChatController* controller() const { return controller_.get(); }
    [[nodiscard]] ControllerView* view() const { return view_; }
    [[nodiscard]] AppLanguage* language() const { return language_; }
    [[nodiscard]] AppAppearance* appearance() const { return appearance_; }
    [[nodiscard]] const GateDecision& gate() const { return gate_; }
    [[nodiscard]] bool gateShown() const { return gate_.shown; }
    [[nodiscard]] QString gateMessage() const { return gate_.message; }
    [[nodiscard]] bool updateRequired() const { return gate_.updateRequired; }
    [[nodiscard]] bool policyChecking() const { return gate_.checking; }
    // Where this profile keeps its files (database, preferences, recently used emoji).
    [[nodiscard]] QString profileDirectory() const { return options_.profileDirectory; }

    // Called when the window is first shown; later calls do nothing.
    Q_INVOKABLE void start();
    // Called when the window goes; later calls do nothing. The controller closes its store in the
    // background: `closed` (of the controller) says when.
    void dispose();

Q_SIGNALS:
    void gateChanged();

private:
    void updateGate();

    VellamorAppOptions options_;
    std::unique_ptr<ChatController> controller_;
    QPointer<AppAppearance> appearance_;
    QPointer<AppLanguage> language_;
    QPointer<ControllerView> view_;
    GateDecision gate_;
    bool started_ = false;
    bool disposed_ = false;
};

}  // namespace hushwren
