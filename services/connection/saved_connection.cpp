// Restoring and saving the service connection.
#include "services/connection/saved_connection.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "services/connection/server_address.h"

namespace hushwren {
namespace {

// Text that is not valid UTF-8 counts as blank, so such a server value is treated as damaged.
bool blank(const std::string& text) { return !isValidUtf8(text) || trimWhiteSpace(text).empty(); }

// Text that is not valid UTF-8 is returned untrimmed.
std::string trimmed(const std::string& text) { return isValidUtf8(text) ? trimWhiteSpace(text) : text; }

// The saved entry's connection; any format problem raises the "damaged" message.
SavedConnection parseSaved(const std::string& savedJson, const QString& exampleServer) {
    const auto json = parseJson(savedJson);
    if (!json || !json->is_object()) throw FormatError(kSavedConnectionDamagedMessage);
    const auto v = json->find("v");
    const auto server = json->find("server");
    const auto code = json->find("code");
    // A missing version, or one that jsonInteger does not return as 1, marks the entry as damaged.
    if (v == json->end() || jsonInteger(*v, 1, 1) != 1) throw FormatError(kSavedConnectionDamagedMessage);
    if (server == json->end() || !server->is_string() || blank(server->get<std::string>())) {
        throw FormatError(kSavedConnectionDamagedMessage);
    }
    // The code may be empty or padded, but a line break in it marks the entry as damaged.
    if (code == json->end() || !code->is_string() ||
        code->get<std::string>().find_first_of("\r\n") != std::string::npos) {
        throw FormatError(kSavedConnectionDamagedMessage);
    }
    try {
        const QString normalized = normalizeServer(QString::fromStdString(server->get<std::string>()), exampleServer);
        return SavedConnection{normalized.toStdString(), code->get<std::string>()};
    } catch (const FormatError&) {
        throw FormatError(kSavedConnectionDamagedMessage);
    }
}

}  // namespace

ConnectionRestoreSettings ConnectionRestoreSettings::builtIn() { return fromSettings(BuildSettings::current()); }

ConnectionRestoreSettings ConnectionRestoreSettings::fromSettings(const BuildSettings& settings) {
    ConnectionRestoreSettings result{DefaultConnection::fromSettings(settings), {}, settings.exampleServer};
    for (const auto& address : settings.retiredDefaults) {
        try {
            // A retired default that does not normalise is skipped, so one bad build entry leaves
            // the others usable.
            result.retiredOrigins.append(originOf(normalizeServer(address, settings.exampleServer)));
        } catch (const FormatError&) {
        }
    }
    return result;
}

QCoro::Task<std::optional<SavedConnection>> _restoreConnection(ConnectionRestoreHost& host, bool hasChatData,
                                                               std::optional<std::string> legacyCode,
                                                               std::optional<std::string> legacyServer,
                                                               std::optional<std::string> savedJson,
                                                               ConnectionRestoreSettings settings) {
    // The saved entry takes precedence over the legacy values, and both take precedence over the
    // build default.
    if (savedJson) {
        const SavedConnection saved = parseSaved(*savedJson, settings.exampleServer);
        co_return co_await _restoreSavedConnection(host, saved.server, saved.code, settings);
    }
    if (legacyServer || legacyCode) {
        // A legacy code without a server is incomplete. A legacy server alone is restored with an
        // empty code.
        if (!legacyServer || blank(*legacyServer)) throw FormatError(kLegacyConnectionIncompleteMessage);
        const QString server = normalizeServer(QString::fromStdString(*legacyServer), settings.exampleServer);
        co_return co_await _restoreSavedConnection(host, server.toStdString(), legacyCode.value_or(""), settings);
    }
    // Existing chat data without any saved connection raises an error rather than silently taking
    // the build default.
    if (hasChatData) throw FormatError(kHistoryWithoutConnectionMessage);
    if (settings.defaults.available()) {
        SavedConnection connection{settings.defaults.normalizedServer()->toStdString(),
                                   trimmed(settings.defaults.code().toStdString())};
        // The default is saved on first use, so later starts restore it from the saved entry.
        co_await _saveConnection(host, connection);
        co_return connection;
    }
    // Either default value blank means no default service, and no connection is returned. Both
    // present but unusable raises: for example, a server "not a url" with code "x" is not
    // available, yet neither value is blank.
    if (settings.defaults.server().trimmed().isEmpty() || settings.defaults.code().trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    throw FormatError(kInvalidDefaultConnectionMessage);
}

QCoro::Task<SavedConnection> _restoreSavedConnection(ConnectionRestoreHost& host, std::string server, std::string code,
                                                     ConnectionRestoreSettings settings) {
    // A saved server on a retired default origin is moved to the current default. When no default
    // is available, the retired address is kept as it is.
    const bool retired = settings.retiredOrigins.contains(originOf(QString::fromStdString(server)));
    if (!retired || !settings.defaults.available()) co_return SavedConnection{std::move(server), std::move(code)};
    // The policy floor is reset before the switch, and then the new connection is saved.
    co_await host.resetPolicyFloor();
    SavedConnection connection{settings.defaults.normalizedServer()->toStdString(),
                               trimmed(settings.defaults.code().toStdString())};
    co_await _saveConnection(host, connection);
    co_return connection;
}

QCoro::Task<void> _saveConnection(ConnectionRestoreHost& host, SavedConnection connection) {
    // Written in the version-1 shape that parseSaved reads back.
    Json json = Json::object();
    json["v"] = 1;
    json["server"] = connection.server;
    json["code"] = connection.code;
    co_await host.writeSecret(kConnectionSettingsEntry, dumpJson(json));
}

}  // namespace hushwren
