// Schema, migrations, replay nonces and daily usage of the store.
#include "server/service/store.h"

#include "server/service/config.h"
#include "server/service/pg_store.h"

namespace hushwren::server {
namespace {

constexpr int kSchemaVersion = 1;

// The whole first schema, run as one batch only on a file whose user_version is below 1. The index
// on nonces.expiresAt serves the range delete in pruneNonces, and media_by_age serves the storedAt
// range in deleteMediaBefore.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE devices(
  deviceId TEXT PRIMARY KEY,
  publicKey TEXT NOT NULL,
  displayName TEXT NOT NULL DEFAULT '',
  encryptionPublicKey TEXT,
  clientBuild INTEGER NOT NULL,
  protocolVersion INTEGER NOT NULL,
  privacyEpoch INTEGER NOT NULL);
CREATE TABLE groups(
  groupId TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  ownerId TEXT NOT NULL,
  createdAt INTEGER NOT NULL,
  lastSeq INTEGER NOT NULL,
  keyEpoch INTEGER NOT NULL,
  protocolVersion INTEGER NOT NULL,
  privacyEpoch INTEGER NOT NULL,
  minClientBuild INTEGER NOT NULL,
  rekeyRequired INTEGER NOT NULL,
  membershipRevision INTEGER NOT NULL,
  closed INTEGER NOT NULL,
  mediaBytes INTEGER NOT NULL);
CREATE TABLE memberships(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  deviceId TEXT NOT NULL REFERENCES devices(deviceId),
  active INTEGER NOT NULL,
  joinedAt INTEGER NOT NULL,
  historySince INTEGER NOT NULL,
  grantedKeyEpoch INTEGER NOT NULL,
  ackedSeq INTEGER NOT NULL,
  leaveId TEXT,
  PRIMARY KEY(groupId, deviceId));
CREATE INDEX memberships_by_device ON memberships(deviceId, active);
CREATE TABLE messages(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  seq INTEGER NOT NULL,
  messageId TEXT NOT NULL,
  senderId TEXT NOT NULL,
  keyEpoch INTEGER NOT NULL,
  envelope TEXT NOT NULL,
  storedAt INTEGER NOT NULL,
  UNIQUE(groupId, seq),
  UNIQUE(groupId, messageId));
CREATE TABLE wrapped_keys(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  keyEpoch INTEGER NOT NULL,
  recipientId TEXT NOT NULL,
  recipientKey TEXT NOT NULL,
  wrappedKey TEXT NOT NULL,
  PRIMARY KEY(groupId, keyEpoch, recipientId));
CREATE TABLE rotations(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  rotationId TEXT NOT NULL,
  toEpoch INTEGER NOT NULL,
  requestHash TEXT NOT NULL,
  appliedAt INTEGER NOT NULL,
  PRIMARY KEY(groupId, rotationId));
CREATE TABLE invites(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  inviteId TEXT NOT NULL,
  creatorId TEXT NOT NULL,
  secretHash TEXT NOT NULL,
  expiresAt INTEGER NOT NULL,
  maxUses INTEGER NOT NULL,
  uses INTEGER NOT NULL,
  keyEpoch INTEGER NOT NULL,
  revoked INTEGER NOT NULL,
  createdAt INTEGER NOT NULL,
  PRIMARY KEY(groupId, inviteId));
CREATE TABLE invite_codes(
  lookupHash TEXT PRIMARY KEY,
  groupId TEXT NOT NULL,
  inviteId TEXT NOT NULL,
  nonce TEXT NOT NULL,
  ciphertext TEXT NOT NULL,
  createdAt INTEGER NOT NULL,
  FOREIGN KEY(groupId, inviteId) REFERENCES invites(groupId, inviteId));
CREATE TABLE media(
  groupId TEXT NOT NULL REFERENCES groups(groupId),
  mediaId TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  ciphertext BLOB NOT NULL,
  uploaderId TEXT NOT NULL,
  storedAt INTEGER NOT NULL,
  PRIMARY KEY(groupId, mediaId));
CREATE INDEX media_by_age ON media(storedAt);
CREATE TABLE nonces(
  nonceKey TEXT PRIMARY KEY,
  expiresAt INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX nonces_by_expiry ON nonces(expiresAt);
CREATE TABLE usage(
  deviceId TEXT NOT NULL,
  day INTEGER NOT NULL,
  writes INTEGER NOT NULL,
  mediaBytes INTEGER NOT NULL,
  PRIMARY KEY(deviceId, day));
)sql";

}  // namespace

