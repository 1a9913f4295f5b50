// Message rows: the outbox, direct deliveries, history ingestion and the delivery state machine.
// A page of history is stored in one transaction: one entry that cannot be stored (for example a
// sequence number already held by another message) rolls the whole page back, cursor included.
#include <algorithm>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "services/store/store_database.h"

namespace hushwren {
namespace {

// Binds a JSON number as the service sent it: integers as integers, other numbers as reals;
// anything that is not a number is stored as empty.
void bindNumber(Query& query, int index, const Json& entry, const char* key) {
    // A missing key or a non-number binds NULL. Unsigned values above INT64_MAX, such as 2^63, do
    // not fit an SQLite integer and are bound as reals, losing precision. Smaller unsigned values
    // stay integers.
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) {
        query.bind(index, nullptr);
    } else if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            query.bind(index, static_cast<double>(value));
        } else {
            query.bind(index, static_cast<std::int64_t>(value));
        }
    } else if (it->is_number_integer()) {
        query.bind(index, it->get<std::int64_t>());
    } else {
        query.bind(index, it->get<double>());
    }
}

// True when the entry's "storedAt" is a number not below `floor`.
bool storedSince(const Json& entry, std::int64_t floor) {
    const auto it = entry.find("storedAt");
    if (it == entry.end() || !it->is_number()) return false;
    if (it->is_number_unsigned()) return true;  // never below a signed floor
    if (it->is_number_integer()) return it->get<std::int64_t>() >= floor;
    // A real storedAt is compared as a double, so 1500.5 passes a floor of 1500.
    return it->get<double>() >= static_cast<double>(floor);
}

// Every query passed here selects messageId, envelope, seq, storedAt and state as its first five
// columns.
MessageRow readRow(const Query& query) {
    return {query.text(0), query.text(1), query.optionalInteger(2), query.optionalInteger(3), query.text(4)};
}

}  // namespace

// Loads every row at once. Use the partRows overload to receive them in pieces.
std::vector<MessageRow> StoreDatabase::messages(const Group& group) { return listing(group).rows; }

MessageListing StoreDatabase::listing(const Group& group) { return listing(group, 0, {}); }

MessageListing StoreDatabase::listing(const Group& group, std::size_t partRows, const ListingPart& part) {
    requireOpen();
    _checkOtherWriters();
    // Rows with a sequence number in its order (read along the sequence index, no sorting), then
    // the others in the order they were written; quarantined rows are counted on the way.
    MessageListing listing;
    // Passes the gathered rows and rowids to part, then starts fresh vectors reserved for the next
    // part, so at most about partRows rows are held at a time.
    const auto handOver = [&] {
        if (listing.rows.empty()) return;
        part(std::exchange(listing.rows, {}), std::exchange(listing.rowids, {}));
        listing.rows.reserve(partRows);
        listing.rowids.reserve(partRows);
    };
    for (const char* sql : {"SELECT messageId,envelope,seq,storedAt,state,rowid FROM messages WHERE storageId=? AND "
                            "seq IS NOT NULL ORDER BY seq",
                            "SELECT messageId,envelope,seq,storedAt,state,rowid FROM messages WHERE storageId=? AND "
                            "seq IS NULL ORDER BY rowid"}) {
        auto query = db_.query(sql);
        query.with(group.storageId());
        while (query.next()) {
            // Quarantined rows stay out of rows, but their rowids are kept so a caller can still
            // match later changes to them.
            if (query.text(4) == message_state::kInvalid) {
                ++listing.quarantined;
                listing.quarantinedRowids.push_back(query.integer(5));
                continue;
            }
            listing.rows.push_back(readRow(query));
            listing.rowids.push_back(query.integer(5));
            // With a part given and partRows 0, each row is handed over alone, since a size of 1
            // already reaches 0. With no part, nothing is handed over and all rows stay in the
            // result.
            if (part && listing.rows.size() >= partRows) handOver();
        }
    }
    if (part) handOver();
    // The mark is taken after the read, so changesSince with it reports only later writes.
    listing.changeMark = _changeMark();
    return listing;
}

