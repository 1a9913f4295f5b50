// `hushwren-service run`: loads the configuration and keys, opens the database, listens, prints
// the ready line and serves until SIGINT or SIGTERM. SIGHUP re-reads the configuration file: the
// policy, access code, limits, quotas and ICE settings take effect at once (sockets whose client
// no longer satisfies the policy are told and closed); the listen address and the key and
// certificate files need a restart.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>

#include "core/crypto_service.h"
#include "server/service/commands.h"
#include "server/service/config.h"
#include "server/service/http_server.h"
#include "server/service/log.h"
#include "server/service/pg_store.h"
#include "server/service/policy_issuer.h"
#include "server/service/service_api.h"
#include "server/service/socket_hub.h"
#include "server/service/store.h"

namespace hushwren::server {
namespace {

// Milliseconds since the Unix epoch from the system clock; handed to CryptoService and ServiceApi
// as their clock.
std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// options.listen, when set, replaces whatever the file and the overrides gave. SIGHUP calls this
// again, so a reload applies the same command-line overrides on top of the re-read file.
ServiceConfig loadConfig(const RunOptions& options) {
    Json document = readConfigDocument(options.dataDir);
    for (const auto& assignment : options.overrides) applyOverride(document, assignment);
    if (!options.listen.empty()) document["listen"] = options.listen;
    return ServiceConfig::fromJson(document);
}

// "HOST:PORT", with IPv6 literals in brackets.
std::pair<std::string, std::uint16_t> splitListen(const std::string& listen) {
    std::string host;
    std::string port;
    // A bracketed host is split at "]:", so "[::1]:8443" gives host "::1" and port "8443".
    if (!listen.empty() && listen.front() == '[') {
        const auto close = listen.find("]:");
        if (close == std::string::npos) throw ConfigError("\"listen\" must be HOST:PORT, got \"" + listen + "\"");
        host = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else {
        const auto colon = listen.rfind(':');
        if (colon == std::string::npos || listen.find(':') != colon) {
            throw ConfigError("\"listen\" must be HOST:PORT, got \"" + listen + "\"");
        }
        host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    // The length and digit-only checks run before stoi, so stoi can neither throw nor overflow
    // here; "0" passes and "65536" is refused.
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        throw ConfigError("\"listen\" must be HOST:PORT, got \"" + listen + "\"");
    }
    return {host, static_cast<std::uint16_t>(std::stoi(port))};
}

std::string urlHost(const std::string& listenHost, const tcp::endpoint& bound, const ServiceConfig& config) {
    const bool wildcard = bound.address().is_unspecified();
    std::string host = wildcard ? config.hosts.front() : listenHost;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host;
}

void configureTls(ssl::context& tls, const std::filesystem::path& dir, const ServiceConfig& config) {
    // TLS 1.2 is made the floor both by the option flags and by the OpenSSL minimum-version call.
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // Both paths resolve against the data directory and are read only here, at startup, so
    // changing these files needs a restart.
    tls.use_certificate_chain_file(resolveInDataDir(dir, config.certificateFile).string());
    tls.use_private_key_file(resolveInDataDir(dir, config.keyFile).string(), ssl::context::pem);
}

// Raises the soft open-files limit to the hard one (the common soft limit of 1,024 is far below
// what a service needs) and returns the limit in force.
std::size_t raiseOpenFilesLimit() {
    rlimit limit{};
    // If the limit cannot be read, 1,024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A failed raise leaves the original soft limit as the result.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited or very large limit is capped at 2^20 (1,048,576), so the number handed to
    // HttpServer stays finite.
    constexpr rlim_t kEnough = 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur == RLIM_INFINITY ? kEnough : std::min(limit.rlim_cur, kEnough));
}

}  // namespace

// Builds the components in dependency order, serves on one thread until a stop signal, then
// flushes and closes down. Returns 0 after a signal-driven stop; errors while loading the
// configuration or starting up propagate as exceptions.
int runService(const RunOptions& options) {
    ServiceConfig config = loadConfig(options);
    const auto dir = options.dataDir;
    const CryptoService crypto(wallClockMs);
    const PolicyIssuer issuer(crypto,
                              PolicyIssuer::loadKey(crypto, resolveInDataDir(dir, config.policySigningKeyFile)));
    const auto store = openStore(config, dir);
    // Non-null only for the SQLite store; it selects the form of the group commit and the
    // checkpoint at shutdown.
    auto* const sqlite = dynamic_cast<SqliteStore*>(store.get());
    SocketHub hub;
    ServiceApi api(config, *store, hub, issuer, crypto, wallClockMs);

    // The concurrency hint of one matches the single thread that calls io.run(), on which every
    // handler below runs.
    asio::io_context io(1);
    ssl::context tls(ssl::context::tls_server);
    configureTls(tls, dir, config);
    // The requests of one turn share a transaction: on SQLite with one sync of its log after the
    // commit, on a database server with its commit (durable when it returns).
    auto commit = sqlite ? std::make_unique<GroupCommit>(io, sqlite->db()) : std::make_unique<GroupCommit>(io, *store);
    // The API and the HTTP server share this GroupCommit, so the writes of requests handled in one
    // turn are batched together.
    api.useGroupCommit(*commit);
    // Raised before the server is built, because the resulting limit is passed to it and sets its
    // connection cap.
    const std::size_t openFiles = raiseOpenFilesLimit();
    HttpServer server(io, tls, api, hub, *commit, openFiles);
    const auto [host, port] = splitListen(config.listen);
    // The endpoint actually bound is kept, so the ready line reports the real port, also when port
    // 0 was configured.
    const tcp::endpoint bound = server.listen(host, port);
    server.start();

    // Instances on a shared database tell each other what changed, so that a post through one
    // wakes the sockets open on another.
    std::unique_ptr<PgEvents> events;
    std::unique_ptr<asio::posix::stream_descriptor> eventSocket;
    asio::steady_timer eventRetry(io);
    std::function<void()> waitForEvents;
    std::function<void()> retryEvents;
    // Only a PgStore gets cross-instance events; otherwise these stay empty, and the stop handler
    // checks eventSocket before cancelling it.
    if (auto* pg = dynamic_cast<PgStore*>(store.get())) {
        events = std::make_unique<PgEvents>(*pg, config.storage.url);
        // Local hub changes are broadcast as a small JSON object. A failed notification is only
        // logged, so the local change still stands.
        hub.setRelay([pg](const std::string& event, const std::string& groupId, const std::string& deviceId) {
            try {
                pg->notify(dumpJson(Json{{"event", event}, {"groupId", groupId}, {"deviceId", deviceId}}));
            } catch (const std::exception& error) {
                logLine(std::string("telling the other instances failed: ") + error.what());
            }
        });
        hub.setSignalRelay([pg](const std::string& groupId, const std::string& deviceId, const std::string& frame) {
            try {
                pg->relaySignal(groupId, deviceId, frame, wallClockMs());
            } catch (const std::exception& error) {
                logLine(std::string("relaying a signal failed: ") + error.what());
            }
        });
        // Handles one notification from another instance. A malformed payload is dropped, and a
        // missing or non-string field reads as an empty string.
        const auto deliver = [&hub, pg](const std::string& payload) {
            const auto event = parseJson(payload);
            if (!event || !event->is_object()) return;
            const auto text = [&](const char* key) {
                const auto it = event->find(key);
                return it != event->end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            const auto kind = text("event");
            const auto groupId = text("groupId");
            const auto deviceId = text("deviceId");
            if (kind != "signal") {
                hub.deliver(kind, groupId, deviceId);
                return;
            }
            // Only the instance that holds the recipient's socket takes the signal.
            const auto devices = hub.signalingDevices(groupId);
            // A signal event must also carry an integer signalId, and the frame is taken from the
            // database only when this instance has the recipient's signaling socket for the group.
            const auto id = event->find("signalId");
            if (id == event->end() || !id->is_number_integer() ||
                std::find(devices.begin(), devices.end(), deviceId) == devices.end()) {
                return;
            }
            try {
                // An empty result sends nothing.
                if (const auto frame = pg->takeSignal(id->get<std::int64_t>())) {
                    hub.sendToLocalSignaling(groupId, deviceId, *frame);
                }
            } catch (const std::exception& error) {
                logLine(std::string("reading a relayed signal failed: ") + error.what());
            }
        };
        // Waits for the event connection's socket to become readable, drains every pending
        // notification through deliver, and re-arms. The reference captures rely on runService's
        // locals outliving io.run().
        waitForEvents = [&, deliver] {
            eventSocket->async_wait(
                asio::posix::stream_descriptor::wait_read, [&, deliver](const beast::error_code& error) {
                    // Cancellation comes from the stop handler and must not start a reconnect.
                    if (error == asio::error::operation_aborted) return;
                    // drain returning false is treated like a socket error: the connection is
                    // taken as broken.
                    if (!error && events->drain(deliver)) {
                        waitForEvents();
                        return;
                    }
                    logLine("the event connection to the database broke; connecting again");
                    retryEvents();
                });
        };
        // Retries once a second until reconnect succeeds, then resumes waiting on a new descriptor
        // for the new connection's socket.
        retryEvents = [&] {
            eventRetry.expires_after(std::chrono::seconds(1));
            eventRetry.async_wait([&](const beast::error_code& error) {
                if (error) return;
                try {
                    events->reconnect();
                    // The descriptor is duplicated because a stream_descriptor closes the one it
                    // owns, while the database connection keeps its own.
                    eventSocket = std::make_unique<asio::posix::stream_descriptor>(io, ::dup(events->socket()));
                } catch (const std::exception& failure) {
                    logLine(std::string("the event connection failed: ") + failure.what());
                    retryEvents();
                    return;
                }
                waitForEvents();
            });
        };
        eventSocket = std::make_unique<asio::posix::stream_descriptor>(io, ::dup(events->socket()));
        waitForEvents();
    }

    // Periodic upkeep, once now and then every minute.
    asio::steady_timer upkeep(io);
    // Runs one pass at once, then re-arms every minute. A failed pass is logged and the timer is
    // set again anyway, so later passes still run.
    std::function<void()> scheduleUpkeep = [&] {
        try {
            commit->join();
            api.maintain();
        } catch (const std::exception& error) {
            logLine(std::string("upkeep failed: ") + error.what());
        }
        upkeep.expires_after(std::chrono::minutes(1));
        upkeep.async_wait([&](const beast::error_code& error) {
            // A cancelled timer, as on stop, ends the chain.
            if (!error) scheduleUpkeep();
        });
    };
    scheduleUpkeep();

    asio::steady_timer grace(io);
    asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    // Stopping the server and cancelling the upkeep timer, the retry timer and the event wait
    // leave no handler that re-arms itself, so only the grace timer keeps the loop alive.
    stopSignals.async_wait([&](const beast::error_code& error, int signal) {
        if (error) return;
        logLine("stopping on signal " + std::to_string(signal));
        server.stop();
        upkeep.cancel();
        eventRetry.cancel();
        if (eventSocket) eventSocket->cancel();
        // Give open sockets a moment to send their close frames, then stop the loop.
        grace.expires_after(std::chrono::milliseconds(300));
        grace.async_wait([&](const beast::error_code&) { io.stop(); });
    });
    asio::signal_set reloadSignal(io, SIGHUP);
    // Each SIGHUP reloads through the same loadConfig as at startup. A file that fails to load is
    // logged and never reaches the API, and the handler re-arms for the next SIGHUP either way.
    std::function<void()> awaitReload = [&] {
        reloadSignal.async_wait([&](const beast::error_code& error, int) {
            if (error) return;
            try {
                api.reconfigure(loadConfig(options));
                logLine("configuration reloaded");
            } catch (const std::exception& e) {
                logLine(std::string("configuration not reloaded: ") + e.what());
            }
            awaitReload();
        });
    };
    awaitReload();

    // The ready line is one JSON object on stdout, printed only after listening succeeded, giving
    // the URL, policy key, access code and absolute CA file path.
    Json ready = Json::object();
    ready["event"] = "ready";
    ready["url"] = "https://" + urlHost(host, bound, config) + ":" + std::to_string(bound.port());
    ready["policyKey"] = issuer.publicKey();
    ready["accessCode"] = config.accessCode;
    ready["caFile"] = std::filesystem::absolute(resolveInDataDir(dir, config.caFile)).string();
    std::cout << dumpJson(ready) << std::endl;
    logLine("listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()) + " (open files " +
            std::to_string(openFiles) + ", at most " + std::to_string(server.connectionCap()) + " connections)");

    // Returns once the stop handler's grace timer calls io.stop().
    io.run();
    // Commits any batched writes still pending once the loop has ended.
    commit->flush();
    // Sockets still registered belong to the loop that just ended; release them while it exists.
    hub.clear();
    // On SQLite the database is checkpointed before exit.
    if (sqlite) sqlite->db().checkpoint();
    logLine("stopped");
    return 0;
}

}  // namespace hushwren::server
