#include "server/service/pg_store.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "server/service/store_rows.h"

namespace hushwren::server {
namespace {

constexpr int kSchemaVersion = 1;
// Advisory lock keys: the schema, and (with a device's hash) a device's daily usage.
constexpr std::int64_t kSchemaLock = 0x48575201;
constexpr int kUsageLockClass = 0x4857;

constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE devices(
  deviceId TEXT PRIMARY KEY,
  publicKey TEXT NOT NULL,
  displayName TEXT NOT NULL DEFAULT '',
  encryptionPublicKey TEXT,
  clientBuild BIGINT NOT NULL,
  protocolVersion BIGINT NOT NULL,
  privacyEpoch BIGINT NOT NULL);
CREATE TABLE groups(
  groupId TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  ownerId TEXT NOT NULL,
  createdAt BIGINT NOT NULL,
  lastSeq BIGINT NOT NULL,
  keyEpoch BIGINT NOT NULL,
  protocolVersion BIGINT NOT NULL,
  privacyEpoch BIGINT NOT NULL,
  minClientBuild BIGINT NOT NULL,
  rekeyRequired BIGINT NOT NULL,
  membershipRevision BIGINT NOT NULL,
  closed BIGINT NOT NULL,
  mediaBytes BIGINT NOT NULL);
CREATE TABLE memberships(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  deviceId TEXT NOT NULL REFERENCES devices(deviceId),
  active BIGINT NOT NULL,
  joinedAt BIGINT NOT NULL,
  historySince BIGINT NOT NULL,
  grantedKeyEpoch BIGINT NOT NULL,
  ackedSeq BIGINT NOT NULL,
  leaveId TEXT,
  PRIMARY KEY(groupId, deviceId));
CREATE INDEX memberships_by_device ON memberships(deviceId, active);
CREATE TABLE messages(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  seq BIGINT NOT NULL,
  messageId TEXT NOT NULL,
  senderId TEXT NOT NULL,
  keyEpoch BIGINT NOT NULL,
  envelope TEXT NOT NULL,
  storedAt BIGINT NOT NULL,
  UNIQUE(groupId, seq),
  UNIQUE(groupId, messageId));
CREATE TABLE wrapped_keys(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  keyEpoch BIGINT NOT NULL,
  recipientId TEXT NOT NULL,
  recipientKey TEXT NOT NULL,
  wrappedKey TEXT NOT NULL,
  PRIMARY KEY(groupId, keyEpoch, recipientId));
CREATE TABLE rotations(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  rotationId TEXT NOT NULL,
  toEpoch BIGINT NOT NULL,
  requestHash TEXT NOT NULL,
  appliedAt BIGINT NOT NULL,
  PRIMARY KEY(groupId, rotationId));
CREATE TABLE invites(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  inviteId TEXT NOT NULL,
  creatorId TEXT NOT NULL,
  secretHash TEXT NOT NULL,
  expiresAt BIGINT NOT NULL,
  maxUses BIGINT NOT NULL,
  uses BIGINT NOT NULL,
  keyEpoch BIGINT NOT NULL,
  revoked BIGINT NOT NULL,
  createdAt BIGINT NOT NULL,
  PRIMARY KEY(groupId, inviteId));
CREATE TABLE invite_codes(
  lookupHash TEXT PRIMARY KEY,
  groupId TEXT NOT NULL,
  inviteId TEXT NOT NULL,
  nonce TEXT NOT NULL,
  ciphertext TEXT NOT NULL,
  createdAt BIGINT NOT NULL,
  FOREIGN KEY(groupId, inviteId) REFERENCES invites(groupId, inviteId));
CREATE TABLE media(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  mediaId TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size BIGINT NOT NULL,
  ciphertext BYTEA NOT NULL,
  uploaderId TEXT NOT NULL,
  storedAt BIGINT NOT NULL,
  PRIMARY KEY(groupId, mediaId));
CREATE INDEX media_by_age ON media(storedAt);
CREATE TABLE nonces(
  nonceKey TEXT PRIMARY KEY,
  expiresAt BIGINT NOT NULL);
CREATE INDEX nonces_by_expiry ON nonces(expiresAt);
CREATE TABLE signals(
  signalId BIGSERIAL PRIMARY KEY,
  groupId TEXT NOT NULL,
  deviceId TEXT NOT NULL,
  frame TEXT NOT NULL,
  createdAt BIGINT NOT NULL);
CREATE INDEX signals_by_age ON signals(createdAt);
CREATE TABLE usage(
  deviceId TEXT NOT NULL,
  day BIGINT NOT NULL,
  writes BIGINT NOT NULL,
  mediaBytes BIGINT NOT NULL,
  PRIMARY KEY(deviceId, day));
)sql";

// Positions of the readers in store_rows.h, for PostgreSQL answers.
DeviceRow readDevice(const PgRows& r, int row, int first = 0) {
    DeviceRow d;
    d.deviceId = r.text(row, first);
    d.publicKey = r.text(row, first + 1);
    d.displayName = r.text(row, first + 2);
    d.encryptionPublicKey = r.optionalText(row, first + 3);
    d.clientBuild = r.integer(row, first + 4);
    d.protocolVersion = r.integer(row, first + 5);
    d.privacyEpoch = r.integer(row, first + 6);
    return d;
}

MembershipRow readMembership(const PgRows& r, int row, int first = 0) {
    MembershipRow m;
    m.groupId = r.text(row, first);
    m.deviceId = r.text(row, first + 1);
    m.active = r.integer(row, first + 2) != 0;
    m.joinedAt = r.integer(row, first + 3);
    m.historySince = r.integer(row, first + 4);
    m.grantedKeyEpoch = r.integer(row, first + 5);
    m.ackedSeq = r.integer(row, first + 6);
    m.leaveId = r.optionalText(row, first + 7);
    return m;
}

GroupRow readGroup(const PgRows& r, int row) {
    GroupRow g;
    g.groupId = r.text(row, 0);
    g.name = r.text(row, 1);
    g.ownerId = r.text(row, 2);
    g.createdAt = r.integer(row, 3);
    g.lastSeq = r.integer(row, 4);
    g.keyEpoch = r.integer(row, 5);
    g.protocolVersion = r.integer(row, 6);
    g.privacyEpoch = r.integer(row, 7);
    g.minClientBuild = r.integer(row, 8);
    g.rekeyRequired = r.integer(row, 9) != 0;
    g.membershipRevision = r.integer(row, 10);
    g.closed = r.integer(row, 11) != 0;
    g.mediaBytes = r.integer(row, 12);
    return g;
}

LogEntry readLogEntry(const PgRows& r, int row) {
    return LogEntry{r.integer(row, 0), r.text(row, 1), r.text(row, 2), r.integer(row, 3)};
}

std::vector<PgParam> groupParams(const GroupRow& g) {
    return {g.groupId,        g.name,          g.ownerId,          g.createdAt,          g.lastSeq,
            g.keyEpoch,       g.protocolVersion, g.privacyEpoch,   g.minClientBuild,     g.rekeyRequired,
            g.membershipRevision, g.closed,    g.mediaBytes};
}

}  // namespace

