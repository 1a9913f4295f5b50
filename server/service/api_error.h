// The service's error model: every refused request ends in one ApiError, which the HTTP layer turns
// into the status and the body {"error": {"code", "message", ...extra}}. Codes are stable snake_case
// words that clients switch on; messages are short English sentences for people reading logs or
// answers. Neither ever carries a secret or echoes request content.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "core/json.h"

namespace hushwren::server {

class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string code, const std::string& message, Json extra = Json::object())
        : std::runtime_error(message), status_(status), code_(std::move(code)), extra_(std::move(extra)) {}

    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] const std::string& code() const { return code_; }
    // Further members of the error object (for example "policy" or "retryAfterSeconds").
    [[nodiscard]] const Json& extra() const { return extra_; }
    // Answered late, and the connection closed after it (a client that keeps failing signatures).
    void throttle() { throttled_ = true; }
    [[nodiscard]] bool throttled() const { return throttled_; }

    // {"error": {"code", "message", ...extra}}
    [[nodiscard]] Json body() const {
        Json error = Json::object();
        error["code"] = code_;
        error["message"] = what();
        for (const auto& [key, value] : extra_.items()) error[key] = value;
        Json body = Json::object();
        body["error"] = std::move(error);
        return body;
    }

private:
    int status_;
    std::string code_;
    Json extra_;
    bool throttled_ = false;
};

// The common refusals, so that the same condition always gets the same status and code.
inline ApiError badRequest(const std::string& code, const std::string& message) {
    return ApiError(400, code, message);
}
inline ApiError invalidBody(const std::string& message) { return ApiError(400, "invalid_request", message); }
inline ApiError notFound(const std::string& message = "Not found.") { return ApiError(404, "not_found", message); }
inline ApiError conflict(const std::string& code, const std::string& message) { return ApiError(409, code, message); }
inline ApiError forbidden(const std::string& code, const std::string& message) { return ApiError(403, code, message); }

}  // namespace hushwren::server
