// Restoring the saved connection at start: the saved entry, the legacy entries, history without a
// connection, the default service and the move away from retired default addresses.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "services/connection/saved_connection.h"
#include "services/connection/server_address.h"
#include "tests/connection/test_support.h"

namespace hushwren {
namespace {

using testing::await;

const QString kDefault = QStringLiteral("https://default.example.com");
const QString kCode = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB");
const QString kRetired = QStringLiteral("https://old.example.com");

class FakeHost : public ConnectionRestoreHost {
public:
    QCoro::Task<void> writeSecret(std::string name, std::string value) override {
        secrets[name] = value;
        co_return;
    }
    QCoro::Task<void> resetPolicyFloor() override {
        ++floorResets;
        co_return;
    }
    std::map<std::string, std::string> secrets;
    int floorResets = 0;
};

ConnectionRestoreSettings settings(QString server = kDefault, QString code = kCode) {
    BuildSettings build;
    build.defaultServer = std::move(server);
    build.defaultCode = std::move(code);
    build.exampleServer = QStringLiteral("https://chat.example.org");
    build.routeList = {QStringLiteral("https://entry.example.com"), kRetired};
    build.retiredDefaults = build.routeList;
    return ConnectionRestoreSettings::fromSettings(build);
}

struct Outcome {
    std::optional<SavedConnection> connection;
    std::string error;  // FormatError message
};

Outcome restore(FakeHost& host, bool hasChatData, std::optional<std::string> legacyCode,
                std::optional<std::string> legacyServer, std::optional<std::string> saved,
                ConnectionRestoreSettings restoreSettings = settings()) {
    try {
        return {await(_restoreConnection(host, hasChatData, std::move(legacyCode), std::move(legacyServer),
                                         std::move(saved), std::move(restoreSettings))),
                {}};
    } catch (const FormatError& e) {
        return {std::nullopt, e.what()};
    }
}

TEST(RestoreConnection, SavedEntry) {
    const std::string damaged = kSavedConnectionDamagedMessage;
    const struct {
        const char* saved;
        std::optional<SavedConnection> expected;
        std::string error;
    } cases[] = {
        {R"({"v":1,"server":"https://chat.example.com/","code":"own"})", SavedConnection{"https://chat.example.com", "own"}, ""},
        {R"({"v":1,"server":" https://chat.example.com:8443","code":""})", SavedConnection{"https://chat.example.com:8443", ""}, ""},
        {R"({"v":2,"server":"https://chat.example.com","code":"own"})", std::nullopt, damaged},
        {R"({"v":1.0,"server":"https://chat.example.com","code":"own"})", std::nullopt, damaged},
        {R"({"v":"1","server":"https://chat.example.com","code":"own"})", std::nullopt, damaged},
        {R"({"server":"https://chat.example.com","code":"own"})", std::nullopt, damaged},
        {R"({"v":1,"server":"https://chat.example.com","code":"own\n"})", std::nullopt, damaged},
        {R"({"v":1,"server":"https://chat.example.com","code":"o\rwn"})", std::nullopt, damaged},
        {R"({"v":1,"server":"https://chat.example.com"})", std::nullopt, damaged},
        {R"({"v":1,"server":"https://chat.example.com","code":7})", std::nullopt, damaged},
        {R"({"v":1,"server":"  ","code":"own"})", std::nullopt, damaged},
        {R"({"v":1,"server":"http://chat.example.com","code":"own"})", std::nullopt, damaged},
        {R"({"v":1,"server":"https://chat.example.com/path","code":"own"})", std::nullopt, damaged},
        {R"([1])", std::nullopt, damaged},
        {"not json", std::nullopt, damaged},
        {"", std::nullopt, damaged},
    };
    for (const auto& c : cases) {
        FakeHost host;
        // The saved entry wins over legacy entries and over the history check.
        const Outcome outcome = restore(host, true, "legacy-code", "https://legacy.example.com", c.saved);
        EXPECT_EQ(outcome.connection, c.expected) << c.saved;
        EXPECT_EQ(outcome.error, c.error) << c.saved;
        EXPECT_TRUE(host.secrets.empty()) << c.saved;  // a saved connection is used, not rewritten
    }
}

TEST(RestoreConnection, LegacyEntriesHistoryAndDefault) {
    const std::string incomplete = kLegacyConnectionIncompleteMessage;
    const struct {
        const char* name;
        bool hasChatData;
        std::optional<std::string> legacyCode;
        std::optional<std::string> legacyServer;
        ConnectionRestoreSettings restoreSettings;
        std::optional<SavedConnection> expected;
        std::string error;
        bool savesDefault;
    } cases[] = {
        {"legacy server and code", true, "old-code", "https://legacy.example.com/", settings(),
         SavedConnection{"https://legacy.example.com", "old-code"}, "", false},
        {"legacy server only", true, std::nullopt, "https://legacy.example.com", settings(),
         SavedConnection{"https://legacy.example.com", ""}, "", false},
        {"legacy code only", false, "old-code", std::nullopt, settings(), std::nullopt, incomplete, false},
        {"blank legacy server", false, "old-code", " \t", settings(), std::nullopt, incomplete, false},
        {"legacy plain http", false, std::nullopt, "http://legacy.example.com", settings(), std::nullopt,
         kHttpsRequiredMessage, false},
        {"history without a connection", true, std::nullopt, std::nullopt, settings(), std::nullopt,
         kHistoryWithoutConnectionMessage, false},
        {"fresh with a default service", false, std::nullopt, std::nullopt,
         settings(QStringLiteral(" https://default.example.com/ "), QStringLiteral(" ") + kCode),
         SavedConnection{"https://default.example.com", kCode.toStdString()}, "", true},
        {"fresh without a default service", false, std::nullopt, std::nullopt, settings(QString(), QString()),
         std::nullopt, "", false},
        {"fresh with a default address but no code", false, std::nullopt, std::nullopt, settings(kDefault, QString()),
         std::nullopt, "", false},
        {"fresh with an invalid default", false, std::nullopt, std::nullopt,
         settings(QStringLiteral("http://default.example.com"), kCode), std::nullopt,
         kInvalidDefaultConnectionMessage, false},
    };
    for (const auto& c : cases) {
        FakeHost host;
        const Outcome outcome = restore(host, c.hasChatData, c.legacyCode, c.legacyServer, std::nullopt, c.restoreSettings);
        EXPECT_EQ(outcome.connection, c.expected) << c.name;
        EXPECT_EQ(outcome.error, c.error) << c.name;
        if (c.savesDefault) {
            EXPECT_EQ(host.secrets[kConnectionSettingsEntry],
                      R"({"v":1,"server":"https://default.example.com","code":")" + kCode.toStdString() + "\"}")
                << c.name;
        } else {
            EXPECT_TRUE(host.secrets.empty()) << c.name;
        }
        EXPECT_EQ(host.floorResets, 0) << c.name;
    }
}

TEST(RestoreConnection, RetiredDefaultMovesToTheDefaultService) {
    const std::string expectedSaved = R"({"v":1,"server":"https://default.example.com","code":")" + kCode.toStdString() + "\"}";
    for (const char* saved : {R"({"v":1,"server":"https://old.example.com","code":"old"})",
                              R"({"v":1,"server":"https://entry.example.com:443/","code":"old"})"}) {
        FakeHost host;
        const Outcome outcome = restore(host, true, std::nullopt, std::nullopt, saved);
        EXPECT_EQ(outcome.connection, (SavedConnection{"https://default.example.com", kCode.toStdString()})) << saved;
        EXPECT_EQ(host.floorResets, 1) << saved;
        EXPECT_EQ(host.secrets[kConnectionSettingsEntry], expectedSaved) << saved;
    }
    {  // from the legacy entries too
        FakeHost host;
        const Outcome outcome = restore(host, true, "old", "https://old.example.com", std::nullopt);
        EXPECT_EQ(outcome.connection, (SavedConnection{"https://default.example.com", kCode.toStdString()}));
        EXPECT_EQ(host.floorResets, 1);
    }
    {  // another port of the retired host is another service
        FakeHost host;
        const Outcome outcome =
            restore(host, true, std::nullopt, std::nullopt, R"({"v":1,"server":"https://old.example.com:8443","code":"c"})");
        EXPECT_EQ(outcome.connection, (SavedConnection{"https://old.example.com:8443", "c"}));
        EXPECT_EQ(host.floorResets, 0);
    }
    {  // without an available default the retired address stays
        FakeHost host;
        const Outcome outcome = restore(host, true, std::nullopt, std::nullopt,
                                        R"({"v":1,"server":"https://old.example.com","code":"old"})",
                                        settings(kDefault, QString()));
        EXPECT_EQ(outcome.connection, (SavedConnection{"https://old.example.com", "old"}));
        EXPECT_EQ(host.floorResets, 0);
        EXPECT_TRUE(host.secrets.empty());
    }
}

TEST(SaveConnection, WritesTheVersionedEntryInKeyOrder) {
    FakeHost host;
    await(_saveConnection(host, SavedConnection{"https://chat.example.com", "c\"ode"}));
    EXPECT_EQ(host.secrets[kConnectionSettingsEntry], R"({"v":1,"server":"https://chat.example.com","code":"c\"ode"})");
}

}  // namespace
}  // namespace hushwren