std::string redactConnectionUrl(std::string_view url) {
    std::string out(url);
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        // postgresql://user:password@host/db?password=...
        const auto authorityStart = scheme + 3;
        const auto authorityEnd = out.find_first_of("/?", authorityStart);
        const auto at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            const auto colon = out.find(':', authorityStart);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
        const auto query = out.find('?');
        if (query != std::string::npos) {
            std::size_t pos = query + 1;
            while (pos < out.size()) {
                const auto amp = out.find('&', pos);
                const auto end = amp == std::string::npos ? out.size() : amp;
                if (out.compare(pos, 9, "password=") == 0) {
                    out.replace(pos + 9, end - pos - 9, "***");
                    pos = pos + 9 + 3;
                } else {
                    pos = end;
                }
                if (pos < out.size() && out[pos] == '&') ++pos;
            }
        }
        return out;
    }
    // key=value pairs; a value may be single-quoted with backslash escapes.
    std::string result;
    std::size_t pos = 0;
    while (pos < out.size()) {
        while (pos < out.size() && out[pos] == ' ') result += out[pos++];
        const auto eq = out.find('=', pos);
        if (eq == std::string::npos) {
            result += out.substr(pos);
            break;
        }
        std::string key = out.substr(pos, eq - pos);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        result += out.substr(pos, eq - pos + 1);
        pos = eq + 1;
        while (pos < out.size() && out[pos] == ' ') result += out[pos++];
        const auto valueStart = pos;
        if (pos < out.size() && out[pos] == '\'') {
            ++pos;
            while (pos < out.size() && out[pos] != '\'') pos += out[pos] == '\\' ? 2 : 1;
            pos = std::min(pos + 1, out.size());
        } else {
            while (pos < out.size() && out[pos] != ' ') ++pos;
        }
        result += key == "password" ? std::string("***") : out.substr(valueStart, pos - valueStart);
    }
    return result;
}

