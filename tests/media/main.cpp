// Test entry point of the media tests: the media service and the API client resume through Qt's
// event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
