// The saved service connection: restoring it at start (with the migration of older storage and
// of retired default addresses) and saving it. Restoring never switches services silently: a
// damaged or incomplete saved connection, or history without one, stops start-up with a message,
// and identity and history stay untouched.
//
// The functions are the chat controller's steps; they reach the engine's state through
// ConnectionRestoreHost, which must outlive the call.
#pragma once

#include <optional>
#include <string>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "services/connection/default_connection.h"

namespace hushwren {

struct SavedConnection {
    std::string server;  // normalised
    std::string code;
    bool operator==(const SavedConnection&) const = default;
};

// What restoring the connection needs from the chat engine.
class ConnectionRestoreHost {
public:
    virtual ~ConnectionRestoreHost() = default;
    // Writes an entry of the secret store.
    virtual QCoro::Task<void> writeSecret(std::string name, std::string value) = 0;
    // Resets the participation-policy floor (the stored local state and the engine's copy) to an
    // empty object and clears any participation block.
    virtual QCoro::Task<void> resetPolicyFloor() = 0;
};

struct ConnectionRestoreSettings {
    DefaultConnection defaults;
    QStringList retiredOrigins;  // origins of the retired default addresses
    QString exampleServer;

    static ConnectionRestoreSettings builtIn();
    static ConnectionRestoreSettings fromSettings(const BuildSettings& settings);
};

inline constexpr const char* kConnectionSettingsEntry = "connection-settings-v1";
inline constexpr const char* kLegacyServerEntry = "server";
inline constexpr const char* kLegacyCodeEntry = "registration-code";

inline constexpr const char* kSavedConnectionDamagedMessage =
    "已保存的连接配置损坏，请在设置中修复；现有身份和聊天记录已保留";
inline constexpr const char* kLegacyConnectionIncompleteMessage =
    "本机连接配置不完整，请在设置中恢复原来的服务；不会自动切换默认服务";
inline constexpr const char* kHistoryWithoutConnectionMessage =
    "已有聊天记录但缺少服务配置，请在设置中恢复原来的服务；现有数据已保留";
inline constexpr const char* kInvalidDefaultConnectionMessage =
    "应用的默认服务配置无效，请在设置中填写有效的 HTTPS 服务地址";

// The connection to use at start, from: whether the database already holds chat data, the legacy
// "registration-code" and "server" entries and the "connection-settings-v1" entry (each none when
// absent). None: no service is configured. Failures are FormatErrors with the sentence to show.
QCoro::Task<std::optional<SavedConnection>> _restoreConnection(
    ConnectionRestoreHost& host, bool hasChatData, std::optional<std::string> legacyCode,
    std::optional<std::string> legacyServer, std::optional<std::string> savedJson,
    ConnectionRestoreSettings settings = ConnectionRestoreSettings::builtIn());

// A saved connection to a retired default address moves to the default service (resetting the
// policy floor); any other is used as given.
QCoro::Task<SavedConnection> _restoreSavedConnection(ConnectionRestoreHost& host, std::string server, std::string code,
                                                     ConnectionRestoreSettings settings =
                                                         ConnectionRestoreSettings::builtIn());

// Writes {"v": 1, "server": …, "code": …} as the secret "connection-settings-v1".
QCoro::Task<void> _saveConnection(ConnectionRestoreHost& host, SavedConnection connection);

}  // namespace hushwren
