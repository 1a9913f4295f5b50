// An ApiClient of a fresh test device (a new identity) for the given server and transport
// selector (none: the real selection).
#pragma once

#include <memory>

#include "core/crypto_service.h"
#include "services/connection/api_client.h"

namespace hushwren::testing {

inline std::unique_ptr<ApiClient> testApiClient(QString server, TransportSelector selector = {}) {
    CryptoService crypto;
    ApiClientOptions options;
    options.server = std::move(server);
    options.identity = crypto.identity();
    options.crypto = crypto;
    options.transportSelector = std::move(selector);
    return std::make_unique<ApiClient>(std::move(options));
}

}  // namespace hushwren::testing
