#include "ui/app/vellamor_app.h"

#include <QDir>
#include <QLocale>

#include "engine/chat_controller.h"
#include "ui/app/app_scope.h"
#include "ui/app/controller_view.h"
#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

namespace hushwren {

VellamorApp::VellamorApp(VellamorAppOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    ChatControllerOptions controllerOptions;
    controllerOptions.store.directory = options_.profileDirectory;
    controllerOptions.store.secretProfile = options_.secretProfile;
    if (options_.customize) options_.customize(controllerOptions);
    controller_ = std::make_unique<ChatController>(std::move(controllerOptions));

    // The palette lives in the secure storage, beside the device's other entries.
    QPointer<ChatController> controller = controller_.get();
    AppAppearance::SecretAccess access;
    access.read = [controller](std::string name) -> QCoro::Task<std::optional<std::string>> {
        if (!controller) throw std::runtime_error("closed");
        return controller->store().readSecret(std::move(name));
    };
    access.write = [controller](std::string name, std::string value) -> QCoro::Task<void> {
        if (!controller) throw std::runtime_error("closed");
        return controller->store().writeSecret(std::move(name), std::move(value));
    };
    appearance_ = new AppAppearance(access, this);

    const QString directory = options_.profileDirectory;
    language_ = new AppLanguage(QLocale(QLocale::English),
                                [directory] { return QDir(directory).filePath(QStringLiteral("language-v1.txt")); },
                                {}, this);
    view_ = new ControllerView(controller_.get(), this);
    // The gate follows the view's coalesced changes, so that it and the screens under it are
    // decided for the same state.
    connect(view_, &ControllerView::changed, this, &VellamorApp::updateGate);
    updateGate();
    AppScope::instance()->attach(this);
}

VellamorApp::~VellamorApp() {
    dispose();
    AppScope::instance()->detach(this);
    // The controller lets its last operations end while it goes, which runs the event loop: what
    // follows it (the view and, through it, the gate) must be gone by then.
    delete view_;
    controller_.reset();
}

void VellamorApp::start() {
    if (started_ || disposed_) return;
    started_ = true;
    controller_->initialize();
    appearance_->load();
    language_->load();
}

void VellamorApp::dispose() {
    if (disposed_) return;
    disposed_ = true;
    controller_->dispose();
    if (appearance_) appearance_->dispose();
    if (language_) language_->dispose();
}

void VellamorApp::updateGate() {
    GateInputs in;
    in.ready = controller_->ready();
    in.configured = controller_->configured();
    in.participationAllowed = controller_->participationAllowed();
    in.viewingLocalHistory = controller_->viewingLocalHistory();
    in.policyRefreshing = controller_->policyRefreshing();
    if (const auto& block = controller_->policyBlock()) {
        in.blockMessage = block->message();
        in.blockRetryable = block->retryable();
    }
    GateDecision next = decideGate(in);
    if (next == gate_) return;
    gate_ = std::move(next);
    Q_EMIT gateChanged();
}

}  // namespace hushwren