PgRows::~PgRows() {
    if (result_) PQclear(result_);
}

int PgRows::size() const { return PQntuples(result_); }

std::int64_t PgRows::affected() const {
    const char* n = PQcmdTuples(result_);
    std::int64_t value = 0;
    if (n && *n) std::from_chars(n, n + std::strlen(n), value);
    return value;
}

bool PgRows::isNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::string PgRows::text(int row, int column) const {
    return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::optional<std::string> PgRows::optionalText(int row, int column) const {
    if (isNull(row, column)) return std::nullopt;
    return text(row, column);
}

std::int64_t PgRows::integer(int row, int column) const {
    const char* v = PQgetvalue(result_, row, column);
    const auto length = static_cast<std::size_t>(PQgetlength(result_, row, column));
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(v, v + length, value);
    if (ec != std::errc() || end != v + length) throw DatabaseError("the database returned a malformed integer");
    return value;
}

Bytes PgRows::bytes(int row, int column) const {
    std::size_t length = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &length);
    if (!raw) throw DatabaseError("the database returned malformed bytes");
    Bytes out(raw, raw + length);
    PQfreemem(raw);
    return out;
}

PgConnection::PgConnection(std::string url) : url_(std::move(url)) {
    conn_ = PQconnectdb(url_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
        // libpq's message names the server and the user, never the password.
        std::string message = PQerrorMessage(conn_);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        PQfinish(conn_);
        conn_ = nullptr;
        throw DatabaseError("cannot connect to the PostgreSQL database " + redactConnectionUrl(url_) + ": " + message);
    }
    // Notices (an existing table, a dropped savepoint) are of no use to the service's log.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
    if (conn_) PQfinish(conn_);
}

void PgConnection::ensureOpen() {
    if (PQstatus(conn_) == CONNECTION_OK) return;
    PQreset(conn_);
    prepared_.clear();
    if (PQstatus(conn_) != CONNECTION_OK) {
        throw DatabaseError("the connection to the PostgreSQL database " + redactConnectionUrl(url_) + " is lost");
    }
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

void PgConnection::fail(const std::string& what, PGresult* result) {
    // Only the primary message: the detail may quote stored values.
    std::string message;
    std::string state;
    if (result) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        if (primary) message = primary;
        if (code) {
            state = code;
            message += " (" + state + ")";
        }
        PQclear(result);
    }
    if (message.empty()) {
        message = PQerrorMessage(conn_);
        while (!message.empty() && message.back() == '\n') message.pop_back();
    }
    // unique_violation, serialization_failure, deadlock_detected, lock_not_available
    if (state == "23505" || state == "40001" || state == "40P01" || state == "55P03") {
        throw StoreConflict(what + ": " + message);
    }
    throw DatabaseError(what + ": " + message);
}

