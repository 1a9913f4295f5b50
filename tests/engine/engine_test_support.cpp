/*
 * Test harness for the chat engine. Each Device owns one ChatController, built on a private
 * temporary directory and in-memory secrets. Its options point at the ServiceProcess's policy key
 * and CA file, and its clocks add offsets the test can change while it runs. start, restart and
 * stop create and tear down the controller on the same data. The free helpers open the SQLite
 * files directly to read or alter service and local state, and rewrite the service configuration
 * before sending it SIGHUP.
 */
#include "tests/engine/engine_test_support.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>

#include <sqlite3.h>

#include "services/connection/server_address.h"
#include "services/connection/transport_trust.h"

namespace hushwren::testing {

// dir_ is declared before directory_, so the temporary directory exists when its path is copied.
// Secrets and clock offsets are held in shared_ptr, so every controller created by restart sees
// the same ones.
Device::Device(ServiceProcess& service, std::string name)
    : service_(service),
      name_(std::move(name)),
      directory_(dir_.path()),
      secrets_(std::make_shared<MemorySecretBackend>()),
      shift_(std::make_shared<ClockShift>()) {}

// Same teardown as stop, but any exception from the wait is swallowed, because an exception
// escaping a destructor would terminate the test binary.
Device::~Device() {
    if (controller_) {
        controller_->dispose();
        try {
            await(controller_->closed(), std::chrono::seconds(20));
        } catch (...) {
        }
        controller_.reset();
    }
}

// Built anew for each controller. adjustOptions runs last, so a test can override anything set
// here, including the clocks.
ChatControllerOptions Device::options() {
    ChatControllerOptions options;
    options.store.directory = directory_;
    options.store.secrets = secrets_;
    options.settings = BuildSettings{};
    options.settings.policyKey = QString::fromStdString(service_.policyKey());
    options.settings.exampleServer = QStringLiteral("https://chat.example.org");
    options.trust = TransportTrust::fromFile(QString::fromStdString(service_.caFile()));
    options.observeApplication = false;
    options.platformServices = false;
    options.watchNetwork = false;
    options.peerToPeer = peerSettings.has_value();
    if (peerSettings) options.peerSettings = [settings = *peerSettings] { return settings; };
    auto shift = shift_;
    // The offsets are read on every call, so changing clocks().wall while running moves time
    // immediately; for example, wall = 3600000 makes the device read one hour ahead.
    options.wallClock = [shift] { return QDateTime::currentMSecsSinceEpoch() + shift->wall.load(); };
    auto stopwatch = std::make_shared<QElapsedTimer>();
    stopwatch->start();
    // The stopwatch starts when options() is called, so each restarted controller's monotonic
    // clock begins near zero plus the monotonic offset.
    options.monotonicClock = [shift, stopwatch] { return stopwatch->elapsed() + shift->monotonic.load(); };
    if (adjustOptions) adjustOptions(options);
    return options;
}

void Device::start(bool connect) {
    controller_ = std::make_unique<ChatController>(options());
    await(controller_->initialize());
    // ASSERT_TRUE in a void function returns from start on failure, so the connection step is
    // skipped for a controller that never became ready.
    ASSERT_TRUE(controller_->ready()) << name_ << ": " << controller_->error().value_or("");
    if (!connect) return;
    await(controller_->saveConnection(QString::fromStdString(service_.url()),
                                      QString::fromStdString(service_.accessCode())));
    ASSERT_TRUE(waitOnline()) << name_ << ": " << controller_->error().value_or("(no error)");
}

// Unlike start, this never saves the connection again; it relies on what the same directory
// already stores. With mustStart false, a test can inspect a controller whose initialisation
// failed.
void Device::restart(bool online, bool mustStart) {
    stop();
    controller_ = std::make_unique<ChatController>(options());
    await(controller_->initialize());
    if (!mustStart) return;
    ASSERT_TRUE(controller_->ready()) << name_ << ": " << controller_->error().value_or("");
    if (online) {
        ASSERT_TRUE(waitOnline()) << name_ << ": " << controller_->error().value_or("(no error)");
    }
}

// The controller is disposed and awaited before reset, so the store is closed before the same
// directory is opened again.
void Device::stop() {
    if (!controller_) return;
    controller_->dispose();
    await(controller_->closed(), std::chrono::seconds(20));
    controller_.reset();
}

bool Device::waitOnline(std::chrono::milliseconds limit) {
    return runUntil([&] { return controller_->online() && controller_->participationAllowed(); }, limit);
}

// Polls the group list until a matching ID appears or the limit passes; if none appears, it throws
// rather than returning an empty Group.
Group Device::group(const std::string& groupId, std::chrono::milliseconds limit) {
    std::optional<Group> found;
    runUntil(
        [&] {
            for (const auto& g : controller_->groups()) {
                if (g.groupId == groupId) found = g;
            }
            return found.has_value();
        },
        limit);
    if (!found) throw std::runtime_error(name_ + " has no group " + groupId);
    return *found;
}

std::vector<std::string> Device::texts() const {
    std::vector<std::string> texts;
    for (const auto& message : controller_->messages()) texts.push_back(message.text);
    return texts;
}

// Every other device parses the same encoded link, and each join is awaited in turn.
std::string makeGroupWith(Device& owner, std::vector<Device*> others, const std::string& name) {
    const Group group = await(owner->createGroup(name));
    const Invite invite = await(owner->createInvite(group));
    const std::string link = invite.encode();
    for (Device* other : others) {
        const Invite parsed = (*other)->parseInvite(link);
        const Group joined = await((*other)->join(parsed));
        EXPECT_EQ(joined.groupId, group.groupId);
    }
    return group.groupId;
}

namespace {

// Owns one SQLite connection for the length of a helper call. The 10 s busy timeout lets
// statements wait while the running service holds a lock, instead of failing at once with
// SQLITE_BUSY.
struct ServiceDatabase {
    explicit ServiceDatabase(const ServiceProcess& service) : ServiceDatabase((service.dataDir() / "service.db").string()) {}
    explicit ServiceDatabase(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
        sqlite3_busy_timeout(db, 10000);
    }
    ~ServiceDatabase() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

// SQLite allocates the error text, so it is copied before sqlite3_free and then thrown as
// runtime_error.
void execute(ServiceDatabase& database, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(database.db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error("SQL failed: " + text);
    }
}

}  // namespace

void runLocalSql(Device& device, const std::string& sql) {
    ServiceDatabase database(QDir(device.directory()).filePath(QStringLiteral("vellamor-v1.db")).toStdString());
    execute(database, sql);
}

void runServiceSql(const ServiceProcess& service, const std::string& sql) {
    ServiceDatabase database(service);
    execute(database, sql);
}

// Returns "" when preparation fails, when there is no row, or when the first column is NULL; no
// error is raised for a bad query.
std::string serviceValue(const ServiceProcess& service, const std::string& sql) {
    ServiceDatabase database(service);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database.db, sql.c_str(), -1, &statement, nullptr);
    std::string text;
    if (statement && sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0)) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
}

