// The default connection's rules.
#include "services/connection/default_connection.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/connection/server_address.h"

namespace hushwren {
namespace {

// Trims with the program's own whitespace rule when the text is valid UTF-8, and falls back to
// Qt's trimming otherwise, so every input still yields a trimmed string.
QString trimmed(const QString& text) {
    const auto utf8 = text.toStdString();
    return isValidUtf8(utf8) ? QString::fromStdString(trimWhiteSpace(utf8)) : text.trimmed();
}

}  // namespace

DefaultConnection::DefaultConnection(QString server, QString code, QString exampleServer)
    : server_(std::move(server)), code_(std::move(code)), exampleServer_(std::move(exampleServer)) {}

const DefaultConnection& DefaultConnection::builtIn() {
    // A function-local static: it is built from the build settings on the first call, and every
    // later call returns that same object.
    static const DefaultConnection connection = fromSettings(BuildSettings::current());
    return connection;
}

DefaultConnection DefaultConnection::fromSettings(const BuildSettings& settings) {
    return DefaultConnection(settings.defaultServer, settings.defaultCode, settings.exampleServer);
}

std::optional<QString> DefaultConnection::normalizedServer() const {
    // A blank address is reported as none before normalizeServer is tried, so a build without a
    // default service counts as absent. An address that normalizeServer rejects also gives none,
    // through the catch.
    if (trimmed(server_).isEmpty()) return std::nullopt;
    try {
        return normalizeServer(server_, exampleServer_);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

bool DefaultConnection::available() const { return normalizedServer().has_value() && !trimmed(code_).isEmpty(); }

bool DefaultConnection::isForServer(const QString& address) const {
    const auto defaultServer = normalizedServer();
    if (!defaultServer) return false;
    try {
        // Only origins are compared, so another path on the default origin still matches. An
        // `address` that does not normalise gives false.
        return originOf(normalizeServer(address, exampleServer_)) == originOf(*defaultServer);
    } catch (const FormatError&) {
        return false;
    }
}

QString DefaultConnection::resolveCode(const QString& server, const QString& code) const {
    const QString result = trimmed(code);
    const QString builtInCode = trimmed(code_);
    // Only the built-in code is restricted. A different code, or an empty built-in code, passes
    // through trimmed for any server. Example: with built-in code "abc", entering " abc " for a
    // server on another origin trims to "abc", matches, and throws.
    if (!builtInCode.isEmpty() && result == builtInCode && !isForServer(server)) throw FormatError(kBuiltInCodeMessage);
    return result;
}

}  // namespace hushwren
