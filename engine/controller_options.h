// What a ChatController is built with: where its profile keeps data, how it reaches the service,
// the settings of the build, and the clocks and random source (injected by tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "services/connection/api_client.h"
#include "services/connection/build_settings.h"
#include "services/connection/transport_trust.h"
#include "services/rtc/rtc_session.h"
#include "services/store/local_store.h"
#include "services/watch/group_watch.h"

namespace hushwren {

// The application's lifecycle as the controller sees it.
enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// The durations of connectivity supervision and the other timers (tests shorten some).
struct SupervisionDurations {
    std::chrono::milliseconds networkDebounce{750};
    std::chrono::milliseconds healthInterval{60000};
    std::chrono::milliseconds policyRetry{30000};
    std::chrono::milliseconds notificationPoll{15000};
    std::chrono::milliseconds peerRetry{2000};
    std::chrono::milliseconds policyRefresh{300000};
    std::chrono::milliseconds syncDebounce{250};
    std::chrono::milliseconds watchSync{250};
    GroupWatchTimings watch;  // of every chat space's watch
};

struct ChatControllerOptions {
    LocalStoreOptions store;
    // The build's settings: default service, policy key, example address, route list, extra CA.
    BuildSettings settings = BuildSettings::current();
    // Certificate authorities trusted for service connections, in addition to the system's.
    std::optional<TransportTrust> trust;
    // Makes the service client; the default builds an ApiClient with the transport selection of
    // the build (and `trust` when given).
    std::function<std::shared_ptr<ApiClient>(ApiClientOptions)> apiFactory;
    // Directory of the voice media store; empty: "voice-v1" beside the database.
    QString mediaDirectory;
    // Whether to follow the application's lifecycle (QGuiApplication's state); off for tools.
    bool observeApplication = true;
    // The application's current lifecycle state, none when unknown; default: QGuiApplication's
    // when observed.
    std::function<std::optional<AppLifecycleState>()> applicationState;
    // Whether to create the platform notification, push and background services.
    bool platformServices = true;
    // Whether to follow the system's network reachability.
    bool watchNetwork = true;
    SupervisionDurations durations;
    // Whether members with the same chat open also exchange messages directly (WebRTC).
    bool peerToPeer = true;
    // How the open chat's peer-to-peer session runs (the policy key is always the profile's);
    // default: the build's settings.
    std::function<RtcSessionSettings()> peerSettings;
    std::function<std::int64_t()> wallClock;       // ms since the epoch; default: the system clock
    std::function<std::int64_t()> monotonicClock;  // ms, never goes back; default: a stopwatch
    std::function<std::int64_t(std::int64_t)> random;  // uniform in [0, bound); default: secure random
};

}  // namespace hushwren
