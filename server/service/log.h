// The service log: one line per event on standard error, with a UTC timestamp. Callers pass only
// what is safe to keep: never a key, an access code, a signature or a request body.
#pragma once

#include <string_view>

namespace hushwren::server {

void logLine(std::string_view message);

}  // namespace hushwren::server
