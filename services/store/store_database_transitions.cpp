// The resumable membership transitions: leaving, deleting and joining a group. Each one re-reads
// the group's "group-leave:" and "pending-rejoin:" records inside its own transaction and
// compares leave IDs, so a leave, delete or join that raced with it is reported as a state error
// instead of being overwritten.
#include "core/errors.h"
#include "services/store/store_database.h"

namespace hushwren {
namespace {

// 86,400,000 ms is 24 hours, so an admission's historySince is set one day before its joinedAt.
constexpr std::int64_t kAdmissionHistoryMs = 86'400'000;

// Only a JSON boolean true counts. A string "true" or a number 1 reads as false.
bool isTrue(const Json& document, const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

// The value of `key`, or none when it is absent or null.
std::optional<Json> present(const Json& document, const char* key) {
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) return std::nullopt;
    return *it;
}

// The record's "leaveId" equals `leaveId`; no record (or no leave ID in it) equals none.
bool sameLeaveId(const std::optional<Json>& record, const std::optional<std::string>& leaveId) {
    // Examples: no record and no ID gives true; a record with leaveId "L1" matched against "L1"
    // gives true; a record without a leaveId matched against none gives true; a non-string leaveId
    // never matches a given ID.
    const auto recorded = record ? present(*record, "leaveId") : std::nullopt;
    if (!leaveId) return !recorded;
    return recorded && recorded->is_string() && recorded->get<std::string>() == *leaveId;
}

// An unfinished step of the record: the leave is not yet confirmed, or a deletion's cleanup runs.
bool unsettled(const std::optional<Json>& record) {
    return record && (isTrue(*record, "pending") || isTrue(*record, "cleanupPending"));
}

}  // namespace

// The group counts as deleted when the leave record says so. With allowRejoin, a settled deleted
// record is overridden by a pending-rejoin record that carries the same leaveId. markGroupDeleted
// removes earlier rejoin records, so the override comes only from a prepareGroupJoin that ran
// after the deletion settled.
bool StoreDatabase::_isDeleted(const Group& group, bool allowRejoin) {
    const auto storageId = group.storageId();
    const auto record = _readDocument(local_state::kGroupLeavePrefix + storageId);
    if (!record || !isTrue(*record, "deleted")) return false;
    if (allowRejoin && !unsettled(record)) {
        const auto rejoin = _readDocument(local_state::kPendingRejoinPrefix + storageId);
        const auto recorded = present(*record, "leaveId");
        // The two leaveIds are compared as JSON values, so their types must match as well as their
        // contents.
        if (rejoin && recorded && present(*rejoin, "leaveId") == recorded) return false;
    }
    return true;
}

bool StoreDatabase::isDeleted(const Group& group, bool allowRejoin) {
    requireOpen();
    // The transaction makes the leave record and the rejoin record be read from one consistent
    // state.
    return db_.transaction([&] { return _isDeleted(group, allowRejoin); });
}

void StoreDatabase::_requireCurrentMembership(const Group& group) {
    // Any leave record blocks sending, whether it is pending, confirmed or deleted.
    // finishGroupJoin removes the record and so lifts the block.
    if (_readText(local_state::kGroupLeavePrefix + group.storageId())) {
        throw StateError("你已退出此群，无法继续发送消息");
    }
}

void StoreDatabase::markGroupLeft(const Group& group, const std::string& leaveId) {
    requireOpen();
    const auto storageId = group.storageId();
    db_.transaction([&] {
        // The new record replaces any existing one, including its deleted flags. Pending messages
        // are retired in the same transaction, so none of them is left waiting to be sent after
        // the leave.
        Json record = Json::object();
        record["leaveId"] = leaveId;
        record["groupId"] = group.groupId;
        record["server"] = group.server;
        record["pending"] = true;
        _writeText(local_state::kGroupLeavePrefix + storageId, dumpJson(record));
        db_.query("UPDATE messages SET state=? WHERE storageId=? AND state=?")
            .with(message_state::kRetired, storageId, message_state::kPending)
            .run();
    });
}

void StoreDatabase::confirmGroupLeft(const Group& group, const std::string& leaveId) {
    requireOpen();
    const auto name = local_state::kGroupLeavePrefix + group.storageId();
    db_.transaction([&] {
        auto record = _readDocument(name);
        // If the record is missing or carries another leaveId, nothing is written. A later leave,
        // or a join that already removed the record, is left as it is.
        if (!record || !sameLeaveId(record, leaveId)) return;
        (*record)["pending"] = false;
        _writeText(name, dumpJson(*record));
    });
}

void StoreDatabase::markGroupDeleted(const Group& group, const std::string& leaveId) {
    requireOpen();
    const auto storageId = group.storageId();
    db_.transaction([&] {
        // An earlier leave's leaveId and pending flag are kept. Example: an existing record
        // {leaveId:"L1", pending:false} combined with markGroupDeleted(L2) keeps leaveId "L1" and
        // pending false, and adds deleted and cleanupPending. The given leaveId is used only when
        // none is recorded.
        const auto existing = _readDocument(local_state::kGroupLeavePrefix + storageId).value_or(Json::object());
        Json record = Json::object();
        record["leaveId"] = present(existing, "leaveId").value_or(Json(leaveId));
        record["groupId"] = group.groupId;
        record["server"] = group.server;
        record["pending"] = present(existing, "pending").value_or(Json(true));
        record["deleted"] = true;
        record["cleanupPending"] = true;
        _writeText(local_state::kGroupLeavePrefix + storageId, dumpJson(record));
        // Every row for the group is removed, along with its rejoin, rekey and admission records.
        // A rejoin prepared before the deletion therefore can no longer override it in _isDeleted.
        for (const char* table : {"messages", "members", "invitations", "groups"}) {
            db_.query(std::string("DELETE FROM ") + table + " WHERE storageId=?").with(storageId).run();
        }
        for (const char* prefix :
             {local_state::kPendingRejoinPrefix, local_state::kPendingRekeyPrefix, local_state::kPendingAdmissionPrefix}) {
            db_.query("DELETE FROM local_state WHERE name=?").with(prefix + storageId).run();
        }
    });
}

void StoreDatabase::finishGroupDeletion(const Group& group) {
    requireOpen();
    const auto name = local_state::kGroupLeavePrefix + group.storageId();
    db_.transaction([&] {
        auto record = _readDocument(name);
        // Unlike confirmGroupLeft, this does not compare leaveIds. Any record with the deleted
        // flag has its cleanup marked done.
        if (!record || !isTrue(*record, "deleted")) return;
        (*record)["cleanupPending"] = false;
        _writeText(name, dumpJson(*record));
    });
}

void StoreDatabase::prepareGroupJoin(const Group& group, const std::optional<std::string>& leaveId,
                                     std::int64_t joinedAt, bool admission) {
    requireOpen();
    const auto storageId = group.storageId();
    db_.transaction([&] {
        const auto record = _readDocument(local_state::kGroupLeavePrefix + storageId);
        // The caller's leaveId must equal the recorded one, or both must be absent. No leave may
        // still be pending and no cleanup may still be running. For example, a join that arrives
        // while a deletion still has cleanupPending set throws here.
        if (!sameLeaveId(record, leaveId) || unsettled(record)) throw StateError("群成员状态已变化，请重试入群");
        // A rejoin after a leave is recorded together with the group's current keyEpoch.
        // finishGroupJoin later requires this record to be present.
        if (leaveId) {
            Json rejoin = Json::object();
            rejoin["leaveId"] = *leaveId;
            rejoin["keyEpoch"] = group.keyEpoch;
            _writeText(local_state::kPendingRejoinPrefix + storageId, dumpJson(rejoin));
        }
        if (admission) {
            Json floor = Json::object();
            floor["joinedAt"] = joinedAt;
            floor["historySince"] = joinedAt - kAdmissionHistoryMs;
            // DO NOTHING keeps the first attempt's values when the join is retried. Example:
            // joinedAt 1,000,000,000 stores historySince 913,600,000.
            db_.query("INSERT INTO local_state(name,value) VALUES (?,?) ON CONFLICT(name) DO NOTHING")
                .with(local_state::kPendingAdmissionPrefix + storageId, dumpJson(floor))
                .run();
        }
    });
}

void StoreDatabase::finishGroupJoin(const Group& group, const std::optional<std::string>& leaveId) {
    requireOpen();
    const auto storageId = group.storageId();
    db_.transaction([&] {
        const auto record = _readDocument(local_state::kGroupLeavePrefix + storageId);
        // The same check as in prepareGroupJoin, repeated because a leave or delete may have been
        // recorded between the two calls.
        if (!sameLeaveId(record, leaveId) || unsettled(record)) throw StateError("群成员状态已变化，请重新入群");
        if (record) {
            const auto rejoin = _readDocument(local_state::kPendingRejoinPrefix + storageId);
            // When a leave record exists, the rejoin written by prepareGroupJoin must still exist
            // and carry the same leaveId. A deletion in between removes it, and this check catches
            // that.
            if (!rejoin || !sameLeaveId(rejoin, leaveId)) throw StateError("入群操作已失效");
        }
        // Removing the leave record lets _requireCurrentMembership pass again. The rejoin and
        // admission records are removed along with it.
        for (const char* prefix :
             {local_state::kGroupLeavePrefix, local_state::kPendingRejoinPrefix, local_state::kPendingAdmissionPrefix}) {
            db_.query("DELETE FROM local_state WHERE name=?").with(prefix + storageId).run();
        }
    });
}

}  // namespace hushwren
