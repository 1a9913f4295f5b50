/*
 * Builds the real application and main window over a temporary profile directory and in-memory
 * secrets, set to trust the given service's certificate authority and a policy key, then waits
 * until the controller is ready or has failed. Every lookup goes through a ScreenProbe on the
 * window. waitFor, press, type, text and call each wait, bounded, for the element before acting
 * and report failures through gtest. The destructor disposes the app and waits for its controller
 * to close before releasing the engine and then the app.
 */
#include "tests/app/screen_driver.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>

#include "engine/chat_controller.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "ui/app/interface.h"
#include "ui/app/screen_probe.h"

namespace hushwren::testing {

ScreenDriver::ScreenDriver(ServiceProcess& service, std::optional<std::string> policyKey)
    : service_(service), secrets_(std::make_shared<MemorySecretBackend>()) {
    VellamorAppOptions options;
    options.profileDirectory = directory_.path();
    auto secrets = secrets_;
    const std::string key = policyKey.value_or(service.policyKey());
    // The lambda holds the service by reference, so the ServiceProcess must outlive the driver; it
    // copies the secrets pointer, so the controller uses the same backend that secrets() returns.
    options.customize = [&service, secrets, key](ChatControllerOptions& o) {
        o.store.secrets = secrets;
        o.settings = BuildSettings{};
        o.settings.policyKey = QString::fromStdString(key);
        o.settings.exampleServer = QStringLiteral("https://chat.example.org");
        o.trust = TransportTrust::fromFile(QString::fromStdString(service.caFile()));
        o.observeApplication = false;
        o.platformServices = false;
        o.watchNetwork = false;
        o.peerToPeer = false;
    };
    app_ = std::make_unique<VellamorApp>(std::move(options));
    engine_ = std::make_unique<QQmlApplicationEngine>();
    window_ = loadInterface(*engine_);
    if (!window_) throw std::runtime_error("the main window did not load");
    // The offscreen platform has no window manager to make the window active.
    if (QObject* shield = window_->findChild<QObject*>(QStringLiteral("privacy-shield"))) {
        shield->setProperty("applicationState", static_cast<int>(Qt::ApplicationActive));
    }
    // The window starts the controller; a test acts once its local state is restored.
    if (!runUntil([this] { return controller().ready() || controller().error().has_value(); }, std::chrono::seconds(30))) {
        throw std::runtime_error("the controller did not start");
    }
}

ScreenDriver::~ScreenDriver() {
    app_->dispose();
    // A failed or timed-out close is swallowed so the destructor never throws; the engine still
    // goes before the app.
    try {
        await(app_->controller()->closed(), std::chrono::seconds(20));
    } catch (...) {
    }
    engine_.reset();
    app_.reset();
}

QObject* ScreenDriver::find(const QString& key) const { return ScreenProbe(window_).find(key); }

QVariant ScreenDriver::value(const QString& key, const char* property) const {
    QObject* object = find(key);
    return object ? object->property(property) : QVariant();
}

QObject* ScreenDriver::waitFor(const QString& key, std::chrono::milliseconds limit) {
    QObject* found = nullptr;
    // The result of runUntil is not checked here; the expectation below reports the miss instead.
    runUntil([&] { return (found = find(key)) != nullptr; }, limit);
    EXPECT_NE(found, nullptr) << "not shown: " << key.toStdString()
                              << " (controller error: " << controller().error().value_or("none") << ")";
    return found;
}

bool ScreenDriver::waitGone(const QString& key, std::chrono::milliseconds limit) {
    return runUntil([&] { return find(key) == nullptr; }, limit);
}

void ScreenDriver::press(const QString& key) {
    QObject* button = waitFor(key);
    // waitFor has already failed the test, so nothing more is asserted.
    if (!button) return;
    const bool enabled = runUntil([&] { return button->property("enabled").toBool(); }, std::chrono::seconds(30));
    ASSERT_TRUE(enabled) << "not enabled: " << key.toStdString();
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked")) << key.toStdString();
}

void ScreenDriver::type(const QString& key, const QString& value) {
    QObject* field = waitFor(key);
    if (!field) return;
    ASSERT_TRUE(field->setProperty("text", value)) << key.toStdString();
}

QString ScreenDriver::text(const QString& key) {
    QObject* object = waitFor(key);
    return object ? object->property("text").toString() : QString();
}

QVariant ScreenDriver::call(const QString& key, const char* method, const QVariant& a, const QVariant& b) {
    QObject* object = waitFor(key);
    QVariant result;
    if (!object) return result;
    QVariantList args;
    if (a.isValid()) args.append(a);
    // Only valid arguments are passed: call(key, "open") passes none, and a valid b with an
    // invalid a becomes the only argument.
    if (b.isValid()) args.append(b);
    const bool ok = ScreenProbe::call(object, method, args, &result);
    EXPECT_TRUE(ok) << key.toStdString() << "." << method;
    return result;
}

}  // namespace hushwren::testing
