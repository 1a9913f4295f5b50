// Two Hushwren programs, each a process of its own on the offscreen platform, driven through
// their automation channels as a user would drive their screens, against one reference service:
// A makes a chat space and an invite, B joins with the invite's code; A sends a text, a reply, a
// reaction and a voice message, and each shows up on B's screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "tests/app/program_driver.h"
#include "tests/support/service_process.h"

namespace hushwren::testing {
namespace {

using namespace std::chrono_literals;

// The message IDs shown in a chat, in list order (from the bubbles' "message-id-<id>" keys).
QStringList shownMessageIds(ProgramDriver& program) {
    QStringList ids;
    for (const QString& key : program.list(QStringLiteral("message-id-"))) ids.append(key.mid(11));
    return ids;
}

// Waits until a message ID that is not in `known` is shown, and returns it.
std::optional<QString> waitForNewMessage(ProgramDriver& program, const QStringList& known,
                                         std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (const QString& id : shownMessageIds(program)) {
            if (!known.contains(id)) return id;
        }
        QThread::msleep(100);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

class TwoPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        service_.emplace();
        a_.emplace("A", *service_);
        ASSERT_TRUE(a_->start()) << a_->failure() << "\n" << a_->describe();
    }

    void startB() {
        b_.emplace("B", *service_);
        ASSERT_TRUE(b_->start()) << b_->failure() << "\n" << b_->describe();
    }

    // Both programs' standard error and the service's log, for failure messages.
    std::string both() {
        return "A's notice: " + a_->notice() + "\nB's notice: " + (b_ ? b_->notice() : std::string()) + "\n" +
               a_->describe() + (b_ ? b_->describe() : std::string()) + "--- service log:\n" + service_->logTail(2000);
    }

    std::optional<ServiceProcess> service_;
    std::optional<ProgramDriver> a_;
    std::optional<ProgramDriver> b_;
};

TEST_F(TwoPrograms, TextReplyReactionAndVoiceFromOneAreSeenOnTheOther) {
    ASSERT_NO_FATAL_FAILURE(startB());
    ProgramDriver& a = *a_;
    ProgramDriver& b = *b_;
    // Both start connected to the service the environment names.
    ASSERT_TRUE(a.waitFor(QStringLiteral("spaces-screen"), 60s)) << both();
    ASSERT_TRUE(b.waitFor(QStringLiteral("spaces-screen"), 60s)) << both();

    // A makes a chat space through the create dialog; it opens.
    ASSERT_TRUE(a.press(QStringLiteral("new-group"))) << both();
    ASSERT_TRUE(a.waitFor(QStringLiteral("create-group-dialog"))) << both();
    ASSERT_TRUE(a.set(QStringLiteral("group-name"), QStringLiteral("text"), QStringLiteral("Two programs")));
    ASSERT_TRUE(a.press(QStringLiteral("confirm-create"))) << both();
    ASSERT_TRUE(a.waitFor(QStringLiteral("chat-page"))) << both();

    // A makes an invite and reads its code from the invite sheet.
    ASSERT_TRUE(a.press(QStringLiteral("invite-friends"))) << both();
    ASSERT_TRUE(a.waitFor(QStringLiteral("invite-sheet"))) << both();
    QString code;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((code = a.text(QStringLiteral("compact-invite-code"))).isEmpty() &&
           std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(100);
    }
    ASSERT_FALSE(code.isEmpty()) << "no invite code on A's screen\n" << both();
    ASSERT_TRUE(a.call(QStringLiteral("invite-sheet"), QStringLiteral("close")).value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(a.waitGone(QStringLiteral("invite-sheet"))) << both();

    // B joins through its join screen with the code and lands in the chat.
    ASSERT_TRUE(b.press(QStringLiteral("join-with-code"))) << both();
    ASSERT_TRUE(b.waitFor(QStringLiteral("join-page"))) << both();
    ASSERT_TRUE(b.set(QStringLiteral("invite-code"), QStringLiteral("text"), code));
    ASSERT_TRUE(b.press(QStringLiteral("verify-and-join"))) << both();
    ASSERT_TRUE(b.waitFor(QStringLiteral("chat-page"), 60s)) << both();
    EXPECT_EQ(b.text(QStringLiteral("chat-group-name")), QStringLiteral("Two programs"));

    // A text, typed into the composer and sent with Enter.
    QStringList known = shownMessageIds(a);
    ASSERT_TRUE(a.press(QStringLiteral("composer"))) << both();
    ASSERT_TRUE(a.keys(QStringLiteral("hello from A")));
    ASSERT_TRUE(a.key(QStringLiteral("Return")));
    const std::optional<QString> text = waitForNewMessage(a, known);
    ASSERT_TRUE(text) << "the text did not appear on A\n" << both();
    known.append(*text);
    ASSERT_TRUE(b.waitFor(QStringLiteral("message-text-") + *text)) << "the text did not reach B\n" << both();
    EXPECT_EQ(b.text(QStringLiteral("message-text-") + *text), QStringLiteral("hello from A"));

    // A reply to it, quoted on the chat page and sent with the send button.
    ASSERT_TRUE(a.call(QStringLiteral("chat-page"), QStringLiteral("quote"), QJsonArray{*text})
                    .value(QStringLiteral("ok"))
                    .toBool());
    ASSERT_TRUE(a.waitFor(QStringLiteral("composer-reply-preview"))) << both();
    ASSERT_TRUE(a.set(QStringLiteral("composer"), QStringLiteral("text"), QStringLiteral("and a reply")));
    ASSERT_TRUE(a.press(QStringLiteral("send"))) << both();
    const std::optional<QString> reply = waitForNewMessage(a, known);
    ASSERT_TRUE(reply) << "the reply did not appear on A\n" << both();
    known.append(*reply);
    ASSERT_TRUE(b.waitFor(QStringLiteral("message-reply-") + *reply)) << "the reply did not reach B\n" << both();
    EXPECT_EQ(b.text(QStringLiteral("message-text-") + *reply), QStringLiteral("and a reply"));

    // A heart on the text, through its bubble.
    const QString heart = QStringLiteral("❤️");
    ASSERT_TRUE(a.call(QStringLiteral("message-") + *text, QStringLiteral("react"), QJsonArray{heart})
                    .value(QStringLiteral("ok"))
                    .toBool());
    ASSERT_TRUE(b.waitFor(QStringLiteral("reaction-") + *text + QStringLiteral("-") + heart))
        << "the reaction did not reach B\n" << both();

    // A voice message: speech played into the microphone while A records, then previewed and sent.
    const QString feed = qEnvironmentVariable("HUSHWREN_PULSE_FEED");
    if (feed.isEmpty()) {
        ADD_FAILURE() << "the voice message needs a sound server: run under scripts/with-pulseaudio.sh";
        return;
    }
    QTemporaryDir work;
    const QString speech = work.filePath(QStringLiteral("speech.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("espeak-ng"),
                                {QStringLiteral("-w"), speech, QStringLiteral("Hello. This is a voice message from A.")}),
              0);
    ASSERT_TRUE(a.press(QStringLiteral("voice-button"))) << both();
    ASSERT_TRUE(a.press(QStringLiteral("voice-record"))) << both();
    ASSERT_TRUE(a.waitFor(QStringLiteral("voice-stop"))) << both();
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + feed, speech});
    ASSERT_TRUE(player.waitForFinished(30000)) << "paplay did not end";
    ASSERT_EQ(player.exitCode(), 0) << player.readAllStandardError().toStdString();
    ASSERT_TRUE(a.press(QStringLiteral("voice-stop"))) << both();
    ASSERT_TRUE(a.waitFor(QStringLiteral("voice-ready"), 60s))
        << "the recording was not ready: " << a.text(QStringLiteral("voice-notice")).toStdString() << "\n"
        << both();
    ASSERT_TRUE(a.press(QStringLiteral("voice-preview"))) << both();
    ASSERT_TRUE(a.press(QStringLiteral("voice-send"), 60s))
        << "the voice message could not be sent: " << a.text(QStringLiteral("voice-notice")).toStdString() << "\n"
        << both();
    ASSERT_TRUE(a.waitGone(QStringLiteral("voice-sheet"), 60s))
        << "the voice sheet stayed open: " << a.text(QStringLiteral("voice-notice")).toStdString() << "\n"
        << both();
    const std::optional<QString> voice = waitForNewMessage(a, known);
    ASSERT_TRUE(voice) << "the voice message did not appear on A\n" << both();
    ASSERT_TRUE(b.waitFor(QStringLiteral("voice-") + *voice, 60s)) << "the voice message did not reach B\n"
                                                                   << both();
    EXPECT_TRUE(b.waitFor(QStringLiteral("voice-play-") + *voice)) << both();
}

