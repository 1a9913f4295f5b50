// GoogleTest main for the interface's tests: a QGuiApplication on the offscreen platform, prepared
// as the program prepares it.
#include <QEvent>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "ui/app/interface.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    hushwren::prepareInterface();
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
