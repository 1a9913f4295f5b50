// The service connection built into the program: the default address and access code (settings of
// the build, both empty in a build without a default service), and the rule that keeps the
// built-in access code to the default service.
#pragma once

#include <optional>

#include <QString>

#include "services/connection/build_settings.h"

namespace hushwren {

class DefaultConnection {
public:
    DefaultConnection(QString server, QString code, QString exampleServer = {});
    // The build's default connection.
    static const DefaultConnection& builtIn();
    static DefaultConnection fromSettings(const BuildSettings& settings);

    [[nodiscard]] const QString& server() const { return server_; }
    [[nodiscard]] const QString& code() const { return code_; }

    // The normalised default address; none when it is empty or not a valid address.
    [[nodiscard]] std::optional<QString> normalizedServer() const;
    // A valid default address and a non-empty code.
    [[nodiscard]] bool available() const;
    // Whether `address` has the default address's origin (false when either is not valid).
    [[nodiscard]] bool isForServer(const QString& address) const;
    // The trimmed code. The built-in code is only accepted for the default service: with another
    // server it raises FormatError("内置接入码仅用于默认服务；请填写这个服务自己的接入码").
    [[nodiscard]] QString resolveCode(const QString& server, const QString& code) const;

private:
    QString server_;
    QString code_;
    QString exampleServer_;
};

inline constexpr const char* kBuiltInCodeMessage = "内置接入码仅用于默认服务；请填写这个服务自己的接入码";

}  // namespace hushwren
