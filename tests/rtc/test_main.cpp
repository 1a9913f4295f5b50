// GoogleTest main for the peer-to-peer tests: the program first moves into a private network
// namespace with only loopback (tests that need one skip, with the reason, where none can be made),
// then runs the tests under a Qt application.
#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include "tests/rtc/support/rtc_test_support.h"

int main(int argc, char** argv) {
    hushwren::testing::enterLoopbackNamespace(argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
