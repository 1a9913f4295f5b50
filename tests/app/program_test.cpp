// The Hushwren program as a process: it draws its first frame on the offscreen platform, a second
// start on the same profile hands over to the first and exits, and a plain SIGTERM ends it
// cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

namespace hushwren::testing {
namespace {

// Starts the program on `profile` (offscreen, with a private runtime directory).
void start(QProcess& program, const QString& profile, const QString& runtime) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("HUSHWREN_PEER_TO_PEER"), QStringLiteral("0"));
    program.setProcessEnvironment(env);
    program.setProgram(QStringLiteral(HUSHWREN_PROGRAM));
    program.setArguments({QStringLiteral("--profile"), profile, QStringLiteral("--report-first-frame")});
    program.start();
}

// Reads the program's output until `text` appears (bounded).
bool waitForOutput(QProcess& program, const char* text, int limitMs = 60000) {
    QElapsedTimer clock;
    clock.start();
    QByteArray output;
    while (clock.elapsed() < limitMs) {
        program.waitForReadyRead(200);
        output += program.readAllStandardOutput();
        if (output.contains(text)) return true;
        if (program.state() == QProcess::NotRunning) return false;
    }
    return false;
}

TEST(Program, OneRunningProgramPerProfile) {
    QTemporaryDir profile;
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess first;
    start(first, profile.path(), runtime.path());
    ASSERT_TRUE(waitForOutput(first, "\"first-frame\"")) << first.readAllStandardError().toStdString();

    QProcess second;
    start(second, profile.path(), runtime.path());
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardOutput().contains("already running"));
    EXPECT_EQ(first.state(), QProcess::Running);

    // Another profile runs beside it.
    QTemporaryDir otherProfile;
    QProcess other;
    start(other, otherProfile.path(), runtime.path());
    EXPECT_TRUE(waitForOutput(other, "\"first-frame\"")) << other.readAllStandardError().toStdString();

    for (QProcess* program : {&first, &other}) {
        ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
        EXPECT_TRUE(program->waitForFinished(30000));
        EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program->exitCode(), 0) << program->readAllStandardError().toStdString();
    }
}

}  // namespace
}  // namespace hushwren::testing
