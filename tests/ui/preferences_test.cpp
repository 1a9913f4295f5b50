// The interface language and the palette: what a load applies, how selections and loads meet,
// the order and failure of writes, and what dispose() stops. Files live in temporary folders;
// secure storage is a fake whose reads and writes can be held back or made to fail.
#include <chrono>
#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJSEngine>
#include <QMetaObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

namespace hushwren {
namespace {

using testing::await;

// A file that cannot be opened gives nullopt, so a missing file can be told apart from an empty
// one.
std::optional<QByteArray> contentOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

// Creates the missing parent folders first. A failed ASSERT here returns only from this helper,
// and the calling test goes on.
void writeFile(const QString& path, const QByteArray& content) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

// Names in a folder, hidden ones included (temporary files must not stay behind).
QStringList entriesOf(const QString& directory) {
    // Sorted by name, so the result can be compared with a fixed list.
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Counts the emissions of a signal from now on.
template <typename Object, typename Signal>
std::shared_ptr<int> countSignals(Object* object, Signal signal) {
    // The counter sits in a shared_ptr so the connected lambda and the test share one int. The
    // connection ends when the object is destroyed.
    auto count = std::make_shared<int>(0);
    QObject::connect(object, signal, [count] { ++*count; });
    return count;
}

// What a QmlTask resolves to, as QML's then() sees it.
QString resolved(QCoro::QmlTask task) {
    // A fresh engine for each call: the script builds a box object and a callback that stores its
    // argument in box.value.
    QJSEngine engine;
    const QJSValue pair = engine.evaluate(
        QStringLiteral("(function () { var box = {}; return [box, function (result) { box.value = result; }]; })()"));
    const QJSValue box = pair.property(0);
    // then() hands the result of the task to that callback; the event loop then runs until
    // box.value is set.
    task.then(pair.property(1));
    const bool ended = testing::runUntil([&] { return !box.property(QStringLiteral("value")).isUndefined(); });
    // When runUntil returns false, the result never came; the test fails here and the value read
    // below is undefined.
    EXPECT_TRUE(ended);
    return box.property(QStringLiteral("value")).toString();
}

// A wait that the test ends: a coroutine awaiting it stays suspended until open() is called.
struct Gate {
    // Once set, every later await passes straight through without suspending.
    bool isOpen = false;
    std::deque<std::coroutine_handle<>> waiters;

    // The waiters are resumed in arrival order through queued calls on the event loop, not inline,
    // so open() returns before any waiter runs.
    void open() {
        isOpen = true;
        while (!waiters.empty()) {
            const auto waiter = waiters.front();
            waiters.pop_front();
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    // await_ready skips suspension when the gate is already open; otherwise the handle is queued
    // until open().
    struct Awaiter {
        Gate* gate;
        bool await_ready() const noexcept { return gate->isOpen; }
        void await_suspend(std::coroutine_handle<> waiter) { gate->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
};

// ---------------------------------------------------------------------------------------------
// Interface language

// Records the codes sent to the native side; fails every call when `fail` is set.
struct MirrorLog {
    // Every code received, in order, including those of calls that then fail.
    std::vector<QString> codes;
    bool fail = false;
};

AppLanguage::Mirror recordingMirror(const std::shared_ptr<MirrorLog>& log) {
    // The code is recorded before the throw, so a failing mirror still shows what it was asked to
    // mirror.
    return [log](const QString& code) -> QCoro::Task<void> {
        log->codes.push_back(code);
        if (log->fail) throw std::runtime_error("no native handler");
        co_return;
    };
}

// The preference file is prefs/language-v1.txt inside a temporary folder; the prefs folder is
// created only by whatever writes there.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString path() const { return folder.filePath(QStringLiteral("prefs/language-v1.txt")); }
    // Returns a function that gives the same path on every call; tests that must act between calls
    // pass their own.
    AppLanguage::Locate locate() const {
        return [file = path()] { return file; };
    }

    QTemporaryDir folder;
    std::shared_ptr<MirrorLog> mirror = std::make_shared<MirrorLog>();
};

// content nullopt means no file at all; initial is the locale the object starts from, and expected
// is the code after load().
struct LoadCase {
    const char* name;
    std::optional<QByteArray> content;
    QLocale initial;
    const char* expected;
};

// The stored text is trimmed and must be exactly "zh" or "en" within 16 bytes; otherwise the code
// stays the one taken from the locale. For example, "zh" plus 14 spaces is 16 bytes and applies
// zh, one more space makes 17 and leaves en, and an empty file under a Chinese locale keeps zh.
TEST_F(LanguageTest, LoadAppliesOnlyAValidStoredCode) {
    const LoadCase cases[] = {
        {"no file", std::nullopt, QLocale(QLocale::English), "en"},
        {"no file, Chinese locale", std::nullopt, QLocale(QLocale::Chinese, QLocale::Taiwan), "zh"},
        {"zh and a line break", QByteArray("zh\n"), QLocale(QLocale::English), "zh"},
        {"en with spaces", QByteArray("  en \r\n"), QLocale(QLocale::Chinese), "en"},
        {"16 bytes", QByteArray("zh") + QByteArray(14, ' '), QLocale(QLocale::English), "zh"},
        {"17 bytes", QByteArray("zh") + QByteArray(15, ' '), QLocale(QLocale::English), "en"},
        {"unknown code", QByteArray("fr"), QLocale(QLocale::English), "en"},
        {"upper case", QByteArray("ZH"), QLocale(QLocale::English), "en"},
        {"two codes", QByteArray("zh\nen"), QLocale(QLocale::English), "en"},
        {"empty", QByteArray(), QLocale(QLocale::Chinese), "zh"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous case; a case without content must find no file.
        QFile::remove(path());
        if (c.content) writeFile(path(), *c.content);
        // A fresh log per case, so the mirror check below sees only this load.
        auto log = std::make_shared<MirrorLog>();
        AppLanguage language(c.initial, locate(), recordingMirror(log));
        // Taken before load() and derived from the initial locale, e.g. zh for Chinese (Taiwan).
        const QString initial = language.code();
        auto codeChanges = countSignals(&language, &AppLanguage::codeChanged);
        auto loadedChanges = countSignals(&language, &AppLanguage::loadedChanged);

        await(language.load());

        EXPECT_EQ(language.code(), QString::fromLatin1(c.expected));
        EXPECT_EQ(language.isEnglish(), language.code() == QLatin1String("en"));
        EXPECT_TRUE(language.loaded());
        EXPECT_EQ(*loadedChanges, 1);
        // A change is signalled only when the load moves the code: English locale with "zh\n"
        // gives 1; English locale with no file gives 0.
        EXPECT_EQ(*codeChanges, initial == language.code() ? 0 : 1);
        // The load mirrors exactly once, with the resulting code, whether or not the code changed.
        EXPECT_EQ(log->codes, std::vector<QString>{language.code()});
    }
}

TEST_F(LanguageTest, UnreadablePreferenceCountsAsNone) {
    // A folder at the file's path makes the read fail, and that counts as no preference: the
    // Chinese locale's zh stays.
    ASSERT_TRUE(QDir().mkpath(path()));  // a folder where the file should be
    AppLanguage language(QLocale(QLocale::Chinese), locate(), recordingMirror(mirror));
    await(language.load());
    EXPECT_EQ(language.code(), QStringLiteral("zh"));
    EXPECT_TRUE(language.loaded());
}

// The constructor here takes no mirror; located counts how many times the file is located, which
// is how reads are counted.
TEST_F(LanguageTest, ConcurrentLoadsShareOneRead) {
    writeFile(path(), "zh");
    int located = 0;
    AppLanguage language(QLocale(QLocale::English), [&located, file = path()] {
        ++located;
        return file;
    });
    auto codeChanges = countSignals(&language, &AppLanguage::codeChanged);
    auto loadedChanges = countSignals(&language, &AppLanguage::loadedChanged);

    // Both loads are started before either is awaited, so the second starts while the first is
    // still reading.
    auto first = language.load();
    auto second = language.load();
    await(std::move(first));
    await(std::move(second));
    await(language.load());  // already loaded: no new read

    // One location for three loads: the second joined the first, and the third found the
    // preference already loaded.
    EXPECT_EQ(located, 1);
    EXPECT_EQ(language.code(), QStringLiteral("zh"));
    EXPECT_EQ(*codeChanges, 1);
    EXPECT_EQ(*loadedChanges, 1);
}

// The first location returns the pipe and later ones the real file, so the load reads the pipe
// while select writes the real file.
TEST_F(LanguageTest, SelectionDuringASlowLoadWins) {
    // The load reads a pipe that says "zh" only once the selection has been stored.
    const QString pipe = folder.filePath(QStringLiteral("slow-language"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // On Linux, opening a FIFO read-write does not wait for a reader, and it keeps a writer
    // present so the reader's open can succeed.
    const int writer = ::open(QFile::encodeName(pipe).constData(), O_RDWR);
    ASSERT_GE(writer, 0);
    int located = 0;
    AppLanguage language(
        QLocale(QLocale::English),
        [&located, pipe, file = path()] { return located++ == 0 ? pipe : file; }, recordingMirror(mirror));
    auto codeChanges = countSignals(&language, &AppLanguage::codeChanged);

    auto loading = language.load();
    // The selection is stored before the pipe has any content, so the load cannot finish first.
    await(language.select(QStringLiteral("en")));
    ASSERT_EQ(::write(writer, "zh\n", 3), 3);
    // The reading thread may not have opened the pipe yet, and it opens only while a writer is
    // there: the writer ends once the text has been read.
    int unread = 3;
    // Polls about once a millisecond, at most 10000 times, until FIONREAD shows that the reader
    // has taken all 3 bytes.
    for (int wait = 0; wait < 10000 && unread > 0; ++wait) {
        ASSERT_EQ(::ioctl(writer, FIONREAD, &unread), 0);
        if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(writer);
    await(std::move(loading));

    EXPECT_TRUE(language.loaded());
    EXPECT_EQ(language.code(), QStringLiteral("en"));
    // No change at all: en equals the code from the English locale, and the zh read by the load is
    // not applied.
    EXPECT_EQ(*codeChanges, 0);
    // The stored preference is the bare code with no line break.
    EXPECT_EQ(contentOf(path()), QByteArray("en"));
    EXPECT_EQ(mirror->codes, std::vector<QString>{QStringLiteral("en")});  // the load mirrors nothing
}

// seen records the file's content at each location, so it shows what each write found when it
// started.
TEST_F(LanguageTest, QuickSelectionsAreWrittenInOrder) {
    // Each write locates the file when its turn comes: by then the earlier write has ended.
    std::vector<std::optional<QByteArray>> seen;
    AppLanguage language(QLocale(QLocale::English), [&seen, file = path()] {
        seen.push_back(contentOf(file));
        return file;
    }, recordingMirror(mirror));
    auto codeChanges = countSignals(&language, &AppLanguage::codeChanged);

    auto first = language.select(QStringLiteral("zh"));
    auto second = language.select(QStringLiteral("en"));
    await(std::move(first));
    await(std::move(second));

    // The first write found no file and the second found "zh": the second did not start before the
    // first had ended.
    EXPECT_EQ(seen, (std::vector<std::optional<QByteArray>>{std::nullopt, QByteArray("zh")}));
    EXPECT_EQ(contentOf(path()), QByteArray("en"));
    EXPECT_EQ(language.code(), QStringLiteral("en"));
    EXPECT_EQ(*codeChanges, 2);
    EXPECT_EQ(mirror->codes, (std::vector<QString>{QStringLiteral("zh"), QStringLiteral("en")}));
    // Only the preference remains in its folder, with no temporary file beside it.
    EXPECT_EQ(entriesOf(QFileInfo(path()).absolutePath()), QStringList{QStringLiteral("language-v1.txt")});
}

TEST_F(LanguageTest, RejectsUnknownCodesAndChangesNothing) {
    writeFile(path(), "zh");
    AppLanguage language(QLocale(QLocale::English), locate(), recordingMirror(mirror));
    auto codeChanges = countSignals(&language, &AppLanguage::codeChanged);
    // Unlike a load, which trims the stored text, a selection must be the exact code: a leading
    // space or a trailing line break is rejected.
    for (const char* code : {"fr", "", "ZH", " en", "zh\n"}) {
        SCOPED_TRACE(code);
        try {
            await(language.select(QString::fromLatin1(code)));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            // The exact message is checked, since choose() hands this text on to QML.
            EXPECT_STREQ(error.what(), "code: Expected zh or en");
        }
    }
    EXPECT_EQ(language.code(), QStringLiteral("en"));
    EXPECT_EQ(*codeChanges, 0);
    EXPECT_EQ(contentOf(path()), QByteArray("zh"));
    EXPECT_TRUE(mirror->codes.empty());

    // A rejected selection does not count as a choice, so a later load still applies the stored
    // zh.
    await(language.load());  // no selection counted: the stored preference still applies
    EXPECT_EQ(language.code(), QStringLiteral("zh"));
}

// The write is blocked in two ways: a non-empty folder where the file goes, or a plain file where
// its folder goes.
TEST_F(LanguageTest, FailedWriteKeepsTheLanguageAndLaterWritesRun) {
    struct Case {
        const char* name;
        bool preferenceIsFolder;  // else the preference folder is a file
    };
    const QString parent = QFileInfo(path()).absolutePath();
    const Case cases[] = {
        {"the preference folder is a file", false},
        {"the preference file is a folder", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both forms of the previous case's blocker are removed, since either one may be left
        // behind.
        QDir(parent).removeRecursively();
        QFile::remove(parent);
        // With preferenceIsFolder the blocker is the file path and holds a file named inside, so
        // it is not an empty folder.
        const QString blocker = c.preferenceIsFolder ? path() : parent;
        if (c.preferenceIsFolder) {
            writeFile(blocker + QStringLiteral("/inside"), "x");
        } else {
            writeFile(blocker, "x");
        }
        // The second write clears the way when its turn comes.
        int located = 0;
        // The second location (located is 1 by then) removes the blocker, so only the first write
        // meets it.
        AppLanguage language(QLocale(QLocale::English), [&, file = path()] {
            if (located++ == 1) {
                QDir(blocker).removeRecursively();
                QFile::remove(blocker);
            }
            return file;
        }, recordingMirror(mirror));
        auto codeChanges = countSignals(&language, &AppLanguage::codeChanged);

        auto failing = language.select(QStringLiteral("zh"));
        auto next = language.select(QStringLiteral("en"));
        // The code follows each selection at once, before its write has ended.
        EXPECT_EQ(language.code(), QStringLiteral("en"));
        // The failed write of zh throws, but it neither rolls back the code nor stops the queued
        // write of en.
        EXPECT_THROW(await(std::move(failing)), std::runtime_error);
        await(std::move(next));

        EXPECT_EQ(located, 2);
        // Two changes: en to zh, then back to en.
        EXPECT_EQ(*codeChanges, 2);
        EXPECT_EQ(contentOf(path()), QByteArray("en"));
        EXPECT_EQ(entriesOf(parent), QStringList{QStringLiteral("language-v1.txt")});  // no temporary file left
    }
}

// After a failed write the selected code stays applied (zh here), and the temporary file of that
// write is gone.
TEST_F(LanguageTest, FailedWriteRemovesItsTemporaryFile) {
    writeFile(path() + QStringLiteral("/inside"), "x");  // a folder where the file should be
    AppLanguage language(QLocale(QLocale::English), locate());
    EXPECT_THROW(await(language.select(QStringLiteral("zh"))), std::runtime_error);
    EXPECT_EQ(language.code(), QStringLiteral("zh"));
    EXPECT_EQ(entriesOf(QFileInfo(path()).absolutePath()), QStringList{QStringLiteral("language-v1.txt")});
}

// choose() resolves to an empty string on success and to the error text on failure, instead of
// rejecting.
TEST_F(LanguageTest, ChooseResolvesToTheFailureText) {
    AppLanguage language(QLocale(QLocale::English), locate(), recordingMirror(mirror));
    EXPECT_EQ(resolved(language.choose(QStringLiteral("fr"))), QStringLiteral("code: Expected zh or en"));
    EXPECT_EQ(language.code(), QStringLiteral("en"));
    EXPECT_EQ(resolved(language.choose(QStringLiteral("zh"))), QString());
    EXPECT_EQ(language.code(), QStringLiteral("zh"));
    EXPECT_EQ(contentOf(path()), QByteArray("zh"));

    // A plain file named blocked where the preference folder should be makes the write fail.
    writeFile(folder.filePath(QStringLiteral("blocked")), "x");  // a file where the folder should be
    AppLanguage blocked(QLocale(QLocale::English),
                        [file = folder.filePath(QStringLiteral("blocked/language-v1.txt"))] { return file; });
    const QString failure = resolved(blocked.choose(QStringLiteral("zh")));
    // A failed save resolves to this sentence followed by the cause, while the code still changes
    // to zh.
    EXPECT_TRUE(failure.startsWith(QStringLiteral("The language preference could not be saved: "))) << failure.toStdString();
    EXPECT_EQ(blocked.code(), QStringLiteral("zh"));
}

// A throwing mirror fails neither the load nor the selection, and each was still asked to mirror
// its code.
TEST_F(LanguageTest, NativeMirrorFailuresAreIgnored) {
    writeFile(path(), "zh");
    mirror->fail = true;
    AppLanguage language(QLocale(QLocale::English), locate(), recordingMirror(mirror));
    await(language.load());
    await(language.select(QStringLiteral("en")));
    EXPECT_EQ(language.code(), QStringLiteral("en"));
    EXPECT_EQ(mirror->codes, (std::vector<QString>{QStringLiteral("zh"), QStringLiteral("en")}));
}

// The selection is queued and the load started before dispose(); both are then awaited after it.
TEST_F(LanguageTest, DisposeStopsNotificationsButQueuedWritesFinish) {
    AppLanguage language(QLocale(QLocale::English), locate(), recordingMirror(mirror));
    auto codeChanges = countSignals(&language, &AppLanguage::codeChanged);
    auto loadedChanges = countSignals(&language, &AppLanguage::loadedChanged);

    auto queued = language.select(QStringLiteral("zh"));
    auto loading = language.load();  // reads while the object is disposed
    language.dispose();
    await(std::move(queued));
    await(std::move(loading));
    EXPECT_EQ(contentOf(path()), QByteArray("zh"));

    // After dispose() a valid selection and a load change nothing, and they write nothing either.
    await(language.select(QStringLiteral("en")));
    await(language.load());
    // Validation still runs after dispose(): an unknown code throws invalid_argument.
    EXPECT_THROW(await(language.select(QStringLiteral("fr"))), std::invalid_argument);

    EXPECT_EQ(language.code(), QStringLiteral("zh"));
    // The load started before dispose() does not mark the object loaded.
    EXPECT_FALSE(language.loaded());
    EXPECT_EQ(*codeChanges, 1);  // the selection made before dispose
    EXPECT_EQ(*loadedChanges, 0);
    // Still zh: the en selected after dispose() was never written.
    EXPECT_EQ(contentOf(path()), QByteArray("zh"));
    EXPECT_EQ(mirror->codes, std::vector<QString>{QStringLiteral("zh")});  // only the selection before dispose
}

// tr() returns its first argument for zh and its second for en; locale() and isEnglish() follow
// the same code.
TEST_F(LanguageTest, TextAndLocaleFollowTheCode) {
    AppLanguage language(QLocale(QLocale::Chinese), locate());
    EXPECT_EQ(language.tr(QStringLiteral("中文"), QStringLiteral("English")), QStringLiteral("中文"));
    EXPECT_EQ(language.locale().language(), QLocale::Chinese);
    EXPECT_FALSE(language.isEnglish());
    await(language.select(QStringLiteral("en")));
    EXPECT_EQ(language.tr(QStringLiteral("中文"), QStringLiteral("English")), QStringLiteral("English"));
    EXPECT_EQ(language.locale().language(), QLocale::English);
    EXPECT_TRUE(language.isEnglish());
}

// ---------------------------------------------------------------------------------------------
// Appearance

// Secure storage in memory. Reads and writes wait at their gate while it is held; the next
// `failWrites` writes fail, as does every read while `failReads` is set.
struct FakeSecrets {
    std::map<std::string, std::string> entries;
    // Each value is appended when the write starts, before any hold or failure, so the tests can
    // see a write that is still waiting.
    std::vector<std::string> written;  // values of every write attempt, in order
    // Counts down by one per failed write; at zero, writes succeed.
    int failWrites = 0;
    bool failReads = false;
    bool holdReads = false;
    bool holdWrites = false;
    Gate readGate;
    Gate writeGate;
};

// Each closure keeps the fake alive through the shared_ptr it captured by value.
AppAppearance::SecretAccess accessTo(const std::shared_ptr<FakeSecrets>& fake) {
    AppAppearance::SecretAccess access;
    access.read = [fake](std::string name) -> QCoro::Task<std::optional<std::string>> {
        const std::shared_ptr<FakeSecrets> secrets = fake;  // the closure may go before the frame
        if (secrets->holdReads) {
            Gate::Awaiter opened{&secrets->readGate};
            co_await opened;
        }
        if (secrets->failReads) throw std::runtime_error("secure storage unavailable");
        const auto found = secrets->entries.find(name);
        std::optional<std::string> value;
        if (found != secrets->entries.end()) value = found->second;
        co_return value;
    };
    access.write = [fake](std::string name, std::string value) -> QCoro::Task<void> {
        const std::shared_ptr<FakeSecrets> secrets = fake;
        // Recorded before the hold, which lets a test wait for a write to begin while it is still
        // held.
        secrets->written.push_back(value);
        if (secrets->holdWrites) {
            Gate::Awaiter opened{&secrets->writeGate};
            co_await opened;
        }
        // A failing write stores nothing and uses up one of the remaining failures.
        if (secrets->failWrites > 0) {
            --secrets->failWrites;
            throw std::runtime_error("secure storage refused the write");
        }
        // The stored value is kept untrimmed, exactly as written.
        secrets->entries[name] = value;
    };
    return access;
}

struct StoredCase {
    const char* name;
    std::optional<std::string> stored;
    AppPalette expected;
};

// Secure-storage values are trimmed and must be exactly warm or black; anything else keeps the
// default Warm. Only Black differs from Warm, so only that case signals a change, and a load never
// writes.
TEST(AppearanceTest, LoadFromSecureStorageAppliesOnlyAKnownPalette) {
    const StoredCase cases[] = {
        {"nothing stored", std::nullopt, AppPalette::Warm},
        {"black", "black", AppPalette::Black},
        {"black with white space", " black \n", AppPalette::Black},
        {"warm", "warm", AppPalette::Warm},
        {"unknown", "blue", AppPalette::Warm},
        {"upper case", "Black", AppPalette::Warm},
    };
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeSecrets>();
        if (c.stored) fake->entries["appearance-v1"] = *c.stored;
        AppAppearance appearance(accessTo(fake));
        auto changes = countSignals(&appearance, &AppAppearance::paletteChanged);
        await(appearance.load());
        EXPECT_EQ(appearance.palette(), c.expected);
        EXPECT_EQ(appearance.paletteName(), appPaletteName(c.expected));
        EXPECT_EQ(*changes, c.expected == AppPalette::Black ? 1 : 0);
        EXPECT_TRUE(fake->written.empty());
    }
}

// A read failure after a good load leaves the palette loaded before untouched.
TEST(AppearanceTest, UnreadableSecureStorageKeepsThePalette) {
    auto fake = std::make_shared<FakeSecrets>();
    fake->entries["appearance-v1"] = "black";
    AppAppearance appearance(accessTo(fake));
    await(appearance.load());
    fake->failReads = true;
    await(appearance.load());
    EXPECT_EQ(appearance.palette(), AppPalette::Black);
}

// In file mode the limit is 32 bytes: "black" plus 27 spaces is 32 and applies Black, one more
// space makes 33 and keeps Warm.
TEST(AppearanceTest, LoadFromFileAppliesOnlyAKnownPaletteWithinTheLimit) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("appearance-v2.txt"));
    struct FileCase {
        const char* name;
        std::optional<QByteArray> content;
        AppPalette expected;
    };
    const FileCase cases[] = {
        {"no file", std::nullopt, AppPalette::Warm},
        {"black", QByteArray("black"), AppPalette::Black},
        {"black with white space", QByteArray(" black \n"), AppPalette::Black},
        {"32 bytes", QByteArray("black") + QByteArray(27, ' '), AppPalette::Black},
        {"33 bytes", QByteArray("black") + QByteArray(28, ' '), AppPalette::Warm},
        {"unknown", QByteArray("dark"), AppPalette::Warm},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        if (c.content) writeFile(path, *c.content);
        // Only the folder is given; the file name appearance-v2.txt is chosen by the object
        // itself.
        AppAppearance appearance(AppAppearance::Directory([&folder] { return folder.path(); }));
        await(appearance.load());
        EXPECT_EQ(appearance.palette(), c.expected);
    }
}

// The store holds the opposite of the chosen palette, and the read is held until the selection has
// been issued.
TEST(AppearanceTest, SelectionDuringASlowLoadWins) {
    for (const AppPalette chosen : {AppPalette::Warm, AppPalette::Black}) {
        SCOPED_TRACE(appPaletteName(chosen).toStdString());
        auto fake = std::make_shared<FakeSecrets>();
        fake->entries["appearance-v1"] = chosen == AppPalette::Warm ? "black" : "warm";
        fake->holdReads = true;
        AppAppearance appearance(accessTo(fake));
        std::vector<QString> shown;
        // Records the palette name at each change signal, so any palette briefly shown would
        // appear here.
        QObject::connect(&appearance, &AppAppearance::paletteChanged, [&] { shown.push_back(appearance.paletteName()); });

        auto loading = appearance.load();
        auto selecting = appearance.select(chosen);
        fake->readGate.open();
        await(std::move(loading));
        await(std::move(selecting));
        // The choice also holds against a load that starts after it.
        await(appearance.load());  // a later load does not override the choice either

        EXPECT_EQ(appearance.palette(), chosen);
        EXPECT_EQ(fake->entries["appearance-v1"], appPaletteName(chosen).toStdString());
        // Only the chosen palette was ever shown.
        EXPECT_EQ(shown, chosen == AppPalette::Black ? std::vector<QString>{QStringLiteral("black")} : std::vector<QString>{});
    }
}

// Unlike the language, the palette changes only after its store has completed.
TEST(AppearanceTest, PaletteChangesOnlyOnceStored) {
    auto fake = std::make_shared<FakeSecrets>();
    fake->holdWrites = true;
    AppAppearance appearance(accessTo(fake));
    auto selecting = appearance.select(AppPalette::Black);
    // A non-empty written list means the write has begun and now waits at the held gate.
    ASSERT_TRUE(testing::runUntil([&] { return !fake->written.empty(); }));
    EXPECT_EQ(appearance.palette(), AppPalette::Warm);  // the write has not ended yet
    fake->writeGate.open();
    await(std::move(selecting));
    EXPECT_EQ(appearance.palette(), AppPalette::Black);
}

// One failure at a time: a failed select leaves Warm with no signal, and a select queued behind a
// failed one still stores.
TEST(AppearanceTest, FailedStoreKeepsThePaletteAndLaterStepsRun) {
    auto fake = std::make_shared<FakeSecrets>();
    fake->failWrites = 1;
    AppAppearance appearance(accessTo(fake));
    auto changes = countSignals(&appearance, &AppAppearance::paletteChanged);

    EXPECT_THROW(await(appearance.select(AppPalette::Black)), std::runtime_error);
    EXPECT_EQ(appearance.palette(), AppPalette::Warm);
    EXPECT_EQ(*changes, 0);

    fake->failWrites = 1;
    auto failing = appearance.select(AppPalette::Black);
    auto next = appearance.select(AppPalette::Black);
    EXPECT_THROW(await(std::move(failing)), std::runtime_error);
    await(std::move(next));
    EXPECT_EQ(appearance.palette(), AppPalette::Black);
    EXPECT_EQ(*changes, 1);
    EXPECT_EQ(fake->entries["appearance-v1"], "black");
    // Three attempts: the first failed select, then the failing and the succeeding select of the
    // second round.
    EXPECT_EQ(fake->written.size(), 3u);
}

// The folder not/yet/there does not exist, so the first select must create it.
TEST(AppearanceTest, FileModeReplacesThePreferenceThroughATemporaryFile) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString directory = folder.filePath(QStringLiteral("not/yet/there"));
    const AppAppearance::Directory locate = [directory] { return directory; };
    const QString path = directory + QStringLiteral("/appearance-v2.txt");

    AppAppearance appearance(locate);
    await(appearance.select(AppPalette::Black));
    EXPECT_EQ(appearance.palette(), AppPalette::Black);
    EXPECT_EQ(contentOf(path), QByteArray("black"));
    await(appearance.select(AppPalette::Warm));  // over an existing file
    EXPECT_EQ(contentOf(path), QByteArray("warm"));
    await(appearance.select(AppPalette::Black));
    // After three writes, including two over an existing file, only the preference is in the
    // folder.
    EXPECT_EQ(entriesOf(directory), QStringList{QStringLiteral("appearance-v2.txt")});

    AppAppearance reopened(locate);
    await(reopened.load());
    EXPECT_EQ(reopened.palette(), AppPalette::Black);

    // A temporary file that cannot become the preference is removed.
    QFile::remove(path);
    // A non-empty folder at the preference path stops the temporary file from replacing it; the
    // temporary file is removed afterwards.
    writeFile(path + QStringLiteral("/inside"), "x");
    AppAppearance blocked(locate);
    EXPECT_THROW(await(blocked.select(AppPalette::Black)), std::runtime_error);
    EXPECT_EQ(blocked.palette(), AppPalette::Warm);
    EXPECT_EQ(entriesOf(directory), QStringList{QStringLiteral("appearance-v2.txt")});
}

// A plain file stands where the preference folder should be, so the first select cannot store.
TEST(AppearanceTest, FileModeStoreFailureFailsThatSelectOnly) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString directory = folder.filePath(QStringLiteral("prefs"));
    writeFile(directory, "not a folder");
    AppAppearance appearance(AppAppearance::Directory([directory] { return directory; }));
    auto changes = countSignals(&appearance, &AppAppearance::paletteChanged);

    EXPECT_THROW(await(appearance.select(AppPalette::Black)), std::runtime_error);
    EXPECT_EQ(appearance.palette(), AppPalette::Warm);
    EXPECT_EQ(*changes, 0);

    // Once the file is gone, the next select creates the folder and stores the palette.
    QFile::remove(directory);
    await(appearance.select(AppPalette::Black));
    EXPECT_EQ(appearance.palette(), AppPalette::Black);
    EXPECT_EQ(contentOf(directory + QStringLiteral("/appearance-v2.txt")), QByteArray("black"));
}

// choose() resolves to an empty string on success and to the error text otherwise; a name it
// rejects writes nothing.
TEST(AppearanceTest, ChooseByName) {
    auto fake = std::make_shared<FakeSecrets>();
    fake->entries["appearance-v1"] = "black";
    AppAppearance appearance(accessTo(fake));

    EXPECT_EQ(resolved(appearance.choose(QStringLiteral("dark"))), QStringLiteral("palette: Expected warm or black"));
    EXPECT_TRUE(fake->written.empty());
    // An unknown name counts as no selection, so the load still applies the stored black.
    await(appearance.load());  // an unknown name is no selection: the stored palette still applies
    EXPECT_EQ(appearance.palette(), AppPalette::Black);

    EXPECT_EQ(resolved(appearance.choose(QStringLiteral("warm"))), QString());
    EXPECT_EQ(appearance.palette(), AppPalette::Warm);
    EXPECT_EQ(fake->entries["appearance-v1"], "warm");

    fake->failWrites = 1;
    // A failed store resolves to the text of the storage error, and the palette stays Warm.
    EXPECT_EQ(resolved(appearance.choose(QStringLiteral("black"))), QStringLiteral("secure storage refused the write"));
    EXPECT_EQ(appearance.palette(), AppPalette::Warm);
}

// The write is held so that dispose() arrives while the store is still running.
TEST(AppearanceTest, DisposeStopsNotificationsAndNewStores) {
    auto fake = std::make_shared<FakeSecrets>();
    fake->holdWrites = true;
    AppAppearance appearance(accessTo(fake));
    auto changes = countSignals(&appearance, &AppAppearance::paletteChanged);

    auto queued = appearance.select(AppPalette::Black);
    appearance.dispose();
    fake->writeGate.open();
    await(std::move(queued));
    // The store begun before dispose() still completes.
    EXPECT_EQ(fake->entries["appearance-v1"], "black");  // the choice made before dispose is kept

    await(appearance.select(AppPalette::Warm));
    await(appearance.load());
    // Selections and loads after dispose() write nothing: only the black from before it was ever
    // attempted.
    EXPECT_EQ(fake->written, std::vector<std::string>{"black"});
    // Still Warm, with no signal: the store that completed after dispose() did not apply its
    // palette.
    EXPECT_EQ(appearance.palette(), AppPalette::Warm);
    EXPECT_EQ(*changes, 0);
}

}  // namespace
}  // namespace hushwren
