// Drives the real main window of the program on the offscreen platform, as a user would: finds
// elements by their keys (object names), waits for them, presses buttons and types into fields.
// Each driver has its own profile directory and in-memory secrets, and trusts the given reference
// service (its certificate authority and policy key), without choosing it: the test connects
// through the screens.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "services/store/memory_secret_backend.h"
#include "tests/support/service_process.h"
#include "ui/app/vellamor_app.h"

namespace hushwren::testing {

class ScreenDriver {
public:
    // `policyKey` replaces the service's policy-signing key that the client trusts.
    explicit ScreenDriver(ServiceProcess& service, std::optional<std::string> policyKey = std::nullopt);
    ~ScreenDriver();

    [[nodiscard]] VellamorApp& app() { return *app_; }
    [[nodiscard]] ChatController& controller() { return *app_->controller(); }
    [[nodiscard]] QQuickWindow* window() { return window_; }
    [[nodiscard]] QString directory() const { return directory_.path(); }
    [[nodiscard]] std::shared_ptr<MemorySecretBackend> secrets() const { return secrets_; }

    // The shown element with this key, or nullptr.
    [[nodiscard]] QObject* find(const QString& key) const;
    // A property of the shown element with this key (invalid when none is shown).
    [[nodiscard]] QVariant value(const QString& key, const char* property) const;
    // Waits (bounded) for the element to be shown; fails the test when it is not.
    QObject* waitFor(const QString& key, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until no element with this key is shown.
    bool waitGone(const QString& key, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Presses a button (waiting for it to be shown and enabled).
    void press(const QString& key);
    // Types into a text field (an OutlinedField or a TextArea).
    void type(const QString& key, const QString& text);
    [[nodiscard]] QString text(const QString& key);
    // Calls a function of a screen's QML object.
    QVariant call(const QString& key, const char* method, const QVariant& a = {}, const QVariant& b = {});

private:
    ServiceProcess& service_;
    QTemporaryDir directory_;
    std::shared_ptr<MemorySecretBackend> secrets_;
    std::unique_ptr<VellamorApp> app_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

}  // namespace hushwren::testing