PgRows PgConnection::run(const std::string& sql, const std::vector<PgParam>& params) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        const std::string name = "s" + std::to_string(prepared_.size() + 1);
        PGresult* prepared = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
        if (PQresultStatus(prepared) != PGRES_COMMAND_OK) fail("preparing a statement failed", prepared);
        PQclear(prepared);
        it = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    values.reserve(params.size());
    for (const auto& p : params) {
        values.push_back(p.value ? p.value->data() : nullptr);
        lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
        formats.push_back(p.binary ? 1 : 0);
    }
    PGresult* result = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()), values.data(),
                                      lengths.data(), formats.data(), 0);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("a statement failed", result);
    return PgRows(result);
}

std::string PgConnection::execute(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("a statement failed", result);
    std::string tag = PQcmdStatus(result);
    PQclear(result);
    return tag;
}

PgStore::PgStore(const std::string& url) : pg_(url) { migrate(); }

void PgStore::migrate() {
    // Instances that start together wait for each other here; the first creates the schema.
    StoreTransaction tx(*this);
    run("SELECT pg_advisory_xact_lock($1::bigint)", {kSchemaLock});
    pg_.execute("CREATE TABLE IF NOT EXISTS schema_version(version BIGINT NOT NULL)");
    auto rows = run("SELECT version FROM schema_version");
    const std::int64_t current = rows.size() > 0 ? rows.integer(0, 0) : 0;
    if (current > kSchemaVersion) {
        throw DatabaseError("the database was written by a newer service (schema " + std::to_string(current) + ")");
    }
    if (current < 1) pg_.execute(kSchemaV1);
    run("DELETE FROM schema_version");
    run("INSERT INTO schema_version(version) VALUES($1::bigint)", {std::int64_t{kSchemaVersion}});
    tx.commit();
}

PgRows PgStore::run(const std::string& sql, const std::vector<PgParam>& params) {
    if (depth_ == 0) pg_.ensureOpen();
    return pg_.run(sql, params);
}

void PgStore::begin() {
    if (depth_ == 0) {
        pg_.ensureOpen();
        pg_.execute("BEGIN");
    } else {
        pg_.execute("SAVEPOINT s" + std::to_string(depth_));
    }
    ++depth_;
}

void PgStore::beginBatch() {
    if (depth_ > 0) {
        begin();
        return;
    }
    pg_.ensureOpen();
    // Another instance's batch may hold a row this one waits for while waiting for one of this
    // batch's: a short bound on waits ends that quickly (the request then runs again in a fresh
    // batch, see ServiceApi::route) instead of after the server's deadlock check.
    pg_.execute("BEGIN; SET LOCAL lock_timeout = '50ms'");
    ++depth_;
}

void PgStore::commit() {
    --depth_;
    if (depth_ == 0) {
        // A transaction that a failed statement ended is rolled back by COMMIT, without an error.
        if (pg_.execute("COMMIT") != "COMMIT") throw DatabaseError("the transaction failed and was rolled back");
    } else {
        pg_.execute("RELEASE SAVEPOINT s" + std::to_string(depth_));
    }
}

void PgStore::rollback() noexcept {
    --depth_;
    try {
        if (depth_ == 0) {
            pg_.execute("ROLLBACK");
        } else {
            pg_.execute("ROLLBACK TO SAVEPOINT s" + std::to_string(depth_) + "; RELEASE SAVEPOINT s" +
                        std::to_string(depth_));
        }
    } catch (const std::exception&) {
        // A broken connection has ended the transaction by itself.
    }
}

std::optional<DeviceRow> PgStore::device(const std::string& deviceId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kDeviceColumns + " FROM devices d WHERE d.deviceId = $1";
    const auto r = run(sql, {deviceId});
    if (r.size() == 0) return std::nullopt;
    return readDevice(r, 0);
}

void PgStore::noteDeviceHeaders(const DeviceRow& h) {
    run("INSERT INTO devices(deviceId, publicKey, displayName, encryptionPublicKey, clientBuild, protocolVersion, "
        "privacyEpoch) VALUES($1, $2, '', NULL, $3, $4, $5) ON CONFLICT(deviceId) DO UPDATE SET "
        "clientBuild = EXCLUDED.clientBuild, protocolVersion = EXCLUDED.protocolVersion, "
        "privacyEpoch = EXCLUDED.privacyEpoch",
        {h.deviceId, h.publicKey, h.clientBuild, h.protocolVersion, h.privacyEpoch});
}

