/*
 * Creates, parses, serialises and advances the temporary-ID rotation state. fresh starts a new ID
 * with a full budget. consume returns the ID for one message together with the next state, and
 * rolls to a fresh ID once the budget is spent. withLimit changes the limit without raising the
 * current ID's budget, and fromJson rejects any stored state outside the ranges these methods
 * produce.
 */
#include "core/alias_rotation_state.h"

#include <algorithm>

#include "core/errors.h"
#include "core/temporary_id.h"

namespace hushwren {

AliasRotationState AliasRotationState::fresh(std::int64_t limit, std::string_view previousAlias) {
    AliasRotationState state;
    state.alias = TemporaryId::generate(previousAlias);
    state.limit = limit;
    state.used = 0;
    state.budget = limit;
    return state;
}

AliasRotationState AliasRotationState::fromJson(const Json& json) {
    // A missing key and non-object input both yield a null value, so either fails the checks below
    // and is reported as a damaged state.
    auto field = [&](const char* key) -> const Json& {
        static const Json kMissing;
        if (!json.is_object()) return kMissing;
        const auto it = json.find(key);
        return it == json.end() ? kMissing : *it;
    };
    auto rotationNumber = [](const Json& value) {
        // jsonInteger narrows the value to 1..50, and isLimit then keeps only 1, 10 and 50.
        const auto v = jsonInteger(value, 1, 50);
        return v && isLimit(*v) ? v : std::nullopt;
    };
    const Json& alias = field("alias");
    const auto version = jsonInteger(field("v"), 1, 1);
    const auto limit = rotationNumber(field("limit"));
    const auto used = jsonInteger(field("used"), 0, 49);
    const auto budget = rotationNumber(field("budget"));
    if (!version || !alias.is_string() ||
        !TemporaryId::isValid(alias.get_ref<const std::string&>()) || !limit || !used || !budget) {
        throw FormatError(kDamagedMessage);
    }
    AliasRotationState state;
    state.alias = alias.get<std::string>();
    state.limit = *limit;
    state.used = *used;
    state.budget = *budget;
    return state;
}

Json AliasRotationState::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["alias"] = alias;
    j["limit"] = limit;
    j["used"] = used;
    j["budget"] = budget;
    return j;
}

AliasRotationState::Step AliasRotationState::consume() const {
    // A budget lowered below the count starts over under a new ID first.
    const AliasRotationState current = used >= budget ? fresh(limit, alias) : *this;
    // Example: budget 10 and used 8 give count 9 < 10, so the next state stores used 9. With used
    // 9, count reaches 10, and the next state is fresh under a new ID with used 0.
    const std::int64_t count = current.used + 1;
    Step step;
    step.alias = current.alias;
    if (count < current.budget) {
        step.next = current;
        step.next.used = count;
    } else {
        // The last message under this ID.
        step.next = fresh(limit, current.alias);
    }
    return step;
}

AliasRotationState AliasRotationState::withLimit(std::int64_t newLimit) const {
    if (!isLimit(newLimit)) throw FormatError(kLimitMessage);
    AliasRotationState state = *this;
    state.limit = newLimit;
    // An ID with no messages takes the new limit in full; otherwise the budget can only shrink.
    // Budget 50, used 3 and a new limit of 10 give budget 10, and raising the limit to 50
    // afterwards keeps budget 10.
    state.budget = used == 0 ? newLimit : std::min(budget, newLimit);
    return state;
}

}  // namespace hushwren
