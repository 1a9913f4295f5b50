// The store in a PostgreSQL database (through libpq), for several service instances that share one
// database. Everything that must hold across instances is decided by the database: changes to a
// group take its row lock (`groupForUpdate`), so sequence numbers stay gap-free and ordered and a
// message, invite, rotation or leave ID is recorded once; replay nonces are a primary key; a
// device's daily usage is read under a lock of that device held to the end of the transaction.
// The schema is created or upgraded at start under an advisory lock, so instances that start
// together do not race. Every transaction is durable once COMMIT returns (synchronous commit).
//
// One connection, used from the service's event-loop thread; a connection that broke is opened
// again before the next statement outside a transaction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/service/store.h"

struct pg_conn;
struct pg_result;

namespace hushwren::server {

// The connection string with its password (key "password" or the URI's user information) replaced
// by "***", for logs and error texts.
std::string redactConnectionUrl(std::string_view url);

// One statement parameter in text form; none is SQL NULL; bytes go in binary form.
struct PgParam {
    PgParam(std::int64_t v) : value(std::to_string(v)) {}  // NOLINT(google-explicit-constructor)
    PgParam(int v) : value(std::to_string(v)) {}           // NOLINT(google-explicit-constructor)
    PgParam(bool v) : value(v ? "1" : "0") {}              // NOLINT(google-explicit-constructor)
    PgParam(const std::string& v) : value(v) {}            // NOLINT(google-explicit-constructor)
    PgParam(const char* v) : value(std::string(v)) {}      // NOLINT(google-explicit-constructor)
    PgParam(const std::optional<std::string>& v) : value(v) {}  // NOLINT(google-explicit-constructor)
    PgParam(ByteView v) : value(std::string(reinterpret_cast<const char*>(v.data()), v.size())), binary(true) {}  // NOLINT
    std::optional<std::string> value;
    bool binary = false;
};

// The rows of one statement's answer.
class PgRows {
public:
    explicit PgRows(pg_result* result) : result_(result) {}
    ~PgRows();
    PgRows(PgRows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgRows& operator=(PgRows&&) = delete;
    PgRows(const PgRows&) = delete;
    PgRows& operator=(const PgRows&) = delete;

    [[nodiscard]] int size() const;
    [[nodiscard]] std::int64_t affected() const;  // rows changed by an INSERT, UPDATE or DELETE
    [[nodiscard]] bool isNull(int row, int column) const;
    [[nodiscard]] std::string text(int row, int column) const;
    [[nodiscard]] std::optional<std::string> optionalText(int row, int column) const;
    [[nodiscard]] std::int64_t integer(int row, int column) const;
    [[nodiscard]] Bytes bytes(int row, int column) const;  // a bytea column

private:
    pg_result* result_;
};

class PgConnection {
public:
    // Connects (raises DatabaseError with the redacted connection string when it cannot).
    explicit PgConnection(std::string url);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs one statement with parameters ($1, $2, …), prepared once per connection.
    PgRows run(const std::string& sql, const std::vector<PgParam>& params = {});
    // Runs statements without parameters (schema, transaction control); the command tag of the
    // last one (for example "ROLLBACK" when a COMMIT found its transaction failed).
    std::string execute(const std::string& sql);
    // Reconnects when the connection broke (only outside a transaction).
    void ensureOpen();
    [[nodiscard]] pg_conn* native() const { return conn_; }

private:
    [[noreturn]] void fail(const std::string& what, pg_result* result);
    std::string url_;
    pg_conn* conn_ = nullptr;
    std::map<std::string, std::string, std::less<>> prepared_;  // SQL text → statement name
};

class PgStore final : public Store {
public:
    // Connects and creates or upgrades the schema under an advisory lock.
    explicit PgStore(const std::string& url);

    [[nodiscard]] PgConnection& connection() { return pg_; }
    // Sends an event to the instances that listen (see PgEvents); inside a transaction it goes out
    // when that commits.
    void notify(const std::string& payload);
    // Keeps a signal for the instance that holds its recipient's socket and announces it by its ID.
    void relaySignal(const std::string& groupId, const std::string& deviceId, const std::string& frame,
                     std::int64_t now);
    // The relayed signal, taken out (none when another instance took it or it expired).
    std::optional<std::string> takeSignal(std::int64_t signalId);

