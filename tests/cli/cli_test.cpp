// hushwren-cli as users run it: separate processes with their own profiles against the reference
// service on loopback. Two clients chat end to end; temporary IDs rotate; a client killed while its
// message waits offline sends it exactly once at its next start; a WAV file goes out as a
// disguised voice message and comes back as its recipients hear it; a refusal is printed in the
// system's language.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "core/json.h"
#include "services/voice/voice_wav.h"
#include "tests/support/event_loop.h"
#include "tests/support/service_process.h"

namespace hushwren {
namespace {

using testing::runUntil;

// Outcome of one child run. exitCode stays -1 when the child did not exit normally, for example
// after a crash or a kill on timeout, so that case cannot be mistaken for a real exit code.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// One user of the CLI. Each instance owns a fresh temporary directory as its profile, so two Cli
// objects against the same service act as separate clients, and every call starts a new process.
class Cli {
public:
    explicit Cli(testing::ServiceProcess& service) : service_(service) {}

    // Prepends "--profile <dir>" so that every invocation reads and writes only this client's
    // profile, including the ones the tests start by hand with QProcess.
    [[nodiscard]] QStringList command(const QStringList& arguments) const {
        return QStringList{QStringLiteral("--profile"), dir_.path()} + arguments;
    }

    // `locale`: the child's system locale, which picks the language of the engine's sentences.
    static QProcessEnvironment environment(const QString& locale = QStringLiteral("C.UTF-8")) {
        // Starts from the parent's environment so the child still gets the ordinary variables,
        // then overrides only those that change its behaviour.
        auto environment = QProcessEnvironment::systemEnvironment();
        // No keyring here: the profile keeps its secrets in its owner-only file.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        environment.insert(QStringLiteral("LANG"), locale);
        environment.insert(QStringLiteral("LC_ALL"), locale);
        // Removed rather than set, so that only the LANG and LC_ALL chosen above decide the
        // child's messages.
        environment.remove(QStringLiteral("LC_MESSAGES"));
        // Direct delivery would reach beyond loopback outside a private network namespace.
        environment.insert(QStringLiteral("HUSHWREN_PEER_TO_PEER"), QStringLiteral("0"));
        return environment;
    }

