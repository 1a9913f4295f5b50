// Failures of the network below the service's answers. They pass through ApiClient unchanged (after
// the transport that failed is dropped), so callers can tell an unreachable service from a service
// error: a timeout of a bounded wait, a socket-level failure (connection refused or timed out,
// TLS, a connection closed mid-answer, a failed WebSocket handshake) and an HTTP-level failure
// (a refused redirect, a failed health probe, an unusable proxy setting).
#pragma once

#include <stdexcept>
#include <string>

namespace hushwren {

class NetworkTimeoutException : public std::runtime_error {
public:
    explicit NetworkTimeoutException(const std::string& message = "The operation timed out")
        : std::runtime_error(message) {}
};

class NetworkSocketException : public std::runtime_error {
public:
    explicit NetworkSocketException(const std::string& message) : std::runtime_error(message) {}
};

class HttpException : public std::runtime_error {
public:
    explicit HttpException(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr const char* kRedirectRefusedMessage = "Refusing a redirect to a different origin";
inline constexpr const char* kHealthCheckFailedMessage = "Service health check failed";

}  // namespace hushwren
