// Time-limited TURN credentials as TURN servers with a shared secret expect them (coturn's
// "use-auth-secret"): the user name is "<expiry in Unix seconds>:<device ID>" and the password is
// the standard base64 of HMAC-SHA1(secret, user name). The secret itself never leaves the service.
#pragma once

#include <cstdint>
#include <string>

namespace hushwren::server {

struct TurnCredential {
    std::string username;
    std::string credential;
};

TurnCredential turnCredential(const std::string& secret, const std::string& deviceId, std::int64_t expiresAtSeconds);

}  // namespace hushwren::server