    // Waits up to timeoutMs for the child. On timeout the child is killed and then reaped, so its
    // exit status is a crash and exitCode becomes -1. Both streams are read only after the process
    // has ended, so they hold everything it printed.
    Result run(const QStringList& arguments, int timeoutMs = 60000,
               const QString& locale = QStringLiteral("C.UTF-8")) const {
        QProcess process;
        process.setProcessEnvironment(environment(locale));
        process.start(QStringLiteral(HUSHWREN_CLI_BINARY), command(arguments));
        // With standard input closed at once, a command that reads "-" sees end of input at once
        // and does not wait out the timeout.
        process.closeWriteChannel();
        Result result;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
        // exitCode() means something only after a normal exit, so crashes and kills map to -1.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

    // Runs and expects success; the trimmed standard output.
    std::string ok(const QStringList& arguments) const {
        const Result result = run(arguments);
        // The failure message carries the command line and both streams, so a failing step shows
        // what the child said.
        EXPECT_EQ(result.exitCode, 0) << arguments.join(' ').toStdString() << "\n" << result.err << result.out;
        // Trimming drops the trailing newline, so a printed ID, link or code can be passed
        // straight into the next command.
        return QString::fromStdString(result.out).trimmed().toStdString();
    }

    // Registers this profile with the test service, using its URL, access code, CA file and policy
    // key. Every test calls this before any command that talks to the service.
    void connect() const {
        ok({QStringLiteral("connect"), QString::fromStdString(service_.url()), QStringLiteral("--code"),
            QString::fromStdString(service_.accessCode()), QStringLiteral("--ca"), QString::fromStdString(service_.caFile()),
            QStringLiteral("--policy-key"), QString::fromStdString(service_.policyKey())});
    }

    Json messages(const std::string& group) const {
        // Output that does not parse becomes an empty array, so a later size check or lookup fails
        // the test instead of throwing.
        return parseJson(ok({QStringLiteral("messages"), QString::fromStdString(group), QStringLiteral("--json")}))
            .value_or(Json::array());
    }

private:
    testing::ServiceProcess& service_;
    QTemporaryDir dir_;
};

// True if any UTF-16 unit lies in U+4E00..U+9FFF, the CJK Unified Ideographs block. This tells a
// Chinese sentence from an English one without matching exact wording.
bool hasHan(const std::string& text) {
    for (const QChar c : QString::fromStdString(text)) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    }
    return false;
}

std::vector<std::string> textsOf(const Json& messages) {
    std::vector<std::string> texts;
    // Texts in list order. A message without "text", such as a voice message, contributes an empty
    // string.
    for (const auto& m : messages) texts.push_back(m.value("text", ""));
    return texts;
}

// Returns the first message whose text matches exactly, or nullptr. The pointer points into
// `messages`, so it is valid only while that Json lives.
const Json* find(const Json& messages, const std::string& text) {
    for (const auto& m : messages) {
        if (m.value("text", "") == text) return &m;
    }
    return nullptr;
}

class CliTest : public ::testing::Test {
protected:
    // The fixture gives each test its own service process, so no state carries from one test to
    // the next.
    testing::ServiceProcess service{testing::ServiceOptions{{}, {}, std::chrono::milliseconds(60000),
                                                            std::chrono::milliseconds(15000), true}};
};

TEST_F(CliTest, TwoClientsChatEndToEnd) {
    Cli alice(service), bob(service);
    // "send" without a group or text exits with 2, unlike the 1 of the refused send further down.
    EXPECT_EQ(alice.run({QStringLiteral("send")}).exitCode, 2);  // usage error
    EXPECT_NE(alice.ok({QStringLiteral("--help")}).find("listen [GROUP]"), std::string::npos);
    alice.connect();
    bob.connect();

    const std::string group = alice.ok({QStringLiteral("create"), QStringLiteral("Team")});
    const std::string link = alice.ok({QStringLiteral("invite"), QString::fromStdString(group)});
    // rfind from position 0 checks only that the link starts with the join prefix.
    EXPECT_EQ(link.rfind("vellamor://join#", 0), 0u);
    EXPECT_NE(bob.ok({QStringLiteral("join"), QString::fromStdString(link)}).find(group), std::string::npos);

    alice.ok({QStringLiteral("send"), QStringLiteral("Team"), QStringLiteral("hello bob")});
    const Json seenByBob = bob.messages(group);
    ASSERT_NE(find(seenByBob, "hello bob"), nullptr) << seenByBob.dump();
    // Kept so that Bob can react to this message. Only its first 8 characters are passed, which
    // checks that an ID prefix is accepted.
    const std::string helloId = (*find(seenByBob, "hello bob"))["messageId"];
    // Alice named the group "Team" while Bob uses the first 8 characters of its ID, so both a name
    // and an ID prefix resolve to the group.
    bob.ok({QStringLiteral("send"), QString::fromStdString(group.substr(0, 8)), QStringLiteral("hi alice")});
    bob.ok({QStringLiteral("react"), QString::fromStdString(group), QString::fromStdString(helloId.substr(0, 8)),
            QStringLiteral("\U0001F44D")});

    const Json seenByAlice = alice.messages(group);
    // Both messages in the order they were sent, with nothing extra from the reaction.
    EXPECT_EQ(textsOf(seenByAlice), (std::vector<std::string>{"hello bob", "hi alice"}));
    const Json* hello = find(seenByAlice, "hello bob");
    ASSERT_NE(hello, nullptr);
    ASSERT_EQ((*hello)["reactions"].size(), 1u);
    EXPECT_EQ((*hello)["reactions"][0]["emoji"], "\U0001F44D");
    // Bob read her message when he listed the chat.
    EXPECT_EQ((*hello)["readByOthers"], true);

    // A short code works as an invite too.
    Cli carol(service);
    carol.connect();
    const std::string code = alice.ok({QStringLiteral("invite"), QString::fromStdString(group), QStringLiteral("--short")});
    // The short form of an invite is 22 characters, unlike the full link.
    EXPECT_EQ(code.size(), 22u);
    carol.ok({QStringLiteral("join"), QString::fromStdString(code)});
    // A member who joins later still sees the earlier history.
    EXPECT_EQ(textsOf(carol.messages(group)), (std::vector<std::string>{"hello bob", "hi alice"}));

    EXPECT_NE(bob.ok({QStringLiteral("leave"), QString::fromStdString(group)}).find("Left"), std::string::npos);
    // After leaving, the group is still listed, with "left" set to true.
    const Json groups = parseJson(bob.ok({QStringLiteral("groups"), QStringLiteral("--json")})).value_or(Json());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["left"], true);
    const QStringList tooLate{QStringLiteral("send"), QString::fromStdString(group), QStringLiteral("too late")};
    const Result refused = bob.run(tooLate);
    // Sending to a group the user has left is refused with exit code 1, not the usage code 2.
    EXPECT_EQ(refused.exitCode, 1);
    // The engine's sentence in the system's language: English, or Chinese under a Chinese locale.
    EXPECT_GT(refused.err.size(), 1u);
    // Under the default C.UTF-8 locale the sentence contains no Han characters.
    EXPECT_FALSE(hasHan(refused.err)) << refused.err;
    // The same refused command, now under a Chinese locale.
    const Result refusedInChinese = bob.run(tooLate, 60000, QStringLiteral("zh_CN.UTF-8"));
    EXPECT_EQ(refusedInChinese.exitCode, 1);
    EXPECT_TRUE(hasHan(refusedInChinese.err)) << refusedInChinese.err;
}

TEST_F(CliTest, TemporaryIdsRotateAfterOneAndAfterTenMessages) {
    Cli alice(service), bob(service);
    alice.connect();
    bob.connect();
    const std::string group = alice.ok({QStringLiteral("create"), QStringLiteral("ids")});
    bob.ok({QStringLiteral("join"), QString::fromStdString(alice.ok({QStringLiteral("invite"), QString::fromStdString(group)}))});
    // Sends `count` lines through "send -" in one process, one message per line of standard input.
    // The ASSERTs inside return only from the lambda.
    auto sendLines = [&](int count, const std::string& prefix) {
        QProcess process;
        process.setProcessEnvironment(Cli::environment());
        process.start(QStringLiteral(HUSHWREN_CLI_BINARY),
                      alice.command({QStringLiteral("send"), QString::fromStdString(group), QStringLiteral("-")}));
        for (int i = 0; i < count; ++i) process.write(QByteArray::fromStdString(prefix + std::to_string(i) + "\n"));
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(120000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    };
    // With the default setting, each of these two messages gets its own temporary ID.
    sendLines(2, "one-by-one ");
    alice.ok({QStringLiteral("rotation"), QStringLiteral("10")});
    sendLines(11, "batch ");

    std::vector<std::string> names;
    for (const auto& m : bob.messages(group)) names.push_back(m["sender"]);
    // 2 one-by-one messages plus 11 batch messages.
    ASSERT_EQ(names.size(), 13u);
    EXPECT_NE(names[0], names[1]);
    // Indices 2 through 11 are the first ten batch messages and share one ID. The eleventh batch
    // message, index 12, starts a new one.
    for (int i = 3; i < 12; ++i) EXPECT_EQ(names[i], names[2]) << i;
    EXPECT_NE(names[12], names[11]);
}

TEST_F(CliTest, AMessageQueuedOfflineIsSentOnceAfterACrash) {
    Cli alice(service), bob(service);
    alice.connect();
    bob.connect();
    const std::string group = alice.ok({QStringLiteral("create"), QStringLiteral("crash")});
    bob.ok({QStringLiteral("join"), QString::fromStdString(alice.ok({QStringLiteral("invite"), QString::fromStdString(group)}))});

    QProcess sender;
    sender.setProcessEnvironment(Cli::environment());
    sender.start(QStringLiteral(HUSHWREN_CLI_BINARY),
                 alice.command({QStringLiteral("send"), QString::fromStdString(group), QStringLiteral("-")}));
    // readAllStandardOutput drains the buffer, so the output is gathered here across polls and the
    // newlines are counted over all of it.
    QByteArray printed;
    auto linesPrinted = [&] {
        printed += sender.readAllStandardOutput();
        return printed.count('\n');
    };
    sender.write("online\n");
    // The first line is handled while the service is up.
    ASSERT_TRUE(runUntil([&] { return linesPrinted() >= 1; }, std::chrono::seconds(60)));

    // The service is stopped cleanly, and stop() must return 0, before the second line is written.
    ASSERT_EQ(service.stop(), 0);
    sender.write("while the service was down\n");
    // A second printed line shows the client has taken the message while the service is
    // unreachable.
    ASSERT_TRUE(runUntil([&] { return linesPrinted() >= 2; }, std::chrono::seconds(30)));
    ::kill(static_cast<pid_t>(sender.processId()), SIGKILL);
    sender.waitForFinished();

    service.start();
    alice.ok({QStringLiteral("messages"), QString::fromStdString(group)});  // any start flushes the outbox
    const Json seen = bob.messages(group);
    // Exactly these two texts, in order: the queued message arrives after the restart and is not
    // duplicated.
    EXPECT_EQ(textsOf(seen), (std::vector<std::string>{"online", "while the service was down"}));
}

// A 16 kHz PCM16 stereo WAV of `seconds` of a tone, as a recorder would save it.
QByteArray stereoWav(double seconds) {
    // Example: 1.5 s gives 24000 frames of 4 bytes each, a data chunk of 96000 bytes, and a file
    // of 96044 bytes with the 44-byte header.
    const auto frames = static_cast<std::uint32_t>(seconds * 16000);
    QByteArray wav;
    // Little-endian writers, as the RIFF format requires.
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav.append(char((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](std::uint16_t v) { wav.append(char(v & 0xFF)); wav.append(char(v >> 8)); };
    wav.append("RIFF");
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
    u32(36 + frames * 4);
    wav.append("WAVEfmt ");
    // fmt chunk: 16 bytes, PCM format 1, 2 channels, 16000 Hz, 64000 bytes per second (16000 × 2
    // channels × 2 bytes), a block of 4 bytes, 16 bits per sample.
    u32(16); u16(1); u16(2); u32(16000); u32(64000); u16(4); u16(16);
    wav.append("data");
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A 220 Hz sine at amplitude 8000, well inside int16 range, with the same sample written
        // to both channels.
        const auto sample = static_cast<std::int16_t>(8000 * std::sin(double(i) * 2 * M_PI * 220 / 16000));
        u16(std::uint16_t(sample));
        u16(std::uint16_t(sample));
    }
    return wav;
}

TEST_F(CliTest, AWavFileIsSentAsADisguisedVoiceMessage) {
    Cli alice(service), bob(service);
    alice.connect();
    bob.connect();
    const std::string group = alice.ok({QStringLiteral("create"), QStringLiteral("Voice")});
    bob.ok({QStringLiteral("join"),
            QString::fromStdString(alice.ok({QStringLiteral("invite"), QString::fromStdString(group)}))});

    QTemporaryDir files;
    const QString input = files.filePath(QStringLiteral("hello.wav"));
    const QString output = files.filePath(QStringLiteral("heard.wav"));
    const QString notWav = files.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(input);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(stereoWav(1.5));
        QFile text(notWav);
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("not a recording");
    }
    // Files that cannot be sent fail before anything is sent.
    const Result missing = alice.run({QStringLiteral("send-voice"), QString::fromStdString(group), files.filePath("none.wav")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
    // A file that is not a WAV is refused the same way.
    EXPECT_EQ(alice.run({QStringLiteral("send-voice"), QString::fromStdString(group), notWav}).exitCode, 1);

    const std::string id = alice.ok({QStringLiteral("send-voice"), QString::fromStdString(group), input});
    const Json seen = bob.messages(group);
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    ASSERT_TRUE(seen[0].contains("voice"));
    EXPECT_EQ(seen[0]["messageId"], id);
    // The message is named by an 8-character ID prefix, and the file is written to `output`.
    bob.ok({QStringLiteral("save-voice"), QString::fromStdString(group), QString::fromStdString(id.substr(0, 8)), output});
    QFile heard(output);
    ASSERT_TRUE(heard.open(QIODevice::ReadOnly));
    const QByteArray bytes = heard.readAll();
    const Bytes wav(bytes.begin(), bytes.end());
    // The size is checked first, so the header check runs only on a buffer of at least 46 bytes.
    ASSERT_TRUE(wav.size() >= 46 && hasVoiceWavHeader(wav));
    // The saved file's duration matches the durationMs that the message reports.
    EXPECT_EQ(voiceWavDurationMs(wav), seen[0]["voice"]["durationMs"].get<std::int64_t>());
    // The 1500 ms of input is allowed to come back up to 300 ms longer or shorter.
    EXPECT_NEAR(double(voiceWavDurationMs(wav)), 1500.0, 300.0);
}

}  // namespace
}  // namespace hushwren