bool PgStore::enrollDevice(const std::string& deviceId, const std::string& displayName,
                           const std::optional<std::string>& encryptionPublicKey) {
    // The old key is read under the row's lock, so that two enrolments never both miss a change.
    const auto before = run("SELECT encryptionPublicKey FROM devices WHERE deviceId = $1 FOR UPDATE", {deviceId});
    run("UPDATE devices SET displayName = $2, encryptionPublicKey = $3 WHERE deviceId = $1",
        {deviceId, displayName, encryptionPublicKey});
    return before.size() > 0 && before.optionalText(0, 0) != encryptionPublicKey;
}

std::vector<std::string> PgStore::activeGroupIdsOf(const std::string& deviceId) {
    const auto r = run(
        "SELECT m.groupId FROM memberships m JOIN groups g ON g.groupId = m.groupId "
        "WHERE m.deviceId = $1 AND m.active = 1 AND g.closed = 0 ORDER BY m.joinedAt, m.groupId",
        {deviceId});
    std::vector<std::string> ids;
    for (int i = 0; i < r.size(); ++i) ids.push_back(r.text(i, 0));
    return ids;
}

std::optional<GroupRow> PgStore::group(const std::string& groupId) {
    static const std::string sql = std::string("SELECT ") + rows::kGroupColumns + " FROM groups WHERE groupId = $1";
    const auto r = run(sql, {groupId});
    if (r.size() == 0) return std::nullopt;
    return readGroup(r, 0);
}

std::optional<GroupRow> PgStore::groupForUpdate(const std::string& groupId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kGroupColumns + " FROM groups WHERE groupId = $1 FOR UPDATE";
    const auto r = run(sql, {groupId});
    if (r.size() == 0) return std::nullopt;
    return readGroup(r, 0);
}

void PgStore::insertGroup(const GroupRow& g) {
    static const std::string sql = std::string("INSERT INTO groups(") + rows::kGroupColumns +
                                   ") VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";
    run(sql, groupParams(g));
}

void PgStore::updateGroup(const GroupRow& g) {
    auto params = groupParams(g);
    params.erase(params.begin() + 3);  // createdAt never changes
    run("UPDATE groups SET name = $2, ownerId = $3, lastSeq = $4, keyEpoch = $5, protocolVersion = $6, "
        "privacyEpoch = $7, minClientBuild = $8, rekeyRequired = $9, membershipRevision = $10, closed = $11, "
        "mediaBytes = $12 WHERE groupId = $1",
        params);
}

std::optional<MembershipRow> PgStore::membership(const std::string& groupId, const std::string& deviceId) {
    static const std::string sql = std::string("SELECT ") + rows::kMembershipColumns +
                                   " FROM memberships m WHERE m.groupId = $1 AND m.deviceId = $2";
    const auto r = run(sql, {groupId, deviceId});
    if (r.size() == 0) return std::nullopt;
    return readMembership(r, 0);
}

void PgStore::upsertMembership(const MembershipRow& m) {
    run("INSERT INTO memberships(groupId, deviceId, active, joinedAt, historySince, grantedKeyEpoch, ackedSeq, "
        "leaveId) VALUES($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT(groupId, deviceId) DO UPDATE SET "
        "active = EXCLUDED.active, joinedAt = EXCLUDED.joinedAt, historySince = EXCLUDED.historySince, "
        "grantedKeyEpoch = EXCLUDED.grantedKeyEpoch, ackedSeq = EXCLUDED.ackedSeq, leaveId = EXCLUDED.leaveId",
        {m.groupId, m.deviceId, m.active, m.joinedAt, m.historySince, m.grantedKeyEpoch, m.ackedSeq, m.leaveId});
}

