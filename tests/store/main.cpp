// Test entry point: the store's calls resume through Qt's event loop, so every test runs inside a
// QCoreApplication. No secret test may reach the user's keyring: the session bus address points
// at nothing unless the private keyring of scripts/with-keyring.sh was started for this run.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("HUSHWREN_PRIVATE_KEYRING")) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hushwren-test-bus");
    }
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("hushwren-store-tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
