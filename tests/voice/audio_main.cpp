// Entry point of the tests that use the sound server of scripts/with-pulseaudio.sh. The temporary
// directory is a private one, so that the playback files of these tests are seen alone, and it
// must be empty again at the end: no playback file may outlive the tests. The media player wants a
// GUI application; it runs on the offscreen platform.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    QTemporaryDir temporary;
    if (!temporary.isValid()) return 2;
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        QGuiApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const QStringList left = QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (!left.isEmpty()) {
        std::cerr << "left in the temporary directory: " << left.join(QStringLiteral(", ")).toStdString() << "\n";
        result = 1;
    }
    return result;
}