std::vector<MemberView> PgStore::activeMembers(const std::string& groupId) {
    static const std::string sql = std::string("SELECT ") + rows::kMembershipColumns + ", " + rows::kDeviceColumns +
                                   " FROM memberships m JOIN devices d ON d.deviceId = m.deviceId "
                                   "WHERE m.groupId = $1 AND m.active = 1 ORDER BY m.joinedAt, m.deviceId";
    const auto r = run(sql, {groupId});
    std::vector<MemberView> views;
    for (int i = 0; i < r.size(); ++i) {
        views.push_back(MemberView{readMembership(r, i), readDevice(r, i, rows::kMembershipColumnCount)});
    }
    return views;
}

std::int64_t PgStore::activeMemberCount(const std::string& groupId) {
    return run("SELECT COUNT(*) FROM memberships WHERE groupId = $1 AND active = 1", {groupId}).integer(0, 0);
}

void PgStore::resetGrantsOf(const std::string& deviceId) {
    run("UPDATE memberships SET grantedKeyEpoch = 0 WHERE deviceId = $1", {deviceId});
}

std::optional<LogEntry> PgStore::messageById(const std::string& groupId, const std::string& messageId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kLogColumns + " FROM messages WHERE groupId = $1 AND messageId = $2";
    const auto r = run(sql, {groupId, messageId});
    if (r.size() == 0) return std::nullopt;
    return readLogEntry(r, 0);
}

void PgStore::appendMessage(const std::string& groupId, const LogEntry& e, const std::string& senderId,
                            std::int64_t keyEpoch) {
    run("INSERT INTO messages(groupId, seq, messageId, senderId, keyEpoch, envelope, storedAt) "
        "VALUES($1, $2, $3, $4, $5, $6, $7)",
        {groupId, e.seq, e.messageId, senderId, keyEpoch, e.envelope, e.storedAt});
    run("UPDATE groups SET lastSeq = $2 WHERE groupId = $1", {groupId, e.seq});
}

std::vector<LogEntry> PgStore::page(const std::string& groupId, std::int64_t after, std::int64_t floor,
                                    std::int64_t limit) {
    static const std::string sql = std::string("SELECT ") + rows::kLogColumns +
                                   " FROM messages WHERE groupId = $1 AND seq > $2 AND storedAt >= $3 "
                                   "ORDER BY seq LIMIT $4";
    const auto r = run(sql, {groupId, after, floor, limit});
    std::vector<LogEntry> entries;
    for (int i = 0; i < r.size(); ++i) entries.push_back(readLogEntry(r, i));
    return entries;
}

void PgStore::putWrappedKey(const std::string& groupId, std::int64_t keyEpoch, const std::string& recipientId,
                            const std::string& recipientKey, const std::string& wrappedKey) {
    run("INSERT INTO wrapped_keys(groupId, keyEpoch, recipientId, recipientKey, wrappedKey) "
        "VALUES($1, $2, $3, $4, $5) ON CONFLICT(groupId, keyEpoch, recipientId) DO UPDATE SET "
        "recipientKey = EXCLUDED.recipientKey, wrappedKey = EXCLUDED.wrappedKey",
        {groupId, keyEpoch, recipientId, recipientKey, wrappedKey});
}

std::optional<std::string> PgStore::wrappedKey(const std::string& groupId, std::int64_t keyEpoch,
                                               const std::string& recipientId, const std::string& recipientKey) {
    const auto r = run(
        "SELECT wrappedKey FROM wrapped_keys WHERE groupId = $1 AND keyEpoch = $2 AND recipientId = $3 "
        "AND recipientKey = $4",
        {groupId, keyEpoch, recipientId, recipientKey});
    if (r.size() == 0) return std::nullopt;
    return r.text(0, 0);
}

std::optional<RotationRow> PgStore::rotation(const std::string& groupId, const std::string& rotationId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kRotationColumns + " FROM rotations WHERE groupId = $1 AND rotationId = $2";
    const auto r = run(sql, {groupId, rotationId});
    if (r.size() == 0) return std::nullopt;
    return RotationRow{r.integer(0, 0), r.text(0, 1)};
}