    void begin() override;
    void beginBatch() override;
    void commit() override;
    void rollback() noexcept override;

    std::optional<DeviceRow> device(const std::string& deviceId) override;
    void noteDeviceHeaders(const DeviceRow& headers) override;
    bool enrollDevice(const std::string& deviceId, const std::string& displayName,
                      const std::optional<std::string>& encryptionPublicKey) override;
    std::vector<std::string> activeGroupIdsOf(const std::string& deviceId) override;
    std::optional<GroupRow> group(const std::string& groupId) override;
    std::optional<GroupRow> groupForUpdate(const std::string& groupId) override;
    void insertGroup(const GroupRow& group) override;
    void updateGroup(const GroupRow& group) override;
    std::optional<MembershipRow> membership(const std::string& groupId, const std::string& deviceId) override;
    void upsertMembership(const MembershipRow& membership) override;
    std::vector<MemberView> activeMembers(const std::string& groupId) override;
    std::int64_t activeMemberCount(const std::string& groupId) override;
    void resetGrantsOf(const std::string& deviceId) override;
    std::optional<LogEntry> messageById(const std::string& groupId, const std::string& messageId) override;
    void appendMessage(const std::string& groupId, const LogEntry& entry, const std::string& senderId,
                       std::int64_t keyEpoch) override;
    std::vector<LogEntry> page(const std::string& groupId, std::int64_t after, std::int64_t floor,
                               std::int64_t limit) override;
    void putWrappedKey(const std::string& groupId, std::int64_t keyEpoch, const std::string& recipientId,
                       const std::string& recipientKey, const std::string& wrappedKey) override;
    std::optional<std::string> wrappedKey(const std::string& groupId, std::int64_t keyEpoch,
                                          const std::string& recipientId, const std::string& recipientKey) override;
    std::optional<RotationRow> rotation(const std::string& groupId, const std::string& rotationId) override;
    void recordRotation(const std::string& groupId, const std::string& rotationId, std::int64_t toEpoch,
                        const std::string& requestHash, std::int64_t now) override;
    std::optional<InviteRow> invite(const std::string& groupId, const std::string& inviteId) override;
    void insertInvite(const InviteRow& invite, std::int64_t now) override;
    void setInviteUses(const std::string& groupId, const std::string& inviteId, std::int64_t uses) override;
    void revokeInvite(const std::string& groupId, const std::string& inviteId) override;
    void revokeInvitesBelowEpoch(const std::string& groupId, std::int64_t keyEpoch) override;
    std::optional<InviteCodeRow> inviteCode(const std::string& lookupHash) override;
    void insertInviteCode(const InviteCodeRow& code, std::int64_t now) override;
    std::optional<MediaRow> media(const std::string& groupId, const std::string& mediaId) override;
    void insertMedia(const std::string& groupId, const MediaRow& media, const std::string& uploaderId,
                     std::int64_t now) override;
    std::int64_t deleteMediaBefore(std::int64_t cutoff) override;
    bool recordNonce(const std::string& key, std::int64_t expiresAt) override;
    void pruneNonces(std::int64_t now) override;
    Usage usage(const std::string& deviceId, std::int64_t day) override;
    void addUsage(const std::string& deviceId, std::int64_t day, std::int64_t writes,
                  std::int64_t mediaBytes) override;

private:
    void migrate();
    PgRows run(const std::string& sql, const std::vector<PgParam>& params = {});
    PgConnection pg_;
    int depth_ = 0;  // open transaction and savepoints
};

// The events of the instances that share a database (LISTEN/NOTIFY on one channel): each instance
// listens on a connection of its own and publishes through its store's connection, so it can tell
// its own events from the others'. Payloads carry identifiers only, never content.
class PgEvents {
public:
    PgEvents(PgStore& store, std::string url);
    // The descriptor to wait on for incoming events.
    [[nodiscard]] int socket() const;
    // Reads what arrived and hands each payload from another instance to `handle`; false when
    // the connection broke (see reconnect).
    bool drain(const std::function<void(const std::string&)>& handle);
    // Connects again and listens anew; raises DatabaseError when it cannot.
    void reconnect();

    static constexpr const char* kChannel = "hushwren_events";

private:
    PgStore& store_;
    std::string url_;
    std::unique_ptr<PgConnection> listener_;
};

}  // namespace hushwren::server
