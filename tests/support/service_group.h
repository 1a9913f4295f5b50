// A chat space on the reference service with two member devices, each with its own ApiClient, as
// the desktop client would reach it: the service is started (and stopped by process ID) by the
// caller's ServiceProcess, the clients trust the service's own CA file, the owner creates the group
// and invites the member, who joins. Needs a Qt event loop.
#pragma once

#include <memory>
#include <string>

#include "core/crypto_service.h"
#include "core/group.h"
#include "core/identity.h"
#include "services/connection/api_client.h"
#include "tests/support/service_process.h"

namespace hushwren::testing {

struct ServiceMember {
    CryptoService crypto;
    Identity identity = crypto.identity();
    std::unique_ptr<ApiClient> api;
};

class ServiceGroup {
public:
    // Enrols both devices, creates the group and admits the member; raises on any failure.
    explicit ServiceGroup(const ServiceProcess& service);

    // A new client of the service for the identity (another connection of the same device).
    [[nodiscard]] std::unique_ptr<ApiClient> client(const Identity& identity) const;

    [[nodiscard]] const Group& group() const { return group_; }
    ServiceMember& owner() { return owner_; }
    ServiceMember& member() { return member_; }

private:
    const ServiceProcess& service_;
    ServiceMember owner_;
    ServiceMember member_;
    Group group_;
};

}  // namespace hushwren::testing