void PgStore::recordRotation(const std::string& groupId, const std::string& rotationId, std::int64_t toEpoch,
                             const std::string& requestHash, std::int64_t now) {
    run("INSERT INTO rotations(groupId, rotationId, toEpoch, requestHash, appliedAt) VALUES($1, $2, $3, $4, $5)",
        {groupId, rotationId, toEpoch, requestHash, now});
}

std::optional<InviteRow> PgStore::invite(const std::string& groupId, const std::string& inviteId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kInviteColumns + " FROM invites WHERE groupId = $1 AND inviteId = $2";
    const auto r = run(sql, {groupId, inviteId});
    if (r.size() == 0) return std::nullopt;
    return InviteRow{r.text(0, 0),    r.text(0, 1),    r.text(0, 2),    r.text(0, 3),         r.integer(0, 4),
                     r.integer(0, 5), r.integer(0, 6), r.integer(0, 7), r.integer(0, 8) != 0};
}

void PgStore::insertInvite(const InviteRow& i, std::int64_t now) {
    static const std::string sql = std::string("INSERT INTO invites(") + rows::kInviteColumns +
                                   ", createdAt) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
    run(sql, {i.groupId, i.inviteId, i.creatorId, i.secretHash, i.expiresAt, i.maxUses, i.uses, i.keyEpoch,
              i.revoked, now});
}

void PgStore::setInviteUses(const std::string& groupId, const std::string& inviteId, std::int64_t uses) {
    run("UPDATE invites SET uses = $3 WHERE groupId = $1 AND inviteId = $2", {groupId, inviteId, uses});
}

void PgStore::revokeInvite(const std::string& groupId, const std::string& inviteId) {
    run("UPDATE invites SET revoked = 1 WHERE groupId = $1 AND inviteId = $2", {groupId, inviteId});
}

void PgStore::revokeInvitesBelowEpoch(const std::string& groupId, std::int64_t keyEpoch) {
    run("UPDATE invites SET revoked = 1 WHERE groupId = $1 AND keyEpoch < $2", {groupId, keyEpoch});
}

std::optional<InviteCodeRow> PgStore::inviteCode(const std::string& lookupHash) {
    static const std::string sql =
        std::string("SELECT ") + rows::kInviteCodeColumns + " FROM invite_codes WHERE lookupHash = $1";
    const auto r = run(sql, {lookupHash});
    if (r.size() == 0) return std::nullopt;
    return InviteCodeRow{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 3), r.text(0, 4)};
}

void PgStore::insertInviteCode(const InviteCodeRow& c, std::int64_t now) {
    static const std::string sql = std::string("INSERT INTO invite_codes(") + rows::kInviteCodeColumns +
                                   ", createdAt) VALUES($1, $2, $3, $4, $5, $6)";
    run(sql, {c.lookupHash, c.groupId, c.inviteId, c.nonce, c.ciphertext, now});
}

std::optional<MediaRow> PgStore::media(const std::string& groupId, const std::string& mediaId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kMediaColumns + " FROM media WHERE groupId = $1 AND mediaId = $2";
    const auto r = run(sql, {groupId, mediaId});
    if (r.size() == 0) return std::nullopt;
    return MediaRow{r.text(0, 0), r.text(0, 1), r.integer(0, 2), r.bytes(0, 3)};
}

void PgStore::insertMedia(const std::string& groupId, const MediaRow& m, const std::string& uploaderId,
                          std::int64_t now) {
    run("INSERT INTO media(groupId, mediaId, sha256, size, ciphertext, uploaderId, storedAt) "
        "VALUES($1, $2, $3, $4, $5, $6, $7)",
        {groupId, m.mediaId, m.sha256, m.size, ByteView(m.ciphertext), uploaderId, now});
    run("UPDATE groups SET mediaBytes = mediaBytes + $2 WHERE groupId = $1", {groupId, m.size});
}