std::vector<MessageRow> StoreDatabase::newestRows(const Group& group, std::size_t limit) {
    requireOpen();
    // The listing read backwards: the rows without a sequence number (last in the list), then
    // those with one.
    std::vector<MessageRow> rows;
    rows.reserve(limit);
    for (const char* sql : {"SELECT messageId,envelope,seq,storedAt,state FROM messages WHERE storageId=? AND seq IS "
                            "NULL AND state<>? ORDER BY rowid DESC LIMIT ?",
                            "SELECT messageId,envelope,seq,storedAt,state FROM messages WHERE storageId=? AND seq IS "
                            "NOT NULL AND state<>? ORDER BY seq DESC LIMIT ?"}) {
        // Stops before the second query once limit rows are in. With limit 0 neither query runs.
        if (rows.size() >= limit) break;
        auto query = db_.query(sql);
        // Asks only for the rows still missing. For example, limit 50 with 20 unsequenced rows
        // asks for 30 sequenced ones.
        query.with(group.storageId(), message_state::kInvalid, static_cast<std::int64_t>(limit - rows.size()));
        while (query.next()) rows.push_back(readRow(query));
    }
    // Both queries read newest first. Reversing restores list order, with sequenced rows first and
    // unsequenced rows last.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

std::optional<MessageChanges> StoreDatabase::changesSince(const Group& group, std::uint64_t changeMark,
                                                          std::size_t limit) {
    requireOpen();
    // Checked before the marks are compared, because a commit by another connection empties the
    // journal and raises journalBase_.
    _checkOtherWriters();
    // A mark below journalBase_ was issued before the journal was last emptied, and one above the
    // current mark was never issued. For example, base 10 with 3 entries gives current mark 13,
    // and mark 11 yields the last two rowids.
    if (changeMark < journalBase_ || changeMark > _changeMark()) return std::nullopt;
    std::vector<std::int64_t> rowids(journal_.begin() + static_cast<std::ptrdiff_t>(changeMark - journalBase_),
                                     journal_.end());
    // A row written several times appears once. The limit counts distinct rows of every chat,
    // before they are filtered by group.
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    if (rowids.size() > limit) return std::nullopt;
    MessageChanges changes;
    const std::string storageId = group.storageId();
    for (const std::int64_t rowid : rowids) {
        auto query = db_.query("SELECT messageId,envelope,seq,storedAt,state,storageId FROM messages WHERE rowid=?");
        query.with(rowid);
        // A row that no longer exists and a row that belongs to another chat both land in gone.
        if (query.next() && query.text(5) == storageId) {
            changes.rows.emplace_back(rowid, readRow(query));
        } else {
            changes.gone.push_back(rowid);
        }
    }
    changes.changeMark = _changeMark();
    return changes;
}

void StoreDatabase::_noteRowWritten(std::int64_t rowid) {
    // At 4097 entries the journal is forgotten, which makes every earlier mark unusable.
    constexpr std::size_t kJournalLimit = 4096;
    journal_.push_back(rowid);
    if (journal_.size() > kJournalLimit) _forgetJournal();
}

void StoreDatabase::_forgetJournal() {
    // The extra 1 puts the new base above every mark issued so far. For example, base 1 with 4
    // entries gave mark 5; the base becomes 6, so mark 5 is refused.
    journalBase_ += journal_.size() + 1;
    journal_.clear();
}

void StoreDatabase::_checkOtherWriters() {
    // dataVersion_ starts at -1, so the first check always forgets the journal. After that, a
    // different value means another connection committed.
    const std::int64_t version = db_.dataVersion();
    if (version != dataVersion_) {
        dataVersion_ = version;
        _forgetJournal();
    }
}

std::optional<MessageRow> StoreDatabase::messageRecord(const Group& group, const std::string& messageId) {
    requireOpen();
    // Quarantined rows are treated as absent.
    auto query = db_.query(
        "SELECT messageId,envelope,seq,storedAt,state FROM messages WHERE storageId=? AND messageId=? AND state<>? "
        "LIMIT 1");
    query.with(group.storageId(), messageId, message_state::kInvalid);
    if (!query.next()) return std::nullopt;
    return readRow(query);
}

std::vector<Envelope> StoreDatabase::outbox(const Group& group) {
    requireOpen();
    // Only pending rows, in the order they were written.
    auto query = db_.query("SELECT envelope FROM messages WHERE storageId=? AND state=? ORDER BY rowid");
    query.with(group.storageId(), message_state::kPending);
    std::vector<Envelope> envelopes;
    while (query.next()) envelopes.push_back(Envelope::fromJsonText(query.text(0)));
    return envelopes;
}

void StoreDatabase::_insertMessage(const Group& group, const Envelope& envelope, const char* state,
                                   bool keepExisting) {
    // With keepExisting, an existing (storageId, messageId) row is left unchanged. Without it, a
    // duplicate fails with a constraint error.
    const std::string sql = keepExisting
                                ? "INSERT INTO messages(storageId,messageId,envelope,state) VALUES (?,?,?,?) ON "
                                  "CONFLICT(storageId,messageId) DO NOTHING"
                                : "INSERT INTO messages(storageId,messageId,envelope,state) VALUES (?,?,?,?)";
    db_.query(sql).with(group.storageId(), envelope.messageId, envelope.toJsonText(), state).run();
}

void StoreDatabase::queue(const Group& group, const Envelope& envelope) {
    requireOpen();
    db_.transaction([&] {
        _requireCurrentMembership(group);
        // Queuing the same message again leaves the first row and its state unchanged.
        _insertMessage(group, envelope, message_state::kPending, true);
    });
}

void StoreDatabase::saveP2p(const Group& group, const Envelope& envelope) {
    requireOpen();
    db_.transaction([&] {
        _requireCurrentMembership(group);
        _insertMessage(group, envelope, message_state::kP2p, true);
    });
}

void StoreDatabase::markStored(const Group& group, const std::string& messageId, std::int64_t seq,
                               std::int64_t storedAt) {
    requireOpen();
    // No state condition: a row with this id in any state becomes stored, and no match changes
    // nothing.
    db_.query("UPDATE messages SET seq=?,storedAt=?,state=? WHERE storageId=? AND messageId=?")
        .with(seq, storedAt, message_state::kStored, group.storageId(), messageId)
        .run();
}

void StoreDatabase::markRetired(const Group& group, const std::string& messageId) {
    requireOpen();
    // Only a pending row is retired. A row that is already stored or quarantined keeps its state.
    db_.query("UPDATE messages SET state=? WHERE storageId=? AND messageId=? AND state=?")
        .with(message_state::kRetired, group.storageId(), messageId, message_state::kPending)
        .run();
}

void StoreDatabase::quarantine(const Group& group, const std::string& messageId) {
    requireOpen();
    // Quarantines the row whatever its current state.
    db_.query("UPDATE messages SET state=? WHERE storageId=? AND messageId=?")
        .with(message_state::kInvalid, group.storageId(), messageId)
        .run();
}

std::int64_t StoreDatabase::quarantinedCount(const Group& group) {
    requireOpen();
    auto query = db_.query("SELECT COUNT(*) FROM messages WHERE storageId=? AND state=?");
    query.with(group.storageId(), message_state::kInvalid);
    return query.next() ? query.integer(0) : 0;
}

std::int64_t StoreDatabase::ingestPage(const Group& group, const std::vector<Json>& entries, std::int64_t nextCursor,
                                       const std::set<std::string>& invalidIds,
                                       const std::set<std::string>& lockedIds) {
    requireOpen();
    const std::string storageId = group.storageId();
    return db_.transaction([&] {
        _requireCurrentMembership(group);

        // Reads historySince from the stored row inside the transaction, and falls back to the
        // caller's copy when no row exists.
        std::int64_t historySince = group.historySince;
        {
            auto query = db_.query("SELECT historySince FROM groups WHERE storageId=?");
            query.with(storageId);
            if (query.next()) historySince = query.integer(0);
        }

        std::int64_t conflicts = 0;
        for (const auto& entry : entries) {
            // With historySince 1 or more, entries stored before it, or without a numeric
            // storedAt, are skipped before any format check. A value of 0 or less keeps every
            // entry.
            if (historySince >= 1 && !storedSince(entry, historySince)) continue;

            const auto id = entry.is_object() ? entry.find("messageId") : entry.end();
            // A malformed entry throws, rolling back the whole page, earlier entries and cursor
            // included.
            if (!entry.is_object() || id == entry.end() || !id->is_string()) throw FormatError("消息格式无效");
            const std::string messageId = id->get<std::string>();
            const bool invalid = invalidIds.contains(messageId);
            // Quarantined entries keep the service's JSON as dumped. The others are rewritten
            // through Envelope, so the text compared and stored is the normalized form.
            const std::string text = invalid ? dumpJson(entry) : Envelope::fromJson(entry).toJsonText();

            bool differs = false;
            {
                auto query = db_.query("SELECT envelope FROM messages WHERE storageId=? AND messageId=?");
                query.with(storageId, messageId);
                // A missing row is not a conflict; only an existing row with different text
                // counts.
                if (query.next() && query.text(0) != text) differs = true;
            }
            if (differs) ++conflicts;

            const char* state = invalid                         ? message_state::kInvalid
                                : lockedIds.contains(messageId) ? message_state::kLocked
                                                                : message_state::kStored;
            {
                // On conflict the upsert updates seq, storedAt and state and leaves envelope as it
                // is. The update below replaces the envelope when it differs.
                auto query = db_.query(
                    "INSERT INTO messages(storageId,messageId,envelope,seq,storedAt,state) VALUES (?,?,?,?,?,?) ON "
                    "CONFLICT(storageId,messageId) DO UPDATE SET "
                    "seq=excluded.seq,storedAt=excluded.storedAt,state=excluded.state");
                query.bind(1, storageId).bind(2, messageId).bind(3, text);
                // A seq or storedAt that is absent or not a number is stored as NULL.
                bindNumber(query, 4, entry, "seq");
                bindNumber(query, 5, entry, "storedAt");
                query.bind(6, state);
                query.run();
            }
            // The service's verified copy replaces a local copy that differs.
            if (differs) {
                db_.query("UPDATE messages SET envelope=? WHERE storageId=? AND messageId=?")
                    .with(text, storageId, messageId)
                    .run();
            }
        }

        // The cursor only moves forward. For example, a stored 200 with nextCursor 150 stays 200,
        // while nextCursor 250 replaces it.
        db_.query("UPDATE groups SET cursor=? WHERE storageId=? AND cursor<=?")
            .with(nextCursor, storageId, nextCursor)
            .run();
        return conflicts;
    });
}

}  // namespace hushwren
