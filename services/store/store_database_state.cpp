// The local state table: small JSON documents by name (departures, rejoins, admissions, rekey
// attempts, the policy floor) and the sealed alias state, whose compare-and-replace ties every
// sent message to exactly one step of the state.
#include "core/errors.h"
#include "core/policy_floor.h"
#include "services/store/store_database.h"

namespace hushwren {

// Returns nullopt only when there is no row. A stored empty value comes back as an empty string,
// not as none. This method does not check that the database is open; the public callers do.
std::optional<std::string> StoreDatabase::_readText(const std::string& name) {
    auto query = db_.query("SELECT value FROM local_state WHERE name=?");
    query.with(name);
    if (!query.next()) return std::nullopt;
    return query.text(0);
}

void StoreDatabase::_writeText(const std::string& name, const std::string& value) {
    // The name is the primary key, so OR REPLACE turns this into an upsert and a second write
    // under the same name overwrites the first.
    db_.query("INSERT OR REPLACE INTO local_state(name,value) VALUES (?,?)").with(name, value).run();
}

// A missing row gives none. A row whose text is not valid JSON, or is JSON but not an object (for
// example an array), throws FormatError.
std::optional<Json> StoreDatabase::_readDocument(const std::string& name) {
    const auto text = _readText(name);
    if (!text) return std::nullopt;
    auto json = parseJson(*text);
    if (!json || !json->is_object()) throw FormatError(kRecordFormatMessage);
    return json;
}

std::optional<Json> StoreDatabase::readState(const std::string& name) {
    requireOpen();
    return _readDocument(name);
}

void StoreDatabase::deleteState(const std::string& name) {
    requireOpen();
    db_.query("DELETE FROM local_state WHERE name=?").with(name).run();
}

// The JSON is serialised before the transaction starts. The membership check and the write then
// share one transaction, so once any group-leave record exists for the group, the write is
// refused.
void StoreDatabase::writeGroupState(const Group& group, const std::string& name, const Json& map) {
    requireOpen();
    const auto text = dumpJson(map);
    db_.transaction([&] {
        _requireCurrentMembership(group);
        _writeText(name, text);
    });
}

// Overwrites the policy-floor record with the given map as a whole, unlike mergePolicyFloor below,
// which combines the stored and new values.
void StoreDatabase::writeState(const Json& map) {
    requireOpen();
    _writeText(std::string(kPolicyFloorStateName), dumpJson(map));
}

std::map<std::string, Json> StoreDatabase::groupDepartures() {
    requireOpen();
    // "group-leave:" has 12 characters, so substr turns "group-leave:abc" into the key "abc". A
    // single malformed record makes the whole call throw.
    constexpr std::size_t kPrefixLength = 12;  // "group-leave:"
    std::map<std::string, Json> departures;
    auto query = db_.query("SELECT name,value FROM local_state WHERE name LIKE 'group-leave:%'");
    while (query.next()) {
        auto json = parseJson(query.text(1));
        if (!json || !json->is_object()) throw FormatError(kRecordFormatMessage);
        departures[query.text(0).substr(kPrefixLength)] = std::move(*json);
    }
    return departures;
}

Json StoreDatabase::mergePolicyFloor(const Json& policy) {
    requireOpen();
    const std::string name(kPolicyFloorStateName);
    // The read, merge and write happen in one transaction, so two concurrent merges cannot lose
    // each other's values. When no record exists, the merge starts from an empty object. The
    // ::hushwren:: qualifier selects the free function; without it, the name would resolve to this
    // member.
    return db_.transaction([&] {
        const auto stored = _readDocument(name).value_or(Json::object());
        Json merged = ::hushwren::mergePolicyFloor(stored, policy);
        _writeText(name, dumpJson(merged));
        return merged;
    });
}

std::optional<std::string> StoreDatabase::readAliasState() {
    requireOpen();
    return _readText(local_state::kAliasRotation);
}

void StoreDatabase::_compareAndReplaceAliasState(const std::optional<std::string>& expected,
                                                 const std::string& sealed) {
    // An expected value of none matches only when no alias record exists. On a mismatch, the
    // StateError is thrown before anything is written, and the caller's transaction rolls back.
    if (_readText(local_state::kAliasRotation) != expected) throw StateError("临时ID状态已变化，请重试发送");
    _writeText(local_state::kAliasRotation, sealed);
}

void StoreDatabase::updateAliasState(const std::optional<std::string>& expected, const std::string& sealed,
                                     const std::string& ownDeviceId) {
    requireOpen();
    db_.transaction([&] {
        _compareAndReplaceAliasState(expected, sealed);
        // The update matches on deviceId alone, so it renames this device's member row in every
        // group.
        db_.query("UPDATE members SET displayName=? WHERE deviceId=?").with(kAnonymousMemberName, ownDeviceId).run();
    });
}

void StoreDatabase::queueWithAliasState(const Group& group, const Envelope& envelope,
                                        const std::optional<std::string>& expected, const std::string& sealed,
                                        const std::string& ownDeviceId) {
    requireOpen();
    // All four steps share one transaction. If the membership check, the alias compare or the
    // insert throws, none of them takes effect, so a message is queued only together with the
    // alias step it consumed.
    db_.transaction([&] {
        _requireCurrentMembership(group);
        _compareAndReplaceAliasState(expected, sealed);
        _insertMessage(group, envelope, message_state::kPending, false);
        db_.query("UPDATE members SET displayName=? WHERE deviceId=?").with(kAnonymousMemberName, ownDeviceId).run();
    });
}

void StoreDatabase::anonymizeOwnMemberNames(const std::string& ownDeviceId) {
    requireOpen();
    // The same rename as above, run outside a transaction and without touching the alias state.
    db_.query("UPDATE members SET displayName=? WHERE deviceId=?").with(kAnonymousMemberName, ownDeviceId).run();
}

}  // namespace hushwren