// Requests the channel cannot carry out are answered with an error, and it answers the next one.
TEST_F(TwoPrograms, TheAutomationChannelAnswersBadRequestsWithAnError) {
    ProgramDriver& a = *a_;
    ASSERT_TRUE(a.waitFor(QStringLiteral("spaces-screen"), 60s)) << both();
    const QByteArray longLine = "{\"op\":\"find\",\"key\":\"" + QByteArray(70 * 1024, 'x') + "\"}\n";
    const QList<QByteArray> bad = {
        "not json\n",
        "[1,2]\n",
        "{}\n",
        "{\"op\":\"explode\"}\n",
        "{\"op\":\"text\",\"key\":\"no-such-element\"}\n",
        "{\"op\":\"press\",\"key\":42}\n",
        "{\"op\":\"property\",\"key\":\"new-group\"}\n",
        "{\"op\":\"property\",\"key\":\"new-group\",\"name\":\"noSuchProperty\"}\n",
        "{\"op\":\"set\",\"key\":\"new-group\",\"name\":\"noSuchProperty\",\"value\":1}\n",
        "{\"op\":\"set\",\"key\":\"new-group\",\"name\":\"enabled\"}\n",
        "{\"op\":\"call\",\"key\":\"new-group\",\"method\":\"noSuchMethod\"}\n",
        "{\"op\":\"call\",\"key\":\"chat-page\",\"method\":\"quote\"}\n",
        "{\"op\":\"call\",\"key\":\"new-group\",\"method\":\"clicked\",\"args\":\"x\"}\n",
        "{\"op\":\"call\",\"key\":\"new-group\",\"method\":\"clicked\",\"args\":[1,2,3,4]}\n",
        "{\"op\":\"keys\"}\n",
        "{\"op\":\"key\",\"key\":\"NoSuchKey\"}\n",
        "{\"op\":\"list\"}\n",
        longLine,
    };
    for (const QByteArray& line : bad) {
        const QJsonObject answer = a.send(line);
        EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool()) << line.left(80).toStdString();
        EXPECT_FALSE(answer.value(QStringLiteral("error")).toString().isEmpty()) << line.left(80).toStdString();
    }
    // Still answering, with the screen unchanged.
    EXPECT_TRUE(a.waitFor(QStringLiteral("spaces-screen"), 5s)) << both();
    EXPECT_TRUE(a.list(QStringLiteral("new-")).contains(QStringLiteral("new-group")));
}

}  // namespace
}  // namespace hushwren::testing
