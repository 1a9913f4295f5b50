// The settings compiled into this build: the default service and its access code, the
// policy-signing public key, the example address of the address prompt, the route list and the
// retired default addresses, an extra CA certificate file trusted for service connections, and the
// public STUN server peers fall back to when the service's ICE configuration cannot be read, and the
// download page of newer builds.
// Read once; in a local build each value may be overridden by the environment variable of the
// same name (HUSHWREN_DEFAULT_SERVER, HUSHWREN_DEFAULT_CODE, HUSHWREN_POLICY_KEY,
// HUSHWREN_EXAMPLE_SERVER, HUSHWREN_ROUTE_LIST, HUSHWREN_RETIRED_DEFAULTS, HUSHWREN_EXTRA_CA_FILE,
// HUSHWREN_STUN_FALLBACK, HUSHWREN_DOWNLOAD_PAGE;
// lists are separated by ";" or ",").
#pragma once

#include <QString>
#include <QStringList>

namespace hushwren {

struct BuildSettings {
    QString defaultServer;      // as configured, not yet normalised; may be empty
    QString defaultCode;        // may be empty
    QString policyKey;          // b64 of the 32-byte Ed25519 key that signs policies and tickets
    QString exampleServer;      // shown in the address prompt
    QStringList routeList;      // entry address, then the retired default address; empty or two entries
    QStringList retiredDefaults;  // addresses whose saved connections move to the default service
    QString extraCaFile;        // PEM file; empty for none
    QString stunFallback;       // host of the fallback STUN server (port 3478); empty for none
    QString downloadPage;       // HTTPS address of the page that offers new builds

    // "stun:" + stunFallback + ":3478", or empty when no fallback is set.
    [[nodiscard]] QString stunFallbackUrl() const;

    // The build's values (with the environment's overrides in a local build), read once.
    static const BuildSettings& current();
    // The compiled values and, when `useEnvironment`, the environment's overrides.
    static BuildSettings load(bool useEnvironment);
};

}  // namespace hushwren