// Any storage kind other than exactly "postgresql", including an empty or misspelled one, falls
// through to SQLite, whose file is databaseFile resolved against the data directory.
std::unique_ptr<Store> openStore(const ServiceConfig& config, const std::filesystem::path& dataDir) {
    if (config.storage.kind == "postgresql") return std::make_unique<PgStore>(config.storage.url);
    return std::make_unique<SqliteStore>(resolveInDataDir(dataDir, config.databaseFile).string());
}

// migrate() runs in the constructor, so a SqliteStore either exists with the current schema or was
// never constructed because the migration threw.
SqliteStore::SqliteStore(const std::string& path) : db_(path) { migrate(); }

// Each begin pushes one Transaction; the innermost is last, so commit and rollback always act on
// the most recently begun one and must only be called while one is open.
void SqliteStore::begin() { transactions_.push_back(std::make_unique<Transaction>(db_)); }

void SqliteStore::commit() {
    // The entry is taken off the stack before its commit runs, so if commit throws the stack
    // already holds only the transactions still open, and tx is destroyed when this function exits
    // either way.
    const auto tx = std::move(transactions_.back());
    transactions_.pop_back();
    tx->commit();
}

// Pops and destroys the innermost Transaction without calling its commit; noexcept because
// StoreTransaction's destructor calls this.
void SqliteStore::rollback() noexcept { transactions_.pop_back(); }

// The version check, the schema batch and the new user_version share one transaction; an exception
// before tx.commit() leaves without committing any of them.
void SqliteStore::migrate() {
    Transaction tx(db_);
    // prepare hands back a reference to a statement that the Database keeps, so it is reset after
    // reading so a later use of the same SQL starts from the first row.
    auto& version = db_.prepare("PRAGMA user_version");
    version.step();
    const auto current = version.integer(0);
    version.reset();
    if (current > kSchemaVersion) {
        throw DatabaseError("the database was written by a newer service (schema " + std::to_string(current) + ")");
    }
    // A fresh file reads user_version 0 and gets every table; a file already at 1 skips the batch,
    // and the next line then simply rewrites the same version.
    if (current < 1) db_.execute(kSchemaV1);
    db_.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    tx.commit();
}

// INSERT OR IGNORE turns a repeated key into a no-op, so changes() is 1 only for a first sighting
// and 0 for a replay; a replay never extends the stored expiresAt.
bool SqliteStore::recordNonce(const std::string& key, std::int64_t expiresAt) {
    db_.prepare("INSERT OR IGNORE INTO nonces(nonceKey, expiresAt) VALUES(?1, ?2)").bind(1, key).bind(2, expiresAt).run();
    return db_.changes() == 1;
}

// The comparison is strict: with now = 100, a nonce expiring at 100 survives this prune and goes
// on the next one.
void SqliteStore::pruneNonces(std::int64_t now) {
    db_.prepare("DELETE FROM nonces WHERE expiresAt < ?1").bind(1, now).run();
}

// A device with no row for that day gets the zeroed Usage.
Store::Usage SqliteStore::usage(const std::string& deviceId, std::int64_t day) {
    auto& s = db_.prepare("SELECT writes, mediaBytes FROM usage WHERE deviceId = ?1 AND day = ?2");
    s.bind(1, deviceId).bind(2, day);
    Usage u;
    if (s.step()) u = {s.integer(0), s.integer(1)};
    s.reset();
    return u;
}

// The first write of a day inserts the given amounts; later ones add to them, so writes 1 then 2
// on one day leave writes = 3.
void SqliteStore::addUsage(const std::string& deviceId, std::int64_t day, std::int64_t writes, std::int64_t mediaBytes) {
    // The prune after this upsert keeps the current and previous day only: adding on day 100
    // deletes this device's days below 99.
    db_.prepare(
           "INSERT INTO usage(deviceId, day, writes, mediaBytes) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(deviceId, day) DO UPDATE SET writes = writes + ?3, mediaBytes = mediaBytes + ?4")
        .bind(1, deviceId)
        .bind(2, day)
        .bind(3, writes)
        .bind(4, mediaBytes)
        .run();
    // Older days are of no further use.
    db_.prepare("DELETE FROM usage WHERE deviceId = ?1 AND day < ?2").bind(1, deviceId).bind(2, day - 1).run();
}

}  // namespace hushwren::server