std::int64_t PgStore::deleteMediaBefore(std::int64_t cutoff) {
    StoreTransaction tx(*this);
    run("UPDATE groups SET mediaBytes = GREATEST(0, mediaBytes - (SELECT COALESCE(SUM(size), 0) FROM media "
        "WHERE media.groupId = groups.groupId AND media.storedAt < $1)) "
        "WHERE groupId IN (SELECT DISTINCT groupId FROM media WHERE storedAt < $1)",
        {cutoff});
    const auto deleted = run("DELETE FROM media WHERE storedAt < $1", {cutoff}).affected();
    tx.commit();
    return deleted;
}

bool PgStore::recordNonce(const std::string& key, std::int64_t expiresAt) {
    return run("INSERT INTO nonces(nonceKey, expiresAt) VALUES($1, $2) ON CONFLICT DO NOTHING", {key, expiresAt})
               .affected() == 1;
}

void PgStore::pruneNonces(std::int64_t now) {
    run("DELETE FROM nonces WHERE expiresAt < $1", {now});
    // Signals nobody took within a minute had no recipient online.
    run("DELETE FROM signals WHERE createdAt < $1", {now - 60000});
}

void PgStore::relaySignal(const std::string& groupId, const std::string& deviceId, const std::string& frame,
                          std::int64_t now) {
    run("WITH kept AS (INSERT INTO signals(groupId, deviceId, frame, createdAt) VALUES($1, $2, $3, $4) "
        "RETURNING signalId) SELECT pg_notify($5, json_build_object('event', 'signal', 'groupId', $1::text, "
        "'deviceId', $2::text, 'signalId', signalId)::text) FROM kept",
        {groupId, deviceId, frame, now, PgEvents::kChannel});
}

std::optional<std::string> PgStore::takeSignal(std::int64_t signalId) {
    const auto r = run("DELETE FROM signals WHERE signalId = $1 RETURNING frame", {signalId});
    if (r.size() == 0) return std::nullopt;
    return r.text(0, 0);
}

void PgStore::notify(const std::string& payload) {
    run("SELECT pg_notify($1, $2)", {PgEvents::kChannel, payload});
}

PgEvents::PgEvents(PgStore& store, std::string url) : store_(store), url_(std::move(url)) { reconnect(); }

void PgEvents::reconnect() {
    listener_.reset();
    listener_ = std::make_unique<PgConnection>(url_);
    listener_->execute(std::string("LISTEN ") + kChannel);
}

int PgEvents::socket() const { return PQsocket(listener_->native()); }

bool PgEvents::drain(const std::function<void(const std::string&)>& handle) {
    PGconn* conn = listener_->native();
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) return false;
    const int own = PQbackendPID(store_.connection().native());
    while (PGnotify* event = PQnotifies(conn)) {
        const std::string payload = event->extra ? event->extra : "";
        const bool mine = event->be_pid == own;
        PQfreemem(event);
        if (!mine) handle(payload);
    }
    return true;
}

Store::Usage PgStore::usage(const std::string& deviceId, std::int64_t day) {
    // Inside a transaction the device's usage stays this transaction's until it ends, so that two
    // instances never both grant the last write of a quota.
    if (depth_ > 0) run("SELECT pg_advisory_xact_lock($1::integer, hashtext($2))", {kUsageLockClass, deviceId});
    const auto r = run("SELECT writes, mediaBytes FROM usage WHERE deviceId = $1 AND day = $2", {deviceId, day});
    if (r.size() == 0) return {};
    return {r.integer(0, 0), r.integer(0, 1)};
}

void PgStore::addUsage(const std::string& deviceId, std::int64_t day, std::int64_t writes, std::int64_t mediaBytes) {
    run("INSERT INTO usage(deviceId, day, writes, mediaBytes) VALUES($1, $2, $3, $4) "
        "ON CONFLICT(deviceId, day) DO UPDATE SET writes = usage.writes + EXCLUDED.writes, "
        "mediaBytes = usage.mediaBytes + EXCLUDED.mediaBytes",
        {deviceId, day, writes, mediaBytes});
    run("DELETE FROM usage WHERE deviceId = $1 AND day < $2", {deviceId, day - 1});
}

}  // namespace hushwren::server