std::string serviceEnvelope(const ServiceProcess& service, const std::string& groupId, std::int64_t seq) {
    ServiceDatabase database(service);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database.db, "SELECT envelope FROM messages WHERE groupId = ?1 AND seq = ?2", -1, &statement,
                       nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the group ID, so the binding does not depend on the
    // string's lifetime.
    sqlite3_bind_text(statement, 1, groupId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, seq);
    std::string text;
    if (sqlite3_step(statement) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return text;
}

// A missing or unparsable file starts from an empty object. A dotted key walks nested objects:
// "limits.max" sets config["limits"]["max"], and operator[] creates the intermediate levels.
void reconfigureService(ServiceProcess& service, const std::string& key, const Json& value) {
    const auto path = service.dataDir() / "config.json";
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    Json config = parseJson(buffer.str()).value_or(Json::object());
    Json* node = &config;
    std::string rest = key;
    for (auto dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
        node = &(*node)[rest.substr(0, dot)];
        rest = rest.substr(dot + 1);
    }
    (*node)[rest] = value;
    std::ofstream(path) << config.dump(2);
    // The 300 ms settle gives the service time to reload before the test continues.
    service.signal(SIGHUP);
    settle(std::chrono::milliseconds(300));
}

// Scans from the end so the most recent match wins. The pointer refers into the list returned by
// messages(), so it should be used before the controller changes that list.
const ChatMessage* messageWithText(Device& device, const std::string& text) {
    const auto& messages = device->messages();
    const auto found = std::find_if(messages.rbegin(), messages.rend(), [&](const ChatMessage& m) { return m.text == text; });
    return found == messages.rend() ? nullptr : &*found;
}

}  // namespace hushwren::testing
